// The promise helper: settles once, runs continuations on the attaching thread, keeps the
// type and text of errors, limits by time from the moment the limit is set, and runs work on
// a pool without blocking the caller.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "blocking_call.h"
#include "exceptions.h"
#include "gate.h"
#include "promise.h"
#include "promise_pool.h"
#include "promise_signal.h"
#include "test_env.h"

using tarvex::Promise;
using tarvex::Resolver;

namespace {

class Emitter : public QObject {
    Q_OBJECT
signals:
    void one(int value);
    void none();
    void two(const QString& text, int value);
};

} // namespace

TEST(Promise, SettlesOnceWhenManyThreadsRace)
{
    for (int round = 0; round < 50; ++round) {
        Resolver<int> r;
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                const bool won = t % 2 ? r.resolve(t) : r.reject(std::runtime_error("lost"));
                if (won)
                    ++accepted;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(accepted.load(), 1);
        int calls = 0;
        r.promise().then([&](int) { ++calls; });
        r.promise().fail_any([&](const std::exception_ptr&) {
            ++calls;
            return 0;
        });
        testenv::waitUntil([&] { return calls > 0; });
        testenv::processEventsFor(5);
        EXPECT_EQ(calls, 1) << "round " << round;
    }
}

TEST(Promise, ContinuationsRunLaterOnTheThreadThatAttachedThem)
{
    // Already settled: still not run inside then().
    bool ran = false;
    Promise<int>::resolved(3).then([&](int) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(testenv::waitUntil([&] { return ran; }));

    // Settled on another thread: run on this one.
    Resolver<int> r;
    QThread* seen = nullptr;
    r.promise().then([&](int) { seen = QThread::currentThread(); });
    std::thread([r] { r.resolve(7); }).join();
    EXPECT_TRUE(testenv::waitUntil([&] { return seen != nullptr; }));
    EXPECT_EQ(seen, QThread::currentThread());

    // Attached on a worker thread with an event loop: run there.
    QThread worker;
    worker.start();
    QObject inWorker;
    inWorker.moveToThread(&worker);
    Resolver<int> late;
    std::atomic<QThread*> where{nullptr};
    testenv::runBlockingThere(&inWorker, [&] {
        late.promise().then([&](int) { where = QThread::currentThread(); });
    });
    late.resolve(1);
    EXPECT_TRUE(testenv::waitUntil([&] { return where.load() != nullptr; }));
    EXPECT_EQ(where.load(), &worker);
    worker.quit();
    worker.wait();
}

TEST(Promise, ChainsValuesPromisesAndErrors)
{
    QString out;
    Promise<int>::resolved(2)
        .then([](int v) { return v * 10; })
        .then([](int v) { return Promise<QString>::resolved(QString::number(v + 1)); })
        .then([&](const QString& s) { out = s; });
    EXPECT_TRUE(testenv::waitUntil([&] { return out == "21"; }));

    // A throwing continuation rejects the next promise; values skip fail().
    std::string text;
    bool skipped = true;
    Promise<int>::resolved(1)
        .then([](int) -> int { throw no_dev_in_db(12); })
        .then([&](int) { skipped = false; })
        .fail<no_dev_in_db>([&](const no_dev_in_db& e) { text = e.what(); });
    EXPECT_TRUE(testenv::waitUntil([&] { return !text.empty(); }));
    EXPECT_EQ(text, "no dev in db 12");
    EXPECT_TRUE(skipped);
}

TEST(Promise, TypedFailTakesOnlyItsTypeAndErrorsKeepTypeAndText)
{
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string text;
        bool isMessageException;
    };
    const std::vector<Case> cases = {
        {"MessageException", std::make_exception_ptr(MessageException("m")), "m", true},
        {"not_authorized keeps its text", std::make_exception_ptr(not_authorized("Operation not permited")),
         "Operation not permited", true},
        {"no_api_key_in_db", std::make_exception_ptr(no_api_key_in_db("a, b")), "no api key(s) in db a, b", true},
        {"db_general_error", std::make_exception_ptr(db_general_error("q", "d")),
         "<query>q</query><drivertext>d</drivertext>", false},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("Illegal data format!")), "Illegal data format!",
         false},
        {"not a std::exception", std::make_exception_ptr(42), std::exception().what(), false},
    };
    for (const Case& c : cases) {
        bool typed = false;
        std::string anyText;
        const Promise<int> p = Promise<int>::rejected(c.error);
        p.fail<MessageException>([&](const MessageException&) {
            typed = true;
            return 0;
        });
        p.fail_any([&](const std::exception_ptr& e) {
            anyText = tarvex::exception_text(e);
            return 0;
        });
        EXPECT_TRUE(testenv::waitUntil([&] { return !anyText.empty(); })) << c.name;
        EXPECT_EQ(typed, c.isMessageException) << c.name;
        EXPECT_EQ(anyText, c.text) << c.name;
    }

    // Across a pool thread too.
    std::string poolText;
    tarvex::run_on_pool([]() -> int { throw std::runtime_error("Illegal data format!"); })
        .fail<std::runtime_error>([&](const std::runtime_error& e) {
            poolText = e.what();
            return 0;
        });
    EXPECT_TRUE(testenv::waitUntil([&] { return !poolText.empty(); }));
    EXPECT_EQ(poolText, "Illegal data format!");
}

