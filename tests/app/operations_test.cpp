// The running server under operating conditions: several instances on one broker, a broker
// restart in the middle of a stream, downlinks left queued in storage, and back-pressure
// from slow storage.
#include "station_link.h"

#include <QSet>

#include <algorithm>
#include <vector>

using namespace stationlink;

namespace {

class Operations : public StationLink {
protected:
    TarvexRun::Ini iniFor(TarvexRun& run, const QString& queue) { return run.baseIni(exchange, queue); }

    static qint64 storedApplicationMessages(SqliteFile& db, quint32 modem)
    {
        return db.scalar(QStringLiteral("SELECT count(*) FROM messages WHERE type=3 AND modem_id=%1").arg(modem));
    }

    // Application messages stored more than once for the same payload.
    static qint64 storedTwice(SqliteFile& db)
    {
        return db.scalar(QStringLiteral("SELECT count(*) FROM (SELECT payload FROM messages WHERE type=3 "
                                        "GROUP BY modem_id, payload HAVING count(*) > 1)"));
    }

    // Starts a server once so that its database file has the schema, then stops it.
    static void createSchema(TarvexRun& run)
    {
        run.start();
        ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
        ASSERT_EQ(run.terminate(), 0);
    }
};

// Two instances share the broker and the stations; each takes the devices whose id modulo 2
// is its number, and only instance 0 answers heartbeats.
TEST_F(Operations, TwoInstancesSplitTheDevicesById)
{
    TarvexRun first, second;
    const QString queue = queueName("ul");
    first.writeIni(iniFor(first, queue));
    second.writeIni(iniFor(second, queue));
    first.start({"-i", "2", "-n", "0"});
    second.start({"-i", "2", "-n", "1"});
    ASSERT_TRUE(first.waitForLog(QStringLiteral("Rabbit consume"))) << first.mainLog().toStdString();
    ASSERT_TRUE(second.waitForLog(QStringLiteral("Rabbit consume"))) << second.mainLog().toStdString();

    const quint32 even = 0x00B00010, odd = 0x00B00011;
    for (TarvexRun* run : {&first, &second}) {
        SqliteFile db(run->path("tarvex.db3"));
        storeDevices(db, {even, odd}, {});
    }

    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    for (int n = 1; n <= 3; ++n) {
        publish(uplink(even, &kKey, n, false, plainFor(even, n)));
        publish(uplink(odd, &kKey, n, false, plainFor(odd, n)));
    }

    SqliteFile db0(first.path("tarvex.db3")), db1(second.path("tarvex.db3"));
    EXPECT_TRUE(pollUntil([&] { return storedApplicationMessages(db0, even) == 3; }, 20000))
        << first.mainLog().toStdString();
    EXPECT_TRUE(pollUntil([&] { return storedApplicationMessages(db1, odd) == 3; }, 20000))
        << second.mainLog().toStdString();
    testenv::processEventsFor(1500); // a wrongly taken uplink would be stored by now too
    EXPECT_EQ(storedApplicationMessages(db0, odd), 0);
    EXPECT_EQ(storedApplicationMessages(db1, even), 0);

    int answers = 0;
    waitStation([&](const RawMessage& m) { return m.routingKey == "station_hb.77" && ++answers > 1; }, 3000);
    EXPECT_EQ(answers, 1);

    EXPECT_EQ(first.terminate(), 0);
    EXPECT_EQ(second.terminate(), 0);
}

// The broker restarts in the middle of a stream: the server connects again by itself, and
// every uplink it acknowledged before and after is stored exactly once.
TEST_F(Operations, BrokerRestartMidStreamLosesNothingAcknowledged)
{
    TarvexRun run;
    TarvexRun::Ini ini = iniFor(run, queueName("ul"));
    ini["AMQP_SETTINGS"]["DURABLE"] = "true";
    run.writeIni(ini);
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    const quint32 modem = 0x00C00001;
    SqliteFile db(run.path("tarvex.db3"));
    storeDevices(db, {modem}, {});
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));

    const int perBatch = 40;
    for (int n = 0; n < perBatch; ++n)
        publish(uplink(modem, &kKey, n, false, plainFor(modem, n)));
    ASSERT_TRUE(pollUntil([&] { return storedApplicationMessages(db, modem) == perBatch; }, 30000))
        << storedApplicationMessages(db, modem) << "\n"
        << testenv::rabbitmqctl({"list_queues", "-q", "name", "messages_ready", "messages_unacknowledged", "consumers"})
               .toStdString();

    testenv::rabbitmqctl({"stop_app"});
    testenv::rabbitmqctl({"start_app"});
    testenv::rabbitmqctl({"await_startup"});
    // Our own exchange and queue went with the node's state only if not durable; declare again.
    broker = std::make_unique<RawAmqp>(testenv::amqpUrl());
    ASSERT_TRUE(broker->ok());
    broker->declareExchange(exchange);
    broker->declareQueue(stationQueue);
    broker->bind(stationQueue, exchange, QStringLiteral("station.#"));
    broker->bind(stationQueue, exchange, QStringLiteral("station_hb.#"));

    ASSERT_TRUE(testenv::waitUntil([&] { return run.countInLog(QStringLiteral("Rabbit consume")) >= 2; }, 60000))
        << run.mainLog().toStdString();
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    for (int n = perBatch; n < 2 * perBatch; ++n)
        publish(uplink(modem, &kKey, n, false, plainFor(modem, n)));
    EXPECT_TRUE(pollUntil([&] { return storedApplicationMessages(db, modem) == 2 * perBatch; }, 30000))
        << storedApplicationMessages(db, modem) << "\n"
        << testenv::rabbitmqctl({"list_queues", "-q", "name", "messages_ready", "messages_unacknowledged", "consumers"})
               .toStdString();
    EXPECT_EQ(storedTwice(db), 0);
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queueName("ul"));
}

