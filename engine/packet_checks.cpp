#include "packet_checks.h"

#include "crc.h"
#include "firmware_constants.h"
#include "magma.h"
#include "preamble.h"
#include "xtea.h"

#include "clock.h"
#include "dltr.h"
#include "logger.h"
#include "ultr.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

#include <QElapsedTimer>

#include <array>
#include <cstring>

using namespace packet_checks;

namespace {

constexpr uint32_t kChainPositions = 4096; // 2^20 iterations / 256 per chain step

using WorkBuffer = std::array<uint8_t, kWorkBufferSize>;

// ---- Small helpers over contexts -------------------------------------------------------

magma_ctx mesh(const magma_ctx& from, uint8_t diversifier)
{
    magma_ctx source = from; // meshing runs the cipher, which writes the work block
    magma_ctx out;
    Magma_KEY_mesh(&source, &out, diversifier);
    return out;
}

// The integrity code: the first four MAC bytes, least significant first, 24 bits used.
uint32_t mic24(const magma_ctx& ctx, const uint8_t* block)
{
    magma_ctx c = ctx;
    Magma_MIC(&c, block, kMicBlockSize);
    const uint32_t v = uint32_t(c.work[0]) | (uint32_t(c.work[1]) << 8) | (uint32_t(c.work[2]) << 16)
        | (uint32_t(c.work[3]) << 24);
    return v & 0xFFFFFF;
}

void stepChain(magma_ctx& chain) { Magma_KEY_mesh(&chain, &chain, vantri_fw::kStepDiversifier); }

void deriveDownlinkWorkContexts(vantri_key_ctx& k)
{
    k.dl_mic_ctx = mesh(k.dl_chain_ctx, vantri_fw::kMicDiversifier);
    k.dl_ctr_ctx = mesh(k.dl_chain_ctx, vantri_fw::kCipherDiversifier);
}

void positionDownlinkChain(vantri_dev_model& dev)
{
    vantri_key_ctx& k = dev.key_ctx;
    k.dl_chain_ctx = mesh(k.master_ctx, vantri_fw::kCipherDiversifier);
    for (uint32_t i = 0; i < (dev.crypto_iter_dl >> 8); ++i)
        stepChain(k.dl_chain_ctx);
    deriveDownlinkWorkContexts(k);
}

void ensureKeyCtx(vantri_dev_model& dev)
{
    if (!dev.key_ctx_ready)
        check_keys_ctx(&dev);
}

// ---- XTEA halves of the key --------------------------------------------------------------

const uint8_t* keyHalf1(const vantri_dev_model& dev) { return dev.key.data(); }
const uint8_t* keyHalf2(const vantri_dev_model& dev) { return dev.key.data() + 16; }

// The payload in a zeroed work buffer; false when it does not fit.
bool loadPayload(const QByteArray& payload, WorkBuffer& buf, int offset)
{
    if (payload.size() > kWorkBufferSize - offset)
        return false;
    buf.fill(0);
    std::memcpy(buf.data() + offset, payload.constData(), size_t(payload.size()));
    return true;
}

void storePayload(QByteArray& payload, const WorkBuffer& buf, int offset)
{
    std::memcpy(payload.data(), buf.data() + offset, size_t(payload.size()));
}

void xteaDecipherHead(const vantri_dev_model& dev, uint8_t* block)
{
    xtea_decipher_bytes(block, keyHalf2(dev));
    xtea_decipher_bytes(block, keyHalf1(dev));
}

// CRC-8 over the first N bytes of the (deciphered) buffer; the device counts N in 8 bits.
bool crc8Matches(const ultr_model& u, const WorkBuffer& buf)
{
    return CRC8(buf.data(), uint8_t(u.payload.size())) == uint8_t(u.crc_internal);
}

// ---- The older revisions and generation 1 --------------------------------------------------

bool checkXteaCrc(const vantri_dev_model& dev, ultr_model& u)
{
    WorkBuffer buf;
    if (!loadPayload(u.payload, buf, 0))
        return false;
    if (!dev.no_key)
        xteaDecipherHead(dev, buf.data());
    if (!crc8Matches(u, buf))
        return false;
    storePayload(u.payload, buf, 0);
    return true;
}

bool checkMagmaCrc(vantri_dev_model& dev, ultr_model& u)
{
    WorkBuffer buf;
    if (!loadPayload(u.payload, buf, 0))
        return false;
    ensureKeyCtx(dev);
    magma_ctx master = dev.key_ctx->master_ctx;
    const uint32_t iv = 0;
    Magma_CTR(&master, buf.data(), &iv, buf.data(), 8);
    if (!crc8Matches(u, buf))
        return false;
    storePayload(u.payload, buf, 0);
    return true;
}

// ---- Integrity-code check of the MIC formats -------------------------------------------------

struct MicCheck {
    vantri_dev_model& dev;
    const WorkBuffer& w;
    uint32_t mic;      // carried by the packet, 24 bits
    uint32_t I;        // low 8 bits of the packet's crypto iterator
    uint32_t C;        // the device's uplink iterator, 20 bits
    uint32_t L;        // C & 0xFF
    int64_t now;

