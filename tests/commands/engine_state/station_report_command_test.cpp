// "stinfo" against real storage and a real engine: who may ask for how long, which uplinks
// are read for whom, the devices' live station data in the report, and an engine that does
// not answer.
#include <QJsonArray>
#include <QJsonObject>
#include <thread>

#include "as_listed.h"
#include "bs_stats_api_handler.h"
#include "device_command_fixture.h"
#include "pooled_connection.h"
#include "vantri_man_door.h"

using namespace devicecmd;

namespace {

// Puts a small fixed set of devices, stations and uplinks in place, sends the report command as
// JSON text and checks the text that comes back. SetUp gives the engine three devices with live
// station data and stores six uplinks aged from 10 minutes to 30 hours, so a change of hours,
// stations or key moves the counts by known amounts. The two inputs are independent and do differ:
// storage holds an uplink of device 12 at station 1, while its live data does not. Changing either
// input changes the numbers the tests expect.
ultr_model stored(quint32 modem, quint32 bs, qint64 ago_s, float snr, EntryType type = EntryType::UL_Uniq)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = bs;
    // Entries of equal age get equal iterators, so the unique uplink of device 10 and its copy
    // both carry 600 % 32 = 24. The payload ends in the station number and differs between them:
    // "6001" and "6002".
    m.iterator = quint32(ago_s % 32);
    m.payload = QByteArray::number(ago_s) + QByteArray::number(bs);
    m.time_detected = QDateTime::fromMSecsSinceEpoch(kNow - ago_s * 1000, Qt::UTC);
    // With both times equal, an uplink has the same age whichever of them a query filters by.
    m.time_saved = m.time_detected;
    m.phy = UL_DBPSK_50_PROT_D;
    m.snr = snr;
    m.rssi = -100;
    m.type = type;
    return m;
}

// 10 and 11 (user A) are served by station 1, 12 (user B) by station 2.
std::list<vantri_dev_model> fixtureDevices()
{
    vantri_dev_model a = device(10);
    a.bs_data.insert(1, heardBy(1, -70.0f, 0.0, 12.0f));
    // Device 10 is the one device with two live stations. Its 3 dB here must stay below the 12 dB
    // at station 1, or the serving station and the averages expected below change.
    a.bs_data.insert(2, heardBy(2, -90.0f, 0.0, 3.0f));
    vantri_dev_model b = device(11);
    b.bs_data.insert(1, heardBy(1, -80.0f, 0.0, 9.0f));
    vantri_dev_model c = device(12);
    c.bs_data.insert(2, heardBy(2, -60.0f, 0.0, 20.0f));
    return {a, b, c};
}

QJsonObject attachedOf(const QString& reply)
{
    // A reply that is not JSON or lacks one of these levels gives an empty object instead of a
    // failure here. The row test then reads it as "[] 0 0", which matches no expected value.
    return QJsonDocument::fromJson(reply.toUtf8()).object()["BS_Total"].toObject()["attached"].toObject();
}

} // namespace

class StationReportCommand : public DeviceCommandTest {
protected:
    void SetUp() override
    {
        DeviceCommandTest::SetUp();
        start(fixtureDevices(), {station(1, 55.0, 37.0), station(2, 56.0, 38.0)});
        storeUplink(stored(10, 1, 600, 10));               // 10 minutes ago
        storeUplink(stored(10, 2, 600, 2, EntryType::UL_Copy));
        // 12600 s lies past 3 hours (10800 s) and within 4 (14400 s), so this uplink alone
        // separates the two single-station rows for user A.
        storeUplink(stored(11, 1, 7 * 1800, 8));           // 3.5 hours ago
        storeUplink(stored(12, 2, 1200, 20));
        storeUplink(stored(12, 1, 1200, 5, EntryType::UL_Copy));  // station 1 heard it too
        storeUplink(stored(12, 2, 30 * 3600, 20));         // older than a day
    }

    QString report(const QString& data)
    {
        return run([&] {
            BsStatsApiHandler h(makeEngineApi(engine), std::make_shared<pooled_connection>());
            return testcmd::run_as_listed(h, command("stinfo", data));
        });
    }
};

