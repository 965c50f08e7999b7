// The engine's save sets on the real plugin: every part of a set (messages, downlink and
// station statuses, device states) is committed in one transaction, a set storage refuses
// is kept whole, a row refused for what it holds is dropped alone, and a set written on the
// storage thread is freed on the main thread that built it. Through the worker's inbox, what
// queued behind a commit goes into the next one together, the confirmations answered after it
// in the order they came; a call to the worker itself still runs after every set sent before
// it; a refusal reaches the commands at once and the gathered sets are kept.
#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "counting_database.h"
#include "dbman.h"
#include "idev_repository.h"
#include "queued_call.h"
#include "storage_fixture.h"
#include "storage_inbox.h"

namespace {

const qint64 t0 = 1700000000;

class SaveSets : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
        storage->CreateDevRepository(admin)->CreateDevice(device(10));
        storage->CreateDevRepository(admin)->CreateDevice(device(11));
        man = std::make_unique<DBMan>(std::make_shared<CountingDatabase>(storage, calls), *env);
        newLogLines();
    }
    // A device state as an uplink leaves it: its last uplink time moved.
    static vantri_dev_model heard(quint32 id, qint64 at_s)
    {
        vantri_dev_model d = device(id);
        d.ul_lasttime = QDateTime::fromSecsSinceEpoch(at_s, Qt::UTC);
        return d;
    }
    // An uplink's rows: its radio packet and its application message.
    static QList<ultr> uplinkRows(quint32 modem, qint64 at_s)
    {
        return {message(modem, at_s, EntryType::UL_Uniq), message(modem, at_s, EntryType::ULAPP)};
    }
    QString lastUplink(quint32 id) { return raw->one(QString("SELECT ul_lasttime FROM radiomodems WHERE id=%1").arg(id)); }
    QStringList storedModems() { return raw->rows("SELECT modem_id FROM messages ORDER BY id"); }

    const QList<client_model> admin{client_model{"admin", 1, client_model::admin}};
    CallLog calls;
    std::unique_ptr<DBMan> man;
};

} // namespace

TEST_F(SaveSets, EverySetIsOneTransaction)
{
    struct Case {
        const char* name;
        std::function<SaveSet()> set;
        const char* line;
    };
    const Case cases[] = {
        {"an uplink's rows and its device",
         [] {
             SaveSet s;
             s.messages = uplinkRows(10, t0);
             s.devices.insert(10, heard(10, t0));
             return s;
         },
         "Saved 2 messages, 0 dl messages, 0 bs statuses, 0 bs writes and 1 devices in one transaction for the "},
        {"every part",
         [] {
             SaveSet s;
             s.messages = uplinkRows(10, t0 + 1) + uplinkRows(11, t0 + 1);
             s.dl_statuses = {{downlink("dl-1", 10, t0), device(10)}};
             s.station_statuses = {station(7, t0)};
             s.devices.insert(10, heard(10, t0 + 1));
             s.devices.insert(11, heard(11, t0 + 1));
             return s;
         },
         "Saved 4 messages, 1 dl messages, 1 bs statuses, 0 bs writes and 2 devices in one transaction for the "},
        {"devices alone",
         [] {
             SaveSet s;
             s.devices.insert(11, heard(11, t0 + 2));
             return s;
         },
         "Saved 0 messages, 0 dl messages, 0 bs statuses, 0 bs writes and 1 devices in one transaction for the "},
    };
    for (const Case& c : cases) {
        const int commits = calls.commits;
        man->saveSet(c.set());
        EXPECT_EQ(calls.commits - commits, 1) << c.name;
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, c.line)) << c.name << ": " << log.join('\n').toStdString();
        EXPECT_FALSE(contains(log, "Error")) << c.name;
    }
    EXPECT_EQ(storedModems(), QStringList({"10", "10", "10", "10", "11", "11"}));
    EXPECT_EQ(lastUplink(10), QString::number(t0 + 1));
    EXPECT_EQ(lastUplink(11), QString::number(t0 + 2));
    EXPECT_EQ(raw->count("downlinks"), 1);
    EXPECT_EQ(raw->count("stations"), 1);
}

