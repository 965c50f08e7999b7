// A commit whose outcome is unknown, on the real plugin over a file layer that fails the
// directory sync of a commit's journal deletion (the transaction is in the file by then, and
// COMMIT fails all the same): the set is looked up in the files before it is written again,
// found there, confirmed and stored once.
#include <QSignalSpy>

#include "dbman.h"
#include "dir_sync_fault.h"
#include "idev_repository.h"
#include "storage_fixture.h"

namespace {

const qint64 t0 = 1700000000;

class CommitFault : public StorageFixture {
protected:
    // Before the engine's first open in this process, so the plugin's layer sits on it.
    static void SetUpTestSuite() { dir_sync_fault::install(); }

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
};

} // namespace

TEST_F(CommitFault, ASetWhoseCommitFailsAtTheDirectorySyncIsStoredOnce)
{
    struct Case {
        const char* name;
        QVariantMap sqlite;
        const char* messages_file;
    };
    const Case cases[] = {
        // The journal's deletion is the commit point.
        {"one database file", {}, "main.db3"},
        // Both files commit through a super-journal.
        {"messages in a file of their own", {{"PATH_TO_RAM_DB", "messages.db3"}}, "messages.db3"},
    };
    const QList<client_model> admin{client_model{"admin", 1, client_model::admin}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap sqlite = c.sqlite;
        const QString prefix = QString::number(++run) + "-";
        sqlite["DATABASE"] = path(prefix + "main.db3");
        if (sqlite.contains("PATH_TO_RAM_DB"))
            sqlite["PATH_TO_RAM_DB"] = path(prefix + c.messages_file);
        start({}, 1, 0, sqlite);
        storage->CreateDevRepository(admin)->CreateDevice(device(1));
        storage->CreateDevRepository(admin)->CreateDevice(device(2));
        DBMan man(storage, *env);
        QSignalSpy confirmed(&man, &DBMan::stored_up_to);
        newLogLines();

        man.saveSet(setOf(1, t0));
        const int before = dir_sync_fault::injected();
        dir_sync_fault::failNextDirSync();
        man.saveSet(setOf(2, t0 + 100));
        man.confirm_stored(2);
        ASSERT_EQ(dir_sync_fault::injected(), before + 1) << "the commit met no directory sync";

        RawSql main_file(path(prefix + "main.db3"));
        RawSql messages(path(prefix + c.messages_file));
        EXPECT_EQ(messages.one("SELECT count(*) FROM messages WHERE modem_id=2"), "5");
        EXPECT_EQ(messages.one("SELECT count(*) FROM messages WHERE modem_id=1"), "5");
        EXPECT_EQ(main_file.one("SELECT ul_lasttime FROM radiomodems WHERE id=2"), QString::number(t0 + 100));
        EXPECT_EQ(man.heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 1);
        EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 2u);
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, "A commit failed after reaching the files (<query>COMMIT TRANSACTION</query>"
                                  "<drivertext>disk I/O error</drivertext>); its batch is stored and is not written "
                                  "again"))
            << log.join('\n').toStdString();
        EXPECT_FALSE(contains(log, "Dropped")) << log.join('\n').toStdString();
    }
}
