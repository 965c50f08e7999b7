/*
 * Keeps one book for devices and one for stations, each from API key to role and ids, and turns a
 * client's write into the ids a key loses and those it now reaches. Ids pass through sorted() on
 * their way into a book, because the set difference and the binary search both need ascending
 * order.
 */
#include "key_relations.h"

#include <algorithm>
#include <iterator>

KeyRelations::Ids KeyRelations::sorted(const QList<quint32>& ids)
{
    Ids out(ids.cbegin(), ids.cend());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void KeyRelations::replace(Book& book, const dev_clients_t& relations)
{
    book.clear();
    for (auto it = relations.cbegin(); it != relations.cend(); ++it)
        book.insert(it.key(), qMakePair(it.value().first, sorted(it.value().second)));
}

// For example, before {3, 7, 9} and after {7} give {3, 9}.
KeyRelations::Ids KeyRelations::left(const Ids& before, const Ids& after)
{
    Ids out;
    std::set_difference(before.cbegin(), before.cend(), after.cbegin(), after.cend(), std::back_inserter(out));
    return out;
}

std::vector<KeyRelations::Change> KeyRelations::apply(const dev_clients_t& devices, const dev_clients_t& stations)
{
    std::vector<Change> changes;
    changes.reserve(size_t(devices.size()));
    // Only keys in `devices` are visited: one named by `stations` alone keeps what it had.
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        Change c;
        c.key = it.key();
        c.role = it.value().first;
        c.devices = sorted(it.value().second);
        const auto named = stations.constFind(it.key());
        if (named != stations.cend())
            c.stations = sorted(named.value().second);
        // Must run before the inserts below overwrite the old ids. A key new to the book yields an
        // empty list, so it leaves nothing.
        c.devices_left = left(devices_.value(c.key).second, c.devices);
        c.stations_left = left(stations_.value(c.key).second, c.stations);
        devices_.insert(c.key, qMakePair(c.role, c.devices));
        stations_.insert(c.key, qMakePair(c.role, c.stations));
        changes.push_back(std::move(c));
    }
    return changes;
}

KeyRelations::Keys KeyRelations::keysOf(const Book& book, quint32 id)
{
    Keys keys;
    for (auto it = book.cbegin(); it != book.cend(); ++it)
        if (std::binary_search(it.value().second.cbegin(), it.value().second.cend(), id))
            keys.append(qMakePair(it.key(), it.value().first));
    return keys;
}
