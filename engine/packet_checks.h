#pragma once
// Device-side packet security over the device model: the uplink checks (CRC-8 after XTEA up
// to revision 4, Magma counter mode with a 24-bit integrity code and two 20-bit key chains
// from revision 5), the derivation of the key chains and the downlink enciphering.
// VantriDev calls these on its live model from the main thread. Invariants: a failed check
// leaves the packet and the device state as they were (only the time of a failed full
// scan is recorded); crypto iterators never leave the 20-bit range, so no value can make
// a chain step more than 4095 times.
#include <cstdint>

class vantri_dev_model;
struct ultr_model;
class ultr;
class dltr;

namespace packet_checks {
constexpr uint32_t kCryptoIterMask = 0xFFFFF;   // 20-bit crypto iterators
constexpr int kWorkBufferSize = 400;            // largest checkable payload (399 with a MIC)
constexpr int kMicBlockSize = 9;                // header byte + 8 payload bytes
constexpr int kSearchSteps = 100;               // chain positions tried for a usual packet
constexpr int kFullScanSteps = 8192;            // ... for a device silent for days
constexpr int64_t kRecentWindowMs = 10000;
constexpr int64_t kFullScanSilenceMs = 259200000; // 3 days without a passed check
constexpr int64_t kFullScanIntervalMs = 86400000; // at most one failed full scan a day
} // namespace packet_checks

// Checks one uplink of generation 1 or 2; when it passes, its payload becomes the plain
// payload (and, with an integrity code, the header fields are filled in). False: drop it.
bool check_crc(vantri_dev_model& dev, ultr_model& u);
bool check_crc(vantri_dev_model& dev, ultr& u);

// Deciphers an uplink of generation 0 without checking it.
void decode(const vantri_dev_model& dev, ultr_model& u);
void decode(const vantri_dev_model& dev, ultr& u);

// Derives every key context from the key and both crypto iterators (masked to 20 bits)
// and sets key_ctx_ready.
void check_keys_ctx(vantri_dev_model* m);

// The device reported its downlink iterator: reposition the downlink chain at n.
void update_crypto_iter(vantri_dev_model& dev, uint32_t n);

// Enciphers one downlink packet for the device. True when the device state changed (the
// downlink iterator moved) and the device must be saved.
bool encode(vantri_dev_model& dev, dltr& d);
