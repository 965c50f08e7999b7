// A "clients" write counts as soon as it is answered, in the running server: the downlink access
// checks, the clients' feeds on the broker and the device read's "apikeys" see the new relations
// and the new administrator at once, as the file does; and a role is taken only by the names a
// read shows, on both roads. These used to count 10 s later, when the engine re-read storage, and
// any other role name was stored as a user's.
#include "server_with_clients.h"

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr quint32 kLeft = kKeyedModem;   // the key's device before the write
constexpr quint32 kReached = 0x00A1B2C5; // its device after it

class AccessChanges : public ServerWithClients {
protected:
    void SetUp() override
    {
        ServerWithClients::SetUp();
        key = QStringLiteral("k%1").arg(QCoreApplication::applicationPid());
        boss = QStringLiteral("b%1").arg(QCoreApplication::applicationPid());
        feedQueue = queueName("feed");
        broker->declareQueue(feedQueue);
        broker->bind(feedQueue, apiExchange, key + QStringLiteral(".#"));
    }
    void TearDown() override
    {
        broker->deleteQueue(feedQueue);
        ServerWithClients::TearDown();
    }

    void start()
    {
        startWith([this](SqliteFile& db) {
            storeDevices(db, {kLeft, kReached}, {});
            db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0), (2, '%1', 1)").arg(key));
            db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (2, %1)").arg(kLeft));
        });
        // The feed leaves through the API exchange's publisher, which connects on its own.
        ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(apiExchange + ": connected") >= 2; }))
            << run.mainLog().toStdString();
    }

    // A "dl" over the broker: its db_id, or "error: " and the refusal.
    QString dl(const QString& apiKey, quint32 modem)
    {
        const QJsonObject r = call({{"msg_type", "dl"},
                                    {"data", QJsonObject{{"api_key", apiKey}, {"modem_id", qint64(modem)},
                                                         {"payload", "0102"}, {"f_ack", 0}}}});
        if (r.value("msg_type").toString() == "error")
            return QStringLiteral("error: ") + r.value("data").toString();
        return r.value("data").toObject().value("db_id").toString().isEmpty() ? QStringLiteral("no id") : "queued";
    }

    // The device read's keys of a device, as an administrator reads them.
    QStringList keysRead(quint32 modem)
    {
        const QJsonObject r = call({{"msg_type", "device"},
                                    {"data", QJsonObject{{"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(modem)}},
                                                         {"apikeys", 1}}}});
        QStringList keys;
        for (const QJsonValue d : r.value("data").toArray())
            for (const QJsonValue k : d.toObject().value("apikeys").toArray())
                keys << k.toString();
        return keys;
    }

    // An application uplink the station heard (a downlink that fails is told as one too, with no
    // station).
    static bool heardByTheStation(const RawMessage& m)
    {
        const QJsonObject o = QJsonDocument::fromJson(m.body).object();
        return o.value("msg_type").toString() == "ul_app" && o.value("station_id").toInt() == int(kStation);
    }
    // The routing keys of the uplinks the key's feed carried until it has been quiet for a while.
    QStringList fed()
    {
        QStringList keys;
        while (const std::optional<RawMessage> m = broker->waitGet(feedQueue, 2000))
            if (heardByTheStation(*m))
                keys << m->routingKey;
        return keys;
    }

    QString key, boss, feedQueue;
};

} // namespace

TEST_F(AccessChanges, AClientsWriteCountsEverywhereOnceItIsAnswered)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(dl(key, kLeft), "queued") << run.mainLog().toStdString();

    const QJsonObject written =
        call({{"msg_type", "clients"},
              {"data", QJsonObject{{"api_key", "adm"},
                                   {"clients_devices",
                                    QJsonArray{QJsonObject{{"api_key", key}, {"dev_id", QJsonArray{qint64(kReached)}}},
                                               QJsonObject{{"api_key", boss}, {"role", "admin"}}}}}}});
    ASSERT_EQ(written.value("data").toObject(), (QJsonObject{{"result", true}})) << run.mainLog().toStdString();

    struct Row {
        const char* what;
        QString got;
        QString expected;
    };
    const QString refused = QStringLiteral("error: Rabbit api man: api_key:%1 has no acces to modem_id:%2")
                                .arg(key)
                                .arg(kLeft);
    const Row rows[] = {
        {"dl from the key to the device it left", dl(key, kLeft).left(refused.size()), refused},
        {"dl from the key to the device it reaches now", dl(key, kReached), "queued"},
        {"dl from the new administrator", dl(boss, kLeft), "queued"},
        {"the read of the device the key left", keysRead(kLeft).join(','), ""},
        {"the read of the device the key reaches", keysRead(kReached).join(','), key},
        {"the file", SqliteFile(run.path("tarvex.db3"))
                         .rows(QStringLiteral("SELECT device_id FROM client_devices JOIN clients ON clients.id = "
                                              "client_id WHERE apikey = '%1'")
                                   .arg(key))
                         .join(','),
         QString::number(kReached)},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.expected) << r.what;

    // The key's feed carries the uplinks of the device it reaches now, and no longer those of the
    // one it left.
    publish(uplink(kLeft, &kKey, 1, false, plainFor(kLeft, 1)));
    publish(uplink(kReached, &kKey, 1, false, plainFor(kReached, 1)));
    EXPECT_EQ(fed(), QStringList{QStringLiteral("%1.0.ul...%2").arg(key).arg(kReached)}) << run.mainLog().toStdString();
}

// A role is named "admin" or "user" (a read's names), or not at all: any other name refuses the
// whole request on both roads, naming the field, and writes nothing.
TEST_F(AccessChanges, ARoleByAnyOtherNameIsRefusedOnBothRoads)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const QString refusal = QStringLiteral("\"role\" in element 0 of \"clients_devices\" must be admin or user");
    const char* names[] = {"Admin", "ADMIN", "administrator", "usr", ""};
    for (const char* name : names) {
        const QJsonArray elements{QJsonObject{{"api_key", boss}, {"role", name}}};
        const QJsonObject overBroker =
            call({{"msg_type", "clients"}, {"data", QJsonObject{{"api_key", "adm"}, {"clients_devices", elements}}}});
        EXPECT_EQ(overBroker.value("msg_type").toString(), "error") << name;
        EXPECT_EQ(overBroker.value("data").toString(), refusal) << name;
        const auto [status, body] =
            http("POST", "/api/clients?api_key=adm", QJsonDocument(elements).toJson(QJsonDocument::Compact));
        EXPECT_EQ(status, 400) << name;
        EXPECT_EQ(QString::fromUtf8(body), refusal) << name;
        EXPECT_EQ(SqliteFile(run.path("tarvex.db3")).scalar(QStringLiteral("SELECT count(*) FROM clients WHERE apikey='%1'").arg(boss)), 0)
            << name;
        EXPECT_TRUE(dl(boss, kLeft).startsWith("error: ")) << name;
    }
}
