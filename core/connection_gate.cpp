#include "connection_gate.h"

#include "clock.h"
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
      wording_(std::move(wording)), overallRefusals_(kRefusalReportMs), addressRefusals_(kRefusalReportMs),
      descriptorRefusals_(kRefusalReportMs), cuts_(kRefusalReportMs), handshakeCuts_(kRefusalReportMs)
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
    if (!counted || !takeHandshakeDescriptor(key)) {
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

bool ConnectionGate::finish(QAbstractSocket* socket)
{
    Ticket* ticket = bySocket_.value(socket);
    if (!ticket || ticket->finished())
        return ticket != nullptr;
    const QString key = ticket->address();
    const ConnectionQuota::Verdict verdict = finishWithinCap(key);
    const bool counted = verdict == ConnectionQuota::Verdict::Admitted;
    if (!counted || !takeFinishedDescriptor(key)) {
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

// The process's descriptors for a connection in its handshakes: what the finished connections
// leave. When they are all taken, the address with the most handshakes through this gate gives
// way, never a finished connection.
bool ConnectionGate::takeHandshakeDescriptor(const QString& key)
{
    const auto cuttable = [this](const QString& address) { return handshakes_.contains(address); };
    client_shares::decision d = budget_.startHandshake(key, cuttable);
    if (d.what == client_shares::verdict::make_room && cutOldestOf(d.give_way, false))
        d = budget_.startHandshake(key, cuttable);
    return d.what == client_shares::verdict::granted;
}

// The server's overall cap; when full the heaviest address gives way once.
ConnectionQuota::Verdict ConnectionGate::finishWithinCap(const QString& key)
{
    QString giveWay;
    const ConnectionQuota::Verdict verdict = quota_.finish(key, &giveWay);
    if (verdict != ConnectionQuota::Verdict::MakeRoom)
        return verdict;
    if (!cutOldestOf(giveWay, true))
        return ConnectionQuota::Verdict::OverallCapReached;
    return quota_.finish(key);
}

// The process's descriptors for a finished connection: at the ceiling, the address holding the
// most finished connections among those this gate can cut gives way.
bool ConnectionGate::takeFinishedDescriptor(const QString& key)
{
    const auto cuttable = [this](const QString& address) { return finished_.contains(address); };
    client_shares::decision d = budget_.finishHandshake(key, cuttable);
    if (d.what == client_shares::verdict::make_room && cutOldestOf(d.give_way, true))
        d = budget_.finishHandshake(key, cuttable);
    return d.what == client_shares::verdict::granted;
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
    RateLimitedReport& report = why == Refusal::OverallCap   ? overallRefusals_
                                : why == Refusal::AddressCap ? addressRefusals_
                                                             : descriptorRefusals_;
    const qint64 refused = report.count(Clock::nowMs());
    if (refused == 0)
        return;
    log_operator line(_logger(), WARNING);
    line << wording_.connection << " of " << address << " refused: ";
    if (why == Refusal::OverallCap)
        line << "the cap of " << quota_.maxOpen() << " open connections (" << wording_.overallSetting
             << ") is reached";
    else if (why == Refusal::AddressCap)
        line << "the cap of " << quota_.maxPerAddress() << " open connections from "
             << (key == address ? QStringLiteral("one address") : key) << " (" << wording_.perAddressSetting
             << ") is reached";
    else
        line << "no room for it in the " << budget_.ceiling()
             << " descriptors that clients may hold (the open-file limit less what the server keeps for itself)";
    line << report.tail(refused, QStringLiteral("refused"));
}

void ConnectionGate::reportCut(const QString& key, bool finished)
{
    RateLimitedReport& report = finished ? cuts_ : handshakeCuts_;
    const qint64 cut = report.count(Clock::nowMs());
    if (cut == 0)
        return;
    log_operator line(_logger(), WARNING);
    line << wording_.connection << " from " << key;
    if (finished)
        line << " cut: its address held the most when another address found no room";
    else
        line << " cut in its handshakes: its address held the most connections in their handshakes when another "
                "address found no room";
    line << report.tail(cut, QStringLiteral("cut"));
}

} // namespace tarvex
