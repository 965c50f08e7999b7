// The radio primitives against published vectors (Magma block, CTR and MAC examples of the
// Russian block-cipher standards, the XTEA reference vectors, the CRC catalogue's check
// values), then the protocol's own departures from them.
#include "crc.h"
#include "magma.h"
#include "preamble.h"
#include "xtea.h"

#include "hex.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sectest;

namespace {

// Feeds the cipher, MAC, checksum and preamble functions fixed inputs and compares the results
// with known values. A magma_ctx carries the state between calls: Magma_Init fills the key and the
// subkeys k1 and k2, and later operations leave their block or code in work, so tests that need an
// unchanged context calculate on a copy. Where the protocol departs from the standards, as in MAC
// padding, the MAC constant and the 64 XTEA cycles, the tests rebuild the expected value from
// simpler calls or rule out the standard one.
const char* kMagmaKey = "ffeeddccbbaa99887766554433221100f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// The four plaintext blocks of the mode examples, and their counter-mode ciphertext.
const char* kPlain = "92def06b3c130a59db54c704f8189d204a98fb2e67a8024c8912409b17b57e41";
const char* kCtrCipher = "4e98110c97b7b93c3e250d93d6e85d69136d868807b2dbef568eb680ab52a12d";

magma_ctx initialised(const char* keyHex)
{
    magma_ctx ctx;
    const auto key = hex(keyHex);
    Magma_Init(&ctx, key.data());
    return ctx;
}

} // namespace

TEST(Magma, RoundFunctionMatchesPublishedExamples)
{
    // The rows form a chain: each k is the output of the row before, and each a is that row's k.
    // The inputs are written out all the same, so one wrong result does not spoil the next row.
    struct Row { const char* name; const char* k; const char* a; const char* out; };
    const Row rows[] = {
        {"g1", "87654321", "fedcba98", "fdcbc20c"},
        {"g2", "fdcbc20c", "87654321", "7e791a4b"},
        {"g3", "7e791a4b", "fdcbc20c", "c76549ec"},
        {"g4", "c76549ec", "7e791a4b", "9791c849"},
    };
    for (const Row& r : rows) {
        uint8_t out[4];
        g(hex(r.k).data(), hex(r.a).data(), out);
        EXPECT_EQ(toHex(out, 4), r.out) << r.name;
    }
}

TEST(Magma, BlockEncryptionMatchesPublishedExample)
{
    magma_ctx ctx = initialised(kMagmaKey);
    Magma_ECB_enc(&ctx, hex("fedcba9876543210").data());
    EXPECT_EQ(toHex(ctx.work, 8), "4ee901e5c2d8ca3d");

    // The work block may be its own input.
    std::memcpy(ctx.work, hex("fedcba9876543210").data(), 8);
    Magma_ECB_enc(&ctx, ctx.work);
    EXPECT_EQ(toHex(ctx.work, 8), "4ee901e5c2d8ca3d");
}

TEST(Magma, InitDerivesPublishedMacSubkeysAndLeavesK2InWork)
{
    // For this key neither shift carries out a top bit, so the protocol's own MAC constant
    // does not enter and the published subkeys must come out.
    magma_ctx ctx = initialised(kMagmaKey);
    EXPECT_EQ(toHex(ctx.k1, 8), "5f459b3342521424");
    // k2 is k1 shifted left by one bit. The first byte of k1, 5f, has its top bit clear, so no
    // constant is added and 5f45...1424 becomes be8b...2848.
    EXPECT_EQ(toHex(ctx.k2, 8), "be8b366684a42848");
    EXPECT_EQ(toHex(ctx.work, 8), "be8b366684a42848");
    EXPECT_EQ(toHex(ctx.key, 32), kMagmaKey);
}

