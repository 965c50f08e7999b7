/*
 * Keeps the requests of each client in a line of their own and hands them out in turns, while the
 * command pool accounts for the bodies that wait. put() files an entry, next() takes it out with a
 * slot, and answering or dropping that slot frees the client's place and may wake the taker again.
 * The pool reaches back through held_piece to gaveWay(), which turns a waiting request into its
 * refusal. Once an entry is shared, its state changes only under mutex_, and that state decides
 * whether next(), close() or gaveWay() has it.
 */
#include "request_room.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client_error.h"
#include "fair_pool.h"

namespace {

const char* const kOverShare = "Too many commands waiting: this client's commands waiting for the command pool are "
                               "at its share already; send more once they are answered";
const char* const kGaveWay = "Too many commands waiting: the commands of all clients that wait for the command pool "
                             "are at their ceiling, and this client's hold the most of them; send more once they are "
                             "answered";

} // namespace

// Shared by the client's line and the piece the pool holds, so whichever lets go last frees it and
// neither has to tell the other.
struct request_room::entry {
    enum class state { with_body, refusal, taken };

    request r;
    quint64 ticket = 0; // in the command pool's room; 0: none, or given way at once
    state now = state::with_body;
};

// What the command pool holds of a waiting request: never run, dropped when it gives way.
class request_room::held_piece final : public tarvex::fair_work {
public:
    // The room is held weakly so that a piece still lying in the pool does not keep it alive.
    held_piece(std::weak_ptr<request_room> room, std::shared_ptr<entry> e) : room_(std::move(room)), entry_(std::move(e))
    {
    }
    void run() override {}
    void drop(std::exception_ptr why) override
    {
        if (const std::shared_ptr<request_room> room = room_.lock())
            room->gaveWay(entry_, client_error::text_of(why));
    }

private:
    const std::weak_ptr<request_room> room_;
    const std::shared_ptr<entry> entry_;
};

void request_room::handed::answered()
{
    // The exchange lets one call through: an explicit answered() followed by the destructor's, or
    // two threads at once, lowers the client's count a single time.
    if (done_.exchange(true))
        return;
    if (const std::shared_ptr<request_room> room = room_.lock())
        room->answered(client_);
}

request_room::request_room(tarvex::fair_pool& pool, std::function<void()> wake) : pool_(pool), wake_(std::move(wake))
{
}

request_room::~request_room()
{
    // What still waits gives its room in the pool back; its pieces find this room gone.
    std::vector<std::shared_ptr<entry>> waiting = lines_.takeAll();
    for (const std::shared_ptr<entry>& e : waiting)
        if (e->now == entry::state::with_body && e->ticket != 0)
            pool_.release(e->r.client, e->ticket);
}

bool request_room::put(request r, int timeout_ms)
{
    // Copied because r is moved into the entry below, while the name is still needed for the push.
    const QString client = r.client;
    auto e = std::make_shared<entry>();
    bool with_body = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_.isEmpty())
            return false;
        // Makes the client's record if there is none; the early return below drops it again. With
        // a clientWaiting() of 100, the bound is 108 waiting and handed over together: 8 handed
        // over leave room for 100 bodies, none handed over for 108.
        client_state& c = clients_[client];
        // Its share waits here besides the requests it may have taken.
        with_body = r.refusal.isEmpty() && c.with_body + c.handed < pool_.clientWaiting() + kHandedPerClient;
        if (!with_body && refusals_ >= kRefusalsKept) {
            forgetIfIdle(client);
            return false;
        }
        // Counted before the entry is in line, so that puts running at the same time see the place
        // as used, and so that gaveWay(), which may come during hold(), has a count to move from
        // with_body to refusals_.
        if (with_body)
            ++c.with_body;
        else
            ++refusals_;
    }
    if (!with_body) {
        // A request that came with a refusal keeps its own text.
        if (r.refusal.isEmpty())
            r.refusal = QString::fromLatin1(kOverShare);
        r.body = QByteArray();
        e->now = entry::state::refusal;
    }
    const qint64 bytes = r.body.size();
    e->r = std::move(r);
    // Outside the lock: making room in the pool may have others' waiting requests give way, and
    // they come back here (gaveWay), so may this one, at once.
    if (with_body)
        e->ticket = pool_.hold(pool_.share(client, timeout_ms, bytes), std::make_unique<held_piece>(weak_from_this(), e));
    bool wake = false;
    {
        // Pushed only now that the ticket is set: next() finds the entry under this same lock and
        // so reads the finished ticket. An entry that gave way during hold() is pushed too, as a
        // refusal, and gets its answer in turn.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push(client, e);
        wake = wakeDue();
    }
    if (wake)
        wake_();
    return true;
}

