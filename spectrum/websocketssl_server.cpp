/*
 * Carries spectrum subscriptions from WebSocket clients to the station streams, and the broker's
 * replies to those streams. start() builds a listener; onNewConnection() takes over its sockets,
 * claims their connections, checks their tokens and records them in `clients`, and only a socket
 * in that table can subscribe. Text messages are parsed and checked before `streams` gets them,
 * and request_received() unpacks each reply for it. The restart timer, rearmed by a successful
 * listen, a subscription or an accepted reply, calls start() again with the arguments stored last.
 */
#include "websocketssl_server.h"

#include "client_transport.h"
#include "connection_gate.h"
#include "environment.h"
#include "json_duplicate_keys.h"
#include "listen_backlog.h"
#include "open_file_limit.h"
#include "peer_address.h"
#include "relay_diagnostics.h"
#include "relay_listener.h"
#include "tls_configuration.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QUuid>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

QString addressOf(const QWebSocket& client)
{
    return tarvex::peerAddressText(client.peerAddress());
}

// Text a client chose (its origin, its URL), cut short for the log.
QString shown(const QString& text)
{
    constexpr int kMaxShown = 256;
    // A text of 300 characters becomes its first 256 and "... (300 characters)"; one of exactly
    // 256 stays whole.
    return text.size() <= kMaxShown ? text : text.left(kMaxShown) + QStringLiteral("... (%1 characters)").arg(text.size());
}

// Qt's own cap on one client message; beyond it Qt closes that connection. Smaller messages
// that are still no subscription are ignored with a line.
constexpr quint64 kMaxIncomingBytes = 1024 * 1024;

// nullopt means the file could not be opened. An empty file gives an empty array instead, which
// relayTlsConfiguration() then refuses for holding no PEM.
std::optional<QByteArray> readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

QJsonObject replyObject(const QByteArray& body)
{
    // Replies come from outside: never let Qt's parser see a repeated key (it leaks on them).
    if (codec_json::hasDuplicateObjectKeys(body))
        return {};
    // Malformed JSON, or a document that is not an object, also ends as an empty object, so the
    // caller needs just one check, for a missing cmd_id.
    return QJsonDocument::fromJson(body).object();
}

} // namespace

tarvex::ConnectionQuota WebSocketSsl_server::capsFrom(const spectrum_settings& settings)
{
    // Zero or a negative setting counts as not configured and takes the default drawn from the
    // open-file limit; the per-address figure is passed on as it stands.
    const int overall =
        settings.max_connections > 0 ? settings.max_connections : tarvex::defaultRelayConnectionCap(openFileLimit());
    return tarvex::ConnectionQuota(overall, settings.max_connections_per_address);
}

// Members are built in the order the header declares them, and this list relies on it: `uuid` must
// exist before the consumer's queue name and replyKey() use it, and `publisher` before `streams`.
// `exchange_name` has been moved from by the time `publisher` is built, so that one takes the
// member `exchange`.
WebSocketSsl_server::WebSocketSsl_server(QString amqp_url, QString exchange_name, QString vhost,
                                         relay_admission admission_rules, const tarvex::ConnectionQuota& caps,
                                         Shard shard, QObject* parent)
    : QObject(parent),
      uuid(QUuid::createUuid().toString()),
      exchange(std::move(exchange_name)),
      admission(std::move(admission_rules)),
      publisher(amqp_url, exchange, vhost, this, false),
      consumer(amqp_url, QStringLiteral("wss_%1").arg(uuid), vhost, shard.count, shard.index, true),
      gate(new tarvex::ConnectionGate(caps,
                                      {QStringLiteral("Spectrum relay: connection"),
                                       QStringLiteral("[SPECTRUM_SETTINGS] MAX_CONNECTIONS"),
                                       QStringLiteral("[SPECTRUM_SETTINGS] MAX_CONNECTIONS_PER_ADDRESS")},
                                      this)),
      streams(publisher, replyKey()),
      head_refusals(tarvex::ConnectionGate::kRefusalReportMs, [this](qint64 n) {
          log_operator(_logger(), WARNING) << last_head_refusal << head_refusals.tail(n, QStringLiteral("closed"));
      })
{
    connect(&consumer, &rabbit_man_ul::signal_queueDeclared, this, &WebSocketSsl_server::listen_queue_declared);
    connect(&consumer, &rabbit_man_ul::data_received, this, &WebSocketSsl_server::request_received);
    restart_timer.setInterval(int(kRestartInterval.count()));
    connect(&restart_timer, &QTimer::timeout, this, &WebSocketSsl_server::restart);
}

