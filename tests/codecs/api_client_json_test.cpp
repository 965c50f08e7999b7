// What API clients receive about their devices: application uplinks, device heartbeats and
// downlink statuses, compared whole as written on the wire.
#include <QJsonDocument>
#include <cmath>
#include <functional>
#include <limits>
#include <gtest/gtest.h>

#include "api_client_json.h"

namespace {

// Builds one fixed device, uplink and heartbeat, runs them through toJson, toJsonText and
// dl_status_json, and compares the results with literal text or with each other. The wire
// overloads turn an object or a document into compact bytes; Qt keeps object keys sorted, so the
// expected literals list their keys alphabetically. The uplink and text-form tables rebuild the
// fixed models for each row and change only what the row is about. The last test checks only that
// two writers agree, so the values themselves are pinned by the literals in the tests before it.
QByteArray wire(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QByteArray wire(const QJsonDocument& d) { return d.toJson(QJsonDocument::Compact); }

QDateTime at(qint64 s) { return QDateTime::fromSecsSinceEpoch(s, Qt::UTC); }

// Station 77 is both the last downlink station and the one entry in bs_data, keyed by the
// station_id that uplink() and heartbeat() carry, so bs_tz comes out as 10800. A message from a
// station without an entry gets 0.
vantri_dev_model device(const QString& protocol = QStringLiteral("P2"))
{
    vantri_dev_model d;
    d.modem_id = 1234;
    d.hw_type = QStringLiteral("T1");
    d.protocol = protocol;
    d.prot_model.dl_phy = DL_PSK_500;
    d.prot_model.dl_mode = vantri_mode_t::CRX;
    d.last_dl_bs = 77;
    d.last_dl_bs_busyness = 3;
    d.last_dl_bs_aver_busyness = 4;
    d.last_success_dl_time = at(1700000100);
    vantri_dev_model::bs_state st;
    st.bs_id = 77;
    st.bs_tz = 10800;
    d.bs_data.insert(77, st);
    return d;
}

ultr_model uplink()
{
    ultr_model m;
    m.modem_id = 1234;
    m.station_id = 77;
    // With protocol MULTIPORT the first byte, 03, selects the protocol and only A1B2 is written as
    // payload; with the plain protocol P2 all three bytes are written.
    m.payload = QByteArray::fromHex("03a1b2");
    // At 3200 bit/s the JSON shows 21: that fits 3.5 + 10*log10(3200/50), about 21.56, with the
    // fraction dropped. At 50 bit/s the same measurement shows 3.
    m.snr = 3.5f;
    // The fraction is dropped toward zero, so -120.7 is written as -120, where rounding would give
    // -121.
    m.rssi = -120.7f;
    // 0x25 is 37, yet the JSON shows 5: the 0x20 bit is left out of the written iterator.
    m.iterator = 0x25;
    m.time_detected = at(1700000000);
    m.time_saved = at(1700000001);
    m.phy = UL_DBPSK_3200_PROT_D;
    return m;
}

hb_model heartbeat()
{
    hb_model h;
    h.modem_id = 1234;
    h.station_id = 77;
    h.time_detected = at(1700000000);
    h.time_saved = at(1700000002);
    h.snr = 10.2f;
    h.rssi = -99.5f;
    h.voltage = 3.5f;
    h.temperature = -12.25f;
    h.noise = -130;
    return h;
}

} // namespace

TEST(ApiClientJson, ApplicationUplink)
{
    EXPECT_EQ(wire(toJson(uplink(), device())),
              QByteArray(R"({"bs_tz":10800,"dl_mode":"CRX","dl_phy":"DL_PSK_500","hw_type":"T1","iterator":5,)"
                         R"("last_dl_bs":77,"last_dl_bs_aver_busyness":4,"last_dl_bs_busyness":3,)"
                         R"("last_success_dl_ts":1700000100,"modem_id":1234,"msg_type":"ul_app","payload":"03A1B2",)"
                         R"("phy":"UL_DBPSK_3200_PROT_D","protocol":"P2","rssi":-120,"snr":21,"station_id":77,)"
                         R"("time_detected":1700000000,"time_saved":1700000001})"));
}

TEST(ApiClientJson, UplinkEdgeCases)
{
    struct Case {
        const char* name;
        std::function<void(ultr_model&, vantri_dev_model&)> change;
        const char* key;
        // Null and Undefined differ here: Null means the key is written without a usable number,
        // while Undefined is what value() returns for a key that is absent.
        QJsonValue expected;
    };
    // An empty MULTIPORT payload has no first byte, so the protocol is looked up for id 0 and
    // reads UNKNOWN. The match on MULTIPORT is case-sensitive. The signed modem id is 0x80000001 =
    // 2147483649, less 2^32, which gives -2147483647.
    const Case cases[] = {
        {"MULTIPORT: protocol from the first byte", [](ultr_model&, vantri_dev_model& d) { d.protocol = "MULTIPORT"; },
         "protocol", "ZK_ELECTRO"},
        {"MULTIPORT: payload from the second byte", [](ultr_model&, vantri_dev_model& d) { d.protocol = "MULTIPORT"; },
         "payload", "A1B2"},
        {"MULTIPORT, empty payload: protocol of id 0",
         [](ultr_model& m, vantri_dev_model& d) { d.protocol = "MULTIPORT"; m.payload.clear(); }, "protocol", "UNKNOWN"},
        {"MULTIPORT, empty payload: empty hex",
         [](ultr_model& m, vantri_dev_model& d) { d.protocol = "MULTIPORT"; m.payload.clear(); }, "payload", ""},
        {"other letter case is a plain protocol", [](ultr_model&, vantri_dev_model& d) { d.protocol = "Multiport"; },
         "protocol", "Multiport"},
        {"50 bit/s: the measurement truncated", [](ultr_model& m, vantri_dev_model&) { m.phy = UL_DBPSK_50_PROT_D; },
         "snr", 3},
        {"phy without a rate adds nothing", [](ultr_model& m, vantri_dev_model&) { m.phy = vantri_phy_channel_t(5); },
         "snr", 3},
        {"phy without a rate is named UNKNOWN", [](ultr_model& m, vantri_dev_model&) { m.phy = vantri_phy_channel_t(5); },
         "phy", "UNKNOWN"},
        {"negative snr truncates toward zero",
         [](ultr_model& m, vantri_dev_model&) { m.phy = UL_DBPSK_50_PROT_D; m.snr = -7.9f; }, "snr", -7},
        {"snr not a number: null", [](ultr_model& m, vantri_dev_model&) { m.snr = std::nanf(""); }, "snr",
         QJsonValue::Null},
        {"rssi beyond 32 bits: null", [](ultr_model& m, vantri_dev_model&) { m.rssi = 1e20f; }, "rssi",
         QJsonValue::Null},
        {"no state for the station: bs_tz 0", [](ultr_model& m, vantri_dev_model&) { m.station_id = 78; }, "bs_tz", 0},
        {"time-zone mismatch", [](ultr_model&, vantri_dev_model& d) { d.tz_mismatch = 2; }, "tz_mismatch", true},
        {"no time-zone mismatch: absent", [](ultr_model&, vantri_dev_model&) {}, "tz_mismatch", QJsonValue::Undefined},
        {"mode outside the names", [](ultr_model&, vantri_dev_model& d) { d.prot_model.dl_mode = vantri_mode_t(9); },
         "dl_mode", "INVALID"},
        {"never a successful downlink: 0",
         [](ultr_model&, vantri_dev_model& d) { d.last_success_dl_time = QDateTime(); }, "last_success_dl_ts", 0},
        {"modem id above 2^31 as signed",
         [](ultr_model& m, vantri_dev_model&) { m.modem_id = 0x80000001u; }, "modem_id", -2147483647},
    };
    for (const Case& c : cases) {
        ultr_model m = uplink();
        vantri_dev_model d = device();
        c.change(m, d);
        const QJsonObject o = toJson(m, d).object();
        EXPECT_EQ(o.value(QLatin1String(c.key)), c.expected) << c.name;
    }
}

TEST(ApiClientJson, DeviceHeartbeat)
{
    hb_model h = heartbeat();
    // 33 is 0x21; here too the 0x20 bit is dropped and 1 is written.
    h.iterator = 33;
    h.phy = UL_DBPSK_50_PROT_C;
    // JSON has no infinity, so the key stays and holds null.
    h.temperature = std::numeric_limits<float>::infinity();
    h.aver_ul_snr = 200;
    h.aver_dl_snr = 12;
    h.tx_pwr = -5;
    // A MULTIPORT heartbeat takes its protocol from multiport_protocol on the device, not from a
    // payload byte as an uplink does.
    vantri_dev_model d = device(QStringLiteral("MULTIPORT"));
    d.multiport_protocol = QStringLiteral("ZK_GAS");
    // Has no effect on the heartbeat text, though an uplink from a device with a mismatch carries
    // a tz_mismatch key.
    d.tz_mismatch = 1;
    EXPECT_EQ(wire(toJson(h, d)),
              QByteArray(R"({"aver_dl_snr":12,"aver_ul_snr":200,"bs_tz":10800,"dl_phy":"DL_PSK_500","hw_type":"T1",)"
                         R"("iterator":1,"last_dl_bs":77,"last_dl_bs_aver_busyness":4,"last_dl_bs_busyness":3,)"
                         R"("last_success_dl_ts":1700000100,"modem_id":1234,"msg_type":"ul_hb","noise":-130,)"
                         R"("phy":"UL_DBPSK_50_PROT_C","protocol":"ZK_GAS","rssi":-99,"snr":10,"station_id":77,)"
                         R"("temperature":null,"time_detected":1700000000,"time_saved":1700000002,"tx_pwr":-5,)"
                         R"("voltage":3.5})"));
    EXPECT_EQ(heartbeat_protocol(d), QStringLiteral("ZK_GAS"));
    d.multiport_protocol.clear();
    EXPECT_EQ(heartbeat_protocol(d), QString()); // before the first application message
}

TEST(ApiClientJson, DownlinkStatuses)
{
    dlapp_model r;
    r.modem_id = 1234;
    r.tag_id = QStringLiteral("6d2c1d0e-0000-4000-8000-000000000001");
    r.station_id = 77;
    r.snr = 12;
    r.noise = -128;
    r.flags = 0x40 | UL_DBPSK_3200_PROT_D; // the phy bits as sent
    const vantri_dev_model d = device();
    struct Case {
        int status;
        const char* json;
    };
    // The keys common to the rows up to the sorted place of msg_type; instance_id is the third
    // argument of dl_status_json.
    const QByteArray head = R"({"dl_phy":"DL_PSK_500","instance_id":2,"modem_id":1234,)";
    const Case cases[] = {
        {0, R"("status_id":"6d2c1d0e-0000-4000-8000-000000000001"})"},
        {1, R"("msg_type":"dl_queued","status_id":"6d2c1d0e-0000-4000-8000-000000000001"})"},
        {2, R"("msg_type":"dl_inprocess","status_id":"6d2c1d0e-0000-4000-8000-000000000001"})"},
        {3, R"("status_id":"6d2c1d0e-0000-4000-8000-000000000001"})"},
        {5, R"("msg_type":"dl_fault","status_id":"6d2c1d0e-0000-4000-8000-000000000001"})"},
    };
    for (const Case& c : cases) {
        r.status = static_cast<dlapp_model::DLAppStatus>(c.status);
        QByteArray expected = head + c.json;
        // A fault adds bs_id, which sorts before dl_phy, so the common head cannot be extended and
        // the line is spelled out from its start.
        if (c.status == 5)
            expected = R"({"bs_id":77,"dl_phy":"DL_PSK_500","instance_id":2,"modem_id":1234,)" + QByteArray(c.json);
        EXPECT_EQ(wire(dl_status_json(r, d, 2)), expected) << "status " << c.status;
    }
    r.status = dlapp_model::dl_success;
    // Success adds noise, phy and snr to the station id. The snr stays 12 although the phy is a
    // 3200 bit/s one: no rate term is added here as it is for uplinks.
    EXPECT_EQ(wire(dl_status_json(r, d, 0)),
              QByteArray(R"({"bs_id":77,"dl_phy":"DL_PSK_500","instance_id":0,"modem_id":1234,"msg_type":"dl_success",)"
                         R"("noise":-128,"phy":"UL_DBPSK_3200_PROT_D","snr":12,)"
                         R"("status_id":"6d2c1d0e-0000-4000-8000-000000000001"})"));
    r.flags = 0x7f; // no phy chosen
    EXPECT_EQ(dl_status_json(r, d, 0).value("phy").toString(), QStringLiteral("UNKNOWN"));

    // With no protocol of its own, the status falls back to the device's; one set on the record
    // wins.
    EXPECT_EQ(dl_status_protocol(r, d), QStringLiteral("P2"));
    r.protocol = QStringLiteral("ZK_HEAT");
    EXPECT_EQ(dl_status_protocol(r, d), QStringLiteral("ZK_HEAT"));
}

// The client feed sends the text form; it must be what the document form writes, for every
// shape of device and signal.
TEST(ApiClientJson, TheTextFormIsWhatTheDocumentWrites)
{
    struct Case {
        const char* name;
        std::function<void(ultr_model&, hb_model&, vantri_dev_model&)> change;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"as built", [](ultr_model&, hb_model&, vantri_dev_model&) {}},
        {"multiport with a time-zone mismatch",
         [](ultr_model&, hb_model&, vantri_dev_model& d) {
             d.protocol = QStringLiteral("MULTIPORT");
             d.multiport_protocol = QStringLiteral("ZK_GAS");
             d.tz_mismatch = 1;
         }},
        {"signal values out of range or not finite",
         [nan](ultr_model& m, hb_model& h, vantri_dev_model&) {
             m.snr = nan;
             // 3e9 is above 2147483647, the largest signed 32-bit value, and the -1e10 below is
             // under the smallest, so neither fits the whole-number form.
             m.rssi = 3e9f;
             h.temperature = -nan;
             // As a float this is about 3.29999995, not 3.3, so the digits show whether both
             // writers format the same number.
             h.voltage = 3.3f;
             h.rssi = -1e10f;
         }},
        {"hardware type with quotes, control and non-ASCII characters",
         [](ultr_model&, hb_model&, vantri_dev_model& d) { d.hw_type = QString::fromUtf8("T\"1\\\tZähler ✓"); }},
        {"empty payload, unset times, modem id above 2^31",
         [](ultr_model& m, hb_model& h, vantri_dev_model& d) {
             m.payload.clear();
             m.time_detected = QDateTime();
             h.time_saved = QDateTime();
             d.last_success_dl_time = QDateTime();
             // As a signed 32-bit number this is -1, and the 0x80000000 below is -2147483648, the
             // lowest one.
             m.modem_id = 0xFFFFFFFFu;
             h.modem_id = 0x80000000u;
         }},
        {"no station entry for the hearing station",
         [](ultr_model& m, hb_model& h, vantri_dev_model&) { m.station_id = h.station_id = 5; }},
    };
    for (const Case& c : cases) {
        ultr_model m = uplink();
        hb_model h = heartbeat();
        vantri_dev_model d = device();
        c.change(m, h, d);
        // The document form is the reference: a key added to or changed in toJson has to be
        // mirrored in toJsonText, or the bytes differ.
        EXPECT_EQ(toJsonText(m, d), wire(toJson(m, d))) << c.name;
        EXPECT_EQ(toJsonText(h, d), wire(toJson(h, d))) << c.name;
    }
}
