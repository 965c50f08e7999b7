/*
 * Turns each accept error of a server into a timed pause. acceptFailed() stops accepting, arms the
 * timer and records the failure for the rate-limited log line; resume() starts accepting again
 * when the timer fires. The pause count grows with each failure until accepted() resets it.
 */
#include "accept_pause.h"

#include "doubling_delay.h"
#include "logger.h"

#include <QTcpServer>

namespace tarvex {

AcceptPause::AcceptPause(QTcpServer* server, QString listener)
    : QObject(server), server_(server), listener_(std::move(listener)), resumeTimer_(this),
      report_(kReportMs, [this](qint64 n) {
          log_operator(_logger(), WARNING) << lastFailure_ << report_.tail(n, QStringLiteral("failed"));
      })
{
    resumeTimer_.setSingleShot(true);
    connect(&resumeTimer_, &QTimer::timeout, this, &AcceptPause::resume);
    connect(server_, &QTcpServer::acceptError, this, &AcceptPause::acceptFailed);
}

void AcceptPause::acceptFailed(QAbstractSocket::SocketError error)
{
    // The count is passed before it grows: failures in a row wait 20, 40, 80 ms and so on, up to
    // 1000.
    const qint64 pauseMs = doubling_delay_ms(pausesInRow_++, kFirstMs, kLongestMs);
    // A listener that Qt did not pause goes on by itself.
    if (server_->isListening())
        server_->pauseAccepting();
    resumeTimer_.start(int(pauseMs));
    lastFailure_ = QStringLiteral("%1 could not accept a connection (%2, socket error %3): accepting again in %4 ms")
                       .arg(listener_, server_->errorString())
                       .arg(int(error))
                       .arg(pauseMs);
    // Comes after lastFailure_ is set, because the report callback logs that text.
    report_.event();
}

void AcceptPause::resume()
{
    // A server closed during the pause has nothing to resume.
    if (server_->isListening())
        server_->resumeAccepting();
}

} // namespace tarvex