// A downlink that storage still holds as queued when the server starts is handed to its
// device at start-up, and its status changes are stored: in process at once, then the
// verdict (no station has heard the device yet here, so it fails).
TEST_F(Operations, StoredQueuedDownlinkIsTakenUpAfterStart)
{
    TarvexRun run;
    run.writeIni(iniFor(run, queueName("ul")));
    createSchema(run);
    const quint32 modem = 0x00D00001;
    {
        SqliteFile db(run.path("tarvex.db3"));
        storeDevices(db, {modem}, {});
        db.exec(QStringLiteral("INSERT INTO downlinks (tag_id, modem_id, station_id, payload, flags, status, posted_time, placeholder) "
                               "VALUES ('app-test-dl-1', %1, 0, X'0102030405060708', 0, 1, strftime('%s','now'), '')")
                    .arg(modem));
    }
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    SqliteFile db(run.path("tarvex.db3"));
    EXPECT_TRUE(pollUntil(
        [&] { return db.scalar("SELECT status FROM downlinks WHERE tag_id='app-test-dl-1'") >= 2; }, 20000))
        << db.rows("SELECT tag_id, status FROM downlinks").join('\n').toStdString() << "\n"
        << run.mainLog().toStdString();
    EXPECT_TRUE(run.mainLog().contains(QStringLiteral("Loaded 1 devices, 0 stations, 1 queued downlinks")));
    // The stored status does not wait for this line: a set handed over for the device may carry
    // it first, and the line come with a later batch of status changes.
    EXPECT_TRUE(run.waitForLog(QStringLiteral("Emit dlapp status change batch:")))
        << run.mainLog().right(3000).toStdString();
    EXPECT_EQ(run.terminate(), 0);
}

