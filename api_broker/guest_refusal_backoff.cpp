#include "guest_refusal_backoff.h"

#include "doubling_delay.h"

qint64 guest_refusal_backoff::refused(const QString& key, qint64 now_ms)
{
    record& r = keys[key];
    ++r.in_a_row;
    const int beyond = r.in_a_row - kRefusalsBeforeWait;
    if (beyond < 0)
        return 0;
    r.since_ms = now_ms;
    r.wait_ms = tarvex::doubling_delay_ms(beyond, kFirstWaitMs, kLongestWaitMs);
    return r.wait_ms;
}

qint64 guest_refusal_backoff::remainingMs(const QString& key, qint64 now_ms) const
{
    const auto it = keys.find(key);
    if (it == keys.end())
        return 0;
    const qint64 waited = now_ms - it->second.since_ms;
    if (waited < 0 || waited >= it->second.wait_ms)
        return 0;
    return it->second.wait_ms - waited;
}

int guest_refusal_backoff::refusalsInARow(const QString& key) const
{
    const auto it = keys.find(key);
    return it == keys.end() ? 0 : it->second.in_a_row;
}
