#pragma once
// A write waiting in its client's write line (client_write_line.h) for the write ahead of it,
// held meanwhile in the command pool's waiting room (fair_pool::hold) with every piece that
// waits there: its request's bytes and kCommandOverheadBytes under its client's name, so that
// what writes in line hold is bounded for all clients together and not only per client, and
// divided by the pool's one rule. When the room is full and its client holds the most, it gives
// way as any waiting piece does: what it holds (its handler and request) goes at once, and its
// turn, when it comes, answers no_room_to_wait without starting it; the writes behind it go on
// as behind a failed write.
// The pool never starts a held write: its turn does (go()), which takes it out of the room and
// starts it, the pool then counting what it submits as for any command.
//
// Why held rather than submitted to the pool at once: a write's handler does not always run on
// the pool (a promise handler starts on the API's thread), and the line's order spans both.
// Any thread; go() once.
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "fair_pool.h"
#include "promise.h"

template <class R>
class held_write {
public:
    using start = std::function<tarvex::Promise<R>()>;

    // Holds `begin` under `share` until go(); a share of no pool holds it outside any room.
    static std::shared_ptr<held_write> hold(const tarvex::pool_share& share, start begin)
    {
        auto held = std::shared_ptr<held_write>(new held_write(share, std::move(begin)));
        if (held->pool_)
            held->ticket_ = held->pool_->hold(share, std::make_unique<piece>(held));
        return held;
    }

    // The write's turn has come: what begin() returns, or its refusal when it gave way.
    tarvex::Promise<R> go()
    {
        if (pool_ && !pool_->release(client_, ticket_))
            return gave_way_.promise(); // rejected once the pool has dropped it, if not yet
        start begin;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begin = std::move(begin_);
        }
        return begin();
    }

private:
    // What the pool holds of it: never run, dropped when it gives way.
    class piece final : public tarvex::fair_work {
    public:
        explicit piece(std::shared_ptr<held_write> write) : write_(std::move(write)) {}
        void run() override {}
        void drop(std::exception_ptr why) override { write_->gaveWay(std::move(why)); }

    private:
        const std::shared_ptr<held_write> write_;
    };

    held_write(const tarvex::pool_share& share, start begin)
        : pool_(share.pool), client_(share.client), begin_(std::move(begin))
    {
    }

    void gaveWay(std::exception_ptr why)
    {
        start dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped = std::move(begin_);
        }
        dropped = nullptr; // the request and its handler go now, not at the turn
        gave_way_.reject(std::move(why));
    }

    tarvex::fair_pool* const pool_;
    const QString client_;
    quint64 ticket_ = 0; // 0: no room for it, given way at once
    std::mutex mutex_;
    start begin_;
    tarvex::Resolver<R> gave_way_;
};
