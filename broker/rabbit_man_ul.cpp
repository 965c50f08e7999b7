#include "rabbit_man_ul.h"

#include "json_duplicate_keys.h"
#include "json_top_level.h"
#include "logger.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaMethod>
#include <QPointer>
#include <algorithm>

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

void rabbit_man_ul::acknowledgeWhenStored()
{
    ackWhenStored_ = true;
}

void rabbit_man_ul::setPrefetch(int count)
{
    prefetch_ = qBound(1, count, 65535);
}

QString rabbit_man_ul::queueNameFor(const QString& base, int instances, int instanceId)
{
    if (instances <= 1)
        return base;
    return base + QStringLiteral("_%1_from_%2").arg(instanceId).arg(instances);
}

void rabbit_man_ul::connected()
{
    // A stop() stays in force across the reconnection: the engine that asked for it has not
    // drained yet. Deliveries of the lost channel cannot be acknowledged any more.
    held_.clear();
    unacked_.clear();
    acksDueSignalled_ = false;
    declare();
    log_operator(_logger(), DEBUG) << " Rabbit_man_ul: Connected";
}

void rabbit_man_ul::disconnected()
{
    state_ = State::Down;
    pendingBinds_.clear();
    held_.clear(); // unacknowledged, so the broker delivers them again
    unacked_.clear(); // the same: their tags die with the channel
    acksDueSignalled_ = false;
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
    // Consumes also while stopped: the deliveries are then held until start().
    log_operator(_logger(), DEBUG) << "Rabbit consume";
    client_.setQos(quint16(prefetch_));
    client_.consume(queueName_);
    state_ = State::Consuming;
}

void rabbit_man_ul::start()
{
    log_operator(_logger(), DEBUG) << "Rabbit consume";
    stopped_ = false;
    // Already consuming: only the prefetch is sent again, never a second consumer. Otherwise the
    // running declaration chain (or the next connection) consumes by itself.
    if (state_ == State::Consuming)
        client_.setQos(quint16(prefetch_));
    deliverHeld();
}

void rabbit_man_ul::stop()
{
    // The consumer is not cancelled: the broker deletes an auto-delete queue with its last
    // consumer, and the messages still in it with it. Deliveries are held instead.
    log_operator(_logger(), DEBUG) << "Rabbit cancel";
    stopped_ = true;
}

void rabbit_man_ul::pause_for_storage()
{
    if (!storagePaused_)
        log_operator(_logger(), WARNING) << "Rabbit_man_ul: storage refuses writes, holding station messages";
    storagePaused_ = true;
}

void rabbit_man_ul::hold_for_replies()
{
    repliesHeld_ = true;
}

void rabbit_man_ul::resume_for_replies()
{
    repliesHeld_ = false;
    deliverHeld();
}

void rabbit_man_ul::resume_for_storage()
{
    if (storagePaused_)
        log_operator(_logger(), WARNING) << "Rabbit_man_ul: storage writes again, taking station messages";
    storagePaused_ = false;
    deliverHeld();
}

int rabbit_man_ul::acknowledgementsDueAt() const
{
    return std::max(1, std::min(prefetch_ / 2, kAcknowledgementBatch));
}

void rabbit_man_ul::acknowledge_up_to(quint64 sequence)
{
    const Unacked* last = nullptr;
    Unacked taken{};
    while (!unacked_.empty() && unacked_.front().sequence <= sequence) {
        taken = unacked_.front();
        last = &taken;
        unacked_.pop_front();
    }
    if (!last)
        return;
    // One frame for the lot; a tag of a lost channel is dropped by the client (the broker
    // has requeued those messages already).
    client_.ack(last->deliveryTag, last->generation, true);
    acksDueSignalled_ = false;
    // What arrived during that commit is stored at once, not after the next delivery: the
    // broker, busy with the acknowledgement, may send none for tens of milliseconds.
    signalAcknowledgementsDueIfWaiting();
}

void rabbit_man_ul::bind(const QString& exchangeName, const QString& key)
{
    client_.bindQueue(queueName_, exchangeName, key);
}

void rabbit_man_ul::consumeCancelled(const QString& queue)
{
    // The consumer never cancels itself, so this is the broker (its queue was deleted): the
    // queue is declared again. Deliveries held meanwhile stay held for start().
    if (queue != queueName_ || state_ != State::Consuming)
        return;
    log_operator(_logger(), WARNING) << " Rabbit_man_ul: consumer of " << queueName_
                                     << " cancelled by the broker, declaring the queue again";
    declare();
}

void rabbit_man_ul::messageReceived(const AmqpDelivery& delivery)
{
    held_.push_back(delivery);
    deliverHeld();
}

