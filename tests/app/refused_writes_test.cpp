// Writes storage refuses, on the real server, broker and SQLite file, with another program
// holding the file's write lock or a fault of storage's own under the rows: no answer ever says
// a change is kept for later.
// - A write that reaches the engine before storage refuses its commit is answered that its
//   outcome is not known (a downlink's answer naming its id); once storage refuses, every write is
//   refused with nothing of it done, the same text on both roads (503 over HTTP).
// - A stop while storage still refuses names every change it could not write and ends with a
//   status that says so; storage taking writes again during the stop writes them; a kill loses
//   only what was never said to be stored. Nothing refused is stored after the next start, and a
//   refused downlink sent again under its id is queued once; one whose outcome was not known is
//   refused under its id (409), never doubled.
// - A request that comes while the server stops is answered 503 "stopping" over HTTP and left on
//   the broker, where the next start answers it.
#include "server_with_clients.h"

#include <QRegularExpression>
#include <csignal>

using namespace stationlink;

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

constexpr quint32 kDevice = 0x00C0FFEE;

const QString kNotKnown = QStringLiteral("The outcome of the write is not known: storage did not confirm its commit");
const QString kRefused = QStringLiteral("The write is not committed: storage refuses writes");
const QString kHwType = QStringLiteral("SELECT hw_type FROM radiomodems WHERE id=%1").arg(kDevice);
const QString kDevices = QStringLiteral("SELECT count(*) FROM radiomodems WHERE id=%1").arg(kDevice);

