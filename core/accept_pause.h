#pragma once
// Keeps a listener accepting through a shortage of descriptors. Qt's listener stops accepting
// (pauseAccepting) when accept() fails for want of a descriptor or of memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) and would never start again by itself; this resumes it after a pause that
// doubles while the shortage lasts (kFirstMs up to kLongestMs) and starts short again once a
// connection is accepted. Meanwhile new connections wait in the kernel's backlog: nothing
// spins, and none is refused for it. One line per shortage in the log, at most one every
// kReportMs, those folded told when the interval ends. A child of the listener.
#include "rate_limited_line.h"

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpServer;

namespace tarvex {

class AcceptPause : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kFirstMs = 20;
    static constexpr qint64 kLongestMs = 1000;
    static constexpr qint64 kReportMs = 10000;

    // `listener` names the server in the log line, e.g. "HTTP API".
    AcceptPause(QTcpServer* server, QString listener);

    // A connection was accepted: the next shortage starts with a short pause again.
    void accepted() { pausesInRow_ = 0; }
    int pausesInRow() const { return pausesInRow_; }

private:
    void acceptFailed(QAbstractSocket::SocketError error);
    void resume();

    QTcpServer* server_;
    const QString listener_;
    QTimer resumeTimer_;
    int pausesInRow_ = 0;
    QString lastFailure_; // the latest failure's line, without its tail
    RateLimitedLine report_;
};

} // namespace tarvex
