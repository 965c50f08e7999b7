// The whole server from a client's side, in one running process: a client makes its guest
// queue with "create_queue" over the broker, receives there the application uplink of its
// device from a test station, asks for a downlink with "dl" over HTTP and sees its statuses
// in the same queue while the downlink reaches the station, and a history replay of the
// stored uplink arrives there too; "stats" answers over both APIs;
// "stop" over the broker ends the process with status 0, and so does SIGTERM while commands
// are still in flight on both APIs.
#include "station_link.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <vector>

#include "broker_test_util.h"

using namespace stationlink;

namespace {

// One curl run against the HTTP API, started and left running.
std::unique_ptr<QProcess> startCurl(const QString& method, const QString& url, const QByteArray& body = {})
{
    auto p = std::make_unique<QProcess>();
    QStringList args{"-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-X", method};
    if (!body.isEmpty())
        args << "--data-binary" << QString::fromUtf8(body);
    p->start("curl", args << url);
    return p;
}

// Runs curl to its end; the HTTP status and the body.
std::pair<int, QByteArray> curl(const QString& method, const QString& url, const QByteArray& body = {})
{
    QProcess p;
    QStringList args{"-sS", "--max-time", "60", "-w", "\n%{http_code}", "-X", method};
    if (!body.isEmpty())
        args << "--data-binary" << QString::fromUtf8(body);
    p.start("curl", args << url);
    EXPECT_TRUE(p.waitForFinished(90000));
    const QByteArray out = p.readAllStandardOutput();
    const int cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(std::max(cut, 0))};
}

class WholeServer : public StationLink {
protected:
    void SetUp() override
    {
        StationLink::SetUp();
        const QString tag = brokertest::unique(QStringLiteral("whole"));
        apiExchange = tag + ".x";
        requestKey = tag + ".cmd";
        replyKey = tag + ".replies";
        replyQueue = tag + ".reply_queue";
        // A key of this run only: keys name guest queues and may not hold dots.
        clientKey = QStringLiteral("w%1").arg(QCoreApplication::applicationPid());
        broker->declareExchange(apiExchange);
        broker->declareQueue(replyQueue);
        broker->bind(replyQueue, apiExchange, replyKey);
        ini = run.baseIni(exchange, tag + ".ul");
        ini["API_AMQP_SETTINGS"] = {{"R_LOGIN", testenv::amqpUrl()}, {"R_VHOST", "/"}, {"R_EXCHANGE", apiExchange},
                                    {"R_QUEUE_NAME", tag + ".api"}, {"R_QUEUE_BIND", requestKey}};
        run.writeIni(ini);
    }

    void TearDown() override
    {
        if (run.running())
            run.terminate();
        broker->deleteQueue(guestQueue());
        broker->deleteQueue(replyQueue);
        broker->deleteExchange(apiExchange);
        StationLink::TearDown();
    }

    QString guestQueue() const { return QStringLiteral("guest.") + clientKey; }

