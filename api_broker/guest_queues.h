#pragma once
// The clients' guest queues of one command-API connection, made through the connection's
// own broker client. Operations run one at a time on the client's thread; each carries its
// own queue, keys and binding, so two requests never mix. An operation is
//   [delete, when this connection declared the queue before] → declare (durable,
//   "x-max-length", "x-max-length-bytes", "x-expires" in ms as a 64-bit integer) → one binding
//   per routing key
// on a channel of its own (AmqpClient::setUpQueueApart), and its promise is fulfilled when the
// broker has confirmed every step. A step the broker refuses (say the key's queue of an earlier
// run, asked again with other arguments) closes that channel only: the client's channel stays
// up, and the next key's operation goes on at once. A refusal, a lost connection during the
// operation, or its time-out rejects it; a step the client refused to send (a name over AMQP's
// limits) rejects it at once.
//
// Time-outs: an operation's time-out runs while the broker owes it an answer, from the moment
// it is sent, never while it waits for its turn or for the client's channel. Operations
// waiting for the client to be connected again wait together at most kClientWaitMs (longer
// than the client's longest delay between two tries), then are all rejected.
//
// Per api key (a queue's key is the first of its keys, the one in its name), `per_key` bounds
// two things, so a burst of one client costs the broker and this object a bounded amount:
// - queue names: those this connection made for the key in this run, and those asked for and
//   not settled yet. A request for one of them replaces that queue and counts once; a new name
//   over the bound is refused. Administrators' keys are bounded alike: their queues take
//   everyone's traffic. AMQP cannot list queues, so a restart starts the count afresh.
// - requests waiting or under way; one more is refused.
// Keys take turns (keyed_turns.h): a burst of one key holds another key's request for at most
// one operation of each key with work waiting, never for the whole burst.
// A key the broker refused several times in a row waits before its next request is tried
// (guest_refusal_backoff.h); its requests meanwhile, and those waiting when the wait began,
// are refused with the time left.
// Refused at once, without touching the broker: quiet mode, no exchange to bind to, a client
// that is not connected (unless it is only opening its channel again after the broker closed
// it), a key that waits after refusals, and the two bounds above.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <map>
#include <memory>

#include "guest_queue_request.h"
#include "guest_refusal_backoff.h"
#include "keyed_turns.h"
#include "promise.h"

namespace tarvex::broker {
class AmqpClient;
}

class guest_queues : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 30000;
    static constexpr int kClientWaitMs = 60000;

    static constexpr qint64 kDefaultMaxBytes = 268435456;

    // `per_key`: the bound on one key's queue names and on its requests (below 1 counts as 1).
    // `max_bytes`: the message bytes one queue holds at most, so a queue nobody reads costs the
    // broker a bounded amount (below 1 counts as 1).
    guest_queues(tarvex::broker::AmqpClient& client, QString exchange, bool quiet, int per_key,
                 qint64 max_bytes = kDefaultMaxBytes, QObject* parent = nullptr);
    ~guest_queues() override;

    // Thread of the client only.
    tarvex::Promise<void> create(const guest_queue_request& request);
    // Longest time the broker may take to answer one operation.
    void setTimeoutMs(int ms) { timeout_ms = ms; }
    // For tests: the longest wait for the client to be connected again.
    void setClientWaitMs(int ms) { client_wait_ms = ms; }

private slots:
    void onConnected();
    void onDisconnected();
    void onSetUp(quint64 id, const QString& queue);
    void onSetupRefused(quint64 id, int step, int code, const QString& text);
    void onServerError();
    void onTimeout();

private:
    struct operation;

    // Why `op` is refused before it reaches the broker: its key waits after refusals, or a
    // bound of its key is reached. Empty when it may go on.
    QString refusalBeforeBroker(const operation& op) const;
    QString overBound(const operation& op) const;
    QString waitingAfterRefusals(const QString& key) const;
    void startNext();
    void begin();
    // The broker refused the operation under way: the refusal counts against its key.
    void brokerRefusedCurrent(const QString& why);
    void finish(std::exception_ptr error = nullptr);
    void refuseCurrent(const QString& why);
    bool clientReady() const;

    tarvex::broker::AmqpClient& client;
    QString exchange;
    bool quiet;
    int per_key;
    qint64 max_bytes;
    int timeout_ms = kDefaultTimeoutMs;
    int client_wait_ms = kClientWaitMs;
    tarvex::keyed_turns<std::shared_ptr<operation>> waiting;
    std::shared_ptr<operation> current;
    // Per key, the queues this connection declared in this run: a new request replaces them.
    std::map<QString, QSet<QString>> declared_here;
    guest_refusal_backoff backoff;
    quint64 last_setup_id = 0;
    // The broker's answer to the operation under way, or the client's return while it waits.
    QTimer timer;
    bool channel_broken = false; // the broker closed the client's channel; it is opened again
};
