/*
 * Times how long streamed uplinks take to reach the `messages` table, and how long the broker
 * alone needs to pass the bodies on. The caller reads maxRowid() before it streams and hands the
 * result to waitForAll(), which counts only rows above it.
 */
#include "stored_uplinks.h"

#include <QThread>
#include <sqlite3.h>

#include "bench_amqp.h"
#include "queue_counter.h"
#include "sqlite_scalar.h"

StoredUplinks::StoredUplinks(const QString& databaseFile)
{
    if (sqlite3_open_v2(databaseFile.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(databaseFile));
    // The running program writes to the same file: a read that meets its lock retries for up to 10
    // s instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
}

StoredUplinks::~StoredUplinks()
{
    sqlite3_close(db_);
}

qint64 StoredUplinks::maxRowid()
{
    return sqliteScalar(db_, "SELECT coalesce(max(rowid), 0) FROM messages");
}

qint64 StoredUplinks::applicationAfter(qint64 after)
{
    return sqliteScalar(db_, "SELECT count(*) FROM messages WHERE rowid > ? AND type=3", after);
}

std::pair<double, qint64> StoredUplinks::waitForAll(qint64 baseRow, qint64 expected, Clock::time_point from)
{
    qint64 stored = 0, lastRow = baseRow;
    double seconds = 0;
    for (auto lastGrowth = Clock::now(); Clock::now() - lastGrowth < std::chrono::seconds(30);) {
        QThread::msleep(100);
        const qint64 row = maxRowid();
        // A failed read gives -1, which counts as no growth. With 1000 expected and the last
        // growth seen at 4.2 s, the count first runs at about 5.2 s, and the result is still 4.2
        // s.
        if (row > lastRow) {
            lastRow = row;
            lastGrowth = Clock::now();
            seconds = std::chrono::duration<double>(lastGrowth - from).count();
        } else if (Clock::now() - lastGrowth >= std::chrono::seconds(1) && (stored = applicationAfter(baseRow)) >= expected) {
            break;
        }
    }
    if (seconds == 0)
        seconds = std::chrono::duration<double>(Clock::now() - from).count();
    if (stored < expected)
        stored = applicationAfter(baseRow);
    return {seconds, stored};
}

double relaySeconds(const QUrl& url, const QByteArray& exchange, const QByteArray& relayQueue,
                    const QList<QByteArray>& bodies, int count)
{
    BenchAmqp publisher(url);
    // The consumer is made before the clock starts, so its construction is not timed. `bodies`
    // must hold at least `count` entries.
    QueueCounter relay(url, {relayQueue}, count);
    const auto from = QueueCounter::Clock::now();
    for (int i = 0; i < count; ++i)
        publisher.publish(exchange, "relay.bench", bodies[i]);
    return relay.finish(from).second;
}
