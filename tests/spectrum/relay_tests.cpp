// The spectrum relay end to end (relay_fixture.h): subscriptions, frames, tokens, caps, the
// listener and its certificate.
#include "relay_fixture.h"

#include "connection_burst.h"
#include "connection_gate.h"
#include "handshake_turns.h"
#include "listen_backlog.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QRegularExpression>
#include <QProcess>
#include <QSslSocket>
#include <QUrl>

using namespace spectrumtest;


// Time passes on both clocks: the wall clock the streams are paced on, the monotonic one the
// log lines count their intervals on.
[[maybe_unused]] static void timePasses(qint64 ms)
{
    tarvex::Clock::advanceMs(ms);
    tarvex::Clock::advanceMonotonicMs(ms);
}

namespace {

// A TCP connection to the relay from one of the loopback addresses that, unless told to, sends
// nothing: no TLS hello, so the relay holds it in its handshake.
class RawConnection {
public:
    RawConnection(quint16 port, const QString& from = QStringLiteral("127.0.0.1"))
    {
        QObject::connect(&socket_, &QTcpSocket::connected, [this] { connected_ = true; });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { closed_ = true; });
        QObject::connect(&socket_, &QAbstractSocket::errorOccurred, [this] { closed_ = connected_; });
        socket_.bind(QHostAddress(from), 0);
        socket_.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(testenv::waitUntil([this] { return connected_; })) << from.toStdString();
    }
    // Closed by the relay (or by leave()).
    bool closed() const { return closed_; }
    void leave() { socket_.abort(); }

private:
    QTcpSocket socket_;
    bool connected_ = false;
    bool closed_ = false;
};

const QRegularExpression kBracedUuid(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));

} // namespace

TEST_F(SpectrumRelay, SubscriberReceivesFrameAfterFrame)
{
    startRelay();
    auto client = connectClient();
    client->send(R"({"subscribe":{"station":"77","fps":25,"points":1024,"bits":8,"widthkhz":200}})");

    const Request first = nextRequest();
    EXPECT_EQ(first.routingKey, "station_cmd.77");
    const QString cmdId = first.json.value("cmd_id").toString();
    EXPECT_TRUE(kBracedUuid.match(cmdId).hasMatch()) << cmdId.toStdString();
    EXPECT_EQ(first.json.value("sender").toString(), relay->replyKey());
    EXPECT_TRUE(relay->replyKey().startsWith("wss_{"));
    EXPECT_EQ(first.body, QStringLiteral(R"({"cmd_id":"%1","msg_type":"spectrum","request":"get/25/1024/8/200",)"
                                         R"("sender":"%2"})")
                              .arg(cmdId, relay->replyKey())
                              .toUtf8());

    answer(first, frame("0102ff"));
    ASSERT_TRUE(client->waitMessages(1)) << client->transcript().toStdString();
    EXPECT_EQ(client->messages()[0],
              pushText(R"("const":42,"length":1024,"noise":-97.30000305175781,"spectrum_hex":"0102ff",)"
                       R"("station_id":77,"widthkhz":200)"));
    // Noise is the frame's float32, exactly.
    EXPECT_EQ(json(client->messages()[0]).value("updateSpectrum").toObject().value("noise").toDouble(), double(-97.3f));

    // Each frame pushed is followed at once by the next request, with a new id.
    const Request second = nextRequest();
    EXPECT_NE(second.json.value("cmd_id").toString(), cmdId);
    EXPECT_EQ(second.json.value("request").toString(), "get/25/1024/8/200");
    answer(second, frame("", 7));
    ASSERT_TRUE(client->waitMessages(2));
    EXPECT_EQ(client->messages()[1],
              pushText(R"("const":7,"length":1024,"noise":-97.30000305175781,"spectrum_hex":"",)"
                       R"("station_id":77,"widthkhz":200)"));
    EXPECT_EQ(nextRequest().routingKey, "station_cmd.77");
}

TEST_F(SpectrumRelay, FiveBitFramesAndSubscriptionForms)
{
    startRelay();
    auto client = connectClient();
    struct Case {
        const char* name;
        const char* subscription;
        const char* routingKey;
        const char* request;
        QByteArray frame;
        const char* push;
    } cases[] = {
        {"5-bit samples", R"({"subscribe":{"station":"9","bits":5,"points":8}})", "station_cmd.9", "get/1/8/5/1",
         frame("a6902102f8"),
         R"("const":42,"length":8,"noise":-97.30000305175781,"spectrum_hex":"ff00081018202931","station_id":9,)"
         R"("widthkhz":1)"},
        {"integer station", R"({"subscribe":{"station":12345,"widthkhz":50}})", "station_cmd.12345", "get/1/1/8/50",
         frame("00"),
         R"("const":42,"length":1,"noise":-97.30000305175781,"spectrum_hex":"00","station_id":12345,"widthkhz":50)"},
    };
    int pushes = 0;
    for (const Case& c : cases) {
        client->send(c.subscription);
        const Request r = nextRequest();
        EXPECT_EQ(r.routingKey, QString::fromUtf8(c.routingKey)) << c.name;
        EXPECT_EQ(r.json.value("request").toString(), c.request) << c.name;
        answer(r, c.frame);
        ASSERT_TRUE(client->waitMessages(++pushes)) << c.name;
        EXPECT_EQ(client->messages().last(), pushText(c.push)) << c.name;
        nextRequest(); // the stream's next request, left unanswered: the next case resubscribes
    }
}

