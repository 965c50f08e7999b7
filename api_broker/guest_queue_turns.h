#pragma once
// The guest-queue operations waiting for the broker client, one line per api key, served in
// turns: every key with work waiting gets one operation before any key gets a second, and the
// key served last waits behind keys that came since. So a burst of one key holds another
// key's request for at most one operation of each busy key, never for the whole burst.
// Within a key, operations keep the order they were asked in.
#include <QString>
#include <algorithm>
#include <deque>
#include <map>
#include <utility>

template <class Op>
class guest_queue_turns {
public:
    bool empty() const { return turns.empty(); }

    // Operations of `key` waiting (not the one under way).
    int waiting(const QString& key) const
    {
        const auto it = lines.find(key);
        return it == lines.end() ? 0 : static_cast<int>(it->second.size());
    }

    void push(const QString& key, Op op)
    {
        std::deque<Op>& line = lines[key];
        if (line.empty()) {
            // The key served last is at the back of the round, even when nothing of it waits.
            const bool ahead_of_last = !turns.empty() && turns.back() == last_served && key != last_served;
            turns.insert(ahead_of_last ? turns.end() - 1 : turns.end(), key);
        }
        line.push_back(std::move(op));
    }

    // The first operation of the key whose turn it is; that key, if more of its operations
    // wait, goes to the back of the turns. Not when empty().
    Op next()
    {
        const QString key = turns.front();
        turns.pop_front();
        last_served = key;
        const auto it = lines.find(key);
        Op op = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            lines.erase(it);
        else
            turns.push_back(key);
        return op;
    }

    // Takes every waiting operation of `key` out, in order; the key leaves the turns.
    std::deque<Op> takeAllOf(const QString& key)
    {
        const auto it = lines.find(key);
        if (it == lines.end())
            return {};
        std::deque<Op> taken = std::move(it->second);
        lines.erase(it);
        turns.erase(std::find(turns.begin(), turns.end(), key));
        return taken;
    }

    // f(op) for every operation of `key`, in order.
    template <class F>
    void forEachOf(const QString& key, F f) const
    {
        const auto it = lines.find(key);
        if (it != lines.end())
            for (const Op& op : it->second)
                f(op);
    }

    // f(op) for every waiting operation.
    template <class F>
    void forEach(F f) const
    {
        for (const auto& line : lines)
            for (const Op& op : line.second)
                f(op);
    }

private:
    std::map<QString, std::deque<Op>> lines; // never holds an empty line
    std::deque<QString> turns;               // each key with a line, once
    QString last_served;
};
