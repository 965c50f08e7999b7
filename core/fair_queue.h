#pragma once
// The order in which the command pool takes its clients' work: one first-in-first-out line per
// client, the clients with waiting work taking turns round-robin, at most `per_client` items
// of one client running at once and at most `capacity` of all. A client that had its turn goes
// to the back of the turns; one at its limit keeps its place. An item whose deadline passed
// before its turn is handed back as expired, to be dropped unrun. A client is known only while
// it has work waiting or running: its turn goes when its line empties.
// Plain data: no lock, no thread, no clock of its own (fair_pool.h holds it under its lock).
#include <QHash> // std::hash<QString>
#include <QString>
#include <algorithm>
#include <deque>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex {

template <class Item>
class fair_queue {
public:
    struct taken {
        QString client;
        Item item;
        bool expired = false; // its deadline passed before its turn: drop it, it does not run
    };

    void push(const QString& client, qint64 deadline_ms, Item item)
    {
        line& l = lines_[client];
        if (l.waiting.empty())
            turns_.push_back(client);
        l.waiting.push_back({deadline_ms, std::move(item)});
    }

    // The item whose turn it is at `now_ms`, if one may start now. A running item counts until
    // finished(); an expired one does not count at all.
    std::optional<taken> take(qint64 now_ms, int capacity, int per_client)
    {
        if (running_ >= capacity)
            return std::nullopt;
        for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
            line& l = lines_.at(*turn);
            if (l.running >= std::max(1, per_client))
                continue; // keeps its place for when one of its own finishes
            taken next{*turn, std::move(l.waiting.front().item), l.waiting.front().deadline_ms < now_ms};
            l.waiting.pop_front();
            if (l.waiting.empty())
                turns_.erase(turn);
            else
                turns_.splice(turns_.end(), turns_, turn);
            if (next.expired)
                forget_if_idle(next.client);
            else {
                ++l.running;
                ++running_;
            }
            return next;
        }
        return std::nullopt;
    }

    // One of `client`'s items that take() handed out to run has ended.
    void finished(const QString& client)
    {
        auto found = lines_.find(client);
        if (found == lines_.end() || found->second.running == 0)
            return;
        --found->second.running;
        --running_;
        forget_if_idle(client);
    }

    // Every waiting item, in no particular order; the running ones stay counted.
    std::vector<Item> take_all_waiting()
    {
        std::vector<Item> out;
        for (auto& [client, l] : lines_) {
            for (entry& e : l.waiting)
                out.push_back(std::move(e.item));
            l.waiting.clear();
        }
        turns_.clear();
        for (auto it = lines_.begin(); it != lines_.end();)
            it = it->second.running == 0 ? lines_.erase(it) : std::next(it);
        return out;
    }

    int waiting(const QString& client) const
    {
        auto found = lines_.find(client);
        return found == lines_.end() ? 0 : int(found->second.waiting.size());
    }
    int running(const QString& client) const
    {
        auto found = lines_.find(client);
        return found == lines_.end() ? 0 : found->second.running;
    }
    int running_total() const { return running_; }
    int clients() const { return int(lines_.size()); }
    // The clients whose turn may come, in the order it comes.
    std::vector<QString> turns() const { return {turns_.begin(), turns_.end()}; }

private:
    struct entry {
        qint64 deadline_ms;
        Item item;
    };
    struct line {
        std::deque<entry> waiting;
        int running = 0;
    };

    void forget_if_idle(const QString& client)
    {
        auto found = lines_.find(client);
        if (found != lines_.end() && found->second.waiting.empty() && found->second.running == 0)
            lines_.erase(found);
    }

    std::unordered_map<QString, line> lines_;
    std::list<QString> turns_; // clients with waiting work
    int running_ = 0;
};

} // namespace tarvex