TEST(Promise, TimeOutCountsFromWhenItIsSetAndAfterwardsTheResultIsIgnored)
{
    Resolver<int> r;
    QElapsedTimer clock;
    clock.start();
    const Promise<int> limited = r.promise().timeout(100);
    bool timedOut = false;
    qint64 at = -1;
    limited.fail<tarvex::promise_timeout_error>([&](const tarvex::promise_timeout_error&) {
        timedOut = true;
        at = clock.elapsed();
        return 0;
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return timedOut; }));
    EXPECT_GE(at, 100);
    EXPECT_LT(at, 2000);
    EXPECT_TRUE(r.resolve(5)); // the work itself still settles
    testenv::processEventsFor(20);
    EXPECT_TRUE(limited.isRejected());
    EXPECT_NE(limited.error(), r.promise().error());

    // Settled in time: the value passes and the timer goes.
    Resolver<int> quick;
    int value = 0;
    quick.promise().timeout(10000).then([&](int v) { value = v; });
    quick.resolve(9);
    EXPECT_TRUE(testenv::waitUntil([&] { return value == 9; }));
}

TEST(Promise, FourBlockedPoolTasksAndAFifthThatTimesOutWithoutStarting)
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    testenv::Gate gate;
    std::atomic<int> started{0};
    std::vector<Promise<int>> blocked;
    for (int i = 0; i < 4; ++i)
        blocked.push_back(tarvex::run_on_pool(
            [&, i] {
                ++started;
                gate.wait();
                return i;
            },
            &pool));
    ASSERT_TRUE(testenv::waitUntil([&] { return started.load() == 4; }));

    std::atomic<bool> fifthStarted{false};
    const Promise<int> fifth = tarvex::run_on_pool(
                                   [&] {
                                       fifthStarted = true;
                                       return 5;
                                   },
                                   &pool)
                                   .timeout(150);
    bool fifthStartedWhenTimedOut = true;
    bool timedOut = false;
    fifth.fail<tarvex::promise_timeout_error>([&](const tarvex::promise_timeout_error&) {
        timedOut = true;
        fifthStartedWhenTimedOut = fifthStarted.load();
        return 0;
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return timedOut; }));
    EXPECT_FALSE(fifthStartedWhenTimedOut);

    gate.open();
    for (int i = 0; i < 4; ++i) {
        int v = -1;
        blocked[i].then([&](int got) { v = got; });
        EXPECT_TRUE(testenv::waitUntil([&] { return v == i; }));
    }
    pool.waitForDone();
    EXPECT_TRUE(fifthStarted.load()); // it ran later; its result had no one left to take it
}

TEST(Promise, DelayAndSignals)
{
    QElapsedTimer clock;
    clock.start();
    bool done = false;
    tarvex::delay(50).then([&] { done = true; });
    EXPECT_TRUE(testenv::waitUntil([&] { return done; }));
    EXPECT_GE(clock.elapsed(), 50);

    auto emitter = std::make_unique<Emitter>();
    const Promise<int> one = tarvex::from_signal(emitter.get(), &Emitter::one);
    const Promise<void> none = tarvex::from_signal(emitter.get(), &Emitter::none);
    const Promise<std::tuple<QString, int>> two = tarvex::from_signal(emitter.get(), &Emitter::two);
    emit emitter->one(4);
    emit emitter->one(5); // only the next emission counts
    emit emitter->none();
    emit emitter->two(QStringLiteral("x"), 2);
    int got = 0;
    one.then([&](int v) { got = v; });
    EXPECT_TRUE(testenv::waitUntil([&] { return got != 0; }));
    EXPECT_EQ(got, 4);
    EXPECT_TRUE(none.isFulfilled());
    EXPECT_TRUE(two.isFulfilled());

    const Promise<int> never = tarvex::from_signal(emitter.get(), &Emitter::one);
    emitter.reset();
    bool destroyed = false;
    never.fail<tarvex::promise_sender_destroyed>([&](const tarvex::promise_sender_destroyed&) {
        destroyed = true;
        return 0;
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return destroyed; }));
}

#include "promise_test.moc"
