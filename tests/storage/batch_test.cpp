// The storage worker's batches on the real plugin: what each writes, its timing line,
// and what happens when storage refuses a row or the whole batch.
#include <QSignalSpy>

#include "counting_database.h"
#include "dbman.h"
#include "ibs_repository.h"
#include "iclient_repository.h"
#include "idev_repository.h"
#include "storage_fixture.h"

namespace {

// Seconds since the epoch. It lies 800 seconds past a full UTC hour, so a test that adds up to an
// hour to it can tell an hour measured from a row apart from an hour of the clock.
const qint64 t0 = 1700000000;

// The worker's methods are called directly on the test's thread, so tables and log can be read as
// soon as a call returns. Tests look at the result through `raw`, past the worker, and also use it
// to plant triggers that make storage refuse chosen rows.
class Batches : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
    }
    // A worker on the counting instance, so tests see the message repository's calls.
    std::unique_ptr<DBMan> counted()
    {
        // The wrapper passes calls on to the real storage and notes them in `calls`, so a test can
        // check both what was stored and how many calls, commits and savepoints it took.
        auto man = std::make_unique<DBMan>(std::make_shared<CountingDatabase>(storage, calls), *env);
        // The result is thrown away on purpose: lines logged so far, those of building the worker
        // included, must not count in the test's first look at the log.
        newLogLines();
        return man;
    }
    // For tests that judge by tables and log alone and need neither call counts nor planned
    // failures.
    std::unique_ptr<DBMan> plain()
    {
        auto man = std::make_unique<DBMan>(storage, *env);
        newLogLines();
        return man;
    }
    // Ordered by row id, so a comparison checks the order of insertion as well as which messages
    // were stored.
    QStringList storedModems() { return raw->rows("SELECT modem_id FROM messages ORDER BY id"); }

    // Shared with the worker made by counted(). A test can plan failures here before it makes the
    // worker, and read the counts after a save.
    CallLog calls;
};

} // namespace

TEST_F(Batches, MessagesGoToStorageInOneCallAndOneTransaction)
{
    auto man = counted();
    // The third message has another entry type, so the single call also shows that a batch is not
    // split by type.
    man->saveMessages({message(1, t0), message(2, t0 + 1), message(3, t0 + 2, EntryType::ULAPP)});
    EXPECT_EQ(calls.add_messages_calls, 1);
    EXPECT_EQ(storedModems(), QStringList({"1", "2", "3"}));
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Saved 3 messages for the ")) << log.join('\n').toStdString();
    EXPECT_FALSE(contains(log, "Error"));
}

TEST_F(Batches, EmptyBatchesStillWriteTheirTimingLine)
{
    auto man = plain();
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* line;
    };
    // The calls run in turn on one worker, and the log is read after each, so a line left by one
    // case cannot satisfy the next.
    const Case cases[] = {
        {"messages", [&] { man->saveMessages({}); }, "Saved 0 messages for the "},
        {"stations", [&] { man->saveBSStatuses({}); }, "Saved 0 bs statuses for the "},
        {"devices", [&] { man->saveDevices({}); }, "Saved 0 devices for the "},
        {"devices to create", [&] { man->saveOrCreateDevices({}); }, "Saved or created 0 devices for the "},
        {"client relations", [&] { man->addOrUpdateClientInfo({}, {}); },
         "Added or updated client info for 0 devices and 0 stations for the "},
        {"downlinks", [&] { man->saveDownlinks({}); }, "Saved 0 dl messages for the "},
        {"device deletions", [&] { man->delete_devices({}); }, "Deleted 0 devices for the "},
        {"station deletions", [&] { man->delete_stations({}); }, "Deleted 0 stations for the "},
    };
    for (const Case& c : cases) {
        c.call();
        const QStringList log = newLogLines();
        EXPECT_TRUE(contains(log, c.line)) << c.name << ": " << log.join('\n').toStdString();
        EXPECT_FALSE(contains(log, "Error")) << c.name;
    }
}

