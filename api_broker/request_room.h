#pragma once
// The broker API's own waiting room: the requests its intake took off the API queue
// (request_intake.h), one line per client (who a client is: client_identity.h), handed to the
// connection's thread in the clients' turns (keyed_turns.h), a client's next one only while fewer
// than kHandedPerClient of its requests are handed over and not answered yet. So a client's burst
// waits here, in its own line, and never ahead of another client's request: neither in the
// broker's queue, which is one line for every client, nor in the order of the connection's thread.
//
// Bounds: a request waiting here holds its bytes in the command pool's waiting room of all
// clients (fair_pool::hold) and gives way by its rule; of one client at most the pool's
// clientWaiting() requests wait with their bodies besides those it may have taken. A request over
// either keeps only what its answer needs (its sender and cmd_id: a refusal) and is answered "Too
// many commands waiting" in its turn, once the client's requests taken before it are answered, so
// its answers keep their order: the client's burst goes on waiting behind its own requests, not in
// the broker's queue in front of everyone's. At most kRefusalsKept refusals wait in all; past
// that, a request over its bounds is refused at once.
//
// Invariants: every request put here is taken once, as a request or as its refusal (or answered at
// once, put()); a request's body goes as soon as it gave way. Any thread; the lines under one lock,
// never held while the command pool is asked.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "keyed_turns.h"

namespace tarvex {
class fair_pool;
}

class request_room : public std::enable_shared_from_this<request_room> {
public:
    // A client's requests handed to the connection and not answered yet, at most: enough to keep
    // the command pool's threads of a client alone busy, few enough that its burst waits here.
    static constexpr int kHandedPerClient = 8;
    static constexpr int kRefusalsKept = 100000;

    // One request as the intake read it.
    struct request {
        QByteArray body;       // as delivered; empty for a refusal
        QString exchange;
        QString routing_key;
        QJsonObject head;      // its head (codec_json::requestHead): sender, cmd_id, data's api_key
        QString sender;        // where its answer goes
        QString client;        // who it is (fair_clients.h)
        QString refusal;       // why it is refused in its turn; empty when it is not
    };

    // A request handed over; its client may take one more once it is answered (or dropped).
    class handed {
    public:
        handed(std::weak_ptr<request_room> room, QString client) : room_(std::move(room)), client_(std::move(client)) {}
        ~handed() { answered(); }
        handed(const handed&) = delete;
        handed& operator=(const handed&) = delete;
        void answered();

    private:
        const std::weak_ptr<request_room> room_;
        const QString client_;
        std::atomic<bool> done_{false};
    };

    struct taken {
        request r;
        std::shared_ptr<handed> slot; // none for a refusal, which holds no place
    };

    // `wake`: asked (on the putting or answering thread) when a request may be taken and no
    // wake is pending; a next() that finds none ends it. `pool`: the command pool whose room
    // the waiting requests count in. Made shared: what it hands out holds it weakly.
    request_room(tarvex::fair_pool& pool, std::function<void()> wake);
    ~request_room();
    request_room(const request_room&) = delete;
    request_room& operator=(const request_room&) = delete;

    // Puts `r` in its client's line: with its body when the bounds let it in, else as its refusal;
    // returns false (and keeps nothing) when it is refused at once, having no room even as a refusal.
    bool put(request r, int timeout_ms);

    // The next request in turn that may be handed over; none when none may (the wake then comes
    // again when one may). Connection's thread.
    std::optional<taken> next();

    // The server stops: every request still waiting comes out, refused `why` (or as the refusal it
    // was already), for its answer; a request put from now on is refused `why` at once (put()
    // returns false). Requests handed over are not touched.
    std::vector<request> close(const QString& why);
    QString closedWhy() const;

    // Requests waiting, with their bodies and as refusals, and handed over unanswered.
    int waiting() const;
    int refusals() const;
    int handedOver(const QString& client) const;

private:
    struct entry;
    class held_piece;
    struct client_state {
        int with_body = 0; // waiting with their bodies
        int handed = 0;    // handed over, not answered
    };

    void gaveWay(const std::shared_ptr<entry>& e, const QString& why);
    void answered(const QString& client);
    // Under the lock: whether a wake is due now (something may be taken, none pending).
    bool wakeDue();
    void forgetIfIdle(const QString& client);

    tarvex::fair_pool& pool_;
    const std::function<void()> wake_;
    mutable std::mutex mutex_;
    tarvex::keyed_turns<std::shared_ptr<entry>> lines_;
    std::unordered_map<QString, client_state> clients_;
    int refusals_ = 0;
    QString closed_; // why every request is refused, from close() on
    bool wake_pending_ = false;
};
