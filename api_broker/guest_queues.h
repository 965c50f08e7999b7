#pragma once
// The clients' guest queues of one command-API connection, made through the connection's
// own broker client (one channel). Operations run one at a time, in the order they were
// asked for, on the client's thread; each carries its own queue, keys and binding, so two
// requests never mix. An operation is
//   [delete, when this connection declared the queue before] → declare (durable,
//   "x-max-length", "x-expires" in ms as a 64-bit integer) → one binding per routing key
// and its promise is fulfilled when the broker has confirmed every step. A channel error
// (the broker refused a step) or a lost connection during the operation, or its time-out,
// rejects it; the next operation waits for the client to be connected again. A step the
// client refused to send (a name over AMQP's limits) rejects it at once.
// Refused at once, without touching the broker: quiet mode, no exchange to bind to, and a
// client that is not connected.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <memory>

#include "guest_queue_request.h"
#include "promise.h"

namespace tarvex::broker {
class AmqpClient;
}

class guest_queues : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 30000;

    guest_queues(tarvex::broker::AmqpClient& client, QString exchange, bool quiet, QObject* parent = nullptr);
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

    void startNext();
    void begin();
    void declare();
    void bind();
    void finish(std::exception_ptr error = nullptr);
    void refuseCurrent(const QString& why);

    tarvex::broker::AmqpClient& client;
    QString exchange;
    bool quiet;
    int timeout_ms = kDefaultTimeoutMs;
    std::deque<std::shared_ptr<operation>> waiting;
    std::shared_ptr<operation> current;
    QSet<QString> declared_here; // queues this connection declared: a new request replaces them
    QTimer timer;
    bool channel_broken = false; // a channel error until the client is connected again
};
