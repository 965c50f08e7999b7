#pragma once
// A wait that doubles with each try in a row: `first_ms` after the first, twice the one
// before after each further one, never more than `longest_ms`. A long run of tries cannot
// overflow: the doubling stops at the cap.
#include <QtGlobal>

namespace tarvex {

// The wait after try `step` in a row (0: the first); a step below 0 counts as the first.
constexpr qint64 doubling_delay_ms(int step, qint64 first_ms, qint64 longest_ms)
{
    qint64 delay = first_ms;
    for (int i = 0; i < step && delay < longest_ms; ++i)
        delay *= 2;
    return delay < longest_ms ? delay : longest_ms;
}

} // namespace tarvex
