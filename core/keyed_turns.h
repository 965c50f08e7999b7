#pragma once
// One first-in-first-out line per key, the keys with something waiting taking turns
// round-robin: the key served goes to the back of the turns while more of it waits, and a key
// whose line starts anew joins ahead of the key served last, so that a key served just now
// waits behind every other. A key the caller passes over keeps its place. So a burst of one
// key holds another key's item for at most one item of each key with something waiting, never
// for the whole burst. A key is known only while something of it waits.
// Plain data: no lock, no thread (its owner holds it under its own).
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
class keyed_turns {
public:
    struct served {
        QString key;
        Item item;
    };

    bool empty() const { return turns_.empty(); }
    // Keys with something waiting.
    int keys() const { return int(turns_.size()); }
    int waiting(const QString& key) const
    {
        const auto found = lines_.find(key);
        return found == lines_.end() ? 0 : int(found->second.items.size());
    }

    void push(const QString& key, Item item)
    {
        auto found = lines_.find(key);
        if (found == lines_.end()) {
            const bool ahead_of_last = !turns_.empty() && turns_.back() == last_served_;
            const auto turn = turns_.insert(ahead_of_last ? std::prev(turns_.end()) : turns_.end(), key);
            found = lines_.emplace(key, line{{}, turn}).first;
        }
        found->second.items.push_back(std::move(item));
    }

    // The first item of the first key in turn that `pass_over(key)` does not pass over; none
    // when every key with something waiting is passed over.
    template <class PassOver>
    std::optional<served> next(PassOver pass_over)
    {
        for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
            if (pass_over(*turn))
                continue;
            line& l = lines_.at(*turn);
            served s{*turn, std::move(l.items.front())};
            l.items.pop_front();
            served_from(turn);
            return s;
        }
        return std::nullopt;
    }
    std::optional<served> next()
    {
        return next([](const QString&) { return false; });
    }

    // The first item of the first key in turn for which `pick(key, item)` holds, taken out as
    // next() takes one; none when it holds for no item.
    template <class Pick>
    std::optional<served> nextWhere(Pick pick)
    {
        for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
            std::deque<Item>& items = lines_.at(*turn).items;
            const auto found = std::find_if(items.begin(), items.end(), [&](const Item& i) { return pick(*turn, i); });
            if (found == items.end())
                continue;
            served s{*turn, std::move(*found)};
            items.erase(found);
            served_from(turn);
            return s;
        }
        return std::nullopt;
    }

    // Takes out every item of `key` for which `pred(item)` holds; the key keeps its place while
    // more of it waits.
    template <class Pred>
    void removeWhere(const QString& key, Pred pred)
    {
        const auto found = lines_.find(key);
        if (found == lines_.end())
            return;
        std::deque<Item>& items = found->second.items;
        items.erase(std::remove_if(items.begin(), items.end(), pred), items.end());
        if (items.empty())
            forget(key);
    }

    // The newest and the oldest item of `key`, which must have one waiting.
    const Item& newest(const QString& key) const { return lines_.at(key).items.back(); }
    const Item& oldest(const QString& key) const { return lines_.at(key).items.front(); }
    // Takes the newest item of `key` out (one must wait); the key keeps its place while more waits.
    Item take_newest(const QString& key)
    {
        line& l = lines_.at(key);
        Item item = std::move(l.items.back());
        l.items.pop_back();
        if (l.items.empty())
            forget(key);
        return item;
    }

    // Replaces, in its place, the newest item of `key` that `match(item)` accepts with
    // `replace(item)`; false when none matches.
    template <class Match, class Replace>
    bool replace_newest(const QString& key, Match match, Replace replace)
    {
        const auto found = lines_.find(key);
        if (found == lines_.end())
            return false;
        std::deque<Item>& items = found->second.items;
        for (auto item = items.rbegin(); item != items.rend(); ++item)
            if (match(*item)) {
                *item = replace(*item);
                return true;
            }
        return false;
    }

    // Takes every waiting item of `key` out, in order; the key leaves the turns.
    std::deque<Item> takeAllOf(const QString& key)
    {
        const auto found = lines_.find(key);
        if (found == lines_.end())
            return {};
        std::deque<Item> taken = std::move(found->second.items);
        forget(key);
        return taken;
    }

    // Takes every waiting item out, in no particular order.
    std::vector<Item> takeAll()
    {
        std::vector<Item> out;
        for (auto& [key, l] : lines_)
            for (Item& item : l.items)
                out.push_back(std::move(item));
        lines_.clear();
        turns_.clear();
        return out;
    }

    // f(item) for every item of `key`, in order.
    template <class F>
    void forEachOf(const QString& key, F f) const
    {
        const auto found = lines_.find(key);
        if (found != lines_.end())
            for (const Item& item : found->second.items)
                f(item);
    }

    // f(item) for every waiting item.
    template <class F>
    void forEach(F f) const
    {
        for (const auto& [key, l] : lines_)
            for (const Item& item : l.items)
                f(item);
    }

    // The keys with something waiting, in the order their turns come.
    std::vector<QString> order() const { return {turns_.begin(), turns_.end()}; }

private:
    struct line {
        std::deque<Item> items; // never empty while the line is known
        typename std::list<QString>::iterator turn;
    };

    // The key of `turn` was served: to the back of the turns while more of it waits.
    void served_from(typename std::list<QString>::iterator turn)
    {
        last_served_ = *turn;
        if (lines_.at(*turn).items.empty())
            forget(last_served_);
        else
            turns_.splice(turns_.end(), turns_, turn);
    }

    void forget(const QString& key)
    {
        const auto found = lines_.find(key);
        turns_.erase(found->second.turn);
        lines_.erase(found);
    }

    std::unordered_map<QString, line> lines_;
    std::list<QString> turns_; // each key with a line, once
    QString last_served_;
};

} // namespace tarvex