TEST_F(Batches, ABadRowIsDroppedAloneAfterOneRetryByHalvingTheRest)
{
    // ABORT undoes only the refused statement and leaves its transaction open. The worker has to
    // roll back by itself, unlike with the ROLLBACK trigger used further down.
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON messages WHEN NEW.modem_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    auto man = counted();
    // The bad row has good rows on both sides, so the test sees that those before it and those
    // after it are kept.
    man->saveMessages({message(1, t0), message(666, t0 + 1), message(2, t0 + 2), message(3, t0 + 3)});

    // whole batch, the one retry, then halves: [1 666] stops at 666, [1] and [666] alone,
    // [2 3] whole
    EXPECT_EQ(calls.add_messages_calls, 1 + 1 + 2 + 1 + 1 + 2);
    EXPECT_EQ(storedModems(), QStringList({"1", "2", "3"}));
    const QStringList log = newLogLines();
    const std::string text = log.join('\n').toStdString();
    // Once for the first try and once for the retry. The smaller tries made while halving must not
    // repeat the line for the whole batch.
    EXPECT_EQ(countOf(log, "Saving 4 messages failed"), 2) << text;
    EXPECT_EQ(countOf(log, "Dropped message modem_id=666"), 1) << text;
    EXPECT_TRUE(contains(log, "refused row")) << text;
    EXPECT_TRUE(contains(log, "Dropped 1 of 4 messages")) << text;
    EXPECT_TRUE(contains(log, "Saved 3 messages for the ")) << text;
}

TEST_F(Batches, ABadRowInALargeBatchIsLeftOutInsideTheBatchsOneCommitAtTheCostOfAFewSavepoints)
{
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON messages WHEN NEW.modem_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused row'); END;");
    auto man = counted();
    QList<ultr> batch;
    // Good ids run from 1000 to 2023, so 666 occurs only at index 700. With 1024 rows, ten
    // halvings (512, 256, and so on down to 1) lead to that single row.
    for (int i = 0; i < 1024; ++i)
        batch << message(i == 700 ? 666 : static_cast<quint32>(1000 + i), t0 + i);
    man->saveMessages(batch);

    EXPECT_EQ(raw->count("messages"), 1023);
    // the two refused tries end without a commit; then one transaction, with two halves on
    // each of the ten levels down to the bad row
    EXPECT_EQ(calls.commits, 1);
    // Two halves on each of ten levels give at most 20 savepoints. Saving row by row would take
    // about a thousand, so this bound guards the cost of one bad row in a large batch.
    EXPECT_LE(calls.savepoints, 2 * 10);
    // The lower bound shows that the halves really ran under savepoints inside the one
    // transaction.
    EXPECT_GE(calls.savepoints, 2);
    const QStringList log = newLogLines();
    EXPECT_EQ(countOf(log, "Dropped message modem_id=666"), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(contains(log, "Dropped 1 of 1024 messages that storage refused; 1023 saved"));
}

TEST_F(Batches, ARowThatMakesStorageGiveUpTheWholeTransactionIsLeftOutAndTheRestCommittedOnce)
{
    // This refusal rolls back the whole transaction, not the statement alone.
    raw->exec("CREATE TRIGGER give_up_667 BEFORE INSERT ON messages WHEN NEW.modem_id = 667 "
              "BEGIN SELECT RAISE(ROLLBACK, 'refused with its transaction'); END;");
    auto man = counted();
    // Message 1 is already inserted when 667 is refused, and it vanishes with the transaction. The
    // worker must write it again, not only go on with the rows after 667.
    man->saveMessages({message(1, t0), message(667, t0 + 1), message(2, t0 + 2), message(3, t0 + 3)});

    EXPECT_EQ(storedModems(), QStringList({"1", "2", "3"}));
    // The lost transaction does not count, since it never committed. The three good rows must come
    // in together under one later commit.
    EXPECT_EQ(calls.commits, 1);
    const QStringList log = newLogLines();
    const std::string text = log.join('\n').toStdString();
    EXPECT_EQ(countOf(log, "Dropped message modem_id=667"), 1) << text;
    EXPECT_TRUE(contains(log, "lost its transaction to a refused row")) << text;
    EXPECT_TRUE(contains(log, "Dropped 1 of 4 messages that storage refused; 3 saved")) << text;
    EXPECT_TRUE(contains(log, "Saved 3 messages for the ")) << text;
}

TEST_F(Batches, AFailureThatPassesIsHealedByTheRetry)
{
    // Only the first call fails. The second, which is the retry, goes through, so two calls are
    // expected and no halving follows.
    calls.fail_next_add_messages = 1;
    auto man = counted();
    man->saveMessages({message(1, t0), message(2, t0 + 1)});
    EXPECT_EQ(calls.add_messages_calls, 2);
    EXPECT_EQ(storedModems(), QStringList({"1", "2"}));
    const QStringList log = newLogLines();
    EXPECT_EQ(countOf(log, "Saving 2 messages failed (rolled back, trying once more): "), 1);
    EXPECT_FALSE(contains(log, "Dropped"));
    EXPECT_TRUE(contains(log, "Saved 2 messages for the "));
}

TEST_F(Batches, ABatchStorageRefusesWhollyIsCountedNotClaimed)
{
    // Refused for what every row holds (storage's own refusals keep the batch instead).
    calls.fail_next_add_messages = 1000;
    // The kind matters as much as the text: refused_rows sends the batch down the path that drops
    // rows, where a failure of storage itself would keep the batch for later. The planned 1000
    // failures are far more than twelve rows can use up.
    calls.add_messages_failure = "CHECK constraint failed: messages";
    calls.add_messages_failure_kind = storage_failure::refused_rows;
    auto man = counted();
    QList<ultr> batch;
    // The expected number of named rows below can only be met while dropped_items_named is at most
    // twelve.
    for (int i = 0; i < 12; ++i)
        batch << message(static_cast<quint32>(100 + i), t0 + i);
    man->saveMessages(batch);
    EXPECT_EQ(raw->count("messages"), 0);
    const QStringList log = newLogLines();
    // the first items by name, then only the count
    EXPECT_EQ(countOf(log, "Dropped message modem_id="), DBMan::dropped_items_named);
    EXPECT_TRUE(contains(log, "Dropped 12 of 12 messages that storage refused; 0 saved"));
    EXPECT_TRUE(contains(log, "Saved 0 messages for the "));
}

TEST_F(Batches, DownlinkStatusesAreInsertedOrReplacedByTag)
{
    auto man = plain();
    const vantri_dev_model dev = device(5);
    man->saveDownlinks({{downlink("a", 5, t0), dev}, {downlink("b", 5, t0 + 1), dev}});
    // The same tag with a new status must replace the row for "a". The table then holds two rows,
    // not three, and "b" keeps its status 1.
    man->saveDownlinks({{downlink("a", 5, t0, static_cast<dlapp_model::DLAppStatus>(4)), dev}});
    EXPECT_EQ(raw->rows("SELECT tag_id, status FROM downlinks ORDER BY tag_id"), QStringList({"a|4", "b|1"}));
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Saved 2 dl messages for the "));
    EXPECT_TRUE(contains(log, "Saved 1 dl messages for the "));
}

TEST_F(Batches, ARefusedDownlinkIsDroppedAndTheOthersKept)
{
    raw->exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON downlinks WHEN NEW.tag_id = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'refused downlink'); END;");
    auto man = plain();
    const vantri_dev_model dev = device(5);
    // The refused downlink stands between two good ones, so both sides of it are checked.
    man->saveDownlinks({{downlink("a", 5, t0), dev}, {downlink("bad", 5, t0), dev}, {downlink("c", 5, t0), dev}});
    EXPECT_EQ(raw->rows("SELECT tag_id FROM downlinks ORDER BY tag_id"), QStringList({"a", "c"}));
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Dropped dl message bad of modem_id=5 (status 1): "));
    EXPECT_TRUE(contains(log, "Saved 2 dl messages for the "));
}

