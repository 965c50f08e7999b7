// Every client by who it truly is, every write by what it truly costs, from the side of an honest
// client and of a station: the real tarvex program on a throwaway broker with real SQLite storage
// holding N devices (one client each) and 32 administrators, under one of two loads:
// - BM_FreshKeyPipeline: one publisher keeps F writes of 1,000 devices outstanding over the broker
//   (default 3,000), each under a fresh first key put before an administrator's, sending the next
//   as soon as one is answered (refused ones too);
// - BM_HeavyArrays: 32 administrators each keep one write of 1,000 devices in flight over the
//   broker, the next sent as soon as the last is answered.
// Meanwhile, for S seconds (default 20): an honest client writes its one device, one write at a
// time, over HTTP and over the broker; another key asks "stats" over HTTP (from 127.0.0.2) and the
// broker; the fleet's station sends an uplink every 20 ms, and each is timed from its publication
// until SQLite holds it. Reports, beside the load average at the start and the end:
// honest_http_write / honest_broker_write and http_stats / broker_stats (_p99_ms, _worst_ms; goals
// at most 500 and 1,000 ms for the writes' p99, 250 for the "stats"), uplink_stored_p99_ms and
// _worst_ms (goal: at most 1,000), rss_above_idle_mb at the load's peak (goal: at most 600), and
// what the load's own writes got (answered, refused).
// BM_LogGrowth: 4 administrators each keep one write of 1,000 devices in flight over the broker
// for S seconds at the shipped INFORM level: main_log_growth_mb (goal: at most 5 in 20 s), and
// protocol_log_growth_mb, the radio-protocol log's.
//
// bash bench/pool/run.sh turns runs all three. TARVEX_BENCH_DEVICES sets N (default 100,000),
// TARVEX_BENCH_LOAD_S sets S, TARVEX_BENCH_PIPELINE sets F.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUuid>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_amqp.h"
#include "load_average.h"
#include "pool_clients.h"
#include "station_sim.h"
#include "stored_uplinks.h"

