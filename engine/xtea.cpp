/*
 * Enciphers and deciphers 64-bit blocks, each on its own with no state carried between them, so
 * equal blocks under one key give equal results. The byte versions load block and key into words,
 * run the word routine and store the result over the input.
 */
#include "xtea.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

inline uint32_t loadLE32(const uint8_t* p)
{
    // Each byte is widened before its shift, as a high p[3] would otherwise reach int's sign bit;
    // 01 02 03 04 loads as 0x04030201.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeLE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void loadKey(const uint8_t key[16], uint32_t k[4])
{
    for (int i = 0; i < 4; ++i)
        k[i] = loadLE32(key + 4 * i);
}

} // namespace

void xtea_encipher(uint32_t v[2], const uint32_t key[4], unsigned cycles)
{
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void xtea_decipher(uint32_t v[2], const uint32_t key[4], unsigned cycles)
{
    // Starts from the sum enciphering ended on, modulo 2^32 (0x8DDE6E40 for 64 cycles), so the
    // rounds are undone last first.
    uint32_t v0 = v[0], v1 = v[1], sum = kDelta * cycles;
    for (unsigned i = 0; i < cycles; ++i) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void Encode(uint32_t* data, uint8_t n, const uint32_t key[4])
{
    // Comparing i + 1 keeps n = 0 from running a block, where n - 1 would wrap; n = 5 handles
    // words 0 to 3.
    for (unsigned i = 0; i + 1 < n; i += 2)
        xtea_encipher(data + i, key, kXteaCycles);
}

void Decode(uint32_t* data, uint8_t n, const uint32_t key[4])
{
    for (unsigned i = 0; i + 1 < n; i += 2)
        xtea_decipher(data + i, key, kXteaCycles);
}

void xtea_encipher_bytes(uint8_t block[8], const uint8_t key[16])
{
    uint32_t k[4];
    loadKey(key, k);
    uint32_t v[2] = {loadLE32(block), loadLE32(block + 4)};
    xtea_encipher(v, k, kXteaCycles);
    storeLE32(block, v[0]);
    storeLE32(block + 4, v[1]);
}

void xtea_decipher_bytes(uint8_t block[8], const uint8_t key[16])
{
    uint32_t k[4];
    loadKey(key, k);
    uint32_t v[2] = {loadLE32(block), loadLE32(block + 4)};
    xtea_decipher(v, k, kXteaCycles);
    storeLE32(block, v[0]);
    storeLE32(block + 4, v[1]);
}
