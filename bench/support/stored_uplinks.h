#pragma once
// The uplinks a benchmark streams into the running program, as its SQLite file holds them (a
// reading connection of the benchmark's own), and the anchor they are measured against: the
// broker's raw relay of the same bodies (one publisher and one consumer at once, the consumer
// acknowledging each message, prefetch 200).
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <chrono>
#include <utility>

struct sqlite3;

class StoredUplinks {
public:
    using Clock = std::chrono::steady_clock;

    explicit StoredUplinks(const QString& databaseFile); // ends the benchmark when it cannot open it
    ~StoredUplinks();
    StoredUplinks(const StoredUplinks&) = delete;
    StoredUplinks& operator=(const StoredUplinks&) = delete;

    qint64 maxRowid();
    // Application messages stored after row `after`.
    qint64 applicationAfter(qint64 after);
    // Polls the last row (which takes the database's lock only for a moment) until `expected`
    // application messages after `baseRow` are stored and the table has stopped growing for a
    // second, or it has not grown for 30 s: the seconds from `from` to its last growth (to now
    // when it never grew) and the application messages stored.
    std::pair<double, qint64> waitForAll(qint64 baseRow, qint64 expected, Clock::time_point from);

private:
    sqlite3* db_ = nullptr;
};

// The broker's relay of the first `count` bodies through `exchange` under "relay.bench" to
// `relayQueue` (bound to "relay.#"): the seconds from the first publication to the last delivery.
double relaySeconds(const QUrl& url, const QByteArray& exchange, const QByteArray& relayQueue,
                    const QList<QByteArray>& bodies, int count);
