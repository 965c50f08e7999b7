/*
 * Implements the Magma block cipher and builds counter mode, a MAC and key derivation on it. They
 * share ctx->work: each block encryption leaves its result there, and the MAC is read from it too,
 * so the next call on the same context overwrites it. Magma_Init must come before Magma_MIC, which
 * needs the subkeys; Magma_CTR uses the key alone.
 */
#include "magma.h"

#include "firmware_constants.h"

#include <array>
#include <cstring>

namespace {

// Substitution pi' of the Magma standard. Row 0 is the box of the most significant nibble.
constexpr uint8_t Pi[8][16] = {
    {1, 7, 14, 13, 0, 5, 8, 3, 4, 15, 10, 6, 9, 12, 11, 2},
    {8, 14, 2, 5, 6, 9, 1, 12, 15, 4, 11, 0, 13, 10, 3, 7},
    {5, 13, 15, 6, 9, 2, 12, 10, 11, 7, 8, 1, 4, 3, 14, 0},
    {7, 15, 5, 10, 8, 1, 6, 13, 0, 9, 3, 14, 11, 4, 2, 12},
    {12, 8, 2, 1, 13, 4, 15, 6, 7, 0, 10, 5, 3, 14, 9, 11},
    {11, 3, 5, 8, 2, 15, 10, 13, 14, 1, 7, 4, 12, 9, 6, 0},
    {6, 8, 2, 3, 9, 10, 5, 12, 1, 14, 4, 7, 11, 13, 0, 15},
    {12, 4, 6, 2, 10, 5, 11, 9, 14, 8, 13, 7, 0, 3, 15, 1},
};

// r must lie between 1 and 31, since a shift by 32 is undefined.
constexpr uint32_t rotl32(uint32_t x, unsigned r) { return (x << r) | (x >> (32 - r)); }

// Four byte-wide tables, each folding two S-boxes and the rotation by 11, so that one round
// costs four lookups instead of eight nibble substitutions and a rotation.
using RoundTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr RoundTables makeTables()
{
    RoundTables t{};
    for (unsigned bytePos = 0; bytePos < 4; ++bytePos) {
        // bytePos 0 is the least significant byte: nibbles 0 and 1 use rows 7 and 6.
        const unsigned lowRow = 7 - 2 * bytePos;
        const unsigned highRow = lowRow - 1;
        for (unsigned b = 0; b < 256; ++b) {
            const uint32_t sub = (uint32_t(Pi[highRow][b >> 4]) << 4) | Pi[lowRow][b & 0x0F];
            // Rotation distributes over XOR and the four bytes occupy separate bits, so gWord can
            // combine the lookups with XOR. For bytePos 0 and b 0 the rows give 0x6C, stored as
            // 0x36000.
            t[bytePos][b] = rotl32(sub << (8 * bytePos), 11);
        }
    }
    return t;
}

constexpr RoundTables kTables = makeTables();

inline uint32_t gWord(uint32_t k, uint32_t a)
{
    // The sum wraps modulo 2^32, as the cipher requires.
    const uint32_t x = k + a;
    return kTables[0][x & 0xFF] ^ kTables[1][(x >> 8) & 0xFF] ^ kTables[2][(x >> 16) & 0xFF]
        ^ kTables[3][x >> 24];
}

inline uint32_t loadBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void storeBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Shifts a 64-bit big-endian value left by one bit; applies the MAC constant on carry-out.
void shiftSubkey(const uint8_t in[8], uint8_t out[8])
{
    // Taken before any write, so in and out may be the same array. For example, 80 00 00 00 00 00
    // 00 01 becomes 00 00 00 00 00 00 00 85: the shift leaves 02, and 02 XOR 87 is 85.
    const bool topBit = (in[0] & 0x80) != 0;
    for (int i = 0; i < 7; ++i)
        out[i] = uint8_t((in[i] << 1) | (in[i + 1] >> 7));
    out[7] = uint8_t(in[7] << 1);
    if (topBit)
        out[7] ^= vantri_fw::kMacConstant;
}

} // namespace

void g(const uint8_t k[4], const uint8_t a[4], uint8_t out[4])
{
    storeBE32(out, gWord(loadBE32(k), loadBE32(a)));
}

