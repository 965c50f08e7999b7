#pragma once
// Puts one delivery together from its three kinds of frames: the basic.deliver method, the
// content header (body size, properties) and as many body frames as the size needs. Frames
// of another channel, or out of order, are ignored.
#include "amqp_types.h"

#include <amqp.h>
#include <optional>

namespace tarvex::broker::detail {

class DeliveryAssembler {
public:
    // A basic.deliver on `channel`; `queue` is the queue of its consumer, `generation` the channel's.
    void begin(amqp_channel_t channel, const amqp_basic_deliver_t& deliver, const QString& queue, quint64 generation);
    // Feeds a header or body frame; returns the delivery once its last byte is in.
    std::optional<AmqpDelivery> feed(const amqp_frame_t& frame);
    void reset();

private:
    std::optional<AmqpDelivery> finish();

    bool assembling_ = false;
    bool awaitingHeader_ = false;
    amqp_channel_t channel_ = 0;
    quint64 remaining_ = 0;
    AmqpDelivery pending_;
};

} // namespace tarvex::broker::detail
