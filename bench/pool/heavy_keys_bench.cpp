// Several heavy keys at once, from the side of another key: the real tarvex program on a
// throwaway broker with real SQLite storage holding N devices (one client each) and three
// administrators. Each administrator's key keeps 12 whole lists of every device in flight (a
// reply of tens of MB each), half over the broker and half over HTTP (from 127.0.0.1), each
// asked again as soon as answered; meanwhile another key asks "stats" one request after
// another over both roads (over HTTP from 127.0.0.2), and its latency is measured. Each heavy
// key stays within its share of the command threads, and together they take them all: the
// other key's command must still start at once, on the spare thread.
// Reports the other key's worst and median "stats" on both roads (goal: worst at most 1 s on
// each), the anchor measured in the same run before the load (the same "stats" with nothing
// else running, idle_…), the whole lists answered and their median time, the server's memory
// before the load and at its peak, and the load average at the start and the end.
//
// bench/pool/run.sh heavy sets it up. TARVEX_BENCH_DEVICES sets N (default 100,000),
// TARVEX_BENCH_LOAD_S the seconds of the load (default 20).
#include <benchmark/benchmark.h>

#include <QJsonObject>
#include <QThread>
#include <cstdio>
#include <thread>
#include <vector>

#include "load_average.h"
#include "pool_clients.h"

namespace {

using namespace poolbench;

constexpr int kHeavyKeys = 3;
constexpr int kInFlightPerRoad = 6; // of each key's 12
const QByteArray kStatsReplies = "bench_heavy_stats_replies";

QByteArray heavyReplies(int key)
{
    return "bench_heavy_lists_" + QByteArray::number(key);
}

void BM_HeavyKeys(benchmark::State& state)
{
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 20);
    QList<QByteArray> queues{kStatsReplies};
    for (int k = 0; k < kHeavyKeys; ++k)
        queues << heavyReplies(k);
    PoolServer server(QString(), queues, "pool", kHeavyKeys);
    const QByteArray otherKey = server.fleet().apiKey(0);

    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        const BothRoads idle = idleStats(server, otherKey, kStatsReplies);
        const qint64 idleBytes = server.residentBytes();

        const auto start = steady::now();
        const auto until = start + std::chrono::seconds(seconds);
        InFlightSide lists;
        Latencies http, broker;
        {
            PeakMemory peak(server);
            std::vector<std::thread> heavy;
            for (int k = 0; k < kHeavyKeys; ++k) {
                const QByteArray key = PoolServer::administratorKey(k);
                heavy.emplace_back([&, k, key] {
                    brokerInFlight(server, "device", {{"limit", 0}}, key, heavyReplies(k), kInFlightPerRoad,
                                   [until] { return steady::now() < until; }, lists);
                });
                heavy.emplace_back([&, key] {
                    httpInFlight(server.api() + "device?limit=0&api_key=" + QString::fromLatin1(key), "127.0.0.1",
                                 kInFlightPerRoad, until, lists);
                });
            }
            QThread::msleep(1000); // the lists are in
            std::thread httpSide([&] { http = httpStats(server.api(), "127.0.0.2", until); });
            broker = brokerStats(server, otherKey, kStatsReplies, until);
            httpSide.join();
            for (std::thread& h : heavy)
                h.join();
            state.counters["server_peak_mb"] = double(peak.peak()) / 1e6;
        }
        const double loadSeconds = msSince(start) / 1000;
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));

        state.SetIterationTime(loadSeconds);
        state.counters["devices"] = server.fleet().devices;
        state.counters["server_idle_mb"] = double(idleBytes) / 1e6;
        idle.http.report(state, "idle_http_stats");
        idle.broker.report(state, "idle_broker_stats");
        http.report(state, "http_stats");
        broker.report(state, "broker_stats");
        state.counters["stats_failed"] = double(http.failed + broker.failed);
        state.counters["lists_answered"] = lists.answered.load();
        state.counters["list_p50_ms"] = lists.times.quantile(0.5);
        state.counters["lists_failed"] = double(lists.failed.load());
        state.counters["load_avg_1m_start"] = loadStart;
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
}

BENCHMARK(BM_HeavyKeys)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
