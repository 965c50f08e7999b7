// The server starts its spectrum relay from [SPECTRUM_SETTINGS] when a certificate is
// configured: TLS on PORT, requests to stations on "kaldri.messages" over the station link's
// broker, and never a plain WebSocket in place of a TLS one.
#include "raw_amqp.h"
#include "tarvex_run.h"
#include "test_certificate.h"
#include "test_env.h"
#include "ws_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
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
    }

    void startServer(const QString& certPath, const QString& keyPath)
    {
        TarvexRun::Ini ini = run.baseIni(QStringLiteral("amq.topic"), uniqueName("spectrum_ul_"));
        ini["SPECTRUM_SETTINGS"] = {{"PORT", QString::number(port)}, {"CERT_PATH", certPath}, {"KEY_PATH", keyPath}};
        run.writeIni(ini);
        run.start();
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    }

    TarvexRun run;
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
