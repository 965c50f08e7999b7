#pragma once
// The door of a server: admits a newly accepted connection when its ConnectionQuota and the
// process's descriptor_budget allow it, peers counted under their peerCapKey (an IPv6 peer by
// its /64), and counts it in both until its socket is destroyed, whoever owns the socket by
// then and whatever was disconnected from it (a child of the socket gives the room back as it
// goes). A connection counts in its handshakes first (TLS and WebSocket, or an HTTP connection
// until its first complete request head: admit) and holds a finished connection's room only
// once it is done with them (finish): connections that never finish, however many, never push
// a finished one out. When the room of a kind is full, one gives way by the one loop of
// client_shares: in their handshakes, the budget chooses among the connections of every server
// (one below its minimum progress first, then the address holding the most), and a connection
// of this door that gives way to another server's newcomer is cut from this door's own thread,
// handed over from the asker's; finished, the address holding the most through this door gives
// way to a lighter newcomer, its oldest finished connection cut. A cut connection's room comes
// back at once and its socket is aborted from the event loop. A connection that finds no room
// is closed at once, unread, so it holds no descriptor; one that finds no finished room when
// its handshakes are done (or that gave way meanwhile) is closed by its owner. Refusals and
// cuts are logged at most once per interval per cause, each line counting the events since the
// one before, those folded after the last line told when its interval ends (RateLimitedLine).
// A child of the server it guards, so it lives in the server's thread.
#include "connection_quota.h"
#include "descriptor_budget.h"
#include "rate_limited_line.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QAbstractSocket;

namespace tarvex {

class ConnectionGate : public QObject, private descriptor_budget::door {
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

    // True when `socket`, just accepted, is admitted: it counts in its handshakes until
    // finish(), and in the quota and the budget until it is destroyed. False when there is no
    // room for it: the socket is then closed and deleted.
    bool admit(QAbstractSocket* socket);
    // `socket`, admitted, is done with its handshakes: true when it counts as finished from now
    // on (another address's oldest finished connection may have been cut for it). False when
    // it finds no finished connection's room, or gave way meanwhile: it counts no more, and its
    // owner closes it at once.
    bool finish(QAbstractSocket* socket);

    const ConnectionQuota& quota() const { return quota_; }

private:
    class Ticket;
    friend class Ticket;
    class Connections;
    enum class Refusal { OverallCap, AddressCap, Descriptors };
    using Tickets = QHash<QString, QList<Ticket*>>; // by address, oldest first

    ConnectionQuota::Verdict finishWithinCap(const QString& key);
    bool finishInBudget(Ticket* ticket);
    bool cutOldestFinished(const QString& key);
    void handshakeGaveWay(descriptor_budget::ticket t, const QString& key, bool slow) override;
    void cutHandshake(descriptor_budget::ticket t, const QString& key, bool slow);
    void abortFromEventLoop(Ticket* ticket);
    void forget(Ticket* ticket);
    void refuse(const QString& address, const QString& key, Refusal why);
    void writeRefusal(Refusal why, qint64 count);
    void reportCut(const QString& key);
    void reportHandshakeCut(const QString& key, bool slow);

    ConnectionQuota quota_;
    descriptor_budget& budget_;
    const Wording wording_;
    QHash<descriptor_budget::ticket, Ticket*> handshakes_;
    Tickets finished_;
    QHash<QObject*, Ticket*> bySocket_;
    RateLimitedLine overallRefusals_;
    RateLimitedLine addressRefusals_;
    RateLimitedLine descriptorRefusals_;
    RateLimitedLine cuts_;
    RateLimitedLine handshakeCuts_;
    QHash<int, QString> lastRefused_; // by Refusal: the latest refusal's line, without its tail
    QString lastCut_;                 // the latest cut's line, without its tail, of each kind
    QString lastHandshakeCut_;
};

} // namespace tarvex
