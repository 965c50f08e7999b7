#pragma once
// Keyed revision-4 devices (always listening) with one API client each, and the station
// uplinks they send, for the benchmarks that follow uplinks out to API clients' queues.
// Uplink number `serial` comes from device serial % devices, its iterator one higher each
// round through the fleet, and its plain payload carries the serial (so a client's copy
// tells which publication it was).
#include <QByteArray>
#include <QList>
#include <QString>

class BenchAmqp;

struct KeyedFleet {
    quint32 firstModem = 0;
    quint32 devices = 0;
    quint32 station = 0;

    QByteArray apiKey(quint32 index) const;
    // Stores the devices and their clients in the server's database file (schema made).
    void store(const QString& databaseFile) const;
    // Stores an administrator client with `apiKey` after the fleet's clients, the `nth` of them.
    void storeAdministrator(const QString& databaseFile, const QByteArray& apiKey, int nth = 0) const;
    // Declares `count` queues named PREFIX0… and binds every client's keys on `apiExchange`
    // to one of them in turn, as a client's own queue is bound; returns their names.
    QList<QByteArray> bindClientQueues(BenchAmqp& amqp, const QByteArray& apiExchange, const QByteArray& prefix,
                                       int count) const;
    QByteArray uplink(int serial) const;
    // Uplinks 0 to count - 1, built before any clock runs.
    QList<QByteArray> uplinks(int count) const;
    // The serial in a client's "ul_app" message (its "payload", hex); -1 when it holds none.
    static int serialOf(const QByteArray& ulAppJson);
};
