// The server starts its spectrum relay from [SPECTRUM_SETTINGS] when a certificate is
// configured: TLS on PORT, requests to stations on "kaldri.messages" over the station link's
// broker, and never a plain WebSocket in place of a TLS one. It serves only the stations the
// engine knows (announced here by a heartbeat on the station link) and, with HTTP_REQUIRE_TOKEN,
// only clients that show the HTTP API's token. Its connections are capped overall and per
// address, by default at a quarter of the open-file limit and 64. A station's requests take
// turns by client (an address) before set of figures, so a viewer keeps its part of them beside
// addresses that ask many sets.
#include "free_port.h"
#include "raw_amqp.h"
#include "station_sim.h"
#include "tarvex_run.h"
#include "test_certificate.h"
#include "test_env.h"
#include "ws_client.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QUrl>
#include <QUuid>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/resource.h>

namespace {

// In these tests the test itself plays the station on this exchange: a request arrives under the
// routing key "station_cmd.<station>", and the answer goes back under the routing key the request
// carries as "sender".
const QString kSpectrumExchange = QStringLiteral("kaldri.messages");

// The open-file limit of a server started from this process: it raises its soft limit to the
// hard one (a large number when unlimited).
qint64 serverOpenFileLimit()
{
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // RLIM_INFINITY is tested before the cast, because as a signed 64-bit number it would not come
    // out as a large limit. The result feeds the expected default cap, a quarter of it: a hard
    // limit of 4096 gives 1024 connections, an unlimited one 2147483647 / 4 = 536870911.
    return files.rlim_max == RLIM_INFINITY ? qint64(2147483647) : qMin<qint64>(qint64(files.rlim_max), 2147483647);
}

QString uniqueName(const char* prefix)
{
    // Id128 writes the UUID as 32 hex digits without braces or dashes. The first 12 keep the names
    // of tests that share a broker apart.
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

// Asks the broker itself whether a queue of the relay is bound to the exchange. Tests wait for
// this before they let a station answer, since an answer published with no matching binding is
// dropped by the broker.
bool relayBound()
{
    const QString bindings = testenv::rabbitmqctl({"list_bindings", "-q", "source_name", "destination_name"});
    // rabbitmqctl separates the two columns asked for with a tab, so this matches a row whose
    // source is the exchange and whose destination begins with "wss_{".
    return bindings.contains(kSpectrumExchange + QStringLiteral("\twss_{"));
}

// Each test gets its own link exchange, certificate and port, while kSpectrumExchange is shared
// under its fixed name. A test starts the server, waits for the relay's log line and its binding,
// announces its station and only then subscribes, because a station not yet known is ignored.
class SpectrumRelayInServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        cert = testcert::make(run.dir(), QStringLiteral("relay"));
        // Picked once per test, so several servers within one test must run one after the other on
        // it.
        port = testenv::freePort();
        link.declareExchange(linkExchange);
    }

    // Only the exchange with this test's own name is removed. kSpectrumExchange stays, as its name
    // does not belong to one test.
    void TearDown() override { link.deleteExchange(linkExchange); }

    // Starts the fixture's own `run`, the one that announceStation and most tests read the log of.
    // A test that needs several servers calls startServerIn with its own.
    void startServer(const QString& certPath, const QString& keyPath, const QMap<QString, QString>& general = {})
    {
        startServerIn(run, certPath, keyPath, general, {});
    }

    // `spectrum` adds to the relay's settings.
    void startServerIn(TarvexRun& r, const QString& certPath, const QString& keyPath,
                       const QMap<QString, QString>& general, const QMap<QString, QString>& spectrum)
    {
        TarvexRun::Ini ini = r.baseIni(linkExchange, uniqueName("spectrum_ul_"));
        // Assigns the whole section, and the loop after it adds to it or overrides it, PORT
        // included. An empty path is written as given, which is how the tests leave out the
        // certificate or the key.
        ini["SPECTRUM_SETTINGS"] = {{"PORT", QString::number(port)}, {"CERT_PATH", certPath}, {"KEY_PATH", keyPath}};
        for (auto it = spectrum.begin(); it != spectrum.end(); ++it)
            ini["SPECTRUM_SETTINGS"][it.key()] = it.value();
        // Goes key by key so that the general settings baseIni made stay in place unless a test
        // names them.
        for (auto it = general.begin(); it != general.end(); ++it)
            ini["GENERAL_SETTINGS"][it.key()] = it.value();
        r.writeIni(ini);
        r.start();
        // Tests without a relay come through here too, so the wait is for a line about the broker,
        // not one about the relay. A failed ASSERT leaves only this function: the calling test is
        // marked failed but runs on.
        ASSERT_TRUE(r.waitForLog(QStringLiteral("Rabbit consume"))) << r.mainLog().toStdString();
    }

