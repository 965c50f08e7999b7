/*
 * Carries out a queue setup as a chain of blocking requests, each followed by went(), which reads
 * the reply and decides whether the chain goes on. Names and arguments are checked before a
 * channel is opened, so a setup that cannot be encoded costs no round trip. Refusals found on the
 * way are queued by went(), which leaves run() to report only early refusals and success.
 */
#include "amqp_queue_setup.h"

#include "amqp_field_table.h"
#include "amqp_wire_limits.h"
#include "logger.h"

namespace tarvex::broker::detail {

QueueSetupApart::QueueSetupApart(AmqpConnection& connection, EventOutbox& events)
    : connection_(connection), events_(events)
{
}

void QueueSetupApart::run(const QueueSetup& s)
{
    // The step named in a refusal that comes before any queue request, including a failure to open
    // the channel.
    const QueueSetup::Step first = s.deleteFirst ? QueueSetup::Deleting : QueueSetup::Declaring;
    amqp_table_t args{0, nullptr};
    FieldTable builder; // keeps the arguments' bytes until the declaration is sent
    QString problem = offTheWire(s);
    QString error;
    if (problem.isEmpty() && !builder.build(s.declaration.arguments, &args, &error))
        problem = QStringLiteral("its arguments cannot be encoded: %1").arg(error);
    if (!problem.isEmpty()) {
        log_operator(_logger(), ERROR) << connection_.name() << ": a queue setup was refused: " << problem;
        return refuse(s, first, 0, problem);
    }
    const amqp_channel_t ch = connection_.spareChannel();
    // Zero means no spare channel; AMQP reserves channel 0 for the connection itself.
    if (ch == 0)
        return refuse(s, first, 0, QStringLiteral("the broker allows this connection a single channel"));

    amqp_channel_open(connection_.state(), ch);
    if (!went(ch, s, first, "opening a channel for a queue setup"))
        return;
    // Stops at the first false. No close is sent then, because the broker has already closed the
    // channel or the connection is gone.
    if (!deleteQueue(ch, s) || !declare(ch, s, args) || !bind(ch, s))
        return;
    const amqp_rpc_reply_t closed = amqp_channel_close(connection_.state(), ch, AMQP_REPLY_SUCCESS);
    // Only a lost connection withholds the answer: by now the steps have all succeeded, so a
    // channel closed by the broker at this point still counts as set up.
    if (connection_.replyOn(ch, closed, "closing a queue setup's channel").kind == AmqpConnection::Reply::Lost)
        return;
    // Lets the library reuse the memory of this channel's replies; went() does the same after a
    // refusal.
    amqp_maybe_release_buffers_on_channel(connection_.state(), ch);
    Event e;
    e.kind = Event::QueueSetUp;
    e.generation = connection_.generation();
    e.setupId = s.id;
    e.queue = s.declaration.name;
    events_.add(std::move(e));
}

QString QueueSetupApart::offTheWire(const QueueSetup& s)
{
    QString problem = shortStringProblem("queue name", s.declaration.name.toUtf8());
    if (problem.isEmpty())
        problem = shortStringProblem("exchange name", s.exchange.toUtf8());
    // Only the first problem found is reported; once there is one, the remaining keys are passed
    // over.
    for (const QString& key : s.routingKeys)
        if (problem.isEmpty())
            problem = shortStringProblem("routing key", key.toUtf8());
    return problem;
}

bool QueueSetupApart::went(amqp_channel_t ch, const QueueSetup& s, QueueSetup::Step step, const char* context)
{
    const AmqpConnection::Reply r = connection_.replyOn(ch, context);
    // A lost connection skips this block, so it returns false without queueing an answer.
    if (r.kind == AmqpConnection::Reply::ChannelClosed) {
        amqp_maybe_release_buffers_on_channel(connection_.state(), ch);
        refuse(s, step, r.code, r.text);
    }
    return r.kind == AmqpConnection::Reply::Ok;
}

bool QueueSetupApart::deleteQueue(amqp_channel_t ch, const QueueSetup& s)
{
    if (!s.deleteFirst)
        return true;
    const QByteArray q = s.declaration.name.toUtf8();
    // The two zeros turn off the if-unused and if-empty conditions: the queue goes even if it has
    // consumers or still holds messages.
    amqp_queue_delete(connection_.state(), ch, view(q), 0, 0);
    return went(ch, s, QueueSetup::Deleting, "deleting a queue");
}

bool QueueSetupApart::declare(amqp_channel_t ch, const QueueSetup& s, const amqp_table_t& args)
{
    const QueueDeclaration& d = s.declaration;
    const QByteArray q = d.name.toUtf8();
    // With passive set the broker only checks that the queue exists, and a missing one comes back
    // as a refusal of this step.
    amqp_queue_declare(connection_.state(), ch, view(q), d.passive, d.durable, d.exclusive, d.autoDelete, args);
    return went(ch, s, QueueSetup::Declaring, "declaring a queue");
}

bool QueueSetupApart::bind(amqp_channel_t ch, const QueueSetup& s)
{
    const QByteArray q = s.declaration.name.toUtf8(), x = s.exchange.toUtf8();
    // One round trip per key. If the second of three keys is refused, the third is never sent,
    // while the queue and the first binding remain on the broker. With no keys the step succeeds
    // at once.
    for (const QString& key : s.routingKeys) {
        const QByteArray k = key.toUtf8();
        amqp_queue_bind(connection_.state(), ch, view(q), view(x), view(k), amqp_empty_table);
        if (!went(ch, s, QueueSetup::Binding, "binding a queue"))
            return false;
    }
    return true;
}

void QueueSetupApart::refuse(const QueueSetup& s, QueueSetup::Step step, int code, const QString& text)
{
    Event e;
    e.kind = Event::QueueSetupRefused;
    e.generation = connection_.generation();
    e.setupId = s.id;
    e.queue = s.declaration.name;
    e.setupStep = step;
    e.code = code;
    e.text = text;
    events_.add(std::move(e));
}

} // namespace tarvex::broker::detail
