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
// plugin are) and curl on the PATH; bench/pool/fair_share_run.sh sets them up.
// TARVEX_BENCH_DEVICES sets N (default 100,000), TARVEX_BENCH_LOAD_S the seconds of each part
// (default 20).
#include <benchmark/benchmark.h>

#include <QJsonObject>
#include <QThread>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "load_average.h"
#include "pool_clients.h"

namespace {

using namespace poolbench;

constexpr int kInFlight = 12;
const QByteArray kSlowReplies = "bench_fair_slow_replies";
const QByteArray kStatsReplies = "bench_fair_stats_replies";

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

using SlowSide = InFlightSide;

// The slow client over the broker: 12 device lists in flight until `until`.
void brokerSlow(const PoolServer& server, const SlowList& list, steady::time_point until, SlowSide& side)
{
    brokerInFlight(server, "device", list.brokerData, kAdminKey, kSlowReplies, kInFlight,
                   [until] { return steady::now() < until; }, side);
}

// The slow client over HTTP: 12 connections from 127.0.0.1, each asking again as soon as
// answered, until `until`.
void httpSlow(const QString& api, const SlowList& list, steady::time_point until, SlowSide& side)
{
    httpInFlight(api + "device?" + list.httpQuery + "&api_key=" + kAdminKey, "127.0.0.1", kInFlight, until, side);
}

struct Part {
    Latencies broker, http;
    SlowSide slow;
};

// The other client on both roads while `slowClient` runs until `until`.
void runPart(Part& p, const PoolServer& server, const QByteArray& otherKey, steady::time_point until,
             const std::function<void(steady::time_point, SlowSide&)>& slowClient)
{
    std::thread slow([&] { slowClient(until, p.slow); });
    QThread::msleep(1000); // the 12 are in
    std::thread http([&] { p.http = httpStats(server.api(), "127.0.0.2", until); });
    p.broker = brokerStats(server, otherKey, kStatsReplies, until);
    http.join();
    slow.join();
}

void report(benchmark::State& state, const char* part, Part& p)
{
    const std::string prefix = part;
    p.broker.report(state, prefix + "_broker_stats");
    p.http.report(state, prefix + "_http_stats");
    state.counters[prefix + "_stats_failed"] = double(p.broker.failed + p.http.failed);
    state.counters[prefix + "_slow_lists_answered"] = p.slow.answered.load();
    state.counters[prefix + "_slow_list_p50_ms"] = p.slow.times.quantile(0.5);
    state.counters[prefix + "_slow_failed"] = double(p.slow.failed.load());
}

void BM_FairShare(benchmark::State& state)
{
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 20);
    PoolServer server(QString(), {kStatsReplies, kSlowReplies});
    const QByteArray otherKey = server.fleet().apiKey(0);
    const QString api = server.api();

    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        // The anchor: "stats" with nothing else running.
        const auto idleUntil = steady::now() + std::chrono::seconds(3);
        Latencies idleHttp;
        std::thread idle([&] { idleHttp = httpStats(api, "127.0.0.2", idleUntil); });
        Latencies idleBroker = brokerStats(server, otherKey, kStatsReplies, idleUntil);
        idle.join();

        const auto partUntil = [&] { return steady::now() + std::chrono::seconds(seconds); };
        Part parts[4];
        const char* names[4] = {"whole_on_broker", "whole_on_http", "scan_on_broker", "scan_on_http"};
        for (int i = 0; i < 4; ++i) {
            const SlowList& list = i < 2 ? kWholeList : kScanList;
            if (i % 2 == 0)
                runPart(parts[i], server, otherKey, partUntil(),
                        [&](steady::time_point until, SlowSide& side) { brokerSlow(server, list, until, side); });
            else
                runPart(parts[i], server, otherKey, partUntil(),
                        [&](steady::time_point until, SlowSide& side) { httpSlow(api, list, until, side); });
        }
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));

        state.SetIterationTime(4.0 * seconds);
        state.counters["devices"] = server.fleet().devices;
        idleBroker.report(state, "idle_broker_stats");
        idleHttp.report(state, "idle_http_stats");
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
}

BENCHMARK(BM_FairShare)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
