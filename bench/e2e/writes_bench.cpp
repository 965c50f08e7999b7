// Clients' writes from their side, against the real program on loopback with a throwaway
// broker and real SQLite storage: W clients (default 64), each with an API key, a device and a
// station of its own and a reply queue of its own, write one field over the broker, sending the
// next write as soon as the answer to the last is in (one in flight each, as a client that
// reads its own writes back). Reports, each beside the load average:
// - device_writes_per_s, device_p50_ms, device_p99_ms: W clients writing their device's
//   "dl_strength" for S seconds (after a second of warm-up): answered writes per second and the
//   answer latency from publication to the reply's arrival;
// - station_writes_per_s, station_p50_ms, station_p99_ms: the same with their station's
//   "comment";
// - while the W clients write their devices, N station uplinks published flat out:
//   server_ul_per_s from the first publication until every one is an application message in
//   SQLite, relay_per_s the anchor (the broker's raw relay of the same bodies in the same run,
//   one publisher and one consumer, before the server's part), server_share_of_relay the one
//   over the other, and writes_during_uplinks_per_s; lost counts uplinks missing from SQLite;
// - write_errors: answers that were no success, over all parts (goal: 0).
// TARVEX_BINARY_DIR picks the program: the same benchmark measures another build's program
// (bench/e2e/writes_run.sh runs both in one sitting; its header says how to build the code of
// commit 17115b6, before writes were answered after their commit, beside this one). TARVEX_BENCH_WRITERS sets W,
// TARVEX_BENCH_WRITE_S sets S (default 10), TARVEX_BENCH_UPLINKS sets N (default 50,000).
// TARVEX_BENCH_SERVER_LOG=FILE runs the program at LOG_LEVEL DEBUG and copies its main log to
// FILE when it stops (each commit's line with what it saved and its milliseconds).
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <thread>
#include <vector>

#include "bench_amqp.h"
#include "env_number.h"
#include "keyed_fleet.h"
#include "latency_quantile.h"
#include "load_average.h"
#include "queue_counter.h"
#include "server_links.h"
#include "stored_uplinks.h"
#include "tarvex_process.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr quint32 kDevices = 10000;
constexpr quint32 kFirstStation = 1000;

const QByteArray kStationExchange = "amq.topic";
const QByteArray kApiExchange = "bench_writes_api";
const QByteArray kRelayQueue = "bench_writes_relay";

// The writers are the fleet's first clients: each writes the device of its own key.
const KeyedFleet kFleet{0x00500000, kDevices, 504};
const ServerLinks kLinks{kStationExchange, "uplink.bench", 504, "bench_writes_station_hb", kApiExchange,
                         "bench.writes.cmd", "bench_writes_ready"};

// A station of each writer's own, related to its client.
void storeWriterStations(const QString& file, int writers)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(file));
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < writers; ++i) {
        const QByteArray station = QByteArray::number(kFirstStation + quint32(i));
        const QByteArray sql = "INSERT INTO stations (bs_id, comment) VALUES (" + station + ", '');"
                               "INSERT INTO client_stations (client_id, station_id) VALUES ("
                               + QByteArray::number(i + 1) + ", " + station + ");";
        char* error = nullptr;
        if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error) != SQLITE_OK)
            qFatal("sqlite: %s", error);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

QByteArray replyKey(int writer)
{
    return "bench.writes.reply." + QByteArray::number(writer);
}

QByteArray replyQueue(int writer)
{
    return "bench_writes_reply_" + QByteArray::number(writer);
}

enum class Field { device_strength, station_comment };

// One writer's request number `n`.
QByteArray writeRequest(Field field, int writer, int n)
{
    const QString key = QString::fromLatin1(kFleet.apiKey(quint32(writer)));
    QJsonObject data{{"api_key", key}};
    if (field == Field::device_strength)
        data.insert("device_array",
                    QJsonArray{QJsonObject{{"modem_id", qint64(kFleet.firstModem + quint32(writer))}, {"dl_strength", n % 20}}});
    else
        data.insert("bs_array", QJsonArray{QJsonObject{{"bs_id", qint64(kFirstStation + quint32(writer))},
                                                        {"comment", QStringLiteral("write %1").arg(n)}}});
    return QJsonDocument(QJsonObject{{"msg_type", field == Field::device_strength ? "device_write" : "bs_write"},
                                     {"sender", QString::fromLatin1(replyKey(writer))},
                                     {"cmd_id", QString::number(n)},
                                     {"data", data}})
        .toJson(QJsonDocument::Compact);
}

// W writers, each on a thread and broker connection of its own, one write in flight each,
// until stop(); the writes answered between mark() and stop() are counted.
class Writers {
public:
    Writers(const QUrl& url, Field field, int count)
    {
        for (int w = 0; w < count; ++w)
            threads_.emplace_back([this, url, field, w] { run(url, field, w); });
        // Each writer consumes before the clock starts.
        while (ready_.load() < count)
            QThread::msleep(10);
    }
    ~Writers() { stop(); }

    void mark()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        from_ = steady::now();
        latenciesMs_.clear();
        errors_ = 0;
    }
    void stop()
    {
        stopping_ = true;
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
        if (to_ == steady::time_point())
            to_ = steady::now();
    }

    double perSecond() const { return double(latenciesMs_.size()) / std::chrono::duration<double>(to_ - from_).count(); }
    int errors() const { return errors_; }
    double latencyMs(double q) const { return latencyAt(latenciesMs_, q); }

