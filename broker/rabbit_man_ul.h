#pragma once
// One broker consumer with a connection of its own: on every connection it declares its
// queue, binds it one binding at a time, sets a prefetch of 200 and consumes with manual
// acknowledgement. Each message is signalled to the receivers and acknowledged after they
// have returned, whatever they did, also when one of them throws.
// With several server instances the queue name gets the suffix "_<instance>_from_<count>".
//
// stop()/start() (the engine's back-pressure) never cancel the consumer: cancelling the last
// consumer of an auto-delete queue makes the broker delete the queue with every message still
// in it. While stopped the consumer stays registered and the deliveries that still arrive (at
// most the prefetch, since none is acknowledged) are held, in order and unacknowledged;
// start() signals them in order and then resumes. The stopped state survives a reconnection;
// the held deliveries of the lost channel are dropped unacknowledged (the broker redelivers).
#include "amqp_client.h"
#include "settings_records.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <deque>

class rabbit_man_ul : public QObject {
    Q_OBJECT
public:
    // Consumes right after the declaration; binds nothing itself (the user binds on
    // `signal_queueDeclared`).
    rabbit_man_ul(QString url, QString queue, QString vhost, int instances, int instanceId, bool autoDelete);
    // The queue, durability and bindings of one settings group; consumes after the last binding.
    rabbit_man_ul(const ampq_api_settings& settings, int instances, int instanceId);
    ~rabbit_man_ul() override;

    static QString queueNameFor(const QString& base, int instances, int instanceId);
    const QString& queueName() const { return queueName_; }
    // A consumer is registered on the current connection (also while stopped).
    bool isConsuming() const { return state_ == State::Consuming; }
    // stop() was the last of stop()/start(): nothing is signalled.
    bool isStopped() const { return stopped_; }
    // Deliveries waiting for start().
    int heldCount() const { return int(held_.size()); }
    tarvex::broker::AmqpClient& client() { return client_; }

    static constexpr quint16 kPrefetch = 200;
    static constexpr int kWriteTimeoutMs = 5000;

signals:
    void data_received(const QByteArray& body);
    void msg_received(const QJsonObject& message);
    void signal_queueDeclared();

public slots:
    void stop();
    void start();
    void bind(const QString& exchangeName, const QString& key);

private slots:
    void connected();
    void disconnected();
    void queueDeclared(const QString& queue);
    void queueBound(const QString& queue, const QString& exchange, const QString& routingKey);
    void consumeCancelled(const QString& queue);
    void messageReceived(const tarvex::broker::AmqpDelivery& delivery);

private:
    enum class State { Down, Declaring, Binding, Consuming };

    void declare();
    void bindNext();
    void beginConsume();
    // Signals the held deliveries in order until none is left or stop() is called.
    void deliverHeld();
    void deliver(const tarvex::broker::AmqpDelivery& delivery);

    tarvex::broker::AmqpClient client_;
    QString url_;
    QString queueName_;
    QString vhost_;
    bool autoDelete_;
    bool bindChain_ = false;
    QList<QPair<QString, QString>> binds_;
    QList<QPair<QString, QString>> pendingBinds_;
    State state_ = State::Down;
    bool stopped_ = false;
    bool delivering_ = false; // deliverHeld() is running (a receiver may re-enter)
    std::deque<tarvex::broker::AmqpDelivery> held_;
};
