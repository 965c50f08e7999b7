// The server starts its spectrum relay from [SPECTRUM_SETTINGS] when a certificate is
// configured: TLS on PORT, requests to stations on "kaldri.messages" over the station link's
// broker, and never a plain WebSocket in place of a TLS one. It serves only the stations the
// engine knows (announced here by a heartbeat on the station link) and, with HTTP_REQUIRE_TOKEN,
// only clients that show the HTTP API's token.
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

namespace {

const QString kSpectrumExchange = QStringLiteral("kaldri.messages");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString uniqueName(const char* prefix)
{
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

bool relayBound()
{
    const QString bindings = testenv::rabbitmqctl({"list_bindings", "-q", "source_name", "destination_name"});
    return bindings.contains(kSpectrumExchange + QStringLiteral("\twss_{"));
}

class SpectrumRelayInServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        cert = testcert::make(run.dir(), QStringLiteral("relay"));
        port = freePort();
        link.declareExchange(linkExchange);
    }

    void TearDown() override { link.deleteExchange(linkExchange); }

    void startServer(const QString& certPath, const QString& keyPath, const QMap<QString, QString>& general = {})
    {
        TarvexRun::Ini ini = run.baseIni(linkExchange, uniqueName("spectrum_ul_"));
        ini["SPECTRUM_SETTINGS"] = {{"PORT", QString::number(port)}, {"CERT_PATH", certPath}, {"KEY_PATH", keyPath}};
        for (auto it = general.begin(); it != general.end(); ++it)
            ini["GENERAL_SETTINGS"][it.key()] = it.value();
        run.writeIni(ini);
        run.start();
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    }

    // The station's heartbeat on the station link makes it known to the engine, which answers it.
    void announceStation(quint32 station)
    {
        const QString answers = uniqueName("spectrum_hb_");
        link.declareQueue(answers, false, true);
        link.bind(answers, linkExchange, QStringLiteral("station_hb.%1").arg(station));
        link.publish(linkExchange, QStringLiteral("uplink.test"),
                     stationsim::jsonHeartbeat(station, QDateTime::currentSecsSinceEpoch()));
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
    const QString stationId = QString::number(QDateTime::currentMSecsSinceEpoch() % 1000000000);
    station.declareQueue(requests, false, true);
    station.bind(requests, kSpectrumExchange, QStringLiteral("station_cmd.") + stationId);

    startServer(cert.certificate, cert.key);
    ASSERT_TRUE(run.waitForLog("wss: WebSocketSsl_server listening on port"));
    ASSERT_TRUE(testenv::waitUntil(relayBound, 20000));
    announceStation(stationId.toUInt());

    WsClient client(QStringLiteral("wss://127.0.0.1:%1").arg(port), cert.certificate);
    ASSERT_TRUE(client.waitOpen()) << client.transcript().toStdString();
    client.send(QStringLiteral(R"({"subscribe":{"station":%1,"bits":5,"points":8}})").arg(stationId).toUtf8());
    const auto request = station.waitGet(requests);
    ASSERT_TRUE(request);
    const QJsonObject r = QJsonDocument::fromJson(request->body).object();
    EXPECT_EQ(r.value("request").toString(), "get/1/8/5/1");
    const QByteArray frame = QByteArray::fromHex("000000001f0000803fa6902102f8");
    station.publish(kSpectrumExchange, r.value("sender").toString(),
                    QJsonDocument(QJsonObject{{"cmd_id", r.value("cmd_id")},
                                              {"data", QJsonObject{{"reply", QString::fromLatin1(frame.toBase64())}}}})
                        .toJson(QJsonDocument::Compact));
    ASSERT_TRUE(client.waitMessages(1)) << client.transcript().toStdString();
    EXPECT_EQ(client.messages()[0],
              QStringLiteral(R"({"updateSpectrum":{"const":31,"length":8,"noise":1,"spectrum_hex":"ff00081018202931",)"
                             R"("station_id":%1,"widthkhz":1}})")
                  .arg(stationId));

    WsClient plain(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(plain.waitFailed());
    EXPECT_EQ(run.terminate(), 0);
}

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
    startServer(QString(), cert.key);
    WsClient plain(QStringLiteral("ws://127.0.0.1:%1").arg(port));
    EXPECT_TRUE(plain.waitFailed());
    EXPECT_EQ(run.terminate(), 0);
    EXPECT_FALSE(run.mainLog().contains("wss:"));
    EXPECT_FALSE(run.mainLog().contains("Spectrum relay"));
}

TEST_F(SpectrumRelayInServer, AsksTheHttpApiTokenAndServesOnlyKnownStationsWithinBounds)
{
    RawAmqp station(testenv::amqpUrl());
    station.declareExchange(kSpectrumExchange);
    const QString requests = uniqueName("spectrum_station_");
    station.declareQueue(requests, false, true);
    station.bind(requests, kSpectrumExchange, QStringLiteral("station_cmd.#"));
    const QString key = QStringLiteral("relay site key");
    startServer(cert.certificate, cert.key, {{"HTTP_REQUIRE_TOKEN", "true"}, {"HTTP_TOKEN_SIGN_KEY", key}});
    ASSERT_TRUE(run.waitForLog("wss: WebSocketSsl_server listening on port"));
    ASSERT_TRUE(testenv::waitUntil(relayBound, 20000));
    const quint32 known = 880000 + quint32(QDateTime::currentMSecsSinceEpoch() % 100000);
    announceStation(known);

    QProcess py;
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

    WsClient anonymous(QStringLiteral("wss://127.0.0.1:%1").arg(port), cert.certificate);
    ASSERT_TRUE(anonymous.waitOpen()) << anonymous.transcript().toStdString();
    ASSERT_TRUE(anonymous.waitClosed());
    EXPECT_EQ(anonymous.closeCode(), "1008");

    WsClient client(QStringLiteral("wss://127.0.0.1:%1/?token=%2").arg(port).arg(QString::fromLatin1(QUrl::toPercentEncoding(token))),
                    cert.certificate);
    ASSERT_TRUE(client.waitOpen()) << client.transcript().toStdString();
    client.send(R"({"subscribe":{"station":4242000,"fps":1000,"points":100000}})");
    client.send(QStringLiteral(R"({"subscribe":{"station":%1,"fps":1000,"points":100000}})").arg(known).toUtf8());
    const auto request = station.waitGet(requests);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->routingKey, QStringLiteral("station_cmd.%1").arg(known));
    EXPECT_EQ(QJsonDocument::fromJson(request->body).object().value("request").toString(), "get/25/4096/8/1");
    EXPECT_TRUE(client.isOpen());
    EXPECT_TRUE(run.mainLog().contains("ignored: no station \"4242000\" is known"));
    EXPECT_TRUE(run.mainLog().contains("refused: no valid bearer token"));
    EXPECT_FALSE(run.mainLog().contains(token.left(20)));
    EXPECT_EQ(run.terminate(), 0);
}
