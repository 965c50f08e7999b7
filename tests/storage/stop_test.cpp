// An orderly stop of the storage thread: batches already queued are written before the
// thread ends.
#include <QSemaphore>
#include <QThread>

#include "dbman.h"
#include "queued_call.h"
#include "storage_fixture.h"

namespace {

class Stop : public StorageFixture {};

} // namespace

TEST_F(Stop, QueuedBatchesAreWrittenBeforeTheStorageThreadEnds)
{
    start();
    auto man = std::make_shared<DBMan>(storage, *env);
    QThread thread;
    man->moveToThread(&thread);
    thread.start();

    // Hold the storage thread busy, queue batches behind, and ask it to quit meanwhile.
    QSemaphore entered;
    QSemaphore release;
    tarvex::post_queued(man.get(), [&] {
        entered.release();
        release.acquire();
    });
    entered.acquire();
    for (int i = 0; i < 5; ++i) {
        const QList<ultr> batch{message(static_cast<quint32>(i + 1), 1700000000 + i)};
        // The batch is copied into the call before the hand-over: a copy Qt made of a
        // queued argument would be written after any point the race checker could be told of.
        ASSERT_TRUE(tarvex::post_queued(man.get(), [m = man.get(), batch] { m->saveMessages(batch); }));
    }
    thread.quit();
    release.release();
    ASSERT_TRUE(thread.wait(20000));

    EXPECT_EQ(raw->rows("SELECT modem_id FROM messages ORDER BY modem_id"), QStringList({"1", "2", "3", "4", "5"}));
    man.reset(); // destroyed after its thread, as the composition root does
}
