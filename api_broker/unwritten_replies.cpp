/*
 * Accounts for the bytes of replies that are made but not yet written, divided among clients. A
 * claim grows through hold(), joins its client's line in wait_in_line(), leaves it in hand_over()
 * and returns its bytes in release(). When hold() needs room, the share rule is given
 * waiting_replies, through which it can take back the newest waiting claim of a client. One mutex
 * guards the shares, the lines and the changing fields of the claims; the lines hold plain
 * pointers, so a claim has to leave its line before it is destroyed.
 */
#include "unwritten_replies.h"

#include "heap_release.h"

#include <vector>

using tarvex::client_shares;

// The replies waiting in line as the rule sees them: a client gives way by its newest one, whose
// room comes back at once; replies being made or handed on never do. Under the ledger's lock.
class unwritten_replies::waiting_replies : public client_shares::holdings {
public:
    explicit waiting_replies(unwritten_replies& ledger) : ledger_(ledger) {}

    bool may_give_way(const QString& client) const override { return ledger_.in_line_.count(client) > 0; }
    qint64 yielding(const QString& client, bool slow) const override
    {
        const auto found = ledger_.in_line_.find(client);
        qint64 bytes = 0;
        // Adds up the client's whole line: waiting replies of 20 and 30 MiB count as 50 MiB. With
        // slow set the result stays 0.
        if (!slow && found != ledger_.in_line_.end())
            for (const auto& in_line : found->second)
                bytes += in_line.second->bytes_;
        return bytes;
    }
    bool give_way(const QString& client, bool) override
    {
        const auto found = ledger_.in_line_.find(client);
        if (found == ledger_.in_line_.end())
            return false;
        // The line is never empty here, since leave_line() removes a client's map along with its
        // last claim.
        claim* newest = found->second.rbegin()->second;
        tarvex::heap_release::process().let_go(newest->bytes_); // its lane drops it
        ledger_.leave_line(newest);
        ledger_.shares_.add(newest->client_, -newest->bytes_);
        newest->bytes_ = 0;
        // A final state: hold() and hand_over() return false from now on, and with bytes_ at 0 a
        // later release() takes nothing off the shares twice.
        newest->state_ = claim::state::gave_way;
        gave_way.push_back(client);
        return true;
    }

    std::vector<QString> gave_way; // clients, once per reply that gave way

private:
    unwritten_replies& ledger_;
};

unwritten_replies& unwritten_replies::process()
{
    static unwritten_replies ledger;
    return ledger;
}

void unwritten_replies::setLimits(qint64 client_share, qint64 ceiling)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The share is settled first because it is the floor of the ceiling: a share of 512 MiB with a
    // ceiling of 256 MiB gives a ceiling of at least 512 MiB. Bytes already held are not touched.
    const qint64 share = qMax(reply_room::kAlwaysFits, client_share > 0 ? client_share : kDefaultClientShare);
    limits_ = {qMax(share, ceiling > 0 ? ceiling : kDefaultCeiling), share, share};
}

client_shares::limits unwritten_replies::limits() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

qint64 unwritten_replies::heldBy(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shares_.of(client);
}

qint64 unwritten_replies::held() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shares_.total();
}

void unwritten_replies::enter_line(claim* c)
{
    // The number is given once and kept, so a waiting claim that charge_to() moves keeps its age
    // in the new client's line. 0 means none yet, which is why counting starts at 1.
    if (c->in_line_ == 0)
        c->in_line_ = next_in_line_++;
    in_line_[c->client_].emplace(c->in_line_, c);
}

void unwritten_replies::leave_line(claim* c)
{
    const auto found = in_line_.find(c->client_);
    if (found == in_line_.end())
        return;
    found->second.erase(c->in_line_);
    if (found->second.empty())
        in_line_.erase(found);
}

