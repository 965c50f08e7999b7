// The HTTP API in the running server, with curl: its thread and port (the instance number added
// with several instances, an Error line when the port is taken), real command handlers behind
// the routes, the static files of ui/, the exception test route's real 4 s time-out, the request
// line with its api_key and token masked, and the token rule of HTTP_REQUIRE_TOKEN (which needs
// a signing key of the site's own of at least 32 bytes, or the server does not start).
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include "free_port.h"
#include "broker_test_util.h"
#include "settings_records.h"
#include "tarvex_run.h"
#include "test_env.h"

namespace {

// Result of one curl run. The defaults double as the failure value: when no header block comes
// back, status stays 0 and both texts stay empty, so a comparison with a real status fails instead
// of passing by accident. Only elapsedMs is filled in either way.
struct Reply {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    qint64 elapsedMs = 0;
};

// Runs curl to its end and splits its standard output. `-D -` puts the headers there ahead of the
// body, so one stream carries both. Without a fail option, curl exits 0 for a 4xx or 5xx reply
// too; a non-zero exit therefore means that the transfer itself failed. `-g` and `--path-as-is`
// keep curl from rewriting the URL under test.
Reply curl(const QString& method, const QString& url, const QStringList& extra = {})
{
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start("curl", QStringList{"-sS", "-g", "--path-as-is", "--max-time", "20", "-X", method, "-D", "-"} + extra
                        + QStringList{url});
    // Longer than curl's own limit of 20 s, so a hanging request ends with curl's error text
    // rather than with a process still running.
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    Reply r;
    // Includes the start of the curl process, so it is slightly more than the server's own time.
    r.elapsedMs = t.elapsed();
    const QByteArray out = p.readAllStandardOutput();
    const int headEnd = out.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return r;
    const QList<QByteArray> lines = out.left(headEnd).split('\n');
    // In `HTTP/1.1 200 OK` the code starts after nine characters, so mid(9, 3) gives `200`. An
    // absent or garbled line converts to 0.
    r.status = lines.value(0).mid(9, 3).toInt();
    for (const QByteArray& line : lines)
        if (line.toLower().startsWith("content-type:"))
            r.contentType = line.mid(13).trimmed();
    r.body = out.mid(headEnd + 4);
    return r;
}

class HttpApiProcess : public ::testing::Test {
protected:
    // Writes the settings and the static page before the process starts. Entries in `general`
    // replace those of the base settings with the same name. A failed ASSERT here leaves only this
    // helper, not the test, which is why callers check the port or a log line next.
    void startServer(const QMap<QString, QString>& general = {}, const QStringList& args = {})
    {
        const QString tag = brokertest::unique(QStringLiteral("httpapi"));
        TarvexRun::Ini ini = run.baseIni(tag + ".stations", tag + ".ul");
        for (auto it = general.begin(); it != general.end(); ++it)
            ini["GENERAL_SETTINGS"][it.key()] = it.value();
        run.writeIni(ini);
        QDir(run.dir()).mkpath("ui");
        QFile index(run.path("ui/index.html"));
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("<html>tarvex</html>");
        index.close();
        run.start(args);
    }

    // The port from the server's own line, once it listens.
    quint16 listeningPort()
    {
        // The log has to be waited for before it is parsed, since the server starts in a process
        // of its own. A return of 0 means that it never reported a port.
        if (!run.waitForLog("HTTP API listening on port "))
            return 0;
        const QRegularExpression re("HTTP API listening on port (\\d+)");
        return quint16(re.match(run.mainLog()).captured(1).toUInt());
    }

    QString url(quint16 port, const QString& pathAndQuery) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery);
    }

    // Runs after an early ASSERT exit as well. A server that is still up must end with exit code
    // 0, so an unclean shutdown fails a test whose own checks passed.
    void TearDown() override
    {
        if (run.running()) {
            EXPECT_EQ(run.terminate(), 0);
        }
    }

    TarvexRun run;
};

} // namespace

