// The road of uplinks and heartbeats through the running server: a test base station on the
// harness's broker, the real program and plugin, rows in the SQLite file, answers on the
// station's routing keys.
#include "station_link.h"

using namespace stationlink;

namespace {

class UplinkRoad : public StationLink {};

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
        EXPECT_TRUE(pollUntil(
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