    // A first run makes the schema; the device, its client and an administrator are stored
    // before the second, which reads the client relations at start-up.
    void startWithClient()
    {
        run.start();
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"), 60000)) << run.mainLog().toStdString();
        ASSERT_EQ(run.terminate(), 0);
        {
            SqliteFile db(run.path("tarvex.db3"));
            storeDevices(db, {kKeyedModem}, {});
            db.exec(QStringLiteral("UPDATE radiomodems SET dl_mode=2 WHERE id=%1").arg(kKeyedModem)); // always listening
            db.exec(QStringLiteral("INSERT INTO clients (id, apikey, role) VALUES (1, '%1', 1), (2, 'adm', 0)")
                        .arg(clientKey));
            db.exec(QStringLiteral("INSERT INTO client_devices (client_id, device_id) VALUES (1, %1)").arg(kKeyedModem));
        }
        run.start();
        // The main log goes on from the first run: this run's port is the second line's.
        const QString listening = QStringLiteral("HTTP API listening on port ");
        ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(listening) >= 2; }, 60000))
            << run.mainLog().toStdString();
        QRegularExpressionMatchIterator it = QRegularExpression(listening + "(\\d+)").globalMatch(run.mainLog());
        while (it.hasNext())
            httpPort = quint16(it.next().captured(1).toUInt());
        ASSERT_NE(httpPort, 0);
    }

    QString url(const QString& pathAndQuery) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(pathAndQuery);
    }

    void send(QJsonObject request)
    {
        request.insert("sender", replyKey);
        broker->publish(apiExchange, requestKey, QJsonDocument(request).toJson(QJsonDocument::Compact));
    }

    // The reply to the command `cmdId`, skipping older replies.
    std::optional<QJsonObject> reply(const QString& cmdId, int timeoutMs = 30000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            const std::optional<RawMessage> m = broker->waitGet(replyQueue, 500);
            if (!m)
                continue;
            const QJsonObject o = QJsonDocument::fromJson(m->body).object();
            if (o.value("cmd_id").toString() == cmdId)
                return o;
        }
        return std::nullopt;
    }

    // Asks "stats" over the broker until it is answered (the API connection is up then).
    bool brokerApiAnswers()
    {
        for (int attempt = 0; attempt < 60; ++attempt) {
            const QString id = QStringLiteral("ready%1").arg(attempt);
            send({{"msg_type", "stats"}, {"cmd_id", id}});
            if (reply(id, 1000))
                return true;
        }
        return false;
    }

    // The station's heartbeat, until the server answers it (its consumer is up then).
    bool stationLinkAnswers()
    {
        for (int attempt = 0; attempt < 30; ++attempt) {
            publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
            if (waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; }, 1000))
                return true;
        }
        return false;
    }

    // The guest queue's messages until `done` holds for the collected ones (or time runs out).
    QList<QJsonObject> guestMessages(const std::function<bool(const QList<QJsonObject>&)>& done, int timeoutMs = 30000)
    {
        QList<QJsonObject> out;
        QElapsedTimer t;
        t.start();
        while (!done(out) && t.elapsed() < timeoutMs)
            if (const auto m = broker->waitGet(guestQueue(), 500))
                out << QJsonDocument::fromJson(m->body).object();
        return out;
    }

    TarvexRun run;
    TarvexRun::Ini ini;
    QString apiExchange, requestKey, replyKey, replyQueue, clientKey;
    quint16 httpPort = 0;
};

bool hasType(const QList<QJsonObject>& messages, const char* type)
{
    for (const QJsonObject& o : messages)
        if (o.value("msg_type").toString() == QLatin1String(type))
            return true;
    return false;
}

} // namespace

