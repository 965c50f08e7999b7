// "get_ul_history" over the broker with real storage: the replayed messages on the API
// exchange under their history routing keys, the refusals, and the history publishing
// itself (routing keys, quiet mode, the count line).
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "api_broker_fixture.h"
#include "api_client_json.h"
#include "clock.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "rabbit_api_man.h"
#include "test_env.h"
#include "vantri_man.h"

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};
const qint64 kT0 = 1700000000;

QStringList times(int n, const QString& key)
{
    QStringList keys;
    for (int i = 0; i < n; ++i)
        keys << key;
    return keys;
}

vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.hw_type = QStringLiteral("meter");
    d.protocol = QStringLiteral("water");
    d.no_key = true;
    return d;
}

ultr_model stored(quint32 modem, qint64 t, EntryType type)
{
    ultr_model m;
    m.modem_id = modem;
    m.station_id = 7;
    m.time_detected = QDateTime::fromSecsSinceEpoch(t, Qt::UTC);
    m.time_saved = m.time_detected;
    m.payload = QByteArray::number(t);
    m.type = type;
    return m;
}

class History : public ApiBrokerFixture {
protected:
    // Devices 10 (keys k1 and k2) and 11 (key k1), three application messages each and one
    // raw uplink; an administrator key.
    void startWith(const Options& options = Options())
    {
        prepare(options);
        auto devices = database().CreateDevRepository(kAdminScope);
        for (quint32 id : {10u, 11u})
            devices->CreateDevice(device(id));
        std::list<ultr_model> messages;
        for (quint32 id : {10u, 11u}) {
            for (int i = 0; i < 3; ++i)
                messages.push_back(stored(id, kT0 + i, EntryType::ULAPP));
            messages.push_back(stored(id, kT0 + 5, EntryType::UL_Uniq));
        }
        database().CreateUltrRepository(kAdminScope)->AddMessages(messages);
        addClient("admin-key", client_model::admin);
        addClient("k1", client_model::user, {10, 11});
        addClient("k2", client_model::user, {10});
        start(options);
        historyQueue = apiQueue + QStringLiteral(".history");
        client().declareQueue(historyQueue);
        client().bind(historyQueue, apiExchange, QStringLiteral("*.*.ul_history.#"));
        client().bind(historyQueue, apiExchange, QStringLiteral("*.*.replay-1.#"));
    }
    void TearDown() override
    {
        if (!historyQueue.isEmpty())
            client().deleteQueue(historyQueue);
        ApiBrokerFixture::TearDown();
    }
    std::vector<RawMessage> replayed(int firstWaitMs = 5000) { return drainQueue(historyQueue, firstWaitMs, 500); }
    static QStringList keysOf(const std::vector<RawMessage>& ms) { return routingKeysOf(ms); }

    QString historyQueue;
};

QJsonObject request(QJsonObject data)
{
    data.insert("msg_type", "get_ul_history");
    return data;
}

} // namespace

TEST_F(History, ReplaysTheKeysDevicesUnderHistoryRoutingKeys)
{
    startWith();
    const QJsonObject reply = call(request({{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"cmd_id", "h1"}}));
    EXPECT_EQ(reply.value("msg_type").toString(), "response");
    const QString id = reply.value("data").toObject().value("request_id").toString();
    EXPECT_TRUE(QRegularExpression("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$").match(id).hasMatch())
        << id.toStdString();

    const std::vector<RawMessage> got = replayed();
    EXPECT_EQ(keysOf(got), times(3, "k1.0.ul_history.meter.water.11"));
    for (std::size_t i = 0; i < got.size(); ++i) {
        const QJsonObject body = QJsonDocument::fromJson(got[i].body).object();
        EXPECT_EQ(body.value("msg_type").toString(), "ul_app");
        EXPECT_EQ(got[i].body, toJson(stored(11, kT0 + static_cast<qint64>(i), EntryType::ULAPP),
                                      engine().getDeviceModel(11).value())
                                   .toJson(QJsonDocument::Compact))
            << "the live uplink's body, in detection-time order";
    }
}

TEST_F(History, EveryKeyOfTheDeviceGetsItsCopy)
{
    startWith();
    call(request({{"api_key", "admin-key"}, {"ids", QJsonArray{10}}}));
    QStringList keys = keysOf(replayed());
    keys.sort();
    QStringList expected;
    for (int i = 0; i < 3; ++i)
        expected << "k1.0.ul_history.meter.water.10" << "k2.1.ul_history.meter.water.10";
    const QStringList positions = engine().getDeviceModel(10)->apikeys;
    if (positions.value(0) == "k2") {
        expected.clear();
        for (int i = 0; i < 3; ++i)
            expected << "k1.1.ul_history.meter.water.10" << "k2.0.ul_history.meter.water.10";
    }
    expected.sort();
    EXPECT_EQ(keys, expected);
}