TEST_F(Batches, StationsAreCreatedThenUpdatedWithStatisticsAndHourlyHistory)
{
    auto man = plain();
    // Station 11 has -1 as its heartbeat time, which is not a valid time. It still gets its
    // station and statistics rows.
    man->saveBSStatuses({station(10, t0), station(11, -1)});
    EXPECT_EQ(raw->rows("SELECT bs_id FROM stations ORDER BY bs_id"), QStringList({"10", "11"}));
    EXPECT_EQ(raw->count("station_stats"), 2);
    // no valid heartbeat time: no history row
    EXPECT_EQ(raw->rows("SELECT bs_id, last_hb_time FROM station_history"), QStringList({QString("10|%1").arg(t0)}));
    EXPECT_TRUE(contains(newLogLines(), "Saved 2 bs statuses for the "));

    struct Case {
        const char* name;
        qint64 heartbeat;
        int history_rows;
    };
    // The cases build on each other, so their order matters. The mark starts at t0: 3599 seconds
    // later is too early, and 3600 writes the second row and moves the mark. From there t0 + 7199
    // is again 3599 seconds on, and t0 + 7200 writes the third. The hour runs from the last row
    // written, not from the clock's full hour.
    const Case cases[] = {
        {"a minute later", t0 + 60, 1},
        {"one second short of the hour", t0 + 3599, 1},
        {"exactly an hour after the mark", t0 + 3600, 2},
        {"one second short of the next hour", t0 + 7199, 2},
        {"an hour after the new mark", t0 + 7200, 3},
    };
    for (const Case& c : cases) {
        bs_model bs = station(10, c.heartbeat);
        // A changed value shows that the station row is updated on every save, also when no
        // history row is due.
        bs.noise = -120;
        man->saveBSStatuses({bs});
        EXPECT_EQ(raw->count("station_history"), c.history_rows) << c.name;
        EXPECT_EQ(raw->one("SELECT noise FROM stations WHERE bs_id = 10"), "-120") << c.name;
    }
    EXPECT_EQ(raw->count("stations"), 2);
}