namespace {

using namespace poolbench;

constexpr int kAdministrators = 32;
constexpr int kArray = 1000;
const QByteArray kStatsReplies = "bench_turns_stats_replies";
const QByteArray kHonestReplies = "bench_turns_honest_replies";
const QByteArray kLoadReplies = "bench_turns_load_replies";

QByteArray loadReplies(int writer)
{
    return kLoadReplies + "_" + QByteArray::number(writer);
}

// A write of the `n`-th block of 1,000 devices of the fleet, its field set to `value`.
QJsonArray deviceBlock(const KeyedFleet& fleet, int n, int value)
{
    QJsonArray devices;
    const quint32 first = fleet.firstModem + quint32(n % int(fleet.devices / kArray)) * kArray;
    for (int d = 0; d < kArray; ++d)
        devices.append(QJsonObject{{"modem_id", qint64(first + quint32(d))}, {"dl_strength", value % 20}});
    return devices;
}

QByteArray request(const char* type, const QJsonObject& data, const QByteArray& sender, const QString& id)
{
    return QJsonDocument(QJsonObject{{"msg_type", type}, {"cmd_id", id}, {"sender", QString::fromLatin1(sender)},
                                     {"data", data}})
        .toJson(QJsonDocument::Compact);
}

// What a load's own writes got.
struct LoadAnswers {
    std::atomic<long> answered{0};
    std::atomic<long> refused{0};
    std::atomic<long> failed{0};
    void count(const QByteArray& reply)
    {
        if (reply.contains("\"response\""))
            ++answered;
        else if (reply.contains("Too many commands waiting"))
            ++refused;
        else
            ++failed;
    }
};

// One publisher keeping `outstanding` writes in flight until `until`, each made by `make(n)`
// (its data) and answered to `replies`; then what is still out is read.
void keepInFlight(const PoolServer& server, const QByteArray& replies, int outstanding, steady::time_point until,
                  const std::function<QJsonObject(int)>& make, LoadAnswers& answers)
{
    BenchAmqp amqp(server.amqpUrl());
    amqp.consume({replies}, std::min(outstanding, 2000));
    int sent = 0, out = 0;
    auto send = [&] {
        amqp.publish(kApiExchange, server.commandKey(), request("device_write", make(sent), replies, QString::number(sent)));
        ++sent;
        ++out;
    };
    for (int i = 0; i < outstanding; ++i)
        send();
    while (out > 0) {
        const std::optional<BenchMessage> reply = amqp.nextAcked(600000);
        if (!reply)
            break;
        --out;
        answers.count(reply->body);
        if (steady::now() < until)
            send();
    }
}

// The honest client's one device written over the broker, one write at a time, until `until`.
Latencies honestBroker(const PoolServer& server, steady::time_point until)
{
    BenchAmqp amqp(server.amqpUrl());
    amqp.consume({kHonestReplies}, 10);
    const KeyedFleet& fleet = server.fleet();
    Latencies l;
    for (int id = 0; steady::now() < until; ++id) {
        const QJsonObject data{{"api_key", QString::fromLatin1(fleet.apiKey(1))},
                               {"device_array", QJsonArray{QJsonObject{{"modem_id", qint64(fleet.firstModem + 1)},
                                                                       {"dl_strength", id % 20}}}}};
        const auto sent = steady::now();
        amqp.publish(kApiExchange, server.commandKey(), request("device_write", data, kHonestReplies, QString::number(id)));
        std::optional<BenchMessage> reply;
        do
            reply = amqp.nextAcked(120000);
        while (reply && QJsonDocument::fromJson(reply->body).object().value("cmd_id").toString() != QString::number(id));
        if (!reply || !reply->body.contains("\"response\""))
            ++l.failed;
        else
            l.ms.push_back(msSince(sent));
        QThread::msleep(20);
    }
    return l;
}

// The same over HTTP, from 127.0.0.3.
Latencies honestHttp(const PoolServer& server, steady::time_point until)
{
    const KeyedFleet& fleet = server.fleet();
    Latencies l;
    for (int id = 0; steady::now() < until; ++id) {
        const QByteArray body = QJsonDocument(QJsonArray{QJsonObject{{"modem_id", qint64(fleet.firstModem + 2)},
                                                                     {"dl_strength", id % 20}}})
                                    .toJson(QJsonDocument::Compact);
        const QByteArray cmd = QStringLiteral("curl -sS --max-time 300 -o /dev/null -w '%{http_code} %{time_total}' "
                                              "--interface 127.0.0.3 -X POST -H 'content-type: application/json' "
                                              "--data-binary '%1' '%2device?api_key=%3' 2>/dev/null")
                                   .arg(QString::fromLatin1(body), server.api(), QString::fromLatin1(fleet.apiKey(2)))
                                   .toUtf8();
        FILE* out = popen(cmd.constData(), "r");
        char buffer[128] = {0};
        const size_t got = out ? fread(buffer, 1, sizeof buffer - 1, out) : 0;
        if (out)
            pclose(out);
        const QList<QByteArray> parts = QByteArray(buffer, int(got)).split(' ');
        if (parts.value(0).toInt() == 200)
            l.ms.push_back(parts.value(1).toDouble() * 1000);
        else
            ++l.failed;
        QThread::msleep(20);
    }
    return l;
}

// The fleet's station sends an uplink every 20 ms until `until`; each is timed from its
// publication until SQLite holds it (the application messages stored, in order).
Latencies uplinksStored(const PoolServer& server, const QString& databaseFile, steady::time_point until)
{
    const KeyedFleet& fleet = server.fleet();
    BenchAmqp amqp(server.amqpUrl());
    amqp.publish("amq.topic", "uplink.pool.hb", stationsim::jsonHeartbeat(fleet.station, QDateTime::currentSecsSinceEpoch()));
    QThread::msleep(1000);
    StoredUplinks stored(databaseFile);
    const qint64 base = stored.maxRowid();
    std::vector<steady::time_point> sent;
    std::vector<double> ms;
    std::mutex mutex;
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        BenchAmqp out(server.amqpUrl());
        for (int serial = 0; steady::now() < until; ++serial) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                sent.push_back(steady::now());
            }
            out.publish("amq.topic", "uplink.pool.ul", fleet.uplink(serial));
            QThread::msleep(20);
        }
        publishing.store(false);
    });
    qint64 seen = 0;
    const auto lastWait = until + std::chrono::seconds(30);
    while (steady::now() < lastWait) {
        const qint64 now = stored.applicationAfter(base);
        const auto at = steady::now();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            for (; seen < now && seen < qint64(sent.size()); ++seen)
                ms.push_back(std::chrono::duration<double, std::milli>(at - sent[size_t(seen)]).count());
            if (!publishing.load() && seen >= qint64(sent.size()))
                break;
        }
        QThread::msleep(10);
    }
    publisher.join();
    Latencies l;
    l.ms = ms;
    l.failed = long(sent.size()) - long(ms.size());
    return l;
}

void reportP99(benchmark::State& state, const std::string& name, const Latencies& l)
{
    state.counters[name + "_p99_ms"] = l.quantile(0.99);
    state.counters[name + "_worst_ms"] = l.worst();
    state.counters[name + "_n"] = double(l.ms.size());
    state.counters[name + "_failed"] = double(l.failed);
}

QList<QByteArray> queues(int writers)
{
    QList<QByteArray> q{kStatsReplies, kHonestReplies};
    for (int w = 0; w < writers; ++w)
        q << loadReplies(w);
    return q;
}

