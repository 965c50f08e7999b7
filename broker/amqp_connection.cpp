/*
 * Takes a rabbitmq-c connection through its life: socket, optional TLS, login, channel, and back
 * down after a failure. connect() runs these steps in order; a failure up to the login ends in
 * fail(), a later one in connectionLost() or channelLost(), and all three set retryAtMs_ from a
 * growing delay. Synchronous calls are judged by replyOn(), which confirms closes from the broker
 * and drops the connection over any other failure, while checkReply() adds the handling of the
 * current channel.
 */
#include "amqp_connection.h"

#include "amqp_field_table.h"
#include "amqp_monotonic_clock.h"
#include "logger.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace tarvex::broker::detail {

namespace {

// A channel or connection that stayed up this long counts as healthy: the next failure starts
// the back-off from the beginning again.
constexpr qint64 kHealthyAfterMs = 10000;

// Channels are numbered 1 to this (or to the broker's limit, when lower), round robin.
constexpr int kHighestChannel = 200;

bool isIpAddress(const QString& host)
{
    const QByteArray h = host.toLatin1();
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, h.constData(), buf) == 1 || ::inet_pton(AF_INET6, h.constData(), buf) == 1;
}

// tv_usec has to stay below one million, so whole seconds are split off: 2500 ms gives 2 s and
// 500000 us.
timeval toTimeval(int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Reads the decoded close method from memory the library owns, so call it before the connection is
// destroyed; the returned string is a copy.
QString describe(const amqp_rpc_reply_t& r)
{
    switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return QStringLiteral("ok");
    case AMQP_RESPONSE_NONE:
        return QStringLiteral("no reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return QString::fromUtf8(amqp_error_string2(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            auto* c = static_cast<amqp_connection_close_t*>(r.reply.decoded);
            return QStringLiteral("%1 %2").arg(c->reply_code).arg(text(c->reply_text));
        }
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
            return QStringLiteral("%1 %2").arg(c->reply_code).arg(text(c->reply_text));
        }
        return QStringLiteral("unexpected method 0x%1").arg(r.reply.id, 0, 16);
    }
    return QStringLiteral("unknown reply");
}

} // namespace

AmqpConnection::AmqpConnection(const AmqpSettings& settings, const QString& name, EventOutbox& events,
                               std::function<void()> channelGone)
    : settings_(settings), name_(name), events_(events), channelGone_(std::move(channelGone))
{
}

