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

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <sqlite3.h>
#include <thread>

#include "bench_amqp.h"
#include "station_sim.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr quint32 kDevices = 10000;
constexpr quint32 kFirstModem = 0x00200000;
constexpr quint32 kStation = 501;
constexpr int kClientQueues = 10;
constexpr int kPrefetch = 200;
constexpr int kIdleMs = 30000;

const QByteArray kStationExchange = "amq.topic";
const QByteArray kApiExchange = "bench_feed_api";
const QByteArray kCommandKey = "bench.cmd";
const QByteArray kReplies = "bench_feed_replies";
const QByteArray kStationDownlinks = "bench_feed_station_dl";
const QByteArray kStationAnswers = "bench_feed_station_hb";
const QByteArray kRelayQueue = "bench_feed_relay";

const stationsim::Key kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                              0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

QByteArray apiKey(quint32 device) { return "k" + QByteArray::number(device).rightJustified(5, '0'); }
QByteArray clientQueue(int client) { return "bench_feed_client_" + QByteArray::number(client); }

void sql(sqlite3* db, const QByteArray& statement)
{
    char* error = nullptr;
    if (sqlite3_exec(db, statement.constData(), nullptr, nullptr, &error) != SQLITE_OK)
        qFatal("sqlite: %s", error);
}

// The devices (revision 4, keyed, always listening) and one client per device.
void storeDevicesAndClients(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(kKey.data()), 32).toHex().toUpper();
    sql(db, "BEGIN");
    for (quint32 i = 0; i < kDevices; ++i) {
        const QByteArray id = QByteArray::number(kFirstModem + i), client = QByteArray::number(i + 1);
        sql(db, "INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) VALUES (" + id
                    + ", 4, '" + key + "', 0, 0, 0, 2)");
        sql(db, "INSERT INTO clients (id, apikey, role) VALUES (" + client + ", '" + apiKey(i) + "', 1)");
        sql(db, "INSERT INTO client_devices (client_id, device_id) VALUES (" + client + ", " + id + ")");
    }
    sql(db, "COMMIT");
    sqlite3_close(db);
}

class Server {
public:
    explicit Server(const QString& dir) : dir_(dir)
    {
        const QString url = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
        QFile f(dir + "/tarvex.ini");
        f.open(QIODevice::WriteOnly);
        QTextStream out(&f);
        out << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nLOG_LEVEL=INFORM\n"
            << "[AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_EXCHANGE=" << kStationExchange
            << "\nR_QUEUE_NAME=bench_feed_uplink\nR_QUEUE_BIND=uplink.#\n"
            << "[API_AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_VHOST=/\nR_EXCHANGE=" << kApiExchange
            << "\nR_QUEUE_NAME=bench_feed_commands\nR_QUEUE_BIND=" << kCommandKey << "\n"
            << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir << "/backup.db3\n";
    }
    void start()
    {
        proc_.setWorkingDirectory(dir_);
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(qEnvironmentVariable("TARVEX_BINARY_DIR") + "/tarvex", {"-c", dir_ + "/tarvex.ini"});
        if (!proc_.waitForStarted())
            qFatal("tarvex did not start");
    }
    void stop()
    {
        ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
        proc_.waitForFinished(60000);
    }

private:
    QString dir_;
    QProcess proc_;
};

// Consumes on a connection of its own until `expected` messages that `counts` accepts have
// arrived, or none has come for kIdleMs. Connected and consuming once the constructor returns.
class Counter {
public:
    Counter(const QUrl& url, QList<QByteArray> queues, int expected,
            std::function<bool(const BenchMessage&)> counts = [](const BenchMessage&) { return true; })
    {
        std::promise<void> ready;
        std::future<void> consuming = ready.get_future();
        thread_ = std::thread([=, ready = std::move(ready)]() mutable {
            BenchAmqp amqp(url);
            amqp.consume(queues, kPrefetch);
            ready.set_value();
            while (received_ < expected) {
                const auto m = amqp.nextAcked(kIdleMs);
                if (!m)
                    break;
                if (counts(*m)) {
                    ++received_;
                    last_ = steady::now();
                }
            }
        });
        consuming.wait();
    }
    // Waits for the end; how many arrived and the seconds from `from` to the last of them.
    std::pair<int, double> finish(steady::time_point from)
    {
        thread_.join();
        return {received_, std::chrono::duration<double>(last_ - from).count()};
    }

private:
    std::thread thread_;
    int received_ = 0;
    steady::time_point last_ = steady::now();
};