TEST(Magma, CounterModeMatchesPublishedExample)
{
    magma_ctx ctx = initialised(kMagmaKey);
    // The published IV 12345678 as the counter's first four bytes, least significant first.
    const uint32_t iv = 0x78563412u;
    const auto plain = hex(kPlain);
    std::vector<uint8_t> out(plain.size());
    Magma_CTR(&ctx, plain.data(), &iv, out.data(), out.size());
    EXPECT_EQ(toHex(out), kCtrCipher);

    // In place, and back again.
    Magma_CTR(&ctx, out.data(), &iv, out.data(), out.size());
    EXPECT_EQ(toHex(out), kPlain);

    // A short tail uses the leading bytes of the last keystream block.
    std::vector<uint8_t> tail(plain.begin(), plain.begin() + 13);
    // 13 bytes are one block and five bytes of the next. The result equals the first 26 hex digits
    // of the full ciphertext, so each call starts its counter again from iv.
    Magma_CTR(&ctx, tail.data(), &iv, tail.data(), tail.size());
    EXPECT_EQ(toHex(tail), std::string(kCtrCipher).substr(0, 26));
}

TEST(Magma, CounterLayoutAndCarry)
{
    magma_ctx ctx = initialised(kMagmaKey);
    // IV 1 starts the counter as 01 00 00 00 00 00 00 00: its keystream is E(counter).
    const uint32_t iv = 1;
    uint8_t zeros[8] = {};
    uint8_t ks[8];
    Magma_CTR(&ctx, zeros, &iv, ks, 8);
    // Enciphering zeros yields the keystream itself, which can then be compared with the counter
    // block put through the cipher directly.
    Magma_ECB_enc(&ctx, hex("0100000000000000").data());
    EXPECT_EQ(toHex(ks, 8), toHex(ctx.work, 8));

    struct Row { const char* name; const char* before; const char* after; };
    // The counter counts up from byte 7 towards byte 0, while the IV sits in bytes 0 to 3 with its
    // low byte first. A carry out of the lower four bytes therefore changes the IV part, as in the
    // second row, and all ones wrap to zero.
    const Row rows[] = {
        {"last byte", "0100000000000000", "0100000000000001"},
        {"carry into byte 3", "01000000ffffffff", "0100000100000000"},
        {"carry across all", "ffffffffffffffff", "0000000000000000"},
        {"single carry", "00000000000000ff", "0000000000000100"},
    };
    for (const Row& r : rows) {
        auto c = hex(r.before);
        Magma_CTR_increment(c.data());
        EXPECT_EQ(toHex(c), r.after) << r.name;
    }

    // Length 0 leaves output and work untouched.
    uint8_t out[1] = {0xAB};
    std::memcpy(ctx.work, hex("0102030405060708").data(), 8);
    Magma_CTR(&ctx, zeros, &iv, out, 0);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(toHex(ctx.work, 8), "0102030405060708");
}

TEST(Magma, MacMatchesPublishedExample)
{
    magma_ctx ctx = initialised(kMagmaKey);
    const auto plain = hex(kPlain);
    Magma_MIC(&ctx, plain.data(), plain.size());
    EXPECT_EQ(toHex(ctx.work, 8), "154e72102030c5bb");
}

TEST(Magma, MacPaddingUsesZeroBytesAndTheRightSubkey)
{
    magma_ctx ctx = initialised(kMagmaKey);
    const auto data = hex("00112233445566778899");

    // Enciphers on a copy, so that the shared context stays as Magma_Init left it for the rows
    // below.
    auto encrypt = [&](std::vector<uint8_t> block) {
        magma_ctx c = ctx;
        Magma_ECB_enc(&c, block.data());
        return std::vector<uint8_t>(c.work, c.work + 8);
    };
    auto xored = [](std::vector<uint8_t> a, const uint8_t* b) {
        for (size_t i = 0; i < a.size(); ++i)
            a[i] ^= b[i];
        return a;
    };

    // 8 bytes: one block under k1.
    const auto eight = encrypt(xored(std::vector<uint8_t>(data.begin(), data.begin() + 8), ctx.k1));
    // 9 bytes: one full block, then one byte padded with seven zero bytes under k2.
    const auto first = encrypt(std::vector<uint8_t>(data.begin(), data.begin() + 8));
    // data[8] is 88. The 99 after it lies outside the 9-byte message, so reading one byte too far
    // would change the code.
    std::vector<uint8_t> last = {data[8], 0, 0, 0, 0, 0, 0, 0};
    const auto nine = encrypt(xored(xored(last, first.data()), ctx.k2));

    struct Row { const char* name; size_t len; std::vector<uint8_t> expected; };
    const Row rows[] = {
        {"empty: eight zero bytes", 0, std::vector<uint8_t>(8, 0)},
        {"one full block under k1", 8, eight},
        {"full block then padded byte under k2", 9, nine},
    };
    for (const Row& r : rows) {
        magma_ctx c = ctx;
        Magma_MIC(&c, data.data(), r.len);
        EXPECT_EQ(toHex(c.work, 8), toHex(r.expected)) << r.name;
    }
}

