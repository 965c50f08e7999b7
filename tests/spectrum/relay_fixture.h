#pragma once
// The spectrum relay's test bench: the real broker with an exchange and a station queue of the
// test's own, the relay itself with a certificate made by openssl, independent WebSocket
// clients (python3-websockets), and a fake base station that takes the relay's
// "station_cmd.<id>" requests off the broker and answers them with frames. The stations the
// radio engine knows are the fixture's `knownStations`.
#include "free_port.h"
#include "broker_test_util.h"
#include "clock.h"
#include "raw_amqp.h"
#include "test_certificate.h"
#include "websocketssl_server.h"
#include "ws_client.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace spectrumtest {

using namespace brokertest;

// Lines of the main log (the relay's diagnostics among them) that hold `needle`.
inline int diagnosticsWith(const QString& needle)
{
    return TestLog::instance().matching(0, needle).size();
}

inline QJsonObject json(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Head: four unread bytes, const 42, noise -97.3 as float32 little-endian.
inline QByteArray frame(const QByteArray& samplesHex, quint8 constant = 42)
{
    return QByteArray::fromHex("01020304") + char(constant) + QByteArray::fromHex("9a99c2c2") +
           QByteArray::fromHex(samplesHex);
}

// The sample text and one number of an "updateSpectrum" push.
inline QString pushedHex(const QString& push)
{
    return json(push).value("updateSpectrum").toObject().value("spectrum_hex").toString();
}

inline int pushedNumber(const QString& push, const char* key)
{
    return json(push).value("updateSpectrum").toObject().value(QLatin1String(key)).toInt(-1);
}

inline QString pushText(const char* inner)
{
    return QStringLiteral("{\"updateSpectrum\":{%1}}").arg(QLatin1String(inner));
}

struct Request {
    QString routingKey;
    QByteArray body;
    QJsonObject json;
};

class SpectrumRelay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestLog::instance();
        certDir = new QTemporaryDir;
        certA = testcert::make(certDir->path(), QStringLiteral("a"));
        certB = testcert::make(certDir->path(), QStringLiteral("b"));
    }
    static void TearDownTestSuite()
    {
        delete certDir;
    }

    void SetUp() override
    {
        raw = std::make_unique<RawAmqp>(brokerUrl());
        exchange = unique(QStringLiteral("spectrum"));
        stationQueue = unique(QStringLiteral("station"));
        raw->declareExchange(exchange);
        raw->declareQueue(stationQueue);
        raw->bind(stationQueue, exchange, QStringLiteral("station_cmd.#"));
        // The relay's files are copies, so a test can renew them.
        QFile::copy(certA.certificate, dir.filePath("relay.pem"));
        QFile::copy(certA.key, dir.filePath("relay.key"));
        port = testenv::freePort();
    }

    void TearDown() override
    {
        relay.reset();
        raw->deleteQueue(stationQueue);
        raw->deleteExchange(exchange);
    }

    // The relay's rules: the known stations of the fixture, tokens as `tokens` says.
    relay_admission admission()
    {
        relay_admission a;
        a.tokens = tokens;
        a.stationKnown = [this](quint32 station) { return knownStations.contains(station); };
        return a;
    }

    // A relay whose requests reach the broker and whose reply queue is bound.
    WebSocketSsl_server& startRelay(const tarvex::ConnectionQuota& caps = WebSocketSsl_server::capsFrom({}),
                                    std::chrono::milliseconds handshakeDeadline = WebSocketSsl_server::kHandshakeDeadline)
    {
        relay = std::make_unique<WebSocketSsl_server>(brokerUrl(), exchange, QStringLiteral("/"), admission(), caps);
        relay->set_handshake_deadline(handshakeDeadline);
        QSignalSpy bound(&relay->replyConsumer().client(), &tarvex::broker::AmqpClient::queueBound);
        EXPECT_TRUE(testenv::waitUntil([&] { return bound.count() > 0 && relay->requestPublisher().isConnected(); }));
        EXPECT_TRUE(relay->start(port, relayCert(), relayKey()));
        return *relay;
    }

    QString relayCert() const { return dir.filePath("relay.pem"); }
    QString relayKey() const { return dir.filePath("relay.key"); }
    QString url() const { return QStringLiteral("wss://127.0.0.1:%1").arg(port); }

    std::unique_ptr<WsClient> connectClient(const QString& caFile = certA.certificate)
    {
        auto c = std::make_unique<WsClient>(url(), caFile);
        EXPECT_TRUE(c->waitOpen()) << c->transcript().toStdString();
        return c;
    }

    // The next request the relay published to any station.
    Request nextRequest()
    {
        Request r;
        const auto m = raw->waitGet(stationQueue);
        if (!m) {
            ADD_FAILURE() << "no spectrum request reached the station";
            return r;
        }
        r.routingKey = m->routingKey;
        r.body = m->body;
        r.json = QJsonDocument::fromJson(m->body).object();
        return r;
    }

    // The station's reply: the frame in Base64 under the request's cmd_id, to its sender.
    void answer(const Request& request, const QByteArray& frameBytes)
    {
        reply(request.json.value("sender").toString(),
              QJsonDocument(QJsonObject{{"cmd_id", request.json.value("cmd_id")},
                                        {"data", QJsonObject{{"reply", QString::fromLatin1(frameBytes.toBase64())}}}})
                  .toJson(QJsonDocument::Compact));
    }
    void reply(const QString& sender, const QByteArray& body) { raw->publish(exchange, sender, body); }

    // The next request to `station`, passing over those of other streams.
    Request nextRequestTo(const QByteArray& station)
    {
        for (int i = 0; i < 50; ++i) {
            Request r = nextRequest();
            if (r.routingKey == "station_cmd." + station || r.routingKey.isEmpty())
                return r;
        }
        ADD_FAILURE() << "no request to station " << station.constData();
        return {};
    }

    // Every request that reached the stations before a new client's first one to `markerStation`.
    // The relay publishes them all on one channel, so none sent earlier can still be on its way.
    QList<Request> requestsSoFar(const QByteArray& markerStation)
    {
        auto marker = connectClient();
        marker->send(R"({"subscribe":{"station":")" + markerStation + R"("}})");
        QList<Request> before;
        for (Request r = nextRequest(); !r.routingKey.isEmpty() && r.routingKey != "station_cmd." + markerStation;
             r = nextRequest())
            before << r;
        return before;
    }

    // Waits until the relay has read everything `client` sent so far: it sends a message that
    // is no subscription, which the relay notes when it comes to it.
    bool readSoFar(WsClient& client)
    {
        const int noted = diagnosticsWith("message ignored: message is not a JSON object");
        client.send("not a subscription");
        return testenv::waitUntil(
            [&] { return diagnosticsWith("message ignored: message is not a JSON object") > noted; }, 30000);
    }

    // `client` subscribes to `station` and receives the frame its station answers with.
    bool streams(WsClient& client, const QByteArray& station)
    {
        const int before = client.messages().size();
        client.send(R"({"subscribe":{"station":")" + station + R"("}})");
        // Requests of streams that went on before are passed over.
        Request r = nextRequest();
        for (int i = 0; i < 10 && r.routingKey != "station_cmd." + station; ++i)
            r = nextRequest();
        answer(r, frame("5a"));
        return client.waitMessages(before + 1) && pushedHex(client.messages().last()) == "5a";
    }

    static inline QTemporaryDir* certDir = nullptr;
    static inline testcert::files certA, certB;

    QTemporaryDir dir;
    std::unique_ptr<RawAmqp> raw;
    QString exchange;
    QString stationQueue;
    quint16 port = 0;
    QSet<quint32> knownStations = {1, 2, 3, 4, 5, 6, 8, 9, 12, 13, 21, 77, 12345};
    http_api_settings tokens; // not required
    std::unique_ptr<WebSocketSsl_server> relay;
};

} // namespace spectrumtest
