// The history replay against a storage worker of our own (the same page request and answer
// as the real one, answering from a list in memory) and a real engine: chunks, pages, the
// limit, repeats, pacing, a storage that never answers, and the end of every replay.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "rabbit_api_db_requester.h"
#include "reply_size_limit.h"
#include "vantri_dev.h"
#include "test_env.h"
#include "vantri_man.h"
#include "vantri_man_door.h"

namespace {

// Seconds since the epoch from which the tests count message times. The latest one stored is kT0 +
// 2499, well inside the window makeReplay fills in.
const qint64 kT0 = 1700000000;

// A storage worker that keeps its messages in memory and answers page requests the way
// IUltrRepository::GetMessagesAfter does, or in the ways a faulty storage might.
class FakeStorageWorker : public QObject {
    Q_OBJECT
public:
    // What one page request asked for. Stations, end time and types are used in the answer but not
    // kept here. An after_row_id of 0 marks the first page of a chunk, which chunkSizes relies on.
    struct request {
        QList<int> ids;
        qint64 after_time;
        qint64 after_row_id;
        int limit;
    };
    // How requests are answered: correct pages strictly after the cursor;
    // repeat_last_of_previous_page also returns the one message just before it;
    // same_full_page_forever ignores the cursor and gives the first matches again; silent records
    // the request and emits nothing.
    enum class Mode { correct, repeat_last_of_previous_page, same_full_page_forever, silent };

    std::vector<stored_ultr> stored; // in row id order
    std::vector<request> requests;
    Mode mode = Mode::correct;
    // The read duration reported with each page. No time really passes, so a test can set 20 and
    // check the pause derived from it.
    int msec = 0;

    // Row ids are the position plus one, so 0 lies before all rows and clearing `stored` starts
    // again at 1. The payload is the row id in decimal, which lets payloadIds tell exactly which
    // messages came out and in what order.
    void add(quint32 modem, qint64 time, EntryType type = EntryType::ULAPP, quint32 station = 7)
    {
        stored_ultr s;
        s.row_id = static_cast<qint64>(stored.size()) + 1;
        s.message.modem_id = modem;
        s.message.station_id = station;
        s.message.time_detected = QDateTime::fromSecsSinceEpoch(time, Qt::UTC);
        s.message.type = type;
        s.message.payload = QByteArray::number(s.row_id);
        stored.push_back(s);
    }

signals:
    void ultr_page_from_db(const QUuid& request_id, int msec, const QList<stored_ultr>& page);

public slots:
    void request_ultr_page(const QUuid& id, const QList<int>& ids, const QList<int>& stations,
                           const QDateTime& after_time, qint64 after_row_id, const QDateTime& to,
                           const QList<EntryType>& types, int limit)
    {
        // Recorded before the silent check, so a test can wait for a request that gets no answer.
        requests.push_back({ids, after_time.toSecsSinceEpoch(), after_row_id, limit});
        if (mode == Mode::silent)
            return;
        std::vector<stored_ultr> match;
        for (const stored_ultr& s : stored) {
            const qint64 t = s.message.time_detected.toSecsSinceEpoch();
            if (!ids.contains(static_cast<int>(s.message.modem_id)))
                continue;
            if (!stations.isEmpty() && !stations.contains(static_cast<int>(s.message.station_id)))
                continue;
            // The end time is inclusive: a message at exactly `to` still matches.
            if (!types.contains(s.message.type) || t > to.toSecsSinceEpoch())
                continue;
            match.push_back(s);
        }
        // Time first, row id second: the same order the cursor in `after` compares by. If the two
        // differed, a page boundary could skip or repeat messages.
        std::stable_sort(match.begin(), match.end(), [](const stored_ultr& a, const stored_ultr& b) {
            const qint64 ta = a.message.time_detected.toSecsSinceEpoch(), tb = b.message.time_detected.toSecsSinceEpoch();
            return ta < tb || (ta == tb && a.row_id < b.row_id);
        });
        const qint64 at = after_time.toSecsSinceEpoch();
        // The cursor is the pair of time and row id. After a page ending at (kT0, 1000), row 1001
        // of the same second is still fresh and row 1000 is not.
        auto after = [&](const stored_ultr& s) {
            const qint64 t = s.message.time_detected.toSecsSinceEpoch();
            return t > at || (t == at && s.row_id > after_row_id);
        };
        QList<stored_ultr> page;
        for (std::size_t i = 0; i < match.size() && page.size() < limit; ++i) {
            const bool fresh = after(match[i]);
            // A storage that pages by time alone gives the boundary message again.
            const bool boundary_repeat = mode == Mode::repeat_last_of_previous_page && !fresh && i + 1 < match.size()
                && after(match[i + 1]);
            // A repeated message takes one of the page's `limit` places, so a page of 1000 then
            // brings 999 new ones. On a chunk's first page nothing lies before the cursor, so
            // nothing is repeated.
            if (fresh || boundary_repeat || mode == Mode::same_full_page_forever)
                page.append(match[i]);
        }
        // Storage and replay live in one thread, so this is a direct call: the replay has handled
        // the page by the time its own request signal returns. Tests that see a request counted
        // may therefore check the page's effects at once.
        emit ultr_page_from_db(id, msec, page);
    }
};

// What the replay under test has sent. `messages` and `parts` grow together, so equal indexes
// belong together; `finished` is a count rather than a flag so that a second end would show.
struct Emitted {
    std::vector<ultr_model> messages;
    std::vector<QString> parts;
    int finished = 0;
};

// Holds one engine, one fake storage and one record of output for a test. Tests that loop over
// cases reset what they check between cases, because row ids, requests and the finished count
// would otherwise carry over.
class Replay : public ::testing::Test {
protected:
    // Devices 1..n; "user" sees the first `user_devices` of them, "admin" is an administrator.
    void makeEngine(int n, int user_devices = 0)
    {
        std::list<vantri_dev_model> devices;
        QList<quint32> seen;
        for (int i = 1; i <= n; ++i) {
            vantri_dev_model d;
            d.modem_id = static_cast<quint32>(i);
            d.hw_type = QStringLiteral("meter");
            d.protocol = QStringLiteral("water");
            devices.push_back(d);
            if (i <= user_devices)
                seen.append(static_cast<quint32>(i));
        }
        dev_clients_t keys;
        // The user key is entered even when its device list is empty, so makeEngine(5, 0) gives a
        // known key that sees nothing.
        keys.insert(QStringLiteral("user"), qMakePair(client_model::user, seen));
        dbman_settings s;
        s.max_mapped_dev_to_save = 1000;
        s.max_mapped_dev_live_time_msec = 2000;
        engine = std::make_shared<VantriMan>(std::list<bs_model>(), devices, std::list<dlapp_model>(), keys,
                                             dev_clients_t(), QList<QString>{QStringLiteral("admin")}, Shard{}, false, s);
    }