qint64 unwritten_replies::claim::left() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    const waiting_replies waiting(ledger_);
    // The claim's own bytes are added because the result is the size the whole reply may reach,
    // the same measure hold() takes.
    return qMax(kAlwaysFits, bytes_ + ledger_.shares_.room_left(client_, ledger_.limits_, waiting));
}

bool unwritten_replies::claim::hold(qint64 bytes)
{
    // Declared outside the locked block, as its list of clients is read after the lock is
    // released.
    waiting_replies waiting(ledger_);
    bool held = true;
    {
        std::lock_guard<std::mutex> lock(ledger_.mutex_);
        // `bytes` is the new total: a claim of 10 MiB asked to hold 15 asks for 5 more. A smaller
        // total succeeds and leaves the claim as large as it was.
        const qint64 more = bytes - bytes_;
        if (state_ == state::gave_way)
            return false;
        if (more <= 0)
            return true;
        // A total within kAlwaysFits skips the check but is still added to the shares, so the sum
        // held can pass the ceiling by such replies.
        if (bytes > kAlwaysFits)
            held = ledger_.shares_.make_room(client_, more, ledger_.limits_, waiting) == client_shares::verdict::granted;
        if (held) {
            ledger_.shares_.add(client_, more);
            bytes_ = bytes;
        }
    }
    // Emitted with the lock released, since a directly connected slot that asks the ledger would
    // otherwise block on the mutex. It is done even when the hold failed, as those replies have
    // given way all the same.
    for (const QString& client : waiting.gave_way)
        emit ledger_.give_way(client);
    return held;
}

QString unwritten_replies::claim::why_no_room() const
{
    // left() takes the lock itself, so it has to run before the lock below; the room may thus be a
    // moment older than the other figures.
    const qint64 room = left();
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return QStringLiteral("No room now for a reply above %1 bytes: replies not written to the broker yet hold %2 "
                          "bytes of this client's share (%3) and %4 of the %5 of all clients; ask again later")
        .arg(room)
        .arg(ledger_.shares_.of(client_))
        .arg(ledger_.limits_.share)
        .arg(ledger_.shares_.total())
        .arg(ledger_.limits_.ceiling);
}

void unwritten_replies::claim::wait_in_line()
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    // A claim without bytes has no room to give back, so it stays out of the line; hand_over()
    // takes it just the same.
    if (state_ != state::making || bytes_ == 0)
        return;
    state_ = state::waiting;
    ledger_.enter_line(this);
}

bool unwritten_replies::claim::hand_over()
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    if (state_ == state::gave_way)
        return false;
    if (state_ == state::waiting)
        ledger_.leave_line(this);
    state_ = state::handed;
    return true;
}

bool unwritten_replies::claim::gave_way() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return state_ == state::gave_way;
}

void unwritten_replies::claim::release()
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    tarvex::heap_release::process().let_go(bytes_);
    // The destructor comes through here too, so no pointer to a dead claim stays in the line. A
    // second call finds 0 bytes and changes no share.
    if (state_ == state::waiting) {
        ledger_.leave_line(this);
        state_ = state::handed;
    }
    ledger_.shares_.add(client_, -bytes_);
    bytes_ = 0;
}

void unwritten_replies::claim::charge_to(const QString& client)
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    if (client.isEmpty() || client == client_)
        return;
    // The claim leaves the line before client_ changes, because leave_line() looks it up by that
    // name. The new client's share is not checked here; it counts at the next hold().
    const bool in_line = state_ == state::waiting;
    if (in_line)
        ledger_.leave_line(this);
    ledger_.shares_.add(client_, -bytes_);
    ledger_.shares_.add(client, bytes_);
    client_ = client;
    if (in_line)
        ledger_.enter_line(this);
}

QString unwritten_replies::claim::client() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return client_;
}

qint64 unwritten_replies::claim::bytes() const
{
    std::lock_guard<std::mutex> lock(ledger_.mutex_);
    return bytes_;
}
