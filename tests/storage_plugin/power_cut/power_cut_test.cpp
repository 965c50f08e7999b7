// Power cuts under the plugin's real connection settings, on a disk that keeps only what was
// synced (and any subset of what came after): every transaction whose commit was reported
// durable is there after the power comes back, whole, and the files are sound. The cut falls at
// every change a run of transactions makes, one after another.
#include <algorithm>
#include <set>

#include "idev_repository.h"
#include "iultr_repository.h"
#include "page_cache_memory.h"
#include "plugin_fixture.h"
#include "power_cut_disk.h"
#include "storage_instance.h"

namespace {

const int transactions = 4;
const int messages_per_transaction = 3;

// Transaction k stores three uplinks of modem k and, for even k, the device k itself: the
// odd ones touch the message file alone when messages have a file of their own.
std::list<ultr_model> uplinksOf(int k)
{
    std::list<ultr_model> rows;
    for (int i = 0; i < messages_per_transaction; ++i)
        rows.push_back(sample_message(quint32(k), 1700000000 + k * 10 + i, EntryType::UL_Uniq,
                                      QByteArray(300, char('a' + i)).append(char(k))));
    return rows;
}

vantri_dev_model deviceOf(int k)
{
    vantri_dev_model d;
    d.modem_id = quint32(k);
    d.hw_type = QStringLiteral("METER");
    return d;
}

class PowerCuts : public PluginFixture {
protected:
    static void SetUpTestSuite()
    {
        // Both before the engine's first use, as in the program.
        install_page_cache_memory();
        PowerCutDisk::install();
    }

    PowerCutDisk& disk() { return PowerCutDisk::install(); }

    // Opens a storage instance from the settings file the fixture wrote last, as it stands:
    // writing it again for every open would cost a real sync each time.
    std::shared_ptr<SqliteDatabaseDirect> reopen()
    {
        QSettings ini(path(QStringLiteral("tarvex.ini")), QSettings::IniFormat);
        return std::dynamic_pointer_cast<SqliteDatabaseDirect>(open_storage_instance(ini));
    }

    // The transactions whose commit was reported durable, in order, until the first that is
    // not.
    static std::vector<int> runTransactions(SqliteDatabaseDirect& storage)
    {
        std::vector<int> committed;
        for (int k = 1; k <= transactions; ++k) {
            try {
                storage.BeginTransaction();
                storage.CreateUltrRepository(admin())->AddMessages(uplinksOf(k));
                if (k % 2 == 0)
                    storage.CreateDevRepository(admin())->CreateDevice(deviceOf(k));
                if (storage.CommitTransaction().state != CommitOutcome::State::durable)
                    break;
                committed.push_back(k);
            } catch (const std::exception&) {
                storage.RollbackTransaction();
                break;
            }
        }
        return committed;
    }

    // What the files hold after the cut: every committed transaction, each transaction whole
    // or absent, at most the one under way besides, and sound files.
    void expectCommittedAndWhole(SqliteDatabaseDirect& storage, const std::vector<int>& committed,
                                 const std::string& where)
    {
        EXPECT_EQ(rows_on(storage, "PRAGMA integrity_check"), QStringList({"ok"})) << where;
        std::set<int> present;
        for (int k = 1; k <= transactions; ++k) {
            const int messages =
                rows_on(storage, QString("SELECT count(*) FROM %1.messages WHERE modem_id = %2")
                                     .arg(storage.messagesSchema())
                                     .arg(k))
                    .value(0)
                    .toInt();
            const int devices = rows_on(storage, QString("SELECT count(*) FROM radiomodems WHERE id = %1").arg(k))
                                    .value(0)
                                    .toInt();
            EXPECT_TRUE(messages == 0 || messages == messages_per_transaction) << where << ", transaction " << k;
            if (k % 2 == 0) {
                EXPECT_EQ(devices, messages > 0 ? 1 : 0) << where << ", transaction " << k;
            }
            if (messages > 0)
                present.insert(k);
        }
        for (int k : committed)
            EXPECT_TRUE(present.count(k)) << where << ": committed transaction " << k << " is lost";
        const int under_way = int(committed.size()) + 1;
        for (int k : present)
            EXPECT_TRUE(k <= under_way) << where << ": transaction " << k << " was never begun";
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
            auto storage = reopen();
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
// it syncs the directory; emptied, it keeps its length with its header zeroed, and it goes
// when the storage closes.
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
        ASSERT_NE(journal, files.end());
        ASSERT_GE(journal->second.size(), 28u) << "the journal keeps its length";
        EXPECT_EQ(std::count(journal->second.begin(), journal->second.begin() + 28, 0), 28)
            << "its header is zeroed: nothing to roll back";
    }
    storage.reset();
    EXPECT_EQ(disk().image().count(path("ahead.db3-journal").toStdString()), 0u) << "the emptied journal stays behind";
}
