#include "rabbit_man_ul.h"

#include "logger.h"

#include <QJsonDocument>
#include <QJsonParseError>

using tarvex::broker::AmqpClient;
using tarvex::broker::AmqpDelivery;

rabbit_man_ul::rabbit_man_ul(QString url, QString queue, QString vhost, int instances, int instanceId,
                             bool autoDelete)
    : client_(this), // a child, so it follows this object into another thread
      url_(std::move(url)),
      queueName_(queueNameFor(queue, instances, instanceId)),
      vhost_(std::move(vhost)),
      autoDelete_(autoDelete)
{
    connect(&client_, &AmqpClient::connected, this, &rabbit_man_ul::connected);
    connect(&client_, &AmqpClient::disconnected, this, &rabbit_man_ul::disconnected);
    connect(&client_, &AmqpClient::queueDeclared, this, &rabbit_man_ul::queueDeclared);
    connect(&client_, &AmqpClient::queueBound, this, &rabbit_man_ul::queueBound);
    connect(&client_, &AmqpClient::consumeCancelled, this, &rabbit_man_ul::consumeCancelled);
    connect(&client_, &AmqpClient::messageReceived, this, &rabbit_man_ul::messageReceived);
    client_.connectToBroker(url_, vhost_, QStringLiteral("rabbit_man_ul ") + queueName_, kWriteTimeoutMs);
}

rabbit_man_ul::rabbit_man_ul(const ampq_api_settings& settings, int instances, int instanceId)
    : rabbit_man_ul(settings.login, settings.queue_name, settings.vhost, instances, instanceId, !settings.durable)
{
    bindChain_ = true;
    binds_ = settings.binds;
}

rabbit_man_ul::~rabbit_man_ul() = default;

QString rabbit_man_ul::queueNameFor(const QString& base, int instances, int instanceId)
{
    if (instances <= 1)
        return base;
    return base + QStringLiteral("_%1_from_%2").arg(instanceId).arg(instances);
}

void rabbit_man_ul::connected()
{
    stopRequested_ = false; // a new connection always consumes again
    declare();
    log_operator(_logger(), DEBUG) << " Rabbit_man_ul: Connected";
}

void rabbit_man_ul::disconnected()
{
    state_ = State::Down;
    pendingBinds_.clear();
    log_operator(_logger(), DEBUG) << " Rabbit_man_ul: Disconnected";
}

void rabbit_man_ul::declare()
{
    state_ = State::Declaring;
    tarvex::broker::QueueDeclaration d;
    d.name = queueName_;
    d.autoDelete = autoDelete_;
    d.durable = !autoDelete_;
    client_.declareQueue(d);
}

void rabbit_man_ul::queueDeclared(const QString& queue)
{
    if (queue != queueName_ || state_ != State::Declaring)
        return;
    if (bindChain_ && !binds_.isEmpty()) {
        state_ = State::Binding;
        pendingBinds_ = binds_;
        bindNext();
    } else {
        beginConsume();
    }
    emit signal_queueDeclared();
}

void rabbit_man_ul::bindNext()
{
    const auto& next = pendingBinds_.front();
    client_.bindQueue(queueName_, next.first, next.second);
}

void rabbit_man_ul::queueBound(const QString& queue, const QString& exchange, const QString& routingKey)
{
    // Bindings the user asked for through bind() are confirmed here too; only the chain's own
    // next confirmation moves the chain.
    if (queue != queueName_ || state_ != State::Binding || pendingBinds_.isEmpty())
        return;
    if (pendingBinds_.front().first != exchange || pendingBinds_.front().second != routingKey)
        return;
    pendingBinds_.removeFirst();
    if (pendingBinds_.isEmpty())
        beginConsume();
    else
        bindNext();
}

void rabbit_man_ul::beginConsume()
{
    if (stopRequested_) {
        stopRequested_ = false;
        state_ = State::Stopped;
        return;
    }
    log_operator(_logger(), DEBUG) << "Rabbit consume";
    client_.setQos(kPrefetch);
    client_.consume(queueName_);
    state_ = State::Consuming;
}

void rabbit_man_ul::start()
{
    switch (state_) {
    case State::Down:
        return; // nothing declared yet; the connection will consume by itself
    case State::Declaring:
    case State::Binding:
        stopRequested_ = false;
        return; // consumption starts at the end of the chain
    case State::Consuming:
        // Already consuming: only the prefetch is sent again, never a second consumer.
        log_operator(_logger(), DEBUG) << "Rabbit consume";
        client_.setQos(kPrefetch);
        return;
    case State::Stopped:
        // An auto-delete queue is gone once its consumer is cancelled: declare and bind it
        // again before consuming, instead of waiting for the next reconnection.
        declare();
        return;
    }
}

void rabbit_man_ul::stop()
{
    log_operator(_logger(), DEBUG) << "Rabbit cancel";
    switch (state_) {
    case State::Consuming:
        client_.cancel(queueName_);
        state_ = State::Stopped;
        return;
    case State::Declaring:
    case State::Binding:
        stopRequested_ = true;
        return;
    case State::Down:
    case State::Stopped:
        return;
    }
}

void rabbit_man_ul::bind(const QString& exchangeName, const QString& key)
{
    client_.bindQueue(queueName_, exchangeName, key);
}

void rabbit_man_ul::consumeCancelled(const QString& queue)
{
    // Our own cancel leaves the state at Stopped. The broker cancelling a consumer we still
    // want (its queue was deleted) means the queue must be declared again.
    if (queue != queueName_ || state_ != State::Consuming)
        return;
    log_operator(_logger(), WARNING) << " Rabbit_man_ul: consumer of " << queueName_
                                     << " cancelled by the broker, declaring the queue again";
    declare();
}

void rabbit_man_ul::messageReceived(const AmqpDelivery& delivery)
{
    // Acknowledged on every way out, a throwing receiver included: an unacknowledged message
    // would hold one of the 200 prefetch slots until the channel closes.
    struct AckOnExit {
        AmqpClient& client;
        const AmqpDelivery& delivery;
        ~AckOnExit() { client.ack(delivery); }
    } ackOnExit{client_, delivery};

    emit data_received(delivery.body);

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(delivery.body, &error);
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        QJsonObject message = doc.object();
        message.insert(QStringLiteral("exchangeName"), delivery.exchange);
        message.insert(QStringLiteral("routingKey"), delivery.routingKey);
        emit msg_received(message);
    }
}
