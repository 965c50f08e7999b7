// The station report ("stinfo") over 100,000 devices and 1,000 stations, in-process: the
// handler on a thread of its own (as on the pool) against the real storage plugin, with
// the engine running on this thread's event loop.
//
// Figures:
// - the time of one report over an idle engine, and over an engine that takes uplinks;
// - how long the engine thread is held at once: the longest gap between the ticks of a 1 ms
//   timer on the engine thread, without a report, while the report takes its copies, and
//   (for comparison) while one request copies every device at once;
// - the uplinks the engine takes per second with and without a report running.
//
// Goals: the engine thread never held more than 50 ms at once; a full report under 2 s.
//
// The storage plugin is looked for in TARVEX_BINARY_DIR (default: the current directory).
// TARVEX_BENCH_DEVICES sets another number of devices.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <functional>
#include <list>
#include <thread>

#include "bs_stats_api_handler.h"
#include "command_table.h"
#include "engine_access.h"
#include "environment.h"
#include "handler_runner.h"
#include "iclient_repository.h"
#include "idatabase.h"
#include "iultr_repository.h"
#include "meta_types.h"
#include "pooled_connection.h"
#include "round_trip_load.h"
#include "station_report.h"
#include "vantri_dev.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

namespace {

constexpr quint32 kStations = 1000;
constexpr quint32 kFirstModem = 0x100000;
constexpr int kFeedBatch = 500;          // uplinks handed to the engine per event-loop turn
constexpr qint64 kBaselineMs = 3000;
constexpr int kReports = 3;
const QList<client_model> kAdminScope{client_model{QStringLiteral("bench"), 0, client_model::admin}};

quint32 deviceCount()
{
    const int n = qEnvironmentVariableIntValue("TARVEX_BENCH_DEVICES");
    return n > 0 ? quint32(n) : 100000;
}

QDateTime agoSecs(qint64 s)
{
    return QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() - s * 1000, Qt::UTC);
}

std::list<bs_model> stations()
{
    std::list<bs_model> out;
    for (quint32 id = 1; id <= kStations; ++id) {
        bs_model m;
        m.bs_id = id;
        m.online_status = 1;
        m.dl_status = 1;
        out.push_back(m);
    }
    return out;
}

// Each device heard by three neighbouring stations within the last minutes.
std::list<vantri_dev_model> devices(quint32 count)
{
    std::list<vantri_dev_model> out;
    for (quint32 i = 0; i < count; ++i) {
        vantri_dev_model m;
        m.modem_id = kFirstModem + i;
        m.vantri_ver = 5;
        m.no_key = true;
        m.hw_type = QStringLiteral("meter-%1").arg(i % 5);
        m.ul_base_freq = m.dl_base_freq = 868800000;
        m.prot_model.dl_mode = vantri_mode_t::OFF;
        for (quint32 k = 0; k < 3; ++k) {
            vantri_dev_model::bs_state s;
            s.bs_id = 1 + (i + k * 7) % kStations;
            s.aver_snr = float(5 + (i + k) % 20);
            s.aver_rssi = -120.0f + float((i * 3 + k) % 40);
            s.last_hb_ts = agoSecs(60 + k * 30);
            m.bs_data.insert(s.bs_id, s);
        }
        out.push_back(m);
    }
    return out;
}

// Two receptions per device in the last hour: the first heard and a copy.
void storeUplinks(IDatabase& db, quint32 count)
{
    auto repo = db.CreateUltrRepository(kAdminScope);
    std::list<ultr_model> batch;
    auto flush = [&] {
        db.BeginTransaction();
        repo->AddMessages(batch);
        db.CommitTransaction();
        batch.clear();
    };
    for (quint32 i = 0; i < count; ++i) {
        for (int copy = 0; copy < 2; ++copy) {
            ultr_model m;
            m.modem_id = kFirstModem + i;
            m.station_id = 1 + (i + quint32(copy) * 7) % kStations;
            m.iterator = i % 32;
            m.payload = QByteArray(8, char(i));
            m.time_detected = m.time_saved = agoSecs(300 + i % 3000);
            m.phy = (i % 2) ? UL_DBPSK_50_PROT_D : UL_PSK_500;
            m.snr = float(3 + i % 15);
            m.rssi = -110;
            m.type = copy ? EntryType::UL_Copy : EntryType::UL_Uniq;
            batch.push_back(m);
        }
        if (batch.size() >= 20000)
            flush();
    }
    flush();
}

