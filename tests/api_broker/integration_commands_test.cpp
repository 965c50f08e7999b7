// "publishall" and the integration commands "device_parameters", "clients_devices" and
// "bs_parameters" over the broker with real storage: what the device publisher sends, what
// the engine takes over, and where the commands are refused.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "api_broker_fixture.h"
#include "bs.h"
#include "ibs_repository.h"
#include "idatabase.h"
#include "idev_repository.h"
#include "test_env.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

const QList<client_model> kAdminScope{client_model{QStringLiteral("check"), 0, client_model::admin}};
const QString kIntegrationExchange = QStringLiteral("kaldri.auth");

class IntegrationCommands : public ApiBrokerFixture {
protected:
    // Devices 10, 11, 12 and stations 1, 2; an administrator and a user.
    void startWith(const Options& options = Options())
    {
        prepare(options);
        auto devices = database().CreateDevRepository(kAdminScope);
        for (quint32 id : {10u, 11u, 12u}) {
            vantri_dev_model d;
            d.modem_id = id;
            d.hw_type = QStringLiteral("meter");
            d.protocol = QStringLiteral("water");
            d.no_key = true;
            devices->CreateDevice(d);
        }
        auto stations = database().CreateBSRepository(kAdminScope);
        for (quint32 id : {1u, 2u}) {
            bs_model s;
            s.bs_id = id;
            stations->CreateStation(s);
        }
        addClient("admin-key", client_model::admin);
        addClient("user-key", client_model::user, {10});
        start(options);
    }
    static QList<int> idsOf(const QJsonObject& envelope, const char* key)
    {
        QList<int> ids;
        for (const QJsonValue v : envelope.value("data").toArray())
            ids << v.toObject().value(key).toInt();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Sends an integration envelope as a device publisher does: no "sender".
    QJsonObject integration(const QString& type, const QJsonValue& data, const QString& exchange)
    {
        QJsonObject envelope{{"msg_type", type}, {"msg_sender", "cmd.in.ostrel"}, {"cmd_id", "e1"}, {"data", data}};
        envelope.insert("sender", replyKey);
        publish(envelope, exchange);
        const std::optional<QJsonObject> reply = nextReply();
        EXPECT_TRUE(reply) << type.toStdString();
        return reply.value_or(QJsonObject());
    }
};

} // namespace

