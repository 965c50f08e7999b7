/*
 * Keeps two maps in step, queue to consumer tag and tag to queue, and turns content frames into
 * Delivery events. Starting and cancelling are synchronous calls judged by the connection's
 * checkReply(), and the maps change only after the broker has agreed. An incoming delivery is
 * opened by deliveryBegins() and then fed by contentFrame() until the assembler hands back a whole
 * one.
 */
#include "amqp_consumers.h"

#include "amqp_field_table.h"
#include "logger.h"

namespace tarvex::broker::detail {

AmqpConsumers::AmqpConsumers(AmqpConnection& connection, EventOutbox& events)
    : connection_(connection), events_(events)
{
}

void AmqpConsumers::consume(const QString& queue)
{
    // One consumer per queue and channel: asking again only confirms the one there is.
    if (consumerByQueue_.count(queue)) {
        events_.add(Event::ConsumeStarted, connection_.generation(), queue);
        return;
    }
    const QByteArray q = queue.toUtf8();
    // The empty tag lets the broker choose one. The flags 1, 0, 0 stand for no-local on, no-ack
    // off and exclusive off, so deliveries have to be acknowledged.
    amqp_basic_consume_ok_t* ok = amqp_basic_consume(connection_.state(), connection_.channel(), view(q),
                                                     amqp_empty_bytes, 1, 0, 0, amqp_empty_table);
    if (!connection_.checkReply("starting a consumer") || !ok)
        return;
    const QString tag = text(ok->consumer_tag);
    consumerByQueue_[queue] = tag;
    queueByConsumer_[tag] = queue;
    events_.add(Event::ConsumeStarted, connection_.generation(), queue);
}

void AmqpConsumers::cancel(const QString& queue)
{
    auto it = consumerByQueue_.find(queue);
    if (it == consumerByQueue_.end())
        return;
    const QString tag = it->second;
    const QByteArray t = tag.toUtf8();
    amqp_basic_cancel(connection_.state(), connection_.channel(), view(t));
    if (!connection_.checkReply("cancelling a consumer"))
        return;
    consumerByQueue_.erase(queue);
    queueByConsumer_.erase(tag);
    events_.add(Event::ConsumeCancelled, connection_.generation(), queue);
}

void AmqpConsumers::deliveryBegins(amqp_channel_t channel, const amqp_basic_deliver_t& deliver)
{
    if (channel != connection_.channel() || !connection_.channelOpen())
        return;
    // A delivery read after its consumer was cancelled finds no tag; it is still assembled, with
    // an empty queue name.
    auto q = queueByConsumer_.find(text(deliver.consumer_tag));
    assembler_.begin(channel, deliver, q != queueByConsumer_.end() ? q->second : QString(),
                     connection_.generation());
}

void AmqpConsumers::contentFrame(const amqp_frame_t& frame)
{
    if (std::optional<AmqpDelivery> done = assembler_.feed(frame)) {
        Event e;
        e.kind = Event::Delivery;
        e.generation = done->generation;
        e.delivery = std::move(*done);
        events_.add(std::move(e));
    }
}

void AmqpConsumers::cancelledByBroker(const amqp_basic_cancel_t& cancel)
{
    const QString tag = text(cancel.consumer_tag);
    auto q = queueByConsumer_.find(tag);
    // The tag may be gone already, for instance after our own cancel().
    if (q == queueByConsumer_.end())
        return;
    // Copied, because erasing `q` destroys the string it refers to.
    const QString queue = q->second;
    queueByConsumer_.erase(q);
    consumerByQueue_.erase(queue);
    log_operator(_logger(), WARNING) << connection_.name() << ": the broker cancelled the consumer of queue " << queue;
    events_.add(Event::ConsumeCancelled, connection_.generation(), queue);
}

// Queues no ConsumeCancelled events, however many consumers there were.
void AmqpConsumers::reset()
{
    consumerByQueue_.clear();
    queueByConsumer_.clear();
    assembler_.reset();
}

} // namespace tarvex::broker::detail
