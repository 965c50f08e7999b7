#pragma once
// The Magma 64-bit block cipher (encryption only) with the radio protocol's counter mode,
// MAC and key meshing. Blocks and keys are byte strings, most significant byte first; the
// counter-mode IV is a 32-bit number laid out least significant byte first. Every function
// is reentrant: all state lives in the caller's context.
#include <cstddef>
#include <cstdint>

// magma_ctx (work block, MAC subkeys k1/k2, 256-bit key) is declared with the device
// model's key contexts, which carry thirteen of them.
#include "key_context.h"
static_assert(sizeof(magma_ctx) == 56, "magma_ctx is 56 bytes: work, k1, k2, key");

// Round function: (k + a) mod 2^32 through the S-boxes, rotated left by 11 bits.
void g(const uint8_t k[4], const uint8_t a[4], uint8_t out[4]);

// Encrypts one 8-byte block into ctx->work; `in` may be ctx->work itself.
void Magma_ECB_enc(magma_ctx* ctx, const uint8_t in[8]);

// Stores the key and derives the MAC subkeys; leaves ctx->work holding k2.
void Magma_Init(magma_ctx* ctx, const uint8_t key[32]);

// Counter-mode encryption/decryption of len bytes; in and out may be the same buffer.
void Magma_CTR(magma_ctx* ctx, const uint8_t* in, const uint32_t* iv, uint8_t* out, size_t len);

// Adds 1 to a counter block read as a 64-bit number, first byte most significant.
void Magma_CTR_increment(uint8_t counter[8]);

// MAC of len bytes into ctx->work (eight zero bytes for len 0). A short last block is
// padded with zero bytes only.
void Magma_MIC(magma_ctx* ctx, const uint8_t* data, size_t len);

// Derives new_ctx from the keystream of ctx under the IV n repeated in all four bytes.
// new_ctx may be ctx.
void Magma_KEY_mesh(magma_ctx* ctx, magma_ctx* new_ctx, uint8_t n);

void Magma_CP(magma_ctx* dst, const magma_ctx* src);
