#pragma once
// The cipher state a device engine derives from a device key: plain values that travel
// with the device model. Only the engine's cipher code gives them meaning; here they are
// storage with a fixed layout (56 bytes per context), copied byte for byte.
#include <cstdint>
#include <memory>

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

// A device's contexts, made only when something writes them (the engine derives them from the
// key on first use): a context set is 728 bytes and most devices of a large network never
// need one between restarts. Reading one that was never made gives zeroed contexts, as a
// freshly constructed set would be. A copy is deep, so copies share nothing mutable.
class vantri_key_ctx_box {
public:
    vantri_key_ctx_box() = default;
    vantri_key_ctx_box(const vantri_key_ctx_box& o) : ctx(o.ctx ? std::make_unique<vantri_key_ctx>(*o.ctx) : nullptr) {}
    vantri_key_ctx_box(vantri_key_ctx_box&&) noexcept = default;
    vantri_key_ctx_box& operator=(const vantri_key_ctx_box& o)
    {
        if (this != &o)
            ctx = o.ctx ? std::make_unique<vantri_key_ctx>(*o.ctx) : nullptr;
        return *this;
    }
    vantri_key_ctx_box& operator=(vantri_key_ctx_box&&) noexcept = default;

    // The contexts to write: made (zeroed) on first use.
    vantri_key_ctx& get()
    {
        if (!ctx)
            ctx = std::make_unique<vantri_key_ctx>();
        return *ctx;
    }
    const vantri_key_ctx& get() const { return ctx ? *ctx : zeroed(); }
    operator vantri_key_ctx&() { return get(); }
    operator const vantri_key_ctx&() const { return get(); }
    vantri_key_ctx* operator->() { return &get(); }
    const vantri_key_ctx* operator->() const { return &get(); }
    // Back to zeroed contexts, freeing them.
    void reset() { ctx.reset(); }
    bool made() const { return ctx != nullptr; }

private:
    static const vantri_key_ctx& zeroed()
    {
        static const vantri_key_ctx z{};
        return z;
    }

    std::unique_ptr<vantri_key_ctx> ctx;
};
