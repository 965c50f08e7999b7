// Speed of the radio security layer: raw Magma blocks, the uplink check on the direct path
// (the whole network's uplink load passes through it; goal: under 2 us per uplink on one
// core) and the 100-step chain search.
//
// Run (from the repository root):
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON && cmake --build build-bench -j3 --target bench_crypto && ./build-bench/bench/crypto/bench_crypto
#include "magma.h"
#include "packet_checks.h"

#include "device_sim.h"

#include "clock.h"
#include "ultr_model.h"
#include "vantri_dev_model.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int64_t kNow = 1800000000000;
constexpr uint32_t kModem = 0x6F1234;

sectest::DeviceSim::Key benchKey()
{
    sectest::DeviceSim::Key k;
    for (int i = 0; i < 32; ++i)
        k[size_t(i)] = uint8_t(0x3C + 11 * i);
    return k;
}

vantri_dev_model keyedDevice(uint32_t ulIter)
{
    vantri_dev_model m;
    m.modem_id = kModem;
    m.vantri_ver = 5;
    const auto k = benchKey();
    std::copy(k.begin(), k.end(), m.key.begin());
    m.crypto_iter_ul = ulIter;
    m.last_mic_success_ms = kNow - 60000; // recent: no full scan
    check_keys_ctx(&m);
    return m;
}

void BM_MagmaBlock(benchmark::State& state)
{
    magma_ctx ctx;
    const auto key = benchKey();
    Magma_Init(&ctx, key.data());
    for (auto _ : state) {
        Magma_ECB_enc(&ctx, ctx.work);
        benchmark::DoNotOptimize(ctx.work);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = blocks");
}
BENCHMARK(BM_MagmaBlock);

// A revision-5 generation-2 uplink one iteration ahead in the same chain position.
void BM_CheckCrcDirectPath(benchmark::State& state)
{
    tarvex::FixedClockScope clock(kNow);
    sectest::DeviceSim sim(kModem, benchKey());
    vantri_dev_model dev = keyedDevice(0x105);
    const ultr_model sent = sim.micUplink(0x106, 0x40, QByteArray::fromHex("0102030405060708"));
    for (auto _ : state) {
        dev.crypto_iter_ul = 0x105;
        ultr_model u = sent;
        const bool ok = check_crc(dev, u);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("check failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckCrcDirectPath);

// The device moved on by 100 chain positions: the search matches at its last step.
void BM_Search100Hit(benchmark::State& state)
{
    tarvex::FixedClockScope clock(kNow);
    sectest::DeviceSim sim(kModem, benchKey());
    const vantri_dev_model start = keyedDevice(0x105);
    const ultr_model sent = sim.micUplink(0x105 + 100 * 256 + 1, 0x40, QByteArray::fromHex("0102030405060708"));
    for (auto _ : state) {
        vantri_dev_model dev = start;
        ultr_model u = sent;
        const bool ok = check_crc(dev, u);
        benchmark::DoNotOptimize(ok);
        if (!ok)
            state.SkipWithError("search failed");
    }
}
BENCHMARK(BM_Search100Hit)->Unit(benchmark::kMicrosecond);

// A packet that matches nowhere: both passes of 100 steps run to the end.
void BM_Search100Miss(benchmark::State& state)
{
    tarvex::FixedClockScope clock(kNow);
    sectest::DeviceSim sim(kModem, benchKey());
    vantri_dev_model dev = keyedDevice(0x105);
    ultr_model sent = sim.micUplink(0x106, 0x40, QByteArray::fromHex("0102030405060708"));
    sent.crypto_mic ^= 1;
    for (auto _ : state) {
        ultr_model u = sent;
        const bool ok = check_crc(dev, u);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Search100Miss)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
