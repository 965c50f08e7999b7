#pragma once
// The rule by which the server divides what its clients hold among them: waiting commands,
// buffered request bodies, unsent replies, broker replies not written yet, open connections and
// descriptors. (What runs, the command threads and a station's capture requests, is divided by
// the other rule, turns: fair_queue.h, keyed_turns.h.) A client is a name from fair_clients.h
// (its api key, else its token subject, else its address), never a connection, a body, a reply
// or a parameter set. The rule:
// - a client's share binds only while another client holds or waits for the resource: a client
//   alone may take all of it (but what the resource keeps free for a newcomer);
// - when the resource is full, a holding that makes no progress gives way first, whatever its
//   size; then the client holding the most gives way (its newest request refused, or its oldest
//   arriving or longest stalled holding cut), as long as it would still hold more than the
//   asker after the asker came in; otherwise the asker is refused (or waits, where it can). A
//   resource may weigh what a client holds otherwise than by its size (holdings::weight), or
//   judge by progress alone who gives way to an asker, whatever the sizes (holdings::slow: the
//   request bodies, where one arriving slower than the asker yields to it). So a client holding
//   little always finds room, and the heaviest never pushes out a lighter one;
// - every byte held counts in the sum, being made too, and running out never aborts.
// This class is the ledger of one resource, the verdict of that rule over it, the one loop that
// asks, has the holding named give way and asks again (settle, make_room), and the room the
// loop would grant (room_left). A resource supplies only its holdings: which make no progress,
// which may give way, and how one does (holdings). Plain data: no lock, no thread, no clock; its
// owner holds it under its own lock or thread.
#include <QHash> // std::hash<QString>
#include <QString>
#include <QtGlobal>

#include <set>
#include <unordered_map>
#include <utility>

namespace tarvex {

class client_shares {
public:
    struct limits {
        qint64 ceiling;       // all clients together
        qint64 share;         // one client, while another holds or waits
        qint64 kept_free = 0; // of the ceiling, what a client alone leaves for a newcomer
    };

    enum class verdict {
        granted,    // there is room: take it
        over_share, // the client is past its share while another holds or waits: refuse or hold back
        make_room,  // full: `give_way` yields, then ask again
        refused,    // full, and no one gives way: refuse the asker
    };
    struct decision {
        verdict what;
        QString give_way;  // for make_room: the client whose holding yields
        bool slow = false; // for make_room: its holding that makes no progress yields
    };

    // What one resource tells the rule of its holdings, and how one gives way.
    class holdings {
    public:
        virtual ~holdings() = default;
        // Whether the resource has room for `amount` more of the asker now; by default, whether
        // it fits within the ceiling.
        virtual bool fits(const client_shares& shares, qint64 amount, const limits& l) const
        {
            return shares.total() + amount <= l.ceiling;
        }
        // Whether `client` keeps a holding that gives way now whatever its size: one below the
        // minimum rate for its age, or one the resource's own order of progress puts behind the
        // asker.
        virtual bool slow(const QString& client) const
        {
            Q_UNUSED(client);
            return false;
        }
        // Whether `client` keeps a holding that may give way now for its size (a body still
        // arriving, a stalled reply, a reply still waiting in line).
        virtual bool may_give_way(const QString& client) const
        {
            Q_UNUSED(client);
            return true;
        }
        // What `client` weighs when it holds `more` bytes besides what it holds (the asker, after
        // it came in): by default its bytes.
        virtual qint64 weight(const client_shares& shares, const QString& client, qint64 more) const
        {
            return shares.of(client) + more;
        }
        // What giving way would free of `client`: its slow holdings, or those that may give way
        // for their size. For room_left; the least it would free by default.
        virtual qint64 yielding(const QString& client, bool slow) const
        {
            Q_UNUSED(client);
            Q_UNUSED(slow);
            return 0;
        }
        // One holding of `client` gives way now (one that makes no progress when `slow`): its
        // room comes back at once and its holder is told. False when it has none that may.
        virtual bool give_way(const QString& client, bool slow) = 0;
    };

