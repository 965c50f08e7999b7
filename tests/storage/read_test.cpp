// The storage worker's reads on the real plugin: each answer, and the answer that still
// comes when storage fails for a while.
#include <QSignalSpy>

#include "clock.h"
#include "counting_database.h"
#include "dbman.h"
#include "iclient_repository.h"
#include "ibs_repository.h"
#include "idev_repository.h"
#include "storage_fixture.h"

namespace {

// In whole seconds; the clock is set in milliseconds, hence the factor of 1000 in SetUp. Rows at
// t0 are therefore detected at exactly the fixture's fixed now.
const qint64 t0 = 1700000000;

// Each test makes its own worker on the test's thread and calls its slots directly, so an answer
// that is ready has reached the spy by the time the call returns. An answer that failed shows up
// as a missing signal and a pending read, and comes only through retryAfter.
class Reads : public StorageFixture {
protected:
    void SetUp() override
    {
        StorageFixture::SetUp();
        start();
        // With the clock held still, a retry falls due only when a test moves the time, which is
        // what lets the tests check a delay to the millisecond.
        tarvex::Clock::setFixedMs(t0 * 1000);
    }
    // Without a db the worker reads straight from the fixture's storage; a test that injects
    // failures passes a CountingDatabase instead. The log lines written so far are discarded, so a
    // test's first look at the log finds only what its own calls wrote.
    std::unique_ptr<DBMan> worker(std::shared_ptr<IDatabase> db = nullptr)
    {
        auto man = std::make_unique<DBMan>(db ? db : storage, *env);
        newLogLines();
        return man;
    }
    // Moves the time first and then asks for the retries, in place of a timer. A read that is not
    // yet due stays pending, so calling this too early is harmless and is used to test the edge of
    // a delay.
    void retryAfter(DBMan& man, qint64 ms)
    {
        tarvex::Clock::advanceMs(ms);
        man.retry_failed_reads();
    }
    // CountingDatabase keeps a reference to this log, so it has to outlive the worker: it belongs
    // to the fixture, while the workers are locals of the test bodies.
    CallLog calls;
};

} // namespace

TEST_F(Reads, DuplicateTestAnswersWithTheSameUplinkAndLogsIt)
{
    auto man = worker();
    man->saveMessages({message(5, t0)});
    QSignalSpy spy(man.get(), &DBMan::message_uniq);
    // Ten seconds later than the stored row and still a duplicate, while the same time under modem
    // 6, which has no row, is unique. The flag in the signal is true for unique.
    const ultr again = message(5, t0 + 10);
    const ultr other = message(6, t0 + 10);
    man->is_message_uniq(again);
    man->is_message_uniq(other);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).value<ultr>().get_model().modem_id, 5u);
    EXPECT_FALSE(spy.at(0).at(1).toBool());
    EXPECT_EQ(spy.at(1).at(0).value<ultr>().get_model().modem_id, 6u);
    EXPECT_TRUE(spy.at(1).at(1).toBool());
    const QString when = again.get_model().time_detected.toString("yyyy-MM-dd hh:mm:ss");
    EXPECT_TRUE(contains(newLogLines(), "Tested if message is uniq, modem_id=5, bs_id=7, time_detected: " + when + " "));
}

TEST_F(Reads, DuplicateTestUnderFailingStorageAnswersAfterTheDelay)
{
    // The first refusal is used up by the request itself and the second by the first retry, so the
    // second retry is the one that reaches real storage.
    calls.fail_next_uniq_tests = 2;
    auto man = worker(std::make_shared<CountingDatabase>(storage, calls));
    QSignalSpy spy(man.get(), &DBMan::message_uniq);
    man->is_message_uniq(message(5, t0));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(man->pendingReads(), 1);
    QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "Error")) << log.join('\n').toStdString();
    EXPECT_TRUE(contains(log, "Duplicate test of modem_id=5, bs_id=7 failed, trying again in 5000ms: "));

    // The delay is 5000 ms: after 4999 nothing is tried, and one more millisecond makes the read
    // due. The second delay runs from the second failure, so the same edge is tested below at 9999
    // and 10000.
    retryAfter(*man, DBMan::read_retry_delay_ms - 1);
    EXPECT_EQ(spy.count(), 0) << "not yet due";
    retryAfter(*man, 1);
    EXPECT_EQ(spy.count(), 0) << "fails a second time";
    EXPECT_EQ(man->pendingReads(), 1);
    EXPECT_TRUE(contains(newLogLines(), "Duplicate test of modem_id=5, bs_id=7 failed, trying again in 10000ms: "))
        << "each further failure waits twice as long";
    retryAfter(*man, 2 * DBMan::read_retry_delay_ms - 1);
    EXPECT_EQ(spy.count(), 0);
    retryAfter(*man, 1);
    ASSERT_EQ(spy.count(), 1);
    // Nothing was ever saved here, so the late answer is unique.
    EXPECT_TRUE(spy.at(0).at(1).toBool());
    EXPECT_EQ(man->pendingReads(), 0);
}

