// The whole server from its clients' side, in one run on loopback: the real tarvex program,
// a throwaway broker and real SQLite storage, 10,000 keyed devices with one API client each,
// ten client queues bound to the clients' keys on the API exchange (as "create_queue" binds a
// client's own) and an administrator for the HTTP device page. Reports:
// - relay_per_s: the anchor, the broker's raw relay of the same uplink bodies in the same run
//   (one publisher and one consumer at once, the consumer acknowledging each message, prefetch
//   200), measured just before and just after the server's part and averaged, so that a load
//   changing on a shared machine shows (relay_before_per_s, relay_after_per_s) and evens out;
// - whole_ul_per_s: N station uplinks published as fast as the broker takes them, from the
//   first publication until every one is an application message in SQLite and has been
//   consumed from a client's queue as "ul_app"; whole_share_of_relay is that over the anchor
//   (goal: at least 0.5); lost_stored and lost_to_clients count, over the whole run, the
//   uplinks missing from SQLite (once it stops growing) and from the clients' queues (goal: 0);
//   storage_lag_s is how long SQLite still took, after the last paced uplink had reached its
//   client, to hold them all;
// - latency_p50_ms, latency_p99_ms: uplinks paced at 10,000/s, from each station publication
//   to its arrival in a client's queue (goal: p99 under 100 ms);
// - the same paced uplinks again while wrk drives HTTP "stats" for the first half and a device
//   page (320 of the devices) for the second: http_stats_per_s, http_device_page_per_s and the
//   latency under that load (http_latency_p50_ms, http_latency_p99_ms); before them, the same
//   two with no uplinks flowing (http_idle_…) for comparison.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1), TARVEX_BINARY_DIR (where tarvex and its
// plugin are) and wrk on the PATH; bench/e2e/whole_run.sh sets them up. TARVEX_BENCH_UPLINKS
// sets N (default 100,000), TARVEX_BENCH_PACED_S the seconds of each paced part (default 10),
// TARVEX_BENCH_PACED_RATE their rate (default 10,000 uplinks/s).
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "env_number.h"
#include "keyed_fleet.h"
#include "latency_quantile.h"
#include "queue_counter.h"
#include "server_links.h"
#include "stored_uplinks.h"
#include "tarvex_process.h"

namespace {

using steady = QueueCounter::Clock;

constexpr quint32 kDevices = 10000;
constexpr int kClientQueues = 10;
constexpr int kHttpConnections = 16;

const QByteArray kStationExchange = "amq.topic";
const QByteArray kApiExchange = "bench_whole_api";
const QByteArray kRelayQueue = "bench_whole_relay";
const char* const kAdminKey = "bench-admin";

const KeyedFleet kFleet{0x00300000, kDevices, 502};
const ServerLinks kLinks{kStationExchange, "uplink.bench", 502, "bench_whole_station_hb", kApiExchange,
                         "bench.whole.cmd", "bench_whole_replies"};

qint64 nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count(); }

// Uplinks [first, first + count) as clients receive them: each counted once, with its time from
// the station publication (kept per serial by the publisher) to its arrival.
class ClientSide {
public:
    ClientSide(const QUrl& url, const QList<QByteArray>& queues, int first, int count, const std::atomic<qint64>* sentNs)
        : seen_(size_t(count), false)
    {
        latenciesMs_.reserve(size_t(count));
        counter_ = std::make_unique<QueueCounter>(url, queues, count, [=](const BenchMessage& m) {
            if (!m.body.contains("\"ul_app\""))
                return false;
            const int serial = KeyedFleet::serialOf(m.body);
            if (serial < first || serial >= first + count || seen_[size_t(serial - first)])
                return false;
            seen_[size_t(serial - first)] = true;
            latenciesMs_.push_back((nowNs() - sentNs[serial].load(std::memory_order_relaxed)) / 1e6);
            return true;
        });
    }
    // Waits until all came or none for a while: how many, and the seconds from `from` to the last.
    std::pair<int, double> finish(steady::time_point from) { return counter_->finish(from); }
    // After finish(): the latency at quantile q (0..1) in ms.
    double latencyMs(double q) const { return latencyAt(latenciesMs_, q); }

private:
    std::vector<bool> seen_;
    std::vector<double> latenciesMs_;
    std::unique_ptr<QueueCounter> counter_;
};

