// The caller integration: its exact outgoing JSON, and incoming "sendpayload" operations.
#include "broker_test_util.h"
#include "caller.h"
#include "clock.h"
#include "raw_amqp.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brokertest;

namespace {

// A caller with no broker: its publisher and consumer stay down, the JSON side is all there is.
ampq_api_settings offline()
{
    ampq_api_settings s;
    s.vhost = "/";
    s.queue_name = "caller.in";
    return s;
}

QDateTime ms(qint64 v) { return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC); }

vantri_dev_model device(const QString& hwType)
{
    vantri_dev_model d;
    d.modem_id = 0x00ABCDEF;
    d.hw_type = hwType;
    return d;
}

QList<dlapp_model> feed(caller& c, const QByteArray& json)
{
    QList<dlapp_model> out;
    QObject::connect(&c, &caller::dl_in, [&](dlapp_model& d) { out << d; });
    QMetaObject::invokeMethod(&c, "listen", Qt::DirectConnection, Q_ARG(QByteArray, json));
    QObject::disconnect(&c, &caller::dl_in, nullptr, nullptr);
    return out;
}

} // namespace

TEST(CallerJson, UplinkGoldenString)
{
    TestLog::instance();
    caller c(offline(), false, Shard{});
    ultr_model m;
    m.station_id = 4000000000u; // beyond int32: sent as the signed value
    m.iterator = 37;            // low 5 bits: 5
    m.payload = QByteArray::fromHex("01abff");
    m.rssi = -120.7f;
    m.snr = 7.5f;
    m.phy = UL_DBPSK_3200_PROT_D; // 3200 bit/s: 10*log10(64) + 7.5 = 25.56
    m.time_detected = ms(1700000000123);
    m.time_saved = ms(1700000001000);
    EXPECT_EQ(c.ul_message(m, device("Zelkor_M1")),
              R"({"iterator":"5","modem_id":11259375,"payload":"01ABFF","signal_rssi":"-120","signal_snr":"25",)"
              R"("station_id":"-294967296","time_detected":1700000000.123,"time_received":1700000001})");
}

TEST(CallerJson, DownlinkStatusGoldenStrings)
{
    TestLog::instance();
    caller c(offline(), false, Shard{});
    dlapp_model d;
    d.modem_id = 4294967295u;
    d.tag_id = "6f1c2c6e-3b7a-4c1e-9d8e-0a1b2c3d4e5f";
    d.posted_time = ms(1700000000500);

    struct Case {
        const char* name;
        int status;
        QByteArray expected;
    } cases[] = {
        {"queued is not sent", 1, ""},
        {"in process is not sent", 2, ""},
        {"status 3 without payload", 3,
         R"({"iterator":"0","modem_id":-1,"signal_rssi":"0","signal_snr":"0","station_id":"0",)"
         R"("status_id":"6f1c2c6e-3b7a-4c1e-9d8e-0a1b2c3d4e5f","time_detected":1700000000.5,"time_received":1700000000.5})"},
        {"delivered", 4,
         R"({"iterator":"0","modem_id":-1,"payload":"!dl_success","signal_rssi":"0","signal_snr":"0","station_id":"0",)"
         R"("status_id":"6f1c2c6e-3b7a-4c1e-9d8e-0a1b2c3d4e5f","time_detected":1700000000.5,"time_received":1700000000.5})"},
        {"failed", 5,
         R"({"iterator":"0","modem_id":-1,"payload":"!dl_error","signal_rssi":"0","signal_snr":"0","station_id":"0",)"
         R"("status_id":"6f1c2c6e-3b7a-4c1e-9d8e-0a1b2c3d4e5f","time_detected":1700000000.5,"time_received":1700000000.5})"},
    };
    for (const Case& k : cases) {
        d.status = dlapp_model::DLAppStatus(k.status);
        EXPECT_EQ(c.dl_status_message(d, device("X")), k.expected) << k.name;
    }
}

