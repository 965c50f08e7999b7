#pragma once
// Shard: which part of the network this server instance serves. Devices are spread over
// `count` instances by their id: an instance owns an id when the id modulo the count is its
// `index`. Built once at start-up from the settings and handed to everyone who asks.
//
// The rule keeps the arithmetic of the id's own type: an unsigned id takes the plain
// remainder; a signed id takes C++'s remainder, which has the sign of the id, so a negative
// id is owned only when its remainder is 0 (then by instance 0). A count of 1 or less owns
// every id. Copyable, no state beyond its two numbers; safe on any thread.
#include <QtGlobal>
#include <type_traits>

struct Shard {
    int count = 1;
    int index = 0;

    template <class Id>
    bool owns(Id id) const
    {
        static_assert(std::is_integral<Id>::value && !std::is_same<Id, bool>::value, "ids are whole numbers");
        if (count <= 1)
            return true;
        return id % static_cast<Id>(count) == static_cast<Id>(index);
    }

    // The first instance (or the only one): it keeps the stations' records and answers for them.
    bool first() const { return index == 0 || count == 1; }
};
