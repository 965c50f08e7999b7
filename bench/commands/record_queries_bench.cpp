// The stored-record queries through the broker: "messages" for one device over 1,000,000
// stored messages (1,000 devices with 1,000 each, limit 100), as an administrator and as a
// user linked to the device, and "bs" over 10,000 stations (a page of 1,000 objects, the
// count, every id, a filtered page), each answered by a command-API connection (dispatch,
// the handler on the pool with its own storage lease, the reply envelope). Anchors measured
// in the same run: an echo that answers the same requests through the same broker with a
// reply of the same bytes (the transport's share), and the storage read in-process.
//
// Goal: p99 under 20 ms for the device's messages.
//
// Needs a broker: TARVEX_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:PORT/ (for example from
// scripts/rabbitmq_node.sh start DIR; the URL is in DIR/url). The storage plugin is looked
// for in TARVEX_BINARY_DIR (default: the current directory). TARVEX_BENCH_MESSAGES and
// TARVEX_BENCH_STATIONS set other sizes.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bs_read_api_handler.h"
#include "command_table.h"
#include "dbman.h"
#include "env_number.h"
#include "environment.h"
#include "handler_runner.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "latency_quantile.h"
#include "messages_api_handler.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "round_trip_load.h"
#include "stored_fleet.h"
#include "stored_records_json.h"
#include "vantri_man.h"

using namespace roundtrip;

