// The running server feeds API clients: a device's application uplink and the statuses of
// a downlink asked for with "dl" reach a client's queue bound to the device's keys on the
// API exchange, once per key; the downlink itself reaches the station.
#include "station_link.h"

#include "broker_test_util.h"

using namespace stationlink;

namespace {

class ClientFeedRoad : public StationLink {
protected:
    void SetUp() override
    {
        StationLink::SetUp();
        const QString tag = brokertest::unique(QStringLiteral("feed"));
        apiExchange = tag + ".x";
        apiKey = tag + ".cmd";
        clientQueue = tag + ".client";
        broker->declareExchange(apiExchange);
        broker->declareQueue(clientQueue);
        for (const char* key : {"k1.#", "k2.#"})
            broker->bind(clientQueue, apiExchange, QString::fromLatin1(key));
        broker->bind(clientQueue, apiExchange, clientQueue); // replies
        ini = run.baseIni(exchange, tag + ".ul");
        ini["API_AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"}, {"R_EXCHANGE", apiExchange},
                                    {"R_QUEUE_NAME", tag + ".api"}, {"R_QUEUE_BIND", apiKey}};
        run.writeIni(ini);
    }
    void TearDown() override
    {
        if (run.running())
            run.terminate();
        broker->deleteQueue(clientQueue);
        broker->deleteExchange(apiExchange);
        StationLink::TearDown();
    }

    // Every message on the client's queue until it has been quiet for `quietMs`.
    QList<RawMessage> clientMessages(int quietMs)
    {
        QList<RawMessage> out;
        while (auto m = broker->waitGet(clientQueue, quietMs))
            out << *m;
        return out;
    }

    TarvexRun run;
    TarvexRun::Ini ini;
    QString apiExchange, apiKey, clientQueue;
};

QString routingKey(const char* key, int position)
{
    return QStringLiteral("%1.%2.ul...%3").arg(QLatin1String(key)).arg(position).arg(kKeyedModem);
}

} // namespace

TEST_F(ClientFeedRoad, UplinkAndDownlinkStatusesReachEveryKeyOfTheDevice)
{
    // A first run makes the schema; the device and its two clients are stored before the
    // second, which reads the client relations at start-up.
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    ASSERT_EQ(run.terminate(), 0);
    {
        SqliteFile db(run.path("tarvex.db3"));
        storeDevices(db, {kKeyedModem}, {});
        db.exec(QStringLiteral("UPDATE radiomodems SET dl_mode=2 WHERE id=%1").arg(kKeyedModem)); // always listening
        db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'k1', 1), (2, 'k2', 1)");
        db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (1, %1), (2, %1)").arg(kKeyedModem));
    }
    run.start();
    // The station's heartbeat, until the server answers it (its consumer is up then).
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
        answered = waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; }, 1000).has_value();
    }
    ASSERT_TRUE(answered) << run.mainLog().toStdString();
    // The feed leaves through the API exchange's publisher, which connects on its own: what it
    // would publish before then is dropped with a log line, as while the broker is away.
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(apiExchange + ": connected") >= 2; }))
        << run.mainLog().toStdString();

    const QByteArray plain = QByteArray::fromHex("1122334455667788");
    publish(uplink(kKeyedModem, &kKey, 1, false, plain));
    QList<RawMessage> got = clientMessages(2000);
    ASSERT_EQ(got.size(), 2) << run.mainLog().toStdString();
    EXPECT_EQ(got[0].routingKey, routingKey("k1", 0));
    EXPECT_EQ(got[1].routingKey, routingKey("k2", 1));
    const QJsonObject ul = QJsonDocument::fromJson(got[0].body).object();
    EXPECT_EQ(ul.value("msg_type").toString(), "ul_app");
    EXPECT_EQ(ul.value("payload").toString(), "1122334455667788");
    EXPECT_EQ(ul.value("station_id").toInt(), 77);
    EXPECT_EQ(got[1].body, got[0].body);

    // "dl" for the device: the reply, then its statuses under both keys.
    const QJsonObject request{{"msg_type", "dl"}, {"sender", clientQueue}, {"cmd_id", "c1"},
                              {"data", QJsonObject{{"api_key", "k1"}, {"modem_id", qint64(kKeyedModem)},
                                                   {"payload", "0102"}, {"f_ack", 0}, {"status_id", "road-1"}}}};
    broker->publish(apiExchange, apiKey, QJsonDocument(request).toJson(QJsonDocument::Compact));
    got = clientMessages(2000);
    QStringList seen;
    for (const RawMessage& m : got) {
        const QJsonObject o = QJsonDocument::fromJson(m.body).object();
        if (m.routingKey == clientQueue)
            seen << "reply " + o.value("data").toObject().value("db_id").toString();
        else if (o.value("msg_type").toString().startsWith("dl_"))
            seen << m.routingKey.left(2) + " " + o.value("msg_type").toString() + " " + o.value("status_id").toString();
    }
    EXPECT_TRUE(seen.removeAll("reply road-1") == 1) << seen.join('\n').toStdString();
    EXPECT_EQ(seen, (QStringList{"k1 dl_queued road-1", "k2 dl_queued road-1", "k1 dl_inprocess road-1",
                                 "k2 dl_inprocess road-1", "k1 dl_success road-1", "k2 dl_success road-1"}))
        << seen.join('\n').toStdString();
    EXPECT_TRUE(waitStation([](const RawMessage& m) {
                    return m.routingKey == "station.77"
                        && decodeStationMessage(m.body).value("modem_id").toVariant().toULongLong() == kKeyedModem;
                }).has_value());
    EXPECT_EQ(run.terminate(), 0);
}

