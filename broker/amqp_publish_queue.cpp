/*
 * Carries each publish to one of two outcomes: settled, which takes it off the owner's count once,
 * or kept, which leaves it counted. Kept ones return through a later batch and pass publish()
 * again, or are settled by dropKept().
 */
#include "amqp_publish_queue.h"

#include "amqp_field_table.h"
#include "amqp_wire_limits.h"
#include "logged_routing_key.h"
#include "logger.h"
#include "message_size_limit.h"

#include <iterator>

namespace tarvex::broker::detail {

PublishQueue::PublishQueue(AmqpConnection& connection, EventOutbox& events, std::atomic<int>& unwritten,
                           std::atomic<int>& backlogMark)
    : connection_(connection), events_(events), unwritten_(unwritten), backlogMark_(backlogMark),
      dropped_(connection.name() + QStringLiteral(": publish dropped, the connection is down: "))
{
}

void PublishQueue::publish(Command& c)
{
    const QByteArray x = c.exchange.toUtf8();
    // Checked before the channel, so a message that can never be sent is refused at once instead
    // of taking up a kept place.
    const QString problem = publishProblem(x, c.routingKey, c.contentType, c.body.size(), max_message_bytes());
    if (!problem.isEmpty()) {
        log_operator(_logger(), ERROR) << connection_.name() << ": a message of " << c.body.size() << " bytes to \""
                                       << logged_routing_key(c.routingKey) << "\" was not published: " << problem;
        settled();
        return;
    }
    if (!connection_.usable()) {
        keep(std::move(c));
        return;
    }
    amqp_basic_properties_t props{};
    // The library encodes only properties whose flag is set; without it the content type would be
    // left out.
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = view(c.contentType);
    const int r = amqp_basic_publish(connection_.state(), connection_.channel(), view(x), view(c.routingKey), 0, 0,
                                     &props, view(c.body));
    if (r != AMQP_STATUS_OK) {
        // Not wholly written, so the broker never routes it: it goes again on the next
        // connection, ahead of what was queued behind it.
        keep(std::move(c));
        connection_.connectionLost(QStringLiteral("publish failed: %1").arg(QString::fromUtf8(amqp_error_string2(r))));
        return;
    }
    settled();
}

void PublishQueue::keep(Command&& c)
{
    // With 100000 already kept, the next one is tallied and settled here, and the older ones stay.
    if (kept_.size() >= kMaxKeptPublishes) {
        dropped_.dropped(c.routingKey, c.body.size());
        settled();
        return;
    }
    kept_.push_back(std::move(c));
}

// Written, refused or dropped: either way no longer waiting.
void PublishQueue::settled()
{
    unwritten_.fetch_sub(1);
}

void PublishQueue::sendKeptFirst(std::deque<Command>& batch)
{
    // Without a usable channel the batch stays as it is; its publishes then join kept_ behind the
    // older ones, so the order holds.
    if (!connection_.usable() || kept_.empty())
        return;
    dropped_.report();
    // Kept A, B and batch C, D become A, B, C, D in the batch. If the connection fails at B, then
    // B and the publishes after it are kept again in that order.
    std::move(batch.begin(), batch.end(), std::back_inserter(kept_));
    batch.swap(kept_);
    kept_.clear();
}

void PublishQueue::dropKept()
{
    for (const Command& c : kept_) {
        dropped_.dropped(c.routingKey, c.body.size());
        settled();
    }
    kept_.clear();
    dropped_.report();
}

void PublishQueue::noticeBacklog()
{
    int mark = backlogMark_.load();
    // A count of 10 meets a mark of 10. The exchange makes it one event per watch, and fails if
    // the owner has meanwhile changed the mark, which the next check then uses.
    if (mark >= 0 && unwritten_.load() <= mark && backlogMark_.compare_exchange_strong(mark, -1))
        events_.add(Event::BacklogLow, connection_.generation());
}

} // namespace tarvex::broker::detail