namespace {

constexpr qint64 kLongestRunMs = 120000;
constexpr quint32 kDevices = 1000;
constexpr quint32 kQueriedDevice = 500;
// The newest message's time: now, so that the storage manager's retention (365 days by
// default, enforced every minute) leaves every stored message alone during the run.
const qint64 kNewest = QDateTime::currentSecsSinceEpoch();
using benchfleet::kAdminScope;

// Message i: device i % kDevices, one every second backwards from kNewest; one in five an
// uplink packet, the rest application messages.
ultr_model message(int i)
{
    ultr_model m;
    m.modem_id = quint32(i) % kDevices + 1;
    m.station_id = quint32(i) % 97 + 1;
    m.iterator = quint32(i) & 0x1f;
    m.payload = QByteArray::number(i, 16).rightJustified(16, '0');
    m.snr = float(i % 30) - 5.0f;
    m.rssi = -100.0f - float(i % 40);
    m.freq = 868800000 + i % 1000;
    m.time_detected = QDateTime::fromSecsSinceEpoch(kNewest - i, Qt::UTC);
    m.time_saved = m.time_detected.addSecs(1);
    m.phy = UL_DBPSK_50_PROT_D;
    m.type = i % 5 == 0 ? EntryType::UL_Uniq : EntryType::ULAPP;
    return m;
}

void storeMessages(IDatabase& db, int count)
{
    auto repo = db.CreateUltrRepository(kAdminScope);
    constexpr int kBatch = 50000;
    for (int first = 0; first < count; first += kBatch) {
        std::list<ultr_model> batch;
        for (int i = first; i < std::min(count, first + kBatch); ++i)
            batch.push_back(message(i));
        db.BeginTransaction();
        repo->AddMessages(batch);
        db.CommitTransaction();
    }
}

void storeStations(IDatabase& db, int count)
{
    auto repo = db.CreateBSRepository(kAdminScope);
    db.BeginTransaction();
    for (int id = 1; id <= count; ++id) {
        bs_model s;
        s.bs_id = quint32(id);
        s.online_status = id % 10 == 0 ? 2 : 1;
        s.dl_status = 1;
        s.temperature = id % 60;
        s.noise = -100 - id % 30;
        s.rev_list = {QStringLiteral("rx-2.%1").arg(id % 4), QStringLiteral("tx-1.0")};
        s.bs_type = id % 3 == 0 ? QStringLiteral("indoor") : QStringLiteral("outdoor");
        s.latitude = 55.0 + double(id % 100) / 100.0;
        s.longitude = 37.0 + double(id / 100) / 100.0;
        s.address = QStringLiteral("Street %1").arg(id);
        repo->CreateStation(s);
    }
    db.CommitTransaction();
}

void storeDevicesAndClients(IDatabase& db)
{
    auto devices = db.CreateDevRepository(kAdminScope);
    db.BeginTransaction();
    for (quint32 id = 1; id <= kDevices; ++id) {
        vantri_dev_model d;
        d.modem_id = id;
        d.vantri_ver = 5;
        d.hw_type = QStringLiteral("meter");
        d.protocol = QStringLiteral("water");
        devices->CreateDevice(d);
    }
    db.CommitTransaction();
    auto clients = db.CreateClientRepository();
    clients->AddOrUpdateClientInfo(QStringLiteral("bench-admin"), client_model::admin, {}, {});
    clients->AddOrUpdateClientInfo(QStringLiteral("bench-user"), client_model::user,
                                   {int(kQueriedDevice), int(kQueriedDevice) + 1}, {1, 2, 3});
}

// The device's 100 newest messages read and written in-process: p50 and p99 of `runs`, ms.
std::pair<double, double> storageRead(IDatabase& db, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const auto rows = db.CreateUltrRepository(kAdminScope)
                              ->GetMessages(QDateTime::fromSecsSinceEpoch(0), QDateTime::fromSecsSinceEpoch(kNewest),
                                            {int(kQueriedDevice)}, {}, {EntryType::ULAPP}, 100, false, false);
        QJsonArray a;
        for (const ultr_model& m : rows)
            a.append(stored_message_json(m));
        QJsonDocument(a).toJson(QJsonDocument::Compact);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return {latencyAt(ms, 0.5), latencyAt(ms, 0.99)};
}

// The handler alone, in-process, each run on a new storage lease as over the broker: p50 and
// p99 of `runs`, ms.
// One "messages" or "bs" command run in-process as the command table runs it: the caller's
// scope is formed, then the handler.
QJsonDocument answer(bool messages, const model::command& c)
{
    if (messages) {
        MessagesApiHandler h(std::make_shared<pooled_connection>(), 0);
        return run_document_command(h, CommandTable::standard().rule(QStringLiteral("messages")), c);
    }
    BsReadApiHandler h(std::make_shared<pooled_connection>(), environment::instance()->get_logger());
    return run_document_command(h, CommandTable::standard().rule(QStringLiteral("bs")), c);
}

std::pair<double, double> handlerRun(const QJsonObject& request, int runs)
{
    model::command c;
    c.data = QJsonDocument(request);
    const bool messages = request.value("msg_type").toString() == QLatin1String("messages");
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const QJsonDocument reply = answer(messages, c);
        reply.toJson(QJsonDocument::Compact);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return {latencyAt(ms, 0.5), latencyAt(ms, 0.99)};
}

// What the command answers to `request`, run in-process once.
QJsonValue replyData(const QJsonObject& request)
{
    model::command c;
    c.data = QJsonDocument(request);
    const QJsonDocument reply = answer(request.value("msg_type").toString() == QLatin1String("messages"), c);
    return reply.isArray() ? QJsonValue(reply.array()) : QJsonValue(reply.object());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString url = roundtrip::benchBrokerUrl();
    if (url.isEmpty())
        return 2;
    QTemporaryDir dir;
    environment* env = initSettings(dir);
    auto db = env->create_database();
    const int messages = envNumber("TARVEX_BENCH_MESSAGES", 1000000);
    const int stations = envNumber("TARVEX_BENCH_STATIONS", 10000);
    QElapsedTimer setup;
    setup.start();
    storeStations(*db, stations);  // before the clients, whose links name them
    storeDevicesAndClients(*db);
    storeMessages(*db, messages);
    auto engine = benchfleet::engineOverStorage(*db, *env);
    auto storage = std::make_shared<DBMan>(env->create_database(), *env);
    std::printf("%d messages, %d stations stored in %.1f s\n", messages, stations, double(setup.elapsed()) / 1000.0);
    CommandRig rig(url, engine, storage);
    if (!rig.ready())
        return 1;

    const QJsonObject adminDevice{{"msg_type", "messages"},
                                  {"api_key", "bench-admin"},
                                  {"devices", QJsonArray{int(kQueriedDevice)}},
                                  {"timeto", kNewest}};
    QJsonObject userDevice = adminDevice;
    userDevice.insert("api_key", "bench-user");
    const QJsonObject page{{"msg_type", "bs"}, {"api_key", "bench-admin"}};
    const QJsonObject total{{"msg_type", "bs"}, {"api_key", "bench-admin"}, {"total", "true"}};
    const QJsonObject ids{{"msg_type", "bs"}, {"api_key", "bench-admin"}, {"list", "true"}, {"limit", 0}};
    const QJsonObject filtered{{"msg_type", "bs"}, {"api_key", "bench-admin"}, {"bs_type", "indoor"},
                               {"temperature_a", 10}, {"latitude", "55.5"}, {"longitude", "37.5"},
                               {"radius", "30000"}};
    const Kind kinds[] = {
        {"messages adm", adminDevice, 1, 20, 500}, {"messages adm", adminDevice, 8, 20, 500},
        {"messages usr", userDevice, 1, 20, 500},  {"messages usr", userDevice, 8, 20, 500},
        {"bs page", page, 1, 10, 200},             {"bs page", page, 8, 10, 200},
        {"bs total", total, 1, 20, 300},           {"bs total", total, 8, 20, 300},
        {"bs all ids", ids, 1, 5, 50},             {"bs filtered", filtered, 1, 10, 200},
    };
    std::printf("%-13s %6s %9s %9s %9s %10s %9s %9s\n", "request", "flight", "reply kB", "echo r/s", "p99 ms",
                "cmd r/s", "p50 ms", "p99 ms");
    for (const Kind& k : kinds) {
        rig.echo().data = replyData(k.request);
        const std::optional<Sides> s = rig.runBoth(k, kLongestRunMs);
        if (!s)
            return 1;
        std::printf("%-13s %6d %9.1f %9.0f %9.2f %10.1f %9.2f %9.2f\n", k.name, k.inFlight,
                    double(rig.echo().dataBytes()) / 1024.0, s->echo.perSecond, s->echo.p99, s->commands.perSecond,
                    s->commands.p50, s->commands.p99);
    }
    const auto read = storageRead(*db, 200);
    std::printf("storage in-process: the device's 100 newest messages as objects p50 %.2f ms p99 %.2f ms\n", read.first,
                read.second);
    for (const Kind& k : kinds) {
        if (k.inFlight != 1)
            continue;
        const auto handler = handlerRun(k.request, k.measured / 2);
        std::printf("handler in-process, written: %-13s p50 %.2f ms p99 %.2f ms\n", k.name, handler.first,
                    handler.second);
    }
    std::printf("peak RSS %ld kB\n", peakRssKb());

    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
