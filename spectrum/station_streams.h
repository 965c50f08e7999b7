#pragma once
// The relay's station streams: one per station and set of figures asked of it (points, bits,
// width), shared by every client that watches the same. A stream has at most one request
// awaited and asks at the fastest frame rate among its clients (stream_pace); each frame goes
// to the clients due for one as its request went out (frame_pace), so a slower client skips
// frames rather than slowing the others, and a client that stops reading takes none until it
// has read most of what it was sent. A station is asked at most at its own ceiling whatever
// the number of its streams (station_pace). Its requests take turns by client first (who a
// client is: fair_clients.h, its token's subject or its address; never a socket or a set of
// figures), then by stream among the streams that client watches (keyed_turns.h), one just
// asked or just started going behind the others: so a client with many sets of figures takes
// no more of the station than a client with one, and each set still gets frames. A reply finds
// its stream by its request id.
//
// Invariants: a socket watches at most one stream, a stream has at least one socket (it ends
// with its last) and is in the line of each client that has a socket on it, once, and a station
// has at least one stream; an id in `awaited_` names the one awaited request of a live stream,
// and only the sockets marked awaiting get its frame. Lives and runs in the relay's thread.
#include "frame_pace.h"
#include "keyed_turns.h"
#include "spectrum_subscription.h"
#include "station_pace.h"
#include "stream_pace.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <limits>
#include <map>
#include <memory>
#include <tuple>

class QTimer;
class QWebSocket;
class rabbit_man_dl;

class station_streams : public QObject {
    Q_OBJECT
public:
    // Frames not yet written to one client beyond which it takes no new ones until it reads.
    static constexpr qint64 kMaxClientBacklogBytes = 1024 * 1024;

    // Requests go out through `publisher`, with `replyKey` as their sender.
    station_streams(rabbit_man_dl& publisher, QString replyKey, QObject* parent = nullptr);
    ~station_streams() override;

    // `client` (a socket of the client named `owner`, fair_clients.h) watches what
    // `subscription` asks from now on, in place of what it watched before: a frame it awaited no
    // longer comes to it. Its frame pace stays.
    void subscribe(QWebSocket* client, const QString& owner, const spectrum_subscription& subscription);
    // `client` is gone; the stream it watched ends when no other client watches it.
    void forget(QWebSocket* client);
    // A station's reply to request `cmdId`, with its frame in Base64. True when the frame was
    // pushed; false when no stream awaits that request, or (with a line) the frame is unusable.
    bool replyArrived(const QString& cmdId, const QByteArray& base64Frame);
    // `client` may have sent most of its backlog: once it has, it takes frames again.
    void clientDrained(QWebSocket* client);

    int streamCount() const { return int(streams_.size()); }
    int clientsNotReading() const;

private:
    // Longest single wait of a station's timer: the pace is measured by tarvex::Clock, which can
    // be set or stepped, so a long wait is looked at again at least this often.
    static constexpr qint64 kMaxPaceWaitMs = 1000;
    // A stream's wait when no time will make it ask (none of its clients reads).
    static constexpr qint64 kNoWait = std::numeric_limits<qint64>::max();

    // Station, points, bits, widthkhz: what a station is asked, but for the frame rate.
    using stream_key = std::tuple<QString, quint32, quint32, quint32>;

    struct station;

    struct stream {
        stream_key key;
        station* at = nullptr;       // the station it asks
        spectrum_subscription asked; // the request's figures; fps set as each request goes out
        QList<QWebSocket*> clients;  // in the order they joined
        QHash<QString, int> owners;  // the clients with a socket on it, and how many each
        stream_pace pace;
        QString awaited;             // id of the awaited request; empty when none
    };

    // A station that clients watch, with the ceiling of its requests and its streams' turns.
    struct station {
        QString id;
        station_pace pace;
        tarvex::keyed_turns<stream*> turns; // by client, then the streams it watches, whose turn first
        std::unique_ptr<QTimer> timer;      // calls requestNext() when a pace may allow
    };

    struct watcher {
        QString owner; // the client the socket is of
        spectrum_subscription subscription;
        stream* watching = nullptr;
        frame_pace pace;
        bool awaiting = false; // gets the frame of its stream's awaited request
        bool waiting_for_drain = false;
    };

    static stream_key keyOf(const spectrum_subscription& subscription);

    // Steps of subscribe() and forget().
    stream& streamFor(const spectrum_subscription& subscription);
    station& stationFor(const QString& id);
    void join(stream& s, QWebSocket* client, watcher& w);
    void leave(QWebSocket* client, watcher& w);
    void stopAwaiting(stream& s, watcher& w);
    void giveUpRequest(stream& s);
    void endStream(stream& s);

    // The station's next request, for the first stream in turn that may ask, when its ceiling
    // allows.
    void requestNext(station& st);
    // When `s` may ask next, and the sockets due a frame then; worked out once per requestNext().
    struct asking {
        qint64 wait;
        QList<watcher*> due;
    };
    using askings = QHash<stream*, asking>;
    asking askingOf(stream& s, qint64 nowMs, askings& known);
    qint64 untilAsking(stream& s, qint64 nowMs, QList<watcher*>& due);
    quint32 fastestFps(const stream& s) const;
    bool isReading(QWebSocket* client, watcher& w);
    void sendRequest(stream& s, qint64 nowMs, const QList<watcher*>& due);
    void wakeAfter(station& st, qint64 ms);

    // Step of replyArrived(): the push made once and sent to each of `to`.
    bool pushFrame(const spectrum_subscription& asked, const QList<QWebSocket*>& to, const QByteArray& base64Frame);

    rabbit_man_dl& publisher_;
    const QString replyKey_;
    QHash<QWebSocket*, watcher> watchers_;
    std::map<stream_key, std::unique_ptr<stream>> streams_;
    std::map<QString, std::unique_ptr<station>> stations_;
    QHash<QString, stream*> awaited_; // request id → the stream awaiting its reply
};