TEST_F(HttpApiProcess, ServesCommandsFilesAndTheTestRoute)
{
    startServer();
    const quint16 port = listeningPort();
    ASSERT_NE(port, 0);

    const Reply stats = curl("GET", url(port, "/api/stats"));
    EXPECT_EQ(stats.status, 200);
    EXPECT_EQ(stats.contentType, "application/json");
    EXPECT_TRUE(QJsonDocument::fromJson(stats.body).isObject()) << stats.body.toStdString();

    // A real handler's access failure: no client has this key.
    const Reply device = curl("GET", url(port, "/api/device?api_key=no-such-key-4711"));
    EXPECT_EQ(device.status, 401);
    EXPECT_EQ(device.body, "no api key(s) in db no-such-key-4711");
    EXPECT_TRUE(run.waitForLog("requests to: /api/device method: GET query:  api_key=****"));
    // Checked only after the masked line has been seen; earlier, the key could be absent merely
    // because nothing had been logged yet.
    EXPECT_FALSE(run.mainLog().contains("4711 method") || run.mainLog().contains("api_key=no-such-key"));
    // A bearer token given in the query lets whoever reads it act as its holder: masked too.
    EXPECT_EQ(curl("GET", url(port, "/api/stats?token=eyJhbGciOi.eyJzZWNyZXQtNDcxMg.c2ln")).status, 200);
    EXPECT_TRUE(run.waitForLog("requests to: /api/stats method: GET query:  token=****"));
    // This is the middle segment of the token, so a log that masked only its beginning or end
    // would still be caught.
    EXPECT_FALSE(run.mainLog().contains("eyJzZWNyZXQtNDcxMg"));

    // "dl" runs at once on the HTTP thread; a malformed command fails there.
    const Reply dl = curl("POST", url(port, "/api/dl"), {"--data-binary", "{}"});
    EXPECT_EQ(dl.status, 500);
    EXPECT_TRUE(dl.body.contains("modem_id not specified")) << dl.body.toStdString();

    const Reply index = curl("GET", url(port, "/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.contentType, "text/html");
    EXPECT_EQ(index.body, "<html>tarvex</html>");
    // `%2e%2e` decodes to `..`, which would step from ui/ up to its parent folder. The body must
    // be the plain refusal, not the contents of a file there.
    EXPECT_EQ(curl("GET", url(port, "/%2e%2e/tarvex.ini")).body, "File not found");
    EXPECT_EQ(curl("GET", url(port, "/api/nosuchroute")).status, 404);

    // The one real wait: the exception test route's own 4 s time-out.
    const Reply timeout = curl("GET", url(port, "/api/exception"));
    EXPECT_EQ(timeout.status, 408);
    EXPECT_EQ(timeout.body, "Task execution timeout");
    // The window around 4000 ms is uneven: 200 ms of slack below, 900 ms above, because starting
    // curl and a busy machine can only add time.
    EXPECT_GE(timeout.elapsedMs, 3800);
    EXPECT_LT(timeout.elapsedMs, 4900);
    EXPECT_EQ(curl("PUT", url(port, "/api/exception")).body, "method not found");
    EXPECT_TRUE(run.running());
}

TEST_F(HttpApiProcess, PortIsHttpPortPlusInstanceNumber)
{
    // The server must add the 2 taken off here: if the free port is 40002, HTTP_PORT is 40000 and
    // the log has to report 40002.
    const quint16 base = testenv::freePort();
    startServer({{"HTTP_PORT", QString::number(base - 2)}}, {"-i", "3", "-n", "2"});
    EXPECT_EQ(listeningPort(), base);
    EXPECT_EQ(curl("GET", url(base, "/api/stats")).status, 200);
}

TEST_F(HttpApiProcess, TakenPortIsAnErrorLineAndTheServerRunsOn)
{
    // Stays open until the test ends, so the port is still occupied whenever the server tries it.
    // Port 0 lets the system choose a free one.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
    startServer({{"HTTP_PORT", QString::number(taken.serverPort())}});
    ASSERT_TRUE(run.waitForLog(QStringLiteral("HTTP API cannot listen on port %1").arg(taken.serverPort())));
    const QString line = run.mainLog().split('\n').filter("HTTP API cannot listen").value(0);
    EXPECT_TRUE(line.contains(" Error ")) << line.toStdString();
    // Gives a delayed exit half a second to happen; checking directly after the log line could
    // miss it.
    testenv::processEventsFor(500);
    EXPECT_TRUE(run.running());
}

TEST_F(HttpApiProcess, RequiredTokenWithConfiguredKey)
{
    const QString key = QStringLiteral("site key 42: exactly 32 bytes .."); // the shortest key taken
    startServer({{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", key}});
    const quint16 port = listeningPort();
    ASSERT_NE(port, 0);
    QProcess py;
    // Builds the token outside the server's code, so both sides must agree on the format. The last
    // segment is the HMAC-MD5 of `p1.p2` written as 32 hex digits, and it is that text, not the
    // raw bytes, which is encoded. The key contains spaces but arrives whole, as the arguments
    // pass through no shell.
    py.start("/usr/bin/python3",
             {"-c",
              "import sys,hmac,hashlib,base64\n"
              "p1=base64.b64encode(b'{\"alg\":\"HS256\"}')\n"
              "p2=base64.b64encode(('{\"exp\": %s}' % sys.argv[2]).encode())\n"
              "m=hmac.new(sys.argv[1].encode(),p1+b'.'+p2,hashlib.md5).hexdigest().encode()\n"
              "sys.stdout.write((p1+b'.'+p2+b'.'+base64.urlsafe_b64encode(m)).decode())\n",
              key, QString::number(QDateTime::currentSecsSinceEpoch() + 600)});
    ASSERT_TRUE(py.waitForFinished(10000));
    const QString token = QString::fromLatin1(py.readAllStandardOutput());
    ASSERT_FALSE(token.isEmpty());

    EXPECT_EQ(curl("GET", url(port, "/api/stats")).status, 401);
    EXPECT_EQ(curl("GET", url(port, "/api/stats"), {"-H", "Authorization: Bearer " + token}).status, 200);
    // The start page is served without a token even while the API route demands one.
    EXPECT_EQ(curl("GET", url(port, "/")).status, 200);
    EXPECT_FALSE(run.mainLog().contains(key)); // the signing key is never logged
}

TEST_F(HttpApiProcess, AListOfFiveMillionIdsIsRefusedBeforeAnyQuery)
{
    startServer();
    const quint16 port = listeningPort();
    ASSERT_NE(port, 0);
    {
        SqliteFile db(run.path("tarvex.db3"));
        db.exec("INSERT INTO clients (apikey, role) VALUES ('usr', 1)");
    }
    // 5,000,000 different ids, about 39 MB: within the body limit, above the list's bound.
    QFile body(run.path("five_million_ids.json"));
    ASSERT_TRUE(body.open(QIODevice::WriteOnly));
    body.write(R"({"api_key":"usr","devices":[)");
    QByteArray chunk;
    // Digits come to 33,888,896 bytes and the separators to 5,000,000 more, which gives the 39 MB.
    // Flushing whenever the chunk passes 1 MiB keeps the test from holding the whole body in
    // memory.
    for (int i = 1; i <= 5000000; ++i) {
        chunk += QByteArray::number(i);
        chunk += i < 5000000 ? ',' : ']';
        if (chunk.size() > (1 << 20)) {
            body.write(chunk);
            chunk.clear();
        }
    }
    body.write(chunk + '}');
    body.close();

    // The empty `Expect:` header stops curl from asking for an interim `100 Continue`. Its header
    // block would come first in the output, and the helper would take 100 as the status.
    const Reply refused = curl("POST", url(port, "/api/messages"),
                               {"-H", "Content-Type: application/json", "-H", "Expect:", "--data-binary",
                                "@" + body.fileName()});
    EXPECT_EQ(refused.status, 400) << "a refused field is the client's fault";
    EXPECT_EQ(refused.body, "Too many ids in \"devices\": a list may hold at most 30000 different ids");
    // Three entries but one distinct id, so the list is far below the bound and gets an ordinary
    // empty array.
    EXPECT_EQ(curl("POST", url(port, "/api/messages"), {"--data-binary", R"({"api_key":"usr","devices":[1,1,1]})"}).body,
              "[\n]\n")
        << "a short list is answered as before";
    EXPECT_TRUE(run.running());
}

// Each case runs a server of its own to its end; the fixture's `run` is never started, so TearDown
// has nothing to stop. The 31-byte key here and the 32-byte key of the test above pin both sides
// of the length limit.
TEST_F(HttpApiProcess, RequiredTokensWithoutAKeyOfTheSiteDoNotStart)
{
    const char* notOwn = "HTTP_REQUIRE_TOKEN is on but HTTP_TOKEN_SIGN_KEY is not set to a key of this site";
    const char* tooShort = "HTTP_REQUIRE_TOKEN is on but HTTP_TOKEN_SIGN_KEY is shorter than 32 bytes";
    struct Case {
        const char* name;
        QMap<QString, QString> general;
        const char* critical;
    } cases[] = {
        {"no key", {{"HTTP_REQUIRE_TOKEN", "true"}}, notOwn},
        {"empty key", {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", ""}}, notOwn},
        {"the key built into the program",
         {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", QString::fromLatin1(http_api_settings::kBuiltInSignKey)}},
         notOwn},
        {"a key of one byte", {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", "k"}}, tooShort},
        {"a key of 31 bytes", {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", QString(31, 'k')}}, tooShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh instance per case keeps the logs apart, so the count of critical lines below
        // covers this case alone.
        TarvexRun refused;
        TarvexRun::Ini ini = refused.baseIni(brokertest::unique(QStringLiteral("httpapi")) + ".stations",
                                             brokertest::unique(QStringLiteral("httpapi")) + ".ul");
        for (auto it = c.general.begin(); it != c.general.end(); ++it)
            ini["GENERAL_SETTINGS"][it.key()] = it.value();
        refused.writeIni(ini);
        EXPECT_NE(refused.runToEnd({}), 0);
        const QStringList critical = refused.mainLog().split('\n').filter("Critical error");
        // Must be an ASSERT: with an empty list, the access to critical[0] below would be out of
        // range.
        ASSERT_EQ(critical.size(), 1) << refused.mainLog().toStdString();
        EXPECT_TRUE(critical[0].contains(c.critical)) << critical[0].toStdString();
        // The refusal has to come before the port is opened, not after a moment of serving.
        EXPECT_FALSE(refused.mainLog().contains("HTTP API listening"));
        EXPECT_FALSE(refused.mainLog().contains(QString::fromLatin1(http_api_settings::kBuiltInSignKey)));
    }
}
