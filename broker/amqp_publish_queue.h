#pragma once
// The publishes on their way to the broker. One that cannot go on the wire or is larger than the
// broker takes (amqp_wire_limits.h) is refused alone with an Error line. One that meets no
// usable channel, or whose write fails, is kept and goes out first on the next channel, in the order posted, up to
// kMaxKeptPublishes (beyond that the newest are dropped and counted). It keeps the owner's
// count of unwritten publishes, and raises BacklogLow once when it falls to the watched mark.
// I/O thread only (the two counters it is given are read by any thread).
#include "amqp_connection.h"
#include "amqp_event_outbox.h"
#include "publish_drop_tally.h"

#include <atomic>
#include <deque>

namespace tarvex::broker::detail {

class PublishQueue {
public:
    // Beyond that the newest are dropped (and counted). The owner stops publishing as soon as
    // it hears of the loss, so only what was under way when the connection went is kept.
    static constexpr size_t kMaxKeptPublishes = 100000;

    // `unwritten` counts the publishes posted and not yet written; `backlogMark` is the mark
    // the owner watches for (-1: nobody watches).
    PublishQueue(AmqpConnection& connection, EventOutbox& events, std::atomic<int>& unwritten,
                 std::atomic<int>& backlogMark);

    void publish(Command& c);
    // On a usable channel the kept publishes go first, in the order they were posted.
    void sendKeptFirst(std::deque<Command>& batch);
    // Stopping without a connection: what is kept cannot go anywhere.
    void dropKept();
    void noticeBacklog();

private:
    void keep(Command&& c);
    void settled();

    AmqpConnection& connection_;
    EventOutbox& events_;
    std::atomic<int>& unwritten_;
    std::atomic<int>& backlogMark_;
    std::deque<Command> kept_; // publishes waiting for a usable channel, oldest first
    PublishDropTally dropped_;
};

} // namespace tarvex::broker::detail
