// A client alone on the command pool, from its side: the real tarvex program on a throwaway
// broker with real SQLite storage holding N devices (one client each) and an administrator.
// The administrator asks its device page (the first page of the N devices) as fast as it is
// answered: over HTTP with wrk from 127.0.0.1 at 16 and at 64 connections, and over the broker
// with 16 requests in flight. The anchor, in the same run: the same load against the program
// whose share cap never binds (COMMAND_THREADS_PER_CLIENT=4, every thread for every client).
// Both programs run side by side (idle while the other is measured), each measurement taken
// in turns on both, twice, in both orders, so that a machine that gets busier or quieter moves
// both alike. Reports each rate, shipped and uncapped (the mean of the two turns), their ratio
// (goal: at least 0.7), and the load average at the start and the end.
//
// Needs wrk besides what pool_clients.h needs; bench/pool/run.sh lone sets it all up.
// TARVEX_BENCH_DEVICES sets N (default 100,000), TARVEX_BENCH_LOAD_S the seconds of each
// measurement (default 10).
#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench_amqp.h"
#include "load_average.h"
#include "pool_clients.h"

namespace {

using namespace poolbench;

const QByteArray kReplies = "bench_lone_replies";
constexpr int kBrokerInFlight = 16;

// Requests per second that wrk got with `connections` on `url`; ends the benchmark on a
// reply other than 200.
double wrkRate(const QString& url, int connections, int seconds)
{
    const QByteArray cmd = QStringLiteral("wrk -t2 -c%1 -d%2s '%3' 2>&1").arg(connections).arg(seconds).arg(url).toUtf8();
    FILE* out = popen(cmd.constData(), "r");
    if (!out)
        qFatal("cannot run wrk");
    QByteArray text;
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, out)) > 0)
        text.append(buffer, int(got));
    pclose(out);
    if (text.contains("Non-2xx"))
        qFatal("wrk got replies other than 200:\n%s", text.constData());
    const int at = text.indexOf("Requests/sec:");
    if (at < 0)
        qFatal("no rate from wrk:\n%s", text.constData());
    return text.mid(at + 13, text.indexOf('\n', at) - at - 13).trimmed().toDouble();
}

// Device pages answered per second over the broker with `kBrokerInFlight` in flight.
double brokerRate(const PoolServer& server, int seconds)
{
    BenchAmqp amqp(server.amqpUrl());
    amqp.consume({kReplies}, kBrokerInFlight);
    auto send = [&](int id) {
        amqp.publish(kApiExchange, server.commandKey(),
                     command("device", {}, kAdminKey, kReplies, QString::number(id)));
    };
    int next = 0;
    for (; next < kBrokerInFlight; ++next)
        send(next);
    const auto start = steady::now();
    const auto until = start + std::chrono::seconds(seconds);
    long answered = 0;
    while (steady::now() < until) {
        const std::optional<BenchMessage> reply = amqp.nextAcked(60000);
        if (!reply || !reply->body.contains("\"response\""))
            qFatal("a device page over the broker got no answer");
        ++answered;
        send(next++);
    }
    const double rate = double(answered) / (msSince(start) / 1000);
    for (int out = kBrokerInFlight; out > 0; --out)
        amqp.nextAcked(60000);
    return rate;
}

// One measurement of a server: its rate.
using Measure = std::function<double(const PoolServer&)>;

void BM_LoneClient(benchmark::State& state)
{
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 10);
    const PoolServer shipped(QString(), {kReplies}, "lone_shipped");
    const PoolServer uncapped("COMMAND_THREADS_PER_CLIENT=4", {kReplies}, "lone_uncapped");
    auto page = [](const PoolServer& s) { return s.api() + "device?api_key=" + kAdminKey; };
    const std::vector<std::pair<std::string, Measure>> measures{
        {"http16", [&](const PoolServer& s) { return wrkRate(page(s), 16, seconds); }},
        {"http64", [&](const PoolServer& s) { return wrkRate(page(s), 64, seconds); }},
        {"broker16", [&](const PoolServer& s) { return brokerRate(s, seconds); }},
    };
    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        for (const PoolServer* s : {&shipped, &uncapped}) { // warm: storage connections, first reads, the broker
            wrkRate(page(*s), 16, 2);
            brokerRate(*s, 2);
        }
        for (const auto& [name, measure] : measures) {
            const double a1 = measure(shipped), b1 = measure(uncapped);
            const double b2 = measure(uncapped), a2 = measure(shipped);
            const double a = (a1 + a2) / 2, b = (b1 + b2) / 2;
            state.counters[name + "_rps"] = a;
            state.counters[name + "_uncapped_rps"] = b;
            state.counters[name + "_of_uncapped"] = a / b;
            std::fprintf(stderr, "%s: shipped %.0f %.0f, uncapped %.0f %.0f req/s\n", name.c_str(), a1, a2, b1, b2);
        }
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));
        state.SetIterationTime(4.0 * double(measures.size()) * seconds);
        state.counters["load_avg_1m_start"] = loadStart;
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
}

BENCHMARK(BM_LoneClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