// Other points asked of one station: a stream each (station_stream_tests.cpp has clients sharing one).
TEST_F(SpectrumRelay, TwoClientsOnOneStationEachGetTheirOwnFrames)
{
    startRelay();
    auto a = connectClient();
    auto b = connectClient();
    a->send(R"({"subscribe":{"station":"5","points":1}})");
    const Request forA = nextRequest();
    b->send(R"({"subscribe":{"station":"5","points":2}})");
    const Request forB = nextRequest();
    EXPECT_EQ(forA.routingKey, "station_cmd.5");
    EXPECT_EQ(forB.routingKey, "station_cmd.5");
    EXPECT_NE(forA.json.value("cmd_id"), forB.json.value("cmd_id"));

    // B's frame first: were it pushed to A as well, A would see it before its own.
    answer(forB, frame("bb"));
    ASSERT_TRUE(b->waitMessages(1));
    answer(forA, frame("aa"));
    ASSERT_TRUE(a->waitMessages(1));
    const Request nextOfOne = nextRequest();
    const Request nextOfOther = nextRequest();
    EXPECT_EQ(pushedHex(a->messages()[0]), "aa");
    EXPECT_EQ(pushedHex(b->messages()[0]), "bb");
    EXPECT_EQ(pushedNumber(b->messages()[0], "length"), 2);

    // Both streams go on independently.
    answer(nextOfOne, frame("01"));
    answer(nextOfOther, frame("02"));
    ASSERT_TRUE(a->waitMessages(2));
    ASSERT_TRUE(b->waitMessages(2));
    EXPECT_EQ(a->messages().size() + b->messages().size(), 4);
}

TEST_F(SpectrumRelay, ResubscribeAndRepeatedRepliesServeOnlyTheCurrentRequest)
{
    startRelay();
    auto client = connectClient();
    client->send(R"({"subscribe":{"station":"1","fps":1}})");
    const Request old = nextRequest();
    client->send(R"({"subscribe":{"station":"2","fps":10}})");
    // Goes out one frame interval after the old request, without waiting for its reply.
    const Request current = nextRequest();
    EXPECT_EQ(current.routingKey, "station_cmd.2");
    EXPECT_EQ(current.json.value("request").toString(), "get/10/1/8/1");

    answer(old, frame("0101")); // superseded: dropped
    answer(current, frame("0202"));
    answer(current, frame("0303")); // same cmd_id again: the first reply already moved the stream on
    const Request next = nextRequest();
    answer(next, frame("0404"));
    ASSERT_TRUE(client->waitMessages(2));
    EXPECT_EQ(pushedHex(client->messages()[0]), "0202");
    EXPECT_EQ(pushedNumber(client->messages()[0], "station_id"), 2);
    EXPECT_EQ(pushedHex(client->messages()[1]), "0404");
}

TEST_F(SpectrumRelay, UnusableFramesAreSkippedAndTheStreamGoesOn)
{
    startRelay();
    auto client = connectClient();
    const int shortBefore = diagnosticsWith("too short, skipped");
    client->send(R"({"subscribe":{"station":"3"}})");
    struct Case {
        const char* name;
        QByteArray replyText; // the "reply" text as the station sends it
    } cases[] = {
        {"8 bytes", QByteArray::fromHex("0102030405060708").toBase64()},
        {"empty", ""},
        {"not Base64", "@@@@not*base64"},
    };
    for (const Case& c : cases) {
        const Request r = nextRequest();
        reply(r.json.value("sender").toString(),
              QJsonDocument(QJsonObject{{"cmd_id", r.json.value("cmd_id")},
                                        {"data", QJsonObject{{"reply", QString::fromLatin1(c.replyText)}}}})
                  .toJson(QJsonDocument::Compact));
    }
    // After every skipped frame the next request still went out; this one is answered well.
    const Request good = nextRequest();
    answer(good, frame("ee"));
    ASSERT_TRUE(client->waitMessages(1));
    EXPECT_EQ(client->messages().size(), 1);
    EXPECT_EQ(pushedHex(client->messages()[0]), "ee");
    EXPECT_EQ(diagnosticsWith("too short, skipped") - shortBefore, 2);
}

TEST_F(SpectrumRelay, RepliesWithoutCmdIdReachNoClient)
{
    startRelay();
    auto idle = connectClient(); // connected, never subscribed
    auto watcher = connectClient();
    watcher->send(R"({"subscribe":{"station":"4"}})");
    const Request r = nextRequest();
    const QString sender = r.json.value("sender").toString();
    const QByteArray data = R"("data":{"reply":")" + frame("11").toBase64() + R"("})";
    for (const QByteArray& body : {QByteArray("{" + data + "}"), QByteArray(R"({"cmd_id":"",)" + data + "}"),
                                   QByteArray(R"({"cmd_id":5,)" + data + "}"), QByteArray("not json"),
                                   QByteArray(R"({"cmd_id":"{00000000-0000-0000-0000-000000000000}",)" + data + "}")})
        reply(sender, body);
    answer(r, frame("22"));
    ASSERT_TRUE(watcher->waitMessages(1));
    EXPECT_EQ(pushedHex(watcher->messages()[0]), "22");
    // Only the watcher's stream asked the station for anything.
    const Request next = nextRequest();
    EXPECT_EQ(next.routingKey, "station_cmd.4");
    EXPECT_FALSE(raw->get(stationQueue));
    idle->close();
    ASSERT_TRUE(idle->waitClosed());
    EXPECT_TRUE(idle->messages().isEmpty());
}