    // The station's heartbeat on the station link makes it known to the engine, which answers it.
    void announceStation(quint32 station)
    {
        // The queue for the answer is bound before the heartbeat goes out, otherwise the answer
        // could pass before anything was there to keep it.
        const QString answers = uniqueName("spectrum_hb_");
        link.declareQueue(answers, false, true);
        link.bind(answers, linkExchange, QStringLiteral("station_hb.%1").arg(station));
        link.publish(linkExchange, QStringLiteral("uplink.test"),
                     stationsim::jsonHeartbeat(station, QDateTime::currentSecsSinceEpoch()));
        // The engine's answer shows that the heartbeat has been handled, so a subscription sent
        // after this finds the station known. The log shown on failure is that of `run`.
        ASSERT_TRUE(link.waitGet(answers, 20000)) << run.mainLog().toStdString();
    }

    TarvexRun run;
    RawAmqp link{testenv::amqpUrl()};
    const QString linkExchange = uniqueName("spectrum_link_");
    testcert::files cert;
    quint16 port = 0;
};

} // namespace

TEST_F(SpectrumRelayInServer, StreamsFramesOverTlsFromTheStationLinkBroker)
{
    RawAmqp station(testenv::amqpUrl());
    station.declareExchange(kSpectrumExchange);
    const QString requests = uniqueName("spectrum_station_");
    // Milliseconds modulo 1000000000 give an id that differs between runs and still fits the
    // quint32 announceStation takes.
    const QString stationId = QString::number(QDateTime::currentMSecsSinceEpoch() % 1000000000);
    station.declareQueue(requests, false, true);
    // Bound before the client subscribes, so that the relay's first request is kept for the
    // waitGet below.
    station.bind(requests, kSpectrumExchange, QStringLiteral("station_cmd.") + stationId);

    startServer(cert.certificate, cert.key);
    ASSERT_TRUE(run.waitForLog("wss: WebSocketSsl_server listening on port"));
    // The default caps: a quarter of the open-file limit, 64 from one address.
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Spectrum relay takes at most %1 connections, 64 from one address")
                                           .arg(serverOpenFileLimit() / 4)))
        << run.mainLog().toStdString();
    // The listening line says nothing about the broker side, so the binding is awaited separately.
    ASSERT_TRUE(testenv::waitUntil(relayBound, 20000));
    announceStation(stationId.toUInt());

    WsClient client(QStringLiteral("wss://127.0.0.1:%1").arg(port), cert.certificate);
    ASSERT_TRUE(client.waitOpen()) << client.transcript().toStdString();
    client.send(QStringLiteral(R"({"subscribe":{"station":%1,"bits":5,"points":8}})").arg(stationId).toUtf8());
    const auto request = station.waitGet(requests);
    ASSERT_TRUE(request);
    const QJsonObject r = QJsonDocument::fromJson(request->body).object();
    // The request holds frames per second, points and bits in that order. The subscription gave 8
    // points and 5 bits but no "fps", which therefore shows as 1.
    EXPECT_EQ(r.value("request").toString(), "get/1/8/5/1");
    const QByteArray frame = QByteArray::fromHex("000000001f0000803fa6902102f8");
    // The answer repeats the request's "cmd_id" and carries the frame as base64 text, since JSON
    // cannot hold raw bytes.
    station.publish(kSpectrumExchange, r.value("sender").toString(),
                    QJsonDocument(QJsonObject{{"cmd_id", r.value("cmd_id")},
                                              {"data", QJsonObject{{"reply", QString::fromLatin1(frame.toBase64())}}}})
                        .toJson(QJsonDocument::Compact));
    ASSERT_TRUE(client.waitMessages(1)) << client.transcript().toStdString();
    // Compared as text, so compact form and the alphabetical order of keys count as well as the
    // values. "spectrum_hex" has 16 digits, two for each of the 8 points.
    EXPECT_EQ(client.messages()[0],
              QStringLiteral(R"({"updateSpectrum":{"const":31,"length":8,"noise":1,"spectrum_hex":"ff00081018202931",)"
                             R"("station_id":%1,"widthkhz":1}})")
                  .arg(stationId));

    // The port speaks TLS only, so a client that opens with plain HTTP must fail to connect.
    WsClient plain(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(plain.waitFailed());
    EXPECT_EQ(run.terminate(), 0);
}

