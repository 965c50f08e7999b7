// One api key from many addresses, from the side of another client: the real tarvex program
// on a throwaway broker with real SQLite storage holding N devices (one client each) and an
// administrator. The administrator's device page (the first page of the N devices) is asked
// from A loopback addresses (127.0.1.1 on), one kept-alive connection each, again as soon as
// it is answered; meanwhile another client asks "stats" one request after another, over HTTP
// from 127.0.0.2 and over the broker, and its latency is measured. The key is one client
// however many addresses it comes from, so its pages hold its share of the pool and no more.
// Reports the other client's worst and median "stats" on both roads (goal: worst at most 1 s),
// the anchor measured in the same run before the load (the same "stats" with nothing else
// running, idle_…), the pages answered per second and those refused, and the load average at
// the start and the end.
//
// bench/pool/run.sh addresses sets it up. TARVEX_BENCH_DEVICES sets N (default 100,000),
// TARVEX_BENCH_ADDRESSES sets A (default 400), TARVEX_BENCH_LOAD_S the seconds of the load
// (default 20).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "load_average.h"
#include "pool_clients.h"

namespace {

using namespace poolbench;

const QByteArray kStatsReplies = "bench_addresses_stats_replies";

QString address(int i)
{
    return QStringLiteral("127.0.%1.%2").arg(1 + i / 250).arg(1 + i % 250);
}

void BM_OneKeyManyAddresses(benchmark::State& state)
{
    const int addresses = envNumber("TARVEX_BENCH_ADDRESSES", 400);
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 20);
    PoolServer server(QString(), {kStatsReplies});
    const QByteArray otherKey = server.fleet().apiKey(0);
    const QByteArray page = "/api/device?api_key=" + QByteArray(kAdminKey);

    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        const BothRoads idle = idleStats(server, otherKey, kStatsReplies);

        const auto start = steady::now();
        const auto until = start + std::chrono::seconds(seconds);
        LoopCounts pages;
        std::vector<std::thread> loops;
        for (int i = 0; i < addresses; ++i)
            loops.emplace_back([&, i] { httpLoop(server.port(), address(i), page, until, pages); });
        std::this_thread::sleep_for(std::chrono::seconds(1)); // all of them in
        Latencies http;
        std::thread httpSide([&] { http = httpStats(server.api(), "127.0.0.2", until); });
        const Latencies broker = brokerStats(server, otherKey, kStatsReplies, until);
        httpSide.join();
        for (std::thread& l : loops)
            l.join();
        const double loadSeconds = msSince(start) / 1000;
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));

        state.SetIterationTime(loadSeconds);
        state.counters["addresses"] = addresses;
        idle.http.report(state, "idle_http_stats");
        idle.broker.report(state, "idle_broker_stats");
        http.report(state, "http_stats");
        broker.report(state, "broker_stats");
        state.counters["stats_failed"] = double(http.failed + broker.failed);
        state.counters["pages_per_s"] = double(pages.ok.load()) / loadSeconds;
        state.counters["pages_not_200"] = double(pages.other.load());
        state.counters["load_avg_1m_start"] = loadStart;
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
}

BENCHMARK(BM_OneKeyManyAddresses)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