TEST_F(SpectrumRelay, MalformedAndOversizedMessagesAreIgnored)
{
    startRelay();
    auto client = connectClient();
    auto other = connectClient();
    other->send(R"({"subscribe":{"station":"8"}})");
    const Request forOther = nextRequest();

    const int before = diagnosticsWith("message ignored:");
    const QByteArray bad[] = {
        "hello",
        "[1,2,3]",
        R"({"unsubscribe":{}})",
        R"({"subscribe":{"fps":-5}})",
        R"({"subscribe":{"station":{"id":1}}})",
        R"({"subscribe":{"station":1,"station":{}}})",
        R"({"subscribe":{"station":")" + QByteArray(300, 's') + R"("}})",
        R"({"subscribe":{"pad":")" + QByteArray(100000, 'p') + R"("}})",
    };
    for (const QByteArray& m : bad)
        client->send(m);
    client->send(R"({"subscribe":{"station":"6"}})");
    // The first request after the bad messages is the good subscription's.
    const Request good = nextRequest();
    EXPECT_EQ(good.routingKey, "station_cmd.6");
    EXPECT_EQ(diagnosticsWith("message ignored:") - before, int(std::size(bad)));

    answer(good, frame("66"));
    answer(forOther, frame("88"));
    ASSERT_TRUE(client->waitMessages(1));
    ASSERT_TRUE(other->waitMessages(1));
    EXPECT_TRUE(client->isOpen());
    EXPECT_TRUE(other->isOpen());
}

TEST_F(SpectrumRelay, DepartedClientsAreForgotten)
{
    startRelay();
    auto leaving = connectClient();
    auto staying = connectClient();
    leaving->send(R"({"subscribe":{"station":"1"}})");
    const Request orphan = nextRequest();
    leaving->close();
    ASSERT_TRUE(leaving->waitClosed());
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == 1; }));

    answer(orphan, frame("01")); // its client is gone: dropped, and no new request
    staying->send(R"({"subscribe":{"station":"2"}})");
    EXPECT_EQ(nextRequest().routingKey, "station_cmd.2");
}

TEST_F(SpectrumRelay, ClientThatStopsReadingWaitsWithoutNewRequests)
{
    startRelay();
    auto client = connectClient();
    client->send(R"({"subscribe":{"station":"21","fps":25}})");
    client->pauseReading();
    // Large frames fill the network buffers, then the relay's backlog for this client.
    const QByteArray big = frame(QByteArray(128 * 1024, '\x5a').toHex());
    int answered = 0;
    for (; answered < 400 && relay->clientsNotReading() == 0; ++answered) {
        std::optional<RawMessage> m;
        ASSERT_TRUE(testenv::waitUntil([&] { return (m = raw->get(stationQueue)) || relay->clientsNotReading() > 0; }));
        if (!m)
            break;
        answer(Request{m->routingKey, m->body, QJsonDocument::fromJson(m->body).object()}, big);
    }
    ASSERT_EQ(relay->clientsNotReading(), 1) << answered << " frames answered";
    EXPECT_FALSE(raw->get(stationQueue)); // no request while the client does not read

    // Once it reads again, its stream goes on where it stopped, nothing lost.
    client->resumeReading();
    answer(nextRequest(), frame("21"));
    ASSERT_TRUE(client->waitMessages(answered + 1, 30000)) << client->messages().size() << " of " << answered + 1;
    EXPECT_EQ(pushedHex(client->messages().last()), "21");
    EXPECT_EQ(relay->clientsNotReading(), 0);
}

TEST_F(SpectrumRelay, PlainConnectionToTheTlsPortFails)
{
    startRelay();
    WsClient plain(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(plain.waitFailed()) << plain.transcript().toStdString();
    WsClient untrusted(url(), certB.certificate); // the relay presents certificate A
    EXPECT_TRUE(untrusted.waitFailed()) << untrusted.transcript().toStdString();
    // Their connections failed in the TLS handshake: none is left counted.
    EXPECT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 0; })) << relay->openConnections();
    // The relay still serves a proper client.
    EXPECT_TRUE(streams(*connectClient(), "1"));
}

TEST_F(SpectrumRelay, RelistenAfterIdleKeepsClientsAndReadsRenewedCertificate)
{
    startRelay();
    auto watcher = connectClient();
    watcher->send(R"({"subscribe":{"station":"12"}})");
    const Request outstanding = nextRequest();
    // Short only from here: a re-listen while a client is still in its handshake would cut it.
    relay->set_restart_interval(std::chrono::milliseconds(300));

    // The certificate is renewed on disk; the station stays silent, so the relay goes idle.
    QFile::remove(relayCert());
    QFile::remove(relayKey());
    ASSERT_TRUE(QFile::copy(certB.certificate, relayCert()));
    ASSERT_TRUE(QFile::copy(certB.key, relayKey()));
    const int listened = diagnosticsWith("wss: WebSocketSsl_server listening on port");
    ASSERT_TRUE(testenv::waitUntil([&] { return diagnosticsWith("wss: WebSocketSsl_server listening on port") > listened; }));
    relay->set_restart_interval(WebSocketSsl_server::kRestartInterval); // no more re-listens while we look
    EXPECT_EQ(relay->listeningPort(), port);

    WsClient oldTrust(url(), certA.certificate);
    EXPECT_TRUE(oldTrust.waitFailed()) << oldTrust.transcript().toStdString();
    auto newcomer = connectClient(certB.certificate);

    // The client from before the re-listen keeps its connection and its stream.
    EXPECT_TRUE(watcher->isOpen());
    answer(outstanding, frame("1212"));
    ASSERT_TRUE(watcher->waitMessages(1)) << watcher->transcript().toStdString();
    EXPECT_EQ(pushedHex(watcher->messages()[0]), "1212");
    EXPECT_EQ(nextRequest().routingKey, "station_cmd.12");
    EXPECT_TRUE(streams(*newcomer, "13"));
}

