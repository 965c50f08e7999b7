// End to end on loopback: the real tarvex program with 100,000 stored devices; a load
// generator publishes N station uplinks (one device after another) as fast as the broker
// takes them, and the run reports the uplinks per second that reach SQLite as application
// messages, next to the broker's own relay rate for the same messages in the same run
// (published to a plain queue and consumed back by a raw client).
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1) and TARVEX_BINARY_DIR (where tarvex and
// its plugin are); bench/e2e/run.sh sets both up. TARVEX_BENCH_UPLINKS sets N (default 100000).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <csignal>
#include <sqlite3.h>

#include "station_sim.h"

namespace {

constexpr quint32 kDevices = 100000;
constexpr quint32 kFirstModem = 0x00100000;
constexpr quint32 kStation = 501;

struct Amqp {
    amqp_connection_state_t c = nullptr;
    explicit Amqp(const QUrl& url)
    {
        c = amqp_new_connection();
        amqp_socket_t* s = amqp_tcp_socket_new(c);
        if (amqp_socket_open(s, url.host().toUtf8().constData(), url.port(5672)) != AMQP_STATUS_OK)
            qFatal("cannot reach the broker");
        amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, url.userName().toUtf8().constData(),
                   url.password().toUtf8().constData());
        amqp_channel_open(c, 1);
        amqp_get_rpc_reply(c);
    }
    ~Amqp()
    {
        amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(c, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(c);
    }
    static amqp_bytes_t b(const QByteArray& a) { return amqp_bytes_t{static_cast<size_t>(a.size()), (void*)a.constData()}; }
    void publish(const QByteArray& exchange, const QByteArray& key, const QByteArray& body)
    {
        amqp_basic_publish(c, 1, b(exchange), b(key), 0, 0, nullptr, b(body));
    }
    void declareQueue(const QByteArray& q)
    {
        amqp_queue_declare(c, 1, b(q), 0, 0, 0, 1, amqp_empty_table);
        amqp_get_rpc_reply(c);
    }
    void bind(const QByteArray& q, const QByteArray& x, const QByteArray& k)
    {
        amqp_queue_bind(c, 1, b(q), b(x), b(k), amqp_empty_table);
        amqp_get_rpc_reply(c);
    }
    // Consumes `count` messages from `q` (prefetch 200, acknowledged in bulk).
    void drain(const QByteArray& q, int count)
    {
        amqp_basic_qos(c, 1, 0, 200, 0);
        amqp_basic_consume(c, 1, b(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(c);
        for (int i = 0; i < count; ++i) {
            amqp_envelope_t e;
            amqp_maybe_release_buffers(c);
            timeval tv{30, 0};
            if (amqp_consume_message(c, &e, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL)
                break;
            if (i % 100 == 99 || i == count - 1)
                amqp_basic_ack(c, 1, e.delivery_tag, 1);
            amqp_destroy_envelope(&e);
        }
    }
};

qint64 scalar(const QString& file, const char* sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_stmt* st = nullptr;
    qint64 v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

void storeDevices(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                       "VALUES (?, 4, '', 0, 0, 0, 4)",
                       -1, &st, nullptr);
    for (quint32 i = 0; i < kDevices; ++i) {
        sqlite3_bind_int64(st, 1, kFirstModem + i);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

class Server {
public:
    Server(const QString& dir, const QString& exchange) : dir_(dir)
    {
        QFile f(dir + "/tarvex.ini");
        f.open(QIODevice::WriteOnly);
        QTextStream out(&f);
        out << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nLOG_LEVEL=INFORM\n"
            << "[AMQP_SETTINGS]\nR_LOGIN=" << qEnvironmentVariable("TARVEX_BENCH_AMQP_URL") << "\nR_EXCHANGE=" << exchange
            << "\nR_QUEUE_NAME=bench_e2e_uplink\nR_QUEUE_BIND=uplink.#\n"
            << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir << "/backup.db3\n";
    }
    void start()
    {
        proc_.setWorkingDirectory(dir_);
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(qEnvironmentVariable("TARVEX_BINARY_DIR") + "/tarvex", {"-c", dir_ + "/tarvex.ini"});
        proc_.waitForStarted();
        // Started when its consumer runs (the log is at INFORM: wait for the queue instead).
        QThread::msleep(3000);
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

void BM_EndToEnd(benchmark::State& state)
{
    const int n = qEnvironmentVariableIntValue("TARVEX_BENCH_UPLINKS") > 0
        ? qEnvironmentVariableIntValue("TARVEX_BENCH_UPLINKS")
        : 100000;
    QTemporaryDir dir;
    const QByteArray exchange = "amq.topic";
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    Server server(dir.path(), QString::fromLatin1(exchange));
    server.start(); // creates the schema
    server.stop();
    storeDevices(dir.path() + "/tarvex.db3");
    server.start();

    // The uplinks, built before the clock runs: key-less revision-4 devices (mode OFF, so
    // the run measures the uplink road alone).
    QList<QByteArray> bodies;
    bodies.reserve(n);
    for (int i = 0; i < n; ++i) {
        const quint32 modem = kFirstModem + static_cast<quint32>(i) % kDevices;
        QByteArray plain(8, '\0');
        for (int k = 0; k < 4; ++k)
            plain[k] = static_cast<char>(i >> (8 * k));
        bodies << stationsim::jsonUplinkD(modem, kStation, stationsim::headerFlags(false, false, false, i / kDevices),
                                          plain, stationsim::crc8maxim(plain), stationsim::nowSeconds());
    }

    Amqp publisher(url);
    for (auto _ : state) {
        // The broker's own relay rate for the same messages.
        Amqp relay(url);
        relay.declareQueue("bench_e2e_relay");
        relay.bind("bench_e2e_relay", exchange, "relay.#");
        QElapsedTimer t;
        t.start();
        for (const QByteArray& body : bodies)
            publisher.publish(exchange, "relay.bench", body);
        relay.drain("bench_e2e_relay", n);
        const double relaySeconds = t.elapsed() / 1000.0;

        // The station makes itself known first; uplinks through an unknown station are refused.
        publisher.publish(exchange, "uplink.bench", stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
        QThread::msleep(500);

        // The server: from the first publication until every uplink is an application message in SQLite.
        t.restart();
        for (const QByteArray& body : bodies)
            publisher.publish(exchange, "uplink.bench", body);
        qint64 stored = 0;
        QElapsedTimer idle;
        idle.start();
        qint64 last = -1;
        while (stored < n && idle.elapsed() < 60000) {
            QThread::msleep(200);
            stored = scalar(dir.path() + "/tarvex.db3", "SELECT count(*) FROM messages WHERE type=3");
            if (stored != last) {
                last = stored;
                idle.restart();
            }
        }
        const double serverSeconds = t.elapsed() / 1000.0;
        state.SetIterationTime(serverSeconds);
        state.counters["uplinks"] = n;
        state.counters["stored"] = static_cast<double>(stored);
        state.counters["lost"] = static_cast<double>(n - stored);
        state.counters["server_ul_per_s"] = stored / serverSeconds;
        state.counters["broker_relay_per_s"] = n / relaySeconds;
        state.counters["server_share_of_relay"] = (stored / serverSeconds) / (n / relaySeconds);
    }
    server.stop();
}

BENCHMARK(BM_EndToEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