QByteArray uplink(quint32 modem, int iterator, int serial)
{
    QByteArray plain(8, '\0');
    for (int k = 0; k < 4; ++k)
        plain[k] = static_cast<char>(serial >> (8 * k));
    return stationsim::jsonUplinkD(modem, kStation, stationsim::headerFlags(false, false, false, iterator),
                                   stationsim::rev4Cipher(plain, &kKey), stationsim::crc8maxim(plain),
                                   stationsim::nowSeconds());
}

QByteArray command(const char* type, const QJsonObject& data, int id)
{
    return QJsonDocument(QJsonObject{{"msg_type", type}, {"sender", QString::fromLatin1(kReplies)},
                                     {"cmd_id", QString::number(id)}, {"data", data}})
        .toJson(QJsonDocument::Compact);
}

// Until the server answers the station's heartbeat and a command: both its broker links run.
void waitForServer(const QUrl& url)
{
    BenchAmqp amqp(url);
    BenchAmqp answers(url);
    answers.consume({kStationAnswers, kReplies}, kPrefetch);
    bool station = false, api = false;
    for (int attempt = 0; attempt < 60 && !(station && api); ++attempt) {
        if (!station)
            amqp.publish(kStationExchange, "uplink.bench",
                         stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
        if (!api)
            amqp.publish(kApiExchange, kCommandKey, command("bench_ready", QJsonObject(), 0));
        while (const auto m = answers.nextAcked(1000)) {
            station = station || m->routingKey.startsWith("station_hb.");
            api = api || m->routingKey == kReplies;
        }
    }
    if (!(station && api))
        qFatal("the server did not answer");
}

// A downlink as the station receives it: JSON naming the device, or a protocol-buffer Ack.
bool isDownlink(const BenchMessage& m)
{
    const QJsonDocument doc = QJsonDocument::fromJson(m.body);
    return !doc.isObject() || doc.object().contains("modem_id");
}

void BM_ClientFeed(benchmark::State& state)
{
    const int n = qEnvironmentVariableIntValue("TARVEX_BENCH_UPLINKS") > 0
        ? qEnvironmentVariableIntValue("TARVEX_BENCH_UPLINKS")
        : 100000;
    QTemporaryDir dir;
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    Server server(dir.path());
    server.start(); // creates the schema
    QThread::msleep(3000);
    server.stop();
    storeDevicesAndClients(dir.path() + "/tarvex.db3");

    BenchAmqp setup(url);
    setup.declareExchange(kApiExchange);
    for (const QByteArray& q : {kReplies, kStationDownlinks, kStationAnswers, kRelayQueue})
        setup.declareQueue(q);
    setup.bind(kReplies, kApiExchange, kReplies);
    setup.bind(kStationDownlinks, kStationExchange, "station." + QByteArray::number(kStation));
    setup.bind(kStationAnswers, kStationExchange, "station_hb." + QByteArray::number(kStation));
    setup.bind(kRelayQueue, kStationExchange, "relay.#");
    QList<QByteArray> clients;
    for (int c = 0; c < kClientQueues; ++c) {
        clients << clientQueue(c);
        setup.declareQueue(clients.back());
    }
    for (quint32 i = 0; i < kDevices; ++i)
        setup.bind(clientQueue(static_cast<int>(i) % kClientQueues), kApiExchange, apiKey(i) + ".#");

    // Built before any clock runs: each device in turn, its iterator one higher each round.
    QList<QByteArray> bodies;
    bodies.reserve(n);
    for (int i = 0; i < n; ++i)
        bodies << uplink(kFirstModem + static_cast<quint32>(i) % kDevices, 1 + (i / static_cast<int>(kDevices)) % 31, i);

    server.start();
    waitForServer(url);

    BenchAmqp publisher(url);
    for (auto _ : state) {
        double relaySeconds = 0;
        {
            Counter relay(url, {kRelayQueue}, n);
            const auto from = steady::now();
            for (const QByteArray& body : bodies)
                publisher.publish(kStationExchange, "relay.bench", body);
            relaySeconds = relay.finish(from).second;
        }

        Counter feed(url, clients, n, [](const BenchMessage& m) { return m.body.contains("\"ul_app\""); });
        const auto from = steady::now();
        for (const QByteArray& body : bodies)
            publisher.publish(kStationExchange, "uplink.bench", body);
        const auto [fed, feedSeconds] = feed.finish(from);
        for (const QByteArray& q : clients)
            setup.deleteQueue(q); // the downlinks' statuses are not measured

        const int dls = static_cast<int>(kDevices);
        Counter downlinks(url, {kStationDownlinks}, dls, isDownlink);
        Counter replies(url, {kReplies}, dls);
        const auto dlFrom = steady::now();
        for (quint32 i = 0; i < kDevices; ++i)
            publisher.publish(kApiExchange, kCommandKey,
                              command("dl",
                                      QJsonObject{{"api_key", QString::fromLatin1(apiKey(i))},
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

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
