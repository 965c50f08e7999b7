// Where the plugin's settings make the durability promise stop: messages in memory, or a
// database file on a memory file system, and the warning naming exactly what memory holds.
// /dev/shm is the memory file system at hand.
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "durability_limits.h"
#include "idev_repository.h"
#include "idlapp_repository.h"
#include "istat_repository.h"
#include "iultr_repository.h"
#include "plugin_fixture.h"
#include "sqlite_settings.h"

// Writes the settings of each case to an ini file, parses them as the plugin's configuration and
// compares the warning lines with the expected beginnings.
TEST(DurabilityLimits, InMemoryStorageAndFilesOnAMemoryFileSystemAreNamed)
{
    QTemporaryDir disk;
    QTemporaryDir memory(QStringLiteral("/dev/shm/tarvex_test_XXXXXX"));
    ASSERT_TRUE(disk.isValid());
    // Asks the detector about a file that has not been created, so the answer has to come from the
    // directory. Where /dev/shm is missing or not in memory the cases would mean nothing, hence
    // the skip.
    if (!memory.isValid() || !durability_limits::onMemoryFileSystem(memory.filePath("x.db3")))
        GTEST_SKIP() << "no memory file system at /dev/shm here";
    // The disk cases need a temporary directory that is not itself in memory.
    ASSERT_FALSE(durability_limits::onMemoryFileSystem(disk.filePath("x.db3")));

    struct Case {
        const char* name;
        QVariantMap sqlite;
        // An empty list means that no warning is expected.
        QStringList starts; // of each line, in order
    };
    const QString on_disk = disk.filePath("main.db3");
    const QString in_memory = memory.filePath("messages.db3");
    // The warning repeats the setting as written, so a URI keeps its "file:" prefix and its query.
    // With DB_IN_MEMORY_FLAG set the message file's path gets no line of its own, even when it
    // lies in memory.
    const Case cases[] = {
        {"files on a disk", {{"DATABASE", on_disk}, {"PATH_TO_RAM_DB", disk.filePath("m.db3")}}, {}},
        {"messages in memory", {{"DATABASE", on_disk}, {"DB_IN_MEMORY_FLAG", true}}, {"DB_IN_MEMORY_FLAG is set"}},
        {"message file on a memory file system",
         {{"DATABASE", on_disk}, {"PATH_TO_RAM_DB", in_memory}},
         {"PATH_TO_RAM_DB " + in_memory + " lies on a memory file system"}},
        {"as an SQLite URI", {{"DATABASE", on_disk}, {"PATH_TO_RAM_DB", "file:" + in_memory + "?mode=rwc"}},
         {"PATH_TO_RAM_DB file:" + in_memory + "?mode=rwc lies on a memory file system"}},
        {"in memory wins over the message file",
         {{"DATABASE", on_disk}, {"DB_IN_MEMORY_FLAG", true}, {"PATH_TO_RAM_DB", in_memory}},
         {"DB_IN_MEMORY_FLAG is set"}},
        {"main file on a memory file system",
         {{"DATABASE", memory.filePath("main.db3")}},
         {"DATABASE " + memory.filePath("main.db3") + " lies on a memory file system"}},
    };
    for (const Case& c : cases) {
        const QString ini = disk.filePath("tarvex.ini");
        {
            // The inner block ends this object's life, which writes the values to the file before
            // the second QSettings reads it.
            QSettings s(ini, QSettings::IniFormat);
            // The cases share one ini file; keys left from the case before would add warnings.
            s.clear();
            for (auto it = c.sqlite.begin(); it != c.sqlite.end(); ++it)
                s.setValue("SQLITE_CONNECTION/" + it.key(), it.value());
        }
        QSettings settings(ini, QSettings::IniFormat);
        const QStringList limits = durability_limits::of(parseConfig(settings));
        // Fatal on a mismatch, since the loop below indexes both lists by the same position.
        ASSERT_EQ(limits.size(), c.starts.size()) << c.name << ": " << limits.join('\n').toStdString();
        for (int i = 0; i < limits.size(); ++i) {
            EXPECT_TRUE(limits[i].startsWith(c.starts[i])) << c.name << ": " << limits[i].toStdString();
            EXPECT_TRUE(limits[i].contains("lost")) << c.name;
        }
    }
}

using InMemoryMessages = PluginFixture;

// Writes a device, a message, a queued downlink and a minute sample, then compares what reached
// the file with what the warning says.
TEST_F(InMemoryMessages, TheWarningNamesWhatIsKeptInMemoryAndWhatStaysInTheFile)
{
    auto storage = open({{"DB_IN_MEMORY_FLAG", true}});
    vantri_dev_model device;
    device.modem_id = 1;
    storage->CreateDevRepository(admin())->CreateDevice(device);
    storage->CreateUltrRepository(admin())->AddMessages({sample_message(1, 1000, EntryType::ULAPP, "a")});
    dlapp_model queued;
    queued.tag_id = QStringLiteral("t");
    queued.modem_id = 1;
    queued.status = dlapp_model::dl_queued;
    queued.posted_time = QDateTime::fromSecsSinceEpoch(1000);
    storage->CreateDlappRepository(admin())->AddMessage(queued);
    storage->CreateStatRepository()->SetLastMinuteSample();

    // A separate connection to the file, opened while the storage is still running; it cannot see
    // the tables the storage keeps in memory.
    RawDb file(path("main.db3"));
    // The query succeeds with 0, so the file does have a messages table; its rows just never get
    // there.
    EXPECT_EQ(file.one("SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(file.one("SELECT count(*) FROM downlinks"), "0") << "a queued downlink is lost at a stop";
    EXPECT_EQ(file.one("SELECT count(*) FROM stats"), "1") << "a minute sample is kept";
    EXPECT_EQ(file.one("SELECT count(*) FROM radiomodems"), "1");
    const QStringList warnings = storage->OperatorWarnings();
    // One line covers both messages and downlinks, as a single setting puts both in memory.
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().startsWith("DB_IN_MEMORY_FLAG is set: messages and downlinks (the queued ones and "
                                            "every downlink status among them) are kept in memory only"))
        << warnings.first().toStdString();
    EXPECT_TRUE(warnings.first().contains("the message statistics' minute samples stay in DATABASE"))
        << warnings.first().toStdString();
}
