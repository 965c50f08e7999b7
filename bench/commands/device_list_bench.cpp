// The device list through the broker over 100,000 stored devices (each heard by three
// stations): a page of 320 device objects, the "total" count, and the full "list" of every
// id, each answered by a command-API connection (dispatch, the handler on the pool with its
// own storage lease, the reply envelope). Anchors measured in the same run: an echo that
// answers the same requests through the same broker with a reply of the same bytes, without
// dispatching anything (the transport's share), and the storage read the command rests on,
// in-process (the page of 320 rows: read alone, made into objects and their text as the
// command once answered, and written as text as it answers now; every row).
//
// Goals: p99 under 50 ms for a page; the full list of 100,000 ids under 1 s.
//
// Needs a broker: TARVEX_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:PORT/ (for example from
// scripts/rabbitmq_node.sh start DIR; the URL is in DIR/url). The storage plugin is looked
// for in TARVEX_BINARY_DIR (default: the current directory). TARVEX_BENCH_DEVICES sets
// another number of devices.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cstdio>
#include <memory>
#include <vector>

#include "command_table.h"
#include "dbman.h"
#include "device_read_api_handler.h"
#include "environment.h"
#include "handler_runner.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "json_man.h"
#include "latency_quantile.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "round_trip_load.h"
#include "stored_fleet.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

using namespace roundtrip;

namespace {

constexpr qint64 kLongestRunMs = 120000;
using benchfleet::kAdminScope;

// What a page's rows are made into after the read: nothing, the document model's objects and
// their compact text (as the command once answered), or the text written without the model.
enum class rows_as { read, objects, text };

// The storage read under a command, in-process: p50 and p99 of `runs` reads, ms.
std::pair<double, double> storageRead(IDatabase& db, int limit, rows_as made, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        auto rows = db.CreateDevRepository(kAdminScope)
                        ->GetDevices({}, {}, {}, {}, {}, {}, 0, 0, 0, limit, 0, nullptr, nullptr, nullptr);
        if (made == rows_as::objects) {
            QJsonArray a;
            for (const vantri_dev_model& d : rows)
                a.append(JSONMan::toJson<vantri_dev_model>(d));
            QJsonDocument(a).toJson(QJsonDocument::Compact);
        } else if (made == rows_as::text) {
            QByteArray text;
            for (const vantri_dev_model& d : rows)
                text += JSONMan::toJsonText<vantri_dev_model>(d);
        }
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return {latencyAt(ms, 0.5), latencyAt(ms, 0.99)};
}

// What the command answers to `request`, run in-process once.
QJsonValue replyData(const std::shared_ptr<VantriMan>& engine, const QJsonObject& request)
{
    model::command c;
    c.data = QJsonDocument(request);
    DeviceReadApiHandler h(std::make_shared<pooled_connection>(), makeEngineApi(engine), Shard{}, environment::instance()->get_logger());
    const QJsonDocument reply = as_document(run_document_command(h, CommandTable::standard().rule(QStringLiteral("device")), c));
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
    const quint32 count = benchfleet::deviceCount();
    QElapsedTimer setup;
    setup.start();
    benchfleet::storeDevices(*db, count);
    db->CreateClientRepository()->AddOrUpdateClientInfo(QStringLiteral("bench-admin"), client_model::admin, {}, {});
    // The engine holds every stored device, as in the server.
    auto engine = benchfleet::engineOverStorage(*db, *env);
    auto storage = std::make_shared<DBMan>(env->create_database(), *env);
    std::printf("%u devices stored and loaded in %.1f s\n", count, double(setup.elapsed()) / 1000.0);
    CommandRig rig(url, engine, storage);
    if (!rig.ready())
        return 1;

    const QJsonObject page{{"msg_type", "device"}, {"api_key", "bench-admin"}};
    const QJsonObject total{{"msg_type", "device"}, {"api_key", "bench-admin"}, {"total", "true"}};
    const QJsonObject list{{"msg_type", "device"}, {"api_key", "bench-admin"}, {"list", "true"}, {"limit", 0}};
    const Kind kinds[] = {
        {"page of 320", page, 1, 20, 300},  {"page of 320", page, 8, 20, 300},
        {"total", total, 1, 20, 300},       {"total", total, 8, 20, 300},
        {"list of all", list, 1, 1, 10},
    };
    std::printf("%-12s %6s %9s %9s %9s %10s %9s %9s\n", "request", "flight", "reply kB", "echo r/s", "p99 ms",
                "device r/s", "p50 ms", "p99 ms");
    for (const Kind& k : kinds) {
        // The echo answers with the bytes the command answers with.
        rig.echo().data = replyData(engine, k.request);
        const std::optional<Sides> s = rig.runBoth(k, kLongestRunMs);
        if (!s)
            return 1;
        std::printf("%-12s %6d %9d %9.0f %9.2f %10.1f %9.2f %9.2f\n", k.name, k.inFlight, rig.echo().dataBytes() / 1024,
                    s->echo.perSecond, s->echo.p99, s->commands.perSecond, s->commands.p50, s->commands.p99);
    }
    const auto pageRead = storageRead(*db, 320, rows_as::read, 100);
    const auto pageObjects = storageRead(*db, 320, rows_as::objects, 100);
    const auto pageText = storageRead(*db, 320, rows_as::text, 100);
    const auto allRead = storageRead(*db, 0, rows_as::read, 5);
    std::printf("storage in-process, page of 320 p50/p99 ms: read %.2f/%.2f, as objects and their text %.2f/%.2f, "
                "as text %.2f/%.2f; every row p50 %.0f ms\n",
                pageRead.first, pageRead.second, pageObjects.first, pageObjects.second, pageText.first, pageText.second,
                allRead.first);
    std::printf("peak RSS %ld kB\n", peakRssKb());

    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