// Plays a station that answers without delay while 32 sockets from two addresses and then one
// viewer from a third ask it for figures. The share is measured at the station, by counting whose
// requests arrive.
TEST_F(SpectrumRelayInServer, AViewerKeepsItsPartOfAStationBesideTwoAddressesOfManySets)
{
    RawAmqp station(testenv::amqpUrl());
    station.declareExchange(kSpectrumExchange);
    const QString requests = uniqueName("spectrum_station_");
    // Gives ids from 770000 to 869999.
    const quint32 stationId = 770000 + quint32(QDateTime::currentMSecsSinceEpoch() % 100000);
    station.declareQueue(requests, false, true);
    station.bind(requests, kSpectrumExchange, QStringLiteral("station_cmd.%1").arg(stationId));
    startServer(cert.certificate, cert.key);
    ASSERT_TRUE(run.waitForLog("wss: WebSocketSsl_server listening on port"));
    ASSERT_TRUE(testenv::waitUntil(relayBound, 20000));
    announceStation(stationId);

    // The station answers every request at once; `answered` counts those of the viewer's set.
    const QByteArray frame = QByteArray::fromHex("000000001f0000803f00");
    // Takes the next request in the order the broker queued it, answers it and reports through
    // `viewers` whether it was the viewer's. It returns false when no request came, and then
    // leaves `viewers` as it was.
    auto answerNext = [&](bool* viewers) {
        const auto request = station.waitGet(requests);
        if (!request)
            return false;
        const QJsonObject r = QJsonDocument::fromJson(request->body).object();
        *viewers = r.value("request").toString() == "get/25/1024/8/1";
        station.publish(kSpectrumExchange, r.value("sender").toString(),
                        QJsonDocument(QJsonObject{{"cmd_id", r.value("cmd_id")},
                                                  {"data", QJsonObject{{"reply", QString::fromLatin1(frame.toBase64())}}}})
                            .toJson(QJsonDocument::Compact));
        return true;
    };
    const QString url = QStringLiteral("wss://127.0.0.1:%1").arg(port);
    auto subscription = [&](int points) {
        return QStringLiteral(R"({"subscribe":{"station":%1,"fps":25,"points":%2}})").arg(stationId).arg(points).toUtf8();
    };

    // Two addresses, sixteen sockets each, every socket its own set of figures.
    constexpr int kSets = 16;
    // Holding the clients here keeps their sockets open, and so their subscriptions competing,
    // until the test ends.
    std::vector<std::unique_ptr<WsClient>> heavy;
    for (const QString& address : {QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}) {
        for (int i = 0; i < kSets; ++i) {
            heavy.push_back(std::make_unique<WsClient>(url, cert.certificate, QStringList(), address));
            ASSERT_TRUE(heavy.back()->waitOpen()) << heavy.back()->transcript().toStdString();
            // The size is read after the push, so the first socket asks 101 points and the last
            // 132. No two sets are equal, so none can be served by another's request.
            heavy.back()->send(subscription(int(100 + heavy.size())));
        }
    }
    // The heavy ones' requests go on meanwhile.
    bool viewers = false;
    // Answers 32 requests, as many as there are heavy sets, so that the station is already busy
    // when the viewer arrives.
    for (int i = 0; i < 2 * kSets; ++i)
        ASSERT_TRUE(answerNext(&viewers)) << i;

    WsClient viewer(url, cert.certificate, QStringList(), QStringLiteral("127.0.0.4"));
    ASSERT_TRUE(viewer.waitOpen()) << viewer.transcript().toStdString();
    viewer.send(subscription(1024));
    // Its first request comes within a round of the clients (behind the thirty-two sets it was).
    int before = 0;
    // Requests queued before the viewer subscribed are read first and count too. The viewer's own
    // must be among the first 100 answered, or the loop fails instead of running on.
    for (viewers = false; !viewers; ++before)
        ASSERT_TRUE(answerNext(&viewers) && before < 100) << before;

    // Of the station's next requests, the viewer's set has about one in three: the clients take
    // turns (it had one in thirty-three when the sets did).
    constexpr int kRequests = 60;
    int forViewer = 0;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(answerNext(&viewers)) << i;
        forViewer += viewers ? 1 : 0;
    }
    // Equal turns among three clients would give the viewer about 20 of 60, turns by set only
    // about 2. The bound of 15 lies between them, with room for uneven timing.
    EXPECT_GE(forViewer, kRequests / 4) << "of " << kRequests << " requests";
    // Every request counted was answered, so the viewer must receive at least that many messages.
    EXPECT_TRUE(viewer.waitMessages(forViewer)) << viewer.messages().size();
    EXPECT_EQ(run.terminate(), 0);
}