TEST_F(SpectrumRelay, UnreadableRenewedFilesKeepTheRunningListener)
{
    startRelay();
    auto before = connectClient();
    relay->set_restart_interval(std::chrono::milliseconds(200));
    QFile f(relayKey());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)); // a renewal caught half-written
    f.close();
    const int mark = TestLog::instance().mark();
    ASSERT_TRUE(testenv::waitUntil([&] { return !TestLog::instance().matching(mark, "Spectrum relay: cannot listen").isEmpty(); }));
    relay->set_restart_interval(WebSocketSsl_server::kRestartInterval);
    EXPECT_TRUE(relay->isListening());
    EXPECT_TRUE(streams(*connectClient(), "2")); // still with certificate A
    EXPECT_TRUE(streams(*before, "1"));
}

TEST_F(SpectrumRelay, StartRefusesWhatWouldNotBeSecure)
{
    relay = std::make_unique<WebSocketSsl_server>(brokerUrl(), exchange, QStringLiteral("/"), admission());
    QFile garbage(dir.filePath("garbage.pem"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a certificate\n");
    garbage.close();
    const QString missing = dir.filePath("missing.pem");
    struct Case {
        const char* name;
        QString cert, key;
        const char* diagnostic; // Debug line, empty when none
        const char* error;      // main-log Error
    } cases[] = {
        {"certificate without key", relayCert(), QString(), "", "must both be set"},
        {"key without certificate", QString(), relayKey(), "", "must both be set"},
        {"missing certificate", missing, relayKey(), "can't open cert file", "cannot read the certificate file"},
        {"missing key", relayCert(), dir.filePath("missing.key"), "can't open key file", "cannot read the key file"},
        {"certificate not PEM", garbage.fileName(), relayKey(), "", "no PEM certificate"},
        {"key not PEM", relayCert(), garbage.fileName(), "", "no unencrypted PEM RSA private key"},
    };
    for (const Case& c : cases) {
        const int mark = TestLog::instance().mark();
        EXPECT_FALSE(relay->start(port, c.cert, c.key)) << c.name;
        EXPECT_FALSE(relay->isListening()) << c.name;
        EXPECT_EQ(TestLog::instance().matching(mark, c.error).size(), 1) << c.name;
        if (*c.diagnostic) {
            const QStringList lines = TestLog::instance().matching(mark, QStringLiteral("wss: %1 \"").arg(c.diagnostic));
            ASSERT_EQ(lines.size(), 1) << c.name << ": " << TestLog::instance().since(mark).join('|').toStdString();
            EXPECT_TRUE(lines[0].contains(" Debug ")) << lines[0].toStdString();
        }
        WsClient client(url(), certA.certificate);
        EXPECT_TRUE(client.waitFailed()) << c.name;
    }
}

TEST_F(SpectrumRelay, ClientsAreClosedWhenTheRelayGoes)
{
    startRelay();
    auto a = connectClient();
    auto b = connectClient();
    a->send(R"({"subscribe":{"station":"1"}})");
    nextRequest();
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == 2; }));
    relay.reset();
    EXPECT_TRUE(a->waitClosed());
    EXPECT_TRUE(b->waitClosed());
}

TEST_F(SpectrumRelay, SubscriptionsToStationsTheEngineDoesNotKnowAreIgnored)
{
    startRelay();
    auto client = connectClient();
    const QByteArray unknown[] = {
        R"({"subscribe":{}})",                          // no station at all
        R"({"subscribe":{"station":"4242"}})",          // a number no station has
        R"({"subscribe":{"station":4242,"fps":5}})",
        "{\"subscribe\":{\"station\":\"n\xc3\xb6rd\"}}", // no number
        R"({"subscribe":{"station":" 5"}})",            // station 5 is known, " 5" names none
        R"({"subscribe":{"station":"05"}})",
        R"({"subscribe":{"station":"-5"}})",
    };
    const int mark = TestLog::instance().mark();
    for (const QByteArray& m : unknown)
        client->send(m);
    client->send(R"({"subscribe":{"station":"6"}})");
    // Nothing went to any station for them: the first request is the known station's.
    EXPECT_EQ(nextRequest().routingKey, "station_cmd.6");
    // One line for them all: the first, the others folded into the next such line.
    EXPECT_EQ(TestLog::instance().matching(mark, "Spectrum relay: subscription of 127.0.0.1 ignored: no station").size(), 1)
        << TestLog::instance().since(mark).join('\n').toStdString();
    EXPECT_TRUE(client->isOpen());
}

