#include "amqp_io_thread.h"

#include "amqp_field_table.h"
#include "amqp_wire_limits.h"
#include "delivery_assembler.h"
#include "logger.h"
#include "publish_drop_tally.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace tarvex::broker::detail {

namespace {

// A channel or connection that stayed up this long counts as healthy: the next failure starts
// the back-off from the beginning again.
constexpr qint64 kHealthyAfterMs = 10000;
// Longest idle wait, so heartbeats go out on time and a missed stop is noticed.
constexpr int kIdleWaitMs = 200;
// Events are handed to the owner in batches of at most this many while frames keep coming.
constexpr size_t kEventBatch = 64;

// Channels are numbered 1 to this (or to the broker's limit, when lower), round robin.
constexpr int kHighestChannel = 200;

// A slice of work ends after this many commands or this long, whichever comes first; the
// socket is read (and a due heartbeat sent) before the next one.
constexpr int kSliceCommands = 256;
constexpr qint64 kSliceMs = 20;
// Publishes kept for the next connection; beyond that the newest are dropped (and counted).
// The owner stops publishing as soon as it hears of the loss, so only what was under way
// when the connection went is kept.
constexpr size_t kMaxKeptPublishes = 100000;

bool isIpAddress(const QString& host)
{
    const QByteArray h = host.toLatin1();
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, h.constData(), buf) == 1 || ::inet_pton(AF_INET6, h.constData(), buf) == 1;
}

qint64 monoMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

