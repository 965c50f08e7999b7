// The command pool shared between clients, from their side: the real tarvex program on a
// throwaway broker with real SQLite storage holding N devices (one client each) and an
// administrator. One client keeps 12 slow lists of the administrator's devices in flight for a
// while, as fast as they are answered; meanwhile another client asks "stats" one request after
// another, and its latency is measured. Four parts: the whole list (a reply of tens of MB),
// the slow client on the broker, then on HTTP (12 connections from 127.0.0.1); then a scan of
// the same devices with a reply of a few bytes, the same two ways. In every part the other
// client asks over both roads (over HTTP from 127.0.0.2, another peer address on the loopback
// network).
// Reports per part and road the other client's worst and median "stats" latency (goal: worst
// at most 1 s), how many it got, the slow lists answered and their median time; the anchor,
// measured in the same run before the load: the same "stats" with nothing else running
// (idle_…); and the load average of the machine at the start and the end.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1), TARVEX_BINARY_DIR (where tarvex and its
// plugin are) and curl on the PATH; bench/commands/fair_share_run.sh sets them up.
// TARVEX_BENCH_DEVICES sets N (default 100,000), TARVEX_BENCH_LOAD_S the seconds of each part
// (default 20).
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "load_average.h"
#include "bench_amqp.h"
#include "keyed_fleet.h"
#include "tarvex_process.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kInFlight = 12;
const QByteArray kApiExchange = "bench_fair_api";
const QByteArray kCommandKey = "bench.fair.cmd";
const QByteArray kSlowReplies = "bench_fair_slow_replies";
const QByteArray kStatsReplies = "bench_fair_stats_replies";
const char* const kAdminKey = "bench-fair-admin";

int envNumber(const char* name, int fallback)
{
    const int v = qEnvironmentVariableIntValue(name);
    return v > 0 ? v : fallback;
}

double loadAverage1()
{
    return loadAverage().section(' ', 0, 0).toDouble();
}

QString serverIni(const QString& dir)
{
    const QString url = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    QString ini;
    QTextStream(&ini) << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nVANTRI_LOG_FILE_PATH=" << dir
                      << "/vantri.log\nLOG_LEVEL=INFORM\nHTTP_PORT=0\n"
                      << "[AMQP_SETTINGS]\nR_LOGIN=" << url
                      << "\nR_EXCHANGE=amq.topic\nR_QUEUE_NAME=bench_fair_uplink\nR_QUEUE_BIND=uplink.fair.#\n"
                      << "[API_AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_VHOST=/\nR_EXCHANGE=" << kApiExchange
                      << "\nR_QUEUE_NAME=bench_fair_commands\nR_QUEUE_BIND=" << kCommandKey << "\n"
                      << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir
                      << "/backup.db3\n";
    return ini;
}

QByteArray command(const char* type, QJsonObject data, const char* apiKey, const QByteArray& sender, int id)
{
    data.insert("api_key", apiKey);
    return QJsonDocument(QJsonObject{{"msg_type", type},
                                     {"cmd_id", QString::number(id)},
                                     {"sender", QString::fromLatin1(sender)},
                                     {"data", data}})
        .toJson(QJsonDocument::Compact);
}

// The slow lists. Whole: every device the administrator sees, no page limit (a reply of tens
// of MB). Scan: the same devices read and searched for a frequency offset that none has (a
// reply of a few bytes): the time is the pool's, not the reply's.
struct SlowList {
    const char* name;
    QJsonObject brokerData;
    QString httpQuery;
};
const SlowList kWholeList{"whole", {{"limit", 0}}, "limit=0"};
const SlowList kScanList{"scan", {{"limit", 0}, {"max_offset", 1000000}}, "limit=0&max_offset=1000000"};

double msSince(steady::time_point from)
{
    return std::chrono::duration<double, std::milli>(steady::now() - from).count();
}

struct Latencies {
    std::vector<double> ms;
    long failed = 0;

