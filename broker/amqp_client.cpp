/*
 * Moves commands from the owner's thread to the I/O thread and brings events back as signals. The
 * I/O thread appends its events to a shared mailbox and posts drain(), which moves them to
 * `pending_` and lets dispatch() signal them a limited number per turn. `connected_` and
 * `generation_` change when the owner's thread handles an event, not when the I/O thread meets it.
 * Commands are therefore stamped with the channel the owner last heard of, and one that has been
 * replaced meanwhile is recognised by its generation.
 */
#include "amqp_client.h"

#include "amqp_io_thread.h"
#include "logger.h"
#include "queued_call.h"

#include <QMetaObject>
#include <mutex>

namespace tarvex::broker {

namespace detail {

// Where the I/O thread leaves its events for the owner; outlives either side.
struct Mailbox {
    // Guards `events`, which the I/O thread appends to and the owner's thread empties.
    std::mutex mutex;
    std::vector<Event> events;
    // Set before the I/O thread starts; the client joins that thread before it goes away.
    AmqpClient* client = nullptr;
};

} // namespace detail

namespace {
// Registers the delivery type with Qt when the program loads, so that messageReceived() can also
// cross a queued connection.
struct RegisterTypes {
    RegisterTypes() { qRegisterMetaType<tarvex::broker::AmqpDelivery>(); }
} registerTypes;
} // namespace

AmqpClient::AmqpClient(QObject* parent) : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// The flag is cleared first, for a drain() further up the stack when a receiver deletes the client
// from a signal. The I/O thread is then joined while the mailbox and the client still exist.
// Unlike disconnectFromBroker(), this emits no disconnected().
AmqpClient::~AmqpClient()
{
    *alive_ = false;
    io_.reset();
}

void AmqpClient::connectToBroker(const QString& url, const QString& vhost, const QString& name, int writeTimeoutMs)
{
    AmqpSettings settings = AmqpSettings::fromUrl(url, vhost);
    settings.writeTimeoutMs = writeTimeoutMs;
    // Invalid settings are logged with the URL masked and still passed on, so the previous
    // connection ends in this case too.
    if (!settings.valid)
        log_operator(_logger(), ERROR) << name << ": not connecting to \"" << AmqpSettings::maskedUrl(url)
                                       << "\": " << settings.error;
    connectToBroker(settings, name);
}

void AmqpClient::connectToBroker(const AmqpSettings& settings, const QString& name)
{
    disconnectFromBroker();
    // Each connection gets a mailbox of its own, so events left from the previous one cannot mix
    // with the new ones.
    auto mailbox = std::make_shared<detail::Mailbox>();
    mailbox->client = this;
    mailbox_ = mailbox;
    auto sink = [mailbox](std::vector<detail::Event>&& batch) {
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(mailbox->mutex);
            // Only the batch that finds the mailbox empty posts a drain(). If batches of 3 and 5
            // events arrive before the owner's turn, one call takes all 8. Since drain() empties
            // the mailbox under the same mutex, the next batch posts again and no event is left
            // without a call.
            wasEmpty = mailbox->events.empty();
            if (wasEmpty)
                mailbox->events = std::move(batch);
            else
                std::move(batch.begin(), batch.end(), std::back_inserter(mailbox->events));
        }
        if (wasEmpty) {
            // Through Qt's event queue, whose lock the race checker does not see: the call is
            // posted as a visible hand-over (the events themselves cross under the mutex).
            AmqpClient* c = mailbox->client;
            tarvex::post_queued(c, [c] { c->drain(); });
        }
    };
    io_ = std::make_unique<detail::AmqpIoThread>(settings, name, std::move(sink));
}

void AmqpClient::disconnectFromBroker()
{
    io_.reset(); // joins the I/O thread: nothing posts to this client afterwards
    mailbox_.reset();
    pending_.clear();
    // Events not yet signalled were just discarded, a Disconnected possibly among them, so the
    // loss is signalled from here. The state is settled first, so a receiver that asks
    // isConnected() gets false.
    const bool was = connected_;
    connected_ = false;
    if (was)
        emit disconnected();
}

