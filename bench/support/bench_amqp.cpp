/*
 * Wraps one blocking broker connection with a single channel, number 1, for publishing, consuming
 * and setting up queues. The constructor connects, logs in and opens the channel; after that each
 * declare, delete, bind or consume request is followed by check(), which reads the broker's reply
 * and ends the program on a refusal. Publishing has no such reply, so only the local send is
 * tested. Deliveries arrive through nextAcked() once consume() has subscribed.
 */
#include "bench_amqp.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

namespace {

// Lends the array's memory without copying it, so the array must outlive the call that takes the
// result. The const_cast is there because amqp_bytes_t holds a plain void pointer.
amqp_bytes_t bytes(const QByteArray& a)
{
    return amqp_bytes_t{static_cast<size_t>(a.size()), const_cast<char*>(a.constData())};
}

} // namespace

BenchAmqp::BenchAmqp(const QUrl& url)
{
    c_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(c_);
    if (!s || amqp_socket_open(s, url.host().toUtf8().constData(), url.port(5672)) != AMQP_STATUS_OK)
        qFatal("cannot reach the broker");
    // The virtual host is "/" whatever path the URL has. The numbers mean no channel limit from
    // this side, frames of up to 131,072 bytes and no heartbeats, so a connection that sits idle
    // between calls is not dropped for missing them.
    const amqp_rpc_reply_t login = amqp_login(c_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                              url.userName().toUtf8().constData(), url.password().toUtf8().constData());
    if (login.reply_type != AMQP_RESPONSE_NORMAL)
        qFatal("broker login refused");
    amqp_channel_open(c_, 1);
    check("channel.open");
}

BenchAmqp::~BenchAmqp()
{
    amqp_channel_close(c_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c_);
}

// Reads the outcome of the latest request on the connection, so it must come straight after that
// request, before another one replaces it.
void BenchAmqp::check(const char* what)
{
    if (amqp_get_rpc_reply(c_).reply_type != AMQP_RESPONSE_NORMAL)
        qFatal("broker refused %s", what);
}

// The exchange is a non-durable topic exchange. If one of this name exists with other properties,
// the broker refuses and the program ends.
void BenchAmqp::declareExchange(const QByteArray& name)
{
    amqp_exchange_declare(c_, 1, bytes(name), amqp_cstring_bytes("topic"), 0, 0, 0, 0, amqp_empty_table);
    check("exchange.declare");
}

void BenchAmqp::declareQueue(const QByteArray& name)
{
    amqp_queue_declare(c_, 1, bytes(name), 0, 0, 0, 0, amqp_empty_table);
    check("queue.declare");
}

// The two zeros drop the "if unused" and "if empty" conditions, so the queue goes even with
// consumers or messages left.
void BenchAmqp::deleteQueue(const QByteArray& name)
{
    amqp_queue_delete(c_, 1, bytes(name), 0, 0);
    check("queue.delete");
}

void BenchAmqp::bind(const QByteArray& queue, const QByteArray& exchange, const QByteArray& key)
{
    amqp_queue_bind(c_, 1, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
    check("queue.bind");
}

// Success means the message was handed to the connection, not that a queue received it: it is not
// sent as mandatory, so the broker drops it silently when no binding matches.
void BenchAmqp::publish(const QByteArray& exchange, const QByteArray& key, const QByteArray& body)
{
    if (amqp_basic_publish(c_, 1, bytes(exchange), bytes(key), 0, 0, nullptr, bytes(body)) != AMQP_STATUS_OK)
        qFatal("publish failed");
}

void BenchAmqp::consume(const QList<QByteArray>& queues, int prefetch)
{
    // Must precede the subscriptions: with the last argument 0, RabbitMQ applies the limit to each
    // consumer started afterwards, not to the channel as a whole.
    amqp_basic_qos(c_, 1, 0, static_cast<uint16_t>(prefetch), 0);
    check("basic.qos");
    for (const QByteArray& q : queues) {
        amqp_basic_consume(c_, 1, bytes(q), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
        check("basic.consume");
    }
}

std::optional<BenchMessage> BenchAmqp::nextAcked(int timeoutMs)
{
    amqp_maybe_release_buffers(c_);
    amqp_envelope_t e;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500,000 µs.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (amqp_consume_message(c_, &e, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL)
        return std::nullopt;
    // Copies the key and body out, because destroying the envelope below frees the memory they
    // point to.
    BenchMessage m{QByteArray(static_cast<const char*>(e.routing_key.bytes), static_cast<int>(e.routing_key.len)),
                   QByteArray(static_cast<const char*>(e.message.body.bytes), static_cast<int>(e.message.body.len))};
    amqp_basic_ack(c_, 1, e.delivery_tag, 0);
    amqp_destroy_envelope(&e);
    return m;
}
