#include "descriptor_budget.h"

#include "clock.h"
#include "open_file_limit.h"

#include <iterator>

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

// The connections in their handshakes of every server, as the rule sees them: an address's
// count together, wherever they are held, and its oldest gives way. Used under the lock.
class descriptor_budget::handshakes_across_servers : public client_shares::holdings {
public:
    handshakes_across_servers(descriptor_budget& budget, qint64 nowMs, bool askerChurns)
        : budget_(budget), nowMs_(nowMs), askerChurns_(askerChurns)
    {
    }

    // Below its minimum progress: not done within the grace, or of an address whose handshakes
    // end unfinished. Not for an asker whose own do.
    bool slow(const QString& client) const override
    {
        const ticket oldest = oldestOf(client);
        if (askerChurns_ || oldest == 0)
            return false;
        return nowMs_ - budget_.entries_.at(oldest).startedMs >= kHandshakeGraceMs || budget_.churning(client, nowMs_);
    }
    bool may_give_way(const QString& client) const override { return oldestOf(client) != 0; }
    bool give_way(const QString& client, bool slow) override
    {
        const ticket oldest = oldestOf(client);
        if (oldest == 0)
            return false;
        entry& e = budget_.entries_.at(oldest);
        budget_.endHandshake(oldest, e);
        budget_.noteLoss(client, nowMs_);
        e.now = state::gave_way;
        e.through->handshakeGaveWay(oldest, client, slow);
        return true;
    }

private:
    ticket oldestOf(const QString& client) const
    {
        const auto found = budget_.handshakesByClient_.find(client);
        return found == budget_.handshakesByClient_.end() ? 0 : *found->second.begin();
    }

    descriptor_budget& budget_;
    const qint64 nowMs_;
    const bool askerChurns_;
};

descriptor_budget::ticket descriptor_budget::startHandshake(const QString& client, door& through)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // What the finished connections leave, shared by rule: one address's flood of handshakes
    // holds no more than a newcomer's share while another address starts one.
    const client_shares::limits room{ceiling_ - finished_.total(), qMax<qint64>(1, keptForHandshakes_)};
    const qint64 nowMs = Clock::monotonicMs();
    handshakes_across_servers handshakes(*this, nowMs, churning(client, nowMs));
    if (handshakes_.make_room(client, 1, room, handshakes) != client_shares::verdict::granted) {
        noteLoss(client, nowMs);
        return 0;
    }
    const ticket t = ++lastTicket_;
    entries_.emplace(t, entry{client, &through, nowMs, state::handshake});
    handshakesByClient_[client].insert(t);
    handshakes_.add(client, 1);
    return t;
}

client_shares::decision descriptor_budget::finishHandshake(ticket t, const client_shares::holdings& finished)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(t);
    if (found == entries_.end() || found->second.now != state::handshake)
        return {client_shares::verdict::refused, QString()};
    entry& e = found->second;
    const client_shares::limits room{ceiling_ - keptForHandshakes_, qMax<qint64>(1, ceiling_ / 2)};
    const client_shares::decision d = finished_.ask(e.client, 1, room, &finished);
    if (d.what == client_shares::verdict::granted) {
        endHandshake(t, e);
        e.now = state::finished;
        finished_.add(e.client, 1);
    }
    return d;
}

void descriptor_budget::giveBack(ticket t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(t);
    if (found == entries_.end())
        return;
    entry& e = found->second;
    if (e.now == state::handshake) {
        endHandshake(t, e);
        noteLoss(e.client, Clock::monotonicMs());
    } else if (e.now == state::finished) {
        finished_.add(e.client, -1);
    }
    entries_.erase(found);
}

bool descriptor_budget::gaveWay(ticket t) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(t);
    return found != entries_.end() && found->second.now == state::gave_way;
}

// `t` no longer counts in its handshakes.
void descriptor_budget::endHandshake(ticket t, entry& e)
{
    handshakes_.add(e.client, -1);
    const auto found = handshakesByClient_.find(e.client);
    if (found == handshakesByClient_.end())
        return;
    found->second.erase(t);
    if (found->second.empty())
        handshakesByClient_.erase(found);
}

// Kept a grace long, for at most twice as many clients as the budget has descriptors: past
// that, what is older goes first.
void descriptor_budget::noteLoss(const QString& client, qint64 nowMs)
{
    lastLossMs_[client] = nowMs;
    if (qint64(lastLossMs_.size()) <= 2 * ceiling_)
        return;
    for (auto it = lastLossMs_.begin(); it != lastLossMs_.end();)
        it = nowMs - it->second >= kHandshakeGraceMs ? lastLossMs_.erase(it) : std::next(it);
    while (qint64(lastLossMs_.size()) > 2 * ceiling_) // all recent: a flood of addresses
        lastLossMs_.erase(lastLossMs_.begin() == lastLossMs_.find(client) ? std::next(lastLossMs_.begin())
                                                                          : lastLossMs_.begin());
}

bool descriptor_budget::churning(const QString& client, qint64 nowMs) const
{
    const auto found = lastLossMs_.find(client);
    return found != lastLossMs_.end() && nowMs - found->second < kHandshakeGraceMs;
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

qint64 descriptor_budget::handshakesOf(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_.of(client);
}

} // namespace tarvex