timeval toTimeval(int ms)
{
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

// The connection state; touched by the I/O thread only.
struct AmqpIoThread::Impl {
    AmqpIoThread& self;
    amqp_connection_state_t conn = nullptr;
    amqp_channel_t channel = 0;
    bool channelOpen = false;
    quint64 generation = 0;
    bool announced = false; // Connected was reported for `generation`, Disconnected not yet
    int reconnectAttempt = 0;
    int channelAttempt = 0;
    qint64 retryAtMs = 0;
    qint64 connectedAtMs = 0;
    qint64 channelOpenedAtMs = 0;
    qint64 lastReceiveMs = 0;
    std::map<QString, QString> consumerByQueue;
    std::map<QString, QString> queueByConsumer;
    std::vector<Event> events;
    std::deque<Command> kept; // publishes waiting for a usable channel, oldest first
    PublishDropTally dropped;

    DeliveryAssembler assembler;

    explicit Impl(AmqpIoThread& s)
        : self(s), dropped(s.name_ + QStringLiteral(": publish dropped, the connection is down: "))
    {
    }

    const QString& name() const { return self.name_; }
    const AmqpSettings& settings() const { return self.settings_; }
    bool usable() const { return conn && channelOpen; }

    void flush()
    {
        if (events.empty())
            return;
        std::vector<Event> batch;
        batch.swap(events);
        self.sink_(std::move(batch));
    }

    void emitEvent(Event::Kind kind, const QString& queue = QString())
    {
        Event e;
        e.kind = kind;
        e.generation = generation;
        e.queue = queue;
        events.push_back(std::move(e));
    }

    void announceDown()
    {
        if (!announced)
            return;
        announced = false;
        emitEvent(Event::Disconnected);
    }

    // ---- connection ----------------------------------------------------------------------

    bool connect()
    {
        const AmqpSettings& s = settings();
        conn = amqp_new_connection();
        if (!conn)
            return fail(QStringLiteral("out of memory"));
        amqp_socket_t* sock = s.tls ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
        if (!sock)
            return fail(QStringLiteral("cannot create a socket"));
        if (s.tls && !setUpTls(sock))
            return false;
        timeval connectTimeout = toTimeval(s.connectTimeoutMs);
        const QByteArray host = s.host.toUtf8();
        int r = amqp_socket_open_noblock(sock, host.constData(), s.port, &connectTimeout);
        if (r != AMQP_STATUS_OK)
            return fail(QString::fromUtf8(amqp_error_string2(r)));
        if (s.writeTimeoutMs > 0) {
            const unsigned int ms = unsigned(s.writeTimeoutMs);
            ::setsockopt(amqp_get_sockfd(conn), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
        }
        timeval rpcTimeout = toTimeval(s.rpcTimeoutMs);
        amqp_set_rpc_timeout(conn, &rpcTimeout);

        // The connection name shows up in the broker's management tools. The capabilities ask
        // the broker to tell us when it cancels a consumer (its queue was deleted) and when it
        // blocks publishing, instead of going quiet.
        const QByteArray connName = name().toUtf8();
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
        amqp_rpc_reply_t login =
            s.auth == AmqpSettings::Auth::External
                ? amqp_login_with_properties(conn, vhost.constData(), s.channelMax, s.frameMax, s.heartbeatSec, &table,
                                             AMQP_SASL_METHOD_EXTERNAL, user.constData())
                : amqp_login_with_properties(conn, vhost.constData(), s.channelMax, s.frameMax, s.heartbeatSec, &table,
                                             AMQP_SASL_METHOD_PLAIN, user.constData(), pass.constData());
        if (login.reply_type != AMQP_RESPONSE_NORMAL)
            return fail(QStringLiteral("login refused on virtual host \"%1\": %2").arg(s.vhost, describe(login)));

        connectedAtMs = lastReceiveMs = monoMs();
        channel = 0;
        if (!openChannel())
            return false;
        log_operator(_logger(), INFORM) << name() << ": connected to " << s.describe();
        return true;
    }

    bool setUpTls(amqp_socket_t* sock)
    {
        const AmqpSettings& s = settings();
        auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
        amqp_ssl_socket_set_verify_peer(sock, s.verifyPeer ? 1 : 0);
        // The library matches the host against the certificate's DNS names only; a broker
        // reached by IP address is matched against its IP address entries instead.
        const bool byAddress = s.verifyPeer && isIpAddress(s.host);
        amqp_ssl_socket_set_verify_hostname(sock, s.verifyPeer && !byAddress ? 1 : 0);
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
            const int r = amqp_ssl_socket_set_key(sock, s.certFile.toLocal8Bit().constData(),
                                                  s.keyFile.toLocal8Bit().constData());
            if (r != AMQP_STATUS_OK)
                return fail(QStringLiteral("cannot read the client certificate %1 or its key %2: %3")
                                .arg(s.certFile, s.keyFile, amqp_error_string2(r)));
        }
        return true;
    }

    bool fail(const QString& why)
    {
        if (conn) {
            amqp_destroy_connection(conn);
            conn = nullptr;
        }
        retryAtMs = monoMs() + reconnectDelayMs(reconnectAttempt);
        log_operator(_logger(), WARNING) << name() << ": cannot connect to " << settings().describe() << ": " << why
                                         << "; retrying in " << reconnectDelayMs(reconnectAttempt) << " ms";
        ++reconnectAttempt;
        return false;
    }

    bool openChannel()
    {
        // A fresh number, so late frames of the old one are told apart; within the limit the
        // broker agreed to.
        const int agreedMax = amqp_get_channel_max(conn);
        const int highest = agreedMax > 0 ? std::min(agreedMax, kHighestChannel) : kHighestChannel;
        channel = amqp_channel_t(channel % highest + 1);
        amqp_channel_open(conn, channel);
        if (!checkReply("opening a channel"))
            return false;
        channelOpen = true;
        channelOpenedAtMs = monoMs();
        ++generation;
        announced = true;
        emitEvent(Event::Connected);
        return true;
    }

    void connectionLost(const QString& why)
    {
        if (!conn)
            return;
        const qint64 now = monoMs();
        if (now - connectedAtMs >= kHealthyAfterMs)
            reconnectAttempt = 0;
        const int delay = reconnectDelayMs(reconnectAttempt++);
        log_operator(_logger(), WARNING) << name() << ": connection to " << settings().describe() << " lost: " << why
                                         << "; reconnecting in " << delay << " ms";
        resetChannelState();
        announceDown();
        amqp_destroy_connection(conn);
        conn = nullptr;
        retryAtMs = now + delay;
    }

    void channelLost(int code, const QString& why, const char* context)
    {
        const qint64 now = monoMs();
        if (now - channelOpenedAtMs >= kHealthyAfterMs)
            channelAttempt = 0;
        const int delay = channelReopenDelayMs(channelAttempt++);
        log_operator(_logger(), WARNING) << name() << ": the broker closed the channel while " << context << ": "
                                         << code << " " << why;
        Event e;
        e.kind = Event::ServerError;
        e.generation = generation;
        e.code = code;
        e.text = why;
        events.push_back(std::move(e));
        resetChannelState();
        announceDown();
        retryAtMs = now + delay;
    }

    void resetChannelState()
    {
        channelOpen = false;
        consumerByQueue.clear();
        queueByConsumer.clear();
        assembler.reset();
    }

    void closePolitely()
    {
        if (!conn)
            return;
        timeval quick = toTimeval(2000);
        amqp_set_rpc_timeout(conn, &quick);
        if (channelOpen)
            amqp_channel_close(conn, channel, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn);
        conn = nullptr;
        channelOpen = false;
    }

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

    // Sorts out the reply of the last synchronous call; on failure the channel or the
    // connection is gone and has been reported.
    bool checkReply(const char* context)
    {
        const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
        if (r.reply_type == AMQP_RESPONSE_NORMAL)
            return true;
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            auto* c = static_cast<amqp_channel_close_t*>(r.reply.decoded);
            const int code = c->reply_code;
            const QString why = text(c->reply_text);
            amqp_channel_close_ok_t ok{};
            if (amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
                connectionLost(QStringLiteral("cannot confirm a channel close"));
                return false;
            }
            channelLost(code, why, context);
            return false;
        }
        if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const QString why = describe(r);
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            connectionLost(QStringLiteral("closed by the broker while %1: %2").arg(QLatin1String(context), why));
            return false;
        }
        connectionLost(QStringLiteral("%1 while %2").arg(describe(r), QLatin1String(context)));
        return false;
    }

    // ---- commands ------------------------------------------------------------------------

    void execute(Command& c)
    {
        if (c.kind == Command::Publish) {
            publish(c);
            return;
        }
        // Everything else belongs to one channel: on another one it would act on the wrong
        // deliveries or on a topology the owner is about to rebuild anyway.
        if (!usable() || c.generation != generation)
            return;
        if (refusedOffTheWire(c))
            return;
        switch (c.kind) {
        case Command::Ack:
            if (amqp_basic_ack(conn, channel, c.deliveryTag, c.multiple ? 1 : 0) != AMQP_STATUS_OK)
                connectionLost(QStringLiteral("cannot send an acknowledgement"));
            break;
        case Command::DeclareQueue:
            declare(c.declaration);
            break;
        case Command::BindQueue: {
            const QByteArray q = c.queue.toUtf8(), x = c.exchange.toUtf8();
            amqp_queue_bind(conn, channel, view(q), view(x), view(c.routingKey), amqp_empty_table);
            if (checkReply("binding a queue")) {
                Event e;
                e.kind = Event::QueueBound;
                e.generation = generation;
                e.queue = c.queue;
                e.exchange = c.exchange;
                e.routingKey = QString::fromUtf8(c.routingKey);
                events.push_back(std::move(e));
            }
            break;
        }
        case Command::DeleteQueue: {
            const QByteArray q = c.queue.toUtf8();
            amqp_queue_delete(conn, channel, view(q), c.ifUnused, c.ifEmpty);
            if (checkReply("deleting a queue"))
                emitEvent(Event::QueueDeleted, c.queue);
            break;
        }
        case Command::Qos:
            amqp_basic_qos(conn, channel, 0, c.prefetch, 0);
            checkReply("setting the prefetch");
            break;
        case Command::Consume:
            consume(c.queue);
            break;
        case Command::Cancel:
            cancel(c.queue);
            break;
        case Command::Publish:
            break;
        }
    }

    void publish(Command& c)
    {
        const QByteArray x = c.exchange.toUtf8();
        const QString problem = publishProblem(x, c.routingKey, c.contentType);
        if (!problem.isEmpty()) {
            log_operator(_logger(), ERROR) << name() << ": a message of " << c.body.size()
                                           << " bytes was not published: " << problem;
            publishDone();
            return;
        }
        if (!usable()) {
            keep(std::move(c));
            return;
        }
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
        props.content_type = view(c.contentType);
        const int r = amqp_basic_publish(conn, channel, view(x), view(c.routingKey), 0, 0, &props, view(c.body));
        if (r != AMQP_STATUS_OK) {
            // Not wholly written, so the broker never routes it: it goes again on the next
            // connection, ahead of what was queued behind it.
            keep(std::move(c));
            connectionLost(QStringLiteral("publish failed: %1").arg(QString::fromUtf8(amqp_error_string2(r))));
            return;
        }
        publishDone();
    }

    void keep(Command&& c)
    {
        if (kept.size() >= kMaxKeptPublishes) {
            dropped.dropped(c.routingKey, c.body.size());
            publishDone();
            return;
        }
        kept.push_back(std::move(c));
    }

    void publishDone() { self.unwrittenPublishes_.fetch_sub(1); }

    // On a usable channel the kept publishes go first, in the order they were posted.
    void sendKeptFirst(std::deque<Command>& batch)
    {
        if (!usable() || kept.empty())
            return;
        dropped.report();
        std::move(batch.begin(), batch.end(), std::back_inserter(kept));
        batch.swap(kept);
        kept.clear();
    }

    // Stopping without a connection: what is kept cannot go anywhere.
    void dropKept()
    {
        for (const Command& c : kept) {
            dropped.dropped(c.routingKey, c.body.size());
            publishDone();
        }
        kept.clear();
        dropped.report();
    }

    void noticeBacklog()
    {
        int mark = self.backlogMark_.load();
        if (mark >= 0 && self.unwrittenPublishes_.load() <= mark && self.backlogMark_.compare_exchange_strong(mark, -1))
            emitEvent(Event::BacklogLow);
    }

    // Runs `batch` in slices; between two of them what the broker sent is read, a due
    // heartbeat goes out and the events so far reach the owner.
    void runBatch(std::deque<Command>& batch)
    {
        int inSlice = 0;
        qint64 sliceStart = monoMs();
        while (!batch.empty()) {
            Command c = std::move(batch.front());
            batch.pop_front();
            execute(c);
            if (++inSlice < kSliceCommands && monoMs() - sliceStart < kSliceMs)
                continue;
            noticeBacklog();
            flush();
            if (conn)
                readFrames(false);
            flush();
            inSlice = 0;
            sliceStart = monoMs();
        }
        noticeBacklog();
    }

    // A topology command whose names cannot go on the wire is refused alone, and the owner hears
    // of it (it may be waiting for the confirmation).
    bool refusedOffTheWire(const Command& c)
    {
        QString problem;
        switch (c.kind) {
        case Command::BindQueue:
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
        default:
            break;
        }
        if (problem.isEmpty())
            return false;
        refuse(c.kind == Command::DeclareQueue ? c.declaration.name : c.queue, problem);
        return true;
    }

    void refuse(const QString& queue, const QString& why)
    {
        // Queue names carry clients' API keys: the line names the problem only.
        log_operator(_logger(), ERROR) << name() << ": a queue command was refused: " << why;
        Event e;
        e.kind = Event::Refused;
        e.generation = generation;
        e.queue = queue;
        e.text = why;
        events.push_back(std::move(e));
    }

    void declare(const QueueDeclaration& d)
    {
        amqp_table_t args{0, nullptr};
        FieldTable builder;
        QString error;
        if (!builder.build(d.arguments, &args, &error)) {
            refuse(d.name, QStringLiteral("its arguments cannot be encoded: %1").arg(error));
            return;
        }
        const QByteArray q = d.name.toUtf8();
        amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(conn, channel, view(q), d.passive, d.durable, d.exclusive, d.autoDelete, args);
        if (!checkReply("declaring a queue") || !ok)
            return;
        Event e;
        e.kind = Event::QueueDeclared;
        e.generation = generation;
        e.queue = text(ok->queue);
        e.messageCount = ok->message_count;
        e.consumerCount = ok->consumer_count;
        events.push_back(std::move(e));
    }

    void consume(const QString& queue)
    {
        // One consumer per queue and channel: asking again only confirms the one there is.
        if (consumerByQueue.count(queue)) {
            emitEvent(Event::ConsumeStarted, queue);
            return;
        }
        const QByteArray q = queue.toUtf8();
        amqp_basic_consume_ok_t* ok =
            amqp_basic_consume(conn, channel, view(q), amqp_empty_bytes, 1, 0, 0, amqp_empty_table);
        if (!checkReply("starting a consumer") || !ok)
            return;
        const QString tag = text(ok->consumer_tag);
        consumerByQueue[queue] = tag;
        queueByConsumer[tag] = queue;
        emitEvent(Event::ConsumeStarted, queue);
    }

    void cancel(const QString& queue)
    {
        auto it = consumerByQueue.find(queue);
        if (it == consumerByQueue.end())
            return;
        const QString tag = it->second;
        const QByteArray t = tag.toUtf8();
        amqp_basic_cancel(conn, channel, view(t));
        if (!checkReply("cancelling a consumer"))
            return;
        consumerByQueue.erase(queue);
        queueByConsumer.erase(tag);
        emitEvent(Event::ConsumeCancelled, queue);
    }

    // ---- incoming frames -----------------------------------------------------------------

    void readFrames(bool mayWait)
    {
        const int fd = amqp_get_sockfd(conn);
        if (!amqp_frames_enqueued(conn) && !amqp_data_in_buffer(conn)) {
            int timeout = mayWait ? kIdleWaitMs : 0;
            if (!channelOpen)
                timeout = int(std::max<qint64>(0, std::min<qint64>(timeout, retryAtMs - monoMs())));
            pollfd fds[2] = {{self.wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
            ::poll(fds, 2, timeout);
            if (fds[0].revents & POLLIN)
                self.drainWake();
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR))
                lastReceiveMs = monoMs();
        }
        // Also when nothing arrived: the call sends a heartbeat when one is due.
        for (int i = 0; i < 4096; ++i) {
            amqp_frame_t frame;
            timeval zero{0, 0};
            const int r = amqp_simple_wait_frame_noblock(conn, &frame, &zero);
            if (r == AMQP_STATUS_TIMEOUT)
                break;
            if (r != AMQP_STATUS_OK) {
                connectionLost(QString::fromUtf8(amqp_error_string2(r)));
                return;
            }
            lastReceiveMs = monoMs();
            handleFrame(frame);
            if (!conn)
                return;
            if (events.size() >= kEventBatch)
                flush();
            if (self.hasCommands())
                break; // acknowledgements first: they let the broker send more
        }
        if (!amqp_frames_enqueued(conn))
            amqp_maybe_release_buffers(conn);
        checkHeartbeat();
    }

    void checkHeartbeat()
    {
        const int hb = amqp_get_heartbeat(conn);
        if (hb <= 0)
            return;
        if (monoMs() - lastReceiveMs > qint64(hb) * 2000 + 1000)
            connectionLost(QStringLiteral("no heartbeat from the broker for %1 s").arg(hb * 2));
    }

    void handleFrame(const amqp_frame_t& frame)
    {
        switch (frame.frame_type) {
        case AMQP_FRAME_METHOD:
            handleMethod(frame.channel, frame.payload.method);
            break;
        case AMQP_FRAME_HEADER:
        case AMQP_FRAME_BODY:
            if (std::optional<AmqpDelivery> done = assembler.feed(frame)) {
                Event e;
                e.kind = Event::Delivery;
                e.generation = done->generation;
                e.delivery = std::move(*done);
                events.push_back(std::move(e));
            }
            break;
        default:
            break;
        }
    }

    void handleMethod(amqp_channel_t ch, const amqp_method_t& m)
    {
        switch (m.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
            if (ch != channel || !channelOpen)
                return;
            auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
            auto q = queueByConsumer.find(text(d->consumer_tag));
            assembler.begin(ch, *d, q != queueByConsumer.end() ? q->second : QString(), generation);
            return;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
            // The broker dropped our consumer (its queue was deleted, for one).
            auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
            const QString tag = text(c->consumer_tag);
            auto q = queueByConsumer.find(tag);
            if (q == queueByConsumer.end())
                return;
            const QString queue = q->second;
            queueByConsumer.erase(q);
            consumerByQueue.erase(queue);
            log_operator(_logger(), WARNING) << name() << ": the broker cancelled the consumer of queue " << queue;
            emitEvent(Event::ConsumeCancelled, queue);
            return;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
            const int code = c->reply_code;
            const QString why = text(c->reply_text);
            amqp_channel_close_ok_t ok{};
            if (amqp_send_method(conn, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
                connectionLost(QStringLiteral("cannot confirm a channel close"));
                return;
            }
            if (ch == channel && channelOpen)
                channelLost(code, why, "working");
            return;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
            const QString why = QStringLiteral("%1 %2").arg(c->reply_code).arg(text(c->reply_text));
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            connectionLost(QStringLiteral("closed by the broker: %1").arg(why));
            return;
        }
        case AMQP_CONNECTION_BLOCKED_METHOD:
            log_operator(_logger(), WARNING) << name() << ": the broker blocks publishing (resource alarm)";
            return;
        case AMQP_CONNECTION_UNBLOCKED_METHOD:
            log_operator(_logger(), INFORM) << name() << ": the broker accepts publishing again";
            return;
        default:
            return;
        }
    }
};

