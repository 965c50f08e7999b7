// History replay: 600,000 stored application uplinks of 1,000 devices replayed by
// "get_ul_history" (administrator key, no limit) through a command-API connection to a
// client queue on a local broker, counted by a consumer in a thread of its own; beside it,
// the same rows read straight from the SQLite file with the C library in the same run (the
// anchor). The storage worker runs in its own thread as in the server. While the replay runs,
// a prober in the consumer's thread asks "stats" of the same connection, one request at a
// time, and times each answer. Reported: messages delivered of those stored, the replay's
// time and rate, resident memory during the replay and the process's peak, the publisher's
// largest backlog, and the command latency during the replay.
// Goals: every message delivered; at least 20,000 messages/s replayed, or 50% of the raw read
// rate if that is lower; memory flat (the replay waits for its publisher, so the backlog stays
// near rabbit_man_dl::kRoomMark whatever the length); commands answered within a second.
//
// Needs a broker: TARVEX_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:PORT/. The storage plugin
// is looked for in TARVEX_BINARY_DIR (default: the current directory). TARVEX_BENCH_ROWS and
// TARVEX_BENCH_DEVICES change the sizes.
#include <sqlite3.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "dbman.h"
#include "environment.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "meta_types.h"
#include "rabbit_api_man.h"
#include "rabbit_man_ul.h"
#include "round_trip_load.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

using namespace roundtrip;

namespace {

const qint64 kT0 = 1700000000;
const QString kAdminKey = QStringLiteral("bench-admin");
const QString kClientKey = QStringLiteral("bench-client");

long currentRssKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

// Rows of `devices` devices, ten a second, in batches of one transaction each.
void fill(IDatabase& db, int rows, int devices)
{
    auto repo = db.CreateUltrRepository({client_model{QStringLiteral("admin"), 1, client_model::admin}});
    const int batch = 50000;
    for (int done = 0; done < rows; done += batch) {
        std::list<ultr_model> chunk;
        for (int n = done; n < std::min(rows, done + batch); ++n) {
            ultr_model m;
            m.modem_id = static_cast<quint32>(1000 + n % devices);
            m.station_id = 7;
            m.iterator = static_cast<quint32>(n & 31);
            m.payload = QByteArray::number(n).rightJustified(16, '0');
            m.time_detected = QDateTime::fromSecsSinceEpoch(kT0 + n / 10, Qt::UTC);
            m.time_saved = m.time_detected;
            m.snr = 10;
            m.rssi = -110;
            m.freq = 868800000;
            m.phy = static_cast<vantri_phy_channel_t>(21);
            m.type = EntryType::ULAPP;
            chunk.push_back(m);
        }
        db.BeginTransaction();
        repo->AddMessages(chunk);
        db.CommitTransaction();
    }
}

// Every application row in time order, every column read, with the C library alone.
double rawReadPerSecond(const QString& path, int* count)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, modem_id, station_id, time_detected, time_saved, iterator, payload, snr, rssi, "
                       "freq, phy, type, comment FROM messages WHERE type = 3 ORDER BY time_detected, id",
                       -1, &st, nullptr);
    QElapsedTimer t;
    t.start();
    qint64 sink = 0;
    *count = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < 12; ++c)
            sink += sqlite3_column_int64(st, c);
        sink += sqlite3_column_bytes(st, 6);
        ++*count;
    }
    const double secs = static_cast<double>(t.nsecsElapsed()) / 1e9;
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (sink == 42)
        std::printf(" ");
    return *count / secs;
}

// Counts what reaches the client's queue, in a thread of its own.
class Counter : public QObject {
public:
    Counter(const QString& url, const QString& exchange, const QString& key)
        : in(url, QStringLiteral("bench.history.") + tag(), QStringLiteral("/"), 1, 0, true)
    {
        connect(&in, &rabbit_man_ul::signal_queueDeclared, this, [this, exchange, key] {
            in.bind(exchange, key);
            bound = true;
        });
        connect(&in, &rabbit_man_ul::data_received, this, [this](const QByteArray&) { received.fetch_add(1); });
    }
    rabbit_man_ul in;
    std::atomic<bool> bound{false};
    std::atomic<long> received{0};
};

