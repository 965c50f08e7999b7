#pragma once
// Generator of a device's 32-bit downlink preamble: a word whose shifted copies all differ
// from it in about half of their bits (maximum deviation from 16 at most 5), found by
// stepping a simple generator from a seed. With a non-zero seed (the modem id) the word
// depends only on the seed; the process-wide state matters only for seed 0. Not
// thread-safe: the radio engine calls it from the main thread only.
#include <cstdint>

// Returns the preamble; writes the number of candidates tried (at most 100) and the
// maximum deviation of the returned word when the pointers are given.
uint32_t preambula(int seed, int* tries = nullptr, int* maxdev = nullptr);

// Maximum deviation of a word: the largest |popcount(s ^ (s << j)) - 16| and
// |popcount(s ^ (s >> j)) - 16| over j = 1..31.
int preamble_max_deviation(uint32_t s);