TEST_F(SpectrumRelay, FrameRateAndPointsAreKeptWithinWhatStationsAreAsked)
{
    tarvex::FixedClockScope clock(1700000000000);
    tarvex::FixedMonotonicScope monotonic;
    startRelay();
    auto client = connectClient();
    struct Case {
        const char* name;
        const char* subscription;
        QByteArray station;
        const char* request; // as the station is asked
        int length;          // "length" of the push
        const char* line;    // the line about it, empty when none
    } cases[] = {
        {"far above", R"({"subscribe":{"station":"1","fps":1000,"points":100000}})", "1", "get/25/4096/8/1", 4096,
         "to station 1: fps 1000 lowered to 25, points 100000 lowered to 4096"},
        {"zero", R"({"subscribe":{"station":"2","fps":0,"points":0,"bits":5}})", "2", "get/1/1/5/1", 1,
         "to station 2: fps 0 raised to 1, points 0 raised to 1"},
        {"highest taken", R"({"subscribe":{"station":"3","fps":25,"points":4096,"widthkhz":200}})", "3",
         "get/25/4096/8/200", 4096, ""},
        {"one above", R"({"subscribe":{"station":"4","fps":26,"points":1024}})", "4", "get/25/1024/8/1", 1024,
         "to station 4: fps 26 lowered to 25"},
    };
    int pushes = 0;
    for (const Case& c : cases) {
        // Each case a line of its own: at most one such line every 10 s.
        timePasses(10000);
        const int mark = TestLog::instance().mark();
        client->send(c.subscription);
        const Request r = nextRequestTo(c.station);
        EXPECT_EQ(r.json.value("request").toString(), c.request) << c.name;
        answer(r, frame("00"));
        ASSERT_TRUE(client->waitMessages(++pushes)) << c.name;
        EXPECT_EQ(pushedNumber(client->messages().last(), "length"), c.length) << c.name;
        const QStringList lines = TestLog::instance().matching(mark, "Spectrum relay: subscription of 127.0.0.1");
        if (*c.line) {
            ASSERT_EQ(lines.size(), 1) << c.name;
            EXPECT_TRUE(lines[0].endsWith(QLatin1String(c.line) +
                                          "; 1 changed so since the last such line, at most one line every 10 s"))
                << c.name << ": " << lines[0].toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty()) << c.name;
        }
    }
}

TEST_F(SpectrumRelay, SubscribingAgainAndAgainNeitherOutpacesTheFrameRateNorFloodsTheLog)
{
    struct Row {
        const char* name;
        QByteArray station;
        const char* line;  // what every line about these subscriptions holds
        const char* what;  // how its count is worded
        bool streamGoesOn; // whether the station is asked at all
    } rows[] = {
        {"known station, frame rate above the bound", "1",
         "Spectrum relay: subscription of 127.0.0.1 to station 1: fps 1000 lowered to 25", "changed", true},
        {"unknown station", "4242", R"(Spectrum relay: subscription of 127.0.0.1 ignored: no station "4242" is known)",
         "ignored", false},
    };
    constexpr int kRounds = 20, kPerRound = 100, kRoundMs = 50;
    constexpr qint64 kGrantedFps = 25;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarvex::FixedClockScope clock(1700000000000);
        tarvex::FixedMonotonicScope monotonic;
        startRelay();
        auto client = connectClient();
        const int mark = TestLog::instance().mark();
        const QByteArray subscription = R"({"subscribe":{"station":")" + row.station + R"(","fps":1000}})";
        // 2,000 subscriptions over one second of the relay's clock.
        for (int round = 0; round < kRounds; ++round) {
            if (round > 0)
                timePasses(kRoundMs);
            for (int i = 0; i < kPerRound; ++i)
                client->send(subscription);
            ASSERT_TRUE(readSoFar(*client)) << round;
        }
        const qint64 elapsedMs = (kRounds - 1) * kRoundMs;
        int asked = 0;
        for (const Request& r : requestsSoFar("9"))
            asked += r.routingKey == "station_cmd." + row.station ? 1 : 0;
        EXPECT_LE(asked, kGrantedFps * elapsedMs / 1000 + 1);
        if (row.streamGoesOn)
            EXPECT_GT(asked, 1); // not stopped either
        else
            EXPECT_EQ(asked, 0);

        const QStringList lines = TestLog::instance().matching(mark, "Spectrum relay: subscription of");
        ASSERT_EQ(lines.size(), 1) << lines.size() << " lines";
        EXPECT_TRUE(lines[0].contains(QLatin1String(row.line))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("; 1 %1 so since the last such line, at most one line every 10 s")
                                          .arg(QLatin1String(row.what))))
            << lines[0].toStdString();

        // Ten seconds on, the next line counts every subscription it stood for.
        timePasses(10000);
        client->send(subscription);
        ASSERT_TRUE(testenv::waitUntil(
            [&] { return TestLog::instance().matching(mark, "Spectrum relay: subscription of").size() == 2; }));
        EXPECT_TRUE(TestLog::instance().matching(mark, "Spectrum relay: subscription of")[1].endsWith(
            QStringLiteral("; %1 %2 so since the last such line, at most one line every 10 s")
                .arg(kRounds * kPerRound)
                .arg(QLatin1String(row.what))));
        relay.reset();
    }
}

TEST_F(SpectrumRelay, OneSubscriptionStreamsAtItsFrameRate)
{
    tarvex::FixedClockScope clock(1700000000000);
    tarvex::FixedMonotonicScope monotonic;
    startRelay();
    auto client = connectClient();
    client->send(R"({"subscribe":{"station":"77","fps":1000,"points":1024}})");

    Request r = nextRequest();
    EXPECT_EQ(r.json.value("request").toString(), "get/25/1024/8/1");
    answer(r, frame("00"));
    ASSERT_TRUE(client->waitMessages(1));
    // The frame came at once; the next request waits for the rest of the frame interval of 40 ms.
    timePasses(39);
    EXPECT_TRUE(requestsSoFar("9").isEmpty());

    // Then one request per interval, each answered at once: 25 frames a second, none lost.
    for (int n = 1; n <= 25; ++n) {
        timePasses(n == 1 ? 1 : 40);
        r = nextRequestTo("77");
        EXPECT_EQ(r.json.value("request").toString(), "get/25/1024/8/1") << n;
        const QByteArray samples = QByteArray::number(n, 16).rightJustified(2, '0');
        answer(r, frame(samples));
        ASSERT_TRUE(client->waitMessages(n + 1)) << n;
        EXPECT_EQ(pushedHex(client->messages().last()), QString::fromLatin1(samples)) << n;
    }
    EXPECT_EQ(client->messages().size(), 26);
    EXPECT_TRUE(requestsSoFar("8").isEmpty());
}

