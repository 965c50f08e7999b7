#pragma once
// The broker API's intake: the consumer of the API queue on a thread of its own, which takes
// every request off the queue as the broker hands it over, whatever the connection's thread (the
// engine's) is busy with. Of a request it reads only the head (codec_json::requestHead: where its
// answer goes, who it is: its keys are looked up in storage here when none is known yet, so a
// request names its client before it waits anywhere), leaves another instance's to that
// instance, and puts it in the
// connection's waiting room (request_room.h), whose lines and bounds decide from then on: the
// broker's queue, one line for every client, stays short, and one client's burst waits in its own
// line here. A request is acknowledged once it is in the room or refused, as it was once handed to
// the command pool: from then on the server owes it an answer.
//
// A request whose head cannot be read (no JSON object, a faulty text) goes to the room as the
// client "unread", for the connection to read whole and answer or drop as before. One larger than
// the largest request read is dropped unread with a log line.
//
// Thread: built and destroyed on the connection's thread; the consumer lives on the intake's own
// thread from construction to destruction (its thread-safe faces only from elsewhere).
#include <QString>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

#include "request_room.h"
#include "settings_records.h"
#include "shard.h"

class rabbit_man_ul;
namespace tarvex::broker {
struct AmqpDelivery;
}

class request_intake {
public:
    // `refuse_now`: answers a request the room refuses at once (called on the intake's thread).
    request_intake(const ampq_api_settings& settings, Shard shard, std::shared_ptr<request_room> room,
                   std::function<void(request_room::request)> refuse_now, qint64 max_request_bytes);
    ~request_intake();
    request_intake(const request_intake&) = delete;
    request_intake& operator=(const request_intake&) = delete;

    rabbit_man_ul& consumer() { return *consumer_; }
    // The consumer's faces of the same names, on its thread (the consumer starts held for
    // replies: what the broker hands over waits there, unacknowledged, until resumed).
    void holdForReplies();
    void resumeForReplies();
    // stop() returns once the consumer holds what comes (the caller's thread waits for it).
    void stop();
    void setMaxRequestBytes(qint64 bytes) { max_bytes_.store(bytes); }

    // The client a request whose head cannot be read counts as.
    static QString unreadClient() { return QStringLiteral("unread:"); }

private:
    // On the intake's thread.
    void take(const tarvex::broker::AmqpDelivery& delivery);

    const Shard shard_;
    const std::shared_ptr<request_room> room_;
    const std::function<void(request_room::request)> refuse_now_;
    std::atomic<qint64> max_bytes_;
    QThread thread_;
    std::unique_ptr<rabbit_man_ul> consumer_;
};
