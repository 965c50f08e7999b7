#pragma once
// Runs a QueueSetup on a channel of its own: opened for it beside the connection's channel,
// [delete] → declare → bind, closed after. A step the broker refuses closes that channel
// only, so a refusal never costs the connection's channel, nor the reopening delay that
// whatever waits on it would share. One answer per setup: QueueSetUp, or QueueSetupRefused
// with the step it stopped at (code 0: it never went on the wire). The broker's texts are not
// logged here: they name the queue, and queue names carry clients' API keys. A lost
// connection answers nothing (the owner hears Disconnected). I/O thread only.
#include "amqp_connection.h"
#include "amqp_event_outbox.h"

namespace tarvex::broker::detail {

class QueueSetupApart {
public:
    QueueSetupApart(AmqpConnection& connection, EventOutbox& events);

    void run(const QueueSetup& setup);

private:
    // Why the names of `setup` cannot go on the wire; empty when they can.
    static QString offTheWire(const QueueSetup& setup);
    // The reply of the step just sent on `ch`: true when it went through; else the setup is
    // answered (a refusal) or the connection is gone.
    bool went(amqp_channel_t ch, const QueueSetup& setup, QueueSetup::Step step, const char* context);
    bool deleteQueue(amqp_channel_t ch, const QueueSetup& setup);
    bool declare(amqp_channel_t ch, const QueueSetup& setup, const amqp_table_t& args);
    bool bind(amqp_channel_t ch, const QueueSetup& setup);
    void refuse(const QueueSetup& setup, QueueSetup::Step step, int code, const QString& text);

    AmqpConnection& connection_;
    EventOutbox& events_;
};

} // namespace tarvex::broker::detail
