#include "raw_amqp.h"

#include "test_env.h"

#include <QUrl>
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

namespace {
amqp_bytes_t b(const QByteArray& a)
{
    amqp_bytes_t r;
    r.len = size_t(a.size());
    r.bytes = const_cast<char*>(a.constData());
    return r;
}
QString s(amqp_bytes_t x) { return QString::fromUtf8(static_cast<const char*>(x.bytes), int(x.len)); }
} // namespace

RawAmqp::RawAmqp(const QString& url, const QString& vhost)
{
    const QUrl u(url);
    conn_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(sock, u.host().toUtf8().constData(), u.port(5672)) != AMQP_STATUS_OK) {
        ADD_FAILURE() << "raw connection to " << url.toStdString() << " failed";
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
        return;
    }
    amqp_rpc_reply_t r = amqp_login(conn_, vhost.toUtf8().constData(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                    u.userName().toUtf8().constData(), u.password().toUtf8().constData());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        ADD_FAILURE() << "raw login failed";
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
        return;
    }
    amqp_channel_open(conn_, 1);
    check("channel open");
}

RawAmqp::~RawAmqp()
{
    if (!conn_)
        return;
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
}

bool RawAmqp::check(const char* what)
{
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL)
        return true;
    ADD_FAILURE() << "raw AMQP call failed: " << what;
    return false;
}

void RawAmqp::declareQueue(const QString& name, bool durable, bool autoDelete)
{
    const QByteArray n = name.toUtf8();
    amqp_queue_declare(conn_, 1, b(n), 0, durable, 0, autoDelete, amqp_empty_table);
    check("queue declare");
}

void RawAmqp::declareExchange(const QString& name, const QString& type)
{
    const QByteArray n = name.toUtf8(), t = type.toUtf8();
    amqp_exchange_declare(conn_, 1, b(n), b(t), 0, 0, 0, 0, amqp_empty_table);
    check("exchange declare");
}

void RawAmqp::bind(const QString& queue, const QString& exchange, const QString& key)
{
    const QByteArray q = queue.toUtf8(), x = exchange.toUtf8(), k = key.toUtf8();
    amqp_queue_bind(conn_, 1, b(q), b(x), b(k), amqp_empty_table);
    check("queue bind");
}

void RawAmqp::deleteQueue(const QString& name)
{
    const QByteArray n = name.toUtf8();
    amqp_queue_delete(conn_, 1, b(n), 0, 0);
    check("queue delete");
}

int RawAmqp::readyCount(const QString& queue)
{
    const QByteArray n = queue.toUtf8();
    const amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, 1, b(n), 1, 0, 0, 0, amqp_empty_table);
    return check("passive queue declare") && ok ? int(ok->message_count) : -1;
}

void RawAmqp::deleteExchange(const QString& name)
{
    const QByteArray n = name.toUtf8();
    amqp_exchange_delete(conn_, 1, b(n), 0);
    check("exchange delete");
}

void RawAmqp::publish(const QString& exchange, const QString& key, const QByteArray& body)
{
    const QByteArray x = exchange.toUtf8(), k = key.toUtf8();
    if (amqp_basic_publish(conn_, 1, b(x), b(k), 0, 0, nullptr, b(body)) != AMQP_STATUS_OK)
        ADD_FAILURE() << "raw publish failed";
}

std::optional<RawMessage> RawAmqp::get(const QString& queue)
{
    const QByteArray q = queue.toUtf8();
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, b(q), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        ADD_FAILURE() << "basic.get failed";
        return std::nullopt;
    }
    if (r.reply.id != AMQP_BASIC_GET_OK_METHOD)
        return std::nullopt;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    RawMessage m;
    m.exchange = s(ok->exchange);
    m.routingKey = s(ok->routing_key);
    amqp_message_t msg;
    r = amqp_read_message(conn_, 1, &msg, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        ADD_FAILURE() << "reading a message failed";
        return std::nullopt;
    }
    m.body = QByteArray(static_cast<const char*>(msg.body.bytes), int(msg.body.len));
    if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
        m.contentType = QByteArray(static_cast<const char*>(msg.properties.content_type.bytes),
                                   int(msg.properties.content_type.len));
    m.hasDeliveryMode = msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG;
    amqp_destroy_message(&msg);
    amqp_maybe_release_buffers(conn_);
    return m;
}

std::optional<RawMessage> RawAmqp::waitGet(const QString& queue, int timeoutMs)
{
    std::optional<RawMessage> m;
    testenv::waitUntil([&] { return (m = get(queue)).has_value(); }, timeoutMs);
    return m;
}
