// A commit whose outcome is unknown, on the real plugin over a file layer that fails the sync
// making a commit's end durable (its journal's emptying, or the directory sync of a
// super-journal's deletion: the transaction is in the file by then, and COMMIT fails all the
// same): the set is looked up in the files before it is written again, found there, and
// confirmed only once a later commit's sync has put that end on disk; it is stored once, also
// when another writer on the same files commits between the failed commit and its look-up. A
// command's write held so is answered that its outcome is not known, never "not committed".
#include <QSignalSpy>

#include "command_commits.h"
#include "commit_sync_fault.h"
#include "commit_unknown.h"
#include "dbman.h"
#include "promise_errors.h"
#include "idev_repository.h"
#include "storage_fixture.h"

namespace {

const qint64 t0 = 1700000000;

struct Layout {
    const char* name;
    QVariantMap sqlite;
    const char* messages_file;
};

const Layout layouts[] = {
    // The journal's deletion is the commit point.
    {"one database file", {}, "main.db3"},
    // Both files commit through a super-journal.
    {"messages in a file of their own", {{"PATH_TO_RAM_DB", "messages.db3"}}, "messages.db3"},
};

class CommitFault : public StorageFixture {
protected:
    // Before the engine's first open in this process, so the plugin's layer sits on it.
    static void SetUpTestSuite() { commit_sync_fault::install(); }
    void TearDown() override
    {
        commit_sync_fault::failEveryCommitSync(false);
        StorageFixture::TearDown();
    }

    static SaveSet setOf(quint32 modem, qint64 at_s)
    {
        SaveSet set;
        for (int i = 0; i < 5; ++i)
            set.messages << message(modem, at_s + i, EntryType::ULAPP, QByteArray(1, char(i)));
        vantri_dev_model d = device(modem);
        d.ul_lasttime = QDateTime::fromSecsSinceEpoch(at_s, Qt::UTC);
        set.devices.insert(modem, d);
        return set;
    }

    // Storage on the layout's files (named apart by `prefix`), devices 1 and 2, and the worker.
    std::unique_ptr<DBMan> startOn(const Layout& layout, const QString& prefix)
    {
        QVariantMap sqlite = layout.sqlite;
        sqlite["DATABASE"] = path(prefix + "main.db3");
        if (sqlite.contains("PATH_TO_RAM_DB"))
            sqlite["PATH_TO_RAM_DB"] = path(prefix + layout.messages_file);
        start({}, 1, 0, sqlite);
        const QList<client_model> admin{client_model{"admin", 1, client_model::admin}};
        storage->CreateDevRepository(admin)->CreateDevice(device(1));
        storage->CreateDevRepository(admin)->CreateDevice(device(2));
        auto man = std::make_unique<DBMan>(storage, *env);
        newLogLines();
        return man;
    }

    // Both sets stored once, set 2's device state with them.
    void expectStoredOnce(const Layout& layout, const QString& prefix)
    {
        RawSql main_file(path(prefix + "main.db3"));
        RawSql messages(path(prefix + layout.messages_file));
        EXPECT_EQ(messages.one("SELECT count(*) FROM messages WHERE modem_id=2").toInt(), 5);
        EXPECT_EQ(messages.one("SELECT count(*) FROM messages WHERE modem_id=1").toInt(), 5);
        EXPECT_EQ(main_file.one("SELECT ul_lasttime FROM radiomodems WHERE id=2"), QString::number(t0 + 100));
    }
};

} // namespace

TEST_F(CommitFault, ASetWhoseCommitFailsAtItsLastSyncIsStoredOnceAndConfirmedOnceALaterCommitSyncs)
{
    int run = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const QString prefix = QString::number(++run) + "-";
        std::unique_ptr<DBMan> man = startOn(layout, prefix);
        QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
        // The commit's end is known to be on disk only after a later commit's sync.
        int synced_before_confirmation = -1;
        QObject::connect(man.get(), &DBMan::stored_up_to,
                         [&] { synced_before_confirmation = commit_sync_fault::commitSyncsSinceLastFailure(); });

        man->saveSet(setOf(1, t0));
        const int before = commit_sync_fault::injected();
        commit_sync_fault::failNextCommitSync();
        man->saveSet(setOf(2, t0 + 100));
        man->confirm_stored(2);
        ASSERT_EQ(commit_sync_fault::injected(), before + 1) << "the commit met no sync of its end";

        expectStoredOnce(layout, prefix);
        EXPECT_EQ(man->heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 1);
        EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 2u);
        EXPECT_GT(synced_before_confirmation, 0) << "confirmed while the commit's end may not be on disk";
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, "A commit failed after reaching the files (<query>COMMIT TRANSACTION</query>"
                                  "<drivertext>disk I/O error</drivertext>); its batch is stored and is not written "
                                  "again"))
            << log.join('\n').toStdString();
        EXPECT_FALSE(contains(log, "Dropped")) << log.join('\n').toStdString();
    }
}

