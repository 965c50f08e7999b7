// Per-client publishing on loopback, through the real tarvex program: 10,000 stored devices,
// one API key each, and API clients whose queues are bound to those keys on the API exchange.
// Three rates in one run, on one broker:
// - broker_relay_per_s: the broker's own concurrent relay of the same uplink bodies (one
//   publisher, one consumer acknowledging each message, prefetch 200);
// - feed_ul_per_s: station uplinks per second, from the first publication until every one has
//   reached a client's queue as "ul_app" and been consumed the same way;
// - dl_per_s: "dl" commands per second, one per device, from the first publication until every
//   downlink has reached the station's queue.
// feed_share_of_relay is the second over the first (goal: at least 0.5); lost and dl_lost
// count what never arrived (goal: 0).
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1) and TARVEX_BINARY_DIR (where tarvex and
// its plugin are); bench/client_feed/run.sh sets both up. TARVEX_BENCH_UPLINKS sets the number
// of uplinks (default 100,000: ten per device).
#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <chrono>

#include "env_number.h"
#include "keyed_fleet.h"
#include "queue_counter.h"
#include "server_links.h"
#include "tarvex_process.h"

namespace {

using steady = QueueCounter::Clock;

constexpr quint32 kDevices = 10000;
constexpr quint32 kFirstModem = 0x00200000;
constexpr quint32 kStation = 501;
constexpr int kClientQueues = 10;

const QByteArray kStationExchange = "amq.topic";
const QByteArray kApiExchange = "bench_feed_api";
const QByteArray kCommandKey = "bench.cmd";
const QByteArray kReplies = "bench_feed_replies";
const QByteArray kStationDownlinks = "bench_feed_station_dl";
const QByteArray kStationAnswers = "bench_feed_station_hb";
const QByteArray kRelayQueue = "bench_feed_relay";

const KeyedFleet kFleet{kFirstModem, kDevices, kStation};
const ServerLinks kLinks{kStationExchange, "uplink.bench", kStation, kStationAnswers, kApiExchange, kCommandKey, kReplies};

QString serverIni(const QString& dir)
{
    const QString url = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    QString ini;
    QTextStream(&ini) << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nLOG_LEVEL=INFORM\nHTTP_PORT=0\n"
                      << "[AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_EXCHANGE=" << kStationExchange
                      << "\nR_QUEUE_NAME=bench_feed_uplink\nR_QUEUE_BIND=uplink.#\n"
                      << "[API_AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_VHOST=/\nR_EXCHANGE=" << kApiExchange
                      << "\nR_QUEUE_NAME=bench_feed_commands\nR_QUEUE_BIND=" << kCommandKey << "\n"
                      << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir << "/backup.db3\n";
    return ini;
}

// A downlink as the station receives it: JSON naming the device, or a protocol-buffer Ack.
bool isDownlink(const BenchMessage& m)
{
    const QJsonDocument doc = QJsonDocument::fromJson(m.body);
    return !doc.isObject() || doc.object().contains("modem_id");
}

void BM_ClientFeed(benchmark::State& state)
{
    const int n = envNumber("TARVEX_BENCH_UPLINKS", 100000);
    QTemporaryDir dir;
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    TarvexProcess server(dir.path(), serverIni(dir.path()));
    server.start(); // creates the schema
    QThread::msleep(3000);
    server.stop();
    kFleet.store(server.path("tarvex.db3"));

    BenchAmqp setup(url);
    setup.declareExchange(kApiExchange);
    for (const QByteArray& q : {kReplies, kStationDownlinks, kStationAnswers, kRelayQueue})
        setup.declareQueue(q);
    setup.bind(kReplies, kApiExchange, kReplies);
    setup.bind(kStationDownlinks, kStationExchange, "station." + QByteArray::number(kStation));
    setup.bind(kStationAnswers, kStationExchange, "station_hb." + QByteArray::number(kStation));
    setup.bind(kRelayQueue, kStationExchange, "relay.#");
    const QList<QByteArray> clients = kFleet.bindClientQueues(setup, kApiExchange, "bench_feed_client_", kClientQueues);

    // Built before any clock runs: each device in turn, its iterator one higher each round.
    const QList<QByteArray> bodies = kFleet.uplinks(n);

    server.start();
    kLinks.waitForServer(url);

    BenchAmqp publisher(url);
    for (auto _ : state) {
        double relaySeconds = 0;
        {
            QueueCounter relay(url, {kRelayQueue}, n);
            const auto from = steady::now();
            for (const QByteArray& body : bodies)
                publisher.publish(kStationExchange, "relay.bench", body);
            relaySeconds = relay.finish(from).second;
        }

        QueueCounter feed(url, clients, n, [](const BenchMessage& m) { return m.body.contains("\"ul_app\""); });
        const auto from = steady::now();
        for (const QByteArray& body : bodies)
            publisher.publish(kStationExchange, "uplink.bench", body);
        const auto [fed, feedSeconds] = feed.finish(from);
        for (const QByteArray& q : clients)
            setup.deleteQueue(q); // the downlinks' statuses are not measured

        const int dls = static_cast<int>(kDevices);
        QueueCounter downlinks(url, {kStationDownlinks}, dls, isDownlink);
        QueueCounter replies(url, {kReplies}, dls);
        const auto dlFrom = steady::now();
        for (quint32 i = 0; i < kDevices; ++i)
            publisher.publish(kApiExchange, kCommandKey,
                              kLinks.command("dl",
                                             QJsonObject{{"api_key", QString::fromLatin1(kFleet.apiKey(i))},
                                                         {"modem_id", qint64(kFirstModem + i)},
                                                         {"payload", "0102"},
                                                         {"f_ack", 0}},
                                             static_cast<int>(i + 1)));
        const auto [sent, dlSeconds] = downlinks.finish(dlFrom);
        const int answered = replies.finish(dlFrom).first;

        state.SetIterationTime(feedSeconds);
        state.counters["uplinks"] = n;
        state.counters["broker_relay_per_s"] = n / relaySeconds;
        state.counters["feed_ul_per_s"] = fed / feedSeconds;
        state.counters["feed_share_of_relay"] = (fed / feedSeconds) / (n / relaySeconds);
        state.counters["lost"] = n - fed;
        state.counters["dl_commands"] = dls;
        state.counters["dl_replies"] = answered;
        state.counters["dl_per_s"] = sent / dlSeconds;
        state.counters["dl_lost"] = dls - sent;
    }
    server.stop();
}

BENCHMARK(BM_ClientFeed)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
