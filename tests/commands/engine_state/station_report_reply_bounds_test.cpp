// "stinfo" whose report cannot fit in a reply: its hardware types are texts storage holds,
// and a report over one of 23 MiB of control bytes is refused with "Reply too large" before
// its text is written; a report that fits is answered as before.
#include <QJsonObject>
#include <QRegularExpression>

#include "as_listed.h"
#include "bs_stats_api_handler.h"
#include "device_command_fixture.h"
#include "pooled_connection.h"
#include "reply_refusals.h"
#include "reply_size_limit.h"
#include "vantri_man_door.h"

using namespace devicecmd;

namespace {

ultr_model heardAt(quint32 modem, quint32 bs, qint64 ago_s)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = bs;
    m.iterator = 1;
    m.payload = QByteArray("x");
    m.time_detected = QDateTime::fromMSecsSinceEpoch(kNow - ago_s * 1000, Qt::UTC);
    m.time_saved = m.time_detected;
    m.phy = UL_DBPSK_50_PROT_D;
    m.snr = 10;
    m.rssi = -100;
    m.type = EntryType::UL_Uniq;
    return m;
}

} // namespace

class StationReportReplyBounds : public DeviceCommandTest {
protected:
    // Device 10 of hardware type `type` and device 11 of "meter", both served by station 1.
    void startWith(const QString& type)
    {
        vantri_dev_model a = device(10);
        a.hw_type = type;
        a.bs_data.insert(1, heardBy(1, -70.0f, 0.0, 12.0f));
        vantri_dev_model b = device(11);
        b.bs_data.insert(1, heardBy(1, -80.0f, 0.0, 9.0f));
        start({a, b}, {station(1, 55.0, 37.0)});
        storeUplink(heardAt(10, 1, 600));
        storeUplink(heardAt(11, 1, 900));
    }
    QString report(qint64 max_bytes)
    {
        return run([&] {
            BsStatsApiHandler h(makeEngineApi(engine), std::make_shared<pooled_connection>(),
                                BsStatsApiHandler::kEngineWait, max_bytes);
            return testcmd::run_as_listed(h, command("stinfo", R"({"api_key":"adm-key","bs_ids":[1]})"));
        });
    }
};

TEST_F(StationReportReplyBounds, ALongHardwareTypeIsMeasuredBeforeTheReportIsWritten)
{
    startWith(QString(3000, QChar(0x01)));  // 18 kB written
    const qint64 room = reply_size::kEnvelopeBytes;
    EXPECT_TRUE(refusedForSize(report(room + 10000), room + 10000));
    const QString fits = report(room + 40000);
    EXPECT_TRUE(fits.contains(QStringLiteral("\\u0001\\u0001"))) << fits.left(300).toStdString();
    EXPECT_TRUE(report(0).startsWith("{\"BS_Total\"")) << "0 bounds nothing";
}

TEST_F(StationReportReplyBounds, APoisonedHardwareTypeIsAnErrorReply)
{
    startWith(QString(23 * 1024 * 1024, QChar(0x01)));  // about 145 MB written
    EXPECT_TRUE(refusedForSize(report(reply_size::kBrokerMaxMessageBytes), reply_size::kBrokerMaxMessageBytes));
}

TEST_F(StationReportReplyBounds, AnHttpReplyIsBoundedLikeABrokerOne)
{
    startWith(QStringLiteral("meter"));
    EXPECT_EQ(BsStatsApiHandler::create(command_services{})->replyLimit(), reply_size::kHttpMaxReplyBytes);
}
