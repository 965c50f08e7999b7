#pragma once
// The groups of settings that the settings object hands out by value, one record per
// group. Each getter of `environment` fills a fresh record from its INI section; the
// defaults below are those of a record built in code (the settings file has its own
// per-key defaults, see environment.h).
#include <QList>
#include <QPair>
#include <QString>
#include <QTime>

// One broker connection (station link, command APIs, caller integration).
struct ampq_api_settings {
    QString login;      // R_LOGIN: connection URL (scheme, login, password, host, port)
    QString vhost;      // R_VHOST
    QString exchange;   // R_EXCHANGE: published to and bound on
    QString queue_name; // R_QUEUE_NAME: the consumed queue
    QList<QPair<QString, QString>> binds; // R_QUEUE_BIND: (exchange, routing key) pairs
    bool durable = false;   // DURABLE: the consumed queue is durable
    bool secondary = false; // only the secondary command-API connection
    bool enabled = true;    // ENABLE (secondary section only)
    // PREFETCH (station link): deliveries handed over before an acknowledgement, which waits
    // for the storage commit; it must hold what arrives during one commit (see README).
    int prefetch = 20000;
    // GUEST_QUEUES_PER_KEY (command-API sections): guest queues one api key may have made
    // through this connection, and requests of one key waiting there at once.
    int guest_queues_per_key = 16;
    // GUEST_QUEUE_MAX_BYTES (command-API sections): the message bytes a guest queue holds at
    // most ("x-max-length-bytes"); the broker drops the oldest beyond it. Two replies of the
    // largest size the server publishes.
    int guest_queue_max_bytes = 268435456;
};

// The device publisher.
struct ampq_publisher_settings {
    QString login;    // R_LOGIN
    QString vhost;    // R_VHOST
    QString exchange; // R_EXCHANGE
    QString ul_queue; // R_UL_QUEUE: read, used by nothing
    bool send_client_devices = false; // SEND_CLIENT_DEVICES
};

// The storage manager's retention and backup settings and the engine's save limits.
// Retention values are in days and may carry a fraction.
struct dbman_settings {
    double time_store_ul = 0;
    double time_store_ul_acceleration = 0;
    double time_store_ulapp = 0;
    double time_store_ulapp_acceleration = 0;
    double time_store_dlapp = 0;
    double time_store_dlapp_acceleration = 0;
    double time_store_stat = 0;
    double time_store_station_stats = 0;
    double time_store_station_history = 0;
    int clean_and_backup_period_sec = 0;
    QTime backup_schedule_time;    // local time of day; invalid when absent or unreadable
    bool backup_scheduled = false; // BACKUP_SCHEDULE_TIME is present in the file
    QString backup_target;         // not a key: filled by the storage manager for its log
    int max_mapped_dev_to_save = 0;
    int max_mapped_dev_live_time_msec = 0;
    bool devices_del_granted = false;
};

// The spectrum relay. A cap that is not a positive number keeps its default.
struct spectrum_settings {
    int port = 0;     // PORT
    QString cert_path; // CERT_PATH: empty means no relay
    QString key_path;  // KEY_PATH
    // MAX_CONNECTIONS: open connections at most; 0 takes a quarter of the open-file limit when
    // the relay is built, beside the HTTP API's half.
    int max_connections = 0;
    int max_connections_per_address = 64; // MAX_CONNECTIONS_PER_ADDRESS: open from one peer address
};

