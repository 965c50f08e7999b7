#pragma once
// Two instances of the real server on one SQLite file and one broker, as an operator runs them
// with `-i 2 -n 0` and `-i 2 -n 1`: each with its own working directory, logs and HTTP port,
// both with the same broker sections (each instance's queues get its own suffix), the device
// publisher's exchange with a queue of the test's own, and the test base station's side of the
// broker (StationLink). Records and clients are stored between a first run of instance 0,
// which makes the schema, and the run under test.
#include "client_routes.h"
#include "station_link.h"

#include <QJsonArray>
#include <QProcess>
#include <array>
#include <functional>
#include <utility>

class TwoInstances : public stationlink::StationLink, protected ClientRoutes {
protected:
    static constexpr int kInstances = 2;

    void SetUp() override;
    void TearDown() override;

    // Makes the schema, lets `store` fill the file, then starts both instances and waits until
    // each answers over both APIs.
    void startWith(const std::function<void(SqliteFile&)>& store);

    // Publishes a command over the broker without waiting; its replies come under `cmdId`.
    void send(QJsonObject request, const QString& cmdId);
    // Every reply to `cmdId` that came within `waitMs` (read while waiting for others too).
    QList<QJsonObject> repliesTo(const QString& cmdId, int waitMs);
    // Waits until each listed command has at least one reply, or `timeoutMs` passes; then
    // `quietMs` more for any second reply. Replies by command id.
    QMap<QString, QList<QJsonObject>> collectReplies(const QStringList& cmdIds, int timeoutMs, int quietMs);

    // One HTTP request to instance `instance` with curl: the status and the body.
    std::pair<int, QByteArray> http(int instance, const QString& method, const QString& pathAndQuery,
                                    const QByteArray& body = {});

    // The next message of the device publisher with `routingKey`, parsed.
    std::optional<QJsonObject> nextPublication(const QString& routingKey, int timeoutMs = 20000);

    // The shared database file, as the test reads it beside the servers.
    QString databaseFile() const { return runs[0].path("tarvex.db3"); }

    std::array<TarvexRun, kInstances> runs;
    std::array<quint16, kInstances> httpPorts{};

private:
    void readReplies(int waitMs);
    bool answersOverTheBroker(int instance);

    QList<QJsonObject> replies; // every reply read so far, in arrival order
};
