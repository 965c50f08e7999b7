// Speed of the two hot storage paths: a batch of 5,000 uplinks inserted in one
// transaction, and the duplicate test against a large messages table (10 million rows by
// default; TARVEX_BENCH_ROWS sets another size). Goals: 100,000 rows/s and 20,000
// lookups/s.
#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>

#include <list>
#include <memory>
#include <random>

#include "database.h"
#include "iultr_repository.h"
#include "sqlite_database_direct.h"
#include "storage_instance.h"

namespace {

const qint64 base_time = 1700000000;

struct Store {
    QTemporaryDir dir;
    std::shared_ptr<SqliteDatabaseDirect> storage;
    std::shared_ptr<IUltrRepository> repo;

    Store()
    {
        QSettings ini(dir.filePath("bench.ini"), QSettings::IniFormat);
        ini.setValue("SQLITE_CONNECTION/DATABASE", dir.filePath("bench.db3"));
        storage = std::dynamic_pointer_cast<SqliteDatabaseDirect>(open_storage_instance(ini));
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
    m.time_detected = QDateTime::fromSecsSinceEpoch(base_time + n / 10);
    m.time_saved = m.time_detected;
    m.snr = 10;
    m.rssi = -110;
    m.freq = 868800000;
    m.phy = static_cast<vantri_phy_channel_t>(21);
    m.type = EntryType::UL_Uniq;
    return m;
}

// Stores `count` rows shaped like uplink(n) for n = 0 .. count-1 in one statement.
void prefill(Store& store, qint64 count)
{
    if (count <= 0)
        return;
    // Built by concatenation: "%012d" must not meet QString::arg.
    const QString fill =
        "INSERT INTO messages (modem_id, station_id, time_detected, time_saved, iterator, payload, snr, rssi, "
        "freq, phy, type, comment) WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM c WHERE n < "
        + QString::number(count - 1) + ") SELECT n % 100000, 7, " + QString::number(base_time) + " + n / 10, "
        + QString::number(base_time)
        + " + n / 10, n & 31, CAST(printf('%012d', n) AS BLOB), 10, -110, 868800000, 21, 1, '' FROM c";
    store.storage->BeginTransaction();
    if (!store.storage->connection()->exec(fill))
        qFatal("filling the messages table failed: %s", qPrintable(store.storage->connection()->errmsg()));
    store.storage->CommitTransaction();
}

// One batch of 5,000 uplinks in one transaction, into a table that already holds
// state.range(0) messages (it grows by 5,000 per iteration).
void BM_BatchInsert5000(benchmark::State& state)
{
    Store store;
    prefill(store, state.range(0));
    qint64 n = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        std::list<ultr_model> batch;
        for (int i = 0; i < 5000; ++i, ++n)
            batch.push_back(uplink(static_cast<quint32>(n % 100000), n));
        state.ResumeTiming();
        store.storage->BeginTransaction();
        store.repo->AddMessages(batch);
        store.storage->CommitTransaction();
    }
    state.SetItemsProcessed(state.iterations() * 5000);
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * 5000),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchInsert5000)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(20);

qint64 table_rows()
{
    const QByteArray env = qgetenv("TARVEX_BENCH_ROWS");
    return env.isEmpty() ? 10000000 : env.toLongLong();
}

void BM_DuplicateLookup(benchmark::State& state)
{
    static Store store;
    static const qint64 rows = [] {
        const qint64 count = table_rows();
        prefill(store, count);
        return count;
    }();
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<qint64> pick(0, rows * 2);
    qint64 duplicates = 0;
    for (auto _ : state) {
        const qint64 n = pick(rng); // half of them stored, half beyond the table
        duplicates += store.repo->IsMessageUniq(uplink(static_cast<quint32>(n % 100000), n)) ? 0 : 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
    state.counters["stored rows"] = static_cast<double>(rows);
    state.counters["duplicates"] = static_cast<double>(duplicates);
}
BENCHMARK(BM_DuplicateLookup)->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