// Call only while there is no connection, as conn_ is overwritten. When the broker refuses just
// the channel, the result is false but the connection stays up, and openChannel() is enough for
// the next try.
bool AmqpConnection::connect()
{
    const AmqpSettings& s = settings_;
    conn_ = amqp_new_connection();
    if (!conn_)
        return fail(QStringLiteral("out of memory"));
    amqp_socket_t* sock = s.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
    if (!sock)
        return fail(QStringLiteral("cannot create a socket"));
    // Certificate checks have to be configured before the socket is opened, because opening it
    // performs the TLS handshake.
    if (s.tls && !setUpTls(sock))
        return false;
    timeval connectTimeout = toTimeval(s.connectTimeoutMs);
    const QByteArray host = s.host.toUtf8();
    int r = amqp_socket_open_noblock(sock, host.constData(), s.port, &connectTimeout);
    if (r != AMQP_STATUS_OK)
        return fail(QString::fromUtf8(amqp_error_string2(r)));
    // Limits how long sent data may stay unacknowledged by the peer before the kernel gives the
    // connection up; with 0 the system's own limit applies.
    if (s.writeTimeoutMs > 0) {
        const unsigned int ms = unsigned(s.writeTimeoutMs);
        ::setsockopt(amqp_get_sockfd(conn_), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    timeval rpcTimeout = toTimeval(s.rpcTimeoutMs);
    amqp_set_rpc_timeout(conn_, &rpcTimeout);
    if (!logIn())
        return false;

    // Set before the channel is opened: a failure there can reach connectionLost(), which measures
    // the uptime from connectedAtMs_. Starting from 0 makes the first channel number 1.
    connectedAtMs_ = lastReceiveMs_ = monoMs();
    channel_ = 0;
    if (!openChannel())
        return false;
    log_operator(_logger(), INFORM) << name_ << ": connected to " << s.describe();
    return true;
}

bool AmqpConnection::logIn()
{
    const AmqpSettings& s = settings_;
    // The connection name shows up in the broker's management tools. The capabilities ask
    // the broker to tell us when it cancels a consumer (its queue was deleted) and when it
    // blocks publishing, instead of going quiet.
    const QByteArray connName = name_.toUtf8();
    // The tables hold pointers, not copies: caps, props and the byte arrays behind them must stay
    // in scope until the login call returns.
    amqp_table_entry_t caps[3];
    const char* capNames[3] = {"consumer_cancel_notify", "connection.blocked", "authentication_failure_close"};
    for (int i = 0; i < 3; ++i) {
        caps[i].key = amqp_cstring_bytes(capNames[i]);
        caps[i].value.kind = AMQP_FIELD_KIND_BOOLEAN;
        caps[i].value.value.boolean = 1;
    }
    amqp_table_entry_t props[2];
    props[0].key = amqp_cstring_bytes("connection_name");
    props[0].value.kind = AMQP_FIELD_KIND_UTF8;
    props[0].value.value.bytes = view(connName);
    props[1].key = amqp_cstring_bytes("capabilities");
    props[1].value.kind = AMQP_FIELD_KIND_TABLE;
    props[1].value.value.table = amqp_table_t{3, caps};
    amqp_table_t table{2, props};
    const QByteArray vhost = s.vhost.toUtf8(), user = s.user.toUtf8(), pass = s.password.toUtf8();
    // The SASL method decides which trailing arguments the library reads: an identity for
    // EXTERNAL, a user and a password for PLAIN.
    amqp_rpc_reply_t login =
        s.auth == AmqpSettings::Auth::External
            ? amqp_login_with_properties(conn_, vhost.constData(), s.channelMax, s.frameMax, s.heartbeatSec, &table,
                                         AMQP_SASL_METHOD_EXTERNAL, user.constData())
            : amqp_login_with_properties(conn_, vhost.constData(), s.channelMax, s.frameMax, s.heartbeatSec, &table,
                                         AMQP_SASL_METHOD_PLAIN, user.constData(), pass.constData());
    if (login.reply_type != AMQP_RESPONSE_NORMAL)
        return fail(QStringLiteral("login refused on virtual host \"%1\": %2").arg(s.vhost, describe(login)));
    return true;
}

bool AmqpConnection::setUpTls(amqp_socket_t* sock)
{
    const AmqpSettings& s = settings_;
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    amqp_ssl_socket_set_verify_peer(sock, s.verifyPeer ? 1 : 0);
    // The library matches the host against the certificate's DNS names only; a broker
    // reached by IP address is matched against its IP address entries instead.
    const bool byAddress = s.verifyPeer && isIpAddress(s.host);
    amqp_ssl_socket_set_verify_hostname(sock, s.verifyPeer && !byAddress ? 1 : 0);
    // The address goes into the context's verify parameters, so OpenSSL checks it during the
    // handshake. If that cannot be arranged the attempt ends, since the host name check is off for
    // addresses.
    if (byAddress && (!ctx || X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), s.host.toLatin1().constData()) != 1))
        return fail(QStringLiteral("cannot check the certificate against the address %1").arg(s.host));
    if (s.verifyPeer && ctx)
        SSL_CTX_set_default_verify_paths(ctx);
    if (!s.caFile.isEmpty()) {
        const int r = amqp_ssl_socket_set_cacert(sock, s.caFile.toLocal8Bit().constData());
        if (r != AMQP_STATUS_OK)
            return fail(QStringLiteral("cannot read the CA file %1: %2").arg(s.caFile, amqp_error_string2(r)));
    }
    if (!s.certFile.isEmpty()) {
        const int r =
            amqp_ssl_socket_set_key(sock, s.certFile.toLocal8Bit().constData(), s.keyFile.toLocal8Bit().constData());
        if (r != AMQP_STATUS_OK)
            return fail(QStringLiteral("cannot read the client certificate %1 or its key %2: %3")
                            .arg(s.certFile, s.keyFile, amqp_error_string2(r)));
    }
    return true;
}

// Ends an attempt that never got as far as a channel, so no event is queued. Destroying the
// connection frees its socket too. The count is raised last, so the wait that is logged is the one
// that was scheduled.
bool AmqpConnection::fail(const QString& why)
{
    if (conn_) {
        amqp_destroy_connection(conn_);
        conn_ = nullptr;
    }
    retryAtMs_ = monoMs() + reconnectDelayMs(reconnectAttempt_);
    log_operator(_logger(), WARNING) << name_ << ": cannot connect to " << settings_.describe() << ": " << why
                                     << "; retrying in " << reconnectDelayMs(reconnectAttempt_) << " ms";
    ++reconnectAttempt_;
    return false;
}

// Numbers wrap at the limit: with 200 channels, 7 is followed by 8 and 200 by 1. The generation
// advances only after the broker's answer, so a refused open brings neither Connected nor
// Disconnected.
bool AmqpConnection::openChannel()
{
    // A fresh number, so late frames of the old one are told apart; within the limit the
    // broker agreed to.
    channel_ = amqp_channel_t(channel_ % highestChannel() + 1);
    amqp_channel_open(conn_, channel_);
    if (!checkReply("opening a channel"))
        return false;
    channelOpen_ = true;
    channelOpenedAtMs_ = monoMs();
    ++generation_;
    announced_ = true;
    events_.add(Event::Connected, generation_);
    return true;
}

int AmqpConnection::highestChannel() const
{
    // An agreed limit of 0 means there is none. A limit of 2047 gives 200, one of 10 gives 10.
    const int agreedMax = amqp_get_channel_max(conn_);
    return agreedMax > 0 ? std::min(agreedMax, kHighestChannel) : kHighestChannel;
}

