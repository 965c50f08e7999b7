// Writes storage refuses for a reason of its own are kept, in order, with everything sent
// after them, and tried again with a growing delay; the confirmation of a sequence and the
// duplicate test wait behind them. Rows refused for what they hold are still dropped.
#include <QFile>
#include <QSignalSpy>

#include "counting_database.h"
#include "dbman.h"
#include "exceptions.h"
#include "held_writes.h"
#include "storage_fixture.h"
#include "storage_refusal.h"

namespace {

const qint64 t0 = 1700000000;

class HeldWritesTest : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
        man = std::make_unique<DBMan>(std::make_shared<CountingDatabase>(storage, calls), *env);
        newLogLines();
    }
    QStringList storedModems() { return raw->rows("SELECT modem_id FROM messages ORDER BY id"); }

    CallLog calls;
    std::unique_ptr<DBMan> man;
};

} // namespace

TEST(StorageRefusal, OnlyARefusalOfWhatTheRowsHoldDropsThem)
{
    // Told by the kind storage gives its failure, whatever the text says.
    EXPECT_TRUE(storage_refusal::refusesWhatTheRowsHold(db_general_error(
        QStringLiteral("INSERT"), QStringLiteral("UNIQUE constraint failed"), storage_failure::refused_rows)));
    EXPECT_FALSE(storage_refusal::refusesWhatTheRowsHold(
        db_general_error(QStringLiteral("INSERT"), QStringLiteral("UNIQUE constraint failed"), storage_failure::condition)));
    EXPECT_FALSE(storage_refusal::refusesWhatTheRowsHold(db_general_error(QStringLiteral("INSERT"), QString())))
        << "a failure given no kind";
    EXPECT_FALSE(storage_refusal::refusesWhatTheRowsHold(std::runtime_error("UNIQUE constraint failed")))
        << "a failure that is not storage's";
}

TEST(HeldWritesDelay, EachRefusalDoublesTheWaitUpToTheLongest)
{
    HeldWrites held;
    int refusals = 1000;
    int runs = 0;
    held.run([&] {
        ++runs;
        if (refusals-- > 0)
            throw storage_refusal::refused_for_now("disk full");
    });
    std::vector<qint64> delays{held.delayMs()};
    for (int i = 0; i < 8; ++i) {
        held.retry();
        delays.push_back(held.delayMs());
    }
    EXPECT_EQ(delays, std::vector<qint64>({250, 500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}));
    EXPECT_TRUE(held.holding());
    refusals = 0;
    held.retry();
    EXPECT_FALSE(held.holding());
    EXPECT_EQ(held.delayMs(), HeldWrites::shortest_delay_ms) << "a write that passes starts the delay anew";
    EXPECT_EQ(runs, 10);
}

TEST_F(HeldWritesTest, ARefusedBatchIsKeptAndEverythingAfterItWaitsInOrder)
{
    QSignalSpy refused(man.get(), &DBMan::writes_refused);
    QSignalSpy accepted(man.get(), &DBMan::writes_accepted);
    QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
    QSignalSpy uniq(man.get(), &DBMan::message_uniq);

    calls.fail_next_add_messages = 2; // the batch and its one immediate retry
    man->saveMessages({message(1, t0), message(2, t0 + 1)});
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(man->heldWrites(), 1);
    man->saveMessages({message(3, t0 + 2)});
    man->confirm_stored(7);
    man->is_message_uniq(message(1, t0));
    EXPECT_EQ(man->heldWrites(), 4);
    EXPECT_EQ(raw->count("messages"), 0);
    EXPECT_EQ(confirmed.count(), 0) << "nothing is confirmed before it is committed";
    EXPECT_EQ(uniq.count(), 0) << "the duplicate test must see the held rows";
    QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "kept for a later try")) << log.join('\n').toStdString();
    EXPECT_FALSE(contains(log, "Dropped"));
    EXPECT_FALSE(contains(log, "Saved 2 messages")) << "a held batch claims nothing";

    calls.fail_next_add_messages = 2;
    man->retry_refused_writes(); // still refused
    EXPECT_EQ(man->heldWrites(), 4);
    EXPECT_EQ(refused.count(), 1) << "said once per outage";

    man->retry_refused_writes();
    EXPECT_EQ(man->heldWrites(), 0);
    EXPECT_EQ(storedModems(), QStringList({"1", "2", "3"}));
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 7u);
    ASSERT_EQ(uniq.count(), 1);
    EXPECT_FALSE(uniq.at(0).at(1).toBool()) << "the held row was written before the test";
    EXPECT_EQ(accepted.count(), 1);
    log = newLogLines();
    EXPECT_TRUE(contains(log, "Saved 2 messages for the "));
    EXPECT_TRUE(contains(log, "Storage takes writes again"));
}

// A file whose header no longer reads as a database's says nothing about the rows: they wait
// for the file to be put right, and are stored then.
TEST_F(HeldWritesTest, AFileThatIsNotADatabaseHoldsTheWritesForALaterTry)
{
    raw.reset();
    QFile file(path("main.db3"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray header = file.read(100);
    ASSERT_EQ(header.left(15), QByteArray("SQLite format 3"));
    // The change counter moves too, so the open connection reads the header again.
    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(QByteArray(100, 'x')), 100);
    file.flush();

    QSignalSpy refused(man.get(), &DBMan::writes_refused);
    QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
    man->saveMessages({message(1, t0), message(2, t0 + 1)});
    man->confirm_stored(9);
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(man->heldWrites(), 2);
    EXPECT_EQ(confirmed.count(), 0);
    QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "is not a database")) << log.join('\n').toStdString();
    EXPECT_FALSE(contains(log, "Dropped")) << log.join('\n').toStdString();

    ASSERT_TRUE(file.seek(0));
    ASSERT_EQ(file.write(header), 100);
    file.close();
    man->retry_refused_writes();
    EXPECT_EQ(man->heldWrites(), 0);
    ASSERT_EQ(confirmed.count(), 1);
    raw = std::make_unique<RawSql>(path("main.db3"));
    EXPECT_EQ(storedModems(), QStringList({"1", "2"}));
    EXPECT_EQ(raw->one("PRAGMA quick_check"), "ok");
}