// Asks "stats" of the command-API connection, one request at a time, every `everyMs`, and
// keeps the round-trip times; in a thread of its own, so the counter's load does not delay it.
class Prober : public QObject {
public:
    Prober(const QString& url, const QString& exchange, const QString& requestKey, int everyMs)
        : in(url, QStringLiteral("bench.history.probe.") + tag(), QStringLiteral("/"), 1, 0, true),
          out(url, exchange, QStringLiteral("/")), requestKey_(requestKey), replyKey_(QStringLiteral("bench.history.probe.") + tag())
    {
        connect(&in, &rabbit_man_ul::signal_queueDeclared, this, [this, exchange] {
            in.bind(exchange, replyKey_);
            bound = true;
        });
        connect(&in, &rabbit_man_ul::msg_received, this, [this](const QJsonObject& reply) {
            if (reply.value("cmd_id").toString() != QString::number(sent_))
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            latencies_.push_back(double(since_.nsecsElapsed()) / 1e6);
            waiting_ = false;
        });
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (!probing || waiting_)
                return;
            waiting_ = true;
            since_.start();
            const QJsonObject request{{"msg_type", "stats"}, {"cmd_id", QString::number(++sent_)}, {"sender", replyKey_}};
            out.publish_string(QJsonDocument(request).toJson(QJsonDocument::Compact), requestKey_.toLocal8Bit());
        });
        timer_.start(everyMs);
    }
    // The round trips so far; the next call starts afresh.
    std::vector<double> takeLatencies()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> taken;
        taken.swap(latencies_);
        return taken;
    }

    rabbit_man_ul in;
    rabbit_man_dl out;
    std::atomic<bool> bound{false};
    std::atomic<bool> probing{false};

private:
    QString requestKey_;
    QString replyKey_;
    QTimer timer_;
    QElapsedTimer since_;
    bool waiting_ = false;
    int sent_ = 0;
    mutable std::mutex mutex_;
    std::vector<double> latencies_;
};