amqp_channel_t AmqpConnection::spareChannel() const
{
    const int highest = highestChannel();
    return highest < 2 ? 0 : amqp_channel_t(channel_ % highest + 1);
}

// Does nothing when the connection is already down, so one loss is reported, and its delay
// counted, only once.
void AmqpConnection::connectionLost(const QString& why)
{
    if (!conn_)
        return;
    const qint64 now = monoMs();
    // A connection that drops within 10 s carries on from the count earlier failures left,
    // including those counted in fail().
    if (now - connectedAtMs_ >= kHealthyAfterMs)
        reconnectAttempt_ = 0;
    const int delay = reconnectDelayMs(reconnectAttempt_++);
    log_operator(_logger(), WARNING) << name_ << ": connection to " << settings_.describe() << " lost: " << why
                                     << "; reconnecting in " << delay << " ms";
    // Channel state goes first, while the connection still exists. After the destroy, a pointer
    // taken earlier from state() is dead, so callers must not go on using their copy.
    resetChannelState();
    announceDown();
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    retryAtMs_ = now + delay;
}

// Leaves the connection up. The caller must already have confirmed the broker's close. ServerError
// is queued ahead of Disconnected, so the owner learns the reason first.
void AmqpConnection::channelLost(int code, const QString& why, const char* context)
{
    const qint64 now = monoMs();
    if (now - channelOpenedAtMs_ >= kHealthyAfterMs)
        channelAttempt_ = 0;
    const int delay = channelReopenDelayMs(channelAttempt_++);
    log_operator(_logger(), WARNING) << name_ << ": the broker closed the channel while " << context << ": " << code
                                     << " " << why;
    Event e;
    e.kind = Event::ServerError;
    e.generation = generation_;
    e.code = code;
    e.text = why;
    events_.add(std::move(e));
    resetChannelState();
    announceDown();
    retryAtMs_ = now + delay;
}

void AmqpConnection::resetChannelState()
{
    // Cleared before the callback, so code reached from it sees the channel as closed.
    channelOpen_ = false;
    channelGone_();
}

// A channel loss followed by a connection loss gives one Disconnected: the second call finds
// announced_ cleared.
void AmqpConnection::announceDown()
{
    if (!announced_)
        return;
    announced_ = false;
    events_.add(Event::Disconnected, generation_);
}

// Unlike a loss, this queues no event, schedules no retry and does not call channelGone_. The
// results of both closes are ignored, as the connection is destroyed either way.
void AmqpConnection::closePolitely()
{
    if (!conn_)
        return;
    timeval quick = toTimeval(2000);
    amqp_set_rpc_timeout(conn_, &quick);
    if (channelOpen_)
        amqp_channel_close(conn_, channel_, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
    channelOpen_ = false;
}

bool AmqpConnection::checkReply(const char* context)
{
    const Reply r = replyOn(channel_, context);
    // Lost needs nothing more here, because replyOn() has already called connectionLost().
    if (r.kind == Reply::ChannelClosed)
        channelLost(r.code, r.text, context);
    return r.kind == Reply::Ok;
}

AmqpConnection::Reply AmqpConnection::replyOn(amqp_channel_t ch, const char* context)
{
    // The library keeps only the latest reply, so this has to follow the call it belongs to
    // directly.
    return replyOn(ch, amqp_get_rpc_reply(conn_), context);
}

AmqpConnection::Reply AmqpConnection::replyOn(amqp_channel_t ch, const amqp_rpc_reply_t& r, const char* context)
{
    // The library read the answer itself, past the frame reader: it is heard from the broker
    // all the same, and a broker busy answering sends no heartbeats.
    if (r.reply_type == AMQP_RESPONSE_NORMAL || r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION)
        markReceived();
    Reply reply;
    if (r.reply_type == AMQP_RESPONSE_NORMAL)
        return reply;
    // Assumed from here on: each path except the confirmed channel close ends in connectionLost().
    reply.kind = Reply::Lost;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        reply.code = c->reply_code;
        reply.text = text(c->reply_text);
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
            connectionLost(QStringLiteral("cannot confirm a channel close"));
            return reply;
        }
        reply.kind = Reply::ChannelClosed;
        return reply;
    }
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const QString why = describe(r);
        // Connection methods travel on channel 0. The result of the send does not matter, as the
        // connection is dropped next.
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connectionLost(QStringLiteral("closed by the broker while %1: %2").arg(QLatin1String(context), why));
        return reply;
    }
    // A call that timed out ends here too: its answer could still arrive later, so the connection
    // is not kept.
    connectionLost(QStringLiteral("%1 while %2").arg(describe(r), QLatin1String(context)));
    return reply;
}

void AmqpConnection::markReceived()
{
    lastReceiveMs_ = monoMs();
}

} // namespace tarvex::broker::detail
