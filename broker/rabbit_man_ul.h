#pragma once
// One broker consumer with a connection of its own: on every connection it declares its
// queue, binds it one binding at a time, sets a prefetch of 200 and consumes with manual
// acknowledgement. Each message is signalled to the receivers and acknowledged after they
// have returned, whatever they did, also when one of them throws.
// With several server instances the queue name gets the suffix "_<instance>_from_<count>".
#include "amqp_client.h"
#include "settings_records.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>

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
    bool isConsuming() const { return state_ == State::Consuming; }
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
    enum class State { Down, Declaring, Binding, Consuming, Stopped };

    void declare();
    void bindNext();
    void beginConsume();

    tarvex::broker::AmqpClient client_;
    QString url_;
    QString queueName_;
    QString vhost_;
    bool autoDelete_;
    bool bindChain_ = false;
    QList<QPair<QString, QString>> binds_;
    QList<QPair<QString, QString>> pendingBinds_;
    State state_ = State::Down;
    bool stopRequested_ = false; // stop() came while the declaration chain was running
};