ultr uplink(quint32 modem, quint32 station, quint8 iter)
{
    ultr u;
    ultr_model& m = u.get_mutable_model();
    m.generation = 2;
    m.modem_id = modem;
    m.station_id = station;
    m.iterator = iter;
    m.payload = QByteArray(8, char(iter));
    m.snr = 8;
    m.rssi = -110;
    m.phy = UL_DBPSK_50_PROT_D;
    m.freq = 868800000;
    m.time_detected = m.time_saved = QDateTime::currentDateTimeUtc();
    return u;
}

// The longest gap between ticks of a 1 ms timer on the engine thread.
class HoldProbe {
public:
    HoldProbe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            if (last >= 0)
                longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        timer.start(1);
    }
    void reset()
    {
        longest = 0;
        last = -1;
    }
    double longestMs() const { return double(longest) / 1e6; }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = -1;
    qint64 longest = 0;
};

// Hands uplinks to the engine on its own thread as fast as the engine takes them (never
// past its queue limit), as the station codec does.
class Feeder {
public:
    Feeder(VantriMan& engine, quint32 devices) : engine(engine), devices(devices)
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { feed(); });
    }
    void start() { timer.start(0); }
    void stop() { timer.stop(); }
    qint64 fed = 0;

private:
    void feed()
    {
        for (int i = 0; i < kFeedBatch && engine.ulQueueSize() < VantriMan::kUlQueueLimit; ++i, ++next) {
            const quint32 d = quint32(next % devices);
            engine.handle_ultr(uplink(kFirstModem + d, 1 + d % kStations, quint8((next / devices) & 0x1F)));
            ++fed;
        }
    }
    VantriMan& engine;
    quint32 devices;
    qint64 next = 0;
    QTimer timer;
};