TEST(CallerJson, ForwardingFilter)
{
    TestLog::instance();
    caller loud(offline(), false, Shard{});
    caller quiet(offline(), true, Shard{});
    ultr_model m;
    dlapp_model d;
    d.status = dlapp_model::dl_success;
    struct Case {
        const char* name;
        caller* c;
        QString hwType;
        bool sent;
    } cases[] = {
        {"ordinary device", &loud, "Zelkor_M1", true},
        {"TERNA5", &loud, "TERNA5", false},
        {"any _stm type", &loud, "board_stm32", false},
        {"TERNA5 in other case is forwarded", &loud, "terna5", true},
        {"_STM in other case is forwarded", &loud, "board_STM", true},
        {"quiet mode", &quiet, "Zelkor_M1", false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(!k.c->ul_message(m, device(k.hwType)).isEmpty(), k.sent) << k.name;
        EXPECT_EQ(!k.c->dl_status_message(d, device(k.hwType)).isEmpty(), k.sent) << k.name;
    }
}

TEST(CallerJson, SnrNormalisation)
{
    struct Case {
        const char* name;
        float snr;
        vantri_phy_channel_t phy;
        int expected;
    } cases[] = {
        {"50 bit/s keeps the snr", 7.9f, UL_DBPSK_50_PROT_D, 7},
        {"3200 bit/s", 7.5f, UL_DBPSK_3200_PROT_D, 25},
        {"400 bit/s, negative, truncated toward zero", -20.5f, UL_DBPSK_400_PROT_D, -11},
        {"no bit rate: raw snr", 3.7f, UL_CARRIER, 3},
        {"unknown phy value: raw snr", -4.2f, vantri_phy_channel_t(40), -4},
    };
    for (const Case& k : cases)
        EXPECT_EQ(int(caller::normalised_snr(k.snr, k.phy)), k.expected) << k.name;
}

TEST(CallerListen, SendpayloadOperations)
{
    TestLog::instance(1, 0);
    tarvex::FixedClockScope clock(1700000000000);
    caller c(offline(), false, Shard{});
    struct Case {
        const char* name;
        QByteArray json;
        quint32 modem;
        quint32 station;
        quint8 flags;
        int frequency;
        QByteArray payload;
        QString placeholder;
        QString tag; // empty: a fresh UUID is expected
    } cases[] = {
        {"full operation",
         R"({"operations":["sendpayload"],"modem_full_id":"11259375","station_id":77,"f_ack":0,"f_system":1,)"
         R"("dl_phy":"DL_PSK_500","frequency":868800000,"status_id":"my-id","payload":"0102[abc]0304"})",
         11259375, 77, 0x81, 868800000, QByteArray::fromHex("01020304"), "2,abc", "my-id"},
        {"defaults", R"({"operations":["sendpayload"]})", 0, 0, 0x40 | 63, 0, "", "", ""},
        {"only the first operation counts", R"({"operations":["sendpayload","other"],"payload":"ff"})", 0, 0,
         0x40 | 63, 0, "\xff", "", ""},
        {"modem id as a number reads 0", R"({"operations":["sendpayload"],"modem_full_id":42})", 0, 0, 0x40 | 63, 0,
         "", "", ""},
        {"boolean f_ack turns the ack off", R"({"operations":["sendpayload"],"f_ack":true})", 0, 0, 63, 0, "", "", ""},
        {"fractional numbers read 0", R"({"operations":["sendpayload"],"station_id":1.5,"frequency":"868"})", 0, 0,
         0x40 | 63, 0, "", "", ""},
        {"empty status_id gets a uuid", R"({"operations":["sendpayload"],"status_id":""})", 0, 0, 0x40 | 63, 0, "", "",
         ""},
        // As Qt's parser reads it: the last value of a repeated key wins.
        {"repeated keys keep their last value",
         R"({"operations":["sendpayload"],"payload":"01","station_id":{"a":1},"extra":[1],"payload":"0203",)"
         R"("extra":{"b":2},"station_id":9})",
         0, 9, 0x40 | 63, 0, QByteArray::fromHex("0203"), "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const QList<dlapp_model> out = feed(c, k.json);
        ASSERT_EQ(out.size(), 1);
        const dlapp_model& d = out[0];
        EXPECT_EQ(d.modem_id, k.modem);
        EXPECT_EQ(d.station_id, k.station);
        EXPECT_EQ(int(d.flags), int(k.flags));
        EXPECT_EQ(d.frequency, k.frequency);
        EXPECT_EQ(d.payload.toHex(), k.payload.toHex());
        EXPECT_EQ(d.placeholder.text(), k.placeholder);
        if (k.tag.isEmpty()) {
            EXPECT_EQ(d.tag_id.size(), 36);
            EXPECT_FALSE(d.tag_id.startsWith('{'));
        } else {
            EXPECT_EQ(d.tag_id, k.tag);
        }
        EXPECT_EQ(d.status, dlapp_model::dl_queued);
        EXPECT_EQ(d.priority, 2);
        EXPECT_EQ(d.posted_time, ms(1700000000000));
    }
}

TEST(CallerListen, RejectedOperations)
{
    TestLog& log = TestLog::instance(1, 0);
    caller c(offline(), false, Shard{});
    struct Case {
        const char* name;
        QByteArray json;
        QString line; // the Error line expected
    } cases[] = {
        {"not json", "{oops", "JSON parse error: "},
        {"other operation first", R"({"operations":["other","sendpayload"]})", "JSON unknown type: other"},
        {"no operations", R"({"payload":"01"})", "JSON unknown type: "},
        {"not an object", R"([1,2])", "JSON unknown type: "},
        {"unterminated placeholder", R"({"operations":["sendpayload"],"payload":"01[ab"})", "placeholder is not terminated"},
        {"closing bracket first", R"({"operations":["sendpayload"],"payload":"01]02[ab"})", "placeholder is not terminated"},
        // What goes on the air is exactly what the application named, or nothing.
        {"unknown phy name", R"({"operations":["sendpayload"],"dl_phy":"DL_FAST"})", "JSON dl_phy is no packet phy's name"},
        {"odd digits before the placeholder", R"({"operations":["sendpayload"],"payload":"010[x]2"})",
         "JSON payload holds half a byte before its placeholder"},
        {"odd digits", R"({"operations":["sendpayload"],"payload":"010"})", "JSON payload holds half a byte"},
        {"a character that is no hex digit", R"({"operations":["sendpayload"],"payload":"01 0a-ff"})",
         "JSON payload holds a character that is no hexadecimal digit"},
        {"repeated operations, the last one counts", R"({"operations":["sendpayload"],"operations":["other"]})",
         "JSON unknown type: other"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int mark = log.mark();
        EXPECT_TRUE(feed(c, k.json).isEmpty());
        const QStringList lines = log.since(mark).filter(" Error ");
        ASSERT_EQ(lines.size(), 1) << log.since(mark).join('\n').toStdString();
        EXPECT_TRUE(lines[0].contains(k.line)) << lines[0].toStdString();
    }
}

TEST(CallerListen, TwoInstancesShareTheDevices)
{
    struct Case {
        const char* name;
        int instance;
        QByteArray json;
        bool handled;
    } cases[] = {
        {"7 on instance 1", 1, R"({"operations":["sendpayload"],"modem_full_id":"7"})", true},
        {"7 not on instance 0", 0, R"({"operations":["sendpayload"],"modem_full_id":"7"})", false},
        {"no modem id on instance 0", 0, R"({"operations":["sendpayload"]})", true},
        {"no modem id not on instance 1", 1, R"({"operations":["sendpayload"]})", false},
        {"another instance's unknown type is silent", 1, R"({"operations":["x"],"modem_full_id":"8"})", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestLog& log = TestLog::instance(2, k.instance);
        const int mark = log.mark();
        {
            caller c(offline(), false, Shard{2, k.instance});
            EXPECT_EQ(feed(c, k.json).size(), k.handled ? 1 : 0);
        }
        EXPECT_TRUE(log.since(mark).filter("JSON unknown type").isEmpty());
    }
    TestLog::instance(1, 0);
}

TEST(CallerBroker, ForwardsAndListensThroughTheBroker)
{
    TestLog::instance(1, 0);
    const QString url = brokerUrl();
    ASSERT_FALSE(url.isEmpty());
    RawAmqp raw(url);
    const QString exchange = unique("caller.x");
    raw.declareExchange(exchange);
    const QString out = unique("caller.out");
    raw.declareQueue(out, false, true);
    raw.bind(out, exchange, "backend.caller");

    ampq_api_settings s;
    s.login = url;
    s.vhost = "/";
    s.exchange = exchange;
    s.queue_name = unique("caller.in");
    s.binds = {{exchange, "caller.in"}};
    caller c(s, false, Shard{});
    QList<dlapp_model> downlinks;
    QObject::connect(&c, &caller::dl_in, [&](dlapp_model& d) { downlinks << d; });
    ASSERT_TRUE(testenv::waitUntil([&] { return c.publisher().isConnected() && c.consumer().isConsuming(); }));
    testenv::processEventsFor(200);

    ultr_model m;
    m.payload = "A";
    c.ul_out(m, device("Zelkor_M1"));
    const auto got = raw.waitGet(out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->routingKey, "backend.caller");
    EXPECT_TRUE(got->body.contains(R"("payload":"41")")) << got->body.constData();

    raw.publish(exchange, "caller.in", R"({"operations":["sendpayload"],"modem_full_id":"5","payload":"beef"})");
    ASSERT_TRUE(testenv::waitUntil([&] { return downlinks.size() == 1; }));
    EXPECT_EQ(downlinks[0].modem_id, 5u);
    EXPECT_EQ(downlinks[0].payload, QByteArray::fromHex("beef"));
    raw.deleteQueue(s.queue_name);
    raw.deleteExchange(exchange);
}