    // A new replay wired to the fake storage; the test keeps a guarded pointer.
    QPointer<rabbit_api_db_requester> makeReplay(history_request r, bool admin = true)
    {
        // Times left unset get a window from the epoch to past the latest stored message, so that
        // the time filter drops nothing by accident.
        if (!r.to.isValid())
            r.to = QDateTime::fromSecsSinceEpoch(kT0 + 1000000, Qt::UTC);
        if (!r.from.isValid())
            r.from = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        // Created without a parent: the replay deletes itself after its end. The QPointer returned
        // turns null at that moment, which is how the tests observe the deletion.
        auto* replay = new rabbit_api_db_requester(QUuid::createUuid(), r, admin, makeEngineApi(engine));
        QObject::connect(replay, &rabbit_api_db_requester::request_ultr_page, &storage,
                         &FakeStorageWorker::request_ultr_page);
        // The storage's signal reaches each replay still connected, so the request id in the
        // answer is what tells a replay its own pages.
        QObject::connect(&storage, &FakeStorageWorker::ultr_page_from_db, replay,
                         &rabbit_api_db_requester::page_arrived);
        QObject::connect(replay, &rabbit_api_db_requester::ul_out_history,
                         [this](const ultr_model& m, const vantri_dev_model& d, const QString& part) {
                             // The device handed over with a message must be the one that sent it,
                             // checked here for every message of every test.
                             EXPECT_EQ(d.modem_id, m.modem_id);
                             out.messages.push_back(m);
                             out.parts.push_back(part);
                         });
        QObject::connect(replay, &rabbit_api_db_requester::finished, [this] { ++out.finished; });
        return replay;
    }

    // Runs the replay to its end (timers of 0 ms: the fake storage takes no time).
    void runToEnd(const QPointer<rabbit_api_db_requester>& replay)
    {
        // run() returns false when the replay has already ended inside the call, with `finished`
        // emitted; there is nothing to wait for then.
        if (replay->run()) {
            ASSERT_TRUE(testenv::waitUntil([&] { return out.finished > 0; }, 20000)) << "the replay did not end";
        }
        // Ordinary event processing may leave a deleteLater pending when no event loop is running,
        // so the deletion is forced here. It also removes the replay before the next case emits
        // pages from the same storage.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(replay.isNull()) << "an ended replay deletes itself";
        EXPECT_EQ(out.finished, 1);
    }