TEST_F(IntegrationCommands, PublishAllSendsDevicesAndStations)
{
    Options o;
    o.device_publisher = true;
    startWith(o);
    struct Case {
        const char* name;
        QJsonObject extra;
        std::optional<QList<int>> devices; // none: no device message
        QList<int> stations;
    } cases[] = {
        {"everything", {}, QList<int>{10, 11, 12}, {1, 2}},
        {"listed ids only", {{"dev_ids", QJsonArray{5, 11}}, {"bs_ids", QJsonArray{2}}}, QList<int>{11}, {2}},
        {"ids as text", {{"dev_ids", QJsonArray{"12"}}}, QList<int>{12}, {1, 2}},
        {"one id in place of the list", {{"dev_ids", 11}}, QList<int>{11}, {1, 2}},
        {"nothing matches", {{"dev_ids", QJsonArray{99}}, {"bs_ids", QJsonArray{99}}}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        QJsonObject request{{"msg_type", "publishall"}, {"api_key", "admin-key"}};
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
            request.insert(it.key(), it.value());
        const QJsonObject reply = call(request);
        EXPECT_EQ(reply.value("data").toObject().value("message").toString(),
                  "Publish all devices(3)/1 and stations(2)")
            << c.name;
        if (c.devices) {
            const std::optional<QJsonObject> devices = nextPublication();
            ASSERT_TRUE(devices) << c.name;
            EXPECT_EQ(devices->value("msg_type").toString(), "device_parameters") << c.name;
            EXPECT_EQ(idsOf(*devices, "modem_id"), *c.devices) << c.name;
        }
        const std::optional<QJsonObject> stations = nextPublication();
        ASSERT_TRUE(stations) << c.name;
        EXPECT_EQ(stations->value("msg_type").toString(), "bs_parameters") << c.name;
        EXPECT_EQ(idsOf(*stations, "bs_id"), c.stations) << c.name;
        EXPECT_FALSE(nextPublication(300)) << c.name;
    }
}

TEST_F(IntegrationCommands, PublishAllRefusals)
{
    Options o;
    o.device_publisher = true;
    startWith(o);
    const QJsonObject user = call({{"msg_type", "publishall"}, {"api_key", "user-key"}});
    EXPECT_EQ(user.value("msg_type").toString(), "error");
    EXPECT_EQ(user.value("data").toString(), "Operation not permited");
    EXPECT_FALSE(nextPublication(500));
}

TEST_F(IntegrationCommands, PublishAllWithoutADevicePublisherIsRefusedToAnAdministratorToo)
{
    startWith();
    const QJsonObject reply = call({{"msg_type", "publishall"}, {"api_key", "admin-key"}});
    EXPECT_EQ(reply.value("msg_type").toString(), "error");
    EXPECT_EQ(reply.value("data").toString(), "Operation not permited");
}

TEST_F(IntegrationCommands, AcceptedOnlyFromTheIntegrationExchange)
{
    startWith();
    bindQueueTo(kIntegrationExchange);
    for (const char* type : {"device_parameters", "clients_devices", "bs_parameters"}) {
        const QJsonObject refused = integration(type, QJsonArray{QJsonObject{{"bs_id", 300}, {"modem_id", 300}}}, QString());
        EXPECT_EQ(refused.value("data").toString(), "Access denied from current exchange") << type;
        const QJsonObject wrongFormat = integration(type, QJsonObject{}, kIntegrationExchange);
        EXPECT_EQ(wrongFormat.value("msg_type").toString(), "error") << type;
        EXPECT_EQ(wrongFormat.value("data").toString(), "Illegal data format!") << type;
        const QJsonObject empty = integration(type, QJsonArray{}, kIntegrationExchange);
        EXPECT_EQ(empty.value("msg_type").toString(), "response") << type;
    }
    testenv::processEventsFor(200);
    EXPECT_FALSE(engine().findDevice(300)) << "nothing of a refused envelope is applied";
    EXPECT_FALSE(engine().findStation(300));
}

TEST_F(IntegrationCommands, TheEngineTakesOverDevicesRelationsAndStations)
{
    startWith();
    bindQueueTo(kIntegrationExchange);
    std::vector<std::pair<dev_clients_t, dev_clients_t>> relations;
    QObject::connect(&engine(), &VantriMan::db_add_or_update_client_info,
                     [&](dev_clients_t d, dev_clients_t s) { relations.emplace_back(d, s); });

    integration("device_parameters",
                QJsonArray{QJsonObject{{"modem_id", 500}, {"hw_type", "meter"}, {"protocol", "gas"}},
                           QJsonObject{{"modem_id", 11}, {"protocol", "heat"}}},
                kIntegrationExchange);
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findDevice(500) != nullptr; }));
    EXPECT_EQ(engine().findDevice(500)->model().protocol, "gas");
    EXPECT_EQ(engine().findDevice(11)->model().protocol, "heat");

    integration("clients_devices",
                QJsonArray{QJsonObject{{"api_key", ""}, {"role", "admin"}, {"modem_ids", QJsonArray{10}}},
                           QJsonObject{{"api_key", "new-key"}, {"role", "superuser"}, {"modem_ids", QJsonArray{10, 11}},
                                       {"station_ids", QJsonArray{1}}},
                           QJsonObject{{"api_key", "other"}, {"role", "admin"}, {"modem_ids", QJsonArray{12}}},
                           QJsonObject{{"api_key", "other"}, {"role", "user"}, {"modem_ids", QJsonArray{10}}}},
                kIntegrationExchange);
    ASSERT_TRUE(testenv::waitUntil([&] { return !relations.empty(); }));
    const dev_clients_t devices = relations.front().first;
    EXPECT_EQ(devices.keys(), (QStringList{"new-key", "other"})) << "no client for the empty key";
    EXPECT_EQ(devices.value("new-key").first, client_model::user) << "an unknown role is stored as user";
    EXPECT_EQ(devices.value("new-key").second, (QList<quint32>{10, 11}));
    EXPECT_EQ(relations.front().second.value("new-key").second, QList<quint32>{1});
    EXPECT_EQ(devices.value("other"), qMakePair(client_model::user, QList<quint32>{10})) << "the later element wins";
    EXPECT_FALSE(newLogLines()
                     .filter("clients_devices: element 0 not taken over: \"api_key\" must be a non-empty string")
                     .isEmpty());

    integration("bs_parameters",
                QJsonArray{QJsonObject{{"bs_id", 77}},
                           QJsonObject{{"bs_id", 78}, {"timezone", "Asia/Tokyo"}, {"timezone_offset", 32400}}},
                kIntegrationExchange);
    ASSERT_TRUE(testenv::waitUntil([&] { return engine().findStation(78) != nullptr; }));
    ASSERT_TRUE(engine().findStation(77));
    const bs_model defaults = engine().findStation(77)->get_model();
    EXPECT_EQ(defaults.timezone, "Europe/Moscow");
    EXPECT_EQ(defaults.timezone_offset, 10800);
    EXPECT_EQ(defaults.ul_foreigh_access, 1);
    EXPECT_EQ(defaults.dl_foreigh_access, 1);
    EXPECT_EQ(engine().findStation(78)->get_model().timezone, "Asia/Tokyo");
}

