#include "client_shares.h"

#include <algorithm>

namespace tarvex {

client_shares::decision client_shares::ask(const QString& client, qint64 amount, const limits& l, const holdings* h,
                                           bool others_waiting) const
{
    const qint64 after = of(client) + amount;
    if (after > allowance(client, l, others_waiting) && of(client) > 0)
        return {verdict::over_share, QString()};
    if (h ? h->fits(*this, amount, l) : total_ + amount <= l.ceiling)
        return {verdict::granted, QString()};
    // A holding that makes no progress first, whatever its size: of its clients, the heaviest.
    if (h)
        for (auto it = by_size_.rbegin(); it != by_size_.rend(); ++it)
            if (it->second != client && h->slow(it->second))
                return {verdict::make_room, it->second, true};
    // Then the heaviest that may give way, while it would still weigh more than the asker.
    if (!h) {
        const QString heaviest = heaviest_but(client);
        return !heaviest.isEmpty() && of(heaviest) > after ? decision{verdict::make_room, heaviest}
                                                           : decision{verdict::refused, QString()};
    }
    QString heaviest;
    qint64 most = h->weight(*this, client, amount);
    for (auto it = by_size_.rbegin(); it != by_size_.rend(); ++it) {
        if (it->second == client || !h->may_give_way(it->second))
            continue;
        const qint64 weight = h->weight(*this, it->second, 0);
        if (weight > most) {
            most = weight;
            heaviest = it->second;
        }
    }
    if (!heaviest.isEmpty())
        return {verdict::make_room, heaviest, false};
    return {verdict::refused, QString()};
}

// The loop frees, for an ask of `a`, every slow holding of the others, and of each other client
// that may give way for its size what it holds above what the asker would: at least that much,
// a whole holding going at a time. So the figure is the largest `a` for which that is room
// enough, found by halving (the room needed grows with `a`, what gives way shrinks).
qint64 client_shares::room_left(const QString& client, const limits& l, const holdings& h, bool others_waiting) const
{
    // A maker asks again as its reply grows, and then its share binds: so the figure keeps
    // within it from the first ask on.
    const qint64 own = of(client);
    const qint64 most = std::min(l.ceiling - own, allowance(client, l, others_waiting) - own);
    const auto grants = [&](qint64 a) {
        const qint64 after = own + a;
        qint64 freed = 0;
        for (const auto& [held, other] : by_size_) {
            if (other == client)
                continue;
            const qint64 slow = h.slow(other) ? std::min(held, h.yielding(other, true)) : 0;
            freed += slow;
            if (held - slow > after && h.may_give_way(other))
                freed += std::min(h.yielding(other, false), held - slow - after);
        }
        return h.fits(*this, a - freed, l);
    };
    if (most <= 0 || !grants(0))
        return 0;
    qint64 lo = 0; // grants
    qint64 hi = most;
    if (grants(hi))
        return hi;
    while (hi - lo > 1) { // grants(lo), not grants(hi)
        const qint64 mid = lo + (hi - lo) / 2;
        (grants(mid) ? lo : hi) = mid;
    }
    return lo;
}

} // namespace tarvex