void AmqpClient::post(detail::Command&& command)
{
    if (io_)
        io_->post(std::move(command));
}

detail::Command AmqpClient::command(detail::Command::Kind kind) const
{
    detail::Command c;
    c.kind = kind;
    c.generation = generation_;
    return c;
}

void AmqpClient::declareQueue(const QueueDeclaration& declaration)
{
    if (!connected_)
        return;
    detail::Command c = command(detail::Command::DeclareQueue);
    c.declaration = declaration;
    post(std::move(c));
}

void AmqpClient::bindQueue(const QString& queue, const QString& exchange, const QString& routingKey)
{
    if (!connected_)
        return;
    detail::Command c = command(detail::Command::BindQueue);
    c.queue = queue;
    c.exchange = exchange;
    c.routingKey = routingKey.toUtf8();
    post(std::move(c));
}

void AmqpClient::deleteQueue(const QString& queue, bool ifUnused, bool ifEmpty)
{
    if (!connected_)
        return;
    detail::Command c = command(detail::Command::DeleteQueue);
    c.queue = queue;
    c.ifUnused = ifUnused;
    c.ifEmpty = ifEmpty;
    post(std::move(c));
}

void AmqpClient::setUpQueueApart(const QueueSetup& setup)
{
    if (!connected_)
        return;
    detail::Command c = command(detail::Command::SetUpQueueApart);
    // The command crosses to another thread, so it carries a constant copy that the caller's later
    // changes to `setup` do not reach.
    c.setup = std::make_shared<const QueueSetup>(setup);
    post(std::move(c));
}

void AmqpClient::setQos(quint16 prefetchCount)
{
    if (!connected_)
        return;
    detail::Command c = command(detail::Command::Qos);
    c.prefetch = prefetchCount;
    post(std::move(c));
}

void AmqpClient::consume(const QString& queue)
{
    postForQueue(detail::Command::Consume, queue);
}

void AmqpClient::cancel(const QString& queue)
{
    postForQueue(detail::Command::Cancel, queue);
}

void AmqpClient::postForQueue(detail::Command::Kind kind, const QString& queue)
{
    if (!connected_)
        return;
    detail::Command c = command(kind);
    c.queue = queue;
    post(std::move(c));
}

// With generation 4 current, an acknowledgement for a delivery of generation 3 goes no further.
// One that passes is compared again on the I/O thread, because the channel may be replaced while
// the command waits.
void AmqpClient::ack(quint64 deliveryTag, quint64 generation, bool multiple)
{
    // A delivery of an earlier channel cannot be acknowledged: the broker has requeued it.
    if (generation != generation_ || !connected_)
        return;
    detail::Command c = command(detail::Command::Ack);
    c.deliveryTag = deliveryTag;
    c.multiple = multiple;
    post(std::move(c));
}

// True means the message was queued, not that it was written or that the broker has it.
bool AmqpClient::publish(const QString& exchange, const QByteArray& routingKey, const QByteArray& body,
                         const QByteArray& contentType)
{
    if (!connected_)
        return false;
    detail::Command c = command(detail::Command::Publish);
    c.exchange = exchange;
    c.routingKey = routingKey;
    c.body = body;
    c.contentType = contentType;
    post(std::move(c));
    return true;
}

int AmqpClient::publishBacklog() const
{
    return io_ ? io_->unwrittenPublishes() : 0;
}

int AmqpClient::eventsWaiting() const
{
    // `pending_` is read without a lock because it belongs to the owner's thread, so this has to
    // be called there.
    int waiting = int(pending_.size());
    if (mailbox_) {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        waiting += int(mailbox_->events.size());
    }
    return waiting;
}

