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
        : QObject(socket), gate_(gate), address_(std::move(address))
    {
    }
    ~Ticket() override
    {
        if (gate_) // gone with its server, which gave everything back
            gate_->forget(this);
        giveBack();
    }

    const QString& address() const { return address_; }
    QObject* socket() const { return parent(); }

    // Its room in the quota and the budget, once.
    void giveBack()
    {
        if (!gate_ || givenBack_)
            return;
        givenBack_ = true;
        gate_->quota_.release(address_);
        gate_->budget_.giveBack(address_);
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
      })
{
}

ConnectionGate::~ConnectionGate()
{
    const auto all = tickets_;
    tickets_.clear();
    for (const QList<Ticket*>& ofAddress : all)
        for (Ticket* ticket : ofAddress)
            ticket->detach();
}

bool ConnectionGate::admit(QAbstractSocket* socket)
{
    const QString key = peerCapKey(socket->peerAddress());
    const ConnectionQuota::Verdict verdict = letIn(key);
    const bool counted = verdict == ConnectionQuota::Verdict::Admitted;
    if (!counted || !takeDescriptor(key)) {
        if (counted)
            quota_.release(key);
        const QString address = peerAddressText(socket->peerAddress());
        socket->abort();
        delete socket;
        refuse(address, key,
               !counted ? (verdict == ConnectionQuota::Verdict::AddressCapReached ? Refusal::AddressCap
                                                                                   : Refusal::OverallCap)
                        : Refusal::Descriptors);
        return false;
    }
    tickets_[key].append(new Ticket(this, key, socket));
    return true;
}

// This gate's connections as the rule sees them: an address gives way by its oldest one.
class ConnectionGate::Connections : public client_shares::holdings {
public:
    explicit Connections(ConnectionGate& gate) : gate_(gate) {}
    bool give_way(const QString& key, bool) override { return gate_.cutOldestOf(key); }

private:
    ConnectionGate& gate_;
};

// The server's caps; at a full overall cap the heaviest address gives way.
ConnectionQuota::Verdict ConnectionGate::letIn(const QString& key)
{
    Connections connections(*this);
    return quota_.admit(key, connections);
}

// The process's descriptors: at the ceiling, the heaviest address gives way when its
// connections pass through this gate; one held by another server's is not cut from here.
bool ConnectionGate::takeDescriptor(const QString& key)
{
    Connections connections(*this);
    return client_shares::settle([&] { return budget_.take(key, &connections); },
                                 [&](const client_shares::decision& d) { return connections.give_way(d.give_way, d.slow); })
        == client_shares::verdict::granted;
}

// Cuts the oldest connection of `key` through this gate; false when it has none.
bool ConnectionGate::cutOldestOf(const QString& key)
{
    const auto found = tickets_.find(key);
    if (found == tickets_.end() || found->isEmpty())
        return false;
    Ticket* oldest = found->takeFirst();
    if (found->isEmpty())
        tickets_.erase(found);
    oldest->giveBack();
    // From the event loop: the socket's owner may be in the middle of a call on it.
    if (auto* socket = qobject_cast<QAbstractSocket*>(oldest->socket()))
        QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
    reportCut(key);
    return true;
}

void ConnectionGate::forget(Ticket* ticket)
{
    const auto found = tickets_.find(ticket->address());
    if (found == tickets_.end())
        return;
    found->removeOne(ticket);
    if (found->isEmpty())
        tickets_.erase(found);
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

} // namespace tarvex
