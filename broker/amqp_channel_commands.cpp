/*
 * Carries out the owner's commands with blocking library calls on the connection's current channel
 * and reports results through the event outbox. run() first drops commands for another generation,
 * then refuses names that cannot be sent, then picks the handler. Declaring, binding and deleting
 * wait for the broker's reply and add their event only when checkReply() accepts it. Consumers and
 * separate queue setups are handed to their own objects.
 */
#include "amqp_channel_commands.h"

#include "amqp_field_table.h"
#include "amqp_wire_limits.h"
#include "logger.h"

namespace tarvex::broker::detail {

ChannelCommands::ChannelCommands(AmqpConnection& connection, AmqpConsumers& consumers, EventOutbox& events)
    : connection_(connection), consumers_(consumers), events_(events), setups_(connection, events)
{
}

void ChannelCommands::run(const Command& c)
{
    // Everything here belongs to one channel: on another one it would act on the wrong
    // deliveries or on a topology the owner is about to rebuild anyway.
    if (!connection_.usable() || c.generation != connection_.generation())
        return;
    // Comes after the generation test, so an outdated command with a bad name is dropped without a
    // Refused event.
    if (refusedOffTheWire(c))
        return;
    switch (c.kind) {
    case Command::Ack:
        // AMQP sends no reply to an acknowledgement, so the send status is the only sign of
        // failure here, and it is treated as a lost connection.
        if (amqp_basic_ack(connection_.state(), connection_.channel(), c.deliveryTag, c.multiple ? 1 : 0) !=
            AMQP_STATUS_OK)
            connection_.connectionLost(QStringLiteral("cannot send an acknowledgement"));
        break;
    case Command::DeclareQueue:
        declare(c.declaration);
        break;
    case Command::BindQueue:
        bind(c);
        break;
    case Command::DeleteQueue:
        deleteQueue(c);
        break;
    case Command::Qos:
        // The first 0 sets no limit in bytes. With the last 0, RabbitMQ applies the prefetch to
        // consumers started afterwards, so it has to be set before Consume.
        amqp_basic_qos(connection_.state(), connection_.channel(), 0, c.prefetch, 0);
        connection_.checkReply("setting the prefetch");
        break;
    case Command::Consume:
        consumers_.consume(c.queue);
        break;
    case Command::Cancel:
        consumers_.cancel(c.queue);
        break;
    case Command::SetUpQueueApart:
        setups_.run(*c.setup);
        break;
    case Command::Publish:
        break;
    }
}

// A topology command whose names cannot go on the wire is refused alone, and the owner hears
// of it (it may be waiting for the confirmation).
bool ChannelCommands::refusedOffTheWire(const Command& c)
{
    QString problem;
    switch (c.kind) {
    case Command::BindQueue:
        // The limit counts bytes, not characters, hence the check on the UTF-8 form: 200 two-byte
        // letters make 400 bytes and do not fit in 255. The first problem found is the one
        // reported.
        for (const QString& p : {shortStringProblem("queue name", c.queue.toUtf8()),
                                 shortStringProblem("exchange name", c.exchange.toUtf8()),
                                 shortStringProblem("routing key", c.routingKey)})
            if (problem.isEmpty())
                problem = p;
        break;
    case Command::DeclareQueue:
        problem = shortStringProblem("queue name", c.declaration.name.toUtf8());
        break;
    case Command::DeleteQueue:
    case Command::Consume:
        problem = shortStringProblem("queue name", c.queue.toUtf8());
        break;
    // The other kinds pass without a name check here.
    default:
        break;
    }
    if (problem.isEmpty())
        return false;
    // A declaration carries its name in its own structure, not in `c.queue`, and the owner needs
    // the right one to match the refusal to its request.
    refuse(c.kind == Command::DeclareQueue ? c.declaration.name : c.queue, problem);
    return true;
}

// The event gives the owner the queue name that the log line leaves out. The channel is not
// touched, so later commands go on as usual.
void ChannelCommands::refuse(const QString& queue, const QString& why)
{
    // Queue names carry clients' API keys: the line names the problem only.
    log_operator(_logger(), ERROR) << connection_.name() << ": a queue command was refused: " << why;
    Event e;
    e.kind = Event::Refused;
    e.generation = connection_.generation();
    e.queue = queue;
    e.text = why;
    events_.add(std::move(e));
}

void ChannelCommands::declare(const QueueDeclaration& d)
{
    amqp_table_t args{0, nullptr};
    FieldTable builder;
    QString error;
    // The arguments are encoded before anything is sent, so a failure here costs this one
    // declaration and not the channel.
    if (!builder.build(d.arguments, &args, &error)) {
        refuse(d.name, QStringLiteral("its arguments cannot be encoded: %1").arg(error));
        return;
    }
    const QByteArray q = d.name.toUtf8();
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(connection_.state(), connection_.channel(), view(q), d.passive,
                                                     d.durable, d.exclusive, d.autoDelete, args);
    if (!connection_.checkReply("declaring a queue") || !ok)
        return;
    Event e;
    e.kind = Event::QueueDeclared;
    e.generation = connection_.generation();
    // The name comes from the broker's reply, because AMQP lets the broker choose one when the
    // declaration leaves it open.
    e.queue = text(ok->queue);
    e.messageCount = ok->message_count;
    e.consumerCount = ok->consumer_count;
    events_.add(std::move(e));
}

void ChannelCommands::bind(const Command& c)
{
    // The library takes a pointer and a length, so the UTF-8 bytes are kept in locals that last
    // through the call.
    const QByteArray q = c.queue.toUtf8(), x = c.exchange.toUtf8();
    amqp_queue_bind(connection_.state(), connection_.channel(), view(q), view(x), view(c.routingKey),
                    amqp_empty_table);
    if (!connection_.checkReply("binding a queue"))
        return;
    Event e;
    e.kind = Event::QueueBound;
    e.generation = connection_.generation();
    // The broker's confirmation of a binding carries no names, so the event repeats those of the
    // command.
    e.queue = c.queue;
    e.exchange = c.exchange;
    e.routingKey = QString::fromUtf8(c.routingKey);
    events_.add(std::move(e));
}

void ChannelCommands::deleteQueue(const Command& c)
{
    const QByteArray q = c.queue.toUtf8();
    // With `ifUnused` or `ifEmpty` set, a queue that has consumers or messages makes the broker
    // answer with a channel error, and no QueueDeleted event follows.
    amqp_queue_delete(connection_.state(), connection_.channel(), view(q), c.ifUnused, c.ifEmpty);
    if (connection_.checkReply("deleting a queue"))
        events_.add(Event::QueueDeleted, connection_.generation(), c.queue);
}

} // namespace tarvex::broker::detail
