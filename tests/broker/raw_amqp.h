#pragma once
// A plain synchronous rabbitmq-c connection for the tests: it checks what our client put on
// the broker (and feeds it) without going through any of our own broker code.
#include <QByteArray>
#include <QString>
#include <optional>

typedef struct amqp_connection_state_t_* amqp_connection_state_t;

struct RawMessage {
    QByteArray body;
    QString exchange;
    QString routingKey;
    QByteArray contentType;
    bool hasDeliveryMode = false;
};

class RawAmqp {
public:
    // url: "amqp://user:pass@host:port/" (plain TCP). Fails the test when it cannot connect.
    explicit RawAmqp(const QString& url, const QString& vhost = QStringLiteral("/"));
    ~RawAmqp();
    bool ok() const { return conn_ != nullptr; }

    void declareQueue(const QString& name, bool durable = false, bool autoDelete = false);
    void declareExchange(const QString& name, const QString& type = QStringLiteral("topic"));
    void bind(const QString& queue, const QString& exchange, const QString& key);
    void deleteQueue(const QString& name);
    // Messages of an existing queue ready to be delivered (not yet handed to a consumer).
    int readyCount(const QString& queue);
    void deleteExchange(const QString& name);
    void publish(const QString& exchange, const QString& key, const QByteArray& body);
    // basic.get with auto-ack; empty when the queue is empty.
    std::optional<RawMessage> get(const QString& queue);
    // Waits (processing Qt events) until a message is there or the time-out passes.
    std::optional<RawMessage> waitGet(const QString& queue, int timeoutMs = 10000);

    amqp_connection_state_t handle() { return conn_; }

private:
    bool check(const char* what);
    amqp_connection_state_t conn_ = nullptr;
};