    bool passes(const magma_ctx& ctx) const { return mic24(ctx, w.data()) == mic; }
    uint32_t withPacketLowByte() const { return (C & ~0xFFu) | I; }
};

void adoptRoot(vantri_key_ctx& k)
{
    k.ul_chain_ctx = k.ul_root_chain_ctx;
    k.ul_mic_ctx = k.ul_root_mic_ctx;
    k.ul_ctr_ctx = k.ul_root_ctr_ctx;
}

void fallBackToPrevious(vantri_key_ctx& k)
{
    k.ul_chain_ctx = k.prev_ul_chain_ctx;
    k.ul_mic_ctx = k.prev_ul_mic_ctx;
    k.ul_ctr_ctx = k.prev_ul_ctr_ctx;
}

// The device restarted its chain: the packet is at chain position 0.
bool tryRestart(const MicCheck& c)
{
    if (!c.passes(c.dev.key_ctx->ul_root_mic_ctx))
        return false;
    adoptRoot(c.dev.key_ctx);
    c.dev.crypto_iter_ul = c.I;
    return true;
}

// The packet is ahead of the stored iterator within the same chain position.
bool tryDirect(const MicCheck& c)
{
    if (!(c.C == 0 || c.L < c.I))
        return false;
    if (!c.passes(c.dev.key_ctx->ul_mic_ctx))
        return false;
    c.dev.crypto_iter_ul = c.withPacketLowByte();
    return true;
}

// Shortly after a passed check, copies heard by other stations and packets a few iterations
// late still pass; so does a late packet of the chain position before the last search.
bool tryRecentWindow(const MicCheck& c)
{
    if (!(c.now < c.dev.last_mic_success_ms + kRecentWindowMs))
        return false;
    if (c.dev.mic_synced && c.L < c.I) {
        if (!(c.L <= 4 && c.I > c.L + 250))
            return false;
        if (!c.passes(c.dev.key_ctx->prev_ul_mic_ctx)) {
            log_operator(_logger(), DEBUG) << "MIC check failed for a late packet of the previous chain position, ID:"
                                           << c.dev.modem_id << ", packet iterator low byte: " << c.I
                                           << ", device iterator: " << c.C;
            return false;
        }
        fallBackToPrevious(c.dev.key_ctx);
        c.dev.mic_synced = false;
        c.dev.crypto_iter_ul = (c.withPacketLowByte() - 256) & kCryptoIterMask;
        return true;
    }
    if (!(c.L < c.I + 5))
        return false;
    if (!c.passes(c.dev.key_ctx->ul_mic_ctx))
        return false;
    c.dev.crypto_iter_ul = c.withPacketLowByte();
    return true;
}

struct SearchHit {
    int steps = 0; // chain steps from ul_chain_ctx to the matching position
    magma_ctx chain;
    magma_ctx mic;
};

// One pass forward along the uplink chain from the stored position. When the 20-bit
// iterator space wraps, the chain restarts from the master context with `wrapDiversifier`.
bool searchPass(const MicCheck& c, int steps, uint8_t wrapDiversifier, SearchHit& hit)
{
    const vantri_key_ctx& k = c.dev.key_ctx;
    const uint32_t position = c.C >> 8;
    magma_ctx t = k.ul_chain_ctx;
    for (int i = 0; i < steps; ++i) {
        if ((position + uint32_t(i)) % kChainPositions == kChainPositions - 1)
            t = mesh(k.master_ctx, wrapDiversifier);
        else
            stepChain(t);
        magma_ctx m = mesh(t, vantri_fw::kMicDiversifier);
        if (c.passes(m)) {
            hit.steps = i + 1;
            hit.chain = t;
            hit.mic = m;
            return true;
        }
    }
    return false;
}

bool isFullScanDue(const vantri_dev_model& dev, int64_t now)
{
    return now > dev.last_mic_success_ms + kFullScanSilenceMs
        && now > dev.last_full_scan_ms + kFullScanIntervalMs;
}

// Re-synchronises the uplink chain with a device that moved on by one or more positions.
// The second pass starts again from the stored position, so the step count stays right.
bool searchForward(const MicCheck& c)
{
    QElapsedTimer elapsed;
    elapsed.start();
    const bool fullScan = isFullScanDue(c.dev, c.now);
    const int steps = fullScan ? kFullScanSteps : kSearchSteps;

    SearchHit hit;
    const bool found = searchPass(c, steps, vantri_fw::kMicDiversifier, hit)
        || searchPass(c, steps, vantri_fw::kCipherDiversifier, hit);
    if (!found) {
        // Only a failed full scan counts against the once-a-day limit; a failed short search
        // must not postpone the full scan of a device that has lost its chain.
        if (fullScan) {
            c.dev.last_full_scan_ms = c.now;
            log_operator(_logger(), DEBUG) << "Unsuccessful MIC check on full scan, ID:" << c.dev.modem_id
                                           << ", elapsed: " << elapsed.elapsed() << " ms";
        }
        return false;
    }

    vantri_key_ctx& k = c.dev.key_ctx;
    k.prev_ul_chain_ctx = k.ul_chain_ctx;
    k.prev_ul_mic_ctx = k.ul_mic_ctx;
    k.prev_ul_ctr_ctx = k.ul_ctr_ctx;
    c.dev.mic_synced = true;
    k.ul_chain_ctx = hit.chain;
    k.ul_mic_ctx = hit.mic;
    k.ul_ctr_ctx = mesh(hit.chain, vantri_fw::kCipherDiversifier);
    c.dev.crypto_iter_ul = (c.withPacketLowByte() + uint32_t(hit.steps) * 256) & kCryptoIterMask;
    c.dev.last_mic_success_ms = c.now;
    if (fullScan)
        log_operator(_logger(), DEBUG) << "Succesful MIC check on full scan, ID:" << c.dev.modem_id
                                       << ", elapsed: " << elapsed.elapsed() << " ms";
    return true;
}

void decipherAccepted(const vantri_dev_model& dev, WorkBuffer& w, ultr_model& u)
{
    magma_ctx ctr = dev.key_ctx->ul_ctr_ctx;
    const uint32_t iv = dev.crypto_iter_ul;
    Magma_CTR(&ctr, w.data(), &iv, w.data(), kMicBlockSize);
    u.f_system = (w[0] & 0x80) != 0;
    u.f_ack = (w[0] & 0x40) != 0;
    u.f_multi = (w[0] & 0x20) != 0;
    u.iterator = w[0] & 0x1F;
    storePayload(u.payload, w, 1);
}

bool checkMicAndDecipher(vantri_dev_model& dev, ultr_model& u)
{
    WorkBuffer w;
    if (!loadPayload(u.payload, w, 1))
        return false;
    w[0] = uint8_t(u.crypto_flags);
    ensureKeyCtx(dev);

    const uint32_t C = dev.crypto_iter_ul & kCryptoIterMask;
    const MicCheck c{dev, w, u.crypto_mic & 0xFFFFFF, u.crypto_iter & 0xFF, C, C & 0xFF, tarvex::Clock::nowMs()};
    if (tryRestart(c) || tryDirect(c) || tryRecentWindow(c))
        dev.last_mic_success_ms = c.now;
    else if (!searchForward(c))
        return false;

    decipherAccepted(dev, w, u);
    return true;
}

// ---- Downlinks ----------------------------------------------------------------------------

uint8_t headerByte(const ultr_model& p)
{
    return uint8_t((p.f_system ? 0x80 : 0) | (p.f_ack ? 0x40 : 0) | (p.f_multi ? 0x20 : 0) | (p.iterator & 0x1F));
}

void advanceDownlinkChain(vantri_dev_model& dev)
{
    vantri_key_ctx& k = dev.key_ctx;
    dev.crypto_iter_dl += 1;
    if (dev.crypto_iter_dl > kCryptoIterMask) {
        dev.crypto_iter_dl = 0;
        k.dl_chain_ctx = mesh(k.master_ctx, vantri_fw::kCipherDiversifier);
        deriveDownlinkWorkContexts(k);
    } else if ((dev.crypto_iter_dl & 0xFF) == 0) {
        stepChain(k.dl_chain_ctx);
        deriveDownlinkWorkContexts(k);
    }
}

bool encodeMagma(vantri_dev_model& dev, ultr_model& p)
{
    if (dev.no_key)
        return false;
    const int n = p.payload.size();
    QByteArray b(qMax(kMicBlockSize, n + 1), '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(b.data());
    bytes[0] = headerByte(p);
    std::memcpy(bytes + 1, p.payload.constData(), size_t(n));

    dev.crypto_iter_dl &= kCryptoIterMask;
    p.crypto_iter = dev.crypto_iter_dl;
    ensureKeyCtx(dev);
    if (dev.dl_preamble == 0)
        dev.dl_preamble = preambula(int(dev.modem_id));

    magma_ctx ctr = dev.key_ctx->dl_ctr_ctx;
    const uint32_t iv = p.crypto_iter;
    Magma_CTR(&ctr, bytes, &iv, bytes, kMicBlockSize);
    p.crypto_flags = bytes[0];
    std::memcpy(p.payload.data(), bytes + 1, size_t(n));

    magma_ctx mic = dev.key_ctx->dl_mic_ctx;
    Magma_MIC(&mic, bytes, kMicBlockSize);
    p.crypto_mic = uint32_t(mic.work[0]) | (uint32_t(mic.work[1]) << 8) | (uint32_t(mic.work[2]) << 16)
        | (uint32_t(mic.work[3]) << 24);
    p.preambula = dev.dl_preamble;

    advanceDownlinkChain(dev);
    return true;
}

// Revisions 2 to 4: an XTEA keystream over the payload, seeded by iterator and modem id.
void encodeXteaStream(const vantri_dev_model& dev, ultr_model& p)
{
    if (dev.no_key)
        return;
    const uint32_t id = dev.modem_id;
    uint8_t k[8] = {0, 0, 0, 0, uint8_t(p.iterator & 0x1F), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    auto* bytes = reinterpret_cast<uint8_t*>(p.payload.data());
    for (int i = 0; i < p.payload.size(); ++i) {
        if (i % 8 == 0) {
            xtea_encipher_bytes(k, keyHalf1(dev));
            xtea_encipher_bytes(k, keyHalf2(dev));
        }
        bytes[i] ^= k[i % 8];
    }
}

} // namespace

void check_keys_ctx(vantri_dev_model* m)
{
    vantri_key_ctx& k = m->key_ctx;
    m->crypto_iter_ul &= kCryptoIterMask;
    m->crypto_iter_dl &= kCryptoIterMask;

    Magma_Init(&k.master_ctx, m->key.data());
    k.ul_chain_ctx = mesh(k.master_ctx, vantri_fw::kMicDiversifier);
    k.ul_root_chain_ctx = k.ul_chain_ctx;
    k.ul_root_mic_ctx = mesh(k.ul_root_chain_ctx, vantri_fw::kMicDiversifier);
    k.ul_root_ctr_ctx = mesh(k.ul_root_chain_ctx, vantri_fw::kCipherDiversifier);

    for (uint32_t i = 0; i < (m->crypto_iter_ul >> 8); ++i)
        stepChain(k.ul_chain_ctx);
    k.ul_mic_ctx = mesh(k.ul_chain_ctx, vantri_fw::kMicDiversifier);
    k.ul_ctr_ctx = mesh(k.ul_chain_ctx, vantri_fw::kCipherDiversifier);

    positionDownlinkChain(*m);
    m->key_ctx_ready = true;
}

void update_crypto_iter(vantri_dev_model& dev, uint32_t n)
{
    dev.crypto_iter_dl = n & kCryptoIterMask;
    if (!dev.key_ctx_ready)
        check_keys_ctx(&dev); // derives the downlink chain at the new iterator too
    else
        positionDownlinkChain(dev);
}

bool check_crc(vantri_dev_model& dev, ultr_model& u)
{
    if (dev.vantri_ver <= 4)
        return checkXteaCrc(dev, u);
    if (dev.no_key)
        return true;
    if (u.generation == 1)
        return checkMagmaCrc(dev, u);
    return checkMicAndDecipher(dev, u);
}

bool check_crc(vantri_dev_model& dev, ultr& u) { return check_crc(dev, u.get_mutable_model()); }

void decode(const vantri_dev_model& dev, ultr_model& u)
{
    if (dev.no_key)
        return;
    uint8_t head[8] = {};
    const int n = qMin(u.payload.size(), 8);
    std::memcpy(head, u.payload.constData(), size_t(n));
    xteaDecipherHead(dev, head);
    std::memcpy(u.payload.data(), head, size_t(n));
}

void decode(const vantri_dev_model& dev, ultr& u) { decode(dev, u.get_mutable_model()); }

bool encode(vantri_dev_model& dev, dltr& d)
{
    ultr_model& p = d.get_mutable_model();
    if (dev.vantri_ver >= 5)
        return encodeMagma(dev, p);
    encodeXteaStream(dev, p);
    return false;
}