// The limits of the HTTP server (GENERAL_SETTINGS); a value that is not a positive number
// keeps its default.
struct http_server_settings {
    int max_header_bytes = 80 * 1024;       // HTTP_MAX_HEADER_SIZE: request line and headers; above it 431
    int max_body_bytes = 64 * 1024 * 1024;  // HTTP_MAX_BODY_SIZE: one request body; above it 413
    int keep_alive_timeout_msec = 60000;    // HTTP_KEEP_ALIVE_TIMEOUT_MSEC: idle connection closed
    // HTTP_HEAD_TIMEOUT_MSEC: a request head not complete this long after its first byte closes
    // the connection, however steadily its bytes trickle in.
    int head_timeout_msec = 20000;
    // HTTP_BODY_TIMEOUT_MSEC and HTTP_BODY_MIN_BYTES_PER_SEC: after this grace from its head, a
    // request body must have brought that many bytes for every second since; one that falls
    // behind closes the connection (received < (elapsed - grace) x rate), as reverse proxies
    // hold it. The bytes sent count, not the length announced. 30 s and 16 KiB/s (128 kbit/s, an
    // EDGE-class uplink): a command body comes whole from the slowest mobile link within the
    // grace, and a body trickled in holds its connection for half a minute, not an hour.
    int body_timeout_msec = 30000;
    int body_min_bytes_per_sec = 16 * 1024;
    // HTTP_SMALL_BODY_TIMEOUT_MSEC: the same grace for a body of at most 64 KiB (a command's),
    // never longer than the one above: such a body comes whole from the slowest mobile link in a
    // second or two, so one that has not arrived whole 10 s after its head plus a second per
    // HTTP_BODY_MIN_BYTES_PER_SEC bytes is no honest client's and gives its room back.
    int small_body_timeout_msec = 10000;
    // HTTP_MAX_BUFFERED_BODIES_SIZE: request-body bytes the server holds at once, all
    // connections together (four of the largest bodies). A body takes its room as its bytes
    // arrive; bytes that would pass it are answered 503.
    int max_buffered_body_bytes = 256 * 1024 * 1024;
    // HTTP_MAX_BUFFERED_BODIES_PER_ADDRESS: of those, what the connections of one peer address
    // (an IPv6 /64) may hold; over it 503 for that address only. 0: a quarter of the whole, but
    // at least one largest body (HTTP_MAX_BODY_SIZE).
    int max_buffered_body_bytes_per_address = 0;
    // HTTP_SMALL_BODIES_ROOM: of those, what is kept for bodies of at most 64 KiB (a command's):
    // larger bodies together hold the rest at most, so addresses that hold large bodies at the
    // minimum rate never leave another client without room for its commands. 0: an eighth of
    // the whole (32 MiB by default), but never so much that one largest body no longer fits; at
    // most half of it.
    int small_body_room = 0;
    // HTTP_MAX_UNSENT_REPLY_BYTES_PER_ADDRESS: reply bytes the server keeps for the clients of
    // one peer address that have not read them yet. A reply above 64 KiB that would pass it
    // (while the address holds any) is withheld: 503 and the connection closes. One of the
    // largest replies (HTTP_MAX_REPLY_BYTES): an address may always leave one reply unread,
    // several smaller ones together, never a second largest one.
    int max_unsent_reply_bytes_per_address = 128 * 1024 * 1024;
    // HTTP_MAX_UNSENT_REPLY_BYTES: the same for all clients together, counted with the replies
    // being made (each takes its room as it is written). A reply above 64 KiB that would pass it
    // is answered 503 before it is whole. Four of the largest replies: many addresses each
    // leaving one large reply unread cost the server this much, not one reply each. At least one
    // address's share.
    int max_unsent_reply_bytes = 512 * 1024 * 1024;
    // HTTP_REPLY_TIMEOUT_MSEC and HTTP_REPLY_MIN_BYTES_PER_SEC: the pace at which a client must
    // take the replies the server holds for it. From the moment a reply waits unsent, after this
    // grace, every second must have taken that many bytes (taken < (elapsed - grace) x rate);
    // a connection that falls behind is cut and its replies' room freed. 30 s and 16 KiB/s, as
    // for bodies: any reader at the speed of a mobile link keeps it; one that reads a few bytes
    // now and then to keep its connection alive does not hold the room for long.
    int reply_timeout_msec = 30000;
    int reply_min_bytes_per_sec = 16 * 1024;
    // HTTP_MAX_CONNECTIONS: open connections at most; 0 takes half the open-file limit at listen
    // time, leaving the other half to storage, the broker and the spectrum relay.
    int max_connections = 0;
    int max_connections_per_address = 64; // HTTP_MAX_CONNECTIONS_PER_ADDRESS: open from one peer address
};

// The HTTP API's bearer tokens and reply bound (GENERAL_SETTINGS). The signing key is a secret:
// never logged.
struct http_api_settings {
    static constexpr const char* kBuiltInSignKey = "zk9-Tarvex1"; // what clients' tokens are signed with unless set
    QString token_sign_key = QString::fromLatin1(kBuiltInSignKey); // HTTP_TOKEN_SIGN_KEY
    bool require_token = false; // HTTP_REQUIRE_TOKEN: /api/* answers 401 without a valid token
    // HTTP_MAX_REPLY_BYTES: the largest reply a command may send over HTTP, counted as sent (the
    // indented text); a larger one is refused with "Reply too large". The broker's default
    // largest message: an HTTP reply is held whole in memory before it is written, as a broker
    // message is.
    int max_reply_bytes = 128 * 1024 * 1024;

    // A key of the site's own this short could be found by trying keys against one token.
    static constexpr int kMinSignKeyBytes = 32;

    // The built-in key is written in the program for anyone to read: a token it signs proves
    // nothing, so required tokens need a key of the site's own.
    bool signKeyIsSecret() const { return token_sign_key != QLatin1String(kBuiltInSignKey); }
    // The key is HMAC's key, its UTF-8 bytes.
    bool signKeyIsLongEnough() const { return token_sign_key.toUtf8().size() >= kMinSignKeyBytes; }
};
