// The physical limit of storing uplinks: a standalone writer of exactly one uplink's rows
// per uplink, on the real schema and connection settings of the plugin (its indexes,
// journal, synchronous mode and page cache), with nothing of the server around it:
//   - the radio packet's row and its application message's row in "messages" (type 1 and
//     type 3, through all six message indexes), and
//   - the device's row in "radiomodems" updated with what an uplink changes (the time of the
//     last uplink and the per-station entry).
// Statements are prepared once and bound per row; one transaction holds N uplinks, timed in
// wall-clock time from BEGIN to the end of COMMIT (its syncs included). The server's
// stored-uplink rate at the same transaction size and table size is measured against it.
//
// Cases: stored rows (0, 1M, 5M) x uplinks per transaction (2,500, 5,000, 10,000); the
// lists can be set with TARVEX_BENCH_WRITER_ROWS and TARVEX_BENCH_WRITER_BATCHES (comma
// separated), and TARVEX_BENCH_WRITER_UPLINKS sets the uplinks timed per case (default
// 100,000). Files with stored rows are copies of kept fixtures (bench/support/plugin_store.h).
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <sqlite3.h>
#include <vector>

#include "database.h"
#include "device_row.h"
#include "plugin_store.h"
#include "sqlite_database_direct.h"
#include "transaction_counters.h"
#include "uplink_rows.h"

namespace {

using namespace uplinkrows;

constexpr int kWarmTransactions = 2;

void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        qFatal("%s: %s", sql, error ? error : "?");
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
        qFatal("%s: %s", sql, sqlite3_errmsg(db));
    return st;
}

void stepOnce(sqlite3* db, sqlite3_stmt* st)
{
    if (sqlite3_step(st) != SQLITE_DONE)
        qFatal("step: %s", sqlite3_errmsg(db));
    sqlite3_reset(st);
}

// The devices the uplinks belong to, as the server keeps them after their first uplink.
void storeDevices(sqlite3* db)
{
    exec(db, "BEGIN");
    sqlite3_stmt* st = prepare(db, "INSERT OR IGNORE INTO radiomodems (id, vantri_ver, key, latitude, longitude, "
                                   "geo_prec, dl_mode, ul_bitrates, dl_bitrates) VALUES (?, 4, '', 0, 0, 0, 4, ?, ?)");
    const QByteArray ul = device_row::phys_text({vantri_phy_channel_t(21), vantri_phy_channel_t(24)});
    const QByteArray dl = device_row::phys_text({vantri_phy_channel_t(0), vantri_phy_channel_t(1)});
    for (quint32 id = 0; id < kDevices; ++id) {
        sqlite3_bind_int(st, 1, int(id));
        sqlite3_bind_text(st, 2, ul.constData(), ul.size(), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, dl.constData(), dl.size(), SQLITE_STATIC);
        stepOnce(db, st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
}

class UplinkWriter {
public:
    UplinkWriter(sqlite3* db, qint64 first_uplink) : db_(db), n_(first_uplink)
    {
        insert_ = prepare(db, "INSERT INTO main.messages (modem_id, station_id, time_detected, time_saved, iterator, "
                              "payload, snr, rssi, freq, phy, type, comment) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
        update_ = prepare(db, "UPDATE radiomodems SET ul_lasttime=?, bs_data=? WHERE id=?");
    }
    ~UplinkWriter()
    {
        sqlite3_finalize(insert_);
        sqlite3_finalize(update_);
    }

    void transaction(int uplinks)
    {
        exec(db_, "BEGIN");
        for (int i = 0; i < uplinks; ++i, ++n_)
            writeUplink();
        exec(db_, "COMMIT");
    }

private:
    void writeUplink()
    {
        writeMessage(packet(n_), 1);
        writeMessage(message(n_), 3);
        const QByteArray bs_data = device_row::bs_data_text(stations(n_));
        sqlite3_bind_int64(update_, 1, second(n_));
        sqlite3_bind_text(update_, 2, bs_data.constData(), bs_data.size(), SQLITE_STATIC);
        sqlite3_bind_int(update_, 3, int(modem(n_)));
        stepOnce(db_, update_);
    }

    void writeMessage(const QByteArray& payload, int type)
    {
        sqlite3_bind_int(insert_, 1, int(modem(n_)));
        sqlite3_bind_int(insert_, 2, int(kStation));
        sqlite3_bind_int64(insert_, 3, second(n_));
        sqlite3_bind_int64(insert_, 4, second(n_));
        sqlite3_bind_int(insert_, 5, iterator(n_));
        sqlite3_bind_blob(insert_, 6, payload.constData(), payload.size(), SQLITE_STATIC);
        sqlite3_bind_int(insert_, 7, 10);
        sqlite3_bind_int(insert_, 8, -110);
        sqlite3_bind_int(insert_, 9, 868800000);
        sqlite3_bind_int(insert_, 10, 21);
        sqlite3_bind_int(insert_, 11, type);
        sqlite3_bind_text(insert_, 12, "", 0, SQLITE_STATIC);
        stepOnce(db_, insert_);
    }

    sqlite3* db_;
    qint64 n_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* update_ = nullptr;
};

// range(0): messages stored before the run; range(1): uplinks per transaction.
void BM_UplinkWriter(benchmark::State& state, qint64 timed_uplinks)
{
    const qint64 stored = state.range(0);
    const int per_transaction = int(state.range(1));
    benchfill::PluginStore store(stored, kFirstSecond);
    sqlite3* db = store.storage->connection()->handle;
    storeDevices(db);
    UplinkWriter writer(db, stored);
    // A running server works with a warm page cache.
    for (int i = 0; i < kWarmTransactions; ++i)
        writer.transaction(per_transaction);

    const qint64 transactions = std::max<qint64>(1, timed_uplinks / per_transaction);
    qint64 wall_ns = 0;
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        for (qint64 t = 0; t < transactions; ++t)
            writer.transaction(per_transaction);
        wall_ns += wall.nsecsElapsed();
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    reportTransactions(state, stored, transactions, per_transaction, wall_ns, "writer_ul_per_s");
}

} // namespace

int main(int argc, char** argv)
{
    const qint64 timed = envList("TARVEX_BENCH_WRITER_UPLINKS", {100000}).front();
    for (qint64 rows : envList("TARVEX_BENCH_WRITER_ROWS", {0, 1000000, 5000000}))
        for (qint64 batch : envList("TARVEX_BENCH_WRITER_BATCHES", {2500, 5000, 10000}))
            benchmark::RegisterBenchmark("BM_UplinkWriter", BM_UplinkWriter, timed)
                ->Args({rows, batch})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
