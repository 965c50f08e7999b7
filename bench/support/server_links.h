#pragma once
// The two broker links of the running program as a benchmark sees them: the station link
// (uplinks in, heartbeat answers and downlinks out) and the command API.
#include <QByteArray>
#include <QJsonObject>
#include <QUrl>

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
    // Until the server answers the station's heartbeat and a command: both its links run.
    // Ends the benchmark when it does not within a minute.
    void waitForServer(const QUrl& url) const;
};