TEST_F(SpectrumRelay, StationThatDoesNotAnswerIsAskedAgainAfterTheReplyTimeOut)
{
    tarvex::FixedClockScope clock(1700000000000);
    tarvex::FixedMonotonicScope monotonic;
    startRelay();
    auto client = connectClient();
    client->send(R"({"subscribe":{"station":"5","fps":25}})");
    const Request unanswered = nextRequestTo("5");

    // Within the time-out the request is still awaited, frame interval or not.
    timePasses(9999);
    int asked = 0;
    for (const Request& r : requestsSoFar("9"))
        asked += r.routingKey == "station_cmd.5" ? 1 : 0;
    EXPECT_EQ(asked, 0);

    const int mark = TestLog::instance().mark();
    timePasses(1);
    const Request again = nextRequestTo("5");
    EXPECT_NE(again.json.value("cmd_id"), unanswered.json.value("cmd_id"));
    EXPECT_EQ(TestLog::instance()
                  .matching(mark, "wss: station \"5\" did not answer within 10000 ms, asked again")
                  .size(),
              1);

    // The late reply belongs to no request any more; the new one's frame is pushed.
    answer(unanswered, frame("01"));
    answer(again, frame("02"));
    ASSERT_TRUE(client->waitMessages(1));
    EXPECT_EQ(pushedHex(client->messages().last()), "02");
}

namespace {

// A token as the system's clients carry it, signed by Python's hmac module with `key`.
QString pythonToken(const QString& key, qint64 exp)
{
    QProcess py;
    py.start("/usr/bin/python3",
             {"-c",
              "import sys,hmac,hashlib,base64\n"
              "p1=base64.b64encode(b'{\"alg\":\"HS256\"}')\n"
              "p2=base64.b64encode(('{\"exp\": %s, \"apiKey\": \"k1\"}' % sys.argv[2]).encode())\n"
              "m=hmac.new(sys.argv[1].encode(),p1+b'.'+p2,hashlib.md5).hexdigest().encode()\n"
              "sys.stdout.write((p1+b'.'+p2+b'.'+base64.urlsafe_b64encode(m)).decode())\n",
              key, QString::number(exp)});
    EXPECT_TRUE(py.waitForFinished(10000));
    return QString::fromLatin1(py.readAllStandardOutput());
}

} // namespace

TEST_F(SpectrumRelay, RequiredTokenIsAskedWhenAClientConnects)
{
    tokens.require_token = true;
    tokens.token_sign_key = QStringLiteral("relay site key");
    startRelay();
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 600;
    const QString valid = pythonToken(tokens.token_sign_key, later);
    ASSERT_FALSE(valid.isEmpty());
    const QString percentEncoded = QString::fromLatin1(QUrl::toPercentEncoding(valid));
    struct Case {
        const char* name;
        QString query;         // after "?", empty for none
        QStringList headers;
        bool admitted;
    } cases[] = {
        {"no token", {}, {}, false},
        {"header", {}, {"Authorization: Bearer " + valid}, true},
        {"header, lower-case scheme", {}, {"Authorization: bearer " + valid}, true},
        {"query", "token=" + percentEncoded, {}, true},
        {"query among others", "a=1&token=" + percentEncoded + "&b=2", {}, true},
        {"wrong key", "token=" + pythonToken(QStringLiteral("other key"), later), {}, false},
        {"built-in key", "token=" + pythonToken(QString::fromLatin1(http_api_settings::kBuiltInSignKey), later), {},
         false},
        {"expired", {}, {"Authorization: Bearer " + pythonToken(tokens.token_sign_key, later - 1200)}, false},
        {"not a bearer header", {}, {"Authorization: Basic " + valid}, false},
    };
    int admittedClients = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int mark = TestLog::instance().mark();
        const int clientsBefore = relay->clientCount();
        const QString target = c.query.isEmpty() ? url() + "/" : url() + "/?" + c.query;
        WsClient client(target, certA.certificate, c.headers);
        ASSERT_TRUE(client.waitOpen()) << client.transcript().toStdString();
        if (c.admitted) {
            // Each to a station of its own: the stream of the client before still asks its station.
            EXPECT_TRUE(streams(client, QByteArray::number(++admittedClients)));
            EXPECT_EQ(relay->clientCount(), clientsBefore + 1);
        } else {
            ASSERT_TRUE(client.waitClosed());
            EXPECT_EQ(client.closeCode(), "1008");
            EXPECT_EQ(relay->clientCount(), clientsBefore);
            EXPECT_EQ(TestLog::instance().matching(mark, "Spectrum relay: client 127.0.0.1 refused: no valid bearer token")
                          .size(),
                      1);
        }
        // The token never reaches the log.
        EXPECT_TRUE(TestLog::instance().matching(mark, valid.left(20)).isEmpty());
        EXPECT_TRUE(TestLog::instance().matching(mark, percentEncoded.left(20)).isEmpty());
    }
}

