// A commit empties its journal in place of its removal: its first byte zeroed, and the journal
// cut to nothing. The power may go while that reaches the disk, or while the next transaction
// writes the journal again, and the write under way tears: any run of its bytes is there, the
// rest as it was; the changes before it are whole. Whatever a tear leaves, the files are sound,
// every commit before stays, the transaction is whole or absent, and it stays once any byte of
// its emptying has reached the disk.
#include <QRegularExpression>
#include <algorithm>

#include "idev_repository.h"
#include "power_cut_fixture.h"

namespace {

// One change of a journal's emptying: its count among the transaction's changes, what it is,
// and how many bytes it writes (0 for a cut).
struct EmptyingChange {
    long at;
    std::string what;
    int bytes;
};

class JournalTears : public PowerCutFixture {
protected:
    // The changes that empty the journals, from the log of a transaction's changes: those of a
    // journal's header (offset below 28) or its cut, after the last sync of a database file.
    static std::vector<EmptyingChange> emptyingOf(const std::vector<std::string>& changes)
    {
        static const QRegularExpression database_sync(QStringLiteral("^sync [^ ]+\\.db3$"));
        static const QRegularExpression header_write(QStringLiteral("^write [^ ]+-journal (\\d+) (\\d+)$"));
        static const QRegularExpression cut(QStringLiteral("^truncate [^ ]+-journal 0$"));
        long last_database_sync = -1;
        for (long i = 0; i < long(changes.size()); ++i)
            if (database_sync.match(QString::fromStdString(changes[size_t(i)])).hasMatch())
                last_database_sync = i;
        std::vector<EmptyingChange> emptying;
        for (long i = last_database_sync + 1; i < long(changes.size()); ++i) {
            const QString change = QString::fromStdString(changes[size_t(i)]);
            const QRegularExpressionMatch write = header_write.match(change);
            if (write.hasMatch() && write.captured(1).toInt() < 28)
                emptying.push_back({i, changes[size_t(i)], write.captured(2).toInt()});
            else if (cut.match(change).hasMatch())
                emptying.push_back({i, changes[size_t(i)], 0});
        }
        return emptying;
    }
};

} // namespace

