// How soon a client's access change counts, from the clients' side, against the real program on
// loopback with a throwaway broker and real SQLite storage: C clients (default 64) each move the
// key of a client of their own back and forth between two devices with "clients", while D others
// (default 64) send "dl" downlinks to devices of their own, one in flight each, for S seconds
// (default 10). After each "clients" answer its client sends "dl" from the moved key to the
// device it reaches now until one is accepted, then one to the device it left. Reports, beside
// the load average:
// - access_p50_ms, access_p99_ms, access_max_ms: from the "clients" answer to the answer of the
//   first "dl" that the change shows in (goal: p99 under 50 ms), over `changes` changes;
// - refused_before_change: "dl" to the device the key reaches now refused after the answer;
//   accepted_after_change: "dl" to the device it left accepted after the answer (both 0 when
//   every change counts at once);
// - downlinks_per_s, downlink_p99_ms: the senders' answered downlinks meanwhile;
// - errors: answers that were neither an expected refusal nor a success.
// TARVEX_BINARY_DIR picks the program; TARVEX_BENCH_CHANGERS, TARVEX_BENCH_SENDERS and
// TARVEX_BENCH_ACCESS_S set C, D and S. Run it with bench/e2e/access_run.sh.
#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sqlite3.h>
#include <thread>
#include <vector>

#include "bench_amqp.h"
#include "env_number.h"
#include "latency_quantile.h"
#include "load_average.h"
#include "server_links.h"
#include "tarvex_process.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr quint32 kFirstModem = 0x00600000;
const QByteArray kApiExchange = "bench_access_api";
const QByteArray kAdmin = "bench-admin";
const ServerLinks kLinks{"amq.topic", "uplink.bench", 505, "bench_access_station_hb", kApiExchange,
                         "bench.access.cmd", "bench_access_ready"};

QByteArray changerKey(int i)
{
    return "moved" + QByteArray::number(i);
}
QByteArray senderKey(int j)
{
    return "sender" + QByteArray::number(j);
}
// Changer i's two devices, then one device per sender.
quint32 changerDevice(int i, int which)
{
    return kFirstModem + quint32(2 * i + which);
}
quint32 senderDevice(int changers, int j)
{
    return kFirstModem + quint32(2 * changers + j);
}

void sql(sqlite3* db, const QByteArray& statement)
{
    char* error = nullptr;
    if (sqlite3_exec(db, statement.constData(), nullptr, nullptr, &error) != SQLITE_OK)
        qFatal("sqlite: %s", error);
}

// Devices that never listen (a downlink to one is answered once stored and then fails at once,
// so no queue fills), each changer's key on its first device, each sender's on its own.
void store(const QString& file, int changers, int senders)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(file.toUtf8().constData(), &db) != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(file));
    sql(db, "BEGIN");
    for (int d = 0; d < 2 * changers + senders; ++d)
        sql(db, "INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) VALUES ("
                    + QByteArray::number(kFirstModem + quint32(d)) + ", 4, '', 0, 0, 0, 0)");
    sql(db, "INSERT INTO clients (id, apikey, role) VALUES (1, '" + kAdmin + "', 0)");
    int id = 2;
    auto client = [&](const QByteArray& key, quint32 device) {
        const QByteArray n = QByteArray::number(id++);
        sql(db, "INSERT INTO clients (id, apikey, role) VALUES (" + n + ", '" + key + "', 1)");
        sql(db, "INSERT INTO client_devices (client_id, device_id) VALUES (" + n + ", " + QByteArray::number(device) + ")");
    };
    for (int i = 0; i < changers; ++i)
        client(changerKey(i), changerDevice(i, 0));
    for (int j = 0; j < senders; ++j)
        client(senderKey(j), senderDevice(changers, j));
    sql(db, "COMMIT");
    sqlite3_close(db);
}

QByteArray replyKey(const QByteArray& who)
{
    return "bench.access.reply." + who;
}
QByteArray replyQueue(const QByteArray& who)
{
    return "bench_access_reply_" + who;
}

// One thread's side of the command API: a command and its answer, one at a time.
class Caller {
public:
    Caller(const QUrl& url, const QByteArray& who) : amqp(url), sender(replyKey(who)) { amqp.consume({replyQueue(who)}, 1); }

    // The answer to the command: its "data", or none when it timed out.
    std::optional<QJsonObject> call(const char* type, const QJsonObject& data, bool* refused)
    {
        const QString id = QString::number(++n);
        amqp.publish(kApiExchange, kLinks.commandKey,
                     QJsonDocument(QJsonObject{{"msg_type", type}, {"sender", QString::fromLatin1(sender)},
                                               {"cmd_id", id}, {"data", data}})
                         .toJson(QJsonDocument::Compact));
        while (const std::optional<BenchMessage> m = amqp.nextAcked(30000)) {
            const QJsonObject o = QJsonDocument::fromJson(m->body).object();
            if (o.value("cmd_id").toString() != id)
                continue;
            *refused = o.value("msg_type").toString() == "error";
            return o;
        }
        return std::nullopt;
    }

