// The server's own storage path for the rows the standalone writer writes (uplink_rows.h):
// the storage worker (DBMan) writing the engine's save sets through the plugin, loaded as the
// program loads it, with one set of N uplinks (two messages and one device state each) per
// transaction. Set against uplink_writer_bench at the same table and transaction size, it
// shows what the server's storage thread adds to what the schema costs (model conversion,
// statements, the device row's whole update), without the broker or the engine.
//
// Cases: stored rows x uplinks per transaction, as the writer (TARVEX_BENCH_WORKER_ROWS,
// TARVEX_BENCH_WORKER_BATCHES, TARVEX_BENCH_WORKER_UPLINKS; defaults: 0 rows, 2,500 / 5,000
// / 10,000, 100,000 uplinks). Tables with stored rows start from the writer's kept fixtures
// (run uplink_writer_bench first). The plugin is looked for in TARVEX_BINARY_DIR.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <sqlite3.h>

#include "dbman.h"
#include "environment.h"
#include "message_fill.h"
#include "meta_types.h"
#include "save_set.h"
#include "transaction_counters.h"
#include "uplink_rows.h"

namespace {

using namespace uplinkrows;

constexpr int kWarmTransactions = 2;

void storeDevices(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, "
                           "dl_mode) VALUES (?, 4, '', 0, 0, 0, 4)", -1, &st, nullptr);
    for (quint32 id = 0; id < kDevices; ++id) {
        sqlite3_bind_int(st, 1, int(id));
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

ultr row(qint64 n, const QByteArray& payload, EntryType type)
{
    ultr u;
    ultr_model& m = u.get_mutable_model();
    m.modem_id = modem(n);
    m.station_id = kStation;
    m.time_detected = QDateTime::fromSecsSinceEpoch(second(n), Qt::UTC);
    m.time_saved = m.time_detected;
    m.iterator = quint32(iterator(n));
    m.payload = payload;
    m.snr = 10;
    m.rssi = -110;
    m.freq = 868800000;
    m.phy = static_cast<vantri_phy_channel_t>(21);
    m.type = type;
    m.comment = QStringLiteral("");
    return u;
}

vantri_dev_model deviceState(qint64 n)
{
    vantri_dev_model d;
    d.modem_id = modem(n);
    d.vantri_ver = 4;
    d.no_key = true;
    d.prot_model.dl_mode = static_cast<vantri_mode_t>(4);
    d.bs_data = stations(n);
    d.ul_lasttime = QDateTime::fromSecsSinceEpoch(second(n), Qt::UTC);
    return d;
}

SaveSet nextSet(qint64& n, int uplinks)
{
    SaveSet set;
    for (int i = 0; i < uplinks; ++i, ++n) {
        set.messages << row(n, packet(n), EntryType::UL_Uniq) << row(n, message(n), EntryType::ULAPP);
        set.devices.insert(modem(n), deviceState(n));
    }
    return set;
}

// range(0): messages stored before the run; range(1): uplinks per transaction.
void BM_StorageWorker(benchmark::State& state, qint64 timed_uplinks)
{
    const qint64 stored = state.range(0);
    const int per_transaction = int(state.range(1));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.db3"));
    if (stored > 0) {
        const QString fixture = benchfill::fixtureDir() + QStringLiteral("/messages-%1.db3").arg(stored);
        if (!QFile::exists(fixture) || !benchfill::copyFile(fixture, file)) {
            state.SkipWithError("no kept fixture with that many messages: run uplink_writer_bench first");
            return;
        }
    }
    {
        QSettings ini(dir.filePath(QStringLiteral("bench.ini")), QSettings::IniFormat);
        ini.setValue("GENERAL_SETTINGS/LOG_FILE_PATH", dir.filePath(QStringLiteral("main.log")));
        ini.setValue("GENERAL_SETTINGS/LOG_LEVEL", "INFORM");
        ini.setValue("DBMAN/PLUGIN_PATH", qEnvironmentVariable("TARVEX_BINARY_DIR", QStringLiteral(".")));
        ini.setValue("DBMAN/CLEAN_AND_BACKUP_PERIOD_SEC", 86400); // no cleaning during the run
        ini.setValue("SQLITE_CONNECTION/DATABASE", file);
        ini.setValue("SQLITE_CONNECTION/BACKUP_FILE", dir.filePath(QStringLiteral("backup.db3")));
    }
    environment* env = environment::init(dir.filePath(QStringLiteral("bench.ini")), 1, 0);
    std::shared_ptr<IDatabase> storage = env->create_database(); // the schema, on an empty file
    storeDevices(file);
    DBMan worker(storage, *env);

    qint64 n = stored;
    for (int i = 0; i < kWarmTransactions; ++i)
        worker.saveSet(nextSet(n, per_transaction));

    const qint64 transactions = std::max<qint64>(1, timed_uplinks / per_transaction);
    qint64 wall_ns = 0;
    for (auto _ : state) {
        qint64 ns = 0;
        for (qint64 t = 0; t < transactions; ++t) {
            const SaveSet set = nextSet(n, per_transaction);
            QElapsedTimer wall;
            wall.start();
            worker.saveSet(set);
            ns += wall.nsecsElapsed();
        }
        wall_ns += ns;
        state.SetIterationTime(double(ns) / 1e9);
    }
    if (worker.heldWrites() > 0)
        state.SkipWithError("storage refused the writes");
    reportTransactions(state, stored, transactions, per_transaction, wall_ns, "worker_ul_per_s");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tarvex::register_meta_types();
    const qint64 timed = envList("TARVEX_BENCH_WORKER_UPLINKS", {100000}).front();
    for (qint64 rows : envList("TARVEX_BENCH_WORKER_ROWS", {0}))
        for (qint64 batch : envList("TARVEX_BENCH_WORKER_BATCHES", {2500, 5000, 10000}))
            benchmark::RegisterBenchmark("BM_StorageWorker", BM_StorageWorker, timed)
                ->Args({rows, batch})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