    // `amount` more (fewer when negative) held by `client`. A client is listed only while it
    // holds something.
    void add(const QString& client, qint64 amount)
    {
        if (amount == 0)
            return;
        qint64& held = held_[client];
        by_size_.erase({held, client});
        held += amount;
        total_ += amount;
        if (held <= 0) {
            total_ -= held; // never below what the others hold
            held_.erase(client);
            return;
        }
        by_size_.insert({held, client});
    }

    qint64 of(const QString& client) const
    {
        auto found = held_.find(client);
        return found == held_.end() ? 0 : found->second;
    }
    qint64 total() const { return total_; }
    int holders() const { return int(held_.size()); }
    // Whether a client other than `client` holds anything.
    bool others_hold(const QString& client) const { return holders() > (of(client) > 0 ? 1 : 0); }

    // The client that holds the most (of those equal, the greatest name); empty when none holds.
    QString heaviest() const { return by_size_.empty() ? QString() : by_size_.rbegin()->second; }
    // The one holding the most but `client`; empty when no other holds.
    QString heaviest_but(const QString& client) const
    {
        for (auto it = by_size_.rbegin(); it != by_size_.rend(); ++it)
            if (it->second != client)
                return it->second;
        return QString();
    }
    // The one holding the most but `client` among those `eligible(name)` accepts (the holdings
    // the asker can make give way); empty when none.
    template <class Eligible>
    QString heaviest_but(const QString& client, Eligible eligible) const
    {
        for (auto it = by_size_.rbegin(); it != by_size_.rend(); ++it)
            if (it->second != client && eligible(it->second))
                return it->second;
        return QString();
    }

    // What `client` may hold now: its share while `others_waiting` or another holds, else the
    // ceiling less what is kept free.
    qint64 allowance(const QString& client, const limits& l, bool others_waiting = false) const
    {
        if (others_waiting || others_hold(client))
            return l.share;
        return qMax(l.share, l.ceiling - l.kept_free);
    }

    // The rule's verdict on `client` taking `amount` more now. `h`: the resource's holdings
    // (none: every client may give way, none is slow); `others_waiting`: another client waits
    // for this resource without holding any of it (the owner knows its queue).
    decision ask(const QString& client, qint64 amount, const limits& l, const holdings* h = nullptr,
                 bool others_waiting = false) const;

    // The one loop of the rule: asks, has the holding the verdict names give way, asks again,
    // until the ask is granted, held to its share or refused (also when the one named could not
    // give way after all). `ask()` returns a decision; `give_way(d)` makes d.give_way yield and
    // says whether it did. For a resource whose ledger sits behind its own lock, which the
    // giving way takes too.
    template <class Ask, class GiveWay>
    static verdict settle(Ask ask, GiveWay give_way)
    {
        for (;;) {
            const decision d = ask();
            if (d.what != verdict::make_room)
                return d.what;
            if (!give_way(d))
                return verdict::refused;
        }
    }
    // The loop over this ledger: `client` asks `amount` more, `h`'s holdings giving way.
    verdict make_room(const QString& client, qint64 amount, const limits& l, holdings& h,
                      bool others_waiting = false) const
    {
        return settle([&] { return ask(client, amount, l, &h, others_waiting); },
                      [&](const decision& d) { return h.give_way(d.give_way, d.slow); });
    }

    // The most `client` may ask at once now that the loop would grant, counting what the others'
    // holdings would give way for it as `h` tells (yielding): never more than it grants, so that
    // what a maker plans to take agrees with the verdict it will get.
    qint64 room_left(const QString& client, const limits& l, const holdings& h, bool others_waiting = false) const;

private:
    std::unordered_map<QString, qint64> held_;
    std::set<std::pair<qint64, QString>> by_size_;
    qint64 total_ = 0;
};

} // namespace tarvex
