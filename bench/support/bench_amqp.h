#pragma once
// A plain synchronous rabbitmq-c connection for the benchmark's own side (load and
// measurement), independent of the server's broker code. One per thread.
#include <QByteArray>
#include <QStringList>
#include <QUrl>
#include <optional>

typedef struct amqp_connection_state_t_* amqp_connection_state_t;

struct BenchMessage {
    QByteArray routingKey;
    QByteArray body;
};

class BenchAmqp {
public:
    explicit BenchAmqp(const QUrl& url); // ends the program when the broker cannot be reached
    ~BenchAmqp();
    BenchAmqp(const BenchAmqp&) = delete;
    BenchAmqp& operator=(const BenchAmqp&) = delete;

    void declareExchange(const QByteArray& name);
    void declareQueue(const QByteArray& name);
    void deleteQueue(const QByteArray& name);
    void bind(const QByteArray& queue, const QByteArray& exchange, const QByteArray& key);
    void publish(const QByteArray& exchange, const QByteArray& key, const QByteArray& body);
    // Consumes from every queue in `queues` with at most `prefetch` unacknowledged messages.
    void consume(const QList<QByteArray>& queues, int prefetch);
    // The next delivery, acknowledged alone; empty after `timeoutMs` without one.
    std::optional<BenchMessage> nextAcked(int timeoutMs);

private:
    void check(const char* what);
    amqp_connection_state_t c_ = nullptr;
};
