#pragma once
// The spectrum relay: a WebSocket server (TLS when a certificate and a key are given) through
// which clients watch a base station's live spectrum. A client subscribes; the relay asks the
// station for one frame over the broker ("station_cmd.<station>" on its exchange), pushes the
// answer as "updateSpectrum" and asks again. Clients watching the same station with the same
// figures share one stream of requests (station_streams.h): one request awaited at a time,
// at the fastest of their frame rates, each frame pushed to every one of them due for it.
//
// Admission (relay_admission.h): with required tokens a client without a valid bearer token is
// closed as it connects; a subscription to a station the engine does not know is ignored, and
// the frame rate and points asked of a station are kept within what a station is asked at most
// (spectrum_subscription); both with a line at most every 10 s (subscription_notices).
//
// Pace (stream_pace.h, frame_pace.h, station_pace.h): a stream's requests go out at most at the
// fastest frame rate granted to its clients, with one awaited at a time; a request not answered
// within the reply time-out is asked again, so a silent station slows a stream but does not end
// it. A station is asked at most twice the frame-rate cap a second across all its streams,
// which take turns. Each client gets frames at most at its own rate, however often it
// subscribes anew.
//
// Connections (relay_listener): at most `caps` are open from one peer address, whether done with
// their handshakes or not, and at most `caps` done with them overall; one over its address's cap
// is closed as it comes, before its TLS handshake, one over the overall cap once its handshakes
// are done, each with a Warning at most every 10 s. A connection must finish its TLS and
// WebSocket handshakes within the handshake deadline; an address's handshakes run a few at a
// time (handshake_turns), so connections that never finish them never hold a finished one's
// room and cost the relay little; a WebSocket request head is read by the relay within bounds
// (upgrade_head), one past them closed at once, with a Warning at most every 10 s.
//
// Invariants: only a stream's awaited request id matches a reply, and it serves only the
// clients that awaited it. After an idle interval (no start, subscription or push) the listener
// is rebuilt and the certificate files are read again; clients already connected stay, with
// their subscriptions and streams. Diagnostics go to the main log at DEBUG, each tagged "wss:".
// Everything lives and runs on the thread that built the relay.
#include "connection_quota.h"
#include "rabbit_man_dl.h"
#include "rate_limited_line.h"
#include "rabbit_man_ul.h"
#include "relay_admission.h"
#include "settings_records.h"
#include "shard.h"
#include "spectrum_subscription.h"
#include "station_streams.h"
#include "subscription_notices.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

class QWebSocket;
class relay_listener;

namespace tarvex {
class ConnectionGate;
}

class WebSocketSsl_server : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRestartInterval{3600000};
    // From a connection's acceptance until it is a WebSocket.
    static constexpr std::chrono::milliseconds kHandshakeDeadline{10000};

    // The caps of MAX_CONNECTIONS and MAX_CONNECTIONS_PER_ADDRESS; the overall one, when not
    // configured, a quarter of the open-file limit now.
    static tarvex::ConnectionQuota capsFrom(const spectrum_settings& settings);

    // Starts connecting its publisher and its reply-queue consumer at once; listens on nothing
    // until start().
    // `shard` names this instance's reply queue apart from the other instances' ones.
    WebSocketSsl_server(QString amqp_url, QString exchange, QString vhost, relay_admission admission,
                        const tarvex::ConnectionQuota& caps = capsFrom(spectrum_settings()), Shard shard = {},
                        QObject* parent = nullptr);
    ~WebSocketSsl_server() override;

    // (Re)builds the listener on every local address. Secure when both files are given, plain
    // when neither is; one without the other, or a file that cannot be read or holds no usable
    // PEM, is an Error and nothing new listens (a running listener is then kept as it is).
    bool start(quint16 port, QString cert, QString key);

    // Idle time before the listener is rebuilt; tests shorten it.
    void set_restart_interval(std::chrono::milliseconds interval) { restart_timer.setInterval(int(interval.count())); }
    // For the listeners built from the next start() on; tests shorten it.
    void set_handshake_deadline(std::chrono::milliseconds deadline) { handshake_deadline = deadline; }

    bool isListening() const;
    quint16 listeningPort() const;
    int clientCount() const { return clients.size(); }
    // Connections open, in their handshakes or clients.
    int openConnections() const;
    int maxConnections() const;
    int maxConnectionsPerAddress() const;
    int clientsNotReading() const { return streams.clientsNotReading(); }
    // Station streams running: one per station and set of figures that clients watch.
    int stationStreams() const { return streams.streamCount(); }
    // Routing key (and "sender") of the replies meant for this relay: "wss_" + its id.
    QString replyKey() const { return QStringLiteral("wss_%1").arg(uuid); }
    rabbit_man_dl& requestPublisher() { return publisher; }
    rabbit_man_ul& replyConsumer() { return consumer; }

private slots:
    bool restart();
    void onNewConnection();
    void processTextMessage(QString message);
    void processBinaryMessage(QByteArray message);
    void socketDisconnected();
    void onSslErrors(QList<QSslError> errors);
    void listen_queue_declared();
    void request_received(QByteArray data);

private:
    // Steps of onNewConnection().
    void watchClient(QWebSocket* socket);
    // False, with the client closed, when it shows no token that admission accepts.
    bool admitClient(QWebSocket* socket);

    // Steps of processTextMessage(): nullopt, with a line, for a subscription the relay will not serve.
    std::optional<spectrum_subscription> acceptableSubscription(QWebSocket* socket, const QString& message);

    // Steps of start().
    bool secureModeAsked(const QString& cert, const QString& key) const;
    std::optional<QSslConfiguration> readTlsFiles(const QString& cert, const QString& key) const;
    void releaseListener();
    bool listenOn(relay_listener* listener, quint16 port);
    void announceCaps();

    // A client that stopped reading takes frames again once most of its backlog has been sent.
    void clientDrained(QWebSocket* socket);
    void forgetClient(QWebSocket* socket);
    void notStarted(const QString& why) const;

    QString uuid;
    QString exchange;
    relay_admission admission;
    rabbit_man_dl publisher;
    rabbit_man_ul consumer;
    tarvex::ConnectionGate* gate; // child; outlives every listener
    relay_listener* listener = nullptr; // child; null until the first start()
    std::chrono::milliseconds handshake_deadline = kHandshakeDeadline;
    bool caps_announced = false;
    subscription_notices notices;
    QHash<QWebSocket*, QString> clients; // accepted and admitted, subscribed or not: who each is (fair_clients.h)
    station_streams streams;
    // Connections closed for a request head past its bounds, in a line at most every 10 s.
    QString last_head_refusal;
    tarvex::RateLimitedLine head_refusals;
    QTimer restart_timer;
    quint16 port = 0;
    QString cert_path;
    QString key_path;
};