// Tries up to 64 keys for one whose E(0) makes the shift carry. The first such key decides the
// test; finding none counts as a failure, because the constant would then have gone untested.
TEST(Magma, SubkeysApplyTheProtocolMacConstantOnCarry)
{
    // A key whose E(0) has its top bit set: k1 must differ from a plain shift.
    for (uint8_t seed = 0; seed < 64; ++seed) {
        uint8_t key[32];
        for (int i = 0; i < 32; ++i)
            key[i] = uint8_t(seed * 31 + i);
        magma_ctx ctx;
        Magma_Init(&ctx, key);
        magma_ctx probe = ctx;
        const uint8_t zero[8] = {};
        Magma_ECB_enc(&probe, zero);
        if (!(probe.work[0] & 0x80))
            continue;
        uint8_t shifted[8];
        // Shifts left across the bytes with byte 0 as the highest: 40 followed by 80 gives 81, the
        // low bit coming from the next byte.
        for (int i = 0; i < 7; ++i)
            shifted[i] = uint8_t((probe.work[i] << 1) | (probe.work[i + 1] >> 7));
        shifted[7] = uint8_t(probe.work[7] << 1);
        // The constant enters the last byte alone, so the first seven must equal the plain shift.
        EXPECT_EQ(toHex(ctx.k1, 7), toHex(shifted, 7));
        EXPECT_NE(ctx.k1[7], shifted[7]);
        EXPECT_NE(ctx.k1[7] ^ shifted[7], 0x1B) << "must not be the published constant";
        return;
    }
    FAIL() << "no key with a carry found";
}

// When input and output are the same context, the new key must not replace the old one while its
// keystream is still being made: 32 key bytes take four blocks, all under the old key.
TEST(Magma, KeyMeshInPlaceEqualsMeshIntoSeparateContext)
{
    magma_ctx ctx = initialised(kMagmaKey);
    for (uint8_t n : {uint8_t(0), uint8_t(0x5A), uint8_t(0xFF)}) {
        magma_ctx separate;
        Magma_KEY_mesh(&ctx, &separate, n);
        magma_ctx copy;
        Magma_CP(&copy, &ctx);
        Magma_KEY_mesh(&copy, &copy, n);
        EXPECT_EQ(toHex(copy.key, 32), toHex(separate.key, 32)) << int(n);
        EXPECT_EQ(toHex(copy.k1, 8), toHex(separate.k1, 8));
        EXPECT_EQ(toHex(copy.k2, 8), toHex(separate.k2, 8));

        // The new key is the keystream over 32 zero bytes under the IV n repeated.
        const uint32_t iv = n * 0x01010101u;
        uint8_t zeros[32] = {}, ks[32];
        magma_ctx probe = ctx;
        Magma_CTR(&probe, zeros, &iv, ks, 32);
        EXPECT_EQ(toHex(separate.key, 32), toHex(ks, 32));
    }
}

TEST(Xtea, ReferenceVectorsAtThirtyTwoCycles)
{
    // Published XTEA vectors (standard 32 cycles): key and block as 32-bit words.
    struct Row { const char* name; uint32_t key[4]; uint32_t in[2]; uint32_t out[2]; };
    const Row rows[] = {
        {"words", {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff}, {0x01234567, 0x89abcdef},
         {0xb8bf2821, 0x622b5b30}},
        {"ascii block", {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41424344, 0x45464748},
         {0x497df3d0, 0x72612cb5}},
        {"zero key", {0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xa0390589, 0xf8b8efa5}},
    };
    for (const Row& r : rows) {
        uint32_t v[2] = {r.in[0], r.in[1]};
        xtea_encipher(v, r.key, 32);
        EXPECT_EQ(v[0], r.out[0]) << r.name;
        EXPECT_EQ(v[1], r.out[1]) << r.name;
        xtea_decipher(v, r.key, 32);
        EXPECT_EQ(v[0], r.in[0]) << r.name;
        EXPECT_EQ(v[1], r.in[1]) << r.name;
    }
}