TEST_F(ClientFeedRoad, AReplyThatCannotGoOnTheWireCostsNoOneElseTheirMessages)
{
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    ASSERT_EQ(run.terminate(), 0);
    {
        SqliteFile db(run.path("tarvex.db3"));
        storeDevices(db, {kKeyedModem}, {});
        db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'k1', 1)");
        db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (1, %1)").arg(kKeyedModem));
    }
    run.start();
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
        publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
        answered = waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; }, 1000).has_value();
    }
    ASSERT_TRUE(answered) << run.mainLog().toStdString();
    auto ask = [&](const QString& sender, const QString& msgType, const QString& cmdId, const QJsonObject& data) {
        const QJsonObject request{{"msg_type", msgType}, {"sender", sender}, {"cmd_id", cmdId}, {"data", data}};
        broker->publish(apiExchange, apiKey, QJsonDocument(request).toJson(QJsonDocument::Compact));
    };

    // A guest queue of key k1.
    const QString guestName = queueName("guest");
    const QString guestQueue = QStringLiteral("guest.k1.") + guestName;
    // Refused until the server's guest-queue connection is up: asked again until it is made.
    QByteArray created;
    for (int attempt = 0; attempt < 40 && !created.contains("\"response\""); ++attempt) {
        if (attempt > 0)
            testenv::processEventsFor(250);
        ask(clientQueue, "create_queue", "queue", {{"api_key", "k1"}, {"name", guestName}});
        const std::optional<RawMessage> reply = broker->waitGet(clientQueue);
        created = reply ? reply->body : QByteArray();
    }
    ASSERT_TRUE(created.contains("\"response\"")) << created.toStdString() << run.mainLog().toStdString();

    // One client asks with a sender no routing key can carry; another asks at once after it.
    ask(QString(300, QLatin1Char('s')), "stats", "too-long", {});
    for (int i = 0; i < 10; ++i)
        ask(clientQueue, "stats", QStringLiteral("other-%1").arg(i), {});
    QStringList replies;
    for (const RawMessage& m : clientMessages(3000))
        replies << QJsonDocument::fromJson(m.body).object().value("cmd_id").toString();
    replies.sort();
    QStringList expected;
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("other-%1").arg(i);
    EXPECT_EQ(replies, expected) << run.mainLog().toStdString();

    // The live feed goes on: the guest queue receives the device's next uplink.
    publish(uplink(kKeyedModem, &kKey, 1, false, QByteArray::fromHex("0102030405060708")));
    const std::optional<RawMessage> ul = broker->waitGet(guestQueue, 20000);
    ASSERT_TRUE(ul) << run.mainLog().toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(ul->body).object().value("msg_type").toString(), "ul_app");

    // Dropped where it enters, before any reply is built for it.
    EXPECT_EQ(run.countInLog(QStringLiteral("request dropped unanswered, its \"sender\" is longer than 255 bytes")), 1)
        << run.mainLog().toStdString();
    EXPECT_EQ(run.countInLog(QStringLiteral("lost:")), 0) << run.mainLog().toStdString();
    broker->deleteQueue(guestQueue);
    EXPECT_EQ(run.terminate(), 0);
}
