#pragma once
// The running server as its clients reach it: the command API over the broker, the HTTP
// API through curl, the device publisher's exchange with a queue of the test's own, and
// the test base station's side of the broker (StationLink). Devices and clients are stored
// between a first run, which makes the schema, and the run under test.
#include "client_routes.h"
#include "station_link.h"

#include <QJsonArray>
#include <functional>
#include <utility>

class ServerWithClients : public stationlink::StationLink, protected ClientRoutes {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the schema, lets `store` fill the database, then starts the run under test and
    // waits until both APIs and the station link answer.
    void startWith(const std::function<void(SqliteFile&)>& store);
    // A setting of [GENERAL_SETTINGS] for the runs started after it.
    void setGeneral(const QString& key, const QString& value);

    // Stops the run under test (SIGTERM, or SIGKILL for a crash), starts it again on the same
    // files and waits until both APIs answer.
    void restart(bool crash);

    // A command over the broker; the reply to it (by its "cmd_id", set here).
    QJsonObject call(QJsonObject request, int timeoutMs = 30000);
    // Publishes a command without waiting; its reply comes under `cmdId`.
    void send(QJsonObject request, const QString& cmdId);
    // The reply to `cmdId`; replies to other commands read meanwhile are kept for their turn.
    std::optional<QJsonObject> reply(const QString& cmdId, int timeoutMs = 30000);

    // One HTTP request with curl, run to its end: the status and the body.
    std::pair<int, QByteArray> http(const QString& method, const QString& pathAndQuery, const QByteArray& body = {});
    // The same, started and left running (read it with httpResult).
    std::unique_ptr<QProcess> startHttp(const QString& method, const QString& pathAndQuery, const QByteArray& body);
    static std::pair<int, QByteArray> httpResult(QProcess& curl);

    // The next message of the device publisher with `routingKey`, parsed.
    std::optional<QJsonObject> nextPublication(const QString& routingKey, int timeoutMs = 20000);

    TarvexRun run;
    // The settings SetUp wrote; a test may change them and write them again before it starts.
    TarvexRun::Ini ini;
    quint16 httpPort = 0;

private:
    bool brokerApiAnswers();
    bool stationLinkAnswers();
    int nextCmd = 0;
    QList<QJsonObject> otherReplies;
};
