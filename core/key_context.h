#pragma once
// The cipher state a device engine derives from a device key: plain values that travel
// with the device model. Only the engine's cipher code gives them meaning; here they are
// storage with a fixed layout (56 bytes per context), copied byte for byte.
#include <cstdint>

// One Magma block-cipher context: the work block, the two MAC subkeys and the 256-bit key.
struct magma_ctx {
    uint8_t work[8] = {};
    uint8_t k1[8] = {};
    uint8_t k2[8] = {};
    uint8_t key[32] = {};
};

// The 13 contexts of one device: the master context and the uplink and downlink key chains
// with their working contexts. Not valid until the engine has derived them
// (vantri_dev_model::key_ctx_ready).
struct vantri_key_ctx {
    magma_ctx master_ctx;
    magma_ctx ul_chain_ctx;
    magma_ctx ul_mic_ctx;
    magma_ctx ul_ctr_ctx;
    magma_ctx prev_ul_chain_ctx;
    magma_ctx prev_ul_mic_ctx;
    magma_ctx prev_ul_ctr_ctx;
    magma_ctx ul_root_chain_ctx;
    magma_ctx ul_root_mic_ctx;
    magma_ctx ul_root_ctr_ctx;
    magma_ctx dl_chain_ctx;
    magma_ctx dl_mic_ctx;
    magma_ctx dl_ctr_ctx;
};