std::vector<request_room::request> request_room::close(const QString& why)
{
    std::vector<std::shared_ptr<entry>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = why;
        waiting = lines_.takeAll();
    }
    std::vector<request> refused;
    refused.reserve(waiting.size());
    for (const std::shared_ptr<entry>& e : waiting) {
        bool release = false;
        {
            // Locked anew for each entry, as one may have given way since the lines were emptied;
            // it is then a refusal and keeps the text it got there. The lookup below may make a
            // new record for a client already forgotten, but then only refusals of it are left, so
            // no count falls below zero.
            std::lock_guard<std::mutex> lock(mutex_);
            client_state& c = clients_[e->r.client];
            if (e->now == entry::state::with_body) {
                --c.with_body;
                release = e->ticket != 0;
                e->r.refusal = why;
            } else {
                --refusals_;
            }
            e->now = entry::state::taken;
            forgetIfIdle(e->r.client);
        }
        // Outside the lock: the pool may call back (gaveWay), which finds it taken.
        if (release)
            pool_.release(e->r.client, e->ticket);
        e->r.body = QByteArray();
        refused.push_back(std::move(e->r));
    }
    return refused;
}

// Changes the entry where it stands and leaves it in its line, so the client's order is kept and
// next() later takes it as a refusal.
void request_room::gaveWay(const std::shared_ptr<entry>& e, const QString& why)
{
    QByteArray body;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (e->now != entry::state::with_body)
            return; // taken already: its taker finds it gave way
        e->now = entry::state::refusal;
        e->r.refusal = why.isEmpty() ? QString::fromLatin1(kGaveWay) : why;
        body.swap(e->r.body); // freed outside the lock
        --clients_[e->r.client].with_body;
        ++refusals_;
    }
}

std::optional<request_room::taken> request_room::next()
{
    std::shared_ptr<entry> e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A refusal waits for the client's requests taken before it, so its answers keep their order.
        auto passed_over = [this](const QString& client) {
            const int handed = clients_[client].handed;
            // With 8 handed over the client is passed over whatever comes next. With 3, a request
            // with its body may go but a refusal waits; with 0, either goes.
            return handed >= kHandedPerClient || (handed > 0 && lines_.oldest(client)->now == entry::state::refusal);
        };
        std::optional<tarvex::keyed_turns<std::shared_ptr<entry>>::served> s = lines_.next(passed_over);
        if (!s) {
            // The pending wake ends only here, so the taker has to call next() until it returns
            // nothing; stopping earlier would leave the flag set and hold back later wakes.
            wake_pending_ = false;
            return std::nullopt;
        }
        e = std::move(s->item);
        client_state& c = clients_[s->key];
        if (e->now == entry::state::refusal) {
            e->now = entry::state::taken;
            --refusals_;
            forgetIfIdle(s->key);
            return taken{std::move(e->r), nullptr};
        }
        // Both counts change under one lock, so their sum, which put() checks, stays the same.
        e->now = entry::state::taken;
        --c.with_body;
        ++c.handed;
    }
    // Taken out of the pool's room, unless it gave way there first.
    if (e->ticket == 0 || !pool_.release(e->r.client, e->ticket)) {
        {
            // The pool dropped the piece after the entry was marked taken, so gaveWay() left it
            // alone. The place counted above is given back here, and the request goes out as a
            // refusal without a slot.
            std::lock_guard<std::mutex> lock(mutex_);
            --clients_[e->r.client].handed;
            forgetIfIdle(e->r.client);
        }
        e->r.body = QByteArray();
        e->r.refusal = QString::fromLatin1(kGaveWay);
        return taken{std::move(e->r), nullptr};
    }
    const QString client = e->r.client;
    return taken{std::move(e->r), std::make_shared<handed>(weak_from_this(), client)};
}

void request_room::answered(const QString& client)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = clients_.find(client);
        if (found == clients_.end())
            return;
        --found->second.handed;
        // wakeDue() stands last because it marks a wake as pending: called with nothing waiting,
        // it would set the flag with no wake_ to follow. The wake may still find nothing, as when
        // a refusal waits and the count falls from 3 to 2.
        wake = lines_.waiting(client) > 0 && wakeDue();
        forgetIfIdle(client);
    }
    if (wake)
        wake_();
}

bool request_room::wakeDue()
{
    // A caller that gets true must call wake_ once it has released the lock; one that gets false
    // relies on the wake already under way.
    if (wake_pending_)
        return false;
    wake_pending_ = true;
    return true;
}

// Keeps clients_ from growing with every client ever seen. Called under the lock; a reference to
// the client's record must not be used afterwards.
void request_room::forgetIfIdle(const QString& client)
{
    const auto found = clients_.find(client);
    if (found != clients_.end() && found->second.with_body == 0 && found->second.handed == 0 &&
        lines_.waiting(client) == 0)
        clients_.erase(found);
}

int request_room::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    lines_.forEach([&n](const std::shared_ptr<entry>&) { ++n; });
    return n;
}

QString request_room::closedWhy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

int request_room::refusals() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
}

int request_room::handedOver(const QString& client) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second.handed;
}
