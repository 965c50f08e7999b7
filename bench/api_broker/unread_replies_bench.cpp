// Replies over the broker that nobody reads: the real tarvex program on a throwaway broker with
// real SQLite storage holding N devices (one client each) and an administrator. The
// administrator makes a guest queue ("create_queue", so the server declares it, bounded in
// bytes) and asks for 45 whole lists of every device at once, answered into that queue, which
// nobody reads; meanwhile another key asks "stats" over the broker one request after another.
// With TARVEX_BENCH_OWN_QUEUE=1 the lists go instead into a queue the benchmark declares itself
// without any bound, as a client's own queue is (what only an operator policy bounds).
// Reports the other key's worst and median "stats" latency (goal: worst at most 1 s), the
// server's resident memory at its peak above idle (goal: at most 1 GB), how many messages and
// bytes the unread queue holds at the end; the anchor, measured in the same run before the load:
// the same "stats" with nothing else running (idle_…) and the idle memory; and the load average
// of the machine at the start and the end.
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1), TARVEX_BINARY_DIR (where tarvex and its
// plugin are) and curl on the PATH; bench/api_broker/unread_replies_run.sh sets them up.
// TARVEX_BENCH_DEVICES sets N (default 100,000), TARVEX_BENCH_LOAD_S the seconds of the load
// (default 30).
#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstdio>
#include <thread>

#include "bench_amqp.h"
#include "load_average.h"
#include "pool_clients.h"

namespace {

using namespace poolbench;

constexpr int kLists = 45;
const QByteArray kStatsReplies = "bench_unread_stats_replies";
const QByteArray kSetupReplies = "bench_unread_setup_replies";
const QByteArray kOwnQueue = "bench_unread_own";

// Where the lists go: the administrator's guest queue "guest.<key>.unread", bound to every key
// of the API exchange, or a queue of the benchmark's own bound to the lists' routing key.
QByteArray unreadQueue(const PoolServer& server, const QByteArray& listsKey)
{
    BenchAmqp amqp(server.amqpUrl());
    if (qEnvironmentVariableIntValue("TARVEX_BENCH_OWN_QUEUE") == 1) {
        amqp.declareQueue(kOwnQueue);
        amqp.bind(kOwnQueue, kApiExchange, listsKey);
        return kOwnQueue;
    }
    amqp.consume({kSetupReplies}, 1);
    amqp.publish(kApiExchange, server.commandKey(),
                 command("create_queue", {{"name", "unread"}}, kAdminKey, kSetupReplies, "queue"));
    const std::optional<BenchMessage> reply = amqp.nextAcked(30000);
    const QJsonObject answer = reply ? QJsonDocument::fromJson(reply->body).object() : QJsonObject();
    if (answer.value("msg_type").toString() != "response")
        qFatal("create_queue was not answered: %s", reply ? reply->body.constData() : "(nothing)");
    return "guest." + QByteArray(kAdminKey) + ".unread";
}

// "messages bytes" of `queue` as the broker lists them.
QString queueFill(const QByteArray& queue)
{
    QProcess ctl;
    ctl.start("bash", {"scripts/rabbitmq_node.sh", "ctl", qEnvironmentVariable("TARVEX_BENCH_RMQ_DIR"), "list_queues",
                       "-q", "name", "messages", "message_bytes"});
    ctl.waitForFinished(60000);
    for (const QString& line : QString::fromUtf8(ctl.readAllStandardOutput()).split('\n'))
        if (line.section('\t', 0, 0) == QString::fromLatin1(queue))
            return line.section('\t', 1).simplified();
    return QStringLiteral("unknown");
}

void BM_UnreadReplies(benchmark::State& state)
{
    const int seconds = envNumber("TARVEX_BENCH_LOAD_S", 30);
    PoolServer server(QString(), {kStatsReplies, kSetupReplies});
    const QByteArray otherKey = server.fleet().apiKey(0);
    const QByteArray listsKey = QByteArray(kAdminKey) + ".lists";

    for (auto _ : state) {
        const double loadStart = loadAverage1();
        std::fprintf(stderr, "load average at start: %s\n", qPrintable(loadAverage()));
        const QByteArray queue = unreadQueue(server, listsKey);
        // The anchors: "stats" and the memory with nothing else running.
        const qint64 idleBytes = server.residentBytes();
        Latencies idle = brokerStats(server, otherKey, kStatsReplies, steady::now() + std::chrono::seconds(3));

        PeakMemory peak(server);
        {
            BenchAmqp amqp(server.amqpUrl());
            for (int i = 0; i < kLists; ++i)
                amqp.publish(kApiExchange, server.commandKey(),
                             command("device", {{"limit", 0}}, kAdminKey, listsKey, QString::number(i)));
        }
        Latencies loaded = brokerStats(server, otherKey, kStatsReplies, steady::now() + std::chrono::seconds(seconds));
        std::fprintf(stderr, "load average at end: %s\n", qPrintable(loadAverage()));
        const QString fill = queueFill(queue);
        std::fprintf(stderr, "unread queue %s holds (messages bytes): %s\n", queue.constData(), qPrintable(fill));

        state.SetIterationTime(seconds);
        state.counters["devices"] = server.fleet().devices;
        idle.report(state, "idle_broker_stats");
        loaded.report(state, "broker_stats");
        state.counters["stats_failed"] = double(loaded.failed);
        state.counters["idle_rss_mb"] = double(idleBytes) / 1e6;
        state.counters["peak_rss_above_idle_mb"] = double(peak.peak() - idleBytes) / 1e6;
        state.counters["unread_queue_mb"] = fill.section(' ', 1, 1).toDouble() / 1e6;
        state.counters["load_avg_1m_start"] = loadStart;
        state.counters["load_avg_1m_end"] = loadAverage1();
    }
}

BENCHMARK(BM_UnreadReplies)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
