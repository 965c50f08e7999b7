// Speed of the device catalogue at operator scale: the start-up load of every device (each
// heard by three stations), a batch of device updates in one transaction, a filtered device
// count and the per-command client look-up. 200,000 devices by default
// (TARVEX_BENCH_DEVICES sets another number). Goals: the start-up load under 10 s for
// 200,000 devices, 20,000 device updates/s, 2,000 client look-ups/s.
#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

#include "iclient_repository.h"
#include "idev_repository.h"
#include "sqlite_database_direct.h"
#include "storage_instance.h"

namespace {

// An unset variable, text that atoi cannot read (it yields 0), zero and negative numbers all fall
// back to 200,000, so the count is positive whatever the environment holds.
int device_count()
{
    const char* env = std::getenv("TARVEX_BENCH_DEVICES");
    const int n = env ? std::atoi(env) : 0;
    return n > 0 ? n : 200000;
}

// Builds the record from the id alone, so a later call with the same id gives the same values. Id
// 10, for instance, gets hardware type "meter-3" (10 % 7 = 3), a last uplink time of 1700000010
// and key bytes starting 10, 11, 12.
vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.vantri_ver = 5;
    d.hw_type = QStringLiteral("meter-%1").arg(id % 7);
    d.protocol = QStringLiteral("water");
    d.ul_lasttime = QDateTime::fromSecsSinceEpoch(1700000000 + id);
    // The cast keeps the low eight bits, so key bytes wrap: id 250 runs 250 to 255 and then goes
    // on from 0.
    for (int i = 0; i < vantri_dev_model::key_size; ++i)
        d.key[static_cast<std::size_t>(i)] = static_cast<quint8>(id + i);
    for (quint32 bs : {11u, 12u, 13u}) {
        vantri_dev_model::bs_state s;
        s.bs_id = bs;
        s.rating = 100;
        s.aver_rssi = -101.5f;
        s.last_hb_ts = QDateTime::fromSecsSinceEpoch(1700000000);
        d.bs_data.insert(bs, s);
    }
    return d;
}

// Members are destroyed in reverse order, so the repositories and the storage let go before the
// temporary directory with the database file is removed. Keep dir first.
struct Store {
    QTemporaryDir dir;
    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IDevRepository> devices;
    std::shared_ptr<IClientRepository> clients;
    int count = 0;

    Store()
    {
        QSettings ini(dir.filePath("bench.ini"), QSettings::IniFormat);
        ini.setValue("SQLITE_CONNECTION/DATABASE", dir.filePath("bench.db3"));
        storage = std::dynamic_pointer_cast<SqliteDatabaseDirect>(open_storage_instance(ini));
        devices = storage->CreateDevRepository({client_model{"admin", 1, client_model::admin}});
        clients = storage->CreateClientRepository();
        count = device_count();
        // The whole fill is one transaction; otherwise each write would be committed by itself,
        // which is far slower at this row count.
        storage->BeginTransaction();
        for (int id = 1; id <= count; ++id) {
            const vantri_dev_model d = device(static_cast<quint32>(id));
            devices->CreateDevice(d);
            devices->UpdateDevice(d);
        }
        // The keys run from key-0 to key-99, the same range BM_ClientLookup cycles through, so the
        // two must change together.
        for (int c = 0; c < 100; ++c)
            clients->AddOrUpdateClientInfo(QStringLiteral("key-%1").arg(c), client_model::user, {c + 1, c + 2}, {});
        storage->CommitTransaction();
    }
};

// The static is built on the first call and then shared, so the costly fill happens once even
// though the library may call a benchmark function several times. Each benchmark calls this before
// its timing loop, which keeps the fill out of the measured time.
Store& store()
{
    static Store s;
    return s;
}

void BM_LoadAllDevices(benchmark::State& state)
{
    Store& s = store();
    for (auto _ : state) {
        auto all = s.devices->GetAllDevices();
        benchmark::DoNotOptimize(all);
    }
    // Counts devices rather than loads: three passes over 200,000 devices report 600,000 items, so
    // the rate reads as devices per second.
    state.SetItemsProcessed(state.iterations() * s.count);
}
// The fixed three iterations stop the library from searching for a count of its own, since one
// pass already reads the whole catalogue.
BENCHMARK(BM_LoadAllDevices)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UpdateDevicesInOneTransaction(benchmark::State& state)
{
    Store& s = store();
    const int batch = 5000;
    quint32 next = 1;
    for (auto _ : state) {
        // Begin and commit are inside the timed loop, so the rate includes the cost of making a
        // batch of 5,000 durable, not just the updates.
        s.storage->BeginTransaction();
        for (int i = 0; i < batch; ++i) {
            s.devices->UpdateDevice(device(next));
            // Keeps ids within 1 to count, the range the fill created: with 200,000 devices, 5000
            // is followed by 5001 and 200000 by 1. With fewer than 5,000 devices a batch comes
            // round to the same device again.
            next = next % static_cast<quint32>(s.count) + 1;
        }
        s.storage->CommitTransaction();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UpdateDevicesInOneTransaction)->Unit(benchmark::kMillisecond);

void BM_CountDevicesByType(benchmark::State& state)
{
    Store& s = store();
    for (auto _ : state) {
        int total = 0;
        // device() gives "meter-3" to ids whose remainder by 7 is 3, which is 28,572 of the
        // default 200,000. The count comes back through the pointer to total.
        s.devices->GetDevices({}, QStringLiteral("meter-3"), {}, {}, {}, {}, 0, 0, 0, 0, 0, &total, nullptr,
                              nullptr);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_CountDevicesByType)->Unit(benchmark::kMillisecond);

void BM_ClientLookup(benchmark::State& state)
{
    Store& s = store();
    int n = 0;
    for (auto _ : state) {
        // The remainder keeps each look-up on a key that was stored. Building the key string is
        // part of the measured time.
        auto found = s.clients->GetClient({QStringLiteral("key-%1").arg(n++ % 100)});
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientLookup);

} // namespace

BENCHMARK_MAIN();