TEST_F(Reads, ADeviceReadThatFailsIsNeverAnsweredAsNotStored)
{
    auto man = worker();
    QSignalSpy spy(man.get(), &DBMan::db_all_device_params_updated);
    // storage loses the device table for a while
    raw->exec("ALTER TABLE radiomodems RENAME TO radiomodems_away");
    dlapp_model waiting = downlink("dl-1", 42, t0);
    // With its table gone the query fails instead of finding no row. Answering "not stored" here
    // would be wrong, so the read is kept together with the downlink that has to come back with
    // the answer.
    man->db_update_all_device_params(42, waiting);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(man->pendingReads(), 1);
    EXPECT_TRUE(contains(newLogLines(), "Reading device modem_id=42 failed, trying again in 5000ms: "));

    raw->exec("ALTER TABLE radiomodems_away RENAME TO radiomodems");
    retryAfter(*man, DBMan::read_retry_delay_ms);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<vantri_dev_model>().modem_id, 42u);
    EXPECT_TRUE(spy.at(0).at(1).toBool()) << "now storage really says it is not stored";
    EXPECT_EQ(spy.at(0).at(2).value<dlapp_model>().tag_id, "dl-1");
}

TEST_F(Reads, StoredAndUnstoredDevicesAnswerWithTheDownlinkHandedBack)
{
    auto man = worker();
    man->saveOrCreateDevices({{7u, device(7)}});
    QSignalSpy spy(man.get(), &DBMan::db_all_device_params_updated);
    newLogLines();

    man->db_update_all_device_params(7, downlink("a", 7, t0));
    // This id does not fit a signed 32-bit integer, so it would come back changed if the read or
    // the answer passed it through one.
    man->db_update_all_device_params(0xFFFFFFF0u, downlink("b", 0xFFFFFFF0u, t0));
    ASSERT_EQ(spy.count(), 2);
    const auto stored = spy.at(0).at(0).value<vantri_dev_model>();
    EXPECT_EQ(stored.modem_id, 7u);
    EXPECT_EQ(stored.hw_type, "METER");
    EXPECT_FALSE(spy.at(0).at(1).toBool());
    EXPECT_EQ(spy.at(0).at(2).value<dlapp_model>().tag_id, "a");

    const auto unknown = spy.at(1).at(0).value<vantri_dev_model>();
    EXPECT_EQ(unknown.modem_id, 0xFFFFFFF0u);
    // For an unknown device only the id is filled in; the rest keeps the model's defaults.
    EXPECT_EQ(unknown.hw_type, vantri_dev_model().hw_type);
    EXPECT_TRUE(spy.at(1).at(1).toBool());
    EXPECT_EQ(spy.at(1).at(2).value<dlapp_model>().tag_id, "b");
    EXPECT_EQ(countOf(newLogLines(), "Device data got for "), 2);
}

TEST_F(Reads, ClientRelationsOfAllDevicesAndStations)
{
    auto man = worker();
    man->saveOrCreateDevices({{1u, device(1)}});
    man->saveBSStatuses({station(10, t0)});
    dev_clients_t devices;
    devices["k"] = {client_model::user, {1u}};
    dev_clients_t stations;
    stations["k"] = {client_model::user, {10u}};
    // Both maps use the same client key with different ids, 1 and 10, so an answer taken from the
    // wrong relation would show.
    man->addOrUpdateClientInfo(devices, stations);
    newLogLines();

    QSignalSpy dev_spy(man.get(), &DBMan::device_client_relations);
    QSignalSpy bs_spy(man.get(), &DBMan::station_client_relations);
    man->request_all_device_client_relations();
    man->request_all_station_client_relations();
    ASSERT_EQ(dev_spy.count(), 1);
    ASSERT_EQ(bs_spy.count(), 1);
    EXPECT_EQ(dev_spy.at(0).at(0).value<dev_clients_t>().value("k").second, QList<quint32>({1u}));
    EXPECT_EQ(bs_spy.at(0).at(0).value<dev_clients_t>().value("k").second, QList<quint32>({10u}));
    const QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, "request_all_device_client_relations "));
    EXPECT_TRUE(contains(log, "request_all_station_client_relations "));
}