void rabbit_man_ul::deliverHeld()
{
    if (delivering_ || holding())
        return;
    delivering_ = true;
    const QPointer<rabbit_man_ul> self(this);
    struct Rearm {
        rabbit_man_ul* consumer;
        const QPointer<rabbit_man_ul>& self;
        ~Rearm()
        {
            if (!self)
                return; // a receiver destroyed the consumer
            consumer->delivering_ = false;
            // A receiver threw: the deliveries still held go out on the next turn of the loop.
            if (!consumer->holding() && !consumer->held_.empty())
                QMetaObject::invokeMethod(consumer, [c = consumer] { c->deliverHeld(); }, Qt::QueuedConnection);
        }
    } rearm{this, self};
    while (self && !holding() && !held_.empty()) {
        const AmqpDelivery delivery = std::move(held_.front());
        held_.pop_front();
        // One of a lost channel: its acknowledgement cannot be sent and the broker delivers it
        // again, so signalling it now would only signal it twice.
        if (delivery.generation != client_.generation())
            continue;
        deliver(delivery);
    }
}

void rabbit_man_ul::deliver(const AmqpDelivery& delivery)
{
    if (ackWhenStored_)
        return deliverWhenStored(delivery);
    // Acknowledged on every way out, a throwing receiver included: an unacknowledged message
    // would hold one of the 200 prefetch slots until the channel closes.
    struct AckOnExit {
        AmqpClient& client;
        const AmqpDelivery& delivery;
        ~AckOnExit() { client.ack(delivery); }
    } ackOnExit{client_, delivery};
    emitReceived(delivery);
}

void rabbit_man_ul::deliverWhenStored(const AmqpDelivery& delivery)
{
    const quint64 sequence = ++lastSequence_;
    unacked_.push_back({sequence, delivery.deliveryTag, delivery.generation});
    emit delivery_received(delivery.body, StationDelivery{sequence, delivery.redelivered});
    emitReceived(delivery);
    signalAcknowledgementsDueIfWaiting();
}

void rabbit_man_ul::signalAcknowledgementsDueIfWaiting()
{
    if (!acksDueSignalled_ && int(unacked_.size()) >= acknowledgementsDueAt()) {
        acksDueSignalled_ = true;
        emit acknowledgements_due();
    }
}

void rabbit_man_ul::emitReceived(const AmqpDelivery& delivery)
{
    emit delivered(delivery);
    emit data_received(delivery.body);

    // The JSON form is built only for someone who listens; a repeated object key keeps its
    // last value, without Qt's leak on such bodies (bodies come from outside).
    static const QMetaMethod jsonSignal = QMetaMethod::fromSignal(&rabbit_man_ul::msg_received);
    if (!isSignalConnected(jsonSignal))
        return;
    if (maxJsonBytes_ > 0 && delivery.body.size() > maxJsonBytes_) {
        log_operator(_logger(), WARNING) << "Rabbit_man_ul: message of " << delivery.body.size() << " bytes on "
                                         << queueName_ << " dropped unread, above the maximum of " << maxJsonBytes_
                                         << " bytes";
        return;
    }
    json_message read = readJson(delivery, queueName_);
    switch (read.kind) {
    case json_message::object: emit msg_received(read.message); break;
    case json_message::faulty: emit msg_faulty(read.message, read.fault); break;
    case json_message::too_deep: emit msg_too_deep(read.message); break;
    case json_message::unread: break;
    }
}

rabbit_man_ul::json_message rabbit_man_ul::readJson(const AmqpDelivery& delivery, const QString& queue)
{
    json_message read;
    QJsonParseError error;
    std::optional<codec_json::text_fault> fault;
    {
        const QJsonDocument doc = codec_json::parseRequest(delivery.body, &error, &fault);
        if (error.error == QJsonParseError::DeepNesting)
            return readTooDeep(delivery, queue);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            log_operator(_logger(), WARNING)
                << "Rabbit_man_ul: message of " << delivery.body.size() << " bytes on " << queue
                << " dropped: not a JSON object ("
                << (error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("another JSON value"))
                << " at byte " << error.offset << ")";
            return read;
        }
        read.message = doc.object();
    }
    // The document is gone, so the two members go into the object in place instead of into a
    // copy of every value the body held.
    read.message.insert(QStringLiteral("exchangeName"), delivery.exchange);
    read.message.insert(QStringLiteral("routingKey"), delivery.routingKey);
    if (fault) {
        read.kind = json_message::faulty;
        read.fault = *fault;
    } else {
        read.kind = json_message::object;
    }
    return read;
}

rabbit_man_ul::json_message rabbit_man_ul::readTooDeep(const AmqpDelivery& delivery, const QString& queue)
{
    json_message read;
    std::optional<QJsonObject> members = codec_json::plainTopLevelMembers(delivery.body);
    log_operator(_logger(), WARNING) << "Rabbit_man_ul: message of " << delivery.body.size() << " bytes on " << queue
                                     << " nested deeper than " << codec_json::kMaxJsonDepth << " levels"
                                     << (members ? ", only its top level read" : ", dropped");
    if (!members)
        return read;
    members->insert(QStringLiteral("exchangeName"), delivery.exchange);
    members->insert(QStringLiteral("routingKey"), delivery.routingKey);
    read.kind = json_message::too_deep;
    read.message = *members;
    return read;
}
