// Command round trips through a local broker: "stats" requests answered by a command-API
// connection (dispatch, a handler on the pool, the reply envelope), side by side with a plain
// echo that answers the same requests through the same broker and the same transport
// classes without dispatching anything. Both run in this process, measured in the same run,
// with 1, 8 and 64 requests in flight from a client in a thread of its own.
// Goal: "stats" at least 50% of the echo's replies per second; p99 under 10 ms at 8 in flight.
//
// Needs a broker: TARVEX_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:PORT/ (for example from
// scripts/rabbitmq_node.sh start DIR; the URL is in DIR/url). The storage plugin is looked
// for in TARVEX_BINARY_DIR (default: the current directory).
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cstdio>
#include <memory>

#include "dbman.h"
#include "environment.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "meta_types.h"
#include "round_trip_load.h"
#include "vantri_man.h"

using namespace roundtrip;

namespace {

constexpr int kWarmUp = 300;
constexpr int kMeasured = 4000;
constexpr qint64 kLongestRunMs = 60000;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString url = roundtrip::benchBrokerUrl();
    if (url.isEmpty())
        return 2;
    QTemporaryDir dir;
    environment* env = initSettings(dir);
    auto engine = std::make_shared<VantriMan>(std::list<bs_model>(), std::list<vantri_dev_model>(),
                                              std::list<dlapp_model>(), dev_clients_t(), dev_clients_t(),
                                              QList<QString>(), Shard{}, false, env->get_dbman_settings());
    auto storage = std::make_shared<DBMan>(env->create_database(), *env);
    CommandRig rig(url, engine, storage);
    if (!rig.ready())
        return 1;

    std::printf("%-6s %9s %12s %9s %9s %12s %9s %9s %7s\n", "flight", "", "echo r/s", "p50 ms", "p99 ms", "stats r/s",
                "p50 ms", "p99 ms", "ratio");
    for (int inFlight : {1, 8, 64}) {
        const std::optional<Sides> s = rig.runBoth({"stats", {{"msg_type", "stats"}}, inFlight, kWarmUp, kMeasured},
                                                   kLongestRunMs);
        if (!s)
            return 1;
        std::printf("%-6d %9s %12.0f %9.3f %9.3f %12.0f %9.3f %9.3f %6.0f%%\n", inFlight, "", s->echo.perSecond,
                    s->echo.p50, s->echo.p99, s->commands.perSecond, s->commands.p50, s->commands.p99,
                    100.0 * s->commands.perSecond / s->echo.perSecond);
    }
    std::printf("requests per run: %d measured after %d warm-up; peak RSS %ld kB\n", kMeasured, kWarmUp, peakRssKb());

    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