TEST_F(Reads, HistoryPagesCarryTheirRequestIdInDetectionOrder)
{
    auto man = worker();
    // Saved out of time order on purpose. The request below leaves out modem 6 and the ULAPP row,
    // which leaves t0 + 20 and t0, and the page must return them with t0 first.
    man->saveMessages({message(5, t0 + 20), message(5, t0), message(6, t0 + 10), message(5, t0 + 30, EntryType::ULAPP)});
    QSignalSpy spy(man.get(), &DBMan::ultr_from_db);
    newLogLines();

    const QUuid id = QUuid::createUuid();
    const QDateTime from = QDateTime::fromSecsSinceEpoch(t0);
    const QDateTime to = QDateTime::fromSecsSinceEpoch(t0 + 100);
    man->request_ultr_from_db(id, {5}, {}, from, to, {EntryType::UL_Uniq}, 10);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toUuid(), id);
    const auto page = spy.at(0).at(2).value<QList<ultr_model>>();
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0].time_detected.toSecsSinceEpoch(), t0);
    EXPECT_EQ(page[1].time_detected.toSecsSinceEpoch(), t0 + 20);
    QStringList log = newLogLines();
    EXPECT_TRUE(contains(log, QString("Request id#%1 for 1 ids and 0 stations from:%2 to:%3, type: 1, limit: 10")
                                  .arg(id.toString())
                                  .arg(t0)
                                  .arg(t0 + 100)))
        << log.join('\n').toStdString();
    EXPECT_TRUE(contains(log, "Read 2 requested ultr from db for "));

    // an empty page still answers; an empty kind list is named, not read past its end
    man->request_ultr_from_db(id, {99}, {}, from, to, {}, 10);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_TRUE(spy.at(1).at(2).value<QList<ultr_model>>().isEmpty());
    log = newLogLines();
    EXPECT_TRUE(contains(log, "type: none, limit: 10"));
    EXPECT_TRUE(contains(log, "Read 0 requested ultr from db for "));
}

TEST_F(Reads, AHistoryPageUnderFailingStorageComesLater)
{
    auto man = worker();
    man->saveMessages({message(5, t0)});
    QSignalSpy spy(man.get(), &DBMan::ultr_from_db);
    raw->exec("ALTER TABLE messages RENAME TO messages_away");
    const QUuid id = QUuid::createUuid();
    // The retry has to repeat the request with the same id and filters, since the id is how the
    // asker matches a late page to its request.
    man->request_ultr_from_db(id, {5}, {}, QDateTime::fromSecsSinceEpoch(t0), QDateTime::fromSecsSinceEpoch(t0 + 1),
                              {EntryType::UL_Uniq}, 10);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(contains(newLogLines(), QString("Reading history page id#%1 failed").arg(id.toString())));

    raw->exec("ALTER TABLE messages_away RENAME TO messages");
    retryAfter(*man, DBMan::read_retry_delay_ms);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toUuid(), id);
    EXPECT_EQ(spy.at(0).at(2).value<QList<ultr_model>>().size(), 1);
}

TEST_F(Reads, AReadThatKeepsFailingWaitsLongerUpToFiveMinutes)
{
    // Nine refusals are the request and its first eight retries; the ninth retry answers. The wait
    // doubles from 5000 to 160000, and the next doubling, 320000, is cut to 300000.
    calls.fail_next_uniq_tests = 9;
    auto man = worker(std::make_shared<CountingDatabase>(storage, calls));
    QSignalSpy spy(man.get(), &DBMan::message_uniq);
    man->is_message_uniq(message(5, t0));
    const qint64 waits[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000};
    for (qint64 wait : waits) {
        // Reading the log takes only the lines since the last look, so each of the three 300000
        // waits must be announced by its own failure.
        EXPECT_TRUE(contains(newLogLines(), QString("trying again in %1ms: ").arg(wait))) << wait;
        retryAfter(*man, wait);
    }
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(man->pendingReads(), 0);
}