double percentile(std::vector<double> v, int p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * std::size_t(p) / 100)];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString url = roundtrip::benchBrokerUrl();
    if (url.isEmpty())
        return 2;
    const int rows = envInt("TARVEX_BENCH_ROWS", 600000);
    const int deviceCount = envInt("TARVEX_BENCH_DEVICES", 1000);
    QTemporaryDir dir;
    environment* env = initSettings(dir);

    std::shared_ptr<IDatabase> db = env->create_database();
    QElapsedTimer fillTimer;
    fillTimer.start();
    fill(*db, rows, deviceCount);
    std::list<int> ids;
    std::list<vantri_dev_model> devices;
    auto stored = db->CreateDevRepository({client_model{QStringLiteral("admin"), 1, client_model::admin}});
    db->BeginTransaction();
    for (int i = 0; i < deviceCount; ++i) {
        vantri_dev_model d;
        d.modem_id = static_cast<quint32>(1000 + i);
        d.hw_type = QStringLiteral("meter");
        d.protocol = QStringLiteral("water");
        d.no_key = true;
        stored->CreateDevice(d);
        devices.push_back(d);
        ids.push_back(1000 + i);
    }
    db->CommitTransaction();
    db->CreateClientRepository()->AddOrUpdateClientInfo(kAdminKey, client_model::admin, {}, {});
    db->CreateClientRepository()->AddOrUpdateClientInfo(kClientKey, client_model::user, ids, {});
    std::printf("stored %d rows of %d devices in %.1f s\n", rows, deviceCount, fillTimer.elapsed() / 1000.0);

    int rawCount = 0;
    const double rawRate = rawReadPerSecond(dir.filePath("main.db3"), &rawCount);

    // The storage read alone: the first chunk's pages as the replay asks for them.
    {
        auto repo = db->CreateUltrRepository({client_model{QStringLiteral("admin"), 1, client_model::admin}});
        std::vector<int> chunk;
        for (int i = 0; i < std::min(100, deviceCount); ++i)
            chunk.push_back(1000 + i);
        QElapsedTimer pt;
        pt.start();
        QDateTime after = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        qint64 afterRow = 0;
        int pages = 0;
        long read = 0;
        for (;;) {
            const std::vector<stored_ultr> page = repo->GetMessagesAfter(
                after, afterRow, QDateTime::fromSecsSinceEpoch(kT0 + rows, Qt::UTC), chunk, {}, {EntryType::ULAPP}, 1000);
            ++pages;
            read += static_cast<long>(page.size());
            if (page.size() < 1000)
                break;
            after = page.back().message.time_detected;
            afterRow = page.back().row_id;
        }
        std::printf("history pages:     %10.2f ms/page (%d pages, %ld rows of the first chunk)\n",
                    static_cast<double>(pt.nsecsElapsed()) / 1e6 / pages, pages, read);
    }

    const auto clients = db->CreateClientRepository();
    auto engine = std::make_shared<VantriMan>(std::list<bs_model>(), devices, std::list<dlapp_model>(),
                                              clients->GetAllApiKeysAndDevices(), dev_clients_t(),
                                              clients->ListOfAdminApiKeys(), Shard{}, false, env->get_dbman_settings());
    QThread storageThread;
    auto storage = std::shared_ptr<DBMan>(new DBMan(env->create_database(), *env), [](DBMan* d) { d->deleteLater(); });
    storage->moveToThread(&storageThread);
    storageThread.start();

    const QString run = tag();
    ampq_api_settings s;
    s.login = url;
    s.vhost = QStringLiteral("/");
    s.exchange = QStringLiteral("amq.topic");
    s.queue_name = QStringLiteral("bench.history.api.") + run;
    s.binds = {qMakePair(s.exchange, QStringLiteral("bench.history.cmd.") + run)};
    s.durable = false;
    command_services services;
    services.door = makeEngineApi(engine);
    services.storage = storage;
    rabbit_api_man api(s, services, false);

    QThread counterThread;
    counterThread.start();
    QObject anchor;
    anchor.moveToThread(&counterThread);
    QThread proberThread;
    proberThread.start();
    QObject proberAnchor;
    proberAnchor.moveToThread(&proberThread);
    Counter* counter = nullptr;
    Prober* prober = nullptr;
    QMetaObject::invokeMethod(
        &anchor, [&] { counter = new Counter(url, s.exchange, kClientKey + QStringLiteral(".*.ul_history.#")); },
        Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(
        &proberAnchor, [&] { prober = new Prober(url, s.exchange, s.binds.front().second, 250); },
        Qt::BlockingQueuedConnection);
    if (!waitFor([&] { return api.consumer().isConsuming() && api.publisher().isConnected()
                              && api.history_publisher()->isConnected() && counter->bound
                              && prober->bound && prober->out.isConnected(); },
                 20000)) {
        std::fprintf(stderr, "the broker connections did not come up\n");
        return 1;
    }
    waitFor([] { return false; }, 500); // the binding settles

    long rssMin = currentRssKb();
    long rssMax = rssMin;
    long rssAtHalf = 0;
    int backlogMax = 0;
    // The same commands without a replay first: the latency the replay is measured against.
    prober->probing = true;
    waitFor([] { return false; }, 3000);
    const std::vector<double> quietLatencies = prober->takeLatencies();
    QElapsedTimer t;
    t.start();
    api.listen(QJsonObject{{"msg_type", "get_ul_history"},
                           {"sender", QStringLiteral("bench.history.reply.") + run},
                           {"exchangeName", s.exchange},
                           {"data", QJsonObject{{"api_key", kAdminKey}, {"limit", -1}}}});
    qint64 lastSample = 0;
    long lastSeen = -1;
    qint64 lastChange = 0;
    while (counter->received < rows) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const qint64 now = t.elapsed();
        backlogMax = std::max(backlogMax, api.history_publisher()->client().publishBacklog());
        if (now - lastSample >= 250) {
            lastSample = now;
            const long rss = currentRssKb();
            rssMin = std::min(rssMin, rss);
            rssMax = std::max(rssMax, rss);
            if (rssAtHalf == 0 && counter->received >= rows / 2)
                rssAtHalf = rss;
        }
        if (counter->received != lastSeen) {
            lastSeen = counter->received;
            lastChange = now;
        } else if (now - lastChange > 30000) {
            std::fprintf(stderr, "stalled at %ld of %d messages\n", lastSeen, rows);
            break;
        }
    }
    const double secs = static_cast<double>(t.nsecsElapsed()) / 1e9;
    prober->probing = false;
    const std::vector<double> latencies = prober->takeLatencies();
    const double replayRate = counter->received / secs;
    const double goal = std::min(20000.0, rawRate / 2);
    std::printf("raw SQLite read:   %10.0f rows/s (%d rows)\n", rawRate, rawCount);
    std::printf("history replay:    %10.0f msg/s  (%ld messages in %.1f s; goal %.0f msg/s: %s)\n", replayRate,
                counter->received.load(), secs, goal, replayRate >= goal ? "met" : "NOT met");
    std::printf("delivered:         %10ld of %d stored (%ld lost)\n", counter->received.load(), rows,
                rows - counter->received.load());
    std::printf("resident memory during the replay: %ld..%ld kB (at half: %ld kB); peak of the process %ld kB\n",
                rssMin, rssMax, rssAtHalf, peakRssKb());
    std::printf("history publisher backlog: at most %d messages waiting to be written (room mark %d)\n", backlogMax,
                rabbit_man_dl::kRoomMark);
    std::printf("commands before the replay: %zu answered, median %.1f ms, longest %.1f ms\n", quietLatencies.size(),
                percentile(quietLatencies, 50), percentile(quietLatencies, 100));
    std::printf("commands during the replay: %zu answered, median %.1f ms, p99 %.1f ms, longest %.1f ms\n",
                latencies.size(), percentile(latencies, 50), percentile(latencies, 99), percentile(latencies, 100));

    QMetaObject::invokeMethod(&proberAnchor, [&] { delete prober; }, Qt::BlockingQueuedConnection);
    QMetaObject::invokeMethod(&anchor, [&] { delete counter; }, Qt::BlockingQueuedConnection);
    proberThread.quit();
    proberThread.wait();
    counterThread.quit();
    counterThread.wait();
    storageThread.quit();
    storageThread.wait();
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
