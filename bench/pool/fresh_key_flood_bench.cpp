// A flood of requests under fresh api keys while the command pool is busy, from the side of
// the server's memory and of another client: the real tarvex program on a throwaway broker
// with real SQLite storage holding N devices (one client each) and an administrator. The
// administrator keeps 12 scans of its devices in flight over the broker (each reads and
// searches every device, a reply of a few bytes), so the pool is busy, alone for a while (the
// anchor: the server's memory with that load alone, at its peak); then F requests of 20 KB,
// each under an api key of its own that storage does not know, are published as fast as the
// broker takes them. Meanwhile another client asks "stats" one request after another,
// over HTTP from 127.0.0.2 and over the broker, until every flood request is answered.
// Reports the server's resident memory at its start, with the busy load alone at its peak and
// before the flood, its peak during the flood above each (goal: at most 100 MB above what the
// server held before), the other client's worst and median
// "stats" on both roads (goal: worst at most 1 s), the flood requests refused at once for the
// pool's room ("Too many commands waiting") and those answered otherwise, and the load
// average at the start and the end.
//
// bench/pool/run.sh flood sets it up. TARVEX_BENCH_DEVICES sets N (default 100,000),
// TARVEX_BENCH_FLOOD sets F (default 50,000), TARVEX_BENCH_BUSY_S the seconds of the anchor
// (default 15).
#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <thread>

#include "bench_amqp.h"
#include "load_average.h"
#include "pool_clients.h"

namespace {

using namespace poolbench;

const QByteArray kStatsReplies = "bench_flood_stats_replies";
const QByteArray kBusyReplies = "bench_flood_busy_replies";
const QByteArray kFloodReplies = "bench_flood_replies";
constexpr double kMB = 1024.0 * 1024.0;

struct FloodAnswers {
    long refused = 0; // for the pool's room
    long other = 0;
};

// Publishes `count` requests of about 20 KB, each under a fresh key.
void publishFlood(const PoolServer& server, int count)
{
    BenchAmqp amqp(server.amqpUrl());
    const QString padding(20 * 1024, QLatin1Char('f'));
    for (int i = 0; i < count; ++i)
        amqp.publish(kApiExchange, server.commandKey(),
                     command("device", QJsonObject{{"comment", padding}}, "fresh-" + QByteArray::number(i),
                             kFloodReplies, QString::number(i)));
}

// Reads the flood's answers until all `count` came (or none for a minute).
FloodAnswers readFloodAnswers(const QUrl& url, int count)
{
    BenchAmqp amqp(url);
    amqp.consume({kFloodReplies}, 500);
    FloodAnswers a;
    while (a.refused + a.other < count) {
        const std::optional<BenchMessage> reply = amqp.nextAcked(60000);
        if (!reply)
            break;
        if (reply->body.contains("Too many commands waiting"))
            ++a.refused;
        else
            ++a.other;
    }
    return a;
}

void BM_FreshKeyFlood(benchmark::State& state)
{
    const int flood = envNumber("TARVEX_BENCH_FLOOD", 50000);
    PoolServer server(QString(), {kStatsReplies, kBusyReplies, kFloodReplies});
    const QByteArray otherKey = server.fleet().apiKey(0);
    const qint64 atStart = server.residentBytes();

    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        std::atomic<bool> floodAnswered{false};
        InFlightSide busy;
        std::thread busySide([&] {
            brokerInFlight(server, "device", QJsonObject{{"limit", 0}, {"max_offset", 1000000}}, kAdminKey,
                           kBusyReplies, 12, [&] { return !floodAnswered.load(); }, busy);
        });
        // The anchor: the busy client alone for as long, its own memory at its peak.
        qint64 busyPeak = 0;
        {
            PeakMemory peak(server);
            std::this_thread::sleep_for(std::chrono::seconds(envNumber("TARVEX_BENCH_BUSY_S", 15)));
            busyPeak = peak.peak();
        }
        const qint64 beforeFlood = server.residentBytes();

        FloodAnswers answers;
        double floodSeconds = 0;
        Latencies http, broker;
        {
            PeakMemory peak(server);
            const auto start = steady::now();
            std::thread answersSide([&] {
                answers = readFloodAnswers(server.amqpUrl(), flood);
                floodAnswered = true;
            });
            std::thread publisher([&] { publishFlood(server, flood); });
            // The other client asks until every flood request is answered.
            std::thread httpSide([&] {
                while (!floodAnswered) {
                    const Latencies l = httpStats(server.api(), "127.0.0.2", steady::now() + std::chrono::seconds(1));
                    http.ms.insert(http.ms.end(), l.ms.begin(), l.ms.end());
                    http.failed += l.failed;
                }
            });
            while (!floodAnswered) {
                const Latencies l = brokerStats(server, otherKey, kStatsReplies,
                                                steady::now() + std::chrono::seconds(1));
                broker.ms.insert(broker.ms.end(), l.ms.begin(), l.ms.end());
                broker.failed += l.failed;
            }
            publisher.join();
            answersSide.join();
            httpSide.join();
            floodSeconds = msSince(start) / 1000;
            state.counters["peak_above_start_mb"] = double(peak.peak() - atStart) / kMB;
            state.counters["peak_above_before_flood_mb"] = double(peak.peak() - beforeFlood) / kMB;
            state.counters["peak_above_busy_peak_mb"] = double(peak.peak() - busyPeak) / kMB;
        }
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));
        busySide.join();

        state.SetIterationTime(floodSeconds);
        state.counters["flood"] = flood;
        state.counters["flood_refused_at_once"] = double(answers.refused);
        state.counters["flood_answered_otherwise"] = double(answers.other);
        state.counters["rss_at_start_mb"] = double(atStart) / kMB;
        state.counters["rss_before_flood_mb"] = double(beforeFlood) / kMB;
        state.counters["busy_alone_peak_mb"] = double(busyPeak) / kMB;
        http.report(state, "http_stats");
        broker.report(state, "broker_stats");
        state.counters["stats_failed"] = double(http.failed + broker.failed);
        state.counters["busy_lists_answered"] = busy.answered.load();
        state.counters["load_avg_1m_start"] = loadStart;
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
}

BENCHMARK(BM_FreshKeyFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
