// Every connection at the durable level, read back on both files; openings after the first
// that never create a file or a schema; a reopened connection that takes a file put back in
// place; and the commit marker that tells whether a transaction reached the files.
#include <QFile>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "database.h"
#include "exceptions.h"
#include "idev_repository.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"

namespace {

const QString message_file = QStringLiteral("messages.db3");

vantri_dev_model device(quint32 id)
{
    vantri_dev_model d;
    d.modem_id = id;
    d.hw_type = QStringLiteral("METER");
    return d;
}

class DurableConnections : public PluginFixture {
protected:
    QVariantMap withMessageFile() const { return {{"PATH_TO_RAM_DB", path(message_file)}}; }
    // What the opening threw, or empty when it opened.
    QString openingFailure(const QVariantMap& settings)
    {
        try {
            open(settings);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    }
};

} // namespace

TEST_F(DurableConnections, AConnectionOpenedWhileAnotherHoldsTheWriteLockReadsBackExtraOnBothFiles)
{
    open(withMessageFile()); // the files and their schema
    // Another connection commits meanwhile: its lock keeps every other connection from
    // reading the schema, which the level pragma does.
    RawDb writer(path("main.db3"));
    writer.exec("BEGIN EXCLUSIVE");
    auto opened = std::async(std::launch::async, [this] { return open(withMessageFile()); });
    ASSERT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the opening did not meet the lock";
    writer.exec("ROLLBACK");
    std::shared_ptr<SqliteDatabaseDirect> storage = opened.get();
    ASSERT_TRUE(storage);
    EXPECT_EQ(rows_on(*storage, "PRAGMA main.synchronous"), QStringList{"3"});
    EXPECT_EQ(rows_on(*storage, "PRAGMA messages_db.synchronous"), QStringList{"3"});
    EXPECT_EQ(rows_on(*storage, "PRAGMA main.journal_mode"), QStringList{"delete"});
}

TEST_F(DurableConnections, AConnectionNotAtTheLevelIsNotUsed)
{
    // A file another program left in write-ahead-log mode: its commits are not the ones the
    // promise is made of.
    {
        RawDb other(path("main.db3"));
        other.exec("PRAGMA journal_mode=WAL; CREATE TABLE notes (id INTEGER)");
    }
    const QString failure = openingFailure({});
    EXPECT_TRUE(failure.contains(path("main.db3") + ": not used, its commits would not be durable"))
        << failure.toStdString();
    EXPECT_TRUE(failure.contains("journal mode wal")) << failure.toStdString();
}

TEST_F(DurableConnections, ALaterOpeningCreatesNoFileAndNoSchema)
{
    struct Case {
        const char* name;
        const char* file;                 // broken after the first opening
        bool remove;                      // else emptied
        const char* says;
    };
    const Case cases[] = {
        {"main file removed", "main.db3", true, "a database file missing while the server runs is not created afresh"},
        {"main file emptied", "main.db3", false, "holds no radiomodems table"},
        {"message file removed", "messages.db3", true, "a message file missing while the server runs is not created afresh"},
        {"message file emptied", "messages.db3", false, "holds no messages table"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QString::number(++run) + "-";
        const QVariantMap settings{{"DATABASE", path(prefix + "main.db3")},
                                   {"PATH_TO_RAM_DB", path(prefix + "messages.db3")}};
        open(settings);
        const QString broken = path(prefix + c.file);
        if (c.remove)
            ASSERT_TRUE(QFile::remove(broken));
        else
            ASSERT_TRUE(QFile(broken).resize(0));

        const QString failure = openingFailure(settings);
        EXPECT_TRUE(failure.contains(broken)) << failure.toStdString();
        EXPECT_TRUE(failure.contains(c.says)) << failure.toStdString();
        if (c.remove)
            EXPECT_FALSE(QFile::exists(broken));
        else
            EXPECT_EQ(QFile(broken).size(), 0);
    }
}

TEST_F(DurableConnections, AReopenedConnectionTakesAFilePutBackAndAFailedReopeningChangesNothing)
{
    auto storage = open(withMessageFile());
    storage->CreateDevRepository(admin())->CreateDevice(device(7));
    ASSERT_TRUE(QFile::copy(path("main.db3"), path("copy.db3")));
    ASSERT_TRUE(QFile::remove(path("main.db3")));

    try {
        storage->Reopen();
        FAIL() << "reopened a file that is gone";
    } catch (const db_create_error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(path("main.db3"))) << e.what();
    }
    EXPECT_FALSE(QFile::exists(path("main.db3")));
    // The old connection is still the instance's: it reads the file it had open.
    EXPECT_EQ(rows_on(*storage, "SELECT count(*) FROM main.radiomodems"), QStringList{"1"});

    ASSERT_EQ(std::rename(path("copy.db3").toUtf8().constData(), path("main.db3").toUtf8().constData()), 0);
    try {
        storage->CreateDevRepository(admin())->CreateDevice(device(8));
        FAIL() << "wrote into a file that is gone";
    } catch (const db_general_error& e) {
        EXPECT_EQ(e.kind(), storage_failure::condition) << e.what();
    }
    ASSERT_NO_THROW(storage->Reopen());
    EXPECT_EQ(rows_on(*storage, "SELECT id FROM main.radiomodems ORDER BY id"), QStringList{"7"});
    EXPECT_EQ(rows_on(*storage, "PRAGMA messages_db.synchronous"), QStringList{"3"}) << "attached again, at the level";
    storage->CreateUltrRepository(admin())->AddMessages({sample_message(7, 1000, EntryType::ULAPP, "x")});
    EXPECT_EQ(RawDb(path(message_file)).one("SELECT count(*) FROM messages"), "1");
}

TEST_F(DurableConnections, TheMarkStandsInEveryFileATransactionWritesAndOnlyThere)
{
    auto storage = open(withMessageFile());
    RawDb main_file(path("main.db3"));
    RawDb messages(path(message_file));
    const auto marks = [&] {
        return main_file.rows("SELECT mark FROM commit_marker").join(",") + "/"
               + messages.rows("SELECT mark FROM commit_marker").join(",");
    };
    struct Case {
        const char* name;
        std::function<void()> write;
        bool commit;
        quint64 mark;
        const char* marks_after;
        bool stored;
    };
    const Case cases[] = {
        {"messages only", [&] { storage->CreateUltrRepository(admin())->AddMessages({sample_message(1, 10, EntryType::ULAPP, "a")}); },
         true, 11, "/11", true},
        {"a device only", [&] { storage->CreateDevRepository(admin())->CreateDevice(device(1)); }, true, 12, "12/11", true},
        {"both files",
         [&] {
             storage->CreateUltrRepository(admin())->AddMessages({sample_message(1, 20, EntryType::ULAPP, "b")});
             storage->CreateDevRepository(admin())->CreateDevice(device(2));
         },
         true, 13, "13/13", true},
        {"rolled back", [&] { storage->CreateDevRepository(admin())->CreateDevice(device(3)); }, false, 14, "13/13", false},
        {"nothing written", [] {}, true, 15, "13/13", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage->BeginTransaction();
        c.write();
        storage->MarkTransaction(c.mark);
        if (c.commit)
            storage->CommitTransaction();
        else
            storage->RollbackTransaction();
        EXPECT_EQ(marks(), c.marks_after);
        ASSERT_NO_THROW(storage->Reopen());
        EXPECT_EQ(storage->IsTransactionStored(c.mark), c.stored);
    }
    EXPECT_FALSE(storage->IsTransactionStored(13)) << "only the last mark is known";
}
