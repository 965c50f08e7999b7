#include "connection_gate.h"

#include "descriptor_budget.h"
#include "logger.h"
#include "peer_address.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QPointer>

namespace tarvex {

// Held by an admitted socket as its child, so it goes when the socket goes. Not a signal: a
// WebSocket that runs on the socket disconnects every signal of it before deleting it.
class ConnectionGate::Ticket : public QObject {
public:
    Ticket(ConnectionGate* gate, QString address, QObject* socket)
        : QObject(socket), gate_(gate), address_(std::move(address)), socket_(socket)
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
    bool finished() const { return finished_; }
    void markFinished() { finished_ = true; }

    // Its room in the quota and the budget, once.
    void giveBack() { settle(finished_, finished_); }
    // The same, counted as finished in the quota, the budget, both or neither (a connection
    // refused halfway through finishing).
    void settle(bool finishedInQuota, bool finishedInBudget)
    {
        if (!gate_ || givenBack_)
            return;
        givenBack_ = true;
        gate_->quota_.release(address_, finishedInQuota);
        gate_->budget_.giveBack(address_, finishedInBudget);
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
    if (!counted || !takeDescriptor(key, false)) {
        if (counted)
            quota_.release(key, false);
        const QString address = peerAddressText(socket->peerAddress());
        socket->abort();
        delete socket;
        refuse(address, key, counted ? Refusal::Descriptors : Refusal::AddressCap);
        return false;
    }
    auto* ticket = new Ticket(this, key, socket);
    handshakes_[key].append(ticket);
    bySocket_.insert(socket, ticket);
    return true;
}

// This gate's connections of one kind as the rule sees them: an address may give way when it
// holds one of that kind here (a server cuts only its own), and does by its oldest one.
class ConnectionGate::Connections : public client_shares::holdings {
public:
    Connections(ConnectionGate& gate, bool finished) : gate_(gate), finished_(finished) {}
    bool may_give_way(const QString& key) const override
    {
        return (finished_ ? gate_.finished_ : gate_.handshakes_).contains(key);
    }
    bool give_way(const QString& key, bool) override { return gate_.cutOldestOf(key, finished_); }

private:
    ConnectionGate& gate_;
    const bool finished_;
};

bool ConnectionGate::finish(QAbstractSocket* socket)
{
    Ticket* ticket = bySocket_.value(socket);
    if (!ticket || ticket->finished())
        return ticket != nullptr;
    const QString key = ticket->address();
    const bool counted = finishWithinCap(key) == ConnectionQuota::Verdict::Admitted;
    if (!counted || !takeDescriptor(key, true)) {
        forget(ticket);
        ticket->settle(counted, false);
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
    Connections finished(*this, true);
    return quota_.finish(key, finished);
}

// The process's descriptors for a connection of `key` in its handshakes (`finished`: done with
// them): at the ceiling of that kind, the address holding the most of that kind through this
// gate gives way, so a handshake never makes a finished connection give way.
bool ConnectionGate::takeDescriptor(const QString& key, bool finished)
{
    Connections ofKind(*this, finished);
    const auto ask = [&] {
        return finished ? budget_.finishHandshake(key, ofKind) : budget_.startHandshake(key, ofKind);
    };
    return client_shares::settle(ask, [&](const client_shares::decision& d) { return ofKind.give_way(d.give_way, d.slow); })
        == client_shares::verdict::granted;
}

// Cuts the oldest connection of `key` of the kind through this gate; false when it has none.
bool ConnectionGate::cutOldestOf(const QString& key, bool finished)
{
    const Tickets& ofKind = finished ? finished_ : handshakes_;
    const auto found = ofKind.constFind(key);
    if (found == ofKind.cend() || found->isEmpty())
        return false;
    Ticket* oldest = found->first();
    forget(oldest);
    oldest->giveBack();
    // From the event loop: the socket's owner may be in the middle of a call on it.
    if (auto* socket = qobject_cast<QAbstractSocket*>(oldest->socket()))
        QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
    reportCut(key, finished);
    return true;
}

void ConnectionGate::forget(Ticket* ticket)
{
    bySocket_.remove(ticket->socket());
    Tickets& ofKind = ticket->finished() ? finished_ : handshakes_;
    const auto found = ofKind.find(ticket->address());
    if (found == ofKind.end())
        return;
    found->removeOne(ticket);
    if (found->isEmpty())
        ofKind.erase(found);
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

void ConnectionGate::reportCut(const QString& key, bool finished)
{
    const QString connection = wording_.connection + QStringLiteral(" from ") + key;
    if (!finished) {
        lastHandshakeCut_ = connection
            + QStringLiteral(" cut in its handshakes: its address held the most connections in their handshakes when "
                             "another address found no room");
        return handshakeCuts_.event();
    }
    lastCut_ = connection + QStringLiteral(" cut: its address held the most when another address found no room");
    cuts_.event();
}

} // namespace tarvex