TEST_F(WholeServer, ClientRoadOverBothApisThenStopOverTheBroker)
{
    ASSERT_NO_FATAL_FAILURE(startWithClient());
    ASSERT_TRUE(brokerApiAnswers()) << run.mainLog().toStdString();
    ASSERT_TRUE(stationLinkAnswers()) << run.mainLog().toStdString();

    send({{"msg_type", "create_queue"}, {"cmd_id", "guest"}, {"data", QJsonObject{{"api_key", clientKey}}}});
    const std::optional<QJsonObject> made = reply("guest");
    ASSERT_TRUE(made) << run.mainLog().toStdString();
    ASSERT_EQ(made->value("msg_type").toString(), "response") << QJsonDocument(*made).toJson().toStdString();

    // The device's application uplink reaches the client's queue.
    publish(uplink(kKeyedModem, &kKey, 1, false, QByteArray::fromHex("1122334455667788")));
    QList<QJsonObject> got = guestMessages([](const QList<QJsonObject>& m) { return hasType(m, "ul_app"); });
    ASSERT_TRUE(hasType(got, "ul_app")) << run.mainLog().toStdString();
    for (const QJsonObject& o : got)
        if (o.value("msg_type").toString() == "ul_app") {
            EXPECT_EQ(o.value("payload").toString(), "1122334455667788");
            EXPECT_EQ(o.value("station_id").toInt(), int(kStation));
        }

    // "dl" over HTTP: its statuses come to the same queue and the downlink to the station.
    const QJsonObject dl{{"api_key", clientKey}, {"modem_id", qint64(kKeyedModem)}, {"payload", "0102"},
                         {"f_ack", 0}, {"status_id", "whole-1"}};
    const auto [dlStatus, dlBody] = curl("POST", url("/api/dl"), QJsonDocument(dl).toJson(QJsonDocument::Compact));
    EXPECT_EQ(dlStatus, 200) << dlBody.toStdString();
    got = guestMessages([](const QList<QJsonObject>& m) { return hasType(m, "dl_success"); });
    QStringList statuses;
    for (const QJsonObject& o : got)
        if (o.value("msg_type").toString().startsWith("dl_"))
            statuses << o.value("msg_type").toString() + " " + o.value("status_id").toString();
    EXPECT_EQ(statuses, (QStringList{"dl_queued whole-1", "dl_inprocess whole-1", "dl_success whole-1"}))
        << statuses.join('\n').toStdString() << "\n" << run.mainLog().toStdString();
    EXPECT_TRUE(waitStation([](const RawMessage& m) {
                    return m.routingKey == "station.77"
                        && decodeStationMessage(m.body).value("modem_id").toVariant().toULongLong() == kKeyedModem;
                }).has_value());

    // A history replay of the stored uplink reaches the same queue (asked again until the
    // storage has written it).
    bool replayed = false;
    for (int attempt = 0; attempt < 20 && !replayed; ++attempt) {
        const QString id = QStringLiteral("h%1").arg(attempt);
        send({{"msg_type", "get_ul_history"}, {"cmd_id", id}, {"api_key", clientKey},
              {"ids", QJsonArray{qint64(kKeyedModem)}}});
        const std::optional<QJsonObject> started = reply(id);
        ASSERT_TRUE(started) << run.mainLog().toStdString();
        ASSERT_EQ(started->value("msg_type").toString(), "response") << QJsonDocument(*started).toJson().toStdString();
        for (const QJsonObject& o : guestMessages([](const QList<QJsonObject>& m) { return hasType(m, "ul_app"); }, 3000))
            replayed = replayed
                || (o.value("msg_type").toString() == "ul_app" && o.value("payload").toString() == "1122334455667788");
    }
    EXPECT_TRUE(replayed) << run.mainLog().toStdString();

    // "stats" over both APIs.
    const auto [statsStatus, statsBody] = curl("GET", url("/api/stats"));
    EXPECT_EQ(statsStatus, 200);
    EXPECT_TRUE(QJsonDocument::fromJson(statsBody).isObject()) << statsBody.toStdString();
    send({{"msg_type", "stats"}, {"cmd_id", "stats"}});
    const std::optional<QJsonObject> stats = reply("stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->value("msg_type").toString(), "response");
    EXPECT_TRUE(stats->value("data").isObject());

    // "stop" from an administrator: answered, then the process ends with status 0.
    send({{"msg_type", "stop"}, {"api_key", "adm"}, {"cmd_id", "bye"}});
    const std::optional<QJsonObject> bye = reply("bye");
    ASSERT_TRUE(bye) << run.mainLog().toStdString();
    EXPECT_EQ(bye->value("data").toObject().value("message").toString(), "Service is stopped");
    EXPECT_TRUE(testenv::waitUntil([&] { return !run.running(); }, 60000)) << run.mainLog().toStdString();
    EXPECT_EQ(run.terminate(), 0) << run.stdErr().toStdString();
    EXPECT_EQ(run.countInLog("TARVEX: worker threads finished"), 2) << run.mainLog().toStdString(); // both runs
    EXPECT_FALSE(run.mainLog().contains("commands still running at shutdown"));
}

TEST_F(WholeServer, SigtermWhileCommandsAreInFlightOnBothApis)
{
    ASSERT_NO_FATAL_FAILURE(startWithClient());
    ASSERT_TRUE(brokerApiAnswers()) << run.mainLog().toStdString();
    ASSERT_EQ(curl("GET", url("/api/stats")).first, 200);

    // Requests that read storage through the engine, on both APIs, left unanswered.
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(startCurl("GET", url("/api/stats")));
        clients.push_back(startCurl("GET", url(QStringLiteral("/api/device?api_key=%1").arg(clientKey))));
        send({{"msg_type", "stats"}, {"cmd_id", QStringLiteral("s%1").arg(i)}});
        send({{"msg_type", "device"}, {"cmd_id", QStringLiteral("d%1").arg(i)}, {"api_key", clientKey}});
    }
    clients.push_back(startCurl("GET", url("/api/exception"))); // waits 4 s on the pool
    EXPECT_EQ(run.terminate(60000), 0) << run.stdErr().toStdString() << "\n" << run.mainLog().toStdString();
    EXPECT_EQ(run.countInLog("TARVEX: worker threads finished"), 2) << run.mainLog().toStdString(); // both runs
    // Every HTTP client got an answer or a closed connection, none hangs.
    for (const auto& c : clients)
        EXPECT_TRUE(c->waitForFinished(90000));
}
