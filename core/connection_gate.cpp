#include "connection_gate.h"

#include "logger.h"
#include "peer_address.h"
#include "queued_call.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QPointer>

namespace tarvex {

// Held by an admitted socket as its child, so it goes when the socket goes. Not a signal: a
// WebSocket that runs on the socket disconnects every signal of it before deleting it.
class ConnectionGate::Ticket : public QObject {
public:
    Ticket(ConnectionGate* gate, QString address, QObject* socket, descriptor_budget::ticket inBudget)
        : QObject(socket), gate_(gate), address_(std::move(address)), socket_(socket), inBudget_(inBudget)
    {
    }
    ~Ticket() override
    {
        if (gate_) // gone with its server, which gave everything back
            gate_->forget(this);
        giveBack();
    }

    const QString& address() const { return address_; }
    QObject* socket() const { return socket_; }
    descriptor_budget::ticket inBudget() const { return inBudget_; }
    bool finished() const { return finished_; }
    void markFinished() { finished_ = true; }

    // Its room in the quota and the budget, once.
    void giveBack() { settle(finished_); }
    // The same, counted as finished in the quota or not (a connection refused halfway through
    // finishing); the budget knows what it counts.
    void settle(bool finishedInQuota)
    {
        if (!gate_ || givenBack_)
            return;
        givenBack_ = true;
        gate_->quota_.release(address_, finishedInQuota);
        gate_->budget_.giveBack(inBudget_);
    }
    // The gate is going: it has given back the room itself.
    void detach()
    {
        giveBack();
        gate_ = nullptr;
    }

private:
    QPointer<ConnectionGate> gate_;
    const QString address_;
    QObject* const socket_; // its parent, named apart: a parent being destroyed is a mere QObject
    const descriptor_budget::ticket inBudget_;
    bool finished_ = false;
    bool givenBack_ = false;
};

ConnectionGate::ConnectionGate(const ConnectionQuota& quota, Wording wording, QObject* parent,
                               descriptor_budget* budget)
    : QObject(parent), quota_(quota), budget_(budget ? *budget : descriptor_budget::ofProcess()),
      wording_(std::move(wording)),
      overallRefusals_(kRefusalReportMs, [this](qint64 n) { writeRefusal(Refusal::OverallCap, n); }),
      addressRefusals_(kRefusalReportMs, [this](qint64 n) { writeRefusal(Refusal::AddressCap, n); }),
      descriptorRefusals_(kRefusalReportMs, [this](qint64 n) { writeRefusal(Refusal::Descriptors, n); }),
      cuts_(kRefusalReportMs, [this](qint64 n) {
          log_operator(_logger(), WARNING) << lastCut_ << cuts_.tail(n, QStringLiteral("cut"));
      }),
      handshakeCuts_(kRefusalReportMs, [this](qint64 n) {
          log_operator(_logger(), WARNING) << lastHandshakeCut_ << handshakeCuts_.tail(n, QStringLiteral("cut"));
      })
{
}

ConnectionGate::~ConnectionGate()
{
    const QList<Ticket*> all = bySocket_.values();
    bySocket_.clear();
    handshakes_.clear();
    finished_.clear();
    for (Ticket* ticket : all)
        ticket->detach();
}

bool ConnectionGate::admit(QAbstractSocket* socket)
{
    const QString key = peerCapKey(socket->peerAddress());
    const bool counted = quota_.admit(key) == ConnectionQuota::Verdict::Admitted;
    const descriptor_budget::ticket inBudget = counted ? budget_.startHandshake(key, *this) : 0;
    if (inBudget == 0) {
        if (counted)
            quota_.release(key, false);
        const QString address = peerAddressText(socket->peerAddress());
        socket->abort();
        delete socket;
        refuse(address, key, counted ? Refusal::Descriptors : Refusal::AddressCap);
        return false;
    }
    auto* ticket = new Ticket(this, key, socket, inBudget);
    handshakes_.insert(inBudget, ticket);
    bySocket_.insert(socket, ticket);
    return true;
}

// This gate's finished connections as the rule sees them: an address may give way when it
// holds one here (a server cuts only its own), and does by its oldest one.
class ConnectionGate::Connections : public client_shares::holdings {
public:
    explicit Connections(ConnectionGate& gate) : gate_(gate) {}
    bool may_give_way(const QString& key) const override { return gate_.finished_.contains(key); }
    bool give_way(const QString& key, bool) override { return gate_.cutOldestFinished(key); }

private:
    ConnectionGate& gate_;
};

bool ConnectionGate::finish(QAbstractSocket* socket)
{
    Ticket* ticket = bySocket_.value(socket);
    if (!ticket || ticket->finished())
        return ticket != nullptr;
    // One that gave way meanwhile is told of when its cut comes from the event loop, and makes
    // no finished connection give way for it.
    if (budget_.gaveWay(ticket->inBudget())) {
        forget(ticket);
        ticket->settle(false);
        return false;
    }
    const QString key = ticket->address();
    const bool counted = finishWithinCap(key) == ConnectionQuota::Verdict::Admitted;
    if (!counted || !finishInBudget(ticket)) {
        const bool gaveWay = budget_.gaveWay(ticket->inBudget()); // just now, on another thread
        forget(ticket);
        ticket->settle(counted);
        if (!gaveWay)
            refuse(peerAddressText(socket->peerAddress()), key, counted ? Refusal::Descriptors : Refusal::OverallCap);
        return false;
    }
    forget(ticket);
    ticket->markFinished();
    finished_[key].append(ticket);
    bySocket_.insert(socket, ticket);
    return true;
}

// The server's overall cap, counting finished connections: when full, the address holding the
// most finished connections through this gate gives way.
ConnectionQuota::Verdict ConnectionGate::finishWithinCap(const QString& key)
{
    Connections finished(*this);
    return quota_.finish(key, finished);
}

// The process's descriptors for a connection done with its handshakes: at the ceiling of
// finished ones, the address holding the most of them through this gate gives way, so a
// handshake never makes a finished connection give way.
bool ConnectionGate::finishInBudget(Ticket* ticket)
{
    Connections finished(*this);
    const auto ask = [&] { return budget_.finishHandshake(ticket->inBudget(), finished); };
    return client_shares::settle(ask, [&](const client_shares::decision& d) { return finished.give_way(d.give_way, d.slow); })
        == client_shares::verdict::granted;
}

// Cuts the oldest finished connection of `key` through this gate; false when it has none.
bool ConnectionGate::cutOldestFinished(const QString& key)
{
    const auto found = finished_.constFind(key);
    if (found == finished_.cend() || found->isEmpty())
        return false;
    Ticket* oldest = found->first();
    forget(oldest);
    oldest->giveBack();
    abortFromEventLoop(oldest);
    reportCut(key);
    return true;
}

// On whatever thread asked the budget, under its lock: the cut itself waits for this gate's
// thread (and is dropped with the gate).
void ConnectionGate::handshakeGaveWay(descriptor_budget::ticket t, const QString& key, bool slow)
{
    post_queued(this, [this, t, key, slow] { cutHandshake(t, key, slow); });
}

void ConnectionGate::cutHandshake(descriptor_budget::ticket t, const QString& key, bool slow)
{
    reportHandshakeCut(key, slow);
    Ticket* ticket = handshakes_.value(t);
    if (!ticket) // gone meanwhile
        return;
    forget(ticket);
    ticket->giveBack();
    abortFromEventLoop(ticket);
}

// From the event loop: the socket's owner may be in the middle of a call on it.
void ConnectionGate::abortFromEventLoop(Ticket* ticket)
{
    if (auto* socket = qobject_cast<QAbstractSocket*>(ticket->socket()))
        QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
}

void ConnectionGate::forget(Ticket* ticket)
{
    bySocket_.remove(ticket->socket());
    if (!ticket->finished()) {
        handshakes_.remove(ticket->inBudget());
        return;
    }
    const auto found = finished_.find(ticket->address());
    if (found == finished_.end())
        return;
    found->removeOne(ticket);
    if (found->isEmpty())
        finished_.erase(found);
}

void ConnectionGate::refuse(const QString& address, const QString& key, Refusal why)
{
    QString line = wording_.connection + QStringLiteral(" of ") + address + QStringLiteral(" refused: ");
    if (why == Refusal::OverallCap)
        line += QStringLiteral("the cap of %1 open connections (%2) is reached").arg(quota_.maxOpen()).arg(wording_.overallSetting);
    else if (why == Refusal::AddressCap)
        line += QStringLiteral("the cap of %1 open connections from %2 (%3) is reached")
                    .arg(quota_.maxPerAddress())
                    .arg(key == address ? QStringLiteral("one address") : key, wording_.perAddressSetting);
    else
        line += QStringLiteral("no room for it in the %1 descriptors that clients may hold (the open-file limit less "
                               "what the server keeps for itself)")
                    .arg(budget_.ceiling());
    lastRefused_[int(why)] = line;
    (why == Refusal::OverallCap ? overallRefusals_ : why == Refusal::AddressCap ? addressRefusals_ : descriptorRefusals_)
        .event();
}

void ConnectionGate::writeRefusal(Refusal why, qint64 count)
{
    const RateLimitedLine& line = why == Refusal::OverallCap   ? overallRefusals_
                                  : why == Refusal::AddressCap ? addressRefusals_
                                                               : descriptorRefusals_;
    log_operator(_logger(), WARNING) << lastRefused_.value(int(why)) << line.tail(count, QStringLiteral("refused"));
}

void ConnectionGate::reportCut(const QString& key)
{
    lastCut_ = wording_.connection + QStringLiteral(" from ") + key
        + QStringLiteral(" cut: its address held the most when another address found no room");
    cuts_.event();
}

void ConnectionGate::reportHandshakeCut(const QString& key, bool slow)
{
    lastHandshakeCut_ = wording_.connection + QStringLiteral(" from ") + key
        + (slow ? QStringLiteral(" cut in its handshakes: below its minimum progress (not done within %1 ms, or "
                                 "its address's handshakes ending unfinished) when another address found no descriptor")
                      .arg(descriptor_budget::kHandshakeGraceMs)
                : QStringLiteral(" cut in its handshakes: its address held the most connections in their handshakes "
                                 "when another address found no room"));
    handshakeCuts_.event();
}

} // namespace tarvex