void Magma_ECB_enc(magma_ctx* ctx, const uint8_t in[8])
{
    uint32_t rk[8];
    for (int i = 0; i < 8; ++i)
        rk[i] = loadBE32(ctx->key + 4 * i);

    // The whole block is read before ctx->work is written, so `in` may point into it.
    uint32_t a1 = loadBE32(in);
    uint32_t a0 = loadBE32(in + 4);
    // Rounds 1..24: K1..K8 three times; rounds 25..31: K8..K2; the last round (K1) keeps a0.
    for (int rep = 0; rep < 3; ++rep) {
        // Each pass does two rounds with the halves trading roles, which saves moving them.
        for (int i = 0; i < 8; i += 2) {
            a1 ^= gWord(rk[i], a0);
            a0 ^= gWord(rk[i + 1], a1);
        }
    }
    for (int i = 7; i > 0; i -= 2) {
        a1 ^= gWord(rk[i], a0);
        a0 ^= gWord(rk[i - 1], a1);
    }
    // The loop above swaps halves after every round; after the last round there is no swap.
    storeBE32(ctx->work, a0);
    storeBE32(ctx->work + 4, a1);
}

void Magma_Init(magma_ctx* ctx, const uint8_t key[32])
{
    // The key goes in first because the encryption below reads it from the context; memmove allows
    // `key` to overlap ctx->key.
    std::memmove(ctx->key, key, sizeof ctx->key);
    const uint8_t zero[8] = {};
    Magma_ECB_enc(ctx, zero);
    shiftSubkey(ctx->work, ctx->k1);
    shiftSubkey(ctx->k1, ctx->k2);
    std::memcpy(ctx->work, ctx->k2, sizeof ctx->work);
}

void Magma_CTR(magma_ctx* ctx, const uint8_t* in, const uint32_t* iv, uint8_t* out, size_t len)
{
    if (len == 0)
        return;
    // The IV's low byte goes first whatever the host's byte order: 0x01020304 gives 04 03 02 01,
    // then four zero bytes that count blocks.
    uint8_t counter[8] = {uint8_t(*iv), uint8_t(*iv >> 8), uint8_t(*iv >> 16), uint8_t(*iv >> 24), 0, 0, 0, 0};
    size_t pos = 0;
    while (pos < len) {
        Magma_ECB_enc(ctx, counter);
        // A length of 13 runs as 8 and 5 bytes. The rest of the last keystream block is discarded,
        // and another call with the same IV starts the keystream over.
        const size_t chunk = len - pos < 8 ? len - pos : 8;
        for (size_t i = 0; i < chunk; ++i)
            out[pos + i] = uint8_t(in[pos + i] ^ ctx->work[i]);
        pos += chunk;
        Magma_CTR_increment(counter);
    }
}

void Magma_CTR_increment(uint8_t counter[8])
{
    // The carry moves from the last byte towards the first; eight FF bytes wrap to zero.
    for (int i = 7; i >= 0; --i) {
        if (++counter[i] != 0)
            break;
    }
}

void Magma_MIC(magma_ctx* ctx, const uint8_t* data, size_t len)
{
    // Clears what earlier calls left, as the chain starts from zero; empty data therefore yields
    // eight zero bytes.
    std::memset(ctx->work, 0, sizeof ctx->work);
    if (len == 0)
        return;
    // Using len - 1 holds a full last block back for the subkey step: lengths 8, 9 and 16 give 0,
    // 8 and 8.
    const size_t lastStart = ((len - 1) / 8) * 8;
    uint8_t block[8];
    for (size_t pos = 0; pos < lastStart; pos += 8) {
        for (int i = 0; i < 8; ++i)
            block[i] = uint8_t(ctx->work[i] ^ data[pos + i]);
        Magma_ECB_enc(ctx, block);
    }
    const size_t lastLen = len - lastStart;
    // k1 marks a full last block, k2 one filled up with zeros.
    const uint8_t* subkey = lastLen == 8 ? ctx->k1 : ctx->k2;
    for (size_t i = 0; i < 8; ++i) {
        const uint8_t d = i < lastLen ? data[lastStart + i] : 0;
        block[i] = uint8_t(ctx->work[i] ^ subkey[i] ^ d);
    }
    Magma_ECB_enc(ctx, block);
}

void Magma_KEY_mesh(magma_ctx* ctx, magma_ctx* new_ctx, uint8_t n)
{
    const uint8_t zeros[32] = {};
    uint8_t newKey[32];
    const uint32_t iv = uint32_t(n) * 0x01010101u;
    // Encrypting zeros yields the bare keystream, four blocks of it, as the new key. It is
    // complete in a local buffer before Magma_Init writes, so both contexts may be the same.
    Magma_CTR(ctx, zeros, &iv, newKey, sizeof newKey);
    Magma_Init(new_ctx, newKey);
}

void Magma_CP(magma_ctx* dst, const magma_ctx* src)
{
    // memcpy must not be given overlapping objects, so copying a context onto itself is skipped.
    if (dst != src)
        std::memcpy(dst, src, sizeof(magma_ctx));
}