TEST_F(StationReportCommand, HoursAllowedAndUplinksRead)
{
    const QString limit = "error: Non-admins are allowed a maximum of 2 hours";
    struct Row {
        const char* name;
        QString data;
        // The administrator's day holds the unique uplinks aged 600, 1200 and 12600 s and two
        // copies, hence "3 5"; 48 hours add the one aged 30 hours, hence "4 6". A user's plain
        // request counts unique uplinks only, and naming devices or a whitelist adds device 10's
        // copy: "1 1" becomes "1 2".
        QString expected;  // "error: ..." or the attached "x_ids, uniq_uplinks, total_uplinks"
    } rows[] = {
        {"administrator, default day: both kinds", R"({"api_key":"adm-key","whitelist":0})", "[10,11,12] 3 5"},
        {"administrator, 48 hours", R"({"api_key":"adm-key","hours":48,"whitelist":0})", "[10,11,12] 4 6"},
        {"user, 2 hours: unique uplinks of its own devices", R"({"api_key":"user-a","hours":2,"bs_ids":[1]})",
         "[10] 1 1"},
        {"user, 3 hours with one station", R"({"api_key":"user-a","hours":3,"bs_ids":[1]})", "[10] 1 1"},
        {"user, 4 hours with one station reaches the older uplink", R"({"api_key":"user-a","hours":4,"bs_ids":[1]})",
         "[10,11] 2 2"},
        {"user, 3 hours with two stations", R"({"api_key":"user-a","hours":3,"bs_ids":[1,2]})", limit},
        {"user, 3 hours with no station", R"({"api_key":"user-a","hours":3})", limit},
        {"user, default day", R"({"api_key":"user-a"})", limit},
        {"user with whitelist reads copies too", R"({"api_key":"user-a","hours":2,"whitelist":0})", "[10] 1 2"},
        {"user naming devices reads copies too", R"({"api_key":"user-a","hours":2,"dev_ids":[10]})", "[10] 1 2"},
        {"hours as text is refused", R"({"api_key":"user-a","hours":"5","whitelist":0})",
         "error: \"hours\" must be a whole number from -2147483648 to 2147483647"},
        {"unknown key", R"({"api_key":"nobody"})", "error: no api key(s) in db nobody"},
    };
    for (const Row& r : rows) {
        const QString reply = report(r.data);
        // An error is compared whole. An error where numbers were expected fails here, and numbers
        // where an error was expected fail at the comparison below.
        if (reply.startsWith("error: ")) {
            EXPECT_EQ(reply, r.expected) << r.name;
            continue;
        }
        const QJsonObject a = attachedOf(reply);
        // The ids are compared as compact text, so their order matters as well: "[10,11]" is not
        // "[11,10]".
        const QString got = QString::fromUtf8(QJsonDocument(a["x_ids"].toArray()).toJson(QJsonDocument::Compact))
            + QStringLiteral(" %1 %2").arg(a["uniq_uplinks"].toInt()).arg(a["total_uplinks"].toInt());
        EXPECT_EQ(got, r.expected) << r.name << ": " << reply.toStdString();
    }
}

