#pragma once
// A broker connection as a QObject in its owner's thread. The blocking AMQP work runs on the
// connection's own I/O thread; this facade only queues commands there and turns the thread's
// reports into signals, in order, in the owner's thread, so the owner's event loop never
// blocks. Every user of the broker owns one of these; connections are never shared.
//
// Invariants:
// - An acknowledgement is sent only on the channel that delivered the message: deliveries
//   carry their channel's generation, and an ack for another generation is dropped (the
//   broker redelivers the message instead of being sent a tag it does not know).
// - Topology commands made before a reconnection are dropped; the owner redoes its
//   declarations after every `connected()`.
// - A command that cannot go on the wire (a name or routing key over AMQP's 255 bytes, a body
//   over the largest message the server publishes) is refused alone with an Error line, and a
//   refused queue command is reported by `refused()`; the connection and its channel stay up
//   for everything else.
// - A publish accepted while connected is written, or kept across a lost connection and written
//   on the next one; `publishBacklog()` tells how many wait, so a long run of publishing can
//   pace itself instead of queueing without bound.
#include "amqp_settings.h"
#include "amqp_types.h"

#include <QObject>
#include <deque>
#include <memory>

namespace tarvex::broker {

namespace detail {
class AmqpIoThread;
struct Mailbox;
} // namespace detail

class AmqpClient : public QObject {
    Q_OBJECT
public:
    // Events signalled in one turn of the owner's event loop. Calls queued from other threads
    // (a storage commit's acknowledgement, which lets the next commit start) then wait behind
    // a turn's share of deliveries or two, not behind every one that arrived meanwhile.
    static constexpr int kEventsPerTurn = 64;

    explicit AmqpClient(QObject* parent = nullptr);
    ~AmqpClient() override;

    // Starts connecting (and keeps reconnecting). `name` prefixes this connection's log lines
    // and names it on the broker. An unusable or empty URL is logged as an Error and the client
    // stays disconnected. Calling it again replaces the previous connection.
    // `writeTimeoutMs`: see AmqpSettings::writeTimeoutMs.
    void connectToBroker(const QString& url, const QString& vhost, const QString& name, int writeTimeoutMs = 0);
    void connectToBroker(const AmqpSettings& settings, const QString& name);
    void disconnectFromBroker();

    bool isConnected() const { return connected_; }
    // The current channel's generation; 0 before the first connection.
    quint64 generation() const { return generation_; }

    // Asynchronous; each confirmed step is reported by the matching signal. Requests made
    // while disconnected are dropped (redo them on `connected()`).
    void declareQueue(const QueueDeclaration& declaration);
    void bindQueue(const QString& queue, const QString& exchange, const QString& routingKey);
    void deleteQueue(const QString& queue, bool ifUnused = false, bool ifEmpty = false);
    // The whole setup on a channel of its own (amqp_types.h): a step the broker refuses
    // closes that channel, not this client's. Answered by queueSetUp or queueSetupRefused.
    void setUpQueueApart(const QueueSetup& setup);
    void setQos(quint16 prefetchCount);
    // Consumes with manual acknowledgement; at most one consumer per queue.
    void consume(const QString& queue);
    void cancel(const QString& queue);
    void ack(const AmqpDelivery& delivery) { ack(delivery.deliveryTag, delivery.generation); }
    // `multiple`: also every earlier delivery of the channel not yet acknowledged.
    void ack(quint64 deliveryTag, quint64 generation, bool multiple = false);

    // Fire-and-forget. Returns false (and sends nothing) while disconnected.
    bool publish(const QString& exchange, const QByteArray& routingKey, const QByteArray& body,
                 const QByteArray& contentType = QByteArrayLiteral("application/octet-stream"));

    // Publishes accepted and not yet written to the broker.
    int publishBacklog() const;
    // What the I/O thread has reported (deliveries and the rest) and this client has not
    // signalled yet: a read-out for tests of an owner kept busy.
    int eventsWaiting() const;
    // Asks for one `publishBacklogLow()` once the backlog is at or below `mark` (on the next
    // turn of the event loop when it already is).
    void watchPublishBacklog(int mark);

signals:
    void connected();
    void disconnected();
    void queueDeclared(const QString& queue, quint32 messageCount, quint32 consumerCount);
    void queueBound(const QString& queue, const QString& exchange, const QString& routingKey);
    void queueDeleted(const QString& queue);
    void consumeStarted(const QString& queue);
    // By our own cancel or by the broker (its queue was deleted, for one).
    void consumeCancelled(const QString& queue);
    void messageReceived(const tarvex::broker::AmqpDelivery& delivery);
    // The broker closed the channel (the client reopens it and reports `connected()` again).
    void serverError(int code, const QString& text);
    // A command for `queue` could not go on the wire and was not sent; the connection is fine.
    void refused(const QString& queue, const QString& why);
    // A setUpQueueApart is done: every step confirmed.
    void queueSetUp(quint64 id, const QString& queue);
    // A setUpQueueApart stopped at `step` (a QueueSetup::Step): the broker refused it with
    // `code` and `text` (this client's channel stays up), or, with code 0, it never went on the
    // wire and `text` says why.
    void queueSetupRefused(quint64 id, int step, int code, const QString& text);
    void publishBacklogLow();

private:
    // A command of this kind for the current channel generation.
    detail::Command command(detail::Command::Kind kind) const;
    void postForQueue(detail::Command::Kind kind, const QString& queue);
    void post(detail::Command&& command);
    void drain();
    void dispatch(detail::Event& event);

    std::shared_ptr<detail::Mailbox> mailbox_;
    std::unique_ptr<detail::AmqpIoThread> io_;
    std::deque<detail::Event> pending_;
    std::shared_ptr<bool> alive_;
    bool connected_ = false;
    quint64 generation_ = 0;
};

} // namespace tarvex::broker
