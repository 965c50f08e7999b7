#include "connection_gate.h"

#include "clock.h"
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
        if (gate_) // gone with its server, which counts nothing any more
            gate_->quota_.release(address_);
    }

private:
    QPointer<ConnectionGate> gate_;
    const QString address_;
};

ConnectionGate::ConnectionGate(const ConnectionQuota& quota, Wording wording, QObject* parent)
    : QObject(parent), quota_(quota), wording_(std::move(wording)), overallRefusals_(kRefusalReportMs),
      addressRefusals_(kRefusalReportMs)
{
}

bool ConnectionGate::admit(QAbstractSocket* socket)
{
    const QString key = peerCapKey(socket->peerAddress());
    const ConnectionQuota::Verdict verdict = quota_.admit(key);
    if (verdict != ConnectionQuota::Verdict::Admitted) {
        const QString address = peerAddressText(socket->peerAddress());
        socket->abort();
        delete socket;
        refuse(address, key, verdict);
        return false;
    }
    new Ticket(this, key, socket);
    return true;
}

void ConnectionGate::refuse(const QString& address, const QString& key, ConnectionQuota::Verdict verdict)
{
    const bool overall = verdict == ConnectionQuota::Verdict::OverallCapReached;
    RateLimitedReport& report = overall ? overallRefusals_ : addressRefusals_;
    const qint64 refused = report.count(Clock::nowMs());
    if (refused == 0)
        return;
    log_operator line(_logger(), WARNING);
    line << wording_.connection << " of " << address << " refused: ";
    if (overall)
        line << "the cap of " << quota_.maxOpen() << " open connections (" << wording_.overallSetting << ") is reached";
    else
        line << "the cap of " << quota_.maxPerAddress() << " open connections from "
             << (key == address ? QStringLiteral("one address") : key) << " (" << wording_.perAddressSetting
             << ") is reached";
    line << report.tail(refused, QStringLiteral("refused"));
}

} // namespace tarvex
