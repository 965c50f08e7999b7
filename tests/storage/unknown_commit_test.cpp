// A commit that fails leaves its outcome unknown: the batch is looked up in the files on a
// reopened connection before it is written again. Found there, it is confirmed and not written
// twice; not found, it is written again; when the files cannot tell, it is kept until they
// can. And the lines of a storage that keeps refusing come at most once a minute each.
#include <QSignalSpy>

#include "clock.h"
#include "counting_database.h"
#include "dbman.h"
#include "storage_fixture.h"

namespace {

const qint64 t0 = 1700000000;

class UnknownCommit : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
        man = std::make_unique<DBMan>(std::make_shared<CountingDatabase>(storage, calls), *env);
        newLogLines();
    }
    QStringList storedModems() { return raw->rows("SELECT modem_id FROM messages ORDER BY id"); }
    // The next commit throws as a failed sync would, before or after the engine committed.
    void failNextCommit(bool after_the_commit)
    {
        auto once = std::make_shared<bool>(true);
        auto fail = [once] {
            if (*once) {
                *once = false;
                throw db_general_error(QStringLiteral("COMMIT TRANSACTION"), QStringLiteral("disk I/O error"));
            }
        };
        (after_the_commit ? calls.after_commit : calls.before_commit) = fail;
    }

    CallLog calls;
    std::unique_ptr<DBMan> man;
};

} // namespace

TEST_F(UnknownCommit, TheBatchIsLookedUpInTheFilesBeforeItIsWrittenAgain)
{
    struct Case {
        const char* name;
        bool after_the_commit;
        int commits; // tried
        const char* line;
    };
    const Case cases[] = {
        {"failed before the commit point: written again", false, 2, "Saving 2 messages failed (rolled back, trying once more)"},
        {"failed after the commit point: confirmed", true, 1,
         "A commit failed after reaching the files (<query>COMMIT TRANSACTION</query><drivertext>disk I/O "
         "error</drivertext>); its batch is stored and is not written again"},
    };
    quint32 modem = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
        const int commits = calls.commits;
        const int reopens = calls.reopens;
        failNextCommit(c.after_the_commit);
        modem += 10;
        man->saveMessages({message(modem, t0), message(modem + 1, t0)});
        man->confirm_stored(modem);
        EXPECT_EQ(calls.commits - commits, c.commits);
        EXPECT_EQ(calls.reopens - reopens, 1) << "looked up on a reopened connection";
        EXPECT_EQ(raw->one(QString("SELECT count(*) FROM messages WHERE modem_id IN (%1, %2)").arg(modem).arg(modem + 1)),
                  "2");
        EXPECT_EQ(man->heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 1);
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, c.line)) << log.join('\n').toStdString();
    }
}

TEST_F(UnknownCommit, ABatchWhoseFilesCannotTellIsKeptUntilTheyCan)
{
    QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
    failNextCommit(true);
    calls.fail_next_reopens = 2; // the look-up and the immediate second try
    man->saveMessages({message(1, t0), message(2, t0)});
    man->confirm_stored(1);
    EXPECT_EQ(man->heldWrites(), 2);
    EXPECT_EQ(confirmed.count(), 0) << "stored, but not known to be";
    QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Cannot tell whether a failed commit (<query>COMMIT TRANSACTION</query><drivertext>disk "
                              "I/O error</drivertext>) reached the files; its batch is kept until it can be told: "
                              "main.db3: unable to open database file"))
        << log.join('\n').toStdString();

    const int commits = calls.commits;
    man->retry_refused_writes();
    EXPECT_EQ(calls.commits, commits) << "found stored: nothing written again";
    EXPECT_EQ(storedModems(), QStringList({"1", "2"}));
    EXPECT_EQ(man->heldWrites(), 0);
    ASSERT_EQ(confirmed.count(), 1);
    log = newLogLines();
    EXPECT_TRUE(contains(log, "its batch is stored and is not written again")) << log.join('\n').toStdString();
}

TEST_F(UnknownCommit, AStorageThatKeepsRefusingSaysSoOnceAMinuteAndReopensFromTheThirdRefusal)
{
    tarvex::FixedClockScope clock(t0 * 1000);
    calls.fail_next_add_messages = 1000;
    man->saveMessages({message(1, t0)});
    man->retry_refused_writes();
    EXPECT_EQ(calls.reopens, 0) << "two refusals so far";
    for (int i = 0; i < 4; ++i)
        man->retry_refused_writes();
    EXPECT_EQ(calls.reopens, 3) << "once three refusals stand in a row, each retry reopens first";
    QStringList log = newLogLines();
    EXPECT_EQ(countOf(log, "Saving 1 messages failed (rolled back, trying once more)"), 1) << log.join('\n').toStdString();
    EXPECT_EQ(countOf(log, "Saving 1 messages failed again (rolled back, kept for a later try)"), 1);

    tarvex::Clock::advanceMs(DBMan::held_report_interval_ms);
    man->retry_refused_writes();
    log = newLogLines();
    EXPECT_TRUE(contains(log, "kept for a later try): <query>INSERT</query><drivertext>disk I/O error</drivertext>; 6 so "
                              "since the last such line, at most one line every 60 s"))
        << log.join('\n').toStdString();

    calls.fail_next_add_messages = 0;
    man->retry_refused_writes();
    EXPECT_EQ(storedModems(), QStringList({"1"}));
    EXPECT_EQ(man->heldWrites(), 0);
}

TEST_F(UnknownCommit, OneKindOfLineDoesNotHideAnotherInItsMinute)
{
    tarvex::FixedClockScope clock(t0 * 1000);
    calls.fail_next_add_messages = 2;
    man->saveMessages({message(1, t0)});
    QStringList log = newLogLines();
    ASSERT_TRUE(contains(log, "Saving 1 messages failed again (rolled back, kept for a later try)"))
        << log.join('\n').toStdString();

    // In the same minute, a commit of unknown outcome whose files cannot tell.
    failNextCommit(true);
    calls.fail_next_reopens = 1000;
    man->retry_refused_writes();
    log = newLogLines();
    EXPECT_EQ(countOf(log, "Cannot tell whether a failed commit"), 1) << log.join('\n').toStdString();
    EXPECT_EQ(countOf(log, "Saving 1 messages failed again"), 0) << "that kind's minute is not over";

    calls.fail_next_reopens = 0;
    man->retry_refused_writes();
    EXPECT_EQ(storedModems(), QStringList({"1"}));
    EXPECT_EQ(man->heldWrites(), 0);
}
