#pragma once
// The turns of all clients' writes into storage's commits. A write weighs the items it writes
// (devices, stations, relations, messages deleted: write_items.h), not one request: from its
// start to its commit it holds its items among those in flight, and the writes in flight hold
// at most kItemsAtOnce items together (a write alone goes whatever its size). So a commit
// carries about one heavy write beside the light ones, and a light client's write, started as
// soon as the items free, rides the next commit: it never waits behind more than one heavy
// write, whatever many clients write heavily.
//
// Whose write goes when items free: the client that wrote the fewest items lately (each item
// counted when its write goes in, fading by half every second: recent_use.h); of clients that
// wrote as little, the smaller write; then the clients take turns (keyed_turns.h). So a
// 1,000-device write takes a thousand times a 1-device write's turn, and a heavy write that has
// not had its turn yet never goes before a light one. The first write in turn waits until it
// fits: nothing passes it, so no heavy write waits for ever behind light ones.
//
// Invariants: each write admitted leaves once (leave()), and its items are free again then;
// writes are admitted in the order above, each once; what waits is bounded by the clients' write
// lines (client_write_line.h), one write of each client at a time. Any thread; an admission
// settles its promise on the thread that waits for it.
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

#include "keyed_turns.h"
#include "promise.h"
#include "recent_use.h"

class write_turns {
public:
    // About one heavy write: a 1,000-device array (a client's usual batch) commits in a few tens
    // of milliseconds.
    static constexpr qint64 kItemsAtOnce = 1000;
    using clock = std::function<qint64()>; // milliseconds, never going back

    // `now`: the clock recent use fades on; tarvex::Clock's monotonic one when empty.
    explicit write_turns(qint64 items_at_once = kItemsAtOnce, clock now = clock());

    static write_turns& process();

    // `client`'s write of `items` goes in now when it is first in turn and fits; true if so.
    bool tryEnter(const QString& client, qint64 items);
    // Settles once `client`'s write of `items` goes in.
    tarvex::Promise<void> enter(const QString& client, qint64 items);
    // A write that went in has been committed, refused or dropped: its items are free.
    void leave(qint64 items);

    qint64 inFlight() const;
    int waiting() const;

private:
    struct waiter {
        qint64 items;
        tarvex::Resolver<void> admitted;
    };

    // Whether a write of `items` fits beside what is in flight (under the lock).
    bool fits(qint64 items) const { return in_flight_ == 0 || in_flight_ + items <= items_at_once_; }
    // The client in turn among those waiting (above; under the lock).
    std::optional<QString> inTurn(qint64 now) const;
    // Admits the writes in turn while they fit; returns them to be settled outside the lock.
    std::vector<tarvex::Resolver<void>> admitDue();
    void admit(const QString& client, qint64 items, qint64 now);

    const qint64 items_at_once_;
    const clock now_;
    mutable std::mutex mutex_;
    tarvex::keyed_turns<waiter> waiting_;
    tarvex::recent_use written_;
    qint64 in_flight_ = 0;
};