TEST_F(JournalTears, NoTearOfAJournalsEmptyingRollsBackItsCommitOrOneBefore)
{
    const struct {
        const char* name;
        QVariantMap files;
        int torn; // the transaction whose emptying tears; the ones before it are committed
    } cases[] = {
        {"the journal of one file", {{"DATABASE", path("one.db3")}}, 3},
        {"the message file's journal", {{"DATABASE", path("main.db3")}, {"PATH_TO_RAM_DB", path("messages.db3")}}, 3},
        {"the journals of a transaction over two files",
         {{"DATABASE", path("both.db3")}, {"PATH_TO_RAM_DB", path("both-messages.db3")}}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk().restore({});
        open(c.files).reset(); // the schema
        std::vector<int> before_torn;
        {
            auto storage = reopen();
            for (int k = 1; k < c.torn; ++k) {
                ASSERT_TRUE(runTransaction(*storage, k));
                before_torn.push_back(k);
            }
        }
        const PowerCutDisk::Image before = disk().image();

        std::vector<std::string> changes;
        {
            auto storage = reopen();
            disk().cutAt(-1);
            disk().logChanges(&changes);
            const bool committed = runTransaction(*storage, c.torn);
            disk().logChanges(nullptr);
            ASSERT_TRUE(committed);
        }
        const std::vector<EmptyingChange> emptying = emptyingOf(changes);
        ASSERT_FALSE(emptying.empty()) << "the journal was not emptied";

        for (const EmptyingChange& change : emptying) {
            // Every run of bytes a tear can leave; [0, 0) is the change lost whole.
            for (int from = 0; from <= change.bytes; ++from) {
                for (int to = from; to <= change.bytes; ++to) {
                    if (from == to && from > 0)
                        continue;
                    const std::string where = change.what + ", bytes " + std::to_string(from) + " to " +
                                              std::to_string(to) + " reached the disk";
                    disk().restore(before);
                    {
                        auto storage = reopen();
                        ASSERT_TRUE(storage) << where;
                        disk().tearAt(change.at, from, to);
                        runTransaction(*storage, c.torn);
                    }
                    disk().powerOnInOrder();
                    auto storage = restart();
                    ASSERT_TRUE(storage) << where;
                    const bool began = change.at > emptying.front().at || from < to;
                    std::vector<int> kept = before_torn;
                    if (began)
                        kept.push_back(c.torn);
                    expectCommittedAndWhole(*storage, c.torn, kept, {}, where);
                }
            }
        }
    }
}

// The power goes while a transaction's journal is written, and the run of its first records'
// write that reaches the disk lies over what the journal held before. A record is the page's
// number (4 bytes), the page and a checksum (4 bytes) that samples one byte in 200 of the page,
// none of its first 96. Whatever run reaches the disk, the files are sound and every commit
// before stays: what a rollback finds in the journal is never part of an earlier transaction's
// record.
TEST_F(JournalTears, NoTearOfAJournalsRecordsBringsBackWhatAnEarlierTransactionLeftThere)
{
    // Transaction 1 committed, then a device alone, whose journal begins with another page than
    // the messages' of the transaction torn.
    const int torn = 3;
    const quint32 device_alone = 100;
    disk().restore({});
    open({{"DATABASE", path("records.db3")}}).reset();
    PowerCutDisk::Image before;
    {
        auto storage = reopen();
        ASSERT_TRUE(runTransaction(*storage, 1));
        storage->BeginTransaction();
        storage->CreateDevRepository(admin())->CreateDevice(deviceOf(int(device_alone)));
        ASSERT_EQ(storage->CommitTransaction().state, CommitOutcome::State::durable);
        // The files as they stand while the server runs: the emptied journal beside the file.
        before = disk().image();
    }
    ASSERT_EQ(before.count(path("records.db3-journal").toStdString()), 1u);

    std::vector<std::string> changes;
    disk().restore(before);
    {
        auto storage = reopen();
        disk().cutAt(-1);
        disk().logChanges(&changes);
        const bool committed = runTransaction(*storage, torn);
        disk().logChanges(nullptr);
        ASSERT_TRUE(committed);
    }
    const std::string records_prefix = "write records.db3-journal 512 ";
    const auto records = std::find_if(changes.begin(), changes.end(),
                                      [&](const std::string& c) { return c.rfind(records_prefix, 0) == 0; });
    ASSERT_NE(records, changes.end()) << "no records written after the journal's header";
    const long at = long(records - changes.begin());
    const int bytes = std::stoi(records->substr(records_prefix.size()));
    const int record = 4 + 4096 + 4;
    ASSERT_GE(bytes, record);

    const struct {
        const char* name;
        int from, to;
    } cases[] = {
        {"nothing of it", 0, 0},
        {"the first record cut short", 0, 4 + 50},
        {"the first record alone", 0, record},
        {"all but the first record's page number", 4, bytes},
        {"all but its page number and the page's first bytes, none of them sampled", 4 + 50, bytes},
        {"all from the first byte the checksum samples", 4 + 96, bytes},
        {"all from the middle of the first record", 4 + 2048, bytes},
        {"all from the first record's checksum", 4 + 4096, bytes},
        {"all from the second record", record, bytes},
    };
    for (const auto& c : cases) {
        const std::string where = std::string(c.name) + " (" + *records + ", bytes " + std::to_string(c.from) +
                                  " to " + std::to_string(c.to) + ")";
        disk().restore(before);
        {
            auto storage = reopen();
            ASSERT_TRUE(storage) << where;
            disk().tearAt(at, c.from, c.to);
            runTransaction(*storage, torn);
        }
        disk().powerOnInOrder();
        auto storage = restart();
        ASSERT_TRUE(storage) << where;
        expectCommittedAndWhole(*storage, torn, {1}, {2}, where);
        EXPECT_EQ(rows_on(*storage, QString("SELECT count(*) FROM radiomodems WHERE id = %1").arg(device_alone)),
                  QStringList{"1"})
            << where << ": the device committed alone is lost";
    }
}