    // Device counts of the chunks, in order. Later pages of a chunk carry the row id of the last
    // message, at least 1, so taking requests with row id 0 counts each chunk once. Three requests
    // for the same 100 devices with row ids 0, 1000 and 2000 give {100}.
    std::vector<int> chunkSizes() const
    {
        std::vector<int> sizes;
        for (const auto& r : storage.requests)
            if (r.after_row_id == 0)
                sizes.push_back(r.ids.size());
        return sizes;
    }
    // The limit of each page request in order, which shows how the replay's remaining allowance
    // shrinks.
    std::vector<int> askedLimits() const
    {
        std::vector<int> limits;
        for (const auto& r : storage.requests)
            limits.push_back(r.limit);
        return limits;
    }
    // The row ids of the messages sent, read back from the payloads that `add` wrote.
    std::vector<qint64> payloadIds() const
    {
        std::vector<qint64> ids;
        for (const ultr_model& m : out.messages)
            ids.push_back(m.payload.toLongLong());
        return ids;
    }

    // Null until makeEngine is called, which must come before makeReplay. Calling it again puts a
    // fresh engine in place for the next case.
    std::shared_ptr<VantriMan> engine;
    FakeStorageWorker storage;
    Emitted out;
};

// A request with its times left for makeReplay to fill in. A limit of std::nullopt means no limit,
// while 0 means nothing is read.
history_request forKey(const QString& key, std::optional<int> limit = 1000)
{
    history_request r;
    r.api_key = key;
    r.limit = limit;
    return r;
}

} // namespace

// Each device has one message, so a chunk's page is never full and one request per chunk is
// enough; the sizes seen are then the chunks themselves.
TEST_F(Replay, ChunksOfAHundredDevices)
{
    struct Case {
        const char* name;
        int devices;
        std::vector<int> chunks;
    } cases[] = {
        {"250 devices", 250, {100, 100, 50}},
        {"100 devices", 100, {100}},
        {"101 devices", 101, {100, 1}},
    };
    for (const Case& c : cases) {
        storage.requests.clear();
        storage.stored.clear();
        out = Emitted();
        makeEngine(c.devices);
        for (int i = 1; i <= c.devices; ++i)
            storage.add(static_cast<quint32>(i), kT0 + i);
        runToEnd(makeReplay(forKey("admin")));
        EXPECT_EQ(chunkSizes(), c.chunks) << c.name;
        EXPECT_EQ(out.messages.size(), static_cast<std::size_t>(c.devices)) << c.name;
        EXPECT_EQ(out.parts.front(), QStringLiteral("ul_history")) << c.name;
    }
}

