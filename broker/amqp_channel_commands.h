#pragma once
// The owner's commands that act on the channel: acknowledgements, declaring, binding and
// deleting queues, the prefetch, starting and cancelling consumers, and queue setups on a
// channel of their own beside it (amqp_queue_setup.h). Each runs only on the channel
// (generation) it was meant for, else it is dropped; one whose names cannot go on the wire is
// refused alone, with a Refused event, and the connection stays up. I/O thread only.
#include "amqp_connection.h"
#include "amqp_consumers.h"
#include "amqp_event_outbox.h"
#include "amqp_queue_setup.h"

namespace tarvex::broker::detail {

class ChannelCommands {
public:
    ChannelCommands(AmqpConnection& connection, AmqpConsumers& consumers, EventOutbox& events);

    // Any command but a publish.
    void run(const Command& c);

private:
    bool refusedOffTheWire(const Command& c);
    void refuse(const QString& queue, const QString& why);
    void declare(const QueueDeclaration& d);
    void bind(const Command& c);
    void deleteQueue(const Command& c);

    AmqpConnection& connection_;
    AmqpConsumers& consumers_;
    EventOutbox& events_;
    QueueSetupApart setups_;
};

} // namespace tarvex::broker::detail
