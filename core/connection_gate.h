#pragma once
// The door of a server: admits a newly accepted connection when its ConnectionQuota and the
// process's descriptor_budget allow it, peers counted under their peerCapKey (an IPv6 peer by
// its /64), and counts it in both until its socket is destroyed, whoever owns the socket by
// then and whatever was disconnected from it (a child of the socket gives the room back as it
// goes). When the overall cap or the budget is full, the address holding the most gives way
// to a lighter newcomer: its oldest connection through this gate is cut (its room comes back
// at once, the socket is aborted from the event loop). A connection that finds no room is
// closed at once, unread, so it holds no descriptor. Refusals and cuts are logged at most once
// per interval per cause, each line counting the events since the one before, those folded
// after the last line told when its interval ends (RateLimitedLine). A child of the server it
// guards, so it lives in the server's thread.
#include "connection_quota.h"
#include "rate_limited_line.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QAbstractSocket;

namespace tarvex {

class descriptor_budget;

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

    // `budget`: the descriptors this gate's connections count in (none given: the process's).
    ConnectionGate(const ConnectionQuota& quota, Wording wording, QObject* parent,
                   descriptor_budget* budget = nullptr);
    ~ConnectionGate() override;

    // True when `socket` is admitted: it counts until it is destroyed. False when there is no
    // room for it: the socket is then closed and deleted.
    bool admit(QAbstractSocket* socket);

    const ConnectionQuota& quota() const { return quota_; }

private:
    class Ticket;
    friend class Ticket;
    class Connections;
    enum class Refusal { OverallCap, AddressCap, Descriptors };

    ConnectionQuota::Verdict letIn(const QString& key);
    bool takeDescriptor(const QString& key);
    bool cutOldestOf(const QString& key);
    void forget(Ticket* ticket);
    void refuse(const QString& address, const QString& key, Refusal why);
    void writeRefusal(Refusal why, qint64 count);
    void reportCut(const QString& key);

    ConnectionQuota quota_;
    descriptor_budget& budget_;
    const Wording wording_;
    QHash<QString, QList<Ticket*>> tickets_; // admitted connections by address, oldest first
    RateLimitedLine overallRefusals_;
    RateLimitedLine addressRefusals_;
    RateLimitedLine descriptorRefusals_;
    RateLimitedLine cuts_;
    QHash<int, QString> lastRefused_; // by Refusal: the latest refusal's line, without its tail
    QString lastCut_;
};

} // namespace tarvex
