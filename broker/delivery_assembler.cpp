/*
 * Builds one message from the frames of a channel. begin copies the routing data and arms the
 * assembler, feed takes the header and then body frames until the announced size is reached, and
 * finish hands the record over and disarms it. One delivery is held at a time: a begin before the
 * last one is complete drops what was gathered.
 */
#include "delivery_assembler.h"

#include "amqp_field_table.h"

namespace tarvex::broker::detail {

void DeliveryAssembler::begin(amqp_channel_t channel, const amqp_basic_deliver_t& deliver, const QString& queue,
                              quint64 generation)
{
    pending_ = AmqpDelivery();
    pending_.deliveryTag = deliver.delivery_tag;
    pending_.generation = generation;
    pending_.redelivered = deliver.redelivered;
    pending_.exchange = text(deliver.exchange);
    pending_.routingKey = text(deliver.routing_key);
    pending_.queue = queue;
    channel_ = channel;
    assembling_ = true;
    awaitingHeader_ = true;
}

std::optional<AmqpDelivery> DeliveryAssembler::feed(const amqp_frame_t& frame)
{
    if (!assembling_ || frame.channel != channel_)
        return std::nullopt;
    if (frame.frame_type == AMQP_FRAME_HEADER && awaitingHeader_) {
        awaitingHeader_ = false;
        remaining_ = frame.payload.properties.body_size;
        auto* p = static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded);
        if (p && (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG))
            pending_.contentType = bytes(p->content_type);
        pending_.body.reserve(int(remaining_));
        // An empty message has no body frames, so its header alone completes it.
        return remaining_ == 0 ? finish() : std::nullopt;
    }
    if (frame.frame_type == AMQP_FRAME_BODY && !awaitingHeader_) {
        const amqp_bytes_t& part = frame.payload.body_fragment;
        pending_.body.append(static_cast<const char*>(part.bytes), int(part.len));
        // The count is unsigned, and this test keeps a fragment longer than the remainder from
        // wrapping it round. With 10 bytes left, a part of 4 leaves 6, and a part of 10 or more
        // ends the message.
        remaining_ = part.len >= remaining_ ? 0 : remaining_ - part.len;
        return remaining_ == 0 ? finish() : std::nullopt;
    }
    return std::nullopt;
}

void DeliveryAssembler::reset()
{
    assembling_ = false;
    pending_ = AmqpDelivery();
}

std::optional<AmqpDelivery> DeliveryAssembler::finish()
{
    assembling_ = false;
    AmqpDelivery done = std::move(pending_);
    pending_ = AmqpDelivery();
    return done;
}

} // namespace tarvex::broker::detail