TEST_F(History, KindsPrefixAndLimits)
{
    startWith();
    struct Case {
        const char* name;
        QJsonObject data;
        QStringList keys;
    } cases[] = {
        {"raw uplinks under another routing-key part",
         {{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"types", QJsonArray{1}}, {"routing_key_prefix", "replay-1"}},
         {"k1.0.replay-1.meter.water.11"}},
        {"an empty kind list means application messages",
         {{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"types", QJsonArray{}}},
         times(3, "k1.0.ul_history.meter.water.11")},
        {"a limit", {{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"limit", 2}}, times(2, "k1.0.ul_history.meter.water.11")},
        {"a user's negative limit is 0, not all", {{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"limit", -1}}, {}},
        {"a time window", {{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"from", kT0 + 1}, {"to", kT0 + 1}},
         {"k1.0.ul_history.meter.water.11"}},
        {"a device of another key", {{"api_key", "k2"}, {"ids", QJsonArray{11}}}, {}},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call(request(c.data));
        EXPECT_EQ(reply.value("msg_type").toString(), "response") << c.name;
        EXPECT_EQ(keysOf(replayed(c.keys.isEmpty() ? 1000 : 5000)), c.keys) << c.name;
    }
}

TEST_F(History, RefusedRequestsStartNothing)
{
    startWith();
    const QString badPrefix = "Rabbit api man: routing_key_prefix must be letters, digits, \"_\" or \"-\", and not \"ul\"";
    struct Case {
        const char* name;
        QJsonObject request;
        QString error;
    } cases[] = {
        {"data not an object", {{"msg_type", "get_ul_history"}, {"data", QJsonArray{1}}}, "Illegal data format!"},
        {"no key", request({}), "Rabbit api man: api_key not specified!"},
        {"empty key", request({{"api_key", ""}}), "Rabbit api man: api_key not specified!"},
        {"key not a text", request({{"api_key", 5}}), "Rabbit api man: api_key not specified!"},
        {"unknown key", request({{"api_key", "nobody"}}), "no api key(s) in db nobody"},
        {"live traffic's part", request({{"api_key", "k1"}, {"routing_key_prefix", "ul"}}), badPrefix},
        {"a dot", request({{"api_key", "k1"}, {"routing_key_prefix", "a.b"}}), badPrefix},
        {"a wildcard", request({{"api_key", "k1"}, {"routing_key_prefix", "#"}}), badPrefix},
        {"empty", request({{"api_key", "k1"}, {"routing_key_prefix", ""}}), badPrefix},
        {"to the caller without one", request({{"api_key", "k1"}, {"caller", true}}),
         "Rabbit api man: no caller integration configured"},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call(c.request);
        EXPECT_EQ(reply.value("msg_type").toString(), "error") << c.name;
        EXPECT_EQ(reply.value("data").toString(), c.error) << c.name;
    }
    EXPECT_TRUE(replayed(1000).empty());

    // "caller" other than JSON true is false: published on the API exchange.
    call(request({{"api_key", "k1"}, {"ids", QJsonArray{11}}, {"caller", "true"}, {"limit", 1}}));
    EXPECT_EQ(replayed().size(), 1u);
}

TEST_F(History, HistoryPublishingRoutingKeysAndQuietMode)
{
    startWith();
    vantri_dev_model d = device(1234);
    d.hw_type = "T1";
    d.protocol = "P2";
    ultr_model m = stored(1234, kT0, EntryType::ULAPP);
    struct Case {
        const char* name;
        QStringList keys;
        QStringList routing_keys;
    } cases[] = {
        {"two keys", {"k1", "k2"}, {"k1.0.ul_history.T1.P2.1234", "k2.1.ul_history.T1.P2.1234"}},
        {"no key", {}, {"none.0.ul_history.T1.P2.1234"}},
        {"placeholders in a key stay literal", {"a%3b", "c%6"}, {"a%3b.0.ul_history.T1.P2.1234", "c%6.1.ul_history.T1.P2.1234"}},
    };
    for (const Case& c : cases) {
        d.apikeys = c.keys;
        api().ul_out_history(m, d, "ul_history");
        EXPECT_EQ(keysOf(replayed()), c.routing_keys) << c.name;
    }
}

TEST_F(History, QuietModePublishesNoHistory)
{
    Options quiet;
    quiet.quiet = true;
    startWith(quiet);
    vantri_dev_model d = device(11);
    d.apikeys = QStringList{"k1"};
    api().ul_out_history(stored(11, kT0, EntryType::ULAPP), d, "ul_history");
    EXPECT_TRUE(replayed(1000).empty());
}

TEST_F(History, TheCountLineComesAfterAPauseOfSixSeconds)
{
    startWith();
    vantri_dev_model d = device(11);
    d.apikeys = QStringList{"k1"};
    const ultr_model m = stored(11, kT0, EntryType::ULAPP);
    tarvex::FixedClockScope clock(QDateTime::currentMSecsSinceEpoch() + 600000);
    api().ul_out_history(m, d, "ul_history"); // whatever an earlier test left is logged here
    newLogLines();
    for (int i = 0; i < 99; ++i)
        api().ul_out_history(m, d, "ul_history");
    tarvex::Clock::advanceMs(5999);
    api().ul_out_history(m, d, "ul_history");
    EXPECT_TRUE(newLogLines().filter("published to ul_history").isEmpty()) << "no line before 6 s of pause";
    tarvex::Clock::advanceMs(6000);
    api().ul_out_history(m, d, "ul_history");
    EXPECT_EQ(newLogLines().filter("101 messages published to ul_history last time").size(), 1);
    EXPECT_EQ(replayed().size(), 102u);
}