// All messages share one second, so time alone cannot mark where a page ended. The first page
// takes rows 1 to 1000, and the second resumes at (kT0, 1000) and brings the remaining 500. The
// limit of 5000 is out of reach, so the short page is what ends the replay.
TEST_F(Replay, FifteenHundredMessagesInOneSecondGoOutOnceEachAndTheReplayEnds)
{
    makeEngine(1);
    for (int i = 0; i < 1500; ++i)
        storage.add(1, kT0);
    runToEnd(makeReplay(forKey("admin", 5000)));
    std::vector<qint64> expected(1500);
    for (int i = 0; i < 1500; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(payloadIds(), expected);
    ASSERT_EQ(storage.requests.size(), 2u);
    EXPECT_EQ(storage.requests[1].after_time, kT0);
    EXPECT_EQ(storage.requests[1].after_row_id, 1000) << "the second page starts after the first page's last row";
}

// Three messages a second put the page boundary inside a second: row 1000 is at kT0 + 333, as are
// rows 1001 and 1002. The second page is then rows 1000 to 1999 and the third 1999 to 2400, and
// the repeated 1000 and 1999 must be dropped without losing their neighbours.
TEST_F(Replay, BoundaryRepeatsAreNeitherSentAgainNorCounted)
{
    makeEngine(1);
    for (int i = 0; i < 2400; ++i)
        storage.add(1, kT0 + i / 3); // three messages a second
    storage.mode = FakeStorageWorker::Mode::repeat_last_of_previous_page;
    // Every page after the first begins with a repeat of the previous page's last message.
    runToEnd(makeReplay(forKey("admin", std::nullopt)));
    std::vector<qint64> expected(2400);
    for (int i = 0; i < 2400; ++i)
        expected[static_cast<std::size_t>(i)] = i + 1;
    EXPECT_EQ(payloadIds(), expected) << "2400 different messages, in order, none twice";
}

// A full page normally means there is more to read, so a storage repeating it could keep a replay
// going for good. The second answer for devices 1 to 100 holds nothing new, and the replay moves
// on to the 50 others, where device 120 has one message: 1000 + 1 = 1001.
TEST_F(Replay, AStorageThatKeepsAnsweringTheSamePageDoesNotHoldTheReplay)
{
    makeEngine(150);
    for (int i = 0; i < 1200; ++i)
        storage.add(1, kT0);
    storage.add(120, kT0);
    storage.mode = FakeStorageWorker::Mode::same_full_page_forever;
    runToEnd(makeReplay(forKey("admin", std::nullopt)));
    EXPECT_EQ(out.messages.size(), 1001u) << "the first page, then the second chunk";
    EXPECT_EQ(chunkSizes(), (std::vector<int>{100, 50}));
}

// The first 100 devices hold 100 * 30 = 3000 messages, more than the limit of 2500. The last page
// is therefore asked for with the 500 still allowed, and the chunks behind it are not read.
TEST_F(Replay, TheLimitIsSharedByAllChunks)
{
    makeEngine(250);
    for (int round = 0; round < 30; ++round)
        for (int i = 1; i <= 250; ++i)
            storage.add(static_cast<quint32>(i), kT0 + round);
    runToEnd(makeReplay(forKey("admin", 2500)));
    EXPECT_EQ(askedLimits(), (std::vector<int>{1000, 1000, 500}));
    EXPECT_EQ(out.messages.size(), 2500u);
    EXPECT_EQ(chunkSizes(), std::vector<int>{100}) << "the limit ends the replay inside the first chunk";
}

// Without a limit the chunks hold 300, 300 and 150 messages, each below a full page, hence three
// reads. With limit 0 there are no reads, yet runToEnd still demands exactly one `finished`.
TEST_F(Replay, LimitsAndTheirEnds)
{
    struct Case {
        const char* name;
        std::optional<int> limit;
        std::size_t sent;
        std::size_t reads;
    } cases[] = {
        {"no limit (an administrator's negative limit): every chunk to its end", std::nullopt, 250 * 3, 3},
        {"limit 0: nothing read", 0, 0, 0},
        {"limit 1", 1, 1, 1},
    };
    for (const Case& c : cases) {
        storage.requests.clear();
        storage.stored.clear();
        out = Emitted();
        makeEngine(250);
        for (int round = 0; round < 3; ++round)
            for (int i = 1; i <= 250; ++i)
                storage.add(static_cast<quint32>(i), kT0 + round);
        runToEnd(makeReplay(forKey("admin", c.limit)));
        EXPECT_EQ(out.messages.size(), c.sent) << c.name;
        EXPECT_EQ(storage.requests.size(), c.reads) << c.name;
    }
}

// The key sees devices 1 and 2 of five, and the ids in the page request are checked too: the
// selection happens before storage is asked, not by filtering its answer.
TEST_F(Replay, AUserKeyReplaysOnlyItsDevices)
{
    makeEngine(5, 2);
    for (int i = 1; i <= 5; ++i)
        storage.add(static_cast<quint32>(i), kT0);
    runToEnd(makeReplay(forKey("user"), false));
    ASSERT_EQ(storage.requests.size(), 1u);
    EXPECT_EQ(storage.requests[0].ids, (QList<int>{1, 2}));
    EXPECT_EQ(out.messages.size(), 2u);
}

// The end is signalled inside run() itself, but the deletion is only posted, so the object still
// exists when run() returns and goes when the deferred deletes are sent.
TEST_F(Replay, AKeyWithoutDevicesEndsAtOnce)
{
    makeEngine(5, 0);
    QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("user"), false);
    EXPECT_FALSE(replay->run());
    EXPECT_EQ(out.finished, 1);
    EXPECT_TRUE(storage.requests.empty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(replay.isNull());
}

// The limit of 2 is used up by row 1, dropped because its device is gone, and row 2, which is
// sent. Row 3 is not reached.
TEST_F(Replay, MessagesOfADeviceTheEngineNoLongerHoldsAreDroppedButCounted)
{
    makeEngine(2);
    storage.add(1, kT0);
    storage.add(2, kT0 + 1);
    storage.add(1, kT0 + 2);
    QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("admin", 2));
    // Selected, then gone before its messages are read.
    ASSERT_TRUE(replay->run());
    // run() has only started the timer for the first read, so the device is removed after the
    // selection and before any page arrives.
    engine->delete_devices(dev_list_t{1});
    ASSERT_TRUE(testenv::waitUntil([&] { return out.finished > 0; }));
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].modem_id, 2u);
}