TEST_F(SaveSets, ASetStorageRefusesIsKeptWholeWithItsDevices)
{
    QSignalSpy confirmed(man.get(), &DBMan::stored_up_to);
    SaveSet set;
    set.messages = uplinkRows(10, t0);
    set.devices.insert(10, heard(10, t0));
    calls.fail_next_add_messages = 2; // the set and its one immediate retry
    man->saveSet(set);
    man->confirm_stored(5);
    EXPECT_EQ(man->heldWrites(), 2);
    EXPECT_EQ(raw->count("messages"), 0);
    EXPECT_EQ(lastUplink(10), "NULL") << "the device waits with the messages that moved it";
    EXPECT_EQ(confirmed.count(), 0);

    man->retry_refused_writes();
    EXPECT_EQ(man->heldWrites(), 0);
    EXPECT_EQ(storedModems(), QStringList({"10", "10"}));
    EXPECT_EQ(lastUplink(10), QString::number(t0));
    ASSERT_EQ(confirmed.count(), 1);
    EXPECT_EQ(confirmed.at(0).at(0).toULongLong(), 5u);
}

TEST_F(SaveSets, ARowRefusedForWhatItHoldsIsDroppedAloneAndTheRestOfItsSetIsSaved)
{
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON messages WHEN NEW.modem_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    SaveSet set;
    set.messages = {message(10, t0), message(666, t0), message(11, t0)};
    set.devices.insert(10, heard(10, t0));
    man->saveSet(set);
    EXPECT_EQ(man->heldWrites(), 0);
    EXPECT_EQ(storedModems(), QStringList({"10", "11"}));
    EXPECT_EQ(lastUplink(10), QString::number(t0));
    const QStringList log = newLogLines();
    const std::string text = log.join('\n').toStdString();
    EXPECT_EQ(countOf(log, "Dropped message modem_id=666"), 1) << text;
    EXPECT_TRUE(contains(log, "Dropped 1 of 4 messages, statuses and devices that storage refused; 3 saved")) << text;
    EXPECT_TRUE(contains(log, "Saved 2 messages, 0 dl messages, 0 bs statuses, 0 bs writes and 1 devices in one transaction"))
        << text;
}

