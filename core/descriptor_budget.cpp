#include "descriptor_budget.h"

#include "open_file_limit.h"

namespace tarvex {

qint64 descriptor_budget::reserveOf(qint64 openFileLimit)
{
    const qint64 least = qMin<qint64>(128, openFileLimit / 2);
    return qMin<qint64>(1024, qMax(openFileLimit / 8, least));
}

descriptor_budget& descriptor_budget::ofProcess()
{
    static descriptor_budget budget(openFileLimit() - reserveOf(openFileLimit()));
    return budget;
}

descriptor_budget::descriptor_budget(qint64 ceiling)
    : ceiling_(qMax<qint64>(1, ceiling)), keptForHandshakes_(ceiling_ / 8)
{
}

client_shares::decision descriptor_budget::startHandshake(const QString& client,
                                                          const client_shares::holdings& handshakes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // What the finished connections leave, shared by rule: one address's flood of handshakes
    // holds no more than a newcomer's share while another address starts one.
    const client_shares::limits room{ceiling_ - finished_.total(), qMax<qint64>(1, keptForHandshakes_)};
    const client_shares::decision d = handshakes_.ask(client, 1, room, &handshakes);
    if (d.what == client_shares::verdict::granted)
        handshakes_.add(client, 1);
    return d;
}

client_shares::decision descriptor_budget::finishHandshake(const QString& client, const client_shares::holdings& finished)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const client_shares::limits room{ceiling_ - keptForHandshakes_, qMax<qint64>(1, ceiling_ / 2)};
    const client_shares::decision d = finished_.ask(client, 1, room, &finished);
    if (d.what == client_shares::verdict::granted) {
        if (handshakes_.of(client) > 0)
            handshakes_.add(client, -1);
        finished_.add(client, 1);
    }
    return d;
}

void descriptor_budget::giveBack(const QString& client, bool finished)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client_shares& ledger = finished ? finished_ : handshakes_;
    if (ledger.of(client) > 0)
        ledger.add(client, -1);
}

qint64 descriptor_budget::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.total() + handshakes_.total();
}

qint64 descriptor_budget::heldBy(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_.of(client) + handshakes_.of(client);
}

} // namespace tarvex
