// Proves the harness's broker is up and speaks AMQP: one message through rabbitmq-c.
#include "test_env.h"

#include <QUrl>
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Sends one message through the harness's broker and reads it back, over a single connection and
// channel 1. The steps depend on their order: log in, open the channel, declare the queue,
// publish, consume, acknowledge, close. Calls that wait for a broker answer are checked with ok();
// Connection frees the library's state even when a failed ASSERT leaves the test early.
struct Connection {
    amqp_connection_state_t state = amqp_new_connection();
    ~Connection() { amqp_destroy_connection(state); }
};

bool ok(amqp_rpc_reply_t reply) { return reply.reply_type == AMQP_RESPONSE_NORMAL; }

amqp_bytes_t bytes(const char* text) { return amqp_cstring_bytes(text); }

} // namespace

TEST(BrokerHarness, PublishesAndConsumesOneMessage)
{
    const QUrl url(testenv::amqpUrl());
    ASSERT_TRUE(url.isValid() && !url.host().isEmpty()) << "no broker URL from the harness";

    Connection c;
    amqp_socket_t* socket = amqp_tcp_socket_new(c.state);
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(amqp_socket_open(socket, url.host().toUtf8().constData(), url.port()), AMQP_STATUS_OK);
    ASSERT_TRUE(ok(amqp_login(c.state, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")));
    amqp_channel_open(c.state, 1);
    ASSERT_TRUE(ok(amqp_get_rpc_reply(c.state)));

    // The last flag is auto-delete: the queue goes once its consumer is gone.
    amqp_queue_declare(c.state, 1, bytes("harness.smoke"), 0, 0, 0, 1, amqp_empty_table);
    ASSERT_TRUE(ok(amqp_get_rpc_reply(c.state)));

    const char* body = "hello from the harness";
    amqp_basic_properties_t props{};
    // A publish gets no answer from the broker, so OK here only means the bytes were sent; the
    // consume below proves delivery.
    ASSERT_EQ(amqp_basic_publish(c.state, 1, bytes(""), bytes("harness.smoke"), 0, 0, &props, bytes(body)),
              AMQP_STATUS_OK);

    amqp_basic_consume(c.state, 1, bytes("harness.smoke"), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    ASSERT_TRUE(ok(amqp_get_rpc_reply(c.state)));

    amqp_envelope_t envelope;
    // Bounds the wait to ten seconds, so a lost message fails the test instead of hanging it.
    timeval timeout{10, 0};
    amqp_maybe_release_buffers(c.state);
    ASSERT_TRUE(ok(amqp_consume_message(c.state, &envelope, &timeout, 0)));
    // The body is counted, not null-terminated, and must be copied before the envelope is
    // destroyed.
    const std::string received(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
    EXPECT_EQ(received, body);
    EXPECT_EQ(amqp_basic_ack(c.state, 1, envelope.delivery_tag, 0), 0);
    amqp_destroy_envelope(&envelope);

    amqp_channel_close(c.state, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c.state, AMQP_REPLY_SUCCESS);
}