TEST_F(CommitFault, ASetStoredIsHeldWhileItsCommitCannotBeSyncedAndConfirmedOnceItCan)
{
    int run = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const QString prefix = QString::number(++run) + "-";
        std::unique_ptr<DBMan> man = startOn(layout, prefix);
        QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);

        man->saveSet(setOf(1, t0));
        man->confirm_stored(1);
        ASSERT_EQ(confirmed.count(), 1);
        const int before = commit_sync_fault::injected();
        commit_sync_fault::failEveryCommitSync(true);
        man->saveSet(setOf(2, t0 + 100));
        man->confirm_stored(2);
        man->retry_refused_writes();
        EXPECT_GE(commit_sync_fault::injected(), before + 2) << "the set's commit and the one after it";
        EXPECT_EQ(confirmed.count(), 1) << "set 2 confirmed while its commit was never made durable";
        EXPECT_EQ(man->heldWrites(), 2) << "the set and the confirmation behind it";

        commit_sync_fault::failEveryCommitSync(false);
        man->retry_refused_writes();
        expectStoredOnce(layout, prefix);
        EXPECT_EQ(man->heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 2);
        EXPECT_EQ(confirmed.at(1).at(0).toULongLong(), 2u);
        const QStringList log = newLogLines();
        EXPECT_FALSE(contains(log, "Dropped")) << log.join('\n').toStdString();
    }
}

TEST_F(CommitFault, ASetWhoseCommitFailsAfterItsCommitPointIsStoredOnceWhileAnotherWriterCommits)
{
    int run = 0;
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const QString prefix = QString::number(++run) + "-";
        std::unique_ptr<DBMan> man = startOn(layout, prefix);
        // A second writer on the same files, as a second server on them would be.
        storage->CreateDevRepository({client_model{"admin", 1, client_model::admin}})->CreateDevice(device(3));
        DBMan other(env->create_database(), *env);
        QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
        QSignalSpy other_confirmed(&other, &DBMan::stored_up_to);

        man->saveSet(setOf(1, t0));
        commit_sync_fault::failNextCommitSync();
        // The other writer commits between the failed commit and its look-up in the files.
        bool other_wrote = false;
        commit_sync_fault::beforeNextDatabaseOpen([&] {
            other.saveSet(setOf(3, t0 + 200));
            other.confirm_stored(1);
            other_wrote = true;
        });
        man->saveSet(setOf(2, t0 + 100));
        man->confirm_stored(2);
        commit_sync_fault::beforeNextDatabaseOpen(nullptr);
        ASSERT_TRUE(other_wrote) << "the failed commit was not looked up in the files";
        ASSERT_EQ(other_confirmed.count(), 1) << "the other writer's set is not stored";

        expectStoredOnce(layout, prefix);
        RawSql messages(path(prefix + layout.messages_file));
        EXPECT_EQ(messages.one("SELECT count(*) FROM messages WHERE modem_id=3").toInt(), 5);
        EXPECT_EQ(man->heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 1);
        EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 2u);
        const QStringList log = newLogLines();
        EXPECT_FALSE(contains(log, "Dropped")) << log.join('\n').toStdString();
    }
}

// The files may hold a write whose commit's end cannot be synced: its command is answered that
// its outcome is not known (read it back), as the composition root wires storage to the
// commands' commits; once a commit syncs, storage settles it and it is stored once.
TEST_F(CommitFault, ACommandsWriteWhoseCommitCannotBeSyncedIsAnsweredItsOutcomeIsNotKnown)
{
    std::unique_ptr<DBMan> man = startOn(layouts[0], "command-");
    CommandCommits commits;
    QObject::connect(man.get(), &DBMan::commands_refused,
                     [&commits](quint64 n, const QString& fault) { commits.refused(n, fault); });
    QObject::connect(man.get(), &DBMan::commands_stored_up_to, [&commits](quint64 n) { commits.committed(n); });
    tarvex::Resolver<void> write;
    std::string answer = "waiting";
    write.promise().then([&answer] { answer = "committed"; });
    write.promise().fail_any([&answer](const std::exception_ptr& e) { answer = tarvex::exception_text(e); });

    man->saveSet(setOf(1, t0));
    const quint64 number = commits.wait(write);
    commit_sync_fault::failEveryCommitSync(true);
    man->saveSet(setOf(2, t0 + 100));
    man->confirm_commands_stored(number);
    tarvex::promise_detail::run_posted_continuations();
    const std::string unknown = commit_unknown(QString()).what();
    const std::string known_part = unknown.substr(0, unknown.find('('));
    EXPECT_EQ(answer.rfind(known_part, 0), 0u) << answer;
    EXPECT_EQ(answer.find("not committed"), std::string::npos) << answer;

    commit_sync_fault::failEveryCommitSync(false);
    man->retry_refused_writes();
    expectStoredOnce(layouts[0], "command-");
    EXPECT_EQ(man->heldWrites(), 0);
}
