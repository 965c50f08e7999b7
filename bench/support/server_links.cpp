/*
 * Prepares the broker and the settings for a server under test and waits until it responds.
 * declareQueues() comes before the server starts and waitForServer() after it, since the latter
 * listens on the queues the former made. Commands carry the reply queue's name as sender, which is
 * how their answers are recognised.
 */
#include "server_links.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTextStream>

#include "bench_amqp.h"
#include "queue_counter.h"
#include "station_sim.h"

// The id is sent as a JSON string, not a number: id 5 becomes "5".
QByteArray ServerLinks::command(const char* type, const QJsonObject& data, int id) const
{
    return QJsonDocument(QJsonObject{{"msg_type", type}, {"sender", QString::fromLatin1(replies)},
                                     {"cmd_id", QString::number(id)}, {"data", data}})
        .toJson(QJsonDocument::Compact);
}

// Only returns the text; the caller has to save it. Both links use the same broker URL, and the
// log, database and backup paths all lie under dir.
QString ServerLinks::ini(const QString& dir, const QByteArray& uplinkQueue, const QByteArray& commandQueue,
                        const char* logLevel) const
{
    const QString url = qEnvironmentVariable("TARVEX_BENCH_AMQP_URL");
    QString ini;
    QTextStream(&ini) << "[GENERAL_SETTINGS]\nLOG_FILE_PATH=" << dir << "/main.log\nVANTRI_LOG_FILE_PATH=" << dir
                      << "/vantri.log\nLOG_LEVEL=" << logLevel << "\nHTTP_PORT=0\n"
                      << "[AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_EXCHANGE=" << stationExchange
                      << "\nR_QUEUE_NAME=" << uplinkQueue << "\nR_QUEUE_BIND=uplink.#\n"
                      // Acknowledged after storage: the window bounds the rate (bench/e2e/README.md);
                      // left out, the server's own default.
                      << (qEnvironmentVariableIsSet("TARVEX_BENCH_PREFETCH")
                              ? "PREFETCH=" + qEnvironmentVariable("TARVEX_BENCH_PREFETCH") + "\n"
                              : QString())
                      << "[API_AMQP_SETTINGS]\nR_LOGIN=" << url << "\nR_VHOST=/\nR_EXCHANGE=" << apiExchange
                      << "\nR_QUEUE_NAME=" << commandQueue << "\nR_QUEUE_BIND=" << commandKey << "\n"
                      << "[SQLITE_CONNECTION]\nDATABASE=" << dir << "/tarvex.db3\nBACKUP_FILE=" << dir << "/backup.db3\n";
    return ini;
}

void ServerLinks::declareQueues(BenchAmqp& setup, const QByteArray& relayQueue) const
{
    // Only the API exchange is declared here. The station exchange must already exist, because the
    // broker refuses a binding to a missing one and that ends the program.
    setup.declareExchange(apiExchange);
    for (const QByteArray& q : {replies, stationAnswers, relayQueue})
        setup.declareQueue(q);
    // The queue's name doubles as its routing key, so an answer sent to a command's sender lands
    // in this queue.
    setup.bind(replies, apiExchange, replies);
    setup.bind(stationAnswers, stationExchange, "station_hb." + QByteArray::number(station));
    setup.bind(relayQueue, stationExchange, "relay.#");
}

void ServerLinks::waitForServer(const QUrl& url) const
{
    BenchAmqp amqp(url);
    BenchAmqp answers(url);
    answers.consume({stationAnswers, replies}, QueueCounter::kPrefetch);
    bool stationUp = false, apiUp = false;
    // Repeats because messages published before the server has bound its queues are dropped. Each
    // round sends only to the link that has not answered yet, and there are at most 60 rounds.
    for (int attempt = 0; attempt < 60 && !(stationUp && apiUp); ++attempt) {
        if (!stationUp)
            amqp.publish(stationExchange, uplinkKey, stationsim::jsonHeartbeat(station, QDateTime::currentSecsSinceEpoch()));
        if (!apiUp)
            amqp.publish(apiExchange, commandKey, command("bench_ready", QJsonObject(), 0));
        // Reads until a full second passes with no message, so answers to earlier attempts are
        // taken off the queues as well. The routing key alone tells which link answered; the
        // content is not examined, so any reply to the command counts.
        while (const auto m = answers.nextAcked(1000)) {
            stationUp = stationUp || m->routingKey.startsWith("station_hb.");
            apiUp = apiUp || m->routingKey == replies;
        }
    }
    if (!(stationUp && apiUp))
        qFatal("the server did not answer");
}