WebSocketSsl_server::~WebSocketSsl_server()
{
    restart_timer.stop();
    if (listener)
        listener->close();
    const QList<QWebSocket*> sockets = clients.keys();
    clients.clear();
    // Deleted here, while the members still exist: left to the QObject destructor, the sockets
    // would go after `streams`, which their drain handlers use. Those handlers are tied to the
    // socket, so disconnect(this) does not cut them; it does keep socketDisconnected() from
    // running during the deletion.
    for (QWebSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

bool WebSocketSsl_server::isListening() const
{
    // The pointer alone does not tell: after a failed listen it still names a listener that holds
    // no port.
    return listener && listener->isListening();
}

quint16 WebSocketSsl_server::listeningPort() const
{
    return isListening() ? listener->serverPort() : 0;
}

int WebSocketSsl_server::openConnections() const
{
    return gate->quota().open();
}

int WebSocketSsl_server::maxConnections() const
{
    return gate->quota().maxOpen();
}

int WebSocketSsl_server::maxConnectionsPerAddress() const
{
    return gate->quota().maxPerAddress();
}

bool WebSocketSsl_server::start(quint16 new_port, QString cert, QString key)
{
    // Stored first, so that restart() always repeats the last call.
    port = new_port;
    cert_path = cert;
    key_path = key;

    const bool secure = secureModeAsked(cert, key);
    if (secure && (cert.isEmpty() || key.isEmpty())) {
        notStarted(QStringLiteral("CERT_PATH and KEY_PATH must both be set for TLS; no plain WebSocket instead"));
        return false;
    }
    std::optional<QSslConfiguration> tls;
    if (secure) {
        // Read before the running listener goes: unreadable renewed files keep the old one.
        tls = readTlsFiles(cert, key);
        if (!tls)
            return false;
    }
    // The old listener gives up its port first, because a restart binds the same one again. From
    // here on a failed listen leaves nothing listening, so whatever can be checked beforehand is
    // checked above.
    releaseListener();
    listener = new relay_listener(
        tls, *gate, handshake_deadline,
        [this](const QString& address, const QString& why) {
            last_head_refusal = QStringLiteral("Spectrum relay: connection of %1 closed: %2").arg(address, why);
            head_refusals.event();
        },
        this);
    return listenOn(listener, port);
}

bool WebSocketSsl_server::secureModeAsked(const QString& cert, const QString& key) const
{
    // One path is enough to count as asking for TLS. With only a certificate set this is true, and
    // start() then reports the missing key instead of serving unencrypted.
    return !cert.isEmpty() || !key.isEmpty();
}

// Each way to fail writes its own operator line through notStarted(), so start() only has to
// return false.
std::optional<QSslConfiguration> WebSocketSsl_server::readTlsFiles(const QString& cert, const QString& key) const
{
    const std::optional<QByteArray> certPem = readFile(cert);
    if (!certPem) {
        WSS_DIAG << "can't open cert file \"" << cert << '"';
        notStarted(QStringLiteral("cannot read the certificate file ") + cert);
        return std::nullopt;
    }
    const std::optional<QByteArray> keyPem = readFile(key);
    if (!keyPem) {
        WSS_DIAG << "can't open key file \"" << key << '"';
        notStarted(QStringLiteral("cannot read the key file ") + key);
        return std::nullopt;
    }
    QString error;
    std::optional<QSslConfiguration> config = relayTlsConfiguration(*certPem, *keyPem, &error);
    if (!config)
        notStarted(error);
    return config;
}

void WebSocketSsl_server::releaseListener()
{
    if (!listener)
        return;
    // Accepted clients own their connections (relay_listener::claim), so they outlive the listener.
    listener->close();
    // deleteLater() leaves the object alive until control returns to the event loop, so its
    // signals are cut now, and the pointer is cleared at once to keep the other methods off it.
    listener->disconnect(this);
    listener->webSockets().disconnect(this);
    listener->deleteLater();
    listener = nullptr;
}

bool WebSocketSsl_server::listenOn(relay_listener* on_listener, quint16 on_port)
{
    if (!on_listener->listen(QHostAddress::Any, on_port)) {
        WSS_DIAG << "can't listen port " << on_port;
        notStarted(QStringLiteral("cannot listen on port %1: %2").arg(on_port).arg(on_listener->errorString()));
        return false;
    }
    tarvex::paceListener(*on_listener);
    WSS_DIAG << "WebSocketSsl_server listening on port " << on_port;
    announceCaps();
    connect(&on_listener->webSockets(), &QWebSocketServer::newConnection, this, &WebSocketSsl_server::onNewConnection);
    connect(on_listener, &relay_listener::sslErrors, this, &WebSocketSsl_server::onSslErrors);
    // Reached only after a successful listen, and starting a running timer begins its interval
    // afresh.
    restart_timer.start();
    return true;
}

void WebSocketSsl_server::announceCaps()
{
    // Once: the listener is rebuilt every idle hour, the caps stay.
    if (caps_announced)
        return;
    caps_announced = true;
    log_operator(_logger(), INFORM) << "Spectrum relay takes at most " << maxConnections() << " connections, "
                                    << maxConnectionsPerAddress() << " from one address";
}

void WebSocketSsl_server::notStarted(const QString& why) const
{
    log_operator(_logger(), ERROR) << "Spectrum relay: cannot listen: " << why;
}

bool WebSocketSsl_server::restart()
{
    // The timer repeats, so a restart refused over unreadable files is tried again an interval
    // later, with the running listener kept meanwhile.
    return start(port, cert_path, key_path);
}

void WebSocketSsl_server::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (listener && listener->webSockets().hasPendingConnections()) {
        QWebSocket* socket = listener->webSockets().nextPendingConnection();
        // The WebSocket server is the parent of the sockets it hands out; without a new parent, a
        // client would be deleted with its listener at the next rebuild.
        socket->setParent(this);
        const relay_listener::Claim claim = listener->claim(*socket);
        // Only noted: such a client goes on to the token check and is served like the others.
        if (claim == relay_listener::Claim::NotFound)
            WSS_DIAG << "connection stays with its listener: " << addressOf(*socket);
        if (claim == relay_listener::Claim::NoRoom) { // the gate's line says why
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A message can arrive in several frames, so the single frame and the assembled message
        // are both bounded, each at 1048576 bytes.
        socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
        WSS_DIAG << "Client connected: \"" << socket->peerName() << "\" \"" << shown(socket->origin()) << "\" "
               << shown(urlForLog(socket->requestUrl()));
        if (!admitClient(socket))
            continue;
        watchClient(socket);
        // Who the client is gets worked out once, here, and is handed to `streams` with each of
        // its subscriptions.
        clients.insert(socket, admission.clientOf(socket->requestUrl(), socket->request().rawHeader("Authorization"),
                                                  socket->peerAddress()));
    }
}

bool WebSocketSsl_server::admitClient(QWebSocket* socket)
{
    if (admission.admitsClient(socket->requestUrl(), socket->request().rawHeader("Authorization")))
        return true;
    log_operator(_logger(), WARNING) << "Spectrum relay: client " << addressOf(*socket)
                                     << " refused: no valid bearer token (HTTP_REQUIRE_TOKEN is on)";
    // A refused socket never enters `clients` and gets none of the relay's handlers, so this
    // connection is what frees it. It is made before close(), so that the signal cannot be missed.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("Unauthorized"));
    return false;
}

void WebSocketSsl_server::watchClient(QWebSocket* socket)
{
    connect(socket, &QWebSocket::textMessageReceived, this, &WebSocketSsl_server::processTextMessage);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &WebSocketSsl_server::processBinaryMessage);
    connect(socket, &QWebSocket::disconnected, this, &WebSocketSsl_server::socketDisconnected);
    // Under TLS the backlog drains with the encrypted bytes its transport writes.
    const auto drained = [this, socket] { clientDrained(socket); };
    // With the socket as context object, the handlers disappear together with the pointer they
    // captured.
    connect(socket, &QWebSocket::bytesWritten, socket, drained);
    if (QSslSocket* tls = tlsTransport(*socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, socket, drained);
}

void WebSocketSsl_server::processTextMessage(QString message)
{
    // sender() is set only while a signal is calling the slot, so a direct call does nothing, and
    // neither does a message from a socket already forgotten.
    auto* socket = qobject_cast<QWebSocket*>(sender());
    if (!socket || !clients.contains(socket))
        return;
    std::optional<spectrum_subscription> subscription = acceptableSubscription(socket, message);
    if (!subscription)
        return;
    // A new subscription replaces the old one: a frame awaited for the old one no longer comes.
    // The client's pace stays, so subscribing anew brings it no frame sooner.
    streams.subscribe(socket, clients.value(socket), *subscription);
    // Ignored messages have returned above, so they do not put off the rebuild. With the default
    // interval, a subscription 59 minutes into the idle hour moves it a full hour on.
    restart_timer.start();
}

std::optional<spectrum_subscription> WebSocketSsl_server::acceptableSubscription(QWebSocket* socket,
                                                                                 const QString& message)
{
    QString error;
    std::optional<spectrum_subscription> subscription = spectrum_subscription::fromClientMessage(message, &error);
    if (!subscription) {
        WSS_DIAG << "message ignored: " << error << " from " << addressOf(*socket);
        return std::nullopt;
    }
    if (!admission.knowsStation(subscription->station)) {
        notices.unknownStation(addressOf(*socket), subscription->station);
        return std::nullopt;
    }
    // Changes the subscription in place and names what it changed; the client is served with the
    // new figures, not refused.
    const QStringList changed = subscription->keepWithinStationLimits();
    if (!changed.isEmpty())
        notices.keptWithinLimits(addressOf(*socket), subscription->station, changed);
    return subscription;
}

// Subscriptions come as text only; a binary message has no effect, not even on the idle timer.
void WebSocketSsl_server::processBinaryMessage(QByteArray)
{
}

void WebSocketSsl_server::socketDisconnected()
{
    if (auto* socket = qobject_cast<QWebSocket*>(sender()))
        forgetClient(socket);
}

void WebSocketSsl_server::forgetClient(QWebSocket* socket)
{
    // The streams let go of the socket before it is scheduled for deletion. deleteLater() is
    // needed because this runs inside the socket's own `disconnected` signal.
    streams.forget(socket);
    clients.remove(socket);
    socket->disconnect(this);
    socket->deleteLater();
}

void WebSocketSsl_server::onSslErrors(QList<QSslError> errors)
{
    WSS_DIAG << "Ssl errors occurred:";
    for (const QSslError& e : errors)
        WSS_DIAG << '"' << e.errorString() << '"';
}

void WebSocketSsl_server::listen_queue_declared()
{
    // Renewed after every reconnection, when the consumer declares its queue again.
    consumer.bind(exchange, replyKey());
}

void WebSocketSsl_server::request_received(QByteArray data)
{
    const QJsonObject reply = replyObject(data);
    // A missing cmd_id and one that is not a string both read as empty, as does any body
    // replyObject() rejected.
    const QString cmd_id = reply.value(QLatin1String("cmd_id")).toString();
    if (cmd_id.isEmpty()) {
        WSS_DIAG << "reply without cmd_id ignored";
        return;
    }
    // Each lookup yields an empty value when its key is missing, so {"cmd_id":"a"} passes on an
    // empty frame, while {"cmd_id":"a","data":{"reply":"xyz"}} passes on "xyz".
    const QString frame = reply.value(QLatin1String("data")).toObject().value(QLatin1String("reply")).toString();
    // A reply that no stream awaits does not rearm the timer, so stray answers cannot hold off the
    // rebuild.
    if (streams.replyArrived(cmd_id, frame.toLatin1()))
        restart_timer.start();
}

void WebSocketSsl_server::clientDrained(QWebSocket* socket)
{
    streams.clientDrained(socket);
}