TEST_F(SpectrumRelay, ConnectionsOverTheirAddressCapAreClosedAtOnceWithALineAndRoomComesBackWhenOneLeaves)
{
    // The refusals all come at one moment: the first is logged, the others are counted for the next line.
    tarvex::FixedClockScope clock(1700000000000);
    tarvex::FixedMonotonicScope monotonic;
    // Held connections send nothing: they must not reach their handshake deadline meanwhile. The
    // overall cap counts finished connections only: these, in their handshakes, pass it.
    startRelay(tarvex::ConnectionQuota(2, 3), std::chrono::hours(1));
    const int mark = TestLog::instance().mark();
    std::vector<std::unique_ptr<RawConnection>> connections;
    const auto closed = [&] {
        return std::count_if(connections.begin(), connections.end(), [](auto& c) { return c->closed(); });
    };
    for (int i = 0; i < 6; ++i) {
        connections.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(testenv::waitUntil([&] {
            return relay->openConnections() == qMin(i + 1, 3) && closed() == qMax(0, i + 1 - 3);
        })) << i << ": " << relay->openConnections() << " open";
    }
    RawConnection other(port, QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 4 && !other.closed() && closed() == 3; }));
    const QStringList lines = TestLog::instance().matching(mark, "Spectrum relay: connection of");
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QLatin1String(
        "Spectrum relay: connection of 127.0.0.1 refused: the cap of 3 open connections from one address "
        "([SPECTRUM_SETTINGS] MAX_CONNECTIONS_PER_ADDRESS) is reached; 1 refused so since the last such line, at "
        "most one line every 10 s")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(" Warning ")) << lines[0].toStdString();

    // One that was kept leaves: a real client gets its room and is served.
    (*std::find_if(connections.begin(), connections.end(), [](auto& c) { return !c->closed(); }))->leave();
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 3; }));
    auto client = connectClient();
    EXPECT_TRUE(streams(*client, "1"));
    EXPECT_EQ(relay->clientCount(), 1);
    // A client that leaves gives its room back too.
    client->close();
    ASSERT_TRUE(client->waitClosed());
    EXPECT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 3; })) << relay->openConnections() << " open";
}

TEST_F(SpectrumRelay, ClientsOverTheOverallCapAreClosedAndTheAddressHoldingTheMostGivesWay)
{
    tarvex::FixedClockScope clock(1700000000000);
    tarvex::FixedMonotonicScope monotonic;
    startRelay(tarvex::ConnectionQuota(3, 100));
    const int mark = TestLog::instance().mark();
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(connectClient());
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == 3; }));
    // Done with its handshakes, a fourth from the same address finds the cap full: closed.
    WsClient over(url(), certA.certificate);
    ASSERT_TRUE(testenv::waitUntil([&] { return over.waitClosed(100) || over.waitFailed(100); }, 15000))
        << over.transcript().toStdString();
    EXPECT_EQ(relay->clientCount(), 3);
    const QStringList lines = TestLog::instance().matching(mark, "Spectrum relay: connection of");
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(QLatin1String(
        "Spectrum relay: connection of 127.0.0.1 refused: the cap of 3 open connections ([SPECTRUM_SETTINGS] "
        "MAX_CONNECTIONS) is reached; 1 refused so since the last such line, at most one line every 10 s")))
        << lines[0].toStdString();

    // A client of another address gets in: 127.0.0.1, holding the most, gives way.
    WsClient other(url(), certA.certificate, QStringList(), QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(other.waitOpen()) << other.transcript().toStdString();
    EXPECT_TRUE(streams(other, "1"));
    EXPECT_TRUE(testenv::waitUntil([&] {
        return std::count_if(held.begin(), held.end(), [](auto& c) { return !c->isOpen(); }) == 1;
    }));
    EXPECT_EQ(relay->openConnections(), 3);
}

TEST_F(SpectrumRelay, ConnectionsThatDoNotFinishTheirHandshakesInTimeAreClosed)
{
    startRelay(WebSocketSsl_server::capsFrom({}), std::chrono::milliseconds(2000));
    // Accepted first, so its own deadline has passed by the time the others are closed.
    auto client = connectClient();

    const int mark = TestLog::instance().mark();
    RawConnection silent(port); // never says hello
    QSslSocket tlsOnly;         // finishes TLS, sends no WebSocket request
    QSslSocket halfRequest;     // sends half a WebSocket request
    for (QSslSocket* s : {&tlsOnly, &halfRequest}) {
        s->setPeerVerifyMode(QSslSocket::VerifyNone);
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return tlsOnly.isEncrypted() && halfRequest.isEncrypted(); }));
    halfRequest.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n");
    ASSERT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 4; }));

    ASSERT_TRUE(testenv::waitUntil(
        [&] {
            return silent.closed() && tlsOnly.state() == QAbstractSocket::UnconnectedState &&
                   halfRequest.state() == QAbstractSocket::UnconnectedState;
        },
        30000));
    EXPECT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 1; }));
    EXPECT_EQ(
        TestLog::instance().matching(mark, "wss: connection of 127.0.0.1 closed: handshake not done within 2000 ms").size(),
        3);

    // The client's handshake was done in time: it stays, and is served.
    EXPECT_TRUE(client->isOpen());
    EXPECT_TRUE(streams(*client, "2"));
}