TEST(Xtea, SixtyFourCyclesRoundTripAndDifferFromThirtyTwo)
{
    const uint32_t key[4] = {0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff};
    uint32_t data[5] = {0x01234567, 0x89abcdef, 0xdeadbeef, 0x00c0ffee, 0x13572468};
    const uint32_t original[5] = {0x01234567, 0x89abcdef, 0xdeadbeef, 0x00c0ffee, 0x13572468};

    Encode(data, 5, key);
    // b8bf2821 is what the same key and block give at 32 cycles in the test above.
    EXPECT_NE(data[0], 0xb8bf2821u) << "64 cycles, not 32";
    EXPECT_EQ(data[4], original[4]) << "an odd last word is not a block";

    uint32_t sixtyFour[2] = {original[0], original[1]};
    xtea_encipher(sixtyFour, key, 64);
    EXPECT_EQ(data[0], sixtyFour[0]);
    EXPECT_EQ(data[1], sixtyFour[1]);

    Decode(data, 5, key);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(data[i], original[i]) << i;

    // The byte form reads words least significant byte first.
    uint8_t block[8] = {0x67, 0x45, 0x23, 0x01, 0xef, 0xcd, 0xab, 0x89};
    uint8_t keyBytes[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            keyBytes[4 * w + b] = uint8_t(key[w] >> (8 * b));
    // Word 0x01234567 is laid out as 67 45 23 01 and key word 0x00112233 as 33 22 11 00, so the
    // byte form has to reach the same block as xtea_encipher at 64 cycles.
    xtea_encipher_bytes(block, keyBytes);
    EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | uint32_t(block[3]) << 24, sixtyFour[0]);
    xtea_decipher_bytes(block, keyBytes);
    EXPECT_EQ(block[0], 0x67);
    EXPECT_EQ(block[7], 0x89);
}

TEST(Crc, CatalogueCheckValues)
{
    const auto digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(CRC8(digits, 9), 0xA1);
    EXPECT_EQ(CRC8(digits, 0), 0x00);
    EXPECT_EQ(CRC16(digits, 9, 0xFFFF), 0x4B37);
    // With no bytes to process, the caller's start value comes back unchanged.
    EXPECT_EQ(CRC16(digits, 0, 0x1234), 0x1234);

    struct Row { uint8_t in; uint8_t out; };
    for (const Row& r : {Row{0x00, 0x00}, Row{0x01, 0x5E}, Row{0x02, 0xBC}, Row{0x80, 0x8C}, Row{0xFF, 0x35}})
        EXPECT_EQ(CRC8byte(r.in), r.out) << int(r.in);
}

// A non-zero seed replaces the process-wide state, so the word depends on the seed alone. The
// calls with seed 0 move that state in between and must make no difference.
TEST(Preamble, SameSeedSameWordWhateverTheState)
{
    const uint32_t first = preambula(0x123456);
    preambula(0); // moves the process-wide state
    preambula(0);
    EXPECT_EQ(preambula(0x123456), first);
}

TEST(Preamble, WordsFoundEarlyAreBalanced)
{
    // Starts at 1 because seed 0 continues from the current state, which would make the result
    // depend on the calls made before.
    for (int seed = 1; seed < 2000; ++seed) {
        int tries = 0, maxdev = 0;
        const uint32_t word = preambula(seed, &tries, &maxdev);
        ASSERT_GE(tries, 1);
        ASSERT_LE(tries, 100);
        EXPECT_EQ(maxdev, preamble_max_deviation(word)) << seed;
        // At 100 tries the search has reached its limit and the word may be less balanced, so the
        // bound of 5 is tested just for words found sooner.
        if (tries < 100) {
            EXPECT_LE(maxdev, 5) << seed;
        }
    }
}

// The second call has to take up the state the first one left; if the state stood still, both
// would return the same word.
TEST(Preamble, SeedZeroContinuesFromTheState)
{
    const uint32_t a = preambula(0);
    const uint32_t b = preambula(0);
    EXPECT_NE(a, b);
}