TEST_F(Batches, OnlyInstanceZeroOfSeveralKeepsStationStatisticsAndHistory)
{
    // Starts storage again, in place of the start in SetUp, as instance 1 of 2. The station itself
    // is still saved, but its statistics and history are left to instance 0.
    start({}, 2, 1);
    auto man = plain();
    man->saveBSStatuses({station(10, t0)});
    EXPECT_EQ(raw->count("stations"), 1);
    EXPECT_EQ(raw->count("station_stats"), 0);
    EXPECT_EQ(raw->count("station_history"), 0);
}

TEST_F(Batches, ARolledBackHistoryRowIsWrittenWhenItsStationIsWrittenAgain)
{
    raw->exec("CREATE TRIGGER refuse_666 BEFORE INSERT ON stations WHEN NEW.bs_id = 666 "
              "BEGIN SELECT RAISE(ABORT, 'refused station'); END;");
    auto man = plain();
    // Station 10 is good, but its history row is rolled back along with station 666. Its hourly
    // mark must go back too: if it stayed at t0, the next try would find no time passed and skip
    // the row.
    man->saveBSStatuses({station(10, t0), station(666, t0)});
    EXPECT_EQ(raw->rows("SELECT bs_id FROM stations"), QStringList({"10"}));
    // station 10's history row, rolled back twice with its batch, still comes in
    EXPECT_EQ(raw->rows("SELECT bs_id FROM station_history"), QStringList({"10"}));
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Dropped bs status bs_id=666: "));
    EXPECT_TRUE(contains(log, "Saved 1 bs statuses for the "));
}

TEST_F(Batches, DevicesAreUpdatedCreatedByTheirOwnIdAndDeleted)
{
    auto man = plain();
    // Stored below under map key 2 while its own id is 77. The device's id decides the row, so 77
    // is expected and 2 is not.
    vantri_dev_model keyed_elsewhere = device(77);
    man->saveOrCreateDevices({{1u, device(1)}, {2u, keyed_elsewhere}});
    EXPECT_EQ(raw->rows("SELECT id FROM radiomodems ORDER BY id"), QStringList({"1", "77"}));
    EXPECT_TRUE(contains(newLogLines(), "Saved or created 2 devices for the "));

    vantri_dev_model changed = device(1);
    changed.hw_type = "GAS";
    man->saveDevices({{1u, changed}});
    EXPECT_EQ(raw->one("SELECT hw_type FROM radiomodems WHERE id = 1"), "GAS");
    EXPECT_TRUE(contains(newLogLines(), "Saved 1 devices for the "));

    man->delete_devices({1u, 77u});
    EXPECT_EQ(raw->count("radiomodems"), 0);
    EXPECT_TRUE(contains(newLogLines(), "Deleted 2 devices for the "));
}

// A deleted device's downlinks still to go fail in the delete's own transaction: a delete that
// does not commit leaves them queued, one that commits leaves none.
TEST_F(Batches, ADeviceDeletedFailsItsUnfinishedDownlinksInTheSameCommit)
{
    auto man = plain();
    man->saveOrCreateDevices({{1u, device(1)}, {2u, device(2)}});
    // One downlink for each outcome: "q" and "p" are unfinished and must fail, "done" is finished
    // and must stay as it is, and "other" belongs to a device that is not deleted.
    man->saveDownlinks({{downlink("q", 1, t0), device(1)},
                        {downlink("p", 1, t0, dlapp_model::dl_inprocess), device(1)},
                        {downlink("done", 1, t0, dlapp_model::dl_success), device(1)},
                        {downlink("other", 2, t0), device(2)}});
    const QString statuses = "SELECT tag_id || ':' || status FROM downlinks ORDER BY tag_id";
    const QStringList before = raw->rows(statuses);

    // The trigger refuses the device row itself, so the downlinks' change of status has to be
    // undone with it.
    raw->exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON radiomodems BEGIN SELECT RAISE(ABORT, 'held'); END");
    man->delete_devices({1u});
    EXPECT_EQ(raw->rows(statuses), before) << "the delete refused takes the failures back";
    EXPECT_EQ(raw->count("radiomodems"), 2);

    raw->exec("DROP TRIGGER refuse_delete");
    man->delete_devices({1u});
    // Only "p" and "q" move to 5, the failed status. "done" keeps 4 and "other" keeps 1.
    EXPECT_EQ(raw->rows(statuses), QStringList({"done:4", "other:1", "p:5", "q:5"}));
    EXPECT_EQ(raw->rows("SELECT id FROM radiomodems"), QStringList({"2"}));
}

