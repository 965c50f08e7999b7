// The road of uplinks and heartbeats through the running server: a test base station on the
// harness's broker, the real program and plugin, rows in the SQLite file, answers on the
// station's routing keys.
#include "raw_amqp.h"
#include "station_sim.h"
#include "tarvex_run.h"
#include "test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "ack.pb.h"

using stationsim::Key;

namespace {

constexpr quint32 kStation = 77;
constexpr quint32 kKeyedModem = 0x00A1B2C3;
constexpr quint32 kKeylessModem = 0x00A1B2C4;

const Key kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                  0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

QString keyHex()
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(kKey.data()), 32).toHex().toUpper());
}

// One downlink or heartbeat answer as the station receives it: JSON, or a protocol-buffer Ack.
QJsonObject decodeStationMessage(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (doc.isObject())
        return doc.object();
    binary_struct::Ack ack;
    if (!ack.ParseFromArray(body.constData(), body.size()))
        return {};
    return QJsonObject{{"modem_id", static_cast<qint64>(ack.modem_id())},
                       {"f_system", ack.f_system()},
                       {"payload", QString::fromStdString(ack.payload())},
                       {"binary", true}};
}

class UplinkRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString tag = QString::number(QCoreApplication::applicationPid());
        exchange = QStringLiteral("app_road_x_") + tag;
        stationQueue = QStringLiteral("app_road_station_") + tag;
        broker = std::make_unique<RawAmqp>(testenv::amqpUrl());
        ASSERT_TRUE(broker->ok());
        broker->declareExchange(exchange);
        broker->declareQueue(stationQueue);
        broker->bind(stationQueue, exchange, QStringLiteral("station.#"));
        broker->bind(stationQueue, exchange, QStringLiteral("station_hb.#"));
    }

    void TearDown() override
    {
        broker->deleteQueue(stationQueue);
        broker->deleteExchange(exchange);
    }

    void publish(const QByteArray& body) { broker->publish(exchange, QStringLiteral("uplink.test"), body); }

    // Collects what reaches the station until `pred` holds for one message.
    std::optional<RawMessage> waitStation(const std::function<bool(const RawMessage&)>& pred, int timeoutMs = 20000)
    {
        std::optional<RawMessage> found;
        testenv::waitUntil(
            [&] {
                while (auto m = broker->get(stationQueue)) {
                    seen.append(*m);
                    if (!found && pred(*m))
                        found = m;
                }
                return found.has_value();
            },
            timeoutMs);
        return found;
    }

    QString exchange;
    QString stationQueue;
    std::unique_ptr<RawAmqp> broker;
    QList<RawMessage> seen;
};

TEST_F(UplinkRoad, JsonAndBinaryUplinksReachStorageAndTheStationIsAnswered)
{
    TarvexRun run;
    run.writeIni(run.baseIni(exchange, QStringLiteral("app_road_ul_") + QString::number(QCoreApplication::applicationPid())));
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();

    // The devices are stored while the server runs: their first uplinks make the engine ask
    // storage for them.
    SqliteFile db(run.path("tarvex.db3"));
    db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                           "VALUES (%1, 4, '%2', 0, 0, 0, 0), (%3, 4, '', 0, 0, 0, 0)")
                .arg(kKeyedModem)
                .arg(keyHex())
                .arg(kKeylessModem));

    // Heartbeat: instance 0 answers on station_hb.<id>.
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    const auto hbAnswer = waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; });
    ASSERT_TRUE(hbAnswer.has_value()) << run.mainLog().toStdString();

    struct Sent {
        const char* name;
        quint32 modem;
        const Key* key;
        bool binary;
        int iterator;
        bool ack;
        QByteArray plain;
    };
    const Sent sent[] = {
        {"keyed device, JSON, asks for an acknowledgement", kKeyedModem, &kKey, false, 1, true,
         QByteArray::fromHex("1122334455667788")},
        {"keyed device, protocol buffers", kKeyedModem, &kKey, true, 2, false, QByteArray::fromHex("A0A1A2A3A4A5A6A7")},
        {"key-less device, JSON", kKeylessModem, nullptr, false, 1, false, QByteArray::fromHex("0102030405060708")},
    };
    for (const Sent& s : sent) {
        const QByteArray onAir = stationsim::rev4Cipher(s.plain, s.key);
        const uint8_t crc = stationsim::crc8maxim(s.plain);
        const int flags = stationsim::headerFlags(false, s.ack, false, s.iterator);
        publish(s.binary ? stationsim::binaryUplinkD(s.modem, kStation, flags, onAir, crc, stationsim::nowSeconds())
                         : stationsim::jsonUplinkD(s.modem, kStation, flags, onAir, crc, stationsim::nowSeconds()));
    }

    // Every uplink is stored deciphered, as the radio packet and as the application message.
    for (const Sent& s : sent) {
        const QString where = QStringLiteral("modem_id=%1 AND hex(payload)='%2'")
                                  .arg(s.modem)
                                  .arg(QString::fromLatin1(s.plain.toHex().toUpper()));
        EXPECT_TRUE(testenv::waitUntil(
            [&] { return db.scalar("SELECT count(*) FROM messages WHERE type=3 AND " + where) == 1; }, 20000))
            << s.name << "\n"
            << db.rows("SELECT modem_id, type, hex(payload), station_id FROM messages").join('\n').toStdString()
            << "\n"
            << run.mainLog().toStdString();
        EXPECT_EQ(db.scalar("SELECT count(*) FROM messages WHERE type=1 AND station_id=77 AND " + where), 1)
            << s.name;
    }

    // The acknowledgement the keyed device asked for goes to the station that heard it.
    const auto ack = waitStation([](const RawMessage& m) {
        return m.routingKey == "station.77"
            && decodeStationMessage(m.body).value("modem_id").toVariant().toULongLong() == kKeyedModem;
    });
    ASSERT_TRUE(ack.has_value()) << run.protocolLog().toStdString() << run.mainLog().toStdString();
    EXPECT_EQ(decodeStationMessage(ack->body).value("f_system").toInt(), 1);

    EXPECT_EQ(run.terminate(), 0);
    EXPECT_EQ(run.countInLog(QStringLiteral(" Error ")), 0) << run.mainLog().toStdString();
}

} // namespace
