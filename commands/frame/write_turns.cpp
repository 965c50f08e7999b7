/*
 * Queues writes by client and admits them under one mutex while the items in flight leave room.
 * enter() adds a waiter and leave() frees items; both then run admitDue(), which takes the client
 * inTurn() picks, charges its items and returns the resolvers. These are resolved after the lock
 * is released, so a continuation that calls back in does not deadlock.
 */
#include "write_turns.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "clock.h"

write_turns::write_turns(qint64 items_at_once, clock now)
    : items_at_once_(std::max<qint64>(1, items_at_once)),
      now_(now ? std::move(now) : clock([] { return tarvex::Clock::monotonicMs(); }))
{
}

write_turns& write_turns::process()
{
    // Never destroyed: commits may still end on other threads while the process exits.
    static write_turns* const turns = new write_turns();
    return *turns;
}

void write_turns::admit(const QString& client, qint64 items, qint64 now)
{
    in_flight_ += items;
    written_.ran(client, items, now);
}

std::optional<QString> write_turns::inTurn(qint64 now) const
{
    // Of clients that wrote as little, the smaller write first: a light client's write never
    // waits for a heavy one that came before it. Then the turns' order.
    std::optional<QString> first;
    // Pairs compare recent use first, then items: {0, 5} goes before {0, 1000}, and that before
    // {3, 1}. On a full tie the strict < keeps the client that order() gave first.
    std::pair<double, qint64> least{std::numeric_limits<double>::max(), 0};
    for (const QString& client : waiting_.order()) {
        qint64 items = 0;
        waiting_.forEachOf(client, [&items](const waiter& w) {
            // Queued items are at least 1, so 0 means none seen yet: only the client's first
            // waiter counts.
            if (items == 0)
                items = w.items;
        });
        const std::pair<double, qint64> mine{written_.used(client, now), items};
        if (mine < least) {
            first = client;
            least = mine;
        }
    }
    return first;
}

bool write_turns::tryEnter(const QString& client, qint64 items)
{
    // Raised to 1 as leave() does, so that the same count is added and taken off.
    items = std::max<qint64>(1, items);
    std::lock_guard<std::mutex> lock(mutex_);
    // A newcomer that would fit still may not pass those waiting.
    if (!waiting_.empty() || !fits(items))
        return false;
    admit(client, items, now_());
    return true;
}

tarvex::Promise<void> write_turns::enter(const QString& client, qint64 items)
{
    items = std::max<qint64>(1, items);
    tarvex::Resolver<void> admitted;
    std::vector<tarvex::Resolver<void>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push(client, waiter{items, admitted});
        // May admit the waiter just queued, so the promise can be settled already on return.
        due = admitDue();
    }
    for (const tarvex::Resolver<void>& r : due)
        r.resolve();
    return admitted.promise();
}

void write_turns::leave(qint64 items)
{
    std::vector<tarvex::Resolver<void>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ = std::max<qint64>(0, in_flight_ - std::max<qint64>(1, items));
        due = admitDue();
    }
    for (const tarvex::Resolver<void>& r : due)
        r.resolve();
}

std::vector<tarvex::Resolver<void>> write_turns::admitDue()
{
    std::vector<tarvex::Resolver<void>> due;
    const qint64 now = now_();
    while (const std::optional<QString> client = inTurn(now)) {
        qint64 items = 0;
        waiting_.forEachOf(*client, [&items](const waiter& w) {
            if (items == 0)
                items = w.items;
        });
        // With 1000 at once and 600 in flight, a 500 in turn ends the loop even if a 100 waits
        // behind it.
        if (!fits(items))
            break;
        std::optional<tarvex::keyed_turns<waiter>::served> next =
            waiting_.next([&](const QString& key) { return key != *client; });
        // Charged inside the loop, so the next inTurn() and fits() count this write.
        admit(next->key, next->item.items, now);
        due.push_back(std::move(next->item.admitted));
    }
    return due;
}

qint64 write_turns::inFlight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
}

int write_turns::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    waiting_.forEach([&n](const waiter&) { ++n; });
    return n;
}
