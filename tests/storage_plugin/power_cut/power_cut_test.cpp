// Power cuts under the plugin's real connection settings, on a disk that keeps only what was
// synced (and any subset of what came after): every transaction whose commit was reported
// durable is there after the power comes back, whole, and the files are sound. The cut falls at
// every change a run of transactions makes, one after another.
#include <algorithm>

#include "idev_repository.h"
#include "power_cut_fixture.h"

namespace {

const int transactions = 4;

class PowerCuts : public PowerCutFixture {
protected:
    // The transactions whose commit was reported durable, in order, until the first that is
    // not.
    static std::vector<int> runTransactions(SqliteDatabaseDirect& storage)
    {
        std::vector<int> committed;
        for (int k = 1; k <= transactions && runTransaction(storage, k); ++k)
            committed.push_back(k);
        return committed;
    }

    // Every committed transaction, each transaction whole or absent, at most the one under way
    // besides, and sound files.
    void expectCommittedAndWhole(SqliteDatabaseDirect& storage, const std::vector<int>& committed,
                                 const std::string& where)
    {
        std::vector<int> never_begun;
        for (int k = int(committed.size()) + 2; k <= transactions; ++k)
            never_begun.push_back(k);
        PowerCutFixture::expectCommittedAndWhole(storage, transactions, committed, never_begun, where);
    }
};

} // namespace

TEST_F(PowerCuts, EveryCommittedTransactionOutlivesACutAtAnyPoint)
{
    struct Setting {
        const char* name;
        QVariantMap values;
    };
    // Files of each setting's own: a file this process opened is not created again.
    const Setting settings[] = {
        {"one database file", {{"DATABASE", path("one.db3")}}},
        {"messages in a file of their own", {{"DATABASE", path("main.db3")}, {"PATH_TO_RAM_DB", path("messages.db3")}}},
    };
    for (const Setting& setting : settings) {
        disk().restore({});
        open(setting.values); // the schema, shut down cleanly
        const PowerCutDisk::Image fresh = disk().image();

        disk().restore(fresh);
        long changes = 0;
        {
            auto storage = reopen();
            ASSERT_TRUE(storage);
            disk().cutAt(-1);
            ASSERT_EQ(runTransactions(*storage).size(), size_t(transactions)) << setting.name;
            changes = disk().changes();
        }
        ASSERT_GT(changes, transactions) << setting.name << ": the plugin's files are not on the disk";

        for (long cut = 0; cut <= changes; ++cut) {
            const std::string where = std::string(setting.name) + ", cut at change " + std::to_string(cut);
            disk().restore(fresh);
            std::vector<int> committed;
            {
                auto storage = reopen();
                ASSERT_TRUE(storage) << where;
                disk().cutAt(cut);
                committed = runTransactions(*storage);
            }
            std::mt19937 rng(static_cast<unsigned>(cut));
            disk().powerOn(rng);
            auto storage = restart();
            ASSERT_TRUE(storage) << where;
            expectCommittedAndWhole(*storage, committed, where);
        }
    }
}

// A commit keeps readers out of the file with its exclusive lock. Its journal, holding every
// page the commit changes (the file's first page among them, which SQLite changes at every
// commit), is synced before that lock is asked for; the sync that makes the commit durable, of
// the journal emptied in place of its removal, runs once the lock is lowered, before the commit
// returns. The journal's record count goes with its header, so only the database waits for
// the disk while readers are out: commits need no pause between them to let readers through.
// The journal's name stays on disk from one commit to the next, so only the commit that makes
// it syncs the directory; emptied, it is cut to nothing (its next transaction only appends to
// it), and it goes when the storage closes.
TEST_F(PowerCuts, ACommitSyncsItsJournalBeforeLockingReadersOutAndEmptiesItAfter)
{
    disk().restore({});
    open({{"DATABASE", path("ahead.db3")}});
    auto storage = reopen();
    ASSERT_TRUE(storage);
    const auto isDirectorySync = [](const std::string& c) { return c.rfind("sync the directory of", 0) == 0; };
    for (int commit = 1; commit <= 2; ++commit) {
        SCOPED_TRACE("commit " + std::to_string(commit));
        std::vector<std::string> calls;
        disk().logCalls(&calls);
        storage->BeginTransaction();
        storage->CreateDevRepository(admin())->CreateDevice(deviceOf(2 * commit));
        const CommitOutcome outcome = storage->CommitTransaction();
        disk().logCalls(nullptr);
        ASSERT_EQ(outcome.state, CommitOutcome::State::durable);

        const auto exclusive = std::find(calls.begin(), calls.end(), "lock ahead.db3 4");
        ASSERT_NE(exclusive, calls.end()) << "the commit never locked readers out";
        const auto lowered = std::find_if(exclusive, calls.end(), [](const std::string& c) { return c.rfind("unlock ahead.db3", 0) == 0; });
        ASSERT_NE(lowered, calls.end());
        const std::string journal_sync = "sync ahead.db3-journal";
        EXPECT_EQ(std::count(calls.begin(), exclusive, journal_sync), 1) << "the journal is on disk before readers are locked out";
        EXPECT_EQ(std::count(exclusive, lowered, journal_sync), 0) << "the journal is not synced again while they are out";
        EXPECT_EQ(std::count(exclusive, lowered, std::string("sync ahead.db3")), 1);
        EXPECT_EQ(std::count(lowered, calls.end(), journal_sync), 1) << "the journal's emptying is made durable";
        EXPECT_EQ(std::count_if(exclusive, calls.end(), isDirectorySync), 0);
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), isDirectorySync), commit == 1 ? 1 : 0)
            << "only the commit that makes the journal syncs the directory";
        const PowerCutDisk::Image files = disk().image();
        const auto journal = files.find(path("ahead.db3-journal").toStdString());
        ASSERT_NE(journal, files.end()) << "the journal's name went";
        EXPECT_EQ(journal->second.size(), 0u) << "the journal is not emptied: a transaction would write over its records";
    }
    storage.reset();
    EXPECT_EQ(disk().image().count(path("ahead.db3-journal").toStdString()), 0u) << "the emptied journal stays behind";
}
