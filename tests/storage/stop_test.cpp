// An orderly stop of the storage thread: batches already queued, and sets gathered by the
// worker's inbox, are written before the thread ends; writes storage still refuses then are
// tried for a while, and those it never takes are named at Error and counted.
#include <QSemaphore>
#include <QThread>
#include <functional>

#include "clock.h"
#include "counting_database.h"
#include "dbman.h"
#include "queued_call.h"
#include "storage_fixture.h"
#include "storage_inbox.h"

namespace {

class Stop : public StorageFixture {
protected:
    // Holds the worker's thread busy, lets `queue` queue work behind, asks the thread to quit
    // meanwhile and waits for it to end; returns the writes the stop lost. The worker writes
    // through `through` when one is given.
    int stopBehind(const std::function<void(DBMan&)>& queue, std::shared_ptr<IDatabase> through = nullptr)
    {
        auto man = std::make_shared<DBMan>(through ? through : storage, *env);
        QThread thread;
        man->moveToThread(&thread);
        thread.start();

        QSemaphore entered;
        QSemaphore release;
        tarvex::post_queued(man.get(), [&] {
            entered.release();
            release.acquire();
        });
        entered.acquire();
        queue(*man);
        thread.quit();
        release.release();
        EXPECT_TRUE(thread.wait(60000));
        const int lost = man->writesLostAtStop();
        man.reset(); // destroyed after its thread, as the composition root does
        return lost;
    }
    QStringList storedModems() { return raw->rows("SELECT modem_id FROM messages ORDER BY modem_id"); }
};

} // namespace

TEST_F(Stop, QueuedBatchesAreWrittenBeforeTheStorageThreadEnds)
{
    start();
    stopBehind([](DBMan& man) {
        for (int i = 0; i < 5; ++i) {
            const QList<ultr> batch{message(static_cast<quint32>(i + 1), 1700000000 + i)};
            // The batch is copied into the call before the hand-over: a copy Qt made of a
            // queued argument would be written after any point the race checker could be told of.
            ASSERT_TRUE(tarvex::post_queued(&man, [m = &man, batch] { m->saveMessages(batch); }));
        }
    });
    EXPECT_EQ(storedModems(), QStringList({"1", "2", "3", "4", "5"}));
}

TEST_F(Stop, SetsGatheredByTheInboxAreWrittenBeforeTheStorageThreadEnds)
{
    start();
    stopBehind([](DBMan& man) {
        StorageInbox* in = man.inbox();
        for (int i = 0; i < 3; ++i) {
            SaveSet set;
            set.messages = {message(quint32(20 + i), 1700000000 + i)};
            ASSERT_TRUE(tarvex::post_queued(in, [in, set] { in->saveSet(set); }));
        }
    });
    EXPECT_EQ(storedModems(), QStringList({"20", "21", "22"}));
}

// The stop tries what storage refuses for at most DBMan::stop_write_wait_ms (each refusal here
// takes 2 s of the clock): written meanwhile, nothing is lost; never taken, each change left is
// named at Error and counted, so the process's status says the stop lost it.
TEST_F(Stop, WritesStorageStillRefusesAtTheStopAreTriedForAWhileThenNamedAndCounted)
{
    start();
    const struct {
        const char* name;
        int refusals;
        int lost;
        QStringList stored;
    } cases[] = {
        {"storage takes them during the wait", 3, 0, {"7", "8"}},
        {"storage never takes them", 1000, 2, {}},
    };
    for (const auto& c : cases) {
        raw->exec("DELETE FROM messages");
        newLogLines();
        CallLog calls;
        calls.fail_next_add_messages = c.refusals;
        tarvex::FixedMonotonicScope clock;
        calls.on_injected_refusal = [] { tarvex::Clock::advanceMonotonicMs(2000); };
        const int lost = stopBehind(
            [](DBMan& man) {
                for (quint32 modem : {7u, 8u}) {
                    const QList<ultr> batch{message(modem, 1700000000 + qint64(modem))};
                    ASSERT_TRUE(tarvex::post_queued(&man, [m = &man, batch] { m->saveMessages(batch); }));
                }
            },
            std::make_shared<CountingDatabase>(storage, calls));
        EXPECT_EQ(lost, c.lost) << c.name;
        EXPECT_EQ(storedModems(), c.stored) << c.name;
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, "Stopping while storage refuses")) << c.name << "\n" << log.join('\n').toStdString();
        if (c.lost == 0) {
            EXPECT_FALSE(contains(log, "Not stored at the stop")) << c.name;
            continue;
        }
        EXPECT_TRUE(contains(log, "Not stored at the stop: 1 messages of modem_id=7")) << log.join('\n').toStdString();
        EXPECT_TRUE(contains(log, "Not stored at the stop: 1 messages of modem_id=8")) << log.join('\n').toStdString();
        EXPECT_LE(calls.add_messages_calls, 16) << "tried for a while, not for ever";
    }
}