// The nine stored messages serve all cases. With a limit of 5 the replay takes rows from devices
// 1, 2, 3, 1, 2; both of device 2 are left out but counted, which leaves 1, 3, 1. A maximum of 0
// switches the check off.
TEST_F(Replay, MessagesTooLargeToPublishAreMeasuredNotBuiltAndCounted)
{
    // Device 2's hardware type, stored before texts were bounded where they enter: 3,000
    // control bytes, 18 kB written, above a maximum of 10 kB.
    makeEngine(3);
    // Changed in the engine's own model after construction, so the long text is there whatever
    // bounds apply on the way in.
    engine->findDevice(2)->mutable_model().hw_type = QString(3000, QChar(0x01));
    for (int i = 0; i < 3; ++i)
        for (quint32 modem : {1u, 2u, 3u})
            storage.add(modem, kT0 + i);  // in time order: 1, 2, 3, 1, 2, 3, ...
    struct Case {
        const char* name;
        qint64 max_bytes;
        std::optional<int> limit;
        std::vector<quint32> sent;
    } cases[] = {
        {"device 2's messages are left out", reply_size::kEnvelopeBytes + 10000, std::nullopt, {1, 3, 1, 3, 1, 3}},
        {"and count against the limit", reply_size::kEnvelopeBytes + 10000, 5, {1, 3, 1}},
        {"a maximum they fit in", reply_size::kEnvelopeBytes + 40000, std::nullopt, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"no maximum", 0, std::nullopt, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        out = Emitted();
        QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("admin", c.limit));
        // Set before run(), so it holds from the first page on.
        replay->limit_message_size(c.max_bytes);
        runToEnd(replay);
        std::vector<quint32> sent;
        for (const ultr_model& m : out.messages)
            sent.push_back(m.modem_id);
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

// With a read reported as 20 ms the pause is 20 * 4 = 80 ms for an administrator and 20 * 9 = 180
// ms for a user, so reading takes a fifth or a tenth of the time.
TEST_F(Replay, PauseAfterAReadIsFourOrNineTimesItsDuration)
{
    struct Case {
        const char* name;
        QString key;
        bool admin;
        int pause_ms;
    } cases[] = {
        {"administrator", "admin", true, 80},
        {"user", "user", false, 180},
    };
    for (const Case& c : cases) {
        storage.requests.clear();
        storage.stored.clear();
        out = Emitted();
        // Both keys see all 150 devices, which makes two chunks: a pause can be seen only while
        // another read is still to come.
        makeEngine(150, 150);
        for (int i = 1; i <= 150; ++i)
            storage.add(static_cast<quint32>(i), kT0);
        storage.msec = 20;
        QPointer<rabbit_api_db_requester> replay = makeReplay(forKey(c.key), c.admin);
        ASSERT_TRUE(replay->run());
        // The wait before the first read uses the same timer, with a fixed delay, since there is
        // no read yet to derive a pause from.
        EXPECT_EQ(replay->pauseTimer().interval(), rabbit_api_db_requester::kFirstReadDelayMs) << c.name;
        ASSERT_TRUE(testenv::waitUntil([&] { return storage.requests.size() == 1; })) << c.name;
        // The first chunk's page has been handled; the second chunk waits for the pause.
        EXPECT_TRUE(replay->pauseTimer().isActive()) << c.name;
        EXPECT_EQ(replay->pauseTimer().interval(), c.pause_ms) << c.name;
        // Restarting with 0 replaces the interval and lets the second chunk be read at once
        // instead of after the real pause.
        replay->pauseTimer().start(0);
        ASSERT_TRUE(testenv::waitUntil([&] { return out.finished > 0; })) << c.name;
        EXPECT_EQ(out.messages.size(), 150u) << c.name;
    }
}

// While a page is awaited the answer timer runs; when it fires the replay ends and deletes itself
// as after a normal end. The interval is compared with the constant and the timer then cut short,
// so the test need not wait it out.
TEST_F(Replay, AStorageThatNeverAnswersEndsTheReplayAfterThePageTimeOut)
{
    makeEngine(1);
    storage.add(1, kT0);
    storage.mode = FakeStorageWorker::Mode::silent;
    QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("admin"));
    ASSERT_TRUE(replay->run());
    ASSERT_TRUE(testenv::waitUntil([&] { return storage.requests.size() == 1; }));
    EXPECT_TRUE(replay->answerTimer().isActive());
    EXPECT_EQ(replay->answerTimer().interval(), rabbit_api_db_requester::kPageTimeoutMs);
    EXPECT_EQ(out.finished, 0) << "still waiting";
    replay->answerTimer().start(0); // the time-out's moment
    ASSERT_TRUE(testenv::waitUntil([&] { return out.finished > 0; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(replay.isNull());
    // A late answer reaches nobody.
    storage.mode = FakeStorageWorker::Mode::correct;
    EXPECT_EQ(out.messages.size(), 0u);
}

// The foreign page carries the very message this replay will later read. It must neither be sent
// nor move the cursor, so the run that follows still sends that message exactly once.
TEST_F(Replay, AnswersForAnotherReplayAreIgnored)
{
    makeEngine(1);
    storage.add(1, kT0);
    QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("admin"));
    replay->page_arrived(QUuid::createUuid(), 0, QList<stored_ultr>{storage.stored[0]});
    EXPECT_TRUE(out.messages.empty());
    runToEnd(replay);
    EXPECT_EQ(out.messages.size(), 1u);
}

#include "replay_test.moc"

// The scripted answers run: no room before the first read, room for the request, no room when its
// page arrives, room to hand the page on. After that the queue is empty and the answer stays yes,
// so the other 1500 messages follow in two pages.
TEST_F(Replay, APublisherWithoutRoomHoldsTheReplayUntilItHasRoom)
{
    makeEngine(1);
    for (int i = 0; i < 2500; ++i)
        storage.add(1, kT0 + i);
    // The publisher's answers, one per question; then room for good.
    std::deque<bool> room{false, true, false, true};
    int watches = 0;
    QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("admin", std::nullopt));
    // The first function answers whether there is room now; the second is called after a no and
    // asks for a later room_available(). Both capture locals by reference, so the replay must end
    // before the test returns.
    replay->pace_by({[&] {
                         if (room.empty())
                             return true;
                         const bool r = room.front();
                         room.pop_front();
                         return r;
                     },
                     [&] { ++watches; }});
    ASSERT_TRUE(replay->run());

    ASSERT_TRUE(testenv::waitUntil([&] { return watches == 1; }));
    EXPECT_TRUE(storage.requests.empty()) << "no page is asked for while the publisher has no room";
    EXPECT_TRUE(replay->roomTimer().isActive());

    // The request, its answer and the second refusal all happen inside this one call, so they can
    // be checked without running events.
    replay->room_available();
    EXPECT_EQ(storage.requests.size(), 1u);
    EXPECT_EQ(watches, 2) << "the page came while the publisher had no room again";
    EXPECT_TRUE(out.messages.empty()) << "it is held, not handed to a publisher without room";

    replay->room_available();
    EXPECT_EQ(out.messages.size(), 1000u);
    ASSERT_TRUE(testenv::waitUntil([&] { return out.finished > 0; }));
    EXPECT_EQ(out.messages.size(), 2500u);
    EXPECT_EQ(payloadIds().back(), 2500);
}

// Each room_available() asks the publisher again, and another no leads to another watch, not to
// the end. What ends the replay is the room timer, and it does so without a page having been
// requested.
TEST_F(Replay, APublisherThatNeverHasRoomEndsTheReplayAfterTheWait)
{
    makeEngine(1);
    storage.add(1, kT0);
    int watches = 0;
    QPointer<rabbit_api_db_requester> replay = makeReplay(forKey("admin"));
    replay->pace_by({[] { return false; }, [&] { ++watches; }});
    ASSERT_TRUE(replay->run());
    ASSERT_TRUE(testenv::waitUntil([&] { return watches == 1; }));
    EXPECT_EQ(replay->roomTimer().interval(), rabbit_api_db_requester::kRoomWaitMs);
    replay->room_available(); // still none: it keeps waiting
    EXPECT_EQ(watches, 2);
    EXPECT_EQ(out.finished, 0);
    replay->roomTimer().start(0); // the wait's end
    ASSERT_TRUE(testenv::waitUntil([&] { return out.finished > 0; }));
    EXPECT_TRUE(storage.requests.empty());
    EXPECT_TRUE(out.messages.empty());
}
