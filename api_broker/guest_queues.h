#pragma once
// The clients' guest queues of one command-API connection, made through the connection's
// own broker client (one channel). Operations run one at a time on the client's thread; each
// carries its own queue, keys and binding, so two requests never mix. An operation is
//   [delete, when this connection declared the queue before] → declare (durable,
//   "x-max-length", "x-expires" in ms as a 64-bit integer) → one binding per routing key
// and its promise is fulfilled when the broker has confirmed every step. A channel error
// (the broker refused a step) or a lost connection during the operation, or its time-out,
// rejects it; the next operation waits for the client to be connected again. A step the
// client refused to send (a name over AMQP's limits) rejects it at once.
//
// Per api key (a queue's key is the first of its keys, the one in its name), `per_key` bounds
// two things, so a burst of one client costs the broker and this object a bounded amount:
// - queue names: those this connection made for the key in this run, and those asked for and
//   not settled yet. A request for one of them replaces that queue and counts once; a new name
//   over the bound is refused. Administrators' keys are bounded alike: their queues take
//   everyone's traffic. AMQP cannot list queues, so a restart starts the count afresh.
// - requests waiting or under way; one more is refused.
// Keys take turns (guest_queue_turns.h): a burst of one key holds another key's request for
// at most one operation of each key with work waiting, never for the whole burst.
// Refused at once, without touching the broker: quiet mode, no exchange to bind to, a client
// that is not connected (unless it is only opening again the channel that a refusal of the
// broker closed), and the two bounds above.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <map>
#include <memory>

#include "guest_queue_request.h"
#include "guest_queue_turns.h"
#include "promise.h"

namespace tarvex::broker {
class AmqpClient;
}

class guest_queues : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    // `per_key`: the bound on one key's queue names and on its requests (below 1 counts as 1).
    guest_queues(tarvex::broker::AmqpClient& client, QString exchange, bool quiet, int per_key,
                 QObject* parent = nullptr);
    ~guest_queues() override;

    // Thread of the client only.
    tarvex::Promise<void> create(const guest_queue_request& request);
    // Longest time one operation may take once it is under way.
    void setTimeoutMs(int ms) { timeout_ms = ms; }

private slots:
    void onConnected();
    void onDisconnected();
    void onDeleted(const QString& queue);
    void onDeclared(const QString& queue);
    void onBound(const QString& queue, const QString& exchange, const QString& routing_key);
    void onServerError(int code, const QString& text);
    void onRefused(const QString& queue, const QString& why);
    void onTimeout();

private:
    struct operation;

    // Why `op` is refused before it reaches the broker: a bound of its key is reached. Empty
    // when it may go on.
    QString overBound(const operation& op) const;
    void startNext();
    void begin();
    void declare();
    void bind();
    void finish(std::exception_ptr error = nullptr);
    void refuseCurrent(const QString& why);

    tarvex::broker::AmqpClient& client;
    QString exchange;
    bool quiet;
    int per_key;
    int timeout_ms = kDefaultTimeoutMs;
    guest_queue_turns<std::shared_ptr<operation>> waiting;
    std::shared_ptr<operation> current;
    // Per key, the queues this connection declared in this run: a new request replaces them.
    std::map<QString, QSet<QString>> declared_here;
    QTimer timer;
    bool channel_broken = false; // a channel error until the client is connected again
};