private:
    void run(const QUrl& url, Field field, int w)
    {
        BenchAmqp amqp(url);
        amqp.consume({replyQueue(w)}, 1);
        ++ready_;
        for (int n = 0; !stopping_; ++n) {
            const auto sent = steady::now();
            amqp.publish(kApiExchange, kLinks.commandKey, writeRequest(field, w, n));
            const std::optional<BenchMessage> reply = amqp.nextAcked(30000);
            const auto answered = steady::now();
            const QJsonObject o = reply ? QJsonDocument::fromJson(reply->body).object() : QJsonObject();
            const bool ok = o.value("msg_type").toString() == "response" && o.value("cmd_id").toString() == QString::number(n);
            std::lock_guard<std::mutex> lock(mutex_);
            if (sent < from_)
                continue;
            if (!ok) {
                ++errors_;
                if (!reply)
                    return;
                continue;
            }
            latenciesMs_.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
        }
    }

    std::vector<std::thread> threads_;
    std::atomic<int> ready_{0};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    steady::time_point from_ = steady::time_point::max();
    steady::time_point to_;
    std::vector<double> latenciesMs_;
    int errors_ = 0;
};

struct WriteRun {
    double perSecond;
    double p50;
    double p99;
    int errors;
};

WriteRun writeFor(const QUrl& url, Field field, int writers, int seconds)
{
    Writers w(url, field, writers);
    QThread::sleep(1); // warm-up: every writer's first answers, the pool and the commits under way
    w.mark();
    QThread::sleep(static_cast<unsigned long>(seconds));
    w.stop();
    return {w.perSecond(), w.latencyMs(0.5), w.latencyMs(0.99), w.errors()};
}

void BM_Writes(benchmark::State& state)
{
    const int writers = envNumber("TARVEX_BENCH_WRITERS", 64);
    const int seconds = envNumber("TARVEX_BENCH_WRITE_S", 10);
    const int n = envNumber("TARVEX_BENCH_UPLINKS", 50000);
    QTemporaryDir dir;
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    const QString keptLog = qEnvironmentVariable("TARVEX_BENCH_SERVER_LOG");
    TarvexProcess server(dir.path(), kLinks.ini(dir.path(), "bench_writes_uplink", "bench_writes_commands",
                                                keptLog.isEmpty() ? "INFORM" : "DEBUG"));
    server.makeSchema();
    kFleet.store(server.path("tarvex.db3"));
    storeWriterStations(server.path("tarvex.db3"), writers);
    StoredUplinks rows(server.path("tarvex.db3"));

    BenchAmqp setup(url);
    kLinks.declareQueues(setup, kRelayQueue);
    for (int w = 0; w < writers; ++w) {
        setup.declareQueue(replyQueue(w));
        setup.bind(replyQueue(w), kApiExchange, replyKey(w));
    }
    const QList<QByteArray> bodies = kFleet.uplinks(n);

    server.start();
    kLinks.waitForServer(url);
    const qint64 baseRow = rows.maxRowid();

    for (auto _ : state) {
        const QString loadBefore = loadAverage();
        const WriteRun devices = writeFor(url, Field::device_strength, writers, seconds);
        const WriteRun stations = writeFor(url, Field::station_comment, writers, seconds);

        const double relay = relaySeconds(url, kStationExchange, kRelayQueue, bodies, n);
        // Uplinks flat out while the writers write their devices.
        Writers during(url, Field::device_strength, writers);
        QThread::sleep(1);
        during.mark();
        BenchAmqp publisher(url);
        const auto from = steady::now();
        for (int i = 0; i < n; ++i)
            publisher.publish(kStationExchange, kLinks.uplinkKey, bodies[i]);
        const auto [storedSeconds, stored] = rows.waitForAll(baseRow, n, from);
        during.stop();
        const QString loadAfter = loadAverage();

        state.SetIterationTime(storedSeconds);
        state.counters["writers"] = writers;
        state.counters["device_writes_per_s"] = devices.perSecond;
        state.counters["device_p50_ms"] = devices.p50;
        state.counters["device_p99_ms"] = devices.p99;
        state.counters["station_writes_per_s"] = stations.perSecond;
        state.counters["station_p50_ms"] = stations.p50;
        state.counters["station_p99_ms"] = stations.p99;
        state.counters["uplinks"] = n;
        state.counters["relay_per_s"] = n / relay;
        state.counters["server_ul_per_s"] = n / storedSeconds;
        state.counters["server_share_of_relay"] = relay / storedSeconds;
        state.counters["writes_during_uplinks_per_s"] = during.perSecond();
        state.counters["writes_during_uplinks_p99_ms"] = during.latencyMs(0.99);
        state.counters["lost"] = double(n - stored);
        state.counters["write_errors"] = double(devices.errors + stations.errors + during.errors());
        state.SetLabel(QStringLiteral("load %1 -> %2").arg(loadBefore, loadAfter).toStdString());
    }
    server.stop();
    if (!keptLog.isEmpty()) {
        QFile::remove(keptLog);
        QFile::copy(server.path("main.log"), keptLog);
    }
}

BENCHMARK(BM_Writes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
