#pragma once
// One client's writing commands in the order the server received them, a client being who the
// command pool says it is (fair_clients.h: the request's first api key on both roads, else its
// sender or its peer). A write takes its place as its API starts it, on the API's thread, which
// is the order its requests came in; its handler starts only once the write ahead of it has
// handed its change over, and its answer leaves only once the answer ahead of it has left. So
// one client's writes take effect, and are answered, in the order sent, while different
// clients' writes run side by side. Reads take no place in it.
//
// A request's client may change while its writes are in line, when storage confirms a key it
// names (client_identity.h): the writes that name the same first key stay in the line their
// first one took until none of them is left in it, so they keep their order across the change.
//
// Bound: at most clientWaiting() writes of one client in line, from their start to their
// answer, and at most clientWaitingItems() items they write (a write finding its line empty
// gets in whatever its size); one more is refused at once with no_room_to_wait. Those waiting for their turn count
// in the command pool's waiting room too, which bounds all clients' together (held_write.h). A
// client is known only while it has writes in line.
//
// Invariants: each place lets the one behind it go exactly once for each of its two steps, also
// when it is given up half-way (its last holder letting it go), so no write waits for ever on
// one ahead of it. Any thread; the promises settle their continuations on the threads that
// attached them.
#include <QHash>
#include <QString>
#include <memory>
#include <mutex>

#include "environment.h"
#include "promise.h"

class client_write_line {
public:
    class place;

    // Far more writes than a client of normal pace has unanswered; the command pool's own
    // ceiling per client (fair_pool.h) unless set otherwise at start-up.
    static constexpr int kDefaultClientWaiting = 1000;
    // Items (devices, stations, relations, messages) of one client's writes in line.
    static constexpr qint64 kDefaultClientWaitingItems = environment::kDefaultCommandWaitingItemsPerClient;

    static client_write_line& process();

    void setClientWaiting(int n);
    int clientWaiting() const;
    void setClientWaitingItems(qint64 n);
    qint64 clientWaitingItems() const;

    // `client`'s next place, behind its writes in line (the line of the writes in line that
    // name `first_key` as their first api key, when there are some); throws
    // tarvex::no_room_to_wait when the line holds clientWaiting() of them.
    std::shared_ptr<place> enter(const QString& client, const QString& first_key = QString(), qint64 items = 1);
    // `client`'s writes from their place taken to their answer, and the items they write.
    int inLine(const QString& client) const;
    qint64 itemsInLine(const QString& client) const;

private:
    struct line {
        tarvex::Promise<void> applied = tarvex::Promise<void>::resolved();  // the last write's change handed over
        tarvex::Promise<void> answered = tarvex::Promise<void>::resolved(); // the last write's answer gone
        int writes = 0;
        qint64 items = 0;
    };

    // The line the writes in line that name one first key took.
    struct first_key_line {
        QString client;
        int writes = 0;
    };

    void leave(const QString& client, const QString& first_key, qint64 items);

    mutable std::mutex mutex_;
    QHash<QString, line> lines_;
    QHash<QString, first_key_line> first_keys_;
    int client_waiting_ = kDefaultClientWaiting;
    qint64 client_waiting_items_ = kDefaultClientWaitingItems;
};

class client_write_line::place {
public:
    place(client_write_line& owner, QString client, QString first_key, qint64 items,
          tarvex::Promise<void> applied_ahead, tarvex::Promise<void> answered_ahead);
    ~place();
    place(const place&) = delete;
    place& operator=(const place&) = delete;

    // The write ahead has handed its change over (fulfilled already when there was none).
    const tarvex::Promise<void>& turn() const { return applied_ahead_; }
    // This write's change has been handed over (or it failed): the one behind may start.
    void applied();
    // The answer ahead has left (fulfilled already when there was none); never rejected.
    const tarvex::Promise<void>& answerAhead() const { return answered_ahead_; }
    // This write's answer leaves now: the one behind may be answered, and the place is free.
    void answered();

private:
    friend class client_write_line;

    client_write_line& owner_;
    const QString client_;
    const QString first_key_;
    const qint64 items_;
    const tarvex::Promise<void> applied_ahead_;
    const tarvex::Promise<void> answered_ahead_;
    tarvex::Resolver<void> applied_;
    tarvex::Resolver<void> answered_;
    std::once_flag left_;
};
