#include "server_links.h"

#include <QDateTime>
#include <QJsonDocument>

#include "bench_amqp.h"
#include "queue_counter.h"
#include "station_sim.h"

QByteArray ServerLinks::command(const char* type, const QJsonObject& data, int id) const
{
    return QJsonDocument(QJsonObject{{"msg_type", type}, {"sender", QString::fromLatin1(replies)},
                                     {"cmd_id", QString::number(id)}, {"data", data}})
        .toJson(QJsonDocument::Compact);
}

void ServerLinks::waitForServer(const QUrl& url) const
{
    BenchAmqp amqp(url);
    BenchAmqp answers(url);
    answers.consume({stationAnswers, replies}, QueueCounter::kPrefetch);
    bool stationUp = false, apiUp = false;
    for (int attempt = 0; attempt < 60 && !(stationUp && apiUp); ++attempt) {
        if (!stationUp)
            amqp.publish(stationExchange, uplinkKey, stationsim::jsonHeartbeat(station, QDateTime::currentSecsSinceEpoch()));
        if (!apiUp)
            amqp.publish(apiExchange, commandKey, command("bench_ready", QJsonObject(), 0));
        while (const auto m = answers.nextAcked(1000)) {
            stationUp = stationUp || m->routingKey.startsWith("station_hb.");
            apiUp = apiUp || m->routingKey == replies;
        }
    }
    if (!(stationUp && apiUp))
        qFatal("the server did not answer");
}
