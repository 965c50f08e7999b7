// Uplinks into one SQLite file by one instance and by two instances of the real program on the
// same file (`-i 2 -n 0` and `-i 2 -n 1`, each taking its own devices: the even and the odd
// modem ids), in one run on loopback with a throwaway broker. Each sitting starts from a fresh
// file holding 10,000 keyed devices; N station uplinks of all of them are published as fast as
// the broker takes them, and the rate runs from the first publication until every one is an
// application message in the file. Reports:
// - one_ul_per_s, two_ul_per_s: the two sittings' rates;
// - two_over_one: the second over the first (goal: at least 1.5);
// - one_lost, two_lost: uplinks that never reached the file (goal: 0).
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1) and TARVEX_BINARY_DIR (where tarvex and its
// plugin are); bench/e2e/instances_run.sh sets them up. TARVEX_BENCH_UPLINKS sets N (default
// 100,000).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_amqp.h"
#include "env_number.h"
#include "keyed_fleet.h"
#include "load_average.h"
#include "server_links.h"
#include "sqlite_scalar.h"
#include "stored_uplinks.h"
#include "tarvex_process.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr quint32 kDevices = 10000;
// Uplinks before the measured ones, a pair at a time (one device of each instance), until each
// instance has stored its one of a pair: then both consume.
constexpr int kWarmUpSerials = 200;

const QByteArray kStationExchange = "amq.topic";
const KeyedFleet kFleet{0x00400000, kDevices, 503};

struct Sitting {
    double seconds = 0;
    qint64 stored = 0;
};

ServerLinks linksOf(int instances)
{
    const QByteArray tag = "bench_instances" + QByteArray::number(instances);
    return ServerLinks{kStationExchange, "uplink.bench", kFleet.station, tag + "_station_hb", tag + "_api",
                       tag + ".cmd", tag + "_replies"};
}

// Waits until one pair of warm-up uplinks (a device of each instance) is stored whole: every
// instance consumes by then. Ends the benchmark when they never do.
void waitForConsumers(const QUrl& url, const QList<QByteArray>& bodies, const QString& databaseFile, qint64 baseRow)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databaseFile.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(databaseFile));
    sqlite3_busy_timeout(db, 10000);
    const QByteArray stored =
        "SELECT count(*) FROM messages WHERE type=3 AND rowid > " + QByteArray::number(baseRow) + " AND modem_id = ?";
    BenchAmqp amqp(url);
    bool ready = false;
    for (int serial = 0; serial + 1 < kWarmUpSerials && !ready; serial += 2) {
        amqp.publish(kStationExchange, "uplink.bench", bodies[serial]);
        amqp.publish(kStationExchange, "uplink.bench", bodies[serial + 1]);
        for (int wait = 0; wait < 20 && !ready; ++wait) {
            QThread::msleep(100);
            ready = sqliteScalar(db, stored.constData(), kFleet.firstModem + quint32(serial)) > 0 &&
                    sqliteScalar(db, stored.constData(), kFleet.firstModem + quint32(serial) + 1) > 0;
        }
    }
    sqlite3_close(db);
    if (!ready)
        qFatal("the instances never stored their warm-up uplinks");
}

// `instances` instances of the program on one fresh file take uplinks [kWarmUpSerials,
// kWarmUpSerials + n) published flat out.
Sitting sitting(int instances, const QUrl& url, const QList<QByteArray>& bodies, int n)
{
    QTemporaryDir dir;
    const ServerLinks links = linksOf(instances);
    const QString databaseFile = dir.path() + "/0/tarvex.db3";
    std::vector<std::unique_ptr<TarvexProcess>> servers;
    for (int k = 0; k < instances; ++k) {
        const QString own = dir.path() + "/" + QString::number(k);
        QDir().mkpath(own);
        QString ini = links.ini(own, links.apiExchange + "_uplink", links.apiExchange + "_commands", "INFORM");
        // One file for all, as the instances of one network keep it.
        ini.replace(own + "/tarvex.db3", databaseFile).replace(own + "/backup.db3", dir.path() + "/0/backup.db3");
        servers.push_back(std::make_unique<TarvexProcess>(own, ini));
        if (instances > 1)
            servers.back()->setArguments({"-i", QString::number(instances), "-n", QString::number(k)});
    }
    servers[0]->makeSchema();
    kFleet.store(databaseFile);
    StoredUplinks rows(databaseFile);

    BenchAmqp setup(url);
    links.declareQueues(setup, links.apiExchange + "_relay");
    for (auto& server : servers)
        server->start();
    for (auto& server : servers)
        if (server->httpPort() == 0)
            qFatal("an instance did not start its HTTP API");
    links.waitForServer(url);
    const qint64 warmRow = rows.maxRowid();
    waitForConsumers(url, bodies, databaseFile, warmRow);
    QThread::sleep(2); // the warm-up's last commits
    const qint64 baseRow = rows.maxRowid();

    const auto from = steady::now();
    std::thread publisher([&] {
        BenchAmqp amqp(url);
        for (int k = kWarmUpSerials; k < kWarmUpSerials + n; ++k)
            amqp.publish(kStationExchange, links.uplinkKey, bodies[k]);
    });
    const auto [seconds, stored] = rows.waitForAll(baseRow, n, from);
    publisher.join();
    for (auto& server : servers)
        server->stop();
    for (const QByteArray& q : {links.replies, links.stationAnswers, links.apiExchange + "_relay"})
        setup.deleteQueue(q);
    std::printf("%d instance(s): %lld of %d uplinks stored in %.2f s, %.0f/s (load %s)\n", instances,
                static_cast<long long>(stored), n, seconds, stored / seconds, qPrintable(loadAverage()));
    return Sitting{seconds, stored};
}

void BM_TwoInstancesOnOneFile(benchmark::State& state)
{
    const int n = envNumber("TARVEX_BENCH_UPLINKS", 100000);
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    // Built before any clock runs.
    const QList<QByteArray> bodies = kFleet.uplinks(kWarmUpSerials + n);
    for (auto _ : state) {
        const Sitting one = sitting(1, url, bodies, n);
        const Sitting two = sitting(2, url, bodies, n);
        state.SetIterationTime(one.seconds + two.seconds);
        state.counters["uplinks"] = n;
        state.counters["one_ul_per_s"] = one.stored / one.seconds;
        state.counters["two_ul_per_s"] = two.stored / two.seconds;
        state.counters["two_over_one"] = (two.stored / two.seconds) / (one.stored / one.seconds);
        state.counters["one_lost"] = double(n - one.stored);
        state.counters["two_lost"] = double(n - two.stored);
    }
}

BENCHMARK(BM_TwoInstancesOnOneFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