// Storage that cannot answer holds the station messages, by either of two holds: the engine's
// queue of a new device's uplinks fills (above 10,000 the server stops taking station
// messages), or storage refuses the writes first (as it does on a slower machine). Whichever
// holds, the consumer stops, takes messages again once storage answers, and no uplink is lost
// or stored twice.
TEST_F(Operations, BackPressureStopsAndResumesTheConsumerWithoutLoss)
{
    TarvexRun run;
    // The default auto-delete queue: pausing the consumer must not let the broker delete the
    // queue with the uplinks still in it.
    TarvexRun::Ini ini = iniFor(run, queueName("ul"));
    ini["AMQP_SETTINGS"]["DURABLE"] = "false";
    // Messages wait unacknowledged until storage holds them, so only a window wider than the
    // engine's queue limit lets that queue fill.
    ini["AMQP_SETTINGS"]["PREFETCH"] = "20000";
    run.writeIni(ini);
    run.start();
    ASSERT_TRUE(run.waitForLog(QStringLiteral("Rabbit consume"))) << run.mainLog().toStdString();
    const quint32 modem = 0x00E00001;
    SqliteFile db(run.path("tarvex.db3"));
    storeDevices(db, {}, {modem});
    publish(stationsim::jsonHeartbeat(kStation, QDateTime::currentSecsSinceEpoch()));
    ASSERT_TRUE(waitStation([](const RawMessage& m) { return m.routingKey == "station_hb.77"; }).has_value());

    // Each hold's lines, in pairs: the consumer stopped, and took messages again.
    struct Turn {
        QString stopped;
        QString resumed;
    };
    struct Hold {
        const char* name;
        std::vector<Turn> turns;
    };
    const Hold holds[] = {
        {"the engine's queue",
         {{"ul_query_full_or_free(true)", "ul_query_full_or_free(false)"}, {"Rabbit cancel", "Rabbit consume"}}},
        {"storage's refusal",
         {{"storage refuses writes, holding station messages", "storage writes again, taking station messages"}}},
    };
    QMap<QString, int> before; // each line's count before the stream
    for (const Hold& hold : holds)
        for (const Turn& turn : hold.turns)
            for (const QString& line : {turn.stopped, turn.resumed})
                before[line] = run.countInLog(line);
    const auto since = [&](const QString& line) { return run.countInLog(line) - before.value(line); };
    const auto stopped = [&](const Hold& hold) {
        return std::all_of(hold.turns.begin(), hold.turns.end(), [&](const Turn& t) { return since(t.stopped) > 0; });
    };
    const auto resumedAsOftenAsStopped = [&] {
        for (const Hold& hold : holds)
            for (const Turn& turn : hold.turns)
                if (since(turn.resumed) < since(turn.stopped))
                    return false;
        return true;
    };

    // Slow storage: the test holds the database's write lock, so the storage manager's
    // question about the new device waits, and so do its writes.
    SqliteFile locker(run.path("tarvex.db3"));
    locker.exec(QStringLiteral("BEGIN EXCLUSIVE"));

    const int total = 10500;
    for (int n = 0; n < total; ++n)
        publish(uplink(modem, nullptr, n, false, plainFor(modem, n)));
    // A hold's lines are written one write each: wait for all of one hold's.
    const auto held = [&] { return std::any_of(std::begin(holds), std::end(holds), stopped); };
    ASSERT_TRUE(testenv::waitUntil(held, 60000)) << run.mainLog().right(3000).toStdString();
    QStringList heldBy;
    for (const Hold& hold : holds)
        if (stopped(hold))
            heldBy << hold.name;
    SCOPED_TRACE("held by " + heldBy.join(" and ").toStdString());

    locker.exec(QStringLiteral("COMMIT"));
    EXPECT_TRUE(pollUntil([&] { return storedApplicationMessages(db, modem) >= total; }, 120000))
        << storedApplicationMessages(db, modem) << "\n"
        << testenv::rabbitmqctl({"list_queues", "-q", "name", "messages_ready", "messages_unacknowledged", "consumers"})
               .toStdString();
    EXPECT_TRUE(testenv::waitUntil(resumedAsOftenAsStopped, 30000)) << run.mainLog().right(3000).toStdString();
    testenv::processEventsFor(1500);
    EXPECT_EQ(storedApplicationMessages(db, modem), total);
    EXPECT_EQ(storedTwice(db), 0);
    EXPECT_EQ(run.terminate(), 0);
    broker->deleteQueue(queueName("ul"));
}

} // namespace
