#pragma once
// One broker connection and its one channel as rabbitmq-c holds them: connecting and logging in
// (over TLS when asked), opening the channel under a fresh number and a new generation, and
// losing either with a growing delay before the next try. It reports Connected once per
// generation and Disconnected once after it; when the channel goes it calls `channelGone`, for
// what lived on the channel (consumers, a half-read delivery) is void. I/O thread only.
#include "amqp_event_outbox.h"
#include "amqp_settings.h"

#include <amqp.h>
#include <functional>

namespace tarvex::broker::detail {

class AmqpConnection {
public:
    AmqpConnection(const AmqpSettings& settings, const QString& name, EventOutbox& events,
                   std::function<void()> channelGone);
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // Connects, logs in and opens the channel. False when a step failed: logged, and the next
    // try is due at retryAtMs().
    bool connect();
    // A new channel on the open connection; false when it failed (the loss is handled).
    bool openChannel();
    // Sorts out the reply of the last synchronous call; on failure the channel or the
    // connection is gone and has been reported.
    bool checkReply(const char* context);
    // The reply of the last synchronous call on channel `ch`: Ok; ChannelClosed, the broker
    // closed `ch` (confirmed here; `code` and `text` say why; nothing else is touched); or
    // Lost, the connection is gone and has been reported.
    struct Reply {
        enum Kind { Ok, ChannelClosed, Lost };
        Kind kind = Ok;
        int code = 0;
        QString text;
    };
    Reply replyOn(amqp_channel_t ch, const char* context);
    // The same for a call that hands its reply back itself (a channel's close).
    Reply replyOn(amqp_channel_t ch, const amqp_rpc_reply_t& r, const char* context);
    void connectionLost(const QString& why);
    void channelLost(int code, const QString& why, const char* context);
    // Closes the channel and the connection with a short time-out, for a stop.
    void closePolitely();
    // Something came from the broker: it is alive.
    void markReceived();

    amqp_connection_state_t state() const { return conn_; } // null while down
    bool connected() const { return conn_ != nullptr; }
    bool channelOpen() const { return channelOpen_; }
    bool usable() const { return conn_ && channelOpen_; }
    amqp_channel_t channel() const { return channel_; }
    // A number for a short-lived channel beside the open one, within the broker's limit: the
    // one the next channel would take (such a channel is closed before that is opened). 0
    // when the broker allows a single channel.
    amqp_channel_t spareChannel() const;
    quint64 generation() const { return generation_; }
    qint64 retryAtMs() const { return retryAtMs_; }
    qint64 lastReceiveMs() const { return lastReceiveMs_; }
    const QString& name() const { return name_; }

private:
    bool setUpTls(amqp_socket_t* sock);
    bool logIn();
    bool fail(const QString& why);
    int highestChannel() const;
    void resetChannelState();
    void announceDown();

    const AmqpSettings& settings_;
    const QString& name_;
    EventOutbox& events_;
    const std::function<void()> channelGone_;
    amqp_connection_state_t conn_ = nullptr;
    amqp_channel_t channel_ = 0;
    bool channelOpen_ = false;
    quint64 generation_ = 0;
    bool announced_ = false; // Connected was reported for `generation_`, Disconnected not yet
    int reconnectAttempt_ = 0;
    int channelAttempt_ = 0;
    qint64 retryAtMs_ = 0;
    qint64 connectedAtMs_ = 0;
    qint64 channelOpenedAtMs_ = 0;
    qint64 lastReceiveMs_ = 0;
};

} // namespace tarvex::broker::detail
