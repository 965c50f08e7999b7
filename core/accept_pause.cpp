#include "accept_pause.h"

#include "clock.h"
#include "doubling_delay.h"
#include "logger.h"

#include <QTcpServer>

namespace tarvex {

AcceptPause::AcceptPause(QTcpServer* server, QString listener)
    : QObject(server), server_(server), listener_(std::move(listener)), resumeTimer_(this), report_(kReportMs)
{
    resumeTimer_.setSingleShot(true);
    connect(&resumeTimer_, &QTimer::timeout, this, &AcceptPause::resume);
    connect(server_, &QTcpServer::acceptError, this, &AcceptPause::acceptFailed);
}

void AcceptPause::acceptFailed(QAbstractSocket::SocketError error)
{
    const qint64 pauseMs = doubling_delay_ms(pausesInRow_++, kFirstMs, kLongestMs);
    // A listener that Qt did not pause goes on by itself.
    if (server_->isListening())
        server_->pauseAccepting();
    resumeTimer_.start(int(pauseMs));
    const qint64 failures = report_.count(Clock::nowMs());
    if (failures > 0)
        log_operator(_logger(), WARNING) << listener_ << " could not accept a connection ("
                                         << server_->errorString() << ", socket error " << int(error)
                                         << "): accepting again in " << pauseMs << " ms"
                                         << report_.tail(failures, QStringLiteral("failed"));
}

void AcceptPause::resume()
{
    if (server_->isListening())
        server_->resumeAccepting();
}

} // namespace tarvex
