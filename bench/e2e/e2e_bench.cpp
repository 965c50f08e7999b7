// End to end on loopback: the real tarvex program with 100,000 stored devices; a load
// generator publishes N station uplinks (one device after another) as fast as the broker
// takes them while the run watches SQLite, and reports:
//   - the server's rate, from the first publication until every uplink is an application
//     message in SQLite, and that rate per 100,000 uplinks (the curve as the file grows);
//   - the anchor: a raw relay through the same broker in the same run, one publisher and one
//     consumer running at once, the consumer acknowledging every message with prefetch 200
//     (a consumer with no storage to wait for);
//   - the whole server process's resident memory per stored device once started, and the
//     start-up time until its uplink consumer runs.
//   - the storage transactions the server committed meanwhile and the uplinks per
//     transaction (the file's change counter, which every write transaction moves by one).
// The server acknowledges a station message only once storage holds what it caused, so its
// prefetch window bounds its rate: it runs with PREFETCH TARVEX_BENCH_PREFETCH, or without
// the key (the server's own default) when that is unset.
//
// A second run kills the server with SIGKILL twice while a station streams uplinks into a
// durable queue and starts it again each time: `lost` and `stored_twice` must both be 0
// (TARVEX_BENCH_KILL_UPLINKS sets its size, default 30000).
//
// Needs TARVEX_BENCH_AMQP_URL (a broker on 127.0.0.1) and TARVEX_BINARY_DIR (where tarvex and
// its plugin are); bench/e2e/run.sh sets both up. TARVEX_BENCH_UPLINKS sets N (default
// 100000; 2000000 shows the curve), TARVEX_BENCH_STORED the messages already stored when the
// run starts (default 0; the filled file is kept as a fixture, see bench/support/message_fill.h).
// TARVEX_BENCH_SERVER_LOG=FILE runs the program at LOG_LEVEL DEBUG and copies its main log to
// FILE at each stop (each commit's line with its size and milliseconds).
// TARVEX_BENCH_AHEAD=1 publishes the N messages into the queue before anyone consumes them,
// for the server and for every relay alike, and times each from the start of consumption: the
// publisher then shares the broker with nobody, and the figures are the rates at which the
// server and the plain consumer take a queue that holds everything already. The broker hands
// a full queue to the plain consumer more slowly than it relays a live stream, so a share
// measured this way is no figure for the goal; the server's own rate in each mode tells
// whether the live publisher holds it back.
#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "message_fill.h"
#include "rabbit_man_ul.h"
#include "settings_records.h"
#include "message_hash.h"
#include "sqlite_scalar.h"
#include "station_sim.h"

