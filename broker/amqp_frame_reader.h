#pragma once
// Reads what the broker sends and keeps the connection alive: waits briefly for the socket or
// for the owner's wake-up, hands deliveries and consumer cancellations to the consumers,
// answers a channel or connection close, notes when the broker blocks publishing, and takes
// the connection as lost when the broker's heartbeats stop. Reading is also what sends our own
// heartbeats when one is due. I/O thread only.
#include "amqp_connection.h"
#include "amqp_consumers.h"
#include "amqp_event_outbox.h"

#include <amqp.h>
#include <functional>

namespace tarvex::broker::detail {

class FrameReader {
public:
    // Longest idle wait, so heartbeats go out on time and a missed stop is noticed.
    static constexpr int kIdleWaitMs = 200;

    // How the reader hears from the owner while it waits.
    struct Owner {
        // Waits up to `timeoutMs` for `fd` to be readable or for the owner's commands; returns
        // `fd`'s poll events.
        std::function<short(int fd, int timeoutMs)> waitFor;
        std::function<bool()> commandsWaiting; // acknowledgements go before more frames are read
    };

    FrameReader(AmqpConnection& connection, AmqpConsumers& consumers, EventOutbox& events, Owner owner);

    // Reads what has come, on a connected connection; with `mayWait` it first waits up to
    // kIdleWaitMs for something to come.
    void read(bool mayWait);

private:
    void waitForInput(bool mayWait);
    void checkHeartbeat();
    void handleFrame(const amqp_frame_t& frame);
    void handleMethod(amqp_channel_t ch, const amqp_method_t& m);

    AmqpConnection& connection_;
    AmqpConsumers& consumers_;
    EventOutbox& events_;
    const Owner owner_;
};

} // namespace tarvex::broker::detail