// Runs `work` on a thread of its own while this thread serves the engine; its wall time in ms.
double whileServing(const std::function<void()>& work)
{
    std::atomic<bool> done{false};
    QElapsedTimer t;
    t.start();
    std::thread worker([&] {
        work();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    worker.join();
    return double(t.nsecsElapsed()) / 1e6;
}

void serveFor(qint64 ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    tarvex::register_meta_types();
    QTemporaryDir dir;
    environment* env = roundtrip::initSettings(dir);
    auto db = env->create_database();
    const quint32 count = deviceCount();

    QElapsedTimer setup;
    setup.start();
    storeUplinks(*db, count);
    db->CreateClientRepository()->AddOrUpdateClientInfo(QStringLiteral("bench-admin"), client_model::admin, {}, {});
    auto engine = std::make_shared<VantriMan>(stations(), devices(count), std::list<dlapp_model>(), dev_clients_t(),
                                              dev_clients_t(), QList<QString>(), Shard{}, false, env->get_dbman_settings());
    const std::shared_ptr<EngineApi> door = makeEngineApi(engine);
    std::printf("%u devices, %u stations, %u stored uplinks; set up in %.1f s\n", count, kStations, count * 2,
                double(setup.elapsed()) / 1000.0);

    model::command stinfo;
    stinfo.data = QJsonDocument(QJsonObject{{"api_key", "bench-admin"}, {"hours", 2}, {"whitelist", 0}});
    int attached = 0;
    auto report = [&] {
        BsStatsApiHandler h(door, std::make_shared<pooled_connection>());
        const QJsonDocument d = run_document_command(h, CommandTable::standard().rule(QStringLiteral("stinfo")), stinfo);
        attached = d.object()["BS_Total"].toObject()["attached"].toObject()["modems"].toInt();
    };
    QList<quint32> ids;
    for (quint32 i = 0; i < count; ++i)
        ids.append(kFirstModem + i);

    HoldProbe probe;
    Feeder feeder(*engine, count);
    serveFor(200);

    // The floor of the measure on this machine: the longest gap with nothing to do.
    probe.reset();
    serveFor(2000);
    std::printf("longest engine-thread gap with nothing running: %.1f ms\n", probe.longestMs());

    // Idle engine.
    double idleMs = 1e9, idleHold = 0;
    for (int i = 0; i < kReports; ++i) {
        probe.reset();
        idleMs = std::min(idleMs, whileServing(report));
        idleHold = std::max(idleHold, probe.longestMs());
    }
    std::printf("report (idle engine): best of %d %.0f ms, %d modems attached; longest engine hold %.1f ms\n",
                kReports, idleMs, attached, idleHold);

    // The report's steps one by one (idle engine), each with the longest engine hold during it.
    {
        std::vector<ultr_model> messages;
        modem_stats stats;
        std::vector<report_device> copies;
        station_report_input in;
        in.data = stinfo.data.object();
        in.hours = 2;
        struct Step {
            const char* name;
            std::function<void()> run;
        } steps[] = {
            {"storage read",
             [&] {
                 messages = db->CreateUltrRepository(kAdminScope)
                                ->GetMessages(agoSecs(7200), agoSecs(0), {}, {}, {EntryType::UL_Copy, EntryType::UL_Uniq},
                                              BsStatsApiHandler::kMaxUplinks, false, false);
             }},
            {"statistics",
             [&] {
                 in.total_uplinks = int(messages.size());
                 in.uniq_uplinks = fill_unique_modems(messages, stats);
                 std::vector<ultr_model>().swap(messages);
             }},
            {"engine copies", [&] { copies = door->reportViews(stats.keys(), BsStatsApiHandler::kEngineWait, BsStatsApiHandler::kDevicesPerEngineCall); }},
            {"analysis", [&] { build_report(copies, in, stats); }},
        };
        std::printf("steps (idle engine):");
        for (const Step& step : steps) {
            probe.reset();
            const double ms = whileServing(step.run);
            std::printf(" %s %.0f ms (hold %.1f ms);", step.name, ms, probe.longestMs());
        }
        std::printf("\n");
    }

    probe.reset();
    const double slicedMs = whileServing([&] { door->reportViews(ids, BsStatsApiHandler::kEngineWait, BsStatsApiHandler::kDevicesPerEngineCall); });
    const double slicedHold = probe.longestMs();
    probe.reset();
    const double wholeMs = whileServing([&] { engine->fetchDevices(ids); });
    const double wholeHold = probe.longestMs();
    std::printf("copies of %u devices: in slices of %d %.0f ms, longest engine hold %.1f ms; "
                "in one request %.0f ms, hold %.1f ms\n",
                count, BsStatsApiHandler::kDevicesPerEngineCall, slicedMs, slicedHold, wholeMs, wholeHold);

    // Engine taking uplinks.
    feeder.start();
    serveFor(500);
    probe.reset();
    feeder.fed = 0;
    serveFor(kBaselineMs);
    const double baseRate = double(feeder.fed) * 1000.0 / double(kBaselineMs);
    const double baseHold = probe.longestMs();

    double busyMs = 0, busyHold = 0;
    qint64 fedDuring = 0;
    for (int i = 0; i < kReports; ++i) {
        probe.reset();
        const qint64 before = feeder.fed;
        busyMs += whileServing(report);
        fedDuring += feeder.fed - before;
        busyHold = std::max(busyHold, probe.longestMs());
    }
    feeder.stop();
    std::printf("uplinks: %.0f /s without a report (longest engine hold %.1f ms); %.0f /s during reports\n", baseRate,
                baseHold, double(fedDuring) * 1000.0 / busyMs);
    std::printf("report (engine taking uplinks): mean of %d %.0f ms; longest engine hold %.1f ms\n", kReports,
                busyMs / kReports, busyHold);
    std::printf("peak RSS %ld kB\n", roundtrip::peakRssKb());
    return 0;
}