TEST_F(IntegrationCommands, DevicesOfAnotherInstanceAreSkipped)
{
    Options two;
    two.instances = 2;
    two.instance_id = 1;
    startWith(two);
    bindQueueTo(kIntegrationExchange);
    std::vector<dev_params_t> applied;
    QObject::connect(&engine(), &VantriMan::db_save_or_create_all_devices_params,
                     [&](dev_params_t d) { applied.push_back(d); });
    QJsonObject envelope{{"msg_type", "device_parameters"},
                         {"sender", replyKey},
                         {"sharded", 1},
                         {"data", QJsonArray{QJsonObject{{"modem_id", 600}}, QJsonObject{{"modem_id", 601}}}}};
    publish(envelope, kIntegrationExchange);
    ASSERT_TRUE(nextReply());
    ASSERT_TRUE(testenv::waitUntil([&] { return !applied.empty(); }));
    EXPECT_EQ(applied.front().keys(), QList<quint32>{601});
}

// The rows the integration writes keep the bounds of the API's own writes: a record with a
// text over its bound is left out with a line naming the field, the rest of the envelope is
// taken over.
TEST_F(IntegrationCommands, ARecordWithATextAboveItsBoundIsLeftOut)
{
    startWith();
    bindQueueTo(kIntegrationExchange);
    std::vector<dev_clients_t> relations;
    QObject::connect(&engine(), &VantriMan::db_add_or_update_client_info,
                     [&](dev_clients_t d, dev_clients_t) { relations.push_back(d); });
    newLogLines();

    integration("device_parameters",
                QJsonArray{QJsonObject{{"modem_id", 501}, {"hw_type", QString(65, 'h')}},
                           QJsonObject{{"modem_id", 502}, {"protocol", QStringLiteral("a\nb")}},
                           QJsonObject{{"modem_id", 503}, {"hw_type", "meter"}}},
                kIntegrationExchange);
    integration("clients_devices",
                QJsonArray{QJsonObject{{"api_key", QString(3 * 1024 * 1024, 'k')}, {"modem_ids", QJsonArray{10}}},
                           QJsonObject{{"api_key", "kept"}, {"modem_ids", QJsonArray{10}}}},
                kIntegrationExchange);
    integration("bs_parameters",
                QJsonArray{QJsonObject{{"bs_id", 80}, {"comment", QString(4097, 'c')}},
                           QJsonObject{{"bs_id", 81}, {"comment", "kept"}}},
                kIntegrationExchange);
    ASSERT_TRUE(testenv::waitUntil([&] {
        return engine().findDevice(503) && !relations.empty() && engine().findStation(81);
    }));
    EXPECT_FALSE(engine().findDevice(501));
    EXPECT_FALSE(engine().findDevice(502));
    EXPECT_EQ(relations.front().keys(), QStringList{"kept"});
    EXPECT_FALSE(engine().findStation(80));

    const QStringList lines = newLogLines();
    for (const char* expected :
         {"device_parameters: element 0 not taken over: \"hw_type\" is longer than 64 bytes",
          "device_parameters: element 1 not taken over: \"protocol\" holds a control character",
          "clients_devices: element 0 not taken over: \"api_key\" is longer than 256 bytes",
          "bs_parameters: element 0 not taken over: \"comment\" is longer than 4096 bytes"})
        EXPECT_EQ(lines.filter(expected).size(), 1) << expected;
    for (const QString& line : lines)
        EXPECT_LT(line.size(), 4096);
}