// A set with a row storage refuses, written by a worker in a child process that is killed at
// a commit once the set's first try was rolled back: before the commit, or right after it
// returned. The file then holds every uplink of the set exactly once, each with its packet
// row, its message and its device's state, or nothing of the set.
TEST_F(SaveSets, AWriterKilledAtACommitLeavesASetWithARefusedRowWholeOrAbsent)
{
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON messages WHEN NEW.modem_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    const int uplinks = 20;
    SaveSet set;
    for (int i = 0; i < uplinks; ++i) {
        if (i == uplinks / 2)
            set.messages += uplinkRows(666, t0 + i);
        set.messages += uplinkRows(10 + quint32(i % 2), t0 + i);
    }
    set.devices.insert(10, heard(10, t0 + uplinks - 2));
    set.devices.insert(11, heard(11, t0 + uplinks - 1));

    struct Case {
        const char* name;
        bool after_commit; // else just before it
        bool set_stored;
    };
    const Case cases[] = {{"killed before the commit", false, false}, {"killed after the commit", true, true}};
    for (const Case& c : cases) {
        raw->exec("DELETE FROM messages; UPDATE radiomodems SET ul_lasttime = NULL;");
        const pid_t child = fork();
        if (child == 0) {
            CallLog log;
            const auto kill_once_rolled_back = [&log] {
                if (log.rollbacks > 0)
                    raise(SIGKILL);
            };
            (c.after_commit ? log.after_commit : log.before_commit) = kill_once_rolled_back;
            DBMan writer(std::make_shared<CountingDatabase>(env->create_database(), log), *env);
            writer.saveSet(set);
            _exit(0); // never killed
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name << ": child exit " << WEXITSTATUS(status);

        const int stored = c.set_stored ? 1 : 0;
        for (int i = 0; i < uplinks; ++i) {
            const QString where = QString("WHERE modem_id=%1 AND time_detected=%2").arg(10 + i % 2).arg(t0 + i);
            EXPECT_EQ(raw->one("SELECT count(*) FROM messages " + where + " AND type=1").toInt(), stored)
                << c.name << ": packet row of uplink " << i;
            EXPECT_EQ(raw->one("SELECT count(*) FROM messages " + where + " AND type=3").toInt(), stored)
                << c.name << ": message of uplink " << i;
        }
        EXPECT_EQ(raw->one("SELECT count(*) FROM messages WHERE modem_id=666"), "0") << c.name;
        EXPECT_EQ(lastUplink(10), c.set_stored ? QString::number(t0 + uplinks - 2) : "NULL") << c.name;
        EXPECT_EQ(lastUplink(11), c.set_stored ? QString::number(t0 + uplinks - 1) : "NULL") << c.name;
        EXPECT_EQ(raw->one("PRAGMA quick_check"), "ok") << c.name;
    }
}

TEST_F(SaveSets, ASetWrittenOnTheStorageThreadIsFreedOnTheMainThreadThatBuiltIt)
{
    QThread storage_thread;
    man->moveToThread(&storage_thread);
    storage_thread.start();
    std::atomic<bool> stored{false};
    QObject::connect(man.get(), &DBMan::stored_up_to, man.get(), [&] { stored = true; }, Qt::DirectConnection);

    const QByteArray payload = QByteArray("built on the main thread").append('.');
    SaveSet set;
    set.messages = uplinkRows(10, t0);
    set.messages[0].get_mutable_model().payload = payload;
    set.devices.insert(10, heard(10, t0));
    DBMan* worker = man.get();
    tarvex::post_queued(worker, [worker, set = std::move(set)]() mutable {
        worker->saveSet(std::move(set));
        worker->confirm_stored(1);
    });
    // Waiting without running the main thread's events, which would drop the set.
    for (int waited_ms = 0; !stored && waited_ms < 10000; waited_ms += 5)
        QThread::msleep(5);
    // Stopped before any assertion can leave the test: the worker is destroyed after its
    // thread, as at a stop.
    storage_thread.quit();
    ASSERT_TRUE(storage_thread.wait(20000));
    ASSERT_TRUE(stored);

    EXPECT_FALSE(payload.isDetached()) << "the written set waits for the main thread";
    QCoreApplication::sendPostedEvents(QCoreApplication::instance());
    EXPECT_TRUE(payload.isDetached()) << "the main thread let go of the set";
    EXPECT_EQ(storedModems(), QStringList({"10", "10"}));
}

namespace {

// The engine's sets and confirmations through the worker's inbox, queued as the engine's
// signals queue them.
class Inbox : public SaveSets {
protected:
    static SaveSet setOf(QList<ultr> messages, QList<vantri_dev_model> devices)
    {
        SaveSet s;
        s.messages = std::move(messages);
        for (const vantri_dev_model& d : devices)
            s.devices.insert(d.modem_id, d);
        return s;
    }
    template <class F>
    void queue(QObject* to, F f)
    {
        ASSERT_TRUE(tarvex::post_queued(to, std::move(f)));
    }
    // The queued calls, and the write the inbox posts behind them.
    static void runQueued()
    {
        for (int pass = 0; pass < 2; ++pass)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
};

} // namespace

TEST_F(Inbox, WhatQueuedTogetherIsOneCommitAndItsConfirmationsFollowInOrder)
{
    StorageInbox* in = man->inbox();
    std::vector<std::string> heard_back;
    const auto note = [&](const char* what) {
        return [&heard_back, &c = calls, what](quint64 n) {
            heard_back.push_back(std::string(what) + " " + std::to_string(n) + " after " + std::to_string(c.commits));
        };
    };
    QObject::connect(man.get(), &DBMan::commands_stored_up_to, note("commands"));
    QObject::connect(man.get(), &DBMan::stored_up_to, note("stored"));
    QObject::connect(man.get(), &DBMan::downlinks_stored_up_to, note("downlinks"));

    queue(in, [in] { in->saveSet(setOf({message(10, t0), message(10, t0, EntryType::ULAPP)}, {heard(10, t0)})); });
    queue(in, [in] { in->confirm_commands_stored(1); });
    queue(in, [in] { in->saveSet(setOf({message(11, t0 + 1)}, {heard(10, t0 + 5), heard(11, t0 + 1)})); });
    queue(in, [in] { in->confirm_stored(7); });
    queue(in, [in] { in->confirm_downlinks_stored(3); });
    queue(in, [in] { in->confirm_commands_stored(2); });
    runQueued();

    EXPECT_EQ(calls.commits, 1);
    EXPECT_TRUE(contains(newLogLines(), "Saved 3 messages, 0 dl messages, 0 bs statuses, 0 bs writes and 2 devices in one transaction"));
    EXPECT_EQ(storedModems(), QStringList({"10", "10", "11"}));
    EXPECT_EQ(lastUplink(10), QString::number(t0 + 5)) << "a device in two sets ends in its latest state";
    EXPECT_EQ(lastUplink(11), QString::number(t0 + 1));
    EXPECT_EQ(heard_back, (std::vector<std::string>{"commands 1 after 1", "stored 7 after 1", "downlinks 3 after 1",
                                                    "commands 2 after 1"}));

    queue(in, [in] { in->confirm_commands_stored(3); });
    runQueued();
    EXPECT_EQ(heard_back.back(), "commands 3 after 1") << "a confirmation alone commits nothing";
}

TEST_F(Inbox, ACallToTheWorkerRunsAfterTheSetsSentBeforeIt)
{
    StorageInbox* in = man->inbox();
    queue(in, [in] { in->saveSet(setOf({}, {heard(10, t0 + 1)})); });
    queue(man.get(), [m = man.get()] { m->saveDevices({{10, heard(10, t0 + 9)}}); });
    queue(in, [in] { in->saveSet(setOf({message(11, t0)}, {})); });
    queue(man.get(), [m = man.get()] { m->delete_devices({11}); });
    runQueued();

    EXPECT_EQ(lastUplink(10), QString::number(t0 + 9)) << "the worker's own write came last";
    EXPECT_EQ(storedModems(), QStringList({"11"})) << "the message was written before its device was deleted";
    EXPECT_EQ(raw->count("radiomodems"), 1);
}

TEST_F(Inbox, ARefusalReachesTheCommandsAtOnceAndTheGatheredSetsAreKept)
{
    StorageInbox* in = man->inbox();
    QSignalSpy committed(man.get(), &DBMan::commands_stored_up_to);
    QSignalSpy refused(man.get(), &DBMan::commands_refused);
    calls.add_messages_failure = "database or disk is full";
    calls.fail_next_add_messages = 2;

    queue(in, [in] { in->saveSet(setOf({message(10, t0)}, {})); });
    queue(in, [in] { in->confirm_commands_stored(1); });
    runQueued();
    ASSERT_EQ(refused.count(), 1) << "the set is refused as the thread gets to it";
    EXPECT_EQ(refused.at(0).at(0).toULongLong(), 1u);
    EXPECT_TRUE(refused.at(0).at(1).toString().contains("database or disk is full"));

    queue(in, [in] { in->saveSet(setOf({message(11, t0)}, {})); });
    queue(in, [in] { in->confirm_commands_stored(2); });
    runQueued();
    ASSERT_EQ(refused.count(), 2) << "refused as it comes, once";
    EXPECT_EQ(refused.at(1).at(0).toULongLong(), 2u);
    EXPECT_EQ(committed.count(), 0);

    man->retry_refused_writes();
    EXPECT_EQ(storedModems(), QStringList({"10", "11"}));
    ASSERT_EQ(committed.count(), 2);
    EXPECT_EQ(committed.at(1).at(0).toULongLong(), 2u);
}
