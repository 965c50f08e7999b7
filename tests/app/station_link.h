#pragma once
// The test base station's side of the broker: an exchange of its own for the server's station
// link, a queue that receives everything the server sends to stations, known devices and
// the helpers to publish uplinks and read answers.
#include "raw_amqp.h"
#include "station_sim.h"
#include "tarvex_run.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "ack.pb.h"

using stationsim::Key;

namespace stationlink {

inline constexpr quint32 kStation = 77;
inline constexpr quint32 kKeyedModem = 0x00A1B2C3;
inline constexpr quint32 kKeylessModem = 0x00A1B2C4;

inline const Key kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10,
                  0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

inline QString keyHex()
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(kKey.data()), 32).toHex().toUpper());
}

// Polls `pred` about four times a second: the test's reads of the server's database file
// then rarely meet the server's own writes.
template <class Pred>
bool pollUntil(Pred pred, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return pred();
        testenv::processEventsFor(250);
    }
    return true;
}

// Stores the keyed and the key-less device of the tests (revision 4, mode NRX).
inline void storeDevices(SqliteFile& db, const QList<quint32>& keyed, const QList<quint32>& keyless)
{
    for (quint32 id : keyed)
        db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                               "VALUES (%1, 4, '%2', 0, 0, 0, 0)")
                    .arg(id)
                    .arg(keyHex()));
    for (quint32 id : keyless)
        db.exec(QStringLiteral("INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) "
                               "VALUES (%1, 4, '', 0, 0, 0, 0)")
                    .arg(id));
}

// One application packet of a revision-4 device as its station publishes it.
inline QByteArray uplink(quint32 modem, const Key* key, int iterator, bool ack, const QByteArray& plain,
                         bool binary = false, quint32 station = kStation)
{
    const QByteArray onAir = stationsim::rev4Cipher(plain, key);
    const uint8_t crc = stationsim::crc8maxim(plain);
    const int flags = stationsim::headerFlags(false, ack, false, iterator);
    return binary ? stationsim::binaryUplinkD(modem, station, flags, onAir, crc, stationsim::nowSeconds())
                  : stationsim::jsonUplinkD(modem, station, flags, onAir, crc, stationsim::nowSeconds());
}

// One downlink or heartbeat answer as the station receives it: JSON, or a protocol-buffer Ack.
inline QJsonObject decodeStationMessage(const QByteArray& body)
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

class StationLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString tag = QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_') + QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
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

    // A queue of this test's own on the broker, named after its exchange.
    QString queueName(const char* what) const { return exchange + QLatin1Char('_') + QLatin1String(what); }

    // A payload that names its device and its number, so every uplink of a stream is told apart
    // in storage (a repeated payload would be folded as a copy).
    static QByteArray plainFor(quint32 modem, int n)
    {
        QByteArray p(8, '\0');
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<char>(modem >> (8 * i));
        for (int i = 0; i < 4; ++i)
            p[4 + i] = static_cast<char>(n >> (8 * i));
        return p;
    }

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


} // namespace stationlink
