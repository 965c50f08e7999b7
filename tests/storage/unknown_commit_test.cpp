// Storage settles its own commits; the worker acts on the outcome. A commit not made is written
// again; one made although it failed is confirmed and not written twice; one whose outcome
// storage cannot tell holds its batch, neither confirmed nor written again, until storage
// settles it. And the lines of a storage that keeps refusing come at most once a minute each.
#include <QSignalSpy>

#include "clock.h"
#include "counting_database.h"
#include "dbman.h"
#include "storage_fixture.h"

namespace {

// In seconds; the clock scopes below are given t0 * 1000 because the clock counts in milliseconds.
const qint64 t0 = 1700000000;
const QString commit_failure = QStringLiteral("<query>COMMIT TRANSACTION</query><drivertext>disk I/O error</drivertext>");
const QString cannot_tell =
    QStringLiteral("whether it reached the files cannot be told yet: main.db3: unable to open database file");

using State = CommitOutcome::State;

// Each outcome, a durable one too, carries the same failure text, because the worker quotes it in
// its log lines for not made, made and unknown alike.
CommitOutcome outcome(State state, const QString& unsettled = QString())
{
    return {state, commit_failure, unsettled};
}

// The worker runs over a CountingDatabase that wraps the fixture's storage: calls scripts what a
// commit or a look-up answers and counts the tries, while raw reads what is really stored.
class UnknownCommit : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
        man = std::make_unique<DBMan>(std::make_shared<CountingDatabase>(storage, calls), *env);
        // Takes the lines logged during start-up, so a test's first newLogLines() holds only what
        // the test itself caused.
        newLogLines();
    }
    QStringList storedModems() { return raw->rows("SELECT modem_id FROM messages ORDER BY id"); }

    // Declared before man, so it is destroyed after the worker whose database was given it.
    CallLog calls;
    std::unique_ptr<DBMan> man;
};

} // namespace

TEST_F(UnknownCommit, ACommitIsWrittenAgainOnlyWhenStorageSaysItWasNotMade)
{
    struct Case {
        const char* name;
        // What the worker is told, and whether the commit is really made. The two are set apart so
        // that a failed commit can still have stored its rows.
        CallLog::GivenCommit commit;
        int commits; // tried
        QString line;
    };
    // Not made: the first commit answers with the scripted failure, the second finds no script
    // left and goes through, so 2 are tried. Durable: the rows are already in, so 1 is tried, and
    // another would write the batch twice.
    const Case cases[] = {
        {"not made: written again", {outcome(State::not_made), false}, 2,
         "Saving 2 messages failed (rolled back, trying once more): " + commit_failure},
        {"made after its failure: confirmed", {outcome(State::durable), true}, 1,
         "A commit failed after reaching the files (" + commit_failure
             + "); its batch is stored and is not written again"},
    };
    // Moves on by 10 a case, giving ids 10 and 11, then 20 and 21, so each count below sees its
    // own case's rows alone.
    quint32 modem = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
        // calls keeps counting through the loop, so a case is measured from here.
        const int commits = calls.commits;
        calls.commit_outcomes.push_back(c.commit);
        modem += 10;
        man->saveMessages({message(modem, t0), message(modem + 1, t0)});
        man->confirm_stored(modem);
        EXPECT_EQ(calls.commits - commits, c.commits);
        EXPECT_EQ(raw->one(QString("SELECT count(*) FROM messages WHERE modem_id IN (%1, %2)").arg(modem).arg(modem + 1)),
                  "2");
        EXPECT_EQ(man->heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 1);
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, c.line)) << log.join('\n').toStdString();
    }
    EXPECT_EQ(calls.settlements, 0) << "both were settled by the commit itself";
}