QByteArray compact(const QJsonValue& v)
{
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                       : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

// One write as both roads send it: over the broker a command, over HTTP a method, path and body.
struct Write {
    QJsonObject command;
    QString method;
    QString path;
    QByteArray body;
};

Write deviceWrite(const QString& hw)
{
    const QJsonArray records{QJsonObject{{"modem_id", qint64(kDevice)}, {"hw_type", hw}}};
    return {{{"msg_type", "device_write"}, {"api_key", "adm"}, {"device_array", records}},
            "POST",
            "/api/device?api_key=adm",
            compact(records)};
}

// A downlink under `tag`, or under an id the server gives it.
Write sendDl(const QString& tag = QString())
{
    QJsonObject data{{"api_key", "adm"}, {"modem_id", qint64(kDevice)}, {"payload", "0102"}};
    if (!tag.isEmpty())
        data.insert("tag_id", tag);
    return {{{"msg_type", "send_dl"}, {"data", data}}, "POST", "/api/send_dl", compact(data)};
}

Write deviceDeletion()
{
    return {{{"msg_type", "deletedevice"}, {"api_key", "adm"}, {"dev_ids", QJsonArray{qint64(kDevice)}}},
            "GET",
            QStringLiteral("/api/deletedevice?api_key=adm&dev_ids=%1").arg(kDevice),
            {}};
}

// A fault of storage's own (no refusal of what a row holds) on every change of `table` the
// statement names, until it is dropped.
QString faultOn(const char* table, const char* statement)
{
    return QStringLiteral("CREATE TRIGGER storage_fault BEFORE %2 ON %1 BEGIN SELECT json('not json'); END")
        .arg(QLatin1String(table), QLatin1String(statement));
}

struct Said {
    bool ok = false;
    QString text; // the error's, or the reply's
    int status = 0; // HTTP only
};

class RefusedWrites : public ServerWithClients {
protected:
    void SetUp() override
    {
        ServerWithClients::SetUp();
        // A request left unacknowledged at a stop waits on the broker for the next start.
        ini["API_AMQP_SETTINGS"]["DURABLE"] = "true";
        run.writeIni(ini);
    }
    void TearDown() override
    {
        ServerWithClients::TearDown();
        broker->deleteQueue(ini["API_AMQP_SETTINGS"]["R_QUEUE_NAME"]);
    }
    void start(const QString& more = QString())
    {
        startWith([&](SqliteFile& db) {
            storeDevices(db, {}, {kDevice});
            db.exec(QStringLiteral("UPDATE radiomodems SET hw_type='ORIGINAL' WHERE id=%1").arg(kDevice));
            db.exec("INSERT INTO clients (id, apikey, role) VALUES (1, 'adm', 0)");
            if (!more.isEmpty())
                db.exec(more);
        });
    }
    void restart()
    {
        const QString listening = QStringLiteral("HTTP API listening on port ");
        const int before = run.countInLog(listening);
        run.start();
        ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(listening) > before; }, 60000))
            << run.mainLog().right(3000).toStdString();
        QRegularExpressionMatchIterator it = QRegularExpression(listening + "(\\d+)").globalMatch(run.mainLog());
        while (it.hasNext())
            httpPort = quint16(it.next().captured(1).toUInt());
    }
    static Said fromBroker(const QJsonObject& r)
    {
        const bool error = r.value("msg_type").toString() == "error";
        return {!error && r.value("msg_type").toString() == "response",
                error ? r.value("data").toString() : QString::fromUtf8(compact(r.value("data"))), 0};
    }
    Said overBroker(const Write& w) { return fromBroker(call(w.command, 60000)); }
    Said overHttp(const Write& w)
    {
        const auto [status, body] = http(w.method, w.path, w.body);
        return {status == 200, QString::fromUtf8(body), status};
    }
    QString rowsOf(const QString& query) { return SqliteFile(run.path("tarvex.db3")).rows(query).join(','); }
    qint64 downlinksTagged(const QString& tag)
    {
        return SqliteFile(run.path("tarvex.db3"))
            .scalar(QStringLiteral("SELECT count(*) FROM downlinks WHERE tag_id='%1'").arg(tag));
    }
    // While the server stops: an HTTP request is answered 503 "stopping", a broker request is not
    // answered and stays on the broker.
    void expectLeftForTheNextStart(const QString& cmdId)
    {
        const auto [status, body] = http("GET", "/api/stats");
        EXPECT_EQ(status, 503);
        EXPECT_EQ(body, QByteArray("stopping"));
        send({{"msg_type", "stats"}}, cmdId);
        EXPECT_FALSE(reply(cmdId, 1000).has_value()) << "answered by a server that was stopping";
    }
    void expectAnsweredAfterTheStart(const QString& cmdId)
    {
        const std::optional<QJsonObject> later = reply(cmdId, 60000);
        ASSERT_TRUE(later.has_value()) << "the next start answers the request that waited on the broker";
        EXPECT_EQ(later->value("msg_type").toString(), "response") << compact(*later).toStdString();
    }
    // Every write is refused now, with nothing of it done, the same text on both roads.
    void expectRefusedOnBothRoads(const char* name, const Write& w)
    {
        const Said broker = overBroker(w);
        const Said http = overHttp(w);
        EXPECT_FALSE(broker.ok) << name << ": " << broker.text.toStdString();
        EXPECT_TRUE(broker.text.startsWith(kRefused)) << name << ": " << broker.text.toStdString();
        EXPECT_TRUE(broker.text.contains("nothing of it was done")) << name << ": " << broker.text.toStdString();
        EXPECT_EQ(http.status, 503) << name << ": " << http.text.toStdString();
        EXPECT_EQ(http.text, broker.text) << name << ": the same text on both roads";
    }
};

enum class Stop { terminated, killed, storage_back_during_the_stop };

struct StopCase {
    const char* name;
    Stop stop;
    int status;       // the process's, -1: killed
    QString hw_after; // the device as the next start finds it
};

std::ostream& operator<<(std::ostream& os, const StopCase& c)
{
    return os << c.name;
}

class StoppedWhileStorageRefuses : public RefusedWrites, public ::testing::WithParamInterface<StopCase> {};

