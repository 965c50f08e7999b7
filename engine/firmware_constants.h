#pragma once
// Fixed values of the Vantri radio protocol that the server shares with the devices'
// firmware. Every keyed device derives its MAC subkeys, key chains and downlink preamble
// from exactly these bytes: changing any of them silences every device in the field.
#include <cstdint>

namespace vantri_fw {

// Byte XORed into the last byte of a MAC subkey when the shifted-out top bit was 1.
// Deliberately not the 0x1B of the published Magma MAC.
constexpr uint8_t kMacConstant = 0x87;

// Diversifiers of the key meshing; each is repeated four times as the counter-mode IV.
constexpr uint8_t kMicDiversifier = 0x5A;    // integrity-code contexts, uplink chain root
constexpr uint8_t kCipherDiversifier = 0xC3; // cipher contexts, downlink chain root
constexpr uint8_t kStepDiversifier = 0x96;   // one chain step (256 crypto iterations)

// Starting state of the downlink preamble generator (only used when it is asked with seed 0).
constexpr uint32_t kPreambleInitialState = 0x6A09E667u;

} // namespace vantri_fw