TEST_F(HeldWritesTest, RowsRefusedForWhatTheyHoldAreDroppedAndTheConfirmationFollows)
{
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON messages WHEN NEW.modem_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    QSignalSpy refused(man.get(), &DBMan::writes_refused);
    QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
    man->saveMessages({message(1, t0), message(666, t0 + 1), message(2, t0 + 2)});
    man->confirm_stored(3);
    EXPECT_EQ(refused.count(), 0);
    EXPECT_EQ(storedModems(), QStringList({"1", "2"}));
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 3u);
    EXPECT_TRUE(contains(newLogLines(), "Dropped message modem_id=666"));
}

TEST_F(HeldWritesTest, ABatchRefusedHalfWayThroughItsRowsResumesWithoutWritingOneTwice)
{
    // A bad row sends the batch to the writing with its refused rows set apart; storage then
    // fails for a reason of its own (an error that is no constraint) in the part of the last
    // rows.
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON messages WHEN NEW.modem_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    raw->exec("CREATE TRIGGER fail_777 BEFORE INSERT ON messages WHEN NEW.modem_id = 777 "
              "BEGIN SELECT json('not json'); END;");
    man->saveMessages({message(1, t0), message(666, t0 + 1), message(2, t0 + 2), message(777, t0 + 3),
                       message(3, t0 + 4)});
    EXPECT_EQ(man->heldWrites(), 1);
    EXPECT_EQ(storedModems(), QStringList()) << "nothing of a batch is committed while storage holds it";

    raw->exec("DROP TRIGGER fail_777"); // storage is right again
    man->retry_refused_writes();
    EXPECT_EQ(man->heldWrites(), 0);
    EXPECT_EQ(storedModems(), QStringList({"1", "2", "777", "3"}));
    const QStringList log = newLogLines();
    EXPECT_EQ(countOf(log, "Dropped message modem_id=666"), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(contains(log, "Dropped 1 of 5 messages that storage refused; 4 saved")) << log.join('\n').toStdString();
}

// The confirmation of the engine's downlink-status batches waits behind held writes like the
// other one; a status of another downlink under a stored id is dropped alone and leaves the
// row as it was.
TEST_F(HeldWritesTest, DownlinkStatusBatchesAreConfirmedOnceCommitted)
{
    QSignalSpy confirmed(man.get(), &DBMan::downlinks_stored_up_to);
    const vantri_dev_model dev = device(5);
    calls.fail_next_add_messages = 2;
    man->saveMessages({message(1, t0)});
    man->saveDownlinks({{downlink("a", 5, t0), dev}});
    man->confirm_downlinks_stored(4);
    EXPECT_EQ(confirmed.count(), 0) << "nothing is confirmed before it is committed";
    EXPECT_EQ(raw->count("downlinks"), 0);

    man->retry_refused_writes();
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 4u);
    EXPECT_EQ(raw->rows("SELECT tag_id, modem_id FROM downlinks"), QStringList({"a|5"}));

    man->saveDownlinks({{downlink("a", 6, t0), device(6)}, {downlink("b", 5, t0), dev}});
    man->confirm_downlinks_stored(5);
    ASSERT_EQ(confirmed.count(), 2);
    EXPECT_EQ(raw->rows("SELECT tag_id, modem_id FROM downlinks ORDER BY tag_id"), QStringList({"a|5", "b|5"}));
    EXPECT_TRUE(contains(newLogLines(), "Dropped dl message a of modem_id=6 (status 1): "));
}

// The commands' confirmation follows every write sent before it like the others; while storage
// holds writes back it is also answered the refusal at once, naming what storage said, so that a
// command's client hears of the fault instead of waiting for storage to be put right.
TEST_F(HeldWritesTest, TheCommandsConfirmationIsAnsweredTheRefusalWhileStorageHoldsWrites)
{
    QSignalSpy committed(man.get(), &DBMan::commands_stored_up_to);
    QSignalSpy refused(man.get(), &DBMan::commands_refused);

    man->saveMessages({message(1, t0)});
    man->confirm_commands_stored(1);
    ASSERT_EQ(committed.count(), 1) << "committed: confirmed at once";
    EXPECT_EQ(committed.at(0).at(0).toULongLong(), 1u);
    EXPECT_EQ(refused.count(), 0);

    calls.add_messages_failure = "database or disk is full";
    calls.fail_next_add_messages = 2;
    man->saveMessages({message(2, t0 + 1)});
    man->confirm_commands_stored(2);
    man->confirm_commands_stored(3);
    EXPECT_EQ(committed.count(), 1) << "nothing is confirmed before it is committed";
    ASSERT_EQ(refused.count(), 2);
    EXPECT_EQ(refused.at(0).at(0).toULongLong(), 2u);
    EXPECT_EQ(refused.at(1).at(0).toULongLong(), 3u);
    EXPECT_TRUE(refused.at(0).at(1).toString().contains("database or disk is full")) << refused.at(0).at(1).toString().toStdString();

    man->retry_refused_writes();
    EXPECT_EQ(storedModems(), QStringList({"1", "2"})) << "the refused write was kept and written";
    ASSERT_EQ(committed.count(), 3) << "the confirmations follow once storage takes writes again";
    EXPECT_EQ(committed.at(2).at(0).toULongLong(), 3u);
    EXPECT_EQ(refused.count(), 2);
}