    double quantile(double q)
    {
        if (ms.empty())
            return -1;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
    }
    double worst() { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

// One HTTP request with curl from `from` (a loopback address): its status and seconds.
std::pair<int, double> curl(const QString& url, const QString& from)
{
    const QByteArray cmd = QStringLiteral("curl -sS --max-time 300 -o /dev/null -w '%{http_code} %{time_total}' "
                                          "--interface %1 '%2' 2>/dev/null")
                               .arg(from, url)
                               .toUtf8();
    FILE* out = popen(cmd.constData(), "r");
    if (!out)
        qFatal("cannot run curl");
    char buffer[128] = {0};
    const size_t got = fread(buffer, 1, sizeof buffer - 1, out);
    pclose(out);
    const QList<QByteArray> parts = QByteArray(buffer, int(got)).split(' ');
    return {parts.value(0).toInt(), parts.value(1).toDouble()};
}

// The other client over the broker: "stats" one at a time until `until`.
Latencies brokerStats(const QUrl& url, const char* key, steady::time_point until)
{
    BenchAmqp amqp(url);
    amqp.consume({kStatsReplies}, 10);
    Latencies l;
    for (int id = 0; steady::now() < until; ++id) {
        const auto sent = steady::now();
        amqp.publish(kApiExchange, kCommandKey, command("stats", {}, key, kStatsReplies, id));
        const std::optional<BenchMessage> reply = amqp.nextAcked(120000);
        if (!reply || !reply->body.contains("\"response\""))
            ++l.failed;
        else
            l.ms.push_back(msSince(sent));
        QThread::msleep(50);
    }
    return l;
}

// The other client over HTTP from 127.0.0.2: "stats" one at a time until `until`.
Latencies httpStats(const QString& api, steady::time_point until)
{
    Latencies l;
    while (steady::now() < until) {
        const auto [status, seconds] = curl(api + "stats", "127.0.0.2");
        if (status == 200)
            l.ms.push_back(seconds * 1000);
        else
            ++l.failed;
        QThread::msleep(50);
    }
    return l;
}

struct SlowSide {
    std::atomic<int> answered{0};
    std::atomic<long> failed{0};
    std::mutex mutex;
    Latencies times;
    void done(double ms)
    {
        ++answered;
        const std::lock_guard<std::mutex> lock(mutex);
        times.ms.push_back(ms);
    }
};

// The slow client over the broker: 12 device lists in flight until `until`, then what is
// still out is waited for.
void brokerSlow(const QUrl& url, const SlowList& list, steady::time_point until, SlowSide& side)
{
    BenchAmqp amqp(url);
    amqp.consume({kSlowReplies}, kInFlight);
    std::vector<steady::time_point> sent;
    auto send = [&] {
        sent.push_back(steady::now());
        const int id = int(sent.size() - 1);
        amqp.publish(kApiExchange, kCommandKey, command("device", list.brokerData, kAdminKey, kSlowReplies, id));
    };
    for (int i = 0; i < kInFlight; ++i)
        send();
    int out = kInFlight;
    while (out > 0) {
        const std::optional<BenchMessage> reply = amqp.nextAcked(600000);
        if (!reply)
            qFatal("a slow list got no reply");
        --out;
        const int id = QJsonDocument::fromJson(reply->body).object().value("cmd_id").toString().toInt();
        side.done(msSince(sent[size_t(id)]));
        if (steady::now() < until) {
            send();
            ++out;
        }
    }
}

// The slow client over HTTP: 12 connections from 127.0.0.1, each asking again as soon as
// answered, until `until`.
void httpSlow(const QString& api, const SlowList& list, steady::time_point until, SlowSide& side)
{
    std::vector<std::thread> connections;
    for (int i = 0; i < kInFlight; ++i)
        connections.emplace_back([&] {
            while (steady::now() < until) {
                const auto [status, seconds] = curl(api + "device?" + list.httpQuery + "&api_key=" + kAdminKey, "127.0.0.1");
                if (status == 200)
                    side.done(seconds * 1000);
                else
                    ++side.failed;
            }
        });
    for (std::thread& c : connections)
        c.join();
}

struct Part {
    Latencies broker, http;
    SlowSide slow;
};

// The other client on both roads while `slowClient` runs until `until`.
void runPart(Part& p, const QUrl& url, const QString& api, const char* otherKey, steady::time_point until,
             const std::function<void(steady::time_point, SlowSide&)>& slowClient)
{
    std::thread slow([&] { slowClient(until, p.slow); });
    QThread::msleep(1000); // the 12 are in
    std::thread http([&] { p.http = httpStats(api, until); });
    p.broker = brokerStats(url, otherKey, until);
    http.join();
    slow.join();
}

void report(benchmark::State& state, const char* part, Part& p)
{
    const std::string prefix = part;
    state.counters[prefix + "_broker_stats_worst_ms"] = p.broker.worst();
    state.counters[prefix + "_broker_stats_p50_ms"] = p.broker.quantile(0.5);
    state.counters[prefix + "_broker_stats_n"] = double(p.broker.ms.size());
    state.counters[prefix + "_http_stats_worst_ms"] = p.http.worst();
    state.counters[prefix + "_http_stats_p50_ms"] = p.http.quantile(0.5);
    state.counters[prefix + "_http_stats_n"] = double(p.http.ms.size());
    state.counters[prefix + "_stats_failed"] = double(p.broker.failed + p.http.failed);
    state.counters[prefix + "_slow_lists_answered"] = p.slow.answered.load();
    state.counters[prefix + "_slow_list_p50_ms"] = p.slow.times.quantile(0.5);
    state.counters[prefix + "_slow_failed"] = double(p.slow.failed.load());
}

void BM_FairShare(benchmark::State& state)
{
    const quint32 devices = quint32(envNumber("TARVEX_BENCH_DEVICES", 100000));
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 20);
    const KeyedFleet fleet{0x00400000, devices, 503};
    const QByteArray otherKey = fleet.apiKey(0);
    QTemporaryDir dir;
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    TarvexProcess server(dir.path(), serverIni(dir.path()));
    server.makeSchema();
    fleet.store(server.path("tarvex.db3"));
    fleet.storeAdministrator(server.path("tarvex.db3"), kAdminKey);

    BenchAmqp setup(url);
    setup.declareExchange(kApiExchange);
    for (const QByteArray& q : {kSlowReplies, kStatsReplies}) {
        setup.declareQueue(q);
        setup.bind(q, kApiExchange, q);
    }

    server.start();
    const QString api = QStringLiteral("http://127.0.0.1:%1/api/").arg(server.httpPort());
    {
        // Until the command API answers.
        BenchAmqp probe(url);
        probe.consume({kStatsReplies}, 10);
        QElapsedTimer t;
        t.start();
        bool up = false;
        while (!up && t.elapsed() < 60000) {
            probe.publish(kApiExchange, kCommandKey, command("stats", {}, otherKey.constData(), kStatsReplies, -1));
            up = probe.nextAcked(2000).has_value();
        }
        if (!up)
            qFatal("the command API did not answer");
    }

    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        // The anchor: "stats" with nothing else running.
        const auto idleUntil = steady::now() + std::chrono::seconds(3);
        Latencies idleHttp;
        std::thread idle([&] { idleHttp = httpStats(api, idleUntil); });
        Latencies idleBroker = brokerStats(url, otherKey.constData(), idleUntil);
        idle.join();

        const auto partUntil = [&] { return steady::now() + std::chrono::seconds(seconds); };
        Part parts[4];
        const char* names[4] = {"whole_on_broker", "whole_on_http", "scan_on_broker", "scan_on_http"};
        for (int i = 0; i < 4; ++i) {
            const SlowList& list = i < 2 ? kWholeList : kScanList;
            if (i % 2 == 0)
                runPart(parts[i], url, api, otherKey.constData(), partUntil(),
                        [&](steady::time_point until, SlowSide& side) { brokerSlow(url, list, until, side); });
            else
                runPart(parts[i], url, api, otherKey.constData(), partUntil(),
                        [&](steady::time_point until, SlowSide& side) { httpSlow(api, list, until, side); });
        }
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));

        state.SetIterationTime(4.0 * seconds);
        state.counters["devices"] = devices;
        state.counters["idle_broker_stats_worst_ms"] = idleBroker.worst();
        state.counters["idle_broker_stats_p50_ms"] = idleBroker.quantile(0.5);
        state.counters["idle_http_stats_worst_ms"] = idleHttp.worst();
        state.counters["idle_http_stats_p50_ms"] = idleHttp.quantile(0.5);
        double worstBroker = -1, worstHttp = -1;
        for (int i = 0; i < 4; ++i) {
            report(state, names[i], parts[i]);
            worstBroker = std::max(worstBroker, parts[i].broker.worst());
            worstHttp = std::max(worstHttp, parts[i].http.worst());
        }
        state.counters["worst_broker_stats_ms"] = worstBroker;
        state.counters["worst_http_stats_ms"] = worstHttp;
        state.counters["load_avg_1m_start"] = loadStart;
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
    server.stop();
}

BENCHMARK(BM_FairShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
