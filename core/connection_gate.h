#pragma once
// The door of a server: admits a newly accepted connection when its ConnectionQuota allows
// it, peers counted under their peerCapKey (an IPv6 peer by its /64), and counts it until its
// socket is destroyed, whoever owns the socket by then and whatever was disconnected from it
// (a child of the socket gives the room back as it goes); a connection over a cap is closed at
// once, unread, so it holds no descriptor. Refusals are logged at most once per interval per
// cap, each line counting the refusals since the one before. A child of the server it guards,
// so it lives in the server's thread.
#include "connection_quota.h"
#include "rate_limited_report.h"

#include <QObject>
#include <QString>

class QAbstractSocket;

namespace tarvex {

class ConnectionGate : public QObject {
    Q_OBJECT
public:
    // How the refusal line names the server and its two cap settings, e.g. "HTTP connection",
    // "HTTP_MAX_CONNECTIONS", "HTTP_MAX_CONNECTIONS_PER_ADDRESS".
    struct Wording {
        QString connection;
        QString overallSetting;
        QString perAddressSetting;
    };

    static constexpr qint64 kRefusalReportMs = 10000;

    ConnectionGate(const ConnectionQuota& quota, Wording wording, QObject* parent);

    // True when `socket` is admitted: it counts until it is destroyed. False when a cap is
    // reached: the socket is then closed and deleted.
    bool admit(QAbstractSocket* socket);

    const ConnectionQuota& quota() const { return quota_; }

private:
    class Ticket;
    friend class Ticket;

    void refuse(const QString& address, const QString& key, ConnectionQuota::Verdict verdict);

    ConnectionQuota quota_;
    const Wording wording_;
    RateLimitedReport overallRefusals_;
    RateLimitedReport addressRefusals_;
};

} // namespace tarvex