// Half a TLS configuration is an error that is logged. The server itself runs on without the
// relay, opens no plain socket on the port and still exits with 0.
TEST_F(SpectrumRelayInServer, CertificateWithoutKeyStartsNoRelay)
{
    startServer(cert.certificate, QString());
    EXPECT_TRUE(run.waitForLog(QStringLiteral("Spectrum relay: cannot listen: CERT_PATH and KEY_PATH must both be set")))
        << run.mainLog().toStdString();
    WsClient plain(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(plain.waitFailed());
    EXPECT_EQ(run.terminate(), 0);
}

TEST_F(SpectrumRelayInServer, NoCertificateNoRelay)
{
    // A key alone does not count as a configured relay, so unlike a certificate without a key it
    // leaves no line in the log.
    startServer(QString(), cert.key);
    WsClient plain(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(plain.waitFailed());
    EXPECT_EQ(run.terminate(), 0);
    // Read after the server has ended, so a line written late would be found too.
    EXPECT_FALSE(run.mainLog().contains("wss:"));
    EXPECT_FALSE(run.mainLog().contains("Spectrum relay"));
}

TEST_F(SpectrumRelayInServer, AsksTheHttpApiTokenAndServesOnlyKnownStationsWithinBounds)
{
    RawAmqp station(testenv::amqpUrl());
    station.declareExchange(kSpectrumExchange);
    const QString requests = uniqueName("spectrum_station_");
    station.declareQueue(requests, false, true);
    // "#" matches any station, so a request for the unknown station would land in this queue as
    // well.
    station.bind(requests, kSpectrumExchange, QStringLiteral("station_cmd.#"));
    const QString key = QStringLiteral("relay site key: 32 bytes or more");
    startServer(cert.certificate, cert.key, {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", key}});
    ASSERT_TRUE(run.waitForLog("wss: WebSocketSsl_server listening on port"));
    ASSERT_TRUE(testenv::waitUntil(relayBound, 20000));
    // Lies between 880000 and 979999, so it can never equal the unknown 4242000 used below.
    const quint32 known = 880000 + quint32(QDateTime::currentMSecsSinceEpoch() % 100000);
    announceStation(known);

    QProcess py;
    // With -c the script's own name takes sys.argv[0], so the key is argv[1] and the expiry, ten
    // minutes from now, argv[2]. sys.stdout.write adds no newline, which would otherwise become
    // part of the token.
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
    // A script that fails prints its error to stderr and leaves stdout empty, so it is caught here
    // and not as a refused client later.
    ASSERT_FALSE(token.isEmpty());

    WsClient anonymous(QStringLiteral("wss://127.0.0.1:%1").arg(port), cert.certificate);
    // A client without a token is let through the handshake and then closed with 1008, the
    // WebSocket code for a policy violation, so it has to be seen open first.
    ASSERT_TRUE(anonymous.waitOpen()) << anonymous.transcript().toStdString();
    ASSERT_TRUE(anonymous.waitClosed());
    EXPECT_EQ(anonymous.closeCode(), "1008");

    // The token's base64 may hold "+", "/" and "=", which need escaping in a query. The port is
    // filled in first, because a later arg() could take an escape such as %3D for a place marker.
    WsClient client(QStringLiteral("wss://127.0.0.1:%1/?token=%2").arg(port).arg(QString::fromLatin1(QUrl::toPercentEncoding(token))),
                    cert.certificate);
    ASSERT_TRUE(client.waitOpen()) << client.transcript().toStdString();
    // The unknown station goes first on the same connection. If it were asked, its request would
    // reach the queue ahead of the known one's and fail the routing key check.
    client.send(R"({"subscribe":{"station":4242000,"fps":1000,"points":100000}})");
    client.send(QStringLiteral(R"({"subscribe":{"station":%1,"fps":1000,"points":100000}})").arg(known).toUtf8());
    const auto request = station.waitGet(requests);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->routingKey, QStringLiteral("station_cmd.%1").arg(known));
    // The values asked are brought down to the relay's bounds, 1000 frames per second to 25 and
    // 100000 points to 4096. The client is not refused for them.
    EXPECT_EQ(QJsonDocument::fromJson(request->body).object().value("request").toString(), "get/25/4096/8/1");
    EXPECT_TRUE(client.isOpen());
    EXPECT_TRUE(run.mainLog().contains("ignored: no station \"4242000\" is known"));
    EXPECT_TRUE(run.mainLog().contains("refused: no valid bearer token"));
    // Looking for just the start of the token also catches a log line that cuts it short.
    EXPECT_FALSE(run.mainLog().contains(token.left(20)));
    EXPECT_EQ(run.terminate(), 0);
}

TEST_F(SpectrumRelayInServer, ConnectionsOverACapAreClosedWithALineAndRoomComesBackWhenOneLeaves)
{
    struct Row {
        const char* name;
        QMap<QString, QString> spectrum;
        qint64 maxOpen;   // as the server says it
        const char* line; // the refusal line
    };
    // Each row makes one cap bind. The first leaves the overall cap at its default, and the second
    // raises the one per address to 50 so that the overall 2 is reached first.
    const Row rows[] = {
        {"per address", {{"MAX_CONNECTIONS_PER_ADDRESS", "2"}}, serverOpenFileLimit() / 4,
         "Spectrum relay: connection of 127.0.0.1 refused: the cap of 2 open connections from one address "
         "([SPECTRUM_SETTINGS] MAX_CONNECTIONS_PER_ADDRESS) is reached"},
        {"overall", {{"MAX_CONNECTIONS", "2"}, {"MAX_CONNECTIONS_PER_ADDRESS", "50"}}, 2,
         "Spectrum relay: connection of 127.0.0.1 refused: the cap of 2 open connections ([SPECTRUM_SETTINGS] "
         "MAX_CONNECTIONS) is reached"},
    };
    const QString url = QStringLiteral("wss://127.0.0.1:%1").arg(port);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A server of its own for each row. It is terminated at the end of the row, which frees
        // the shared port for the next.
        TarvexRun server;
        startServerIn(server, cert.certificate, cert.key, {}, row.spectrum);
        ASSERT_TRUE(server.waitForLog("wss: WebSocketSsl_server listening on port")) << server.mainLog().toStdString();
        const QString caps = QStringLiteral("Spectrum relay takes at most %1 connections, %2 from one address")
                                 .arg(row.maxOpen)
                                 .arg(row.spectrum.value("MAX_CONNECTIONS_PER_ADDRESS"));
        EXPECT_TRUE(server.mainLog().contains(caps)) << server.mainLog().toStdString();

        WsClient first(url, cert.certificate);
        ASSERT_TRUE(first.waitOpen()) << first.transcript().toStdString();
        WsClient second(url, cert.certificate);
        ASSERT_TRUE(second.waitOpen()) << second.transcript().toStdString();
        WsClient over(url, cert.certificate);
        // Here the connection never opens, unlike a missing token, which is refused only after the
        // handshake.
        EXPECT_TRUE(over.waitFailed()) << over.transcript().toStdString();
        EXPECT_TRUE(server.waitForLog(QString::fromLatin1(row.line))) << server.mainLog().toStdString();
        EXPECT_TRUE(first.isOpen());
        EXPECT_TRUE(second.isOpen());

        // Once one leaves, a newcomer gets in (as soon as the server has seen it leave).
        first.close();
        ASSERT_TRUE(first.waitClosed());
        bool admitted = false;
        // first.waitClosed() speaks for the client's side only, so a newcomer may still be refused
        // for a moment. Each one is destroyed before the next try, so the attempts do not fill the
        // cap themselves.
        for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
            WsClient newcomer(url, cert.certificate);
            admitted = newcomer.waitOpen();
        }
        EXPECT_TRUE(admitted) << server.mainLog().toStdString();
        EXPECT_EQ(server.terminate(), 0);
    }
}

// A subscription is read by the reader of every request, and refused in its words: a key given
// twice names the key, a number no double holds names its field. Neither asks the station.
TEST_F(SpectrumRelayInServer, ASubscriptionIsRefusedAsEveryRequestIsForItsText)
{
    RawAmqp station(testenv::amqpUrl());
    station.declareExchange(kSpectrumExchange);
    const QString requests = uniqueName("spectrum_station_");
    station.declareQueue(requests, false, true);
    station.bind(requests, kSpectrumExchange, QStringLiteral("station_cmd.#"));
    startServer(cert.certificate, cert.key);
    ASSERT_TRUE(run.waitForLog("wss: WebSocketSsl_server listening on port"));
    ASSERT_TRUE(testenv::waitUntil(relayBound, 20000));
    const quint32 known = 780000 + quint32(QDateTime::currentMSecsSinceEpoch() % 100000);
    // The station is made known so that a refusal can only come from the subscription's text.
    announceStation(known);

    WsClient client(QStringLiteral("wss://127.0.0.1:%1").arg(port), cert.certificate);
    ASSERT_TRUE(client.waitOpen()) << client.transcript().toStdString();
    // The messages are written as text because a QJsonObject cannot hold a key twice. One arg()
    // fills both %1 of the second row, and 1e400 lies beyond the largest double, about 1.8e308.
    const struct {
        const char* name;
        QString message;
        QString line;
    } rows[] = {
        {"a key given twice", QStringLiteral(R"({"subscribe":{"station":%1,"fps":2,"fps":3}})").arg(known),
         "message ignored: \"fps\" in \"subscribe\" is given more than once from 127.0.0.1"},
        {"a station given twice", QStringLiteral(R"({"subscribe":{"station":%1,"station":%1}})").arg(known),
         "message ignored: \"station\" in \"subscribe\" is given more than once from 127.0.0.1"},
        {"a number no double holds", QStringLiteral(R"({"subscribe":{"station":%1,"points":1e400}})").arg(known),
         "message ignored: \"points\" in \"subscribe\" is a number out of a double's range from 127.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        client.send(row.message.toUtf8());
        EXPECT_TRUE(run.waitForLog(row.line)) << run.mainLog().right(3000).toStdString();
    }
    // All three refusals are in the log by now, so one second of silence at the station is enough
    // to wait for.
    EXPECT_FALSE(station.waitGet(requests, 1000)) << "no refused subscription asks the station";
    // Sent on the same connection, which shows that refused messages do not end it. Points and
    // bits are left out and come as 1 and 8 in the request.
    client.send(QStringLiteral(R"({"subscribe":{"station":%1,"fps":2}})").arg(known).toUtf8());
    const auto request = station.waitGet(requests);
    ASSERT_TRUE(request) << "the next subscription is served";
    EXPECT_EQ(QJsonDocument::fromJson(request->body).object().value("request").toString(), "get/2/1/8/1");
    EXPECT_EQ(run.terminate(), 0);
}
