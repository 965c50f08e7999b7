/*
 * Keeps one decaying total per client, refreshed when its work ends. ran() adds the time and now
 * and then sweeps out light clients. light() therefore answers alike for a missing and a light
 * entry.
 */
#include "recent_use.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tarvex {

namespace {

const double kMeanLifeMs = double(recent_use::kHalfLifeMs) / std::log(2.0);

} // namespace

double recent_use::faded(const use& u, qint64 now_ms)
{
    // A `now_ms` before the stamp counts as age 0, so fading never raises a total.
    const qint64 age = std::max<qint64>(0, now_ms - u.at_ms);
    return u.ms * std::exp2(-double(age) / double(kHalfLifeMs));
}

bool recent_use::isLight(double faded_ms)
{
    // The limit is 0.25 × 1443, about 361 ms: a lone 400 ms run stays heavy for roughly 150 ms.
    return faded_ms < kLightShare * kMeanLifeMs;
}

void recent_use::ran(const QString& client, qint64 ran_ms, qint64 now_ms)
{
    if (ran_ms > 0) {
        use& u = uses_[client];
        // A newcomer's entry starts zeroed, so its total is just `ran_ms`.
        u = {faded(u, now_ms) + double(ran_ms), now_ms};
    }
    // Looked over now and then, not at every piece: the light ones go.
    if (now_ms - looked_over_at_ms_ >= kHalfLifeMs)
        forgetLight(now_ms);
}

bool recent_use::light(const QString& client, qint64 now_ms) const
{
    const auto found = uses_.find(client);
    return found == uses_.end() || isLight(faded(found->second, now_ms));
}

double recent_use::used(const QString& client, qint64 now_ms) const
{
    const auto found = uses_.find(client);
    return found == uses_.end() ? 0.0 : faded(found->second, now_ms);
}

void recent_use::forgetLight(qint64 now_ms)
{
    looked_over_at_ms_ = now_ms;
    for (auto it = uses_.begin(); it != uses_.end();)
        it = isLight(faded(it->second, now_ms)) ? uses_.erase(it) : std::next(it);
}

} // namespace tarvex
