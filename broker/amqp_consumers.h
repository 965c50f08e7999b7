#pragma once
// The consumers on the current channel and the deliveries that come to them: the queue each
// consumer tag stands for (one consumer per queue), and the delivery being put together from
// its frames. All of it belongs to one channel; reset() forgets it when the channel goes.
// I/O thread only.
#include "amqp_connection.h"
#include "amqp_event_outbox.h"
#include "delivery_assembler.h"

#include <amqp.h>
#include <map>

namespace tarvex::broker::detail {

class AmqpConsumers {
public:
    AmqpConsumers(AmqpConnection& connection, EventOutbox& events);

    // Starts consuming `queue` (or confirms the consumer there is); ConsumeStarted when it runs.
    void consume(const QString& queue);
    // Stops consuming `queue`, if it is consumed; ConsumeCancelled when done.
    void cancel(const QString& queue);

    // From the broker: a basic.deliver on `channel` opens a delivery.
    void deliveryBegins(amqp_channel_t channel, const amqp_basic_deliver_t& deliver);
    // A content header or body frame; the delivery it completes becomes a Delivery event.
    void contentFrame(const amqp_frame_t& frame);
    // The broker dropped one of our consumers (its queue was deleted, for one).
    void cancelledByBroker(const amqp_basic_cancel_t& cancel);

    void reset();

private:
    AmqpConnection& connection_;
    EventOutbox& events_;
    std::map<QString, QString> consumerByQueue_;
    std::map<QString, QString> queueByConsumer_;
    DeliveryAssembler assembler_;
};

} // namespace tarvex::broker::detail