void AmqpClient::watchPublishBacklog(int mark)
{
    if (io_) {
        // The watch is set before the backlog is read, so a fall between the two steps is not
        // missed. With a mark of 100 and a backlog of 150, the I/O thread reports later. At 80,
        // whichever side takes the watch reports, so the owner gets one signal and not two.
        // Without a connection the backlog is 0 and the signal is queued directly.
        io_->watchBacklog(mark);
        if (io_->unwrittenPublishes() > mark || !io_->takeBacklogWatch())
            return; // the I/O thread reports it
    }
    QMetaObject::invokeMethod(this, &AmqpClient::publishBacklogLow, Qt::QueuedConnection);
}

void AmqpClient::drain()
{
    // A call posted by a connection that has since ended can still arrive here.
    if (!mailbox_)
        return;
    {
        // The lock covers only the move, so receivers run without it and the I/O thread can go on
        // adding events meanwhile.
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        for (auto& e : mailbox_->events)
            pending_.push_back(std::move(e));
        mailbox_->events.clear();
    }
    // This local copy keeps the flag readable even when a receiver deletes the client during the
    // loop.
    const std::shared_ptr<bool> alive = alive_;
    struct Rearm {
        AmqpClient* self;
        std::shared_ptr<bool> alive;
        ~Rearm()
        {
            // The rest (after a turn's share, or after a receiver threw) is handled on a later
            // turn of the loop, behind what was queued meanwhile.
            if (*alive && !self->pending_.empty())
                QMetaObject::invokeMethod(self, [s = self] { s->drain(); }, Qt::QueuedConnection);
        }
    } rearm{this, alive};
    // `*alive` is tested first, because `pending_` is gone once the client is. A backlog of 150
    // events with nothing new arriving takes three turns, of 64, 64 and 22.
    for (int handled = 0; *alive && !pending_.empty() && handled < kEventsPerTurn; ++handled) {
        // The event leaves the queue before it is signalled: a receiver may clear `pending_` by
        // disconnecting, and one that throws does not get the same event again.
        detail::Event e = std::move(pending_.front());
        pending_.pop_front();
        dispatch(e);
    }
}

// `e` is a local of drain() and each case returns right after its signal without touching a
// member, so a receiver may delete the client.
void AmqpClient::dispatch(detail::Event& e)
{
    using detail::Event;
    switch (e.kind) {
    case Event::Connected:
        // State and generation are set before the signal, so declarations made inside a
        // connected() handler are accepted and carry the new generation.
        connected_ = true;
        generation_ = e.generation;
        emit connected();
        return;
    case Event::Disconnected:
        // A Disconnected event that finds the client already disconnected is not signalled, so the
        // owner does not hear of the same loss twice.
        if (!connected_)
            return;
        connected_ = false;
        emit disconnected();
        return;
    case Event::QueueDeclared:
        emit queueDeclared(e.queue, e.messageCount, e.consumerCount);
        return;
    case Event::QueueBound:
        emit queueBound(e.queue, e.exchange, e.routingKey);
        return;
    case Event::QueueDeleted:
        emit queueDeleted(e.queue);
        return;
    case Event::ConsumeStarted:
        emit consumeStarted(e.queue);
        return;
    case Event::ConsumeCancelled:
        emit consumeCancelled(e.queue);
        return;
    case Event::Delivery:
        emit messageReceived(e.delivery);
        return;
    case Event::ServerError:
        emit serverError(e.code, e.text);
        return;
    case Event::Refused:
        emit refused(e.queue, e.text);
        return;
    case Event::BacklogLow:
        emit publishBacklogLow();
        return;
    case Event::QueueSetUp:
        emit queueSetUp(e.setupId, e.queue);
        return;
    case Event::QueueSetupRefused:
        emit queueSetupRefused(e.setupId, e.setupStep, e.code, e.text);
        return;
    }
}

} // namespace tarvex::broker
