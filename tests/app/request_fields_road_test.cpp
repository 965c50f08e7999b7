// The bounds of the request fields in the running server, on both roads: the same request
// over the broker and over HTTP is refused with the same error naming the field, before the
// engine or storage see any of it; a device phy list of three million numbers leaves the
// device's row and the logs as they were. A number is read as written: a fraction or a text
// for a whole number is refused, a number written in an HTTP query is that number. An id
// above 2^31-1 names one station in either form. Two writes to one device or station sent at
// once each keep their field.
#include "server_with_clients.h"

#include <QFile>
#include <QProcess>

using namespace stationlink;

namespace {

constexpr quint32 kDevice = 0x00A1B2C6;
constexpr qint64 kHighStation = 4294967294; // stored as -2

QByteArray json(const QJsonValue& v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

QJsonArray repeated(int count, const QJsonValue& value)
{
    QJsonArray a;
    for (int i = 0; i < count; ++i)
        a.append(value);
    return a;
}

class RequestFieldRoads : public ServerWithClients {
protected:
    // A POST whose body curl reads from a file: a body of megabytes is no command-line argument.
    std::pair<int, QByteArray> post(const QString& pathAndQuery, const QByteArray& body)
    {
        QFile file(run.path(QStringLiteral("body.json")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(body);
        file.close();
        QProcess curl;
        curl.start("curl", {"-sS", "--max-time", "60", "-w", "\n%{http_code}", "-X", "POST", "--data-binary",
                            "@" + file.fileName(), QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(pathAndQuery)});
        return httpResult(curl);
    }
    void start()
    {
        startWith([](SqliteFile& db) {
            storeDevices(db, {kDevice}, {});
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
            db.exec("INSERT INTO stations (bs_id) VALUES (78)");
            db.exec("INSERT INTO stations (bs_id) VALUES (-2)");
        });
    }
    // A command over the broker and the same over HTTP (POST `path`, `body`), sent at once;
    // both replies.
    std::pair<QJsonObject, std::pair<int, QByteArray>> both(const QJsonObject& request, const QString& path,
                                                            const QByteArray& body, const QString& cmdId)
    {
        send(request, cmdId);
        const std::unique_ptr<QProcess> overHttp = startHttp("POST", path, body);
        const std::optional<QJsonObject> overBroker = reply(cmdId, 60000);
        return {overBroker.value_or(QJsonObject()), httpResult(*overHttp)};
    }
    static QString rowsOf(SqliteFile& db)
    {
        return QStringLiteral("%1 devices, %2 typed, %3 downlinks, station comment %4")
            .arg(db.scalar("SELECT count(*) FROM radiomodems"))
            .arg(db.scalar("SELECT count(*) FROM radiomodems WHERE hw_type <> ''"))
            .arg(db.scalar("SELECT count(*) FROM downlinks"))
            .arg(db.scalar("SELECT count(*) FROM stations WHERE comment <> ''"));
    }
};

} // namespace

TEST_F(RequestFieldRoads, AFieldOverItsBoundIsRefusedAlikeOverTheBrokerAndOverHttp)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    const QString before = rowsOf(db);
    const QJsonObject oneDevice{{"modem_id", qint64(kDevice)}, {"hw_type", "meter"}};
    auto deviceWith = [&](const char* key, const QJsonValue& v) {
        QJsonObject d = oneDevice;
        d.insert(QLatin1String(key), v);
        return QJsonArray{d};
    };
    QJsonArray keys;
    for (int i = 0; i <= 256; ++i)
        keys.append(QStringLiteral("k%1").arg(i));

    struct Case {
        const char* name;
        const char* command;      // over the broker
        QString path;             // over HTTP, POST
        QJsonObject brokerData;
        QJsonValue httpBody;
        QString fault;
    };
    const QJsonArray millions = deviceWith("ul_bitrates", repeated(3000000, 21));
    const QJsonArray longType = deviceWith("hw_type", QString(65, 't'));
    const QJsonArray comment{QJsonObject{{"bs_id", 78}, {"comment", QString(4097, 'c')}}};
    const QJsonObject farModem{{"api_key", "adm"}, {"modem_id", 6442450945.0}, {"payload", "01"}};
    const QJsonObject longPayload{{"api_key", "adm"}, {"modem_id", qint64(kDevice)}, {"payload", QString(2049, '0')}};
    const Case cases[] = {
        {"a phy list of three million numbers", "device_write", "/api/device?api_key=adm",
         {{"api_key", "adm"}, {"device_array", millions}}, millions,
         "\"ul_bitrates\" in element 0 of \"device_array\" holds more than 28 elements"},
        {"a device type of 65 bytes", "device_write", "/api/device?api_key=adm",
         {{"api_key", "adm"}, {"device_array", longType}}, longType,
         "\"hw_type\" in element 0 of \"device_array\" is longer than 64 bytes"},
        {"a station comment of 4097 bytes", "bs_write", "/api/bs?api_key=adm", {{"api_key", "adm"}, {"bs_array", comment}},
         comment, "\"comment\" in element 0 of \"bs_array\" is longer than 4096 bytes"},
        {"a modem id beyond 32 bits", "send_dl", "/api/send_dl", farModem, farModem,
         "\"modem_id\" must be a whole number from -2147483648 to 4294967295"},
        {"a payload of 2049 bytes", "dl", "/api/dl", longPayload, longPayload, "\"payload\" is longer than 2048 bytes"},
        {"257 keys", "messages", "/api/messages", {{"api_key", keys}}, QJsonObject{{"api_key", keys}},
         "\"api_key\" holds more than 256 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject overBroker = call({{"msg_type", c.command}, {"data", c.brokerData}}, 60000);
        EXPECT_EQ(overBroker.value("msg_type").toString(), "error");
        EXPECT_EQ(overBroker.value("data").toString(), c.fault);
        const auto [status, body] = post(c.path, json(c.httpBody));
        EXPECT_NE(status, 200);
        EXPECT_TRUE(body.contains(c.fault.toUtf8())) << body.left(300).toStdString();
    }

    // Within their bounds the same requests are taken: the device's type changes.
    const auto [status, body] = post("/api/device?api_key=adm", json(deviceWith("ul_bitrates", QJsonArray{21, 24})));
    EXPECT_EQ(status, 200) << body.toStdString();
    EXPECT_TRUE(pollUntil([&] { return rowsOf(db) != before; }, 20000)) << "the device written in bounds is stored";
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM downlinks")), 0);
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT count(*) FROM stations WHERE comment <> ''")), 0);

    for (const QString& log : {run.mainLog(), run.protocolLog()})
        for (const QString& line : log.split('\n'))
            EXPECT_LT(line.size(), 8192) << line.left(200).toStdString();
    EXPECT_EQ(run.mainLog().count("Device configuration changed"), 1) << "only the request within its bounds";
}

// A whole number is read as written on both roads: a fraction, a text, a boolean or null is
// refused with an error naming the field, and nothing is stored (the write used to answer
// success and store 0). Over HTTP, a number written in the query is a number.
TEST_F(RequestFieldRoads, ANumberIsReadAsWrittenOnBothRoads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    const QString fault = "\"dl_base_freq\" in element 0 of \"device_array\" must be a whole number from -2147483648 "
                          "to 2147483647";
    for (const QJsonValue& freq : {QJsonValue(446000000.5), QJsonValue("446000001"), QJsonValue(true),
                                   QJsonValue(QJsonValue::Null)}) {
        const QJsonArray devices{QJsonObject{{"modem_id", qint64(kDevice)}, {"dl_base_freq", freq}}};
        SCOPED_TRACE(json(devices).toStdString());
        const QJsonObject overBroker =
            call({{"msg_type", "device_write"}, {"data", QJsonObject{{"api_key", "adm"}, {"device_array", devices}}}});
        EXPECT_EQ(overBroker.value("msg_type").toString(), "error");
        EXPECT_EQ(overBroker.value("data").toString(), fault);
        const auto [status, body] = post("/api/device?api_key=adm", json(devices));
        EXPECT_NE(status, 200);
        EXPECT_TRUE(body.contains(fault.toUtf8())) << body.toStdString();
    }
    // Within the rule: taken and stored as written.
    const QJsonArray written{QJsonObject{{"modem_id", qint64(kDevice)}, {"dl_base_freq", 446000001.0}}};
    EXPECT_EQ(post("/api/device?api_key=adm", json(written)).first, 200);
    EXPECT_TRUE(pollUntil(
        [&] { return db.scalar(QStringLiteral("SELECT dl_base_freq FROM radiomodems WHERE id=%1").arg(kDevice)) == 446000001; },
        20000));

    // In a query, every value is a text: one written as a number is that number, and one that
    // is none is refused, naming the field.
    const auto [listed, listBody] = http("GET", "/api/messages?api_key=adm&limit=5");
    EXPECT_EQ(listed, 200) << listBody.toStdString();
    const auto [refused, refusedBody] = http("GET", "/api/messages?api_key=adm&limit=abc");
    EXPECT_NE(refused, 200);
    EXPECT_TRUE(refusedBody.contains("\"limit\" must be a whole number")) << refusedBody.toStdString();
    const auto [queued, queuedBody] =
        http("GET", QStringLiteral("/api/dl?api_key=adm&modem_id=%1&payload=01&status_id=by-query").arg(kDevice));
    EXPECT_EQ(queued, 200) << queuedBody.toStdString();
    EXPECT_TRUE(queuedBody.contains("by-query")) << "the modem id of the query names the device";
}

// A station above 2^31-1, listed unsigned, is named by either form in a single field and in a
// list, over both roads.
TEST_F(RequestFieldRoads, AStationIdAboveTwoToThe31IsOneIdOnBothRoads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    const QJsonObject overBroker =
        call({{"msg_type", "bs_write"},
              {"data", QJsonObject{{"api_key", "adm"},
                                   {"bs_array", QJsonArray{QJsonObject{{"bs_id", kHighStation}, {"comment", "unsigned"}}}}}}});
    EXPECT_EQ(overBroker.value("msg_type").toString(), "response") << overBroker.value("data").toString().toStdString();
    EXPECT_TRUE(pollUntil([&] { return db.scalar("SELECT count(*) FROM stations WHERE bs_id=-2 AND comment='unsigned'") == 1; },
                          20000));
    const auto [status, body] = post("/api/bs?api_key=adm", json(QJsonArray{QJsonObject{{"bs_id", -2}, {"address", "signed"}}}));
    EXPECT_EQ(status, 200) << body.toStdString();
    EXPECT_TRUE(pollUntil(
        [&] { return db.scalar("SELECT count(*) FROM stations WHERE bs_id=-2 AND comment='unsigned' AND address='signed'") == 1; },
        20000));

    for (const char* form : {"4294967294", "-2"}) {
        const auto [listed, ids] = http("GET", QStringLiteral("/api/bs?api_key=adm&list=TRUE&bs_ids=%1").arg(form));
        EXPECT_EQ(listed, 200);
        EXPECT_EQ(QJsonDocument::fromJson(ids).object().value("x_ids").toArray(), QJsonArray{kHighStation}) << form;
    }
    const QJsonObject queued = call({{"msg_type", "send_dl"},
                                     {"data", QJsonObject{{"api_key", "adm"}, {"modem_id", qint64(kDevice)},
                                                          {"station_id", kHighStation}, {"payload", "01"}}}});
    EXPECT_EQ(queued.value("msg_type").toString(), "response") << queued.value("data").toString().toStdString();
}

// A write changes the fields it names, whatever else is in flight for the device or station:
// of two writes sent at once, one over each road, each naming another field, both stay.
TEST_F(RequestFieldRoads, TwoWritesSentAtOnceEachKeepTheirField)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const qint64 dl = 446000000 + round, ul = 868800000 + round;
        const QJsonArray byBroker{QJsonObject{{"modem_id", qint64(kDevice)}, {"dl_base_freq", dl}}};
        const QJsonArray byHttp{QJsonObject{{"modem_id", qint64(kDevice)}, {"ul_base_freq", ul}}};
        const auto [overBroker, overHttp] =
            both({{"msg_type", "device_write"}, {"data", QJsonObject{{"api_key", "adm"}, {"device_array", byBroker}}}},
                 "/api/device?api_key=adm", json(byHttp), QStringLiteral("device-%1").arg(round));
        EXPECT_EQ(overBroker.value("msg_type").toString(), "response");
        EXPECT_EQ(overHttp.first, 200);
        const QString bothStored = QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1 AND dl_base_freq=%2 AND "
                                                  "ul_base_freq=%3")
                                       .arg(kDevice)
                                       .arg(dl)
                                       .arg(ul);
        EXPECT_TRUE(pollUntil([&] { return db.scalar(bothStored) == 1; }, 20000))
            << "dl " << db.scalar(QStringLiteral("SELECT dl_base_freq FROM radiomodems WHERE id=%1").arg(kDevice))
            << ", ul " << db.scalar(QStringLiteral("SELECT ul_base_freq FROM radiomodems WHERE id=%1").arg(kDevice));

        const QString comment = QStringLiteral("comment %1").arg(round), address = QStringLiteral("address %1").arg(round);
        const auto [stationBroker, stationHttp] =
            both({{"msg_type", "bs_write"},
                  {"data", QJsonObject{{"api_key", "adm"},
                                       {"bs_array", QJsonArray{QJsonObject{{"bs_id", 78}, {"comment", comment}}}}}}},
                 "/api/bs?api_key=adm", json(QJsonArray{QJsonObject{{"bs_id", 78}, {"address", address}}}),
                 QStringLiteral("station-%1").arg(round));
        EXPECT_EQ(stationBroker.value("msg_type").toString(), "response");
        EXPECT_EQ(stationHttp.first, 200);
        EXPECT_TRUE(pollUntil(
            [&] {
                return db.scalar(QStringLiteral("SELECT count(*) FROM stations WHERE bs_id=78 AND comment='%1' AND "
                                                "address='%2'")
                                     .arg(comment, address))
                    == 1;
            },
            20000));
    }
}

// A request's text that gives a key twice in an object, or holds a number no double holds, is
// refused alike on both roads, naming the field, with a Warning line each (over the broker such
// a number used to leave the request unanswered and unlogged); nothing of it is stored. Over
// HTTP a refused field is answered 400, a query's number that is none (1e400) like any other.
TEST_F(RequestFieldRoads, ARepeatedKeyOrANumberNoDoubleHoldsIsRefusedOnBothRoads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile db(run.path("tarvex.db3"));
    const QString before = rowsOf(db);
    const QByteArray device = QByteArray::number(kDevice);
    struct Case {
        const char* name;
        const char* command; // over the broker, its data the body with the array under `key`
        const char* key;
        QString path;        // over HTTP, POST
        QByteArray body;
        QString fault;
    };
    const Case cases[] = {
        {"dl_strength twice", "device_write", "device_array", "/api/device?api_key=adm",
         "[{\"modem_id\":" + device + R"(,"hw_type":"x","dl_strength":1,"dl_strength":2}])",
         "\"dl_strength\" in element 0 of \"device_array\" is given more than once"},
        {"modem_id twice", "device_write", "device_array", "/api/device?api_key=adm",
         "[{\"modem_id\":" + device + ",\"modem_id\":" + device + R"(,"hw_type":"x"}])",
         "\"modem_id\" in element 0 of \"device_array\" is given more than once"},
        {"a comment twice in the second station", "bs_write", "bs_array", "/api/bs?api_key=adm",
         R"([{"bs_id":78},{"bs_id":78,"comment":"a","comment":"b"}])",
         "\"comment\" in element 1 of \"bs_array\" is given more than once"},
        {"1e400", "device_write", "device_array", "/api/device?api_key=adm",
         "[{\"modem_id\":" + device + R"(,"hw_type":"x","dl_base_freq":1e400}])",
         "\"dl_base_freq\" in element 0 of \"device_array\" is a number out of a double's range"},
        {"1e-400", "bs_write", "bs_array", "/api/bs?api_key=adm", R"([{"bs_id":78,"comment":"c","latitude":1e-400}])",
         "\"latitude\" in element 0 of \"bs_array\" is a number out of a double's range"},
        {"1e309", "device_write", "device_array", "/api/device?api_key=adm",
         "[{\"modem_id\":" + device + R"(,"hw_type":"x","freq_plan":1e309}])",
         "\"freq_plan\" in element 0 of \"device_array\" is a number out of a double's range"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cmdId = QStringLiteral("text-%1").arg(++n);
        broker->publish(apiExchange, requestKey,
                        QStringLiteral(R"({"msg_type":"%1","sender":"%2","cmd_id":"%3","data":{"api_key":"adm","%4":)")
                                .arg(c.command, replyKey, cmdId, c.key)
                                .toUtf8()
                            + c.body + "}}");
        const std::optional<QJsonObject> overBroker = reply(cmdId, 30000);
        ASSERT_TRUE(overBroker) << "every request is answered";
        EXPECT_EQ(overBroker->value("msg_type").toString(), "error");
        EXPECT_EQ(overBroker->value("data").toString(), c.fault);
        const auto [status, body] = post(c.path, c.body);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(body, c.fault.toUtf8());
        EXPECT_TRUE(pollUntil([&] { return run.mainLog().count("request refused: " + c.fault) == 2; }, 10000))
            << "a line for each road";
    }
    for (const char* limit : {"1e400", "abc"}) {
        const auto [status, body] = http("GET", QStringLiteral("/api/messages?api_key=adm&limit=%1").arg(limit));
        EXPECT_EQ(status, 400) << limit;
        EXPECT_EQ(body, "\"limit\" must be a whole number from -2147483648 to 2147483647") << limit;
    }
    // Within the rules the same write is taken.
    EXPECT_EQ(post("/api/bs?api_key=adm", R"([{"bs_id":78,"comment":"c","latitude":1e-300}])").first, 200);
    EXPECT_TRUE(pollUntil([&] { return rowsOf(db) != before; }, 20000));
    EXPECT_EQ(db.scalar("SELECT count(*) FROM radiomodems WHERE hw_type <> ''"), 0) << "no device write was taken";
    EXPECT_EQ(run.mainLog().count("Device configuration changed"), 0);
}