// Runs `load` for the seconds of the benchmark while the honest client, the other key and the
// station are measured.
void measureUnder(benchmark::State& state, PoolServer& server,
                  const std::function<void(steady::time_point until, LoadAnswers&)>& load)
{
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 20);
    for (auto _ : state) {
        state.counters["load_avg_1m_start"] = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        const qint64 idleBytes = server.residentBytes();
        const auto start = steady::now();
        const auto until = start + std::chrono::seconds(seconds);
        LoadAnswers answers;
        Latencies honestH, honestB, statsH, statsB, uplinks;
        {
            PeakMemory peak(server);
            std::thread loader([&] { load(until, answers); });
            QThread::msleep(2000); // the load is in
            std::thread a([&] { honestH = honestHttp(server, until); });
            std::thread b([&] { honestB = honestBroker(server, until); });
            std::thread c([&] { statsH = httpStats(server.api(), "127.0.0.2", until); });
            std::thread d([&] { uplinks = uplinksStored(server, server.databaseFile(), until); });
            statsB = brokerStats(server, server.fleet().apiKey(3), kStatsReplies, until);
            for (std::thread* t : {&a, &b, &c, &d})
                t->join();
            loader.join();
            state.counters["rss_above_idle_mb"] = double(peak.peak() - idleBytes) / 1e6;
        }
        state.SetIterationTime(msSince(start) / 1000);
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));
        state.counters["load_avg_1m_end"] = loadAverage1();
        state.counters["rss_idle_mb"] = double(idleBytes) / 1e6;
        reportP99(state, "honest_http_write", honestH);
        reportP99(state, "honest_broker_write", honestB);
        reportP99(state, "http_stats", statsH);
        reportP99(state, "broker_stats", statsB);
        reportP99(state, "uplink_stored", uplinks);
        state.counters["load_answered"] = double(answers.answered.load());
        state.counters["load_refused"] = double(answers.refused.load());
        state.counters["load_failed"] = double(answers.failed.load());
    }
}

void BM_FreshKeyPipeline(benchmark::State& state)
{
    PoolServer server(QString(), queues(1), "turns", kAdministrators);
    const int outstanding = envNumber("TARVEX_BENCH_PIPELINE", 3000);
    const QString admin = QString::fromLatin1(PoolServer::administratorKey(1));
    measureUnder(state, server, [&](steady::time_point until, LoadAnswers& answers) {
        keepInFlight(server, loadReplies(0), outstanding, until,
                     [&](int n) {
                         return QJsonObject{{"api_key", QJsonArray{QUuid::createUuid().toString(QUuid::WithoutBraces), admin}},
                                            {"device_array", deviceBlock(server.fleet(), n, n)}};
                     },
                     answers);
    });
    state.counters["pipeline"] = outstanding;
}

void BM_HeavyArrays(benchmark::State& state)
{
    PoolServer server(QString(), queues(kAdministrators), "turns", kAdministrators);
    measureUnder(state, server, [&](steady::time_point until, LoadAnswers& answers) {
        std::vector<std::thread> writers;
        for (int w = 0; w < kAdministrators; ++w)
            writers.emplace_back([&, w] {
                const QString key = QString::fromLatin1(PoolServer::administratorKey(w));
                keepInFlight(server, loadReplies(w), 1, until,
                             [&, w](int n) {
                                 return QJsonObject{{"api_key", key},
                                                    {"device_array", deviceBlock(server.fleet(), w * 7 + n, n)}};
                             },
                             answers);
            });
        for (std::thread& t : writers)
            t.join();
    });
}

void BM_LogGrowth(benchmark::State& state)
{
    constexpr int kWriters = 4;
    PoolServer server(QString(), queues(kWriters), "turns", kWriters);
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 20);
    for (auto _ : state) {
        const qint64 before = QFileInfo(server.mainLog()).size();
        const qint64 protocolBefore = QFileInfo(server.protocolLog()).size();
        const auto start = steady::now();
        const auto until = start + std::chrono::seconds(seconds);
        LoadAnswers answers;
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                const QString key = QString::fromLatin1(PoolServer::administratorKey(w));
                keepInFlight(server, loadReplies(w), 1, until,
                             [&, w](int n) {
                                 return QJsonObject{{"api_key", key},
                                                    {"device_array", deviceBlock(server.fleet(), w * 7 + n, n)}};
                             },
                             answers);
            });
        for (std::thread& t : writers)
            t.join();
        state.SetIterationTime(msSince(start) / 1000);
        state.counters["main_log_growth_mb"] = double(QFileInfo(server.mainLog()).size() - before) / 1e6;
        state.counters["protocol_log_growth_mb"] = double(QFileInfo(server.protocolLog()).size() - protocolBefore) / 1e6;
        state.counters["writes_answered"] = double(answers.answered.load());
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
}

BENCHMARK(BM_FreshKeyPipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HeavyArrays)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LogGrowth)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
