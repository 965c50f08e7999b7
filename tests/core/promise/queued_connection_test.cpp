// A signal connected to an object of another thread through connect_queued behaves as Qt's
// queued connection: the slot runs on the receiver's thread, in emission order, with copies of
// the arguments taken when the signal was emitted; within one thread it runs at once, or
// later when the connection asks for a queued one.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QList>
#include <QThread>
#include <mutex>

#include "blocking_call.h"
#include "queued_connection.h"
#include "test_env.h"

namespace {

class Emitter : public QObject {
    Q_OBJECT
signals:
    void numbers(const QList<int>& values, int tag);
};

class Collector : public QObject {
    Q_OBJECT
public:
    void take(const QList<int>& values, int tag)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        received.append({values, tag});
        threads.append(QThread::currentThread());
    }
    std::mutex mutex;
    QList<QPair<QList<int>, int>> received;
    QList<QThread*> threads;
};

TEST(QueuedConnection, SlotRunsOnTheReceiversThreadInOrderWithCopiesTakenAtEmission)
{
    QThread worker;
    Collector collector;
    collector.moveToThread(&worker);
    worker.start();
    Emitter emitter;
    tarvex::connect_queued(&emitter, &Emitter::numbers, &collector, &Collector::take);

    QList<int> values{1};
    emit emitter.numbers(values, 1);
    values.append(2); // after the emission: the first call keeps what was emitted
    emit emitter.numbers(values, 2);

    EXPECT_TRUE(testenv::waitUntil([&] {
        const std::lock_guard<std::mutex> lock(collector.mutex);
        return collector.received.size() == 2;
    }));
    testenv::runBlockingThere(&collector, [] {}); // the worker's writes, seen here
    worker.quit();
    worker.wait();
    const QList<QPair<QList<int>, int>> expected{{QList<int>{1}, 1}, {QList<int>{1, 2}, 2}};
    EXPECT_EQ(collector.received, expected);
    EXPECT_EQ(collector.threads, (QList<QThread*>{&worker, &worker}));
}

struct same_thread_case {
    const char* name;
    Qt::ConnectionType type;
    bool runs_during_emit;
};

class QueuedConnectionInOneThread : public testing::TestWithParam<same_thread_case> {};

TEST_P(QueuedConnectionInOneThread, RunsAtOnceUnlessQueuedIsAskedFor)
{
    const same_thread_case& c = GetParam();
    Emitter emitter;
    Collector collector;
    tarvex::connect_queued(&emitter, &Emitter::numbers, &collector, &Collector::take, c.type);

    emit emitter.numbers({7}, 7);
    EXPECT_EQ(collector.received.size(), c.runs_during_emit ? 1 : 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(collector.received.size(), 1);
    EXPECT_EQ(collector.received.first().first, QList<int>{7});
    EXPECT_EQ(collector.threads.first(), QThread::currentThread());
}

INSTANTIATE_TEST_SUITE_P(Types, QueuedConnectionInOneThread,
                         testing::Values(same_thread_case{"automatic", Qt::AutoConnection, true},
                                         same_thread_case{"queued", Qt::QueuedConnection, false}),
                         [](const testing::TestParamInfo<same_thread_case>& info) { return info.param.name; });

} // namespace

#include "queued_connection_test.moc"
