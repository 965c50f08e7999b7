// An orderly stop of the storage thread: batches already queued, and sets gathered by the
// worker's inbox, are written before the thread ends.
#include <QSemaphore>
#include <QThread>
#include <functional>

#include "dbman.h"
#include "queued_call.h"
#include "storage_fixture.h"
#include "storage_inbox.h"

namespace {

class Stop : public StorageFixture {
protected:
    // Holds the worker's thread busy, lets `queue` queue work behind, asks the thread to quit
    // meanwhile and waits for it to end.
    void stopBehind(const std::function<void(DBMan&)>& queue)
    {
        auto man = std::make_shared<DBMan>(storage, *env);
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
        ASSERT_TRUE(thread.wait(20000));
        man.reset(); // destroyed after its thread, as the composition root does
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