// Publishes bodies [first, first + count) on its own thread and connection, at `perSecond`
// (0: as fast as the broker takes them), noting each one's publication time.
std::thread publishing(const QUrl& url, const QList<QByteArray>& bodies, int first, int count, int perSecond,
                       std::atomic<qint64>* sentNs)
{
    return std::thread([=, &bodies] {
        BenchAmqp amqp(url);
        const auto start = steady::now();
        for (int k = 0; k < count; ++k) {
            if (perSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(qint64(k) * 1000000000 / perSecond));
            sentNs[first + k].store(nowNs(), std::memory_order_relaxed);
            amqp.publish(kStationExchange, kLinks.uplinkKey, bodies[first + k]);
        }
    });
}

struct HttpRate {
    double perSecond = 0;
    double p99Ms = -1;
    long failed = 0; // non-2xx replies and socket errors
};

// One wrk run against `url`; wrk's figures.
HttpRate wrk(const QString& url, int seconds)
{
    const QByteArray command = QStringLiteral("wrk -t2 -c%1 -d%2s --latency '%3' 2>&1")
                                   .arg(kHttpConnections)
                                   .arg(seconds)
                                   .arg(url)
                                   .toUtf8();
    FILE* out = popen(command.constData(), "r");
    if (!out)
        qFatal("cannot run wrk");
    QByteArray text;
    char buffer[4096];
    while (size_t got = fread(buffer, 1, sizeof buffer, out))
        text.append(buffer, int(got));
    if (pclose(out) != 0)
        qFatal("wrk failed: %s", text.constData());
    HttpRate r;
    for (const QByteArray& raw : text.split('\n')) {
        const QList<QByteArray> w = raw.simplified().split(' ');
        if (w.size() >= 2 && w[0] == "Requests/sec:")
            r.perSecond = w[1].toDouble();
        else if (w.size() >= 2 && w[0] == "99%") {
            const QByteArray v = w[1];
            const double n = v.left(v.size() - (v.endsWith("ms") || v.endsWith("us") ? 2 : 1)).toDouble();
            r.p99Ms = v.endsWith("us") ? n / 1000 : v.endsWith("ms") ? n : n * 1000;
        } else if (w.size() >= 4 && w[0] == "Non-2xx")
            r.failed += w.back().toLong();
        else if (w.size() >= 2 && w[0] == "Socket" && w[1] == "errors:")
            for (int i = 3; i < w.size(); i += 2)
                r.failed += w[i].toLong();
    }
    return r;
}

