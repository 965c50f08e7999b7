#pragma once
// The one rule by which every resource the server's clients share is divided among them
// (command threads, buffered request bodies, unsent replies, waiting commands, a station's
// capture requests, open descriptors, replies on the broker road). A client is a name from
// fair_clients.h (its api key, else its token subject, else its address), never a connection,
// a body, a reply or a parameter set. The rule:
// - a client's share binds only while another client holds or waits for the resource: a client
//   alone may take all of it (but what the resource keeps free for a newcomer);
// - when the resource is full, the client holding the most gives way (its newest request is
//   refused, or its oldest stalled holding cut), as long as it would still hold more than the
//   newcomer after the newcomer came in; otherwise the newcomer is refused. So a client holding
//   little always finds room, and the heaviest can never push out a lighter one;
// - a holding that makes no progress is cut (each resource judges progress its own way, see
//   the table in the README).
// This class is the ledger of one resource and the verdict of that rule over it. Plain data: no
// lock, no thread, no clock; its owner holds it under its own lock or thread.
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
        refused,    // full, and no one holds more than the asker would: refuse the asker
    };
    struct decision {
        verdict what;
        QString give_way; // for make_room: the client that holds the most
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

    // The rule's verdict on `client` taking `amount` more now; `others_waiting`: another client
    // waits for this resource without holding any of it (the owner knows its queue).
    decision ask(const QString& client, qint64 amount, const limits& l, bool others_waiting = false) const
    {
        const qint64 after = of(client) + amount;
        if (after > allowance(client, l, others_waiting) && of(client) > 0)
            return {verdict::over_share, QString()};
        if (total_ + amount <= l.ceiling)
            return {verdict::granted, QString()};
        const QString heaviest = heaviest_but(client);
        if (!heaviest.isEmpty() && of(heaviest) > after)
            return {verdict::make_room, heaviest};
        return {verdict::refused, QString()};
    }

private:
    std::unordered_map<QString, qint64> held_;
    std::set<std::pair<qint64, QString>> by_size_;
    qint64 total_ = 0;
};

} // namespace tarvex