const StopCase kStopCases[] = {
    // The write not known to be stored is lost with the stop, which says so.
    {"terminated", Stop::terminated, 2, "ORIGINAL"},
    {"killed", Stop::killed, -1, "ORIGINAL"},
    // The stop writes what storage takes meanwhile: the write not known to be stored is.
    {"storage_back_during_the_stop", Stop::storage_back_during_the_stop, 0, "FIRST"},
};

} // namespace

// Storage refuses the device's rows (a fault of its own): the write the engine took is not known
// to be stored, every write after it is refused with nothing done. However the server ends,
// nothing refused is stored after the next start, and a request that came during the stop is
// answered then.
TEST_P(StoppedWhileStorageRefuses, NoWriteIsAnsweredKeptAndNothingRefusedIsStoredAfterTheStart)
{
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(faultOn("radiomodems", "UPDATE")));

    const Said first = overBroker(deviceWrite("FIRST"));
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.text.startsWith(kNotKnown)) << first.text.toStdString();
    EXPECT_TRUE(first.text.contains("malformed JSON")) << "storage's fault: " << first.text.toStdString();

    expectRefusedOnBothRoads("a device write", deviceWrite("SECOND"));
    expectRefusedOnBothRoads("a downlink", sendDl("after-refusal"));
    expectRefusedOnBothRoads("a deletion", deviceDeletion());
    EXPECT_EQ(rowsOf(kHwType), "ORIGINAL");

    const bool killed = c.stop == Stop::killed;
    if (killed) {
        run.killHard();
    } else {
        ::kill(static_cast<pid_t>(run.processId()), SIGTERM);
        ASSERT_TRUE(run.waitForLog("Stopping while storage refuses", 30000)) << run.mainLog().right(3000).toStdString();
        expectLeftForTheNextStart("during-the-stop");
        if (c.stop == Stop::storage_back_during_the_stop)
            SqliteFile(run.path("tarvex.db3")).exec("DROP TRIGGER storage_fault");
        EXPECT_EQ(run.terminate(60000), c.status) << run.mainLog().right(3000).toStdString();
    }
    const bool lost = run.mainLog().contains(
        QRegularExpression(QStringLiteral("Not stored at the stop: [^\n]*devices modem_id=%1\\b").arg(kDevice)));
    EXPECT_EQ(lost, c.stop == Stop::terminated) << run.mainLog().right(3000).toStdString();
    if (c.stop == Stop::storage_back_during_the_stop)
        EXPECT_TRUE(run.mainLog().contains("the writes it refused are written"))
            << run.mainLog().right(3000).toStdString();
    else
        SqliteFile(run.path("tarvex.db3")).exec("DROP TRIGGER storage_fault");

    ASSERT_NO_FATAL_FAILURE(restart());
    if (!killed)
        expectAnsweredAfterTheStart("during-the-stop");
    EXPECT_EQ(rowsOf(kHwType), c.hw_after);
    EXPECT_EQ(rowsOf(kDevices), "1");
    EXPECT_EQ(downlinksTagged("after-refusal"), 0);
    // Nothing of the refused downlink is held anywhere: sent again under its id, it is queued once.
    const Said again = overBroker(sendDl("after-refusal"));
    EXPECT_TRUE(again.ok) << again.text.toStdString();
    EXPECT_EQ(downlinksTagged("after-refusal"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedWhileStorageRefuses, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// Another program holds the file's write lock: no write is answered success or kept, every
// write is then refused on both roads; the stop, which cannot write what it holds, answers
// requests "stopping" meanwhile, names what it lost and says so in its status.
TEST_F(RefusedWrites, AStopWhileAnotherProgramHoldsTheWriteLockSaysWhatItLost)
{
    ASSERT_NO_FATAL_FAILURE(start());
    SqliteFile locker(run.path("tarvex.db3"));
    locker.exec("BEGIN IMMEDIATE");

    // Not known when the engine took it first, else refused: either way not kept for later.
    const Said first = overBroker(deviceWrite("FIRST"));
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.text.startsWith(kNotKnown) || first.text.startsWith(kRefused)) << first.text.toStdString();
    EXPECT_TRUE(first.text.contains("database is locked")) << first.text.toStdString();
    expectRefusedOnBothRoads("a device write", deviceWrite("SECOND"));
    expectRefusedOnBothRoads("a downlink", sendDl("after-lock"));

    ::kill(static_cast<pid_t>(run.processId()), SIGTERM);
    ASSERT_TRUE(run.waitForLog("Stopping while storage refuses", 30000)) << run.mainLog().right(3000).toStdString();
    expectLeftForTheNextStart("during-the-stop");
    EXPECT_EQ(run.terminate(60000), 2) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(run.mainLog().contains("Not stored at the stop: ")) << run.mainLog().right(3000).toStdString();

    locker.exec("ROLLBACK");
    ASSERT_NO_FATAL_FAILURE(restart());
    expectAnsweredAfterTheStart("during-the-stop");
    EXPECT_EQ(rowsOf(kHwType), "ORIGINAL");
    EXPECT_EQ(downlinksTagged("after-lock"), 0);
}

// A downlink whose outcome is not known names its id: sent again under it, it is refused once
// storage holds it, never queued twice; one refused with nothing done is queued once.
TEST_F(RefusedWrites, ADownlinkSentAgainUnderItsIdIsNeverQueuedTwice)
{
    ASSERT_NO_FATAL_FAILURE(start(faultOn("downlinks", "INSERT")));
    const Said unknown = overBroker(sendDl());
    EXPECT_TRUE(unknown.text.startsWith(kNotKnown)) << unknown.text.toStdString();
    const QString id = QRegularExpression("the downlink's id is \"([^\"]+)\"").match(unknown.text).captured(1);
    ASSERT_FALSE(id.isEmpty()) << unknown.text.toStdString();
    expectRefusedOnBothRoads("a downlink under a tag", sendDl("refused-1"));

    SqliteFile(run.path("tarvex.db3")).exec("DROP TRIGGER storage_fault");
    ASSERT_TRUE(run.waitForLog("Storage takes writes again", 60000)) << run.mainLog().right(3000).toStdString();
    for (const Said& retry : {overBroker(sendDl(id)), overHttp(sendDl(id))}) {
        EXPECT_FALSE(retry.ok);
        EXPECT_EQ(retry.text, "DL_APP message id already exists: " + id);
    }
    EXPECT_TRUE(overHttp(sendDl("refused-1")).ok);
    EXPECT_EQ(downlinksTagged(id), 1);
    EXPECT_EQ(downlinksTagged("refused-1"), 1);
}

// A deletion whose outcome is not known: a downlink to the device after it is not taken, and
// once storage takes writes the device is gone with no downlink of it stored.
TEST_F(RefusedWrites, ADownlinkAfterADeletionNotKnownToBeStoredIsNotTaken)
{
    ASSERT_NO_FATAL_FAILURE(start(faultOn("radiomodems", "DELETE")));
    const Said deletion = overBroker(deviceDeletion());
    EXPECT_TRUE(deletion.text.startsWith(kNotKnown)) << deletion.text.toStdString();
    for (const Said& downlink : {overBroker(sendDl("to-deleted")), overHttp(sendDl("to-deleted"))}) {
        EXPECT_FALSE(downlink.ok) << downlink.text.toStdString();
        EXPECT_TRUE(downlink.text.startsWith(kRefused)) << downlink.text.toStdString();
    }
    SqliteFile(run.path("tarvex.db3")).exec("DROP TRIGGER storage_fault");
    ASSERT_TRUE(run.waitForLog("Storage takes writes again", 60000)) << run.mainLog().right(3000).toStdString();
    EXPECT_TRUE(pollUntil([&] { return rowsOf(kDevices) == "0"; }, 20000)) << "the deletion was stored after all";
    EXPECT_EQ(rowsOf(QStringLiteral("SELECT count(*) FROM downlinks WHERE modem_id=%1").arg(kDevice)), "0");
}