TEST_F(SpectrumRelay, AWebSocketRequestHeadPastItsBoundsIsClosedAtOnceAndAnHonestOneIsServed)
{
    // The handshakes' own deadline is an hour away: a connection closed now was closed for its head.
    tarvex::FixedMonotonicScope monotonic;
    startRelay(WebSocketSsl_server::capsFrom({}), std::chrono::hours(1));
    const QByteArray upgrade = "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    QByteArray padding;
    for (int i = 0; i < 5; ++i)
        padding += "X-Pad-" + QByteArray::number(i) + ": " + QByteArray(6000, 'p') + "\r\n";
    struct Case {
        const char* name;
        QByteArray head;
        int piece;       // bytes written at a time
        const char* why; // the line of a connection closed for its head; null: served
    } cases[] = {
        {"header lines that never end", "GET / HTTP/1.1\r\n" + QByteArray("X-Junk: 0123456789abcdef\r\n").repeated(4000),
         64 * 1024, "its WebSocket request head passed 32768 bytes"},
        {"a line that never ends", "GET /" + QByteArray(100 * 1024, 'a'), 64 * 1024,
         "a line of its WebSocket request head passed 8192 bytes"},
        {"an honest head", "GET /?x=1 HTTP/1.1\r\n" + upgrade + "\r\n", 4096, nullptr},
        {"an honest head a byte at a time", "GET / HTTP/1.1\r\n" + upgrade + "\r\n", 1, nullptr},
        {"an honest head of 30 KiB", "GET / HTTP/1.1\r\n" + upgrade + padding + "\r\n", 4096, nullptr},
    };
    int clients = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvex::Clock::advanceMonotonicMs(tarvex::ConnectionGate::kRefusalReportMs); // each closing gets its line
        const int mark = TestLog::instance().mark();
        QSslSocket client;
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        bool closed = false;
        QObject::connect(&client, &QSslSocket::disconnected, [&] { closed = true; });
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(testenv::waitUntil([&] { return client.isEncrypted(); }));
        for (int at = 0; at < c.head.size() && !closed; at += c.piece) {
            client.write(c.head.mid(at, c.piece));
            testenv::waitUntil([&] { return closed || client.encryptedBytesToWrite() + client.bytesToWrite() == 0; });
        }
        if (c.why) {
            ASSERT_TRUE(testenv::waitUntil([&] { return closed; })) << "still open";
            EXPECT_EQ(client.readAll(), QByteArray()) << "answered";
            const QStringList lines = TestLog::instance().matching(mark, "Spectrum relay: connection of 127.0.0.1 closed: ");
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].contains(QLatin1String(c.why))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(" Warning ")) << lines[0].toStdString();
            EXPECT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == clients; }));
        } else {
            ASSERT_TRUE(testenv::waitUntil([&] { return client.canReadLine() || closed; }));
            EXPECT_EQ(client.readLine(), "HTTP/1.1 101 Switching Protocols\r\n");
            ++clients;
            EXPECT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == clients; }));
            client.abort(); // its room comes back
            EXPECT_TRUE(testenv::waitUntil([&] { return relay->clientCount() == clients - 1; }));
            --clients;
        }
    }
}

TEST_F(SpectrumRelay, ABurstOfConnectionsWaitsInItsQueueAndIsTakenATurnsWorthAtATime)
{
    startRelay(tarvex::ConnectionQuota(1000, 1000), std::chrono::hours(1));
    ConnectionBurst burst(port, 300); // the relay's thread, this one, accepts none meanwhile
    EXPECT_EQ(burst.established(), 300);
    // One turn of the loop after another, until the first connections are taken.
    for (int turn = 0; turn < 100000 && relay->openConnections() == 0; ++turn)
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
    EXPECT_GT(relay->openConnections(), 0);
    EXPECT_LE(relay->openConnections(), tarvex::kAcceptsPerTurn);
    EXPECT_TRUE(testenv::waitUntil([&] { return relay->openConnections() == 300; })) << relay->openConnections();
}

TEST_F(SpectrumRelay, AnAddressSendingJunkHeadsWaitsForItsTurnsWhileAnotherAddressGoesOn)
{
    tarvex::FixedMonotonicScope monotonic;
    startRelay(tarvex::ConnectionQuota(1000, 1000), std::chrono::hours(1));
    const QByteArray junk = "GET / HTTP/1.1\r\n" + QByteArray("X-Junk: 0123456789abcdef\r\n").repeated(2000);
    const auto tls = [&](const char* from) {
        auto s = std::make_unique<QSslSocket>();
        s->setPeerVerifyMode(QSslSocket::VerifyNone);
        s->bind(QHostAddress(QString::fromLatin1(from)), 0);
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return s;
    };
    // As many junk heads as an address has turns: each turn is held in a pause once its head is cut.
    for (int i = 0; i < handshake_turns::kAtOnce; ++i) {
        auto s = tls("127.0.0.1");
        ASSERT_TRUE(testenv::waitUntil([&] { return s->isEncrypted(); }));
        s->write(junk);
        ASSERT_TRUE(testenv::waitUntil([&] { return s->state() == QAbstractSocket::UnconnectedState; })) << i;
    }
    auto sameAddress = tls("127.0.0.1");
    auto other = tls("127.0.0.2");
    ASSERT_TRUE(testenv::waitUntil([&] { return other->isEncrypted(); }));
    testenv::processEventsFor(300);
    EXPECT_FALSE(sameAddress->isEncrypted()) << "read while its address's turns are paused";
    // The pauses end: its turn comes.
    tarvex::Clock::advanceMonotonicMs(handshake_turns::kLongestPauseMs);
    EXPECT_TRUE(testenv::waitUntil([&] { return sameAddress->isEncrypted(); }, 15000));
}
