/*
 * Runs two instances of the server against one database file and one broker. SetUp() writes their
 * settings; startWith() then makes a first run, lets the test fill the database and starts both.
 * Requests leave through send() or http(). Broker answers gather in the shared `replies` list,
 * from which collectReplies() takes the ones asked for and leaves the rest for later calls.
 */
#include "two_instances.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include "broker_test_util.h"

void TwoInstances::SetUp()
{
    StationLink::SetUp();
    const QString tag = brokertest::unique(QStringLiteral("instances"));
    declareRoutes(*broker, tag);

    for (int k = 0; k < kInstances; ++k) {
        TarvexRun::Ini ini = runs[size_t(k)].baseIni(exchange, tag + ".ul");
        // One file for both, as the instances of one network keep it.
        ini["SQLITE_CONNECTION"] = {{"DATABASE", databaseFile()}, {"BACKUP_FILE", runs[0].path("backup.db3")}};
        // HTTP_PORT plus the instance number: 0, any free port, for each.
        ini["GENERAL_SETTINGS"]["HTTP_PORT"] = QString::number(-k);
        addRoutesTo(ini);
        runs[size_t(k)].writeIni(ini);
    }
}

void TwoInstances::TearDown()
{
    // The programs stop before their routes are deleted, and deleteRoutes() still needs the
    // broker, so the base class is torn down last.
    for (TarvexRun& run : runs)
        if (run.running())
            run.terminate();
    deleteRoutes(*broker);
    StationLink::TearDown();
}

void TwoInstances::startWith(const std::function<void(SqliteFile&)>& store)
{
    // The first run works alone so that `store` finds a database the server has already opened. It
    // must exit with 0 before the file is edited, and the inner scope closes the test's connection
    // before both instances start.
    runs[0].start({"-i", "2", "-n", "0"});
    ASSERT_TRUE(runs[0].waitForLog(QStringLiteral("Rabbit consume"), 60000)) << runs[0].mainLog().toStdString();
    ASSERT_EQ(runs[0].terminate(), 0);
    {
        SqliteFile db(databaseFile());
        store(db);
    }
    const QString listening = QStringLiteral("HTTP API listening on port ");
    for (int k = 0; k < kInstances; ++k)
        runs[size_t(k)].start({"-i", QString::number(kInstances), "-n", QString::number(k)});
    for (int k = 0; k < kInstances; ++k) {
        TarvexRun& run = runs[size_t(k)];
        // Instance 0's log goes on from the first run: this run's port is its last line's.
        ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(listening) >= (k == 0 ? 2 : 1); }, 60000))
            << run.mainLog().toStdString();
        QRegularExpressionMatchIterator it = QRegularExpression(listening + "(\\d+)").globalMatch(run.mainLog());
        while (it.hasNext())
            httpPorts[size_t(k)] = quint16(it.next().captured(1).toUInt());
        ASSERT_NE(httpPorts[size_t(k)], 0);
        ASSERT_TRUE(answersOverTheBroker(k)) << run.mainLog().toStdString();
    }
}

bool TwoInstances::answersOverTheBroker(int instance)
{
    for (int attempt = 0; attempt < 60; ++attempt) {
        // A new id for each try, such as ready1-0 and then ready1-1, means that a late answer to
        // an earlier try does not match; it stays in `replies`.
        const QString id = QStringLiteral("ready%1-%2").arg(instance).arg(attempt);
        send({{"msg_type", "stats"}, {"sharded", instance}}, id);
        if (!repliesTo(id, 1000).isEmpty())
            return true;
    }
    return false;
}

void TwoInstances::send(QJsonObject request, const QString& cmdId)
{
    request.insert("sender", replyKey);
    request.insert("cmd_id", cmdId);
    broker->publish(apiExchange, requestKey, QJsonDocument(request).toJson(QJsonDocument::Compact));
}

void TwoInstances::readReplies(int waitMs)
{
    if (const std::optional<RawMessage> m = broker->waitGet(replyQueue, waitMs))
        replies << QJsonDocument::fromJson(m->body).object();
    while (const std::optional<RawMessage> m = broker->get(replyQueue))
        replies << QJsonDocument::fromJson(m->body).object();
}

QList<QJsonObject> TwoInstances::repliesTo(const QString& cmdId, int waitMs)
{
    return collectReplies({cmdId}, waitMs, 0).value(cmdId);
}

QMap<QString, QList<QJsonObject>> TwoInstances::collectReplies(const QStringList& cmdIds, int timeoutMs, int quietMs)
{
    auto gathered = [&] {
        QMap<QString, QList<QJsonObject>> byId;
        for (const QJsonObject& r : replies)
            if (cmdIds.contains(r.value("cmd_id").toString()))
                byId[r.value("cmd_id").toString()] << r;
        return byId;
    };
    QElapsedTimer t;
    t.start();
    // The map's size counts ids answered, not replies: two answers to "a" and none to "b" give 1 <
    // 2, so the wait goes on. The ids must differ from one another, or the count is never reached
    // and the full timeout passes.
    while (gathered().size() < cmdIds.size() && t.elapsed() < timeoutMs)
        readReplies(200);
    // This second wait lasts the whole of quietMs even when nothing arrives, so that a surplus
    // answer, say from the other instance, is gathered too.
    t.restart();
    while (t.elapsed() < quietMs)
        readReplies(200);
    const QMap<QString, QList<QJsonObject>> byId = gathered();
    // What is handed back is not looked at again.
    replies.erase(std::remove_if(replies.begin(), replies.end(),
                                 [&](const QJsonObject& r) { return cmdIds.contains(r.value("cmd_id").toString()); }),
                  replies.end());
    return byId;
}

std::pair<int, QByteArray> TwoInstances::http(int instance, const QString& method, const QString& pathAndQuery,
                                              const QByteArray& body)
{
    QProcess curl;
    QStringList args{"-sS", "--max-time", "60", "-w", "\n%{http_code}", "-X", method};
    if (!body.isEmpty())
        args << "--data-binary" << QString::fromUtf8(body);
    args << QStringLiteral("http://127.0.0.1:%1%2").arg(httpPorts[size_t(instance)]).arg(pathAndQuery);
    curl.start("curl", args);
    EXPECT_TRUE(curl.waitForFinished(90000));
    const QByteArray out = curl.readAllStandardOutput();
    // The -w option puts a newline and the status after the body, so a body {"a":1} followed by
    // 200 is split at the last newline, and newlines inside the body survive. With no output `cut`
    // is -1, which gives status 0 and an empty body.
    const int cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(std::max(cut, 0))};
}

std::optional<QJsonObject> TwoInstances::nextPublication(const QString& routingKey, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // Publications with another routing key are read and dropped, so a test must ask for keys in
    // the order it expects them.
    while (t.elapsed() < timeoutMs)
        if (const std::optional<RawMessage> m = broker->waitGet(publisherQueue, 500))
            if (m->routingKey == routingKey)
                return QJsonDocument::fromJson(m->body).object();
    return std::nullopt;
}
