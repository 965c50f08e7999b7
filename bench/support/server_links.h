#pragma once
// The two broker links of the running program as a benchmark sees them: the station link
// (uplinks in, heartbeat answers and downlinks out) and the command API.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

class BenchAmqp;

struct ServerLinks {
    QByteArray stationExchange;
    QByteArray uplinkKey;       // a routing key the server's uplink queue is bound to
    quint32 station = 0;
    QByteArray stationAnswers;  // a queue bound to "station_hb.<station>"
    QByteArray apiExchange;
    QByteArray commandKey;      // a routing key the server's command queue is bound to
    QByteArray replies;         // a queue bound to this same routing key: the commands' "sender"

    // A command as API clients publish it, answered under `replies`.
    QByteArray command(const char* type, const QJsonObject& data, int id) const;
    // The program's settings file with both links on the broker of TARVEX_BENCH_AMQP_URL, its
    // uplink queue `uplinkQueue` bound to "uplink.#" and its command queue `commandQueue` bound
    // to commandKey, its logs (at `logLevel`) and database in `dir`, and a free HTTP port;
    // PREFETCH from TARVEX_BENCH_PREFETCH when set, else the server's own default.
    QString ini(const QString& dir, const QByteArray& uplinkQueue, const QByteArray& commandQueue,
                const char* logLevel) const;
    // The benchmark's own side of both links, readied before the server starts: the API
    // exchange, `replies` bound there to its own name, `stationAnswers` bound to
    // "station_hb.<station>", and `relayQueue` bound to "relay.#" for the anchor's relay.
    void declareQueues(BenchAmqp& setup, const QByteArray& relayQueue) const;
    // Until the server answers the station's heartbeat and a command: both its links run.
    // Ends the benchmark when it does not within a minute.
    void waitForServer(const QUrl& url) const;
};
