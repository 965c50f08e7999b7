// Radio engine throughput and memory: 100,000 registered devices and 1,000 stations,
// 500,000 distinct single-packet revision-5 uplinks spread over the devices, each heard by
// two stations (1,000,000 receptions), through VantriMan::handle_ultr and the queue pass (checks, copy folding,
// signal state, the device's protocol engine, message assembly and the save batches).
// The devices carry no key here, so the cipher cost (see bench_crypto) is left out.
//
//   cmake -S . -B build-radio-rel -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_BENCH=ON
//   cmake --build build-radio-rel -j3 --target bench_engine && build-radio-rel/bench/engine/bench_engine
//
// Rates count distinct packets (a copy heard by a second station is no new uplink).
// BM_CopyWindow: heap bytes the 120 s copy window holds per first hearing (the heap in use
// while the window is full, less the heap in use once it has expired).
// Goals: at least 100,000 uplinks/s on one core; at most 4 KiB per idle registered device;
// at most 100 bytes per uplink in the copy window.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <fstream>
#include <malloc.h>
#include <list>
#include <string>

#include "clock.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

constexpr quint32 kDevices = 100000;
constexpr quint32 kStations = 1000;
constexpr qint64 kUplinks = 1000000;
constexpr qint64 kStart = 1700000000000;

// Resident memory of the process in bytes (Linux).
double residentBytes()
{
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return double(resident) * 4096.0;
}

std::list<bs_model> stations()
{
    std::list<bs_model> out;
    for (quint32 id = 1; id <= kStations; ++id) {
        bs_model m;
        m.bs_id = id;
        m.online_status = 1;
        m.dl_status = 1;
        out.push_back(m);
    }
    return out;
}

std::list<vantri_dev_model> devices()
{
    std::list<vantri_dev_model> out;
    for (quint32 i = 0; i < kDevices; ++i) {
        vantri_dev_model m;
        m.modem_id = 0x100000 + i;
        m.vantri_ver = 5;
        m.no_key = true;
        m.ul_base_freq = m.dl_base_freq = 868800000;
        m.prot_model.dl_mode = vantri_mode_t::OFF;
        out.push_back(m);
    }
    return out;
}

ultr uplink(quint32 modem, quint32 station, quint8 iter, qint64 nowMs)
{
    ultr u;
    ultr_model& m = u.get_mutable_model();
    m.generation = 2;
    m.modem_id = modem;
    m.station_id = station;
    m.iterator = iter;
    m.payload = QByteArray(8, char(iter));
    m.snr = float(5 + station % 7);
    m.rssi = -110;
    m.phy = UL_DBPSK_50_PROT_D;
    m.freq = 868800000;
    m.time_detected = m.time_saved = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC);
    return u;
}

void BM_Registry(benchmark::State& state)
{
    tarvex::FixedClockScope clock(kStart);
    for (auto _ : state) {
        const auto st = stations();
        auto devs = devices();
        const double before = residentBytes();
        auto man = std::make_unique<VantriMan>(st, devs, std::list<dlapp_model>{}, dev_clients_t{}, dev_clients_t{},
                                               QList<QString>{}, Shard{}, false, dbman_settings{});
        devs.clear();
        const double after = residentBytes();
        state.counters["bytes_per_idle_device"] = (after - before) / kDevices;
        benchmark::DoNotOptimize(man.get());
    }
}
BENCHMARK(BM_Registry)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Uplinks(benchmark::State& state)
{
    tarvex::FixedClockScope clock(kStart);
    auto man = std::make_unique<VantriMan>(stations(), devices(), std::list<dlapp_model>{}, dev_clients_t{},
                                           dev_clients_t{}, QList<QString>{}, Shard{}, false, dbman_settings{});
    qint64 saved = 0;
    QObject::connect(man.get(), &VantriMan::db_save_set, [&](SaveSet s) { saved += s.messages.size(); });
    for (auto _ : state) {
        qint64 n = 0;
        qint64 packets = 0;
        qint64 nowMs = kStart;
        for (qint64 i = 0; n < kUplinks; ++i, ++packets) {
            const quint32 d = quint32(i % kDevices);
            const quint8 iter = quint8((i / kDevices) & 0x1F);
            const quint32 s1 = 1 + d % kStations;
            const quint32 s2 = 1 + (d + 1) % kStations;
            man->handle_ultr(uplink(0x100000 + d, s1, iter, nowMs));
            man->handle_ultr(uplink(0x100000 + d, s2, iter, nowMs));
            n += 2;
            if ((n & 0x3FFF) == 0) {
                nowMs += 100;  // 100 ms of traffic per 16384 uplinks
                tarvex::Clock::setFixedMs(nowMs);
                QCoreApplication::processEvents();
            }
        }
        state.SetItemsProcessed(packets);
        state.counters["receptions"] = double(n);
    }
    state.counters["packets"] = double(state.items_processed());
    state.counters["packets_per_s"] = benchmark::Counter(double(state.items_processed()), benchmark::Counter::kIsRate);
    state.counters["saved_messages"] = double(saved);
}
BENCHMARK(BM_Uplinks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap bytes in use (glibc), which unlike the resident size drops as soon as memory is freed.
double heapInUse()
{
    return double(mallinfo2().uordblks);
}

void BM_CopyWindow(benchmark::State& state)
{
    tarvex::FixedClockScope clock(kStart);
    auto man = std::make_unique<VantriMan>(stations(), devices(), std::list<dlapp_model>{}, dev_clients_t{},
                                           dev_clients_t{}, QList<QString>{}, Shard{}, false, dbman_settings{});
    for (auto _ : state) {
        // Two distinct packets per device, each heard by two stations: the window holds the
        // first hearing of each packet.
        for (quint8 iter = 0; iter < 2; ++iter)
            for (quint32 d = 0; d < kDevices; ++d) {
                man->handle_ultr(uplink(0x100000 + d, 1 + d % kStations, iter, kStart));
                man->handle_ultr(uplink(0x100000 + d, 1 + (d + 1) % kStations, iter, kStart));
            }
        QCoreApplication::processEvents();
        qint64 held = 0;
        for (quint32 d = 0; d < kDevices; ++d)
            held += man->findDevice(0x100000 + d)->heldUplinks().size();
        const double full = heapInUse();
        tarvex::Clock::setFixedMs(kStart + (VantriDev::kCopyWindowSecs + 1) * 1000);
        man->delete_all_expired();
        const double empty = heapInUse();
        state.counters["held_uplinks"] = double(held);
        state.counters["bytes_per_held_uplink"] = (full - empty) / double(held);
    }
}
BENCHMARK(BM_CopyWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
