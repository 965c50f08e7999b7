/*
 * Runs the real server as a child process for a test and talks to it over the broker and over
 * HTTP. SetUp only writes the configuration; startWith launches the server and must succeed before
 * a request is made, since it learns the HTTP port from the log. Broker requests carry a cmd_id by
 * which reply finds their answer, and call joins the two steps. HTTP requests run in a curl
 * process, which startHttp leaves running so that several can overlap until httpResult collects
 * each.
 */
#include "server_with_clients.h"

#include <QRegularExpression>

#include "broker_test_util.h"

void ServerWithClients::SetUp()
{
    StationLink::SetUp();
    const QString tag = brokertest::unique(QStringLiteral("clients"));
    declareRoutes(*broker, tag);
    ini = run.baseIni(exchange, tag + ".ul");
    addRoutesTo(ini);
    run.writeIni(ini);
}

void ServerWithClients::setGeneral(const QString& key, const QString& value)
{
    ini["GENERAL_SETTINGS"][key] = value;
    run.writeIni(ini);
}

void ServerWithClients::TearDown()
{
    // The server goes down first, so it is not still using the queues when they are deleted.
    if (run.running())
        run.terminate();
    deleteRoutes(*broker);
    StationLink::TearDown();
}

void ServerWithClients::startWith(const std::function<void(SqliteFile&)>& store)
{
    // The first run is there to create the database; the rows go in while no server runs, and the
    // second run starts with them stored. A failed ASSERT leaves only this function, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"), 60000)) << run.mainLog().toStdString();
    ASSERT_EQ(run.terminate(), 0);
    {
        SqliteFile db(run.path("tarvex.db3"));
        store(db);
    }
    run.start();
    // The main log goes on from the first run: this run's port is the second line's.
    const QString listening = QStringLiteral("HTTP API listening on port ");
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(listening) >= 2; }, 60000)) << run.mainLog().toStdString();
    QRegularExpressionMatchIterator it = QRegularExpression(listening + "(\\d+)").globalMatch(run.mainLog());
    // The last match wins, which is the newest run's port.
    while (it.hasNext())
        httpPort = quint16(it.next().captured(1).toUInt());
    ASSERT_NE(httpPort, 0);
    ASSERT_TRUE(brokerApiAnswers()) << run.mainLog().toStdString();
    ASSERT_TRUE(stationLinkAnswers()) << run.mainLog().toStdString();
}

void ServerWithClients::restart(bool crash)
{
    if (crash)
        run.killHard();
    else
        ASSERT_EQ(run.terminate(), 0);
    const QString listening = QStringLiteral("HTTP API listening on port ");
    // Counted before the start, so the wait ends on a new line however many runs the log already
    // holds.
    const int before = run.countInLog(listening);
    run.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(listening) > before; }, 60000))
        << run.mainLog().right(3000).toStdString();
    QRegularExpressionMatchIterator it = QRegularExpression(listening + "(\\d+)").globalMatch(run.mainLog());
    while (it.hasNext())
        httpPort = quint16(it.next().captured(1).toUInt());
    ASSERT_TRUE(brokerApiAnswers()) << run.mainLog().right(3000).toStdString();
}

void ServerWithClients::send(QJsonObject request, const QString& cmdId)
{
    request.insert("sender", replyKey);
    request.insert("cmd_id", cmdId);
    broker->publish(apiExchange, requestKey, QJsonDocument(request).toJson(QJsonDocument::Compact));
}

std::optional<QJsonObject> ServerWithClients::reply(const QString& cmdId, int timeoutMs)
{
    auto match = [&cmdId](const QJsonObject& o) { return o.value("cmd_id").toString() == cmdId; };
    // Replies set aside while another id was awaited are looked through first, so answers may be
    // collected in any order.
    for (int i = 0; i < otherReplies.size(); ++i)
        if (match(otherReplies[i]))
            return otherReplies.takeAt(i);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        const std::optional<RawMessage> m = broker->waitGet(replyQueue, 500);
        if (!m)
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m->body).object();
        if (match(o))
            return o;
        otherReplies << o;
    }
    return std::nullopt;
}

QJsonObject ServerWithClients::call(QJsonObject request, int timeoutMs)
{
    const QString id = QStringLiteral("c%1").arg(++nextCmd);
    send(std::move(request), id);
    const std::optional<QJsonObject> r = reply(id, timeoutMs);
    EXPECT_TRUE(r.has_value()) << "no reply to " << id.toStdString();
    // A timeout fails the test but does not stop it: the caller goes on with an empty object.
    return r.value_or(QJsonObject());
}

std::unique_ptr<QProcess> ServerWithClients::startHttp(const QString& method, const QString& pathAndQuery,
                                                       const QByteArray& body)
{
    auto p = std::make_unique<QProcess>();
    // The status follows the body on a line of its own, as in {"result":true}, a newline, then
    // 200; httpResult splits there.
    QStringList args{"-sS", "--max-time", "60", "-w", "\n%{http_code}", "-X", method};
    if (!body.isEmpty())
        args << "--data-binary" << QString::fromUtf8(body);
    // The path is put in last, so a percent escape in it, such as %20, is not taken for a place
    // marker.
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(httpPort).arg(pathAndQuery);
    p->start("curl", args);
    return p;
}

std::pair<int, QByteArray> ServerWithClients::httpResult(QProcess& curl)
{
    // Longer than curl's own limit of 60 seconds, so curl gives up first.
    EXPECT_TRUE(curl.waitForFinished(90000));
    const QByteArray out = curl.readAllStandardOutput();
    // The last newline is the one curl added, so a body of several lines stays whole.
    const int cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(std::max(cut, 0))};
}

std::pair<int, QByteArray> ServerWithClients::http(const QString& method, const QString& pathAndQuery,
                                                   const QByteArray& body)
{
    const std::unique_ptr<QProcess> p = startHttp(method, pathAndQuery, body);
    return httpResult(*p);
}

std::optional<QJsonObject> ServerWithClients::nextPublication(const QString& routingKey, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs)
        if (const std::optional<RawMessage> m = broker->waitGet(publisherQueue, 500))
            if (m->routingKey == routingKey)
                return QJsonDocument::fromJson(m->body).object();
    return std::nullopt;
}

bool ServerWithClients::brokerApiAnswers()
{
    for (int attempt = 0; attempt < 60; ++attempt) {
        // Each try has its own id, so a late answer to an earlier one is set aside and not taken
        // for this one's.
        const QString id = QStringLiteral("ready%1").arg(attempt);
        send({{"msg_type", "stats"}}, id);
        if (reply(id, 1000))
            return true;
    }
    return false;
}

bool ServerWithClients::stationLinkAnswers()
{
    for (int attempt = 0; attempt < 30; ++attempt) {
        // A fresh heartbeat goes out on each try, until one comes back out as a station
        // publication.
        publish(stationsim::jsonHeartbeat(stationlink::kStation, QDateTime::currentSecsSinceEpoch()));
        if (waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; }, 1000))
            return true;
    }
    return false;
}
