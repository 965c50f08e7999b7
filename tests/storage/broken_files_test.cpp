// Files that break under a running storage worker, on the real plugin: a file emptied, one
// overwritten in place by another database, one removed, the main file or the message file.
// Nothing is dropped or confirmed while a file is wrong, and the line that keeps the writes says
// why; storage follows the file put back (renamed over the broken one, or written back in
// place), so the kept writes are stored once, without a restart. A file missing meanwhile is
// not created afresh.
#include <QFile>
#include <QSignalSpy>
#include <algorithm>
#include <cstdio>

#include "clock.h"
#include "counting_database.h"
#include "dbman.h"
#include "idev_repository.h"
#include "storage_fixture.h"

namespace {

const qint64 t0 = 1700000000;

enum class Break { empty, other_database, remove };
enum class PutBack { rename, in_place };

class BrokenFiles : public StorageFixture {
protected:
    static SaveSet setOf(quint32 modem, qint64 at_s)
    {
        SaveSet set;
        set.messages << message(modem, at_s, EntryType::UL_Uniq) << message(modem, at_s, EntryType::ULAPP);
        vantri_dev_model d = device(modem);
        d.ul_lasttime = QDateTime::fromSecsSinceEpoch(at_s, Qt::UTC);
        set.devices.insert(modem, d);
        return set;
    }
    static QByteArray bytesOf(const QString& file)
    {
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        return f.readAll();
    }
    static void writeInPlace(const QString& file, const QByteArray& bytes)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << file.toStdString(); // the same file, not a new one
        ASSERT_EQ(f.write(bytes), bytes.size());
        ASSERT_TRUE(f.resize(bytes.size()));
    }
    // Bytes of a database of another program.
    QByteArray anotherDatabase()
    {
        const QString file = path("other.db3");
        QFile::remove(file);
        sqlite3* db = nullptr;
        sqlite3_open(file.toUtf8().constData(), &db);
        sqlite3_exec(db, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT); "
                         "INSERT INTO notes (text) VALUES ('not a tarvex database')",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return bytesOf(file);
    }

    struct Case {
        const char* name;
        bool message_file; // the broken file is the message file (else the main file)
        Break how;
        PutBack back;
        const char* held_line; // what the line that keeps the writes says
        bool names_file;       // and whether it names the broken file
    };

    // A set stored, the file broken, a set kept while it is wrong, the file put back, the set
    // stored once. `run` names the case's own files.
    void breakAndPutBack(const Case& c, int run)
    {
        const QString prefix = QString::number(run) + "-";
        const QString main_file = path(prefix + "main.db3");
        const QString message_file = path(prefix + "messages.db3");
        start({}, 1, 0, {{"DATABASE", main_file}, {"PATH_TO_RAM_DB", message_file}});
        storage->CreateDevRepository({client_model{"admin", 1, client_model::admin}})->CreateDevice(device(5));
        CallLog calls;
        DBMan man(std::make_shared<CountingDatabase>(storage, calls), *env);
        QSignalSpy confirmed(&man, &DBMan::stored_up_to);
        man.saveSet(setOf(5, t0));
        man.confirm_stored(1);
        ASSERT_EQ(confirmed.count(), 1);

        // A copy of the file as it is now, then the file breaks under the worker.
        const QString broken = c.message_file ? message_file : main_file;
        const QString copy = path(prefix + "copy.db3");
        // Nothing writes meanwhile: the worker runs on this thread.
        ASSERT_TRUE(QFile::copy(broken, copy));
        const QByteArray original = bytesOf(broken);
        raw.reset();
        breakFile(broken, c.how);
        newLogLines();

        man.saveSet(setOf(5, t0 + 10));
        man.confirm_stored(2);
        for (int retry = 0; retry < 4; ++retry)
            man.retry_refused_writes();
        EXPECT_EQ(man.heldWrites(), 2) << "the set and its confirmation wait";
        EXPECT_EQ(confirmed.count(), 1) << "nothing is confirmed while the file is wrong";
        QStringList log = newLogLines();
        const std::string text = log.join('\n').toStdString();
        EXPECT_FALSE(contains(log, "Dropped")) << text;
        const auto saysWhy = [&](const QString& line) {
            return line.contains("kept for a later try") && line.contains(c.held_line)
                   && (!c.names_file || line.contains(broken));
        };
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), saysWhy)) << text;
        if (c.how == Break::remove) {
            EXPECT_FALSE(QFile::exists(broken)) << "a file missing while the server runs is not created afresh";
        } else if (c.how == Break::empty) {
            EXPECT_EQ(QFile(broken).size(), 0) << "no schema is made in an emptied file";
        }

        if (c.back == PutBack::rename)
            ASSERT_EQ(std::rename(copy.toUtf8().constData(), broken.toUtf8().constData()), 0);
        else
            writeInPlace(broken, original);
        man.retry_refused_writes();
        EXPECT_EQ(man.heldWrites(), 0);
        ASSERT_EQ(confirmed.count(), 2);
        EXPECT_EQ(confirmed.at(1).at(0).toULongLong(), 2u);
        RawSql messages(message_file);
        EXPECT_EQ(messages.rows("SELECT type, time_detected FROM messages ORDER BY id"),
                  QStringList({"1|" + QString::number(t0), "3|" + QString::number(t0), "1|" + QString::number(t0 + 10),
                               "3|" + QString::number(t0 + 10)}));
        RawSql devices(main_file);
        EXPECT_EQ(devices.one("SELECT ul_lasttime FROM radiomodems WHERE id=5"), QString::number(t0 + 10));
        log = newLogLines();
        EXPECT_TRUE(contains(log, "Storage takes writes again")) << log.join('\n').toStdString();
    }

    void breakFile(const QString& file, Break how)
    {
        switch (how) {
        case Break::empty: ASSERT_TRUE(QFile(file).resize(0)); break;
        case Break::other_database: writeInPlace(file, anotherDatabase()); break;
        case Break::remove: ASSERT_TRUE(QFile::remove(file)); break;
        }
    }
};

} // namespace

TEST_F(BrokenFiles, WritesWaitForAFilePutBackAndAreThenStoredOnceWithoutARestart)
{
    const Case cases[] = {
        {"main file emptied, put back by rename", false, Break::empty, PutBack::rename,
         "no such table: main.radiomodems", false},
        {"main file overwritten by another database, written back in place", false, Break::other_database,
         PutBack::in_place, "no such table: main.radiomodems", false},
        {"main file removed, put back by rename", false, Break::remove, PutBack::rename, "is not created afresh", true},
        {"message file emptied, put back by rename", true, Break::empty, PutBack::rename,
         "no such table: messages_db.messages", false},
        {"message file removed, put back by rename", true, Break::remove, PutBack::rename, "is not created afresh",
         true},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        breakAndPutBack(c, ++run);
    }
}
