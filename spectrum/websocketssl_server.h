#pragma once
// The spectrum relay: a WebSocket server (TLS when a certificate and a key are given) through
// which clients watch a base station's live spectrum. A client subscribes; the relay asks the
// station for one frame over the broker ("station_cmd.<station>" on its exchange), pushes the
// answer to that client as "updateSpectrum" and asks again, so each subscribed client has one
// request outstanding and gets frames as fast as its station answers, up to its frame rate.
//
// Admission (relay_admission.h): with required tokens a client without a valid bearer token is
// closed as it connects; a subscription to a station the engine does not know is ignored, and
// the frame rate and points asked of a station are kept within what a station is asked at most
// (spectrum_subscription); both with a line at most every 10 s (subscription_notices).
//
// Pace (stream_pace.h): a client's requests go out at most at its granted frame rate, however
// often it subscribes anew, with one awaited at a time; a request not answered within the reply
// time-out is asked again, so a silent station slows a stream but does not end it.
//
// Connections (relay_listener): at most `caps` are open, overall and from one peer address; one
// over a cap is closed as it comes, before its TLS handshake, with a Warning at most every 10 s.
// A connection must finish its TLS and WebSocket handshakes within the handshake deadline.
//
// Invariants: only a subscribed client's current request id matches a reply; a reply serves at
// most one client. After an idle interval (no start, subscription or push) the listener is
// rebuilt and the certificate files are read again; clients already connected stay, with their
// subscriptions and streams. Diagnostics go to the main log at DEBUG, each tagged "wss:".
// Everything lives and runs on the thread that built the relay.
#include "connection_quota.h"
#include "rabbit_man_dl.h"
#include "rabbit_man_ul.h"
#include "relay_admission.h"
#include "settings_records.h"
#include "shard.h"
#include "spectrum_subscription.h"
#include "stream_pace.h"
#include "subscription_notices.h"

#include <QByteArray>
#include <QList>
#include <QMap>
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
    // Frames not yet written to one client beyond which its stream waits until it reads.
    static constexpr qint64 kMaxClientBacklogBytes = 1024 * 1024;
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
    int clientsNotReading() const;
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
    // A subscribed client has a subscription; `req_id` names its awaited request, empty while
    // its stream waits for its pace or for it to read what it was sent. Every client has its
    // pace timer, a child of its socket, which calls request_next() when the pace may allow.
    struct client_state {
        std::optional<spectrum_subscription> subscription;
        QString req_id;
        bool waiting_for_drain = false;
        stream_pace pace;
        QTimer* pace_timer = nullptr;
    };

    // Longest single wait of a pace timer: the pace is measured by tarvex::Clock, which can be
    // set or stepped, so a long wait is looked at again at least this often.
    static constexpr qint64 kMaxPaceWaitMs = 1000;

    void request_next(QWebSocket* socket);

    // Steps of request_next().
    void wakeAfter(client_state& state, qint64 ms);
    bool clientIsReading(QWebSocket* socket, client_state& state);
    void sendRequest(client_state& state, qint64 nowMs);
    QTimer* paceTimerFor(QWebSocket* socket);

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

    // Steps of request_received().
    QWebSocket* clientWaitingFor(const QString& cmd_id) const;
    // False (with a line) when the frame is not Base64 or too short to push.
    bool pushFrame(QWebSocket* socket, const spectrum_subscription& subscription, const QByteArray& base64Frame);

    // Resumes a waiting stream once most of the client's backlog has been sent.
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
    QMap<QWebSocket*, client_state> clients;
    QTimer restart_timer;
    quint16 port = 0;
    QString cert_path;
    QString key_path;
};