AmqpIoThread::AmqpIoThread(const AmqpSettings& settings, const QString& name, EventSink sink)
    : settings_(settings), name_(name), sink_(std::move(sink))
{
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (settings_.tls && !settings_.verifyPeer)
        log_operator(_logger(), WARNING) << name_ << ": TLS certificate verification is turned off for "
                                         << settings_.describe();
    if (!settings_.ignoredOptions.isEmpty())
        log_operator(_logger(), WARNING) << name_ << ": broker URL options this client does not use, ignored: "
                                         << settings_.ignoredOptions.join(QStringLiteral(", "));
    thread_ = std::thread([this] { run(); });
}

AmqpIoThread::~AmqpIoThread()
{
    stopping_.store(true);
    wake();
    if (thread_.joinable())
        thread_.join();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void AmqpIoThread::post(Command&& command)
{
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasEmpty = commands_.empty();
        if (command.kind == Command::Publish)
            unwrittenPublishes_.fetch_add(1);
        commands_.push_back(std::move(command));
        pendingCommands_.store(true, std::memory_order_release);
    }
    if (wasEmpty)
        wake();
}

void AmqpIoThread::wake()
{
    const uint64_t one = 1;
    if (wakeFd_ >= 0)
        (void)!::write(wakeFd_, &one, sizeof one);
}