// The time-sync lock is stored for the next start.
TEST_F(Batches, TheTimeSyncLockIsStored)
{
    auto man = plain();
    // True comes first so that false has a stored 1 to overwrite. A save that only inserted a
    // missing row would fail the second round.
    for (bool locked : {true, false}) {
        man->saveTimeSyncLock(locked);
        EXPECT_EQ(raw->one("SELECT value FROM server_state WHERE name='time_sync_locked'"), locked ? "1" : "0");
    }
}

TEST_F(Batches, StationsAreDeleted)
{
    auto man = plain();
    man->saveBSStatuses({station(10, t0), station(11, t0)});
    man->delete_stations({10u});
    EXPECT_EQ(raw->rows("SELECT bs_id FROM stations"), QStringList({"11"}));
    EXPECT_TRUE(contains(newLogLines(), "Deleted 1 stations for the "));
}

TEST_F(Batches, ClientRelationsFollowTheDeviceMapAndCountWhatWasWritten)
{
    auto man = plain();
    man->saveOrCreateDevices({{1u, device(1)}, {2u, device(2)}});
    man->saveBSStatuses({station(10, t0), station(11, t0)});
    // Drops the lines of the two saves above, so the checks below see only what the client update
    // logged.
    newLogLines();

    dev_clients_t devices;
    devices["key-a"] = {client_model::user, {1u, 2u}};
    devices["key-b"] = {client_model::admin, {2u}};
    dev_clients_t stations;
    stations["key-a"] = {client_model::user, {10u, 11u}};
    // This key is missing from the device map, so it gets neither a client row nor a station
    // relation, although station 10 exists.
    stations["key-only-stations"] = {client_model::user, {10u}};
    man->addOrUpdateClientInfo(devices, stations);

    EXPECT_EQ(raw->rows("SELECT apikey, role FROM clients ORDER BY apikey"), QStringList({"key-a|1", "key-b|0"}));
    EXPECT_EQ(raw->rows("SELECT c.apikey, s.station_id FROM client_stations s JOIN clients c ON c.id = s.client_id "
                        "ORDER BY 1, 2"),
              QStringList({"key-a|10", "key-a|11"}));
    const QStringList log = newLogLines();
    // Devices: two for key-a and one for key-b make 3. Stations: only key-a's two count, since the
    // key found only in the station map is skipped.
    EXPECT_TRUE(contains(log, "Added or updated client info for 3 devices and 2 stations for the "))
        << log.join('\n').toStdString();
    // API keys are never written to the log
    EXPECT_FALSE(contains(log, "key-a"));
}

TEST_F(Batches, HistoryOnItsOwnKeepsItsMarkWhenTheRowIsRefused)
{
    auto man = plain();
    // With the table renamed away the insert fails, while the rest of storage keeps working.
    // Renaming it back later restores the same empty table.
    raw->exec("ALTER TABLE station_history RENAME TO station_history_away");
    man->saveHistory(station(10, t0));
    EXPECT_TRUE(contains(newLogLines(), "Saving the history of bs_id=10 failed: "));
    raw->exec("ALTER TABLE station_history_away RENAME TO station_history");

    // the refused row did not move the mark: the same heartbeat is written now
    man->saveHistory(station(10, t0 + 60));
    // Sixty seconds after the row just written, so it is within the hour and adds nothing. Had the
    // failed save moved the mark to t0, both later saves would have been skipped and the table
    // would be empty.
    man->saveHistory(station(10, t0 + 120));
    EXPECT_EQ(raw->rows("SELECT last_hb_time FROM station_history"), QStringList({QString::number(t0 + 60)}));
}
