// Speed of the two hot storage paths, in wall-clock time (a commit's sync waits count): a
// batch of 5,000 uplinks inserted in one transaction, into an empty table and into one of
// 10 million rows, and the duplicate test against 10 million rows (TARVEX_BENCH_ROWS sets
// another size). Goals: 100,000 rows/s empty, 50,000 rows/s at 10 million rows, 20,000
// lookups/s at 10 million rows. Beside them, the cost of a commit itself: a transaction of one
// uplink.
//
// The large table is built once and kept as a fixture file (see bench/support/message_fill.h);
// each benchmark works on its own copy.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <list>
#include <memory>
#include <random>

#include "iultr_repository.h"
#include "plugin_store.h"
#include "sqlite_database_direct.h"

namespace {

const qint64 base_time = 1700000000;

qint64 table_rows()
{
    const QByteArray env = qgetenv("TARVEX_BENCH_ROWS");
    return env.isEmpty() ? 10000000 : env.toLongLong();
}

struct Store {
    benchfill::PluginStore plugin;
    std::shared_ptr<SqliteDatabaseDirect>& storage = plugin.storage;
    std::shared_ptr<IUltrRepository> repo;

    // A store on an empty file, or on a copy of the fixture holding `rows` messages.
    explicit Store(qint64 rows = 0) : plugin(rows, base_time)
    {
        repo = storage->CreateUltrRepository({client_model{"admin", 1, client_model::admin}});
    }
};

ultr_model uplink(quint32 modem, qint64 n)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = 7;
    m.iterator = static_cast<quint32>(n & 31);
    m.payload = QByteArray::number(n).rightJustified(12, '0');
    m.time_detected = QDateTime::fromSecsSinceEpoch(base_time + n / 10, Qt::UTC);
    m.time_saved = m.time_detected;
    m.snr = 10;
    m.rssi = -110;
    m.freq = 868800000;
    m.phy = static_cast<vantri_phy_channel_t>(21);
    m.type = EntryType::UL_Uniq;
    return m;
}

std::list<ultr_model> next_batch(qint64& n)
{
    std::list<ultr_model> batch;
    for (int i = 0; i < 5000; ++i, ++n)
        batch.push_back(uplink(static_cast<quint32>(n % 100000), n));
    return batch;
}

void insert(Store& store, const std::list<ultr_model>& batch)
{
    store.storage->BeginTransaction();
    store.repo->AddMessages(batch);
    store.storage->CommitTransaction();
}

// One batch of 5,000 uplinks per iteration, each in its own transaction, into a table that
// already holds state.range(0) messages (it grows by 5,000 per iteration). The rate is
// wall-clock time from BEGIN to the end of COMMIT. Ten batches go first untimed: a running
// server works with a warm page cache.
void BM_BatchInsert5000(benchmark::State& state)
{
    Store store(state.range(0));
    qint64 n = state.range(0);
    for (int warm = 0; warm < 10; ++warm)
        insert(store, next_batch(n));
    qint64 wall_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::list<ultr_model> batch = next_batch(n);
        state.ResumeTiming();
        QElapsedTimer wall;
        wall.start();
        insert(store, batch);
        wall_ns += wall.nsecsElapsed();
    }
    state.SetItemsProcessed(state.iterations() * 5000);
    state.counters["rows/s"] = double(state.iterations() * 5000) / (double(wall_ns) / 1e9);
    state.counters["stored rows"] = double(state.range(0));
}
BENCHMARK(BM_BatchInsert5000)->Arg(0)->Arg(1000000)->Arg(table_rows())->Unit(benchmark::kMillisecond)
    ->Iterations(40)->UseRealTime();

// One uplink per transaction: what a commit itself costs, its journal written and synced, the
// database written and synced, the journal emptied and that synced. Wall-clock time per commit.
void BM_CommitOfOneUplink(benchmark::State& state)
{
    Store store;
    qint64 n = 0;
    for (int warm = 0; warm < 10; ++warm, ++n)
        insert(store, {uplink(static_cast<quint32>(n % 100000), n)});
    for (auto _ : state) {
        state.PauseTiming();
        const std::list<ultr_model> one{uplink(static_cast<quint32>(n % 100000), n)};
        ++n;
        state.ResumeTiming();
        insert(store, one);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitOfOneUplink)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DuplicateLookup(benchmark::State& state)
{
    static Store store(table_rows());
    const qint64 rows = table_rows();
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<qint64> pick(0, rows * 2);
    qint64 duplicates = 0;
    qint64 lookups = 0;
    QElapsedTimer wall;
    wall.start();
    for (auto _ : state) {
        const qint64 n = pick(rng); // half of them stored, half beyond the table
        duplicates += store.repo->IsMessageUniq(uplink(static_cast<quint32>(n % 100000), n)) ? 0 : 1;
        ++lookups;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lookups/s"] = double(lookups) / (double(wall.nsecsElapsed()) / 1e9);
    state.counters["stored rows"] = static_cast<double>(rows);
    state.counters["duplicates"] = static_cast<double>(duplicates);
}
BENCHMARK(BM_DuplicateLookup)->MinTime(3.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
