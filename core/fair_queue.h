#pragma once
// The order in which the command pool takes its clients' work: one line per client, the
// clients with waiting work taking turns (keyed_turns.h), at most `capacity` items of all
// running at once. A client's share, `per_client` items running at once, binds only while
// another client has work waiting: a client alone may take the whole capacity (an item it runs
// on a spare place counted). Whenever the capacity is full, a light client (recent_use.h)
// running nothing, with at most its share waiting, may start one item besides it, on one of
// `spare` places kept for that, so that a newcomer never waits for others' work to end, be it one
// client's alone or several clients' each within its share; a heavy client between its turns
// (much run lately, or more than its share waiting) waits for a place like the others.
// While long work holds the spare places (each item on one has run `spare_long_ms`), another
// opens for the next newcomer, up to `spare_most` in all.
// Who goes first when a place frees: a client running nothing, then a client running only on a
// spare place (so that place is free again for a newcomer once its item ends), then the rest in
// turn. A client at its limit keeps its place in the turns.
// An item whose deadline passed before its turn is handed back as expired, to be dropped
// unrun. Every waiting item has a size (its request's bytes), held in a ledger of the pool's
// one rule (client_shares.h); the client holding the most waiting bytes, the newest of its
// items first, is the one to give way when the pool's owner needs room (take_from_fullest). A
// client is known only while it has work waiting or running.
// An item may also wait held: counted as waiting (pieces and bytes, its client's turn to give
// way included) but never taken to run, for work that waits for a turn of its own outside the
// pool (a client's write behind the one ahead of it) and is released when that turn comes.
// Plain data: no lock, no thread, no clock of its own (fair_pool.h holds it under its lock).
#include <QHash> // std::hash<QString>
#include <QString>
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_shares.h"
#include "keyed_turns.h"
#include "recent_use.h"

namespace tarvex {

template <class Item>
class fair_queue {
public:
    struct limits {
        int capacity;   // items running at once, all clients together
        int per_client; // items of one client running at once while another client waits
        int spare = 0;  // items besides the capacity, for clients running nothing while it is full
        // Spare places at most: an item that has run `spare_long_ms` on one no longer counts
        // against `spare`, so a newcomer finds another while long work holds the first.
        int spare_most = 0;
        qint64 spare_long_ms = 0;
    };

    struct taken {
        QString client;
        Item item;
        bool expired = false; // its deadline passed before its turn: drop it, it does not run
        bool spare = false;   // it runs on a spare place, besides the capacity
        qint64 taken_ms = 0;  // when it was taken to run
    };

    void push(const QString& client, qint64 deadline_ms, qint64 bytes, Item item)
    {
        client_state& c = clients_[client];
        unindex(c);
        waiting_bytes_.add(client, bytes);
        lines_.push(client, {deadline_ms, bytes, ++pushed_, std::move(item)});
        ++waiting_;
        index(client, c);
    }

    // Holds `item` of `client` as waiting, never to be taken to run; returns its ticket for
    // release().
    quint64 hold(const QString& client, qint64 bytes, Item item)
    {
        client_state& c = clients_[client];
        unindex(c);
        waiting_bytes_.add(client, bytes);
        const quint64 ticket = ++pushed_;
        c.held.emplace(ticket, held_entry{bytes, std::move(item)});
        ++waiting_;
        index(client, c);
        return ticket;
    }

    // Takes the held item of `ticket` out of the waiting ones; none when it is no longer held
    // (it gave way, take_from_fullest).
    std::optional<Item> release(const QString& client, quint64 ticket)
    {
        const auto found = clients_.find(client);
        if (found == clients_.end())
            return std::nullopt;
        client_state& c = found->second;
        const auto held = c.held.find(ticket);
        if (held == c.held.end())
            return std::nullopt;
        unindex(c);
        Item item = std::move(held->second.item);
        waiting_bytes_.add(client, -held->second.bytes);
        c.held.erase(held);
        --waiting_;
        index(client, c);
        forget_if_idle(client);
        return item;
    }

