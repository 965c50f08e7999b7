/*
 * Creates a fleet of devices with one client each, and produces the encrypted uplinks those
 * devices send. store() writes devices and clients straight into the database, bindClientQueues()
 * routes each client's messages to a benchmark queue, and uplink() hides a serial number in the
 * payload that serialOf() later reads back from the client's copy. Everything is derived from the
 * device index, so the steps agree only when they run on the same fleet values.
 */
#include "keyed_fleet.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <sqlite3.h>

#include "bench_amqp.h"
#include "station_sim.h"

namespace {

// One key serves the whole fleet: store() writes it to each device's row and uplink() encrypts
// with it, so both must keep using this same constant.
const stationsim::Key kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                              0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F};

void sql(sqlite3* db, const QByteArray& statement)
{
    char* error = nullptr;
    if (sqlite3_exec(db, statement.constData(), nullptr, nullptr, &error) != SQLITE_OK)
        qFatal("sqlite: %s", error);
}

sqlite3* open(const QString& databaseFile)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(databaseFile.toUtf8().constData(), &db) != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(databaseFile));
    return db;
}

} // namespace

// Pads to at least five digits: index 7 gives "k00007", while 123456 is not cut and gives
// "k123456".
QByteArray KeyedFleet::apiKey(quint32 index) const
{
    return "k" + QByteArray::number(index).rightJustified(5, '0');
}

void KeyedFleet::store(const QString& databaseFile) const
{
    sqlite3* db = open(databaseFile);
    const QByteArray key = QByteArray(reinterpret_cast<const char*>(kKey.data()), 32).toHex().toUpper();
    // One transaction spans the three inserts for each device, so the file is not synced to disk
    // after each statement.
    sql(db, "BEGIN");
    for (quint32 i = 0; i < devices; ++i) {
        // Client ids start at 1, so the fleet takes 1 to devices; storeAdministrator() relies on
        // this to pick free ids.
        const QByteArray id = QByteArray::number(firstModem + i), client = QByteArray::number(i + 1);
        sql(db, "INSERT INTO radiomodems (id, vantri_ver, key, latitude, longitude, geo_prec, dl_mode) VALUES (" + id
                    + ", 4, '" + key + "', 0, 0, 0, 2)");
        sql(db, "INSERT INTO clients (id, apikey, role) VALUES (" + client + ", '" + apiKey(i) + "', 1)");
        sql(db, "INSERT INTO client_devices (client_id, device_id) VALUES (" + client + ", " + id + ")");
    }
    sql(db, "COMMIT");
    sqlite3_close(db);
}

void KeyedFleet::storeAdministrator(const QString& databaseFile, const QByteArray& apiKey, int nth) const
{
    sqlite3* db = open(databaseFile);
    // With 1,000 devices, nth 0 gets id 1001 and nth 1 gets 1002, just past the fleet's own
    // clients. Each further administrator needs its own nth.
    sql(db, "INSERT INTO clients (id, apikey, role) VALUES (" + QByteArray::number(devices + 1 + quint32(nth)) + ", '" +
                apiKey + "', 0)");
    sqlite3_close(db);
}

QList<QByteArray> KeyedFleet::bindClientQueues(BenchAmqp& amqp, const QByteArray& apiExchange,
                                               const QByteArray& prefix, int count) const
{
    QList<QByteArray> queues;
    for (int c = 0; c < count; ++c) {
        queues << prefix + QByteArray::number(c);
        amqp.declareQueue(queues.back());
    }
    // Deals clients out in turn: with three queues, client 4 goes to queue 1. The ".#" suffix
    // matches the client's key followed by any number of further words. count must be above zero
    // when there are devices.
    for (quint32 i = 0; i < devices; ++i)
        amqp.bind(queues[static_cast<int>(i) % count], apiExchange, apiKey(i) + ".#");
    return queues;
}

QList<QByteArray> KeyedFleet::uplinks(int count) const
{
    QList<QByteArray> bodies;
    bodies.reserve(count);
    for (int i = 0; i < count; ++i)
        bodies << uplink(i);
    return bodies;
}

// With 1,000 devices, serial 2500 comes from firstModem + 500 with iterator 1 + 2 = 3. The
// iterator runs from 1 to 31 and then starts again at 1, never taking 0. devices must not be zero.
QByteArray KeyedFleet::uplink(int serial) const
{
    const quint32 modem = firstModem + static_cast<quint32>(serial) % devices;
    const int iterator = 1 + (serial / static_cast<int>(devices)) % 31;
    // The serial fills the first four bytes, lowest byte first, and the other four stay zero: 2500
    // begins C4 09 00 00.
    QByteArray plain(8, '\0');
    for (int k = 0; k < 4; ++k)
        plain[k] = static_cast<char>(serial >> (8 * k));
    // The checksum is taken over the plain payload, not the encrypted one, and the time is that of
    // building the message, not of publishing it.
    return stationsim::jsonUplinkD(modem, station, stationsim::headerFlags(false, false, false, iterator),
                                   stationsim::rev4Cipher(plain, &kKey), stationsim::crc8maxim(plain),
                                   stationsim::nowSeconds());
}

int KeyedFleet::serialOf(const QByteArray& ulAppJson)
{
    const QByteArray plain =
        QByteArray::fromHex(QJsonDocument::fromJson(ulAppJson).object().value("payload").toString().toLatin1());
    // Invalid JSON, a missing payload and one that is too short all end here, since each decodes
    // to fewer than four bytes.
    if (plain.size() < 4)
        return -1;
    int serial = 0;
    // The quint8 step prevents sign extension: a byte such as C4 would otherwise turn negative and
    // set all the higher bits of the serial.
    for (int k = 0; k < 4; ++k)
        serial |= int(quint8(plain[k])) << (8 * k);
    return serial;
}
