#pragma once
// The latency at quantile q (0..1: 0.5 the median, 0.99 the 99th percentile, 1 the longest) of
// a run's samples, in the samples' unit; -1 when there are none, so that a part that timed
// nothing shows as such rather than as a latency of zero.
#include <algorithm>
#include <vector>

inline double latencyAt(std::vector<double> samples, double q)
{
    if (samples.empty())
        return -1;
    const size_t k = std::min(samples.size() - 1, size_t(q * double(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + long(k), samples.end());
    return samples[k];
}
