#pragma once
// How one broker connection is reached: the parsed "amqp[s]://user:pass@host:port/vhost" URL
// plus the connection's tuning. Parsing never throws; an unusable URL yields `valid` false
// and a reason, and the connection then stays down instead of guessing defaults.
//
// TLS and tuning ride in the URL's query, as broker URLs commonly carry them:
//   cacertfile=<PEM file>    CA bundle used in addition to the system store
//   certfile=<PEM file>      client certificate, with
//   keyfile=<PEM file>       its private key (unencrypted)
//   verify=verify_none       skip certificate and host-name checks (lab brokers only);
//                            verify_peer, the default, checks both
//   heartbeat=<seconds>      heartbeat interval asked of the broker (0 turns it off)
//   connection_timeout=<ms>  TCP/TLS connect time-out
//   channel_max=<n>          highest channel number asked of the broker (0: no limit)
//   frame_max=<bytes>        largest frame asked of the broker (at least 4096)
//   auth_mechanism=<name>    plain or external (the client certificate names the user);
//                            repeated, the first one this client speaks is used
// Other options of broker URLs (server_name_indication, depth, ...) are ignored and named in
// `ignoredOptions`, which the connection reports once.
#include <QString>
#include <QStringList>

namespace tarvex::broker {

struct AmqpSettings {
    bool valid = false;
    QString error; // why the URL is unusable, when it is

    bool tls = false;
    QString host;
    int port = 5672;
    QString user;
    QString password;
    QString vhost = QStringLiteral("/");

    enum class Auth { Plain, External };

    QString caFile;
    QString certFile;
    QString keyFile;
    bool verifyPeer = true;
    int heartbeatSec = 30;
    int connectTimeoutMs = 5000;
    int channelMax = 0;
    int frameMax = 131072;
    Auth auth = Auth::Plain;
    QStringList ignoredOptions; // as written in the URL
    int rpcTimeoutMs = 10000;
    // Data sent and not acknowledged by the peer for this long breaks the connection; 0 leaves
    // the system default.
    int writeTimeoutMs = 0;

    // Parses `url`; a non-empty `vhostOverride` replaces the URL's virtual host (the configured
    // virtual host wins over the one in the URL).
    static AmqpSettings fromUrl(const QString& url, const QString& vhostOverride = QString());

    // The URL with the password replaced by "****", for log lines.
    static QString maskedUrl(const QString& url);
    QString describe() const; // "amqps://user@host:port/vhost", no password
};

// Delay before reconnection attempt `attempt` (0 for the first retry): 1 s, doubling, at most 30 s.
int reconnectDelayMs(int attempt);
// Delay before reopening a channel that the broker closed: at once the first time, then
// growing like the reconnection delay, so a refused declaration does not spin.
int channelReopenDelayMs(int attempt);

} // namespace tarvex::broker