TEST_F(UnknownCommit, ABatchWhoseCommitStorageCannotSettleIsHeldUntilItCan)
{
    struct Case {
        const char* name;
        bool made;
        State settled; // at the second look-up, after a first that still cannot tell
        int commits;   // tried in all
    };
    const Case cases[] = {
        {"made: confirmed, not written again", true, State::durable, 1},
        {"not made: written again", false, State::not_made, 2},
    };
    // With the clock fixed, time passes only by advanceMs, and the limit on repeated lines cannot
    // depend on how fast the test runs.
    tarvex::FixedClockScope clock(t0 * 1000);
    quint32 modem = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvex::Clock::advanceMs(DBMan::held_report_interval_ms); // each case's line is due
        QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
        const int commits = calls.commits;
        const int settlements = calls.settlements;
        modem += 10;
        calls.commit_outcomes.push_back({outcome(State::unknown, cannot_tell), c.made});
        // Used in order: the first retry's look-up still cannot tell, the second's gets the case's
        // own answer. The failed commit itself makes no look-up, so the count after the first
        // retry is 1.
        calls.settle_outcomes = {outcome(State::unknown, cannot_tell), outcome(c.settled)};
        man->saveMessages({message(modem, t0), message(modem + 1, t0)});
        // The confirmation has to wait behind the unsettled batch; going ahead of it would report
        // rows as stored that may not be.
        man->confirm_stored(modem);
        EXPECT_EQ(man->heldWrites(), 2) << "the batch and its confirmation";
        EXPECT_EQ(confirmed.count(), 0) << "confirmed while not known to be stored";
        QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, "A failed commit (" + commit_failure + ") is not known to be stored: " + cannot_tell
                                      + "; its batch is kept until it is known"))
            << log.join('\n').toStdString();

        man->retry_refused_writes();
        EXPECT_EQ(calls.settlements - settlements, 1);
        EXPECT_EQ(man->heldWrites(), 2) << "still not known";
        EXPECT_EQ(calls.commits - commits, 1) << "written again while it may be stored";

        // Settling empties the queue within this one call: a durable batch is dropped without
        // another commit (1 in all), one not made is written again (2 in all), and then the
        // waiting confirmation goes out, taking heldWrites from 2 to 0.
        man->retry_refused_writes();
        EXPECT_EQ(calls.settlements - settlements, 2);
        EXPECT_EQ(calls.commits - commits, c.commits);
        EXPECT_EQ(raw->one(QString("SELECT count(*) FROM messages WHERE modem_id IN (%1, %2)").arg(modem).arg(modem + 1)),
                  "2");
        EXPECT_EQ(man->heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 1);
        EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), modem);
        log = newLogLines();
        // Checked both ways: the line must appear for the batch that was made and must be missing
        // for the one written again.
        EXPECT_EQ(contains(log, "its batch is stored and is not written again"), c.made) << log.join('\n').toStdString();
    }
}

TEST_F(UnknownCommit, AStorageThatKeepsRefusingSaysSoOnceAMinute)
{
    tarvex::FixedClockScope clock(t0 * 1000);
    // More refusals than the test can use up, so storage refuses until this is set to 0.
    calls.fail_next_add_messages = 1000;
    man->saveMessages({message(1, t0)});
    for (int i = 0; i < 5; ++i)
        man->retry_refused_writes();
    QStringList log = newLogLines();
    // saveMessages tries twice and logs one line of each kind; the five retries after it fail
    // within the same minute and add none.
    EXPECT_EQ(countOf(log, "Saving 1 messages failed (rolled back, trying once more)"), 1) << log.join('\n').toStdString();
    EXPECT_EQ(countOf(log, "Saving 1 messages failed again (rolled back, kept for a later try)"), 1);

    tarvex::Clock::advanceMs(DBMan::held_report_interval_ms);
    // The sixth retry comes when the interval is over, so it is logged again; its 6 counts the
    // five silent retries and itself.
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
    // Exactly the two tries saveMessages makes, so the batch is held and the next retry gets past
    // the insert to the commit.
    calls.fail_next_add_messages = 2;
    man->saveMessages({message(1, t0)});
    QStringList log = newLogLines();
    ASSERT_TRUE(contains(log, "Saving 1 messages failed again (rolled back, kept for a later try)"))
        << log.join('\n').toStdString();

    // In the same minute, a commit whose outcome storage cannot tell.
    calls.commit_outcomes.push_back({outcome(State::unknown, cannot_tell), true});
    calls.settle_outcomes = {outcome(State::unknown, cannot_tell), outcome(State::unknown, cannot_tell)};
    // The first retry writes the batch and its commit comes back unknown, which logs the one line;
    // the second only looks that commit up, still cannot tell and stays silent.
    man->retry_refused_writes();
    man->retry_refused_writes();
    log = newLogLines();
    EXPECT_EQ(countOf(log, "is not known to be stored"), 1) << log.join('\n').toStdString();
    EXPECT_EQ(countOf(log, "Saving 1 messages failed again"), 0) << "that kind's minute is not over";

    // Assigning replaces any answers left from above, so the next look-up is the one that settles.
    calls.settle_outcomes = {outcome(State::durable)};
    man->retry_refused_writes();
    EXPECT_EQ(storedModems(), QStringList({"1"}));
    EXPECT_EQ(man->heldWrites(), 0);
}