void BM_WholeServer(benchmark::State& state)
{
    const int n = envNumber("TARVEX_BENCH_UPLINKS", 100000);
    const int rate = envNumber("TARVEX_BENCH_PACED_RATE", 10000);
    const int paced = envNumber("TARVEX_BENCH_PACED_S", 10) * rate;
    const int total = n + 2 * paced;
    QTemporaryDir dir;
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    TarvexProcess server(dir.path(), kLinks.ini(dir.path(), "bench_whole_uplink", "bench_whole_commands", "INFORM"));
    server.makeSchema();
    kFleet.store(server.path("tarvex.db3"));
    kFleet.storeAdministrator(server.path("tarvex.db3"), kAdminKey);
    StoredUplinks rows(server.path("tarvex.db3"));

    BenchAmqp setup(url);
    kLinks.declareQueues(setup, kRelayQueue);
    const QList<QByteArray> clients = kFleet.bindClientQueues(setup, kApiExchange, "bench_whole_client_", kClientQueues);

    // Built before any clock runs.
    const QList<QByteArray> bodies = kFleet.uplinks(total);
    const auto sentNs = std::make_unique<std::atomic<qint64>[]>(size_t(total));

    server.start();
    const quint16 port = server.httpPort();
    kLinks.waitForServer(url);
    const QString http = QStringLiteral("http://127.0.0.1:%1/api/").arg(port);
    const qint64 baseRow = rows.maxRowid();

    for (auto _ : state) {
        const double relayBefore = relaySeconds(url, kStationExchange, kRelayQueue, bodies, n);

        // Flat out: stored and at the clients.
        ClientSide flat(url, clients, 0, n, sentNs.get());
        const auto from = steady::now();
        std::thread publisher = publishing(url, bodies, 0, n, 0, sentNs.get());
        const auto [storedSeconds, stored] = rows.waitForAll(baseRow, n, from);
        publisher.join();
        const auto [atClients, clientSeconds] = flat.finish(from);
        const double wholeSeconds = std::max(storedSeconds, clientSeconds);
        const double relayAfter = relaySeconds(url, kStationExchange, kRelayQueue, bodies, n);
        const double relay = (relayBefore + relayAfter) / 2;

        // HTTP with nothing else to do, for comparison.
        const HttpRate idleStats = wrk(http + "stats", 2);
        const HttpRate idleDevicePage = wrk(http + "device?api_key=" + kAdminKey, 2);

        // Paced: quiet, then with HTTP load.
        ClientSide quiet(url, clients, n, paced, sentNs.get());
        publishing(url, bodies, n, paced, rate, sentNs.get()).join();
        const int quietAtClients = quiet.finish(steady::now()).first;

        ClientSide loaded(url, clients, n + paced, paced, sentNs.get());
        HttpRate stats, devicePage;
        const int half = std::max(1, paced / rate / 2);
        std::thread httpLoad([&] {
            stats = wrk(http + "stats", half);
            devicePage = wrk(http + "device?api_key=" + kAdminKey, half);
        });
        publishing(url, bodies, n + paced, paced, rate, sentNs.get()).join();
        httpLoad.join();
        const int loadedAtClients = loaded.finish(steady::now()).first;

        // Everything stored in the end? Storage may still be catching up: waited for while
        // the table grows. How long it took after the last uplink reached a client tells
        // how far storage lagged behind the clients' road.
        const auto pacedEnd = steady::now();
        qint64 storedAll = rows.applicationAfter(baseRow);
        for (auto lastGrowth = steady::now(); storedAll < total && steady::now() - lastGrowth < std::chrono::seconds(10);) {
            QThread::msleep(500);
            const qint64 now = rows.applicationAfter(baseRow);
            if (now > storedAll)
                lastGrowth = steady::now();
            storedAll = now;
        }
        const double storageLagSeconds = std::chrono::duration<double>(steady::now() - pacedEnd).count();

        state.SetIterationTime(wholeSeconds);
        state.counters["uplinks"] = n;
        state.counters["relay_per_s"] = n / relay;
        state.counters["relay_before_per_s"] = n / relayBefore;
        state.counters["relay_after_per_s"] = n / relayAfter;
        state.counters["whole_ul_per_s"] = n / wholeSeconds;
        state.counters["whole_share_of_relay"] = relay / wholeSeconds;
        state.counters["stored_per_s"] = stored / storedSeconds;
        state.counters["to_clients_per_s"] = atClients / clientSeconds;
        state.counters["lost_stored"] = double(total - storedAll);
        state.counters["storage_lag_s"] = storedAll >= total ? storageLagSeconds : -1;
        state.counters["lost_to_clients"] = double(total - atClients - quietAtClients - loadedAtClients);
        state.counters["paced_uplinks"] = paced;
        state.counters["paced_per_s"] = rate;
        state.counters["latency_p50_ms"] = quiet.latencyMs(0.5);
        state.counters["latency_p99_ms"] = quiet.latencyMs(0.99);
        state.counters["latency_max_ms"] = quiet.latencyMs(1.0);
        state.counters["http_latency_p50_ms"] = loaded.latencyMs(0.5);
        state.counters["http_latency_p99_ms"] = loaded.latencyMs(0.99);
        state.counters["http_stats_per_s"] = stats.perSecond;
        state.counters["http_stats_p99_ms"] = stats.p99Ms;
        state.counters["http_device_page_per_s"] = devicePage.perSecond;
        state.counters["http_device_page_p99_ms"] = devicePage.p99Ms;
        state.counters["http_idle_stats_per_s"] = idleStats.perSecond;
        state.counters["http_idle_device_page_per_s"] = idleDevicePage.perSecond;
        state.counters["http_idle_device_page_p99_ms"] = idleDevicePage.p99Ms;
        state.counters["http_failed"] = double(stats.failed + devicePage.failed + idleStats.failed + idleDevicePage.failed);
    }
    server.stop();
}

BENCHMARK(BM_WholeServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