TEST_F(StationReportCommand, LiveStationDataDecidesTheServingStation)
{
    // Station 1 serves 10 (12 dB there against 3 at station 2, whose copy was read too) and
    // 11; station 2 serves 12.
    const QString reply = report(R"({"api_key":"adm-key","bs_ids":[1,2],"expand":1})");
    const QJsonObject total = QJsonDocument::fromJson(reply.toUtf8()).object()["BS_Total"].toObject();
    // Device 10 counts once, under station 1, although station 2 stored its copy. The order of
    // keys in the expected text does not matter, since QJsonObject compares by key.
    EXPECT_EQ(total["attached"].toObject()["stations"].toObject(),
              QJsonDocument::fromJson(R"({"1":{"modems":2,"x_ids":[10,11]},"2":{"modems":1,"x_ids":[12]},"bs_ids":[1,2]})")
                  .object())
        << reply.toStdString();

    // Asked about station 1 only, 12 (whose copy station 1 heard) is filtered and station 2,
    // which serves it, is its friend station.
    const QString one = report(R"({"api_key":"adm-key","bs_ids":[1]})");
    const QJsonObject doc = QJsonDocument::fromJson(one.toUtf8()).object();
    const QJsonObject attached = doc["BS_Total"].toObject()["attached"].toObject();
    const QJsonObject filtered = doc["BS_Total"].toObject()["filtered"].toObject();
    EXPECT_EQ(attached["x_ids"].toArray(), (QJsonArray{10, 11})) << one.toStdString();
    // The average comes from the live data: (12 + 9) / 2 = 10.5. The stored uplinks of the same
    // devices at station 1 carry 10 and 8, which would give 9.
    EXPECT_EQ(attached["ul_aver_nsnr_from_dev"].toDouble(), 10.5) << "12 and 9 dB at station 1";
    EXPECT_EQ(filtered["x_ids"].toArray(), QJsonArray{12});
    EXPECT_EQ(filtered["friend_stations"].toObject()["bs_ids"].toArray(), QJsonArray{2});
    EXPECT_TRUE(doc["elapsed_ms"].isDouble());
}

TEST_F(StationReportCommand, SlicesTogetherHoldEveryDevice)
{
    // No device 99 exists in the fixture. It must be left out of the result, not returned as an
    // empty view.
    const QList<quint32> ids{10, 11, 12, 99};
    const QString reply = run([&] {
        const std::vector<report_device> all =
            makeEngineApi(engine)->reportViews(ids, std::chrono::seconds(5), 2);
        QJsonArray keys;
        // QJsonValue has no constructor for an unsigned 32-bit number, so the id is widened to
        // qint64 to avoid an ambiguous conversion.
        for (const report_device& d : all)
            keys.append(qint64(d.modem_id));
        return QJsonDocument(keys);
    });
    EXPECT_EQ(reply, "[10,11,12]");

    // What the report reads of a device, and nothing else: no key, no client relations.
    vantri_dev_model m = device(10);
    m.hw_type = QStringLiteral("meter");
    m.prot_model.dl_phy = DL_PSK_5000;
    m.prot_model.dl_mode = vantri_mode_t::CRX;
    m.bs_data.insert(1, heardBy(1, -70.0f));
    m.last_success_dl_time = QDateTime::fromSecsSinceEpoch(100, Qt::UTC);
    const report_device v = report_view(m);
    EXPECT_EQ(v.modem_id, 10u);
    EXPECT_EQ(v.hw_type, "meter");
    EXPECT_EQ(v.protocol, "water");
    EXPECT_EQ(v.dl_phy, DL_PSK_5000);
    EXPECT_EQ(v.ul_phy, m.prot_model.ul_phy);
    EXPECT_EQ(v.dl_mode, vantri_mode_t::CRX);
    EXPECT_EQ(v.bs_data.keys(), QList<quint32>{1});
    EXPECT_EQ(v.last_success_dl_time, m.last_success_dl_time);
    // The device still holds station 1 in bs_data at this point; the flag alone makes the view
    // hide it.
    m.bs_data_clear_pending = true;
    EXPECT_TRUE(report_view(m).bs_data.isEmpty()) << "a device being cleared shows no station";
}

TEST_F(StationReportCommand, EngineThatDoesNotAnswerIsAnError)
{
    // The engine's thread (this one) is busy waiting for the command: nothing it is asked runs.
    QString reply;
    // An exception leaving a std::thread's function ends the process, so the failure is caught
    // inside it and turned into text.
    std::thread pool([&] {
        try {
            BsStatsApiHandler h(makeEngineApi(engine), std::make_shared<pooled_connection>(), std::chrono::milliseconds(100));
            reply = QString::fromUtf8(testcmd::run_as_listed(h, command("stinfo", R"({"api_key":"adm-key"})")).toJson());
        } catch (const std::exception& e) {
            reply = QStringLiteral("error: ") + QString::fromUtf8(e.what());
        }
    });
    // Joining blocks this thread while the command waits out its 100 ms, and it also makes reading
    // reply afterwards free of a race.
    pool.join();
    EXPECT_EQ(reply, "error: radio engine unavailable");
    settle();  // the late request finds nobody waiting
}
