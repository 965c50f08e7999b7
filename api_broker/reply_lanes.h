#pragma once
// The replies of one command-API connection on their way to the broker, in two lanes so that a
// client's large replies never hold another client's small ones: a reply of at most
// kSmallReplyBytes goes out at once through the connection's own publisher (the one live
// traffic takes), a larger one through a publisher of its own. A large reply may take
// seconds on the wire (a whole list of a big network), and a broker connection writes one
// message at a time.
//
// Large replies wait here, one line per routing key, the keys taking turns (keyed_turns.h); the
// large publisher is handed them as it writes, no more than kLargeWindowBytes unwritten (and
// always one), so a key with many large replies holds another key's for at most one reply
// each. Replies to one key are written in the order given: a small one to a key with a large one
// still here or unwritten goes behind it, in its line.
// While the large publisher is not connected (at start, or after it lost its connection), the
// replies go through the small lane, as they would with one publisher, except those of a key
// with replies the large publisher keeps unwritten for its next connection: they wait in the
// key's line and follow those once it is back. So a key's replies keep their order through a
// dropped and restored connection.
//
// A reply may hold room among the replies not written yet (unwritten_replies.h): it keeps it
// until it is written, or handed to the small lane. While it waits here it may give way to
// another client's: its room is back at once, and it is answered with its short refusal in its
// place, in its key's order. Main thread.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
#include <memory>

#include "keyed_turns.h"
#include "unwritten_replies.h"

class rabbit_man_dl;

class reply_lanes : public QObject {
    Q_OBJECT
public:
    // A "stats" or a device page is far below it; a page of a long list is above it.
    static constexpr qint64 kSmallReplyBytes = 64 * 1024;
    // Enough that the large publisher never waits for the main thread between two replies of
    // a few megabytes; small enough that one more key waits behind little.
    static constexpr qint64 kLargeWindowBytes = 8 * 1024 * 1024;

    // What a reply holds until it is written, and what answers its requester should it give way.
    struct held {
        std::shared_ptr<unwritten_replies::claim> room;
        QByteArray refusal;
    };

    // `small`: the connection's publisher, which outlives this. The large publisher connects
    // with `url` to the same exchange, named "rabbit_man_dl <exchange> large replies".
    // `ledger`: where the replies' room is held, which tells when a client gives way.
    reply_lanes(rabbit_man_dl& small, const QString& url, const QString& vhost,
                unwritten_replies& ledger = unwritten_replies::process(), QObject* parent = nullptr);
    ~reply_lanes() override;

    void publish(const QByteArray& reply, const QString& key, held h = {});

    rabbit_man_dl& largePublisher() { return *large_; }
    // Large replies held here, not yet handed to the large publisher.
    int waitingLarge() const;

private:
    struct reply {
        QByteArray bytes;
        held h;
    };
    struct handed {
        QString key;
        qint64 bytes;
        std::shared_ptr<unwritten_replies::claim> room;
    };

    bool goesLarge(const QByteArray& reply, const QString& key) const;
    // The large publisher holds a reply of `key` not written yet.
    bool holdsUnwritten(const QString& key) const;
    // Hands the large publisher what fits its window, then asks to hear when it wrote more.
    void pump();
    void sendSmallWhatNeedNotWait();
    void sendSmall(const reply& r, const QString& key);
    void forgetWritten();
    // Replies waiting here gave way: each is answered with its refusal in its place.
    void answerThoseThatGaveWay();
    // What goes to a publisher for `r`, which holds room no more from here on: the reply, or
    // its refusal when it gave way.
    static const QByteArray& handOver(const reply& r);

    rabbit_man_dl& small_;
    std::unique_ptr<rabbit_man_dl> large_;
    unwritten_replies& ledger_;
    tarvex::keyed_turns<reply> waiting_;
    std::deque<handed> handed_; // oldest first, as the large publisher writes them
    qint64 unwritten_bytes_ = 0; // of handed_
};