    // A "dl": true when it was queued.
    bool downlink(const QByteArray& key, quint32 modem, bool* ok)
    {
        bool refused = false;
        const std::optional<QJsonObject> o = call(
            "dl", QJsonObject{{"api_key", QString::fromLatin1(key)}, {"modem_id", qint64(modem)}, {"payload", "0102"}},
            &refused);
        *ok = o.has_value() && (refused || o->value("data").toObject().contains("db_id"));
        return o && !refused;
    }

private:
    BenchAmqp amqp;
    QByteArray sender;
    int n = 0;
};

struct Figures {
    std::mutex mutex;
    std::vector<double> accessMs, downlinkMs;
    int refusedBeforeChange = 0, acceptedAfterChange = 0, errors = 0;
};

void change(const QUrl& url, int i, const std::atomic<bool>& stopping, Figures& f)
{
    Caller c(url, changerKey(i));
    for (int round = 1; !stopping; ++round) {
        const quint32 reached = changerDevice(i, round % 2), left = changerDevice(i, (round + 1) % 2);
        bool refused = false;
        const QJsonArray relation{QJsonObject{{"api_key", QString::fromLatin1(changerKey(i))},
                                              {"dev_id", QJsonArray{qint64(reached)}}}};
        const std::optional<QJsonObject> answer =
            c.call("clients", QJsonObject{{"api_key", QString::fromLatin1(kAdmin)}, {"clients_devices", relation}},
                   &refused);
        const auto answered = steady::now();
        if (!answer || refused) {
            std::lock_guard<std::mutex> lock(f.mutex);
            ++f.errors;
            continue;
        }
        int before = 0;
        bool ok = true;
        while (!c.downlink(changerKey(i), reached, &ok) && ok && !stopping)
            ++before;
        const double ms = std::chrono::duration<double, std::milli>(steady::now() - answered).count();
        const bool stale = c.downlink(changerKey(i), left, &ok);
        std::lock_guard<std::mutex> lock(f.mutex);
        f.accessMs.push_back(ms);
        f.refusedBeforeChange += before;
        f.acceptedAfterChange += stale ? 1 : 0;
        f.errors += ok ? 0 : 1;
    }
}

void send(const QUrl& url, int changers, int j, const std::atomic<bool>& stopping, Figures& f)
{
    Caller c(url, senderKey(j));
    while (!stopping) {
        const auto sent = steady::now();
        bool ok = true;
        const bool queued = c.downlink(senderKey(j), senderDevice(changers, j), &ok);
        const double ms = std::chrono::duration<double, std::milli>(steady::now() - sent).count();
        std::lock_guard<std::mutex> lock(f.mutex);
        if (queued)
            f.downlinkMs.push_back(ms);
        else
            ++f.errors;
    }
}

void BM_AccessChange(benchmark::State& state)
{
    const int changers = envNumber("TARVEX_BENCH_CHANGERS", 64);
    const int senders = envNumber("TARVEX_BENCH_SENDERS", 64);
    const int seconds = envNumber("TARVEX_BENCH_ACCESS_S", 10);
    QTemporaryDir dir;
    const QUrl url(qEnvironmentVariable("TARVEX_BENCH_AMQP_URL"));
    TarvexProcess server(dir.path(), kLinks.ini(dir.path(), "bench_access_uplink", "bench_access_commands", "INFORM"));
    server.makeSchema();
    store(server.path("tarvex.db3"), changers, senders);

    BenchAmqp setup(url);
    kLinks.declareQueues(setup, "bench_access_relay");
    QList<QByteArray> who;
    for (int i = 0; i < changers; ++i)
        who << changerKey(i);
    for (int j = 0; j < senders; ++j)
        who << senderKey(j);
    for (const QByteArray& w : who) {
        setup.declareQueue(replyQueue(w));
        setup.bind(replyQueue(w), kApiExchange, replyKey(w));
    }
    server.start();
    kLinks.waitForServer(url);

    for (auto _ : state) {
        const QString loadBefore = loadAverage();
        Figures f;
        std::atomic<bool> stopping{false};
        std::vector<std::thread> threads;
        for (int j = 0; j < senders; ++j)
            threads.emplace_back([&, j] { send(url, changers, j, stopping, f); });
        for (int i = 0; i < changers; ++i)
            threads.emplace_back([&, i] { change(url, i, stopping, f); });
        const auto from = steady::now();
        QThread::sleep(static_cast<unsigned long>(seconds));
        stopping = true;
        for (std::thread& t : threads)
            t.join();
        const double elapsed = std::chrono::duration<double>(steady::now() - from).count();
        state.SetIterationTime(elapsed);
        state.counters["changes"] = double(f.accessMs.size());
        state.counters["access_p50_ms"] = latencyAt(f.accessMs, 0.5);
        state.counters["access_p99_ms"] = latencyAt(f.accessMs, 0.99);
        state.counters["access_max_ms"] = latencyAt(f.accessMs, 1);
        state.counters["refused_before_change"] = f.refusedBeforeChange;
        state.counters["accepted_after_change"] = f.acceptedAfterChange;
        state.counters["downlinks_per_s"] = double(f.downlinkMs.size()) / elapsed;
        state.counters["downlink_p99_ms"] = latencyAt(f.downlinkMs, 0.99);
        state.counters["errors"] = f.errors;
        state.SetLabel(QStringLiteral("load %1 -> %2").arg(loadBefore, loadAverage()).toStdString());
    }
    server.stop();
}

BENCHMARK(BM_AccessChange)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace
