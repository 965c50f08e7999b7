// The running server's errors on both roads: the same failed request over the broker and over
// HTTP reads the same text, never empty and without storage's markup, and over HTTP its status
// says whose fault it is (400 a field refused, 401 refused, 404 not stored, 409 taken, 500 the
// server's own), a command that does nothing answered so rather than with an empty success; the
// operator's log keeps a storage fault's whole text. A downlink that failed reads back the
// phy and station it asked for.
#include "server_with_clients.h"

using namespace stationlink;

namespace {

constexpr quint32 kOfA = kKeyedModem;  // client A's device, which never listens (NRX)
constexpr quint32 kOfB = kKeylessModem; // client B's device
constexpr quint32 kNamedStation = 7300;
constexpr qint64 kUnknownDevice = 12345;

QByteArray json(const QJsonValue& v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

class ErrorRoads : public ServerWithClients {
protected:
    void start()
    {
        startWith([](SqliteFile& db) {
            storeDevices(db, {kOfA}, {kOfB});
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0), (2, 'key-a', 1), (3, 'key-b', 1), "
                    "(4, 'adm-unused', 0)");
            db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (2, %1), (3, %2)")
                        .arg(kOfA)
                        .arg(kOfB));
            db.exec(QStringLiteral("INSERT INTO stations (bs_id) VALUES (%1)").arg(kNamedStation));
            db.exec(QStringLiteral("INSERT INTO downlinks (tag_id, modem_id, payload, flags, status) "
                                   "VALUES ('taken-1', %1, x'01', 127, 4)")
                        .arg(kOfA));
        });
    }

    // One request over both roads, one after the other: the broker's reply and HTTP's answer.
    struct Request {
        QJsonObject broker;   // "msg_type" and the fields, as a client publishes them
        QString method;       // over HTTP
        QString pathAndQuery;
        QJsonValue body;      // POST only
    };
    struct Answers {
        QJsonObject broker;
        int status = 0;
        QString httpText;
    };
    Answers both(const Request& r)
    {
        Answers a;
        a.broker = call(r.broker);
        const auto [status, body] =
            http(r.method, r.pathAndQuery, r.method == QLatin1String("POST") ? json(r.body) : QByteArray());
        a.status = status;
        a.httpText = QString::fromUtf8(body);
        return a;
    }

    // A stored downlink's row as "dl_message_status" shows it, on both roads once it is
    // stored with `status`.
    std::pair<QJsonObject, QJsonObject> readBack(const QString& id, int status)
    {
        QJsonObject overBroker, overHttp;
        const QString path = QStringLiteral("/api/dl_message_status?api_key=adm&tag_id=%1").arg(id);
        EXPECT_TRUE(pollUntil(
            [&] {
                overBroker = call({{"msg_type", "dl_message_status"}, {"api_key", "adm"}, {"tag_id", id}})
                                 .value("data")
                                 .toObject();
                return overBroker.value("status").toInt() == status;
            },
            20000))
            << id.toStdString() << ": " << json(overBroker).toStdString();
        const auto [code, body] = http("GET", path);
        EXPECT_EQ(code, 200) << body.toStdString();
        overHttp = QJsonDocument::fromJson(body).object();
        return {overBroker, overHttp};
    }
};

} // namespace

TEST_F(ErrorRoads, AFailedRequestReadsTheSameTextOnBothRoadsAndItsStatusSaysWhoseFaultItIs)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QJsonArray devicesOfA{QJsonObject{{"modem_id", qint64(kOfA)}, {"hw_type", "meter"}}};
    const QJsonArray unknownDevice{QJsonObject{{"modem_id", kUnknownDevice}, {"hw_type", "meter"}}};
    const QJsonObject takenTag{{"api_key", "adm"}, {"modem_id", qint64(kOfB)}, {"payload", "01"}, {"tag_id", "taken-1"}};
    const QJsonObject toUnknown{{"api_key", "adm"}, {"modem_id", kUnknownDevice}, {"payload", "01"}};
    // A mark only a forward between instances carried, which no instance sends.
    const QJsonObject markedForward{{"api_key", "adm"},  {"modem_id", qint64(kOfB)}, {"payload", "01"},
                                    {"status_id", "marked"}, {"key_forward", true}};
    struct Case {
        const char* name;
        Request request;
        int status;
        QString text; // the whole text on both roads; empty: one beginning with `prefix`
        QString prefix;
    };
    const Case cases[] = {
        {"a caller writing another client's device",
         {{{"msg_type", "device_write"}, {"api_key", "key-b"}, {"device_array", devicesOfA}},
          "POST",
          "/api/device?api_key=key-b",
          devicesOfA},
         401,
         {},
         "Not authorized"},
        {"a command outside the caller's rights",
         {{{"msg_type", "prot"}, {"api_key", "key-a"}, {"dev_id", qint64(kOfA)}},
          "GET",
          QStringLiteral("/api/prot?api_key=key-a&dev_id=%1").arg(kOfA),
          {}},
         401,
         {},
         "Not authorized"},
        {"an unknown device written",
         {{{"msg_type", "device_write"}, {"api_key", "adm"}, {"device_array", unknownDevice}},
          "POST",
          "/api/device?api_key=adm",
          unknownDevice},
         404,
         "no dev in db 12345",
         {}},
        {"a downlink to an unknown device",
         {QJsonObject{{"msg_type", "send_dl"}, {"data", toUnknown}}, "POST", "/api/send_dl", toUnknown},
         404,
         "no dev in db 12345",
         {}},
        {"a client's dl carrying the forward's mark",
         {QJsonObject{{"msg_type", "dl"}, {"data", markedForward}}, "POST", "/api/dl", markedForward},
         400,
         {},
         "\"key_forward\" marks a downlink one server instance forwards to another"},
        {"the protocol state of a device not stored, at once",
         {{{"msg_type", "prot"}, {"api_key", "adm"}, {"dev_id", kUnknownDevice}},
          "GET",
          QStringLiteral("/api/prot?api_key=adm&dev_id=%1").arg(kUnknownDevice),
          {}},
         404,
         "no dev in db 12345",
         {}},
        {"an unknown downlink id",
         {{{"msg_type", "dl_message_status"}, {"api_key", "adm"}, {"tag_id", "nope"}},
          "GET",
          "/api/dl_message_status?api_key=adm&tag_id=nope",
          {}},
         404,
         "DL_APP message id not exists: nope",
         {}},
        {"a downlink id already stored",
         {QJsonObject{{"msg_type", "send_dl"}, {"data", takenTag}}, "POST", "/api/send_dl", takenTag},
         409,
         "DL_APP message id already exists: taken-1",
         {}},
    };
    for (const Case& c : cases) {
        const Answers a = both(c.request);
        EXPECT_EQ(a.broker.value("msg_type").toString(), "error") << c.name << ": " << json(a.broker).toStdString();
        const QString brokerText = a.broker.value("data").toString();
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.httpText.toStdString();
        EXPECT_EQ(a.httpText.toStdString(), brokerText.toStdString()) << c.name << ": the same text on both roads";
        if (!c.text.isEmpty())
            EXPECT_EQ(a.httpText.toStdString(), c.text.toStdString()) << c.name;
        else
            EXPECT_TRUE(a.httpText.startsWith(c.prefix)) << c.name << ": " << a.httpText.toStdString();
        EXPECT_FALSE(a.httpText.contains(QLatin1Char('<'))) << c.name << ": " << a.httpText.toStdString();
    }
    EXPECT_EQ(SqliteFile(run.path("tarvex.db3")).scalar("SELECT count(*) FROM downlinks WHERE tag_id='marked'"), 0)
        << "a refused dl queues nothing";

    // Storage failing under a command: the server's fault, told as a plain sentence without the
    // statement; the operator's log keeps the whole text. Storage is broken last: its clients
    // table goes, which the caller check reads for a key not looked up before (one looked up is
    // kept a while).
    {
        SqliteFile db(run.path("tarvex.db3"));
        db.exec("PRAGMA foreign_keys=OFF; DROP TABLE client_devices; DROP TABLE client_stations; DROP TABLE clients");
    }
    const Answers fault = both({{{"msg_type", "dl_message_status"}, {"api_key", "adm-unused"}, {"tag_id", "taken-1"}},
                                "GET",
                                "/api/dl_message_status?api_key=adm-unused&tag_id=taken-1",
                                {}});
    EXPECT_EQ(fault.status, 500) << fault.httpText.toStdString();
    EXPECT_EQ(fault.httpText.toStdString(), fault.broker.value("data").toString().toStdString());
    EXPECT_TRUE(fault.httpText.startsWith("Storage failed: ")) << fault.httpText.toStdString();
    EXPECT_TRUE(fault.httpText.contains("clients")) << "the storage engine's reason: " << fault.httpText.toStdString();
    EXPECT_FALSE(fault.httpText.contains("<query>") || fault.httpText.contains("SELECT"))
        << fault.httpText.toStdString();
    EXPECT_GE(run.countInLog(QStringLiteral("A command failed: <query>")), 2) << run.mainLog().right(3000).toStdString();
}

// A device that never listens fails every downlink at once: what it asked for reads back.
TEST_F(ErrorRoads, AFailedDownlinkReadsBackThePhyAndStationItAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const auto idOf = [](const QJsonObject& reply) {
        const QJsonObject data = reply.value("data").toObject();
        return data.contains("tag_id") ? data.value("tag_id").toString() : data.value("db_id").toString();
    };
    const QJsonObject base{{"api_key", "adm"}, {"modem_id", qint64(kOfA)}, {"payload", "0102"}};
    auto with = [&base](std::initializer_list<std::pair<const char*, QJsonValue>> fields) {
        QJsonObject o = base;
        for (const auto& [key, value] : fields)
            o.insert(QLatin1String(key), value);
        return o;
    };
    struct Case {
        const char* name;
        const char* command;
        QJsonObject data;
        int phy;
        qint64 station;
    } cases[] = {
        {"send_dl naming a phy and a station", "send_dl", with({{"dl_phy", 2}, {"station_id", qint64(kNamedStation)}}),
         2, kNamedStation},
        {"dl naming a phy", "dl", with({{"dl_phy", "DL_PSK_5000"}}), 2, 0},
        {"dl naming a station", "dl", with({{"station_id", qint64(kNamedStation)}}), 63, kNamedStation},
        {"dl naming neither: nothing was handed to a station", "dl", base, 63, 0},
    };
    for (const Case& c : cases) {
        const QJsonObject reply = call({{"msg_type", c.command}, {"data", c.data}});
        const QString id = idOf(reply);
        ASSERT_FALSE(id.isEmpty()) << c.name << ": " << json(reply).toStdString();
        const auto [overBroker, overHttp] = readBack(id, 5);
        for (const QJsonObject& row : {overBroker, overHttp}) {
            EXPECT_EQ(row.value("status").toInt(), 5) << c.name << ": " << json(row).toStdString();
            EXPECT_EQ(row.value("phy").toInt(), c.phy) << c.name << ": " << json(row).toStdString();
            EXPECT_EQ(row.value("bs_id").toVariant().toLongLong(), c.station) << c.name << ": " << json(row).toStdString();
        }
    }
}
