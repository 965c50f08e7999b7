// The JSON rows of stored records where the commands' storage fixtures cannot reach: values
// that are not finite, times never set, and the position rule at its bounds.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <limits>

#include "stored_records_json.h"

namespace {

// Writes stored messages, station statistics, station history and downlinks as rows and checks
// their edge values. Where a whole row matters it is compared as compact text from this helper;
// QJsonObject keeps its keys sorted, so the expected text lists them alphabetically. Other checks
// look up single keys, either for a null value or for being absent.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

} // namespace

TEST(StoredRecordsJson, NonFiniteValuesAreNull)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    bs_stats s;
    s.dl_busyness = nan;
    EXPECT_EQ(station_stats_json(s).value("dl_busyness"), QJsonValue(QJsonValue::Null));

    ultr_model m;
    m.snr = inf;
    m.rssi = -inf;
    // JSON has no form for NaN or infinity, so both become null. The empty payload is null here
    // too, while the downlink rows below write an empty string.
    EXPECT_EQ(compact(stored_message_json(m)),
              QString(R"({"bs_id":0,"comment":"","freq":0,"iter":0,"modem_id":0,"payload":null,"phy":0,"rssi":null,)"
                      R"("snr":null,"time_detected":0,"time_detected_ms":0,"time_saved":0,"time_saved_ms":0,"type":0})"))
        << "times never set are 0";

    bs_history h;
    h.sim_number = "1";
    h.balance = nan;
    h.rssi = 3.5f;
    EXPECT_EQ(station_history_json(h).value("balance"), QJsonValue(QJsonValue::Null));
    EXPECT_EQ(station_history_json(h).value("rssi"), QJsonValue(3.5));
}

TEST(StoredRecordsJson, HistoryPositionShownAwayFromZero)
{
    // The latitude decides for all three keys: (0.0, -0.5) is hidden and (-0.5, 0.0) is shown. The
    // station object instead judges each coordinate alone and writes null.
    struct Case {
        const char* name;
        double latitude;
        double longitude;
        bool shown;
    } cases[] = {
        {"none", 0.0, 0.0, false},
        {"within the epsilon", 1e-17, -1e-17, false},
        {"north-east", 55.7, 37.6, true},
        {"south", -33.9, 18.4, true},
        {"on the equator: none reported", 0.0, -0.5, false},
        {"south on the meridian", -0.5, 0.0, true},
        {"south-west", -12.0, -77.0, true},
    };
    for (const Case& c : cases) {
        bs_history h;
        h.latitude = c.latitude;
        h.longitude = c.longitude;
        h.gps_lasttime = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        const QJsonObject o = station_history_json(h);
        EXPECT_EQ(o.contains("latitude"), c.shown) << c.name;
        EXPECT_EQ(o.contains("longitude"), c.shown) << c.name;
        EXPECT_EQ(o.contains("gps_lasttime"), c.shown) << c.name;
    }
}

TEST(StoredRecordsJson, DownlinkForms)
{
    dlapp_model d;
    d.tag_id = "t";
    // The sum is 128 + 64 + 5 = 197, yet both rows give phy 5, so the two high bits must be
    // stripped.
    d.flags = 0x80 | 0x40 | 5;
    d.snr = -7;
    d.noise = -120;
    d.posted_time = QDateTime::fromMSecsSinceEpoch(1700000000250, Qt::UTC);
    // The list form carries noise and snr, the status form carries ACK in their place. Despite its
    // name, posted_time_ms holds seconds with a fraction: 1700000000250 ms gives 1700000000.25.
    EXPECT_EQ(compact(stored_downlink_json(d, downlink_row_form::list)),
              QString(R"({"bs_id":0,"modem_id":0,"noise":-120,"payload":"","phy":5,"posted_time":1700000000,)"
                      R"("posted_time_ms":1700000000.25,"snr":-7,"status":0,"tag_id":"t"})"));
    EXPECT_EQ(compact(stored_downlink_json(d, downlink_row_form::status)),
              QString(R"({"ACK":1,"bs_id":0,"modem_id":0,"payload":"","phy":5,"posted_time":1700000000,)"
                      R"("posted_time_ms":1700000000.25,"status":0,"tag_id":"t"})"));
}