void AmqpIoThread::drainWake()
{
    uint64_t n;
    while (::read(wakeFd_, &n, sizeof n) > 0) {
    }
}

bool AmqpIoThread::hasCommands() const { return pendingCommands_.load(std::memory_order_acquire); }

bool AmqpIoThread::takeBacklogWatch()
{
    int mark = backlogMark_.load();
    return mark >= 0 && backlogMark_.compare_exchange_strong(mark, -1);
}

void AmqpIoThread::run()
{
    Impl s(*this);
    if (!settings_.valid) {
        // Nothing to connect to: stay down and drop what is asked, until destroyed.
        while (!stopping_.load()) {
            pollfd pfd{wakeFd_, POLLIN, 0};
            ::poll(&pfd, 1, 1000);
            drainWake();
            std::deque<Command> batch;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                batch.swap(commands_);
                pendingCommands_.store(false);
            }
            s.runBatch(batch);
            s.dropKept();
            s.flush();
        }
        return;
    }
    for (;;) {
        const bool stopping = stopping_.load();
        if (!s.conn && !stopping) {
            const qint64 wait = s.retryAtMs - monoMs();
            if (wait > 0) {
                pollfd pfd{wakeFd_, POLLIN, 0};
                ::poll(&pfd, 1, int(std::min<qint64>(wait, kIdleWaitMs)));
                drainWake();
            } else {
                s.connect();
            }
            s.flush();
        }
        if (s.conn && !s.channelOpen && !stopping && monoMs() >= s.retryAtMs)
            s.openChannel();

        std::deque<Command> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(commands_);
            pendingCommands_.store(false, std::memory_order_release);
        }
        s.sendKeptFirst(batch);
        const bool idle = batch.empty();
        s.runBatch(batch);
        s.flush();
        if (stopping) {
            s.closePolitely();
            s.dropKept();
            return;
        }
        if (s.conn) {
            s.readFrames(idle);
            s.flush();
        }
    }
}

} // namespace tarvex::broker::detail