    // The item whose turn it is at `now_ms`, if one may start now. A running item counts until
    // finished(); an expired one does not count at all.
    std::optional<taken> take(qint64 now_ms, const limits& l)
    {
        const bool full = running_ - spare_running_ >= l.capacity;
        if (full && !spare_place_free(now_ms, l))
            return std::nullopt;
        std::optional<typename keyed_turns<entry>::served> next = next_in_line(full, l, now_ms);
        if (!next)
            return std::nullopt;
        client_state& c = clients_.at(next->key);
        unindex(c);
        waiting_bytes_.add(next->key, -next->item.bytes);
        --waiting_;
        index(next->key, c);
        taken t{next->key, std::move(next->item.item), next->item.deadline_ms < now_ms, false, now_ms};
        if (t.expired) {
            forget_if_idle(t.client);
            return t;
        }
        if (full) {
            t.spare = true;
            ++c.spare;
            ++spare_running_;
            spare_started_.insert(now_ms);
        }
        ++c.running;
        ++running_;
        return t;
    }

    // One of `client`'s items that take() handed out to run has ended at `now_ms`; `spare` and
    // `taken_ms` as take() gave them (a spare place is let go by the time it was taken).
    void finished(const QString& client, bool spare, qint64 taken_ms, qint64 now_ms)
    {
        use_.ran(client, now_ms - taken_ms, now_ms);
        auto found = clients_.find(client);
        if (found == clients_.end() || found->second.running == 0)
            return;
        client_state& c = found->second;
        if (spare && c.spare > 0) {
            --c.spare;
            --spare_running_;
            if (const auto started = spare_started_.find(taken_ms); started != spare_started_.end())
                spare_started_.erase(started);
        }
        --c.running;
        --running_;
        forget_if_idle(client);
    }

    // The client that holds the most waiting bytes (of those equal, the one whose newest item
    // came last); empty when nothing waits.
    QString fullest() const { return by_size_.empty() ? QString() : std::get<2>(*by_size_.rbegin()); }

    // Takes the newest waiting item, held or not, of the client that holds the most waiting bytes.
    std::optional<taken> take_from_fullest()
    {
        if (by_size_.empty())
            return std::nullopt;
        const QString client = fullest();
        client_state& c = clients_.at(client);
        unindex(c);
        const bool held_newest =
            !c.held.empty() && (lines_.waiting(client) == 0 || c.held.rbegin()->first > lines_.newest(client).order);
        Item item;
        if (held_newest) {
            const auto newest = std::prev(c.held.end());
            item = std::move(newest->second.item);
            waiting_bytes_.add(client, -newest->second.bytes);
            c.held.erase(newest);
        } else {
            entry e = lines_.take_newest(client);
            waiting_bytes_.add(client, -e.bytes);
            item = std::move(e.item);
        }
        --waiting_;
        index(client, c);
        forget_if_idle(client);
        return taken{client, std::move(item), false};
    }

    // Every waiting item, in no particular order; the running ones stay counted.
    std::vector<Item> take_all_waiting()
    {
        std::vector<Item> out;
        for (entry& e : lines_.takeAll())
            out.push_back(std::move(e.item));
        by_size_.clear();
        waiting_ = 0;
        waiting_bytes_ = client_shares();
        for (auto it = clients_.begin(); it != clients_.end();) {
            for (auto& [ticket, held] : it->second.held)
                out.push_back(std::move(held.item));
            it->second.held.clear();
            it->second.in_index.reset();
            it = it->second.running == 0 ? clients_.erase(it) : std::next(it);
        }
        return out;
    }

    // Of `client`'s waiting items, those that may be taken to run (held ones not counted).
    int waiting(const QString& client) const { return lines_.waiting(client); }
    int held(const QString& client) const
    {
        auto found = clients_.find(client);
        return found == clients_.end() ? 0 : int(found->second.held.size());
    }
    int running(const QString& client) const
    {
        auto found = clients_.find(client);
        return found == clients_.end() ? 0 : found->second.running;
    }
    qint64 waiting_bytes(const QString& client) const { return waiting_bytes_.of(client); }
    int waiting_total() const { return waiting_; }
    qint64 waiting_bytes_total() const { return waiting_bytes_.total(); }
    // The waiting bytes of each client, for the rule's verdict on who makes room.
    const client_shares& waiting_shares() const { return waiting_bytes_; }
    int running_total() const { return running_; }
    // Milliseconds until another spare place opens because an item on one has run
    // `spare_long_ms`, while they are all taken by items that ran shorter; -1 when none opens so.
    qint64 spare_opens_in(qint64 now_ms, const limits& l) const
    {
        if (l.spare_long_ms <= 0 || spare_running_ >= std::max(l.spare, l.spare_most) || spare_place_free(now_ms, l))
            return -1;
        const auto still_short = first_still_short(now_ms, l);
        return still_short == spare_started_.end() ? -1 : *still_short + l.spare_long_ms - now_ms;
    }
    int clients() const { return int(clients_.size()); }
    // The clients whose turn may come, in the order it comes.
    std::vector<QString> turns() const { return lines_.order(); }

private:
    struct entry {
        qint64 deadline_ms;
        qint64 bytes;
        quint64 order; // when it was pushed: the newest has the highest
        Item item;
    };
    using size_key = std::tuple<qint64, quint64, QString>; // waiting bytes, newest item's order, client
    struct held_entry {
        qint64 bytes;
        Item item;
    };
    struct client_state {
        int running = 0;
        int spare = 0; // of those running, on spare places
        std::optional<size_key> in_index;
        std::map<quint64, held_entry> held; // by ticket, which is its order: the newest last
    };

