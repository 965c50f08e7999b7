/*
 * Searches for a preamble word by stepping a 32-bit generator and scoring each candidate until one
 * is good enough or the tries run out. Each search leaves its result in g_state, from which a
 * later call with seed 0 continues.
 */
#include "preamble.h"

#include "firmware_constants.h"

#include <cstdlib>

namespace {

uint32_t g_state = vantri_fw::kPreambleInitialState;

constexpr int kMaxCandidates = 100;
constexpr int kMaxAllowedDeviation = 5;

// Not a rotation: the two parts overlap in bits 7 and 8, exactly as the devices compute it.
inline uint32_t step(uint32_t s)
{
    const uint32_t x = s * 0x1234u + 0x10u;
    return (x << 7) | (x >> 23);
}

} // namespace

int preamble_max_deviation(uint32_t s)
{
    int d = 0;
    for (unsigned j = 1; j < 32; ++j) {
        const int left = std::abs(__builtin_popcount(s ^ (s << j)) - 16);
        const int right = std::abs(__builtin_popcount(s ^ (s >> j)) - 16);
        if (left > d)
            d = left;
        if (right > d)
            d = right;
    }
    return d;
}

uint32_t preambula(int seed, int* tries, int* maxdev)
{
    uint32_t s = seed == 0 ? step(g_state) : uint32_t(seed);
    int count = 0;
    int d = 0;
    // After 100 tries the last candidate is returned even if its deviation is above 5; only maxdev
    // tells the caller.
    do {
        s = step(s);
        ++count;
        d = preamble_max_deviation(s);
    } while (d > kMaxAllowedDeviation && count < kMaxCandidates);
    g_state = s;
    if (tries)
        *tries = count;
    if (maxdev)
        *maxdev = d;
    return s;
}
