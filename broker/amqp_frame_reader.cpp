/*
 * Runs one reading pass at a time over the connection: wait if nothing is buffered, take frames
 * without blocking, then check that the broker is still heard from. Methods are dispatched by
 * their id, and content frames go straight to the consumers. Handling a frame can destroy the
 * connection, so control returns at once when that happens. Events are flushed in batches during
 * the pass; what is left at its end stays in the outbox for the caller.
 */
#include "amqp_frame_reader.h"

#include "amqp_field_table.h"
#include "amqp_monotonic_clock.h"
#include "logger.h"

#include <poll.h>

#include <algorithm>

namespace tarvex::broker::detail {

namespace {

// Events are handed to the owner in batches of at most this many while frames keep coming.
constexpr size_t kEventBatch = 64;

} // namespace

FrameReader::FrameReader(AmqpConnection& connection, AmqpConsumers& consumers, EventOutbox& events, Owner owner)
    : connection_(connection), consumers_(consumers), events_(events), owner_(std::move(owner))
{
}

void FrameReader::read(bool mayWait)
{
    amqp_connection_state_t conn = connection_.state();
    // Frames set aside during synchronous calls and bytes already read no longer show on the
    // socket, so waiting on it first would hold them up.
    if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn))
        waitForInput(mayWait);
    // Also when nothing arrived: the call sends a heartbeat when one is due.
    for (int i = 0; i < 4096; ++i) {
        amqp_frame_t frame;
        timeval zero{0, 0};
        const int r = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
        if (r == AMQP_STATUS_TIMEOUT)
            break;
        if (r != AMQP_STATUS_OK) {
            connection_.connectionLost(QString::fromUtf8(amqp_error_string2(r)));
            return;
        }
        connection_.markReceived();
        handleFrame(frame);
        // After a loss `conn` points to a destroyed connection and must not be used again.
        if (!connection_.connected())
            return;
        if (events_.size() >= kEventBatch)
            events_.flush();
        if (owner_.commandsWaiting())
            break; // acknowledgements first: they let the broker send more
    }
    // Frame memory can be reused from here on, so handlers must not keep pointers into a frame.
    if (!amqp_frames_enqueued(conn))
        amqp_maybe_release_buffers(conn);
    checkHeartbeat();
}

void FrameReader::waitForInput(bool mayWait)
{
    int timeout = mayWait ? kIdleWaitMs : 0;
    // With the channel down, the wait ends when the next try is due: 50 ms ahead cuts 200 to 50,
    // and an overdue time gives 0, since a negative poll timeout would wait without end.
    if (!connection_.channelOpen())
        timeout = int(std::max<qint64>(0, std::min<qint64>(timeout, connection_.retryAtMs() - monoMs())));
    // Input counts as a sign of life before a whole frame has arrived.
    if (owner_.waitFor(amqp_get_sockfd(connection_.state()), timeout) & (POLLIN | POLLHUP | POLLERR))
        connection_.markReceived();
}

void FrameReader::checkHeartbeat()
{
    const int hb = amqp_get_heartbeat(connection_.state());
    if (hb <= 0)
        return;
    // Two missed intervals plus a second of slack: a heartbeat of 60 s allows 121000 ms of
    // silence. An agreed interval of 0 turns the check off.
    if (monoMs() - connection_.lastReceiveMs() > qint64(hb) * 2000 + 1000)
        connection_.connectionLost(QStringLiteral("no heartbeat from the broker for %1 s").arg(hb * 2));
}

void FrameReader::handleFrame(const amqp_frame_t& frame)
{
    switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
        handleMethod(frame.channel, frame.payload.method);
        break;
    case AMQP_FRAME_HEADER:
    case AMQP_FRAME_BODY:
        consumers_.contentFrame(frame);
        break;
    default:
        break;
    }
}

// The id decides the type behind m.decoded, so each cast belongs to its own case.
void FrameReader::handleMethod(amqp_channel_t ch, const amqp_method_t& m)
{
    amqp_connection_state_t conn = connection_.state();
    switch (m.id) {
    case AMQP_BASIC_DELIVER_METHOD:
        consumers_.deliveryBegins(ch, *static_cast<amqp_basic_deliver_t*>(m.decoded));
        return;
    case AMQP_BASIC_CANCEL_METHOD:
        consumers_.cancelledByBroker(*static_cast<amqp_basic_cancel_t*>(m.decoded));
        return;
    case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
        // Code and text are copied first, as losing the connection frees the memory behind `c`.
        const int code = c->reply_code;
        const QString why = text(c->reply_text);
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
            connection_.connectionLost(QStringLiteral("cannot confirm a channel close"));
            return;
        }
        // A close for some other channel number is confirmed but leaves the current channel alone.
        if (ch == connection_.channel() && connection_.channelOpen())
            connection_.channelLost(code, why, "working");
        return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
        const QString why = QStringLiteral("%1 %2").arg(c->reply_code).arg(text(c->reply_text));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connection_.connectionLost(QStringLiteral("closed by the broker: %1").arg(why));
        return;
    }
    // Only logged: the connection stays up and reading goes on.
    case AMQP_CONNECTION_BLOCKED_METHOD:
        log_operator(_logger(), WARNING) << connection_.name() << ": the broker blocks publishing (resource alarm)";
        return;
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
        log_operator(_logger(), INFORM) << connection_.name() << ": the broker accepts publishing again";
        return;
    default:
        return;
    }
}

} // namespace tarvex::broker::detail