namespace {

constexpr quint32 kDevices = 100000;
constexpr quint32 kFirstModem = 0x00100000;
constexpr quint32 kStation = 501;
constexpr int kCurveStep = 100000;
constexpr int kRelayMessages = 200000;
const char* const kUplinkQueue = "bench_e2e_uplink";
const char* const kKillQueue = "bench_e2e_kill_uplink";

qint64 envNumber(const char* name, qint64 fallback)
{
    const qint64 v = qEnvironmentVariable(name).toLongLong();
    return v > 0 ? v : fallback;
}

bool publishAhead()
{
    return envNumber("TARVEX_BENCH_AHEAD", 0) > 0;
}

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
    void consume(const QByteArray& q, int prefetch)
    {
        amqp_basic_qos(c, 1, 0, static_cast<uint16_t>(prefetch), 0);
        amqp_basic_consume(c, 1, b(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        amqp_get_rpc_reply(c);
    }
    // Takes `count` messages; at every `every`-th of them one acknowledgement takes all but
    // the `held` latest (and the last takes all); returns how many came. The channel's
    // delivery tags are consecutive, so the held ones are the latest tags.
    int receiveAcking(int count, int every, int held = 0)
    {
        int i = 0;
        for (; i < count; ++i) {
            amqp_envelope_t e;
            amqp_maybe_release_buffers(c);
            timeval tv{30, 0};
            if (amqp_consume_message(c, &e, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL)
                break;
            if (i + 1 == count)
                amqp_basic_ack(c, 1, e.delivery_tag, 1);
            else if ((i + 1) % every == 0 && e.delivery_tag > uint64_t(held))
                amqp_basic_ack(c, 1, e.delivery_tag - uint64_t(held), every > 1 || held > 0);
            amqp_destroy_envelope(&e);
        }
        return i;
    }
    // Consumers of an existing queue; -1 while the queue does not exist (the broker closes
    // the channel for that: the next question goes on a new one).
    int consumers(const QByteArray& q)
    {
        const amqp_queue_declare_ok_t* ok = probe(q);
        return ok ? static_cast<int>(ok->consumer_count) : -1;
    }
    // Messages of an existing queue not yet handed to a consumer; -1 while it does not exist.
    int ready(const QByteArray& q)
    {
        const amqp_queue_declare_ok_t* ok = probe(q);
        return ok ? static_cast<int>(ok->message_count) : -1;
    }
    // Waits until the queue holds `count` messages ready (published ahead).
    void waitUntilReady(const QByteArray& q, int count)
    {
        QElapsedTimer t;
        t.start();
        while (ready(q) < count && t.elapsed() < 120000)
            QThread::msleep(10);
    }
    amqp_queue_declare_ok_t* probe(const QByteArray& q)
    {
        amqp_queue_declare_ok_t* ok = amqp_queue_declare(c, probe_channel, b(q), 1, 0, 0, 0, amqp_empty_table);
        if (ok)
            return ok;
        amqp_channel_open(c, ++probe_channel);
        amqp_get_rpc_reply(c);
        return nullptr;
    }
    amqp_channel_t probe_channel = 1;
};

// The broker's relay rate: one consumer (prefetch 200, one acknowledgement per message by
// default, none held back) and one publisher running at once, from the first publication to
// the last delivery; published ahead (publishAhead()), from the start of consumption.
double relayRate(const QUrl& url, const QByteArray& exchange, const QList<QByteArray>& bodies, int prefetch = 200,
                 int ackEvery = 1, int ackHeld = 0)
{
    const QByteArray queue = "bench_e2e_relay";
    const int n = std::min<int>(bodies.size(), kRelayMessages);
    const bool ahead = publishAhead();
    Amqp publisher(url);
    publisher.declareQueue(queue);
    publisher.bind(queue, exchange, "relay.#");
    const auto publishAll = [&] {
        for (int i = 0; i < n; ++i)
            publisher.publish(exchange, "relay.bench", bodies[i]);
    };
    if (ahead) {
        publishAll();
        Amqp(url).waitUntilReady(queue, n);
    }
    std::promise<void> ready;
    std::atomic<qint64> doneNs{0};
    QElapsedTimer t;
    std::thread consumer([&] {
        Amqp relay(url);
        if (ahead)
            t.start();
        relay.consume(queue, prefetch);
        ready.set_value();
        const int got = relay.receiveAcking(n, ackEvery, ackHeld);
        doneNs = t.nsecsElapsed();
        if (got != n)
            std::fprintf(stderr, "relay: %d of %d delivered\n", got, n);
    });
    ready.get_future().wait();
    if (!ahead) {
        t.start();
        publishAll();
    }
    consumer.join();
    return n / (doneNs / 1e9);
}

void md5Function(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    const void* blob = sqlite3_value_blob(argv[2]);
    const QByteArray payload = blob ? QByteArray(static_cast<const char*>(blob), sqlite3_value_bytes(argv[2]))
                                    : QByteArray();
    const QByteArray h = calculate_hash_for_messages(sqlite3_value_int(argv[0]), sqlite3_value_int(argv[1]), payload,
                                                     sqlite3_value_int(argv[3]));
    sqlite3_result_blob(ctx, h.constData(), h.size(), SQLITE_TRANSIENT);
}

sqlite3* openDb(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_create_function_v2(db, "calculate_hash_for_messages", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               &md5Function, nullptr, nullptr, nullptr);
    return db;
}


void storeDevices(sqlite3* db)
{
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
}

// The database header's file change counter: every write transaction moves it by one (the
// journal mode the server keeps, a rollback journal).
quint32 fileChangeCounter(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(24))
        return 0;
    const QByteArray b = f.read(4);
    if (b.size() != 4)
        return 0;
    return (quint32(quint8(b[0])) << 24) | (quint32(quint8(b[1])) << 16) | (quint32(quint8(b[2])) << 8)
        | quint32(quint8(b[3]));
}

double residentBytes(qint64 pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

class Server {
public:
    static QString keptLog() { return qEnvironmentVariable("TARVEX_BENCH_SERVER_LOG"); }

    // A durable queue keeps the stream while the server is down.
    Server(const QString& dir, const QString& exchange, const char* queue = kUplinkQueue,
           const char* bind = "uplink.#", bool durable = false)
        : dir_(dir), queue_(queue)
    {
        QFile f(dir + "/tarvex.ini");
        f.open(QIODevice::WriteOnly);
        QTextStream out(&f);
        // HTTP_PORT 0: a free port, so runs side by side do not collide.
        out << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nLOG_LEVEL=" << (keptLog().isEmpty() ? "INFORM" : "DEBUG")
            << "\nHTTP_PORT=0\n"
            << "[AMQP_SETTINGS]\nR_LOGIN=" << qEnvironmentVariable("TARVEX_BENCH_AMQP_URL") << "\nR_EXCHANGE=" << exchange
            << "\nR_QUEUE_NAME=" << queue << "\nR_QUEUE_BIND=" << bind << "\nDURABLE=" << (durable ? "true" : "false")
            << "\n";
        if (qEnvironmentVariableIsSet("TARVEX_BENCH_PREFETCH"))
            out << "PREFETCH=" << qEnvironmentVariable("TARVEX_BENCH_PREFETCH") << "\n";
        out << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir << "/backup.db3\n";
    }
    QString database() const { return dir_ + "/tarvex.db3"; }
    // The station link's window the program runs with.
    static int prefetch()
    {
        return qEnvironmentVariableIsSet("TARVEX_BENCH_PREFETCH") ? qEnvironmentVariableIntValue("TARVEX_BENCH_PREFETCH")
                                                                   : ampq_api_settings().prefetch;
    }
    // Starts the program and waits until its uplink consumer runs; returns the seconds that took.
    // `settle`: a moment more, for the start-up to settle before memory is read.
    double start(const QUrl& url, bool settle = true)
    {
        Amqp probe(url);
        QElapsedTimer t;
        t.start();
        proc_.setWorkingDirectory(dir_);
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(qEnvironmentVariable("TARVEX_BINARY_DIR") + "/tarvex", {"-c", dir_ + "/tarvex.ini"});
        proc_.waitForStarted();
        while (probe.consumers(queue_) < 1 && t.elapsed() < 120000)
            QThread::msleep(5);
        const double seconds = t.nsecsElapsed() / 1e9;
        if (settle)
            QThread::msleep(300);
        return seconds;
    }
    // Its queue is gone (an auto-delete queue goes with its consumer).
    void waitUntilQueueGone(const QUrl& url)
    {
        Amqp probe(url);
        QElapsedTimer t;
        t.start();
        while (probe.consumers(queue_) >= 0 && t.elapsed() < 60000)
            QThread::msleep(10);
    }
    qint64 pid() const { return proc_.processId(); }
    void stop()
    {
        ::kill(static_cast<pid_t>(proc_.processId()), SIGTERM);
        proc_.waitForFinished(120000);
        if (!keptLog().isEmpty()) {
            QFile::remove(keptLog());
            QFile::copy(dir_ + "/main.log", keptLog());
        }
    }
    // Ends it the way a crash would.
    void killHard()
    {
        ::kill(static_cast<pid_t>(proc_.processId()), SIGKILL);
        proc_.waitForFinished(120000);
    }

private:
    QString dir_;
    QByteArray queue_;
    QProcess proc_;
};

// The database the run starts from: schema, the devices and `stored` messages (kept as a
// fixture file when there are messages, they take minutes to build).
void prepareDatabase(Server& server, const QUrl& url, qint64 stored)
{
    const QString fixture = benchfill::fixtureDir() + QStringLiteral("/e2e-%1-%2.db3").arg(kDevices).arg(stored);
    if (stored > 0 && QFile::exists(fixture)) {
        benchfill::copyFile(fixture, server.database());
        return;
    }
    server.start(url); // creates the schema
    server.stop();
    sqlite3* db = openDb(server.database());
    storeDevices(db);
    // Old enough to be history, young enough that retention cleaning keeps it.
    const qint64 first = QDateTime::currentSecsSinceEpoch() - 20 * 86400;
    QString error;
    if (!benchfill::fillMessages(db, stored, first, &error))
        qFatal("filling the messages failed: %s", qPrintable(error));
    sqlite3_close(db);
    if (stored > 0)
        benchfill::copyFile(server.database(), fixture);
}

struct Sample {
    double seconds;
    qint64 rows;
};

// The server holds a remainder of fewer deliveries than its acknowledgement batch until
// the message age limit (a second) commits it: a latency rule for light traffic that ends every
// finite stream with up to a second of waiting, which no stream under load has. The stream's
// end is therefore the last growth before such a remainder's commit, when the last growth is
// one after a quiet spell; every uplink still counts as stored (or lost) as before.
constexpr double kQuietBeforeAgeCommitSeconds = 0.5;

size_t streamEnd(const std::vector<Sample>& samples, double rowsPerUplink)
{
    const size_t last = samples.size() - 1;
    if (samples.size() < 2)
        return last;
    const Sample& end = samples[last];
    const Sample& before = samples[last - 1];
    const bool remainder = double(end.rows - before.rows) < rabbit_man_ul::kAcknowledgementBatch * rowsPerUplink;
    const bool afterQuiet = end.seconds - before.seconds >= kQuietBeforeAgeCommitSeconds;
    return remainder && afterQuiet ? last - 1 : last;
}

// The rate per kCurveStep uplinks; the last step ends with the stream, a remainder short of its
// count when the remainder waited (see streamEnd).
void reportCurve(const std::vector<Sample>& samples, qint64 baseRows, double rowsPerUplink, qint64 stored)
{
    double last = 0;
    for (qint64 k = kCurveStep; k <= stored; k += kCurveStep) {
        const double target = double(baseRows) + double(k) * rowsPerUplink;
        auto reached = std::find_if(samples.begin(), samples.end(),
                                    [&](const Sample& s) { return double(s.rows) >= target - 0.5; });
        double uplinks = kCurveStep;
        if (reached == samples.end()) {
            if (samples.empty() || k + kCurveStep <= stored)
                break;
            reached = samples.end() - 1;
            uplinks = double(reached->rows - baseRows) / rowsPerUplink - double(k - kCurveStep);
        }
        std::printf("uplinks %8lld - %8lld: %8.0f/s\n", static_cast<long long>(k - kCurveStep),
                    static_cast<long long>(k), uplinks / (reached->seconds - last));
        last = reached->seconds;
    }
    std::fflush(stdout);
}

void BM_EndToEnd(benchmark::State& state)
{
    const int n = static_cast<int>(envNumber("TARVEX_BENCH_UPLINKS", 100000));
    const qint64 preStored = qEnvironmentVariable("TARVEX_BENCH_STORED").toLongLong();
    QTemporaryDir dir;
    const QByteArray exchange = "amq.topic";
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    Server server(dir.path(), QString::fromLatin1(exchange));
    prepareDatabase(server, url, preStored);
    const double startSeconds = server.start(url);
    const double rss = residentBytes(server.pid());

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

    const bool ahead = publishAhead();
    for (auto _ : state) {
        const double relay = relayRate(url, exchange, bodies);

        Amqp publisher(url);
        // The station makes itself known first; uplinks through an unknown station are refused.
        const QByteArray heartbeat = stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch());
        std::atomic<qint64> publishedNs{0};
        const auto publishUplinks = [&](const QElapsedTimer& since) {
            for (const QByteArray& body : bodies)
                publisher.publish(exchange, "uplink.bench", body);
            publishedNs = since.nsecsElapsed();
        };
        if (ahead) {
            // The server's queue goes with the server; it is declared again as the server
            // declares it, and filled before the server starts once more.
            server.stop();
            server.waitUntilQueueGone(url);
            publisher.declareQueue(kUplinkQueue);
            publisher.bind(kUplinkQueue, exchange, "uplink.#");
            publisher.publish(exchange, "uplink.bench", heartbeat);
            QElapsedTimer publishing;
            publishing.start();
            publishUplinks(publishing);
            Amqp(url).waitUntilReady(kUplinkQueue, n + 1);
        } else {
            publisher.publish(exchange, "uplink.bench", heartbeat);
            QThread::msleep(500);
        }

        sqlite3* db = openDb(server.database());
        const qint64 baseRows = std::max<qint64>(0, sqliteScalar(db, "SELECT max(rowid) FROM messages"));
        const qint64 baseApp = sqliteScalar(db, "SELECT count(*) FROM messages WHERE type=3");

        const quint32 changesBefore = fileChangeCounter(server.database());
        // The server: from the first publication (or, published ahead, from the start of its
        // consumption) until every uplink is an application message in SQLite.
        QElapsedTimer t;
        if (ahead)
            server.start(url, false);
        t.start();
        std::thread publishing([&] {
            if (!ahead)
                publishUplinks(t);
        });
        std::vector<Sample> samples;
        qint64 stored = 0;
        double lastGrowth = 0;
        qint64 lastRows = baseRows;
        for (;;) {
            QThread::msleep(100);
            const double now = t.nsecsElapsed() / 1e9;
            const qint64 rows = sqliteScalar(db, "SELECT max(rowid) FROM messages");
            if (rows > lastRows) {
                lastRows = rows;
                lastGrowth = now;
                samples.push_back({now, rows});
                continue;
            }
            // Quiet for a moment: finished, or stuck.
            if (now - lastGrowth < 1.0)
                continue;
            stored = sqliteScalar(db, "SELECT count(*) FROM messages WHERE rowid > ? AND type=3", baseRows);
            if (stored >= n || now - lastGrowth > 60)
                break;
        }
        publishing.join();
        const double transactions = double(fileChangeCounter(server.database()) - changesBefore);
        const double rowsPerUplink = stored > 0 ? double(lastRows - baseRows) / double(stored) : 2.0;
        if (!samples.empty())
            samples.resize(streamEnd(samples, rowsPerUplink) + 1);
        const double serverSeconds = samples.empty() ? lastGrowth : samples.back().seconds;
        const double streamed = samples.empty() ? 0 : double(samples.back().rows - baseRows) / rowsPerUplink;
        reportCurve(samples, baseRows, rowsPerUplink, stored);
        sqlite3_close(db);
        // The broker's own ceiling for the way the server acknowledges: a consumer with the
        // server's window that acknowledges once per the server's transaction, a transaction
        // late (the server commits one while the next arrives), doing nothing else.
        const int perTransaction = transactions > 0 ? std::max(1, int(stored / transactions)) : 1;
        const double batchedRelay =
            relayRate(url, exchange, bodies, server.prefetch(), perTransaction, perTransaction);

        state.SetIterationTime(serverSeconds);
        state.counters["uplinks"] = n;
        state.counters["stored_before"] = double(preStored);
        state.counters["lost"] = static_cast<double>(n - stored);
        state.counters["server_ul_per_s"] = streamed / serverSeconds;
        state.counters["remainder_wait_s"] = lastGrowth - serverSeconds;
        state.counters["relay_per_s"] = relay;
        state.counters["publisher_per_s"] = n / (publishedNs / 1e9);
        state.counters["published_ahead"] = ahead ? 1 : 0;
        state.counters["server_share_of_relay"] = (streamed / serverSeconds) / relay;
        state.counters["batched_relay_per_s"] = batchedRelay;
        state.counters["server_share_of_batched_relay"] = (streamed / serverSeconds) / batchedRelay;
        state.counters["transactions"] = transactions;
        state.counters["uplinks_per_transaction"] = transactions > 0 ? stored / transactions : 0;
        state.counters["startup_s"] = startSeconds;
        state.counters["rss_bytes_per_device"] = rss / kDevices;
        (void)baseApp;
    }
    server.stop();
}

BENCHMARK(BM_EndToEnd)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Killed at a third and at two thirds of the stream, each time with part of it stored, part
// of it in the server's batches and window, and the rest on the broker.
void BM_KillRestart(benchmark::State& state)
{
    const int n = static_cast<int>(envNumber("TARVEX_BENCH_KILL_UPLINKS", 30000));
    constexpr quint32 kKillDevices = 1000;
    QTemporaryDir dir;
    const QByteArray exchange = "amq.topic";
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    Server server(dir.path(), QString::fromLatin1(exchange), kKillQueue, "uplink_kill.#", true);
    server.start(url); // creates the schema
    server.stop();
    {
        sqlite3* db = openDb(server.database());
        storeDevices(db);
        sqlite3_close(db);
    }
    server.start(url);

    QList<QByteArray> bodies;
    bodies.reserve(n);
    for (int i = 0; i < n; ++i) {
        const quint32 modem = kFirstModem + static_cast<quint32>(i) % kKillDevices;
        QByteArray plain(8, '\0');
        for (int k = 0; k < 4; ++k)
            plain[k] = static_cast<char>(i >> (8 * k));
        bodies << stationsim::jsonUplinkD(modem, kStation,
                                          stationsim::headerFlags(false, false, false, (i / kKillDevices) & 31), plain,
                                          stationsim::crc8maxim(plain), stationsim::nowSeconds());
    }

    Amqp publisher(url);
    for (auto _ : state) {
        publisher.publish(exchange, "uplink_kill.bench",
                          stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
        QThread::msleep(500);
        QElapsedTimer t;
        t.start();
        int kills = 0;
        const int chunk = 500;
        for (int i = 0; i < n; i += chunk) {
            for (int k = i; k < std::min(n, i + chunk); ++k)
                publisher.publish(exchange, "uplink_kill.bench", bodies[k]);
            if (kills < 2 && i >= (kills + 1) * n / 3) {
                server.killHard();
                ++kills;
                server.start(url);
            }
        }
        sqlite3* db = openDb(server.database());
        qint64 stored = 0;
        qint64 last = -1;
        QElapsedTimer idle;
        idle.start();
        while (stored < n && idle.elapsed() < 60000) {
            QThread::msleep(200);
            stored = sqliteScalar(db, "SELECT count(*) FROM messages WHERE type=3");
            if (stored != last) {
                last = stored;
                idle.restart();
            }
        }
        const double seconds = t.nsecsElapsed() / 1e9;
        const qint64 distinct = sqliteScalar(db, "SELECT count(DISTINCT payload) FROM messages WHERE type=3");
        sqlite3_close(db);
        state.SetIterationTime(seconds);
        state.counters["uplinks"] = n;
        state.counters["kills"] = kills;
        state.counters["stored"] = static_cast<double>(stored);
        state.counters["lost"] = static_cast<double>(n - distinct);
        state.counters["stored_twice"] = static_cast<double>(stored - distinct);
        state.counters["ul_per_s_with_restarts"] = distinct / seconds;
    }
    server.stop();
    amqp_queue_delete(publisher.c, 1, Amqp::b(kKillQueue), 0, 0);
    amqp_get_rpc_reply(publisher.c);
}
BENCHMARK(BM_KillRestart)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