    // The first line whose turn it is, by who goes first (above); on a spare place when `full`,
    // for a light client running nothing with at most its share waiting only.
    std::optional<typename keyed_turns<entry>::served> next_in_line(bool full, const limits& l, qint64 now_ms)
    {
        auto runs_any = [&](const QString& client) { return clients_.at(client).running > 0; };
        const int share = std::max(1, l.per_client);
        if (full) {
            // A client with more than its share waiting would fill its share anyway: it is a
            // heavy one between turns too, however long it has waited.
            auto not_a_newcomer = [&](const QString& client) {
                return runs_any(client) || !use_.light(client, now_ms) || lines_.waiting(client) > share;
            };
            return lines_.next(not_a_newcomer);
        }
        if (std::optional<typename keyed_turns<entry>::served> first = lines_.next(runs_any))
            return first;
        // Its share while another waits, else the whole capacity, a spare place it runs on counted.
        const bool alone = lines_.keys() == 1;
        auto at_limit = [&](const QString& client) {
            const int running = clients_.at(client).running;
            return running >= (alone ? l.capacity : share);
        };
        auto runs_on_capacity = [&](const QString& client) {
            const client_state& c = clients_.at(client);
            return c.running > c.spare || at_limit(client);
        };
        if (std::optional<typename keyed_turns<entry>::served> off_spare = lines_.next(runs_on_capacity))
            return off_spare;
        return lines_.next(at_limit);
    }

    // A spare place is free while fewer than `spare` items on spare places have run shorter
    // than `spare_long_ms`, and fewer than `spare_most` run on them in all.
    bool spare_place_free(qint64 now_ms, const limits& l) const
    {
        if (spare_running_ >= std::max(l.spare, l.spare_most))
            return false;
        if (l.spare_long_ms <= 0)
            return spare_running_ < l.spare;
        return std::distance(first_still_short(now_ms, l), spare_started_.end()) < l.spare;
    }

    // The first of the items on spare places, by when they were taken, that has run shorter
    // than `spare_long_ms` at `now_ms`.
    std::multiset<qint64>::const_iterator first_still_short(qint64 now_ms, const limits& l) const
    {
        return spare_started_.upper_bound(now_ms - l.spare_long_ms);
    }

    // A client is in the index of sizes while it has something waiting, under the key it was
    // put there with: taken out before its line changes, put back after.
    void unindex(client_state& c)
    {
        if (c.in_index)
            by_size_.erase(*c.in_index);
        c.in_index.reset();
    }
    void index(const QString& client, client_state& c)
    {
        const bool queued = lines_.waiting(client) > 0;
        if (!queued && c.held.empty())
            return;
        const quint64 newest = std::max(queued ? lines_.newest(client).order : quint64(0),
                                        c.held.empty() ? quint64(0) : c.held.rbegin()->first);
        c.in_index = size_key{waiting_bytes_.of(client), newest, client};
        by_size_.insert(*c.in_index);
    }

    void forget_if_idle(const QString& client)
    {
        auto found = clients_.find(client);
        if (found != clients_.end() && found->second.running == 0 && lines_.waiting(client) == 0 &&
            found->second.held.empty())
            clients_.erase(found);
    }

    keyed_turns<entry> lines_;
    std::unordered_map<QString, client_state> clients_;
    std::set<size_key> by_size_;
    client_shares waiting_bytes_;
    int waiting_ = 0;
    quint64 pushed_ = 0;
    int running_ = 0;
    int spare_running_ = 0; // of running_, on spare places
    std::multiset<qint64> spare_started_; // when each item on a spare place was taken
    recent_use use_;
};

} // namespace tarvex
