// A client's writes run their handlers one at a time, in the order their requests were
// started, and are answered in that order, each once the engine's commit of what it handed
// over is confirmed; the commit barrier is asked for right after the handler and before the
// client's next write starts. Different clients' writes run side by side. While storage refuses
// writes, a write that the engine would take over is not started at its turn and is answered
// storage's refusal; a commit storage does not confirm answers a write its outcome is not known,
// naming the downlink it queued; a client's line is bounded.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_table.h"
#include "commit_refused.h"
#include "commit_unknown.h"
#include "fair_pool.h"
#include "fake_engine_api.h"
#include "gate.h"
#include "handler_runner.h"
#include "ordered_write_runner.h"
#include "promise_errors.h"
#include "test_env.h"
#include "write_turns.h"

namespace {

// What the handlers and the engine saw, from any thread, in the order it happened.
class Journal {
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A write that takes a little while on its pool thread, long enough for a second one to run
// beside it if nothing kept them apart.
struct SlowWrite {
    std::shared_ptr<Journal> journal;
    int id;
    bool fails = false;
    testenv::Gate* held = nullptr;

    QJsonDocument exec(const model::command&)
    {
        journal->add("start " + std::to_string(id));
        if (held)
            held->wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        journal->add("end " + std::to_string(id));
        if (fails)
            throw std::runtime_error("refused " + std::to_string(id));
        return QJsonDocument(QJsonObject{{"id", id}});
    }
};

// A write whose handler hands its change over later, on the calling thread.
struct LaterWrite {
    std::shared_ptr<Journal> journal;
    int id;
    std::shared_ptr<std::deque<tarvex::Resolver<QJsonDocument>>> pending;

    tarvex::Promise<QJsonDocument> exec(const model::command&)
    {
        journal->add("start " + std::to_string(id));
        pending->emplace_back();
        return pending->back().promise();
    }
};

class WriteOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Asked where a handler ends: on a pool thread for most.
        door->on_barrier = [this] {
            journal->add("barrier");
            if (!hold_barriers)
                return tarvex::Promise<void>::resolved();
            std::lock_guard<std::mutex> lock(barriers_mutex);
            barriers.emplace_back();
            return barriers.back().promise();
        };
    }

    // Started as the APIs start a command (its reply written where it was made), or by start()
    // when `written` is false.
    template <class H>
    void start(const QString& client, std::shared_ptr<H> handler, Writes writes = Writes::through_engine,
               bool written = true)
    {
        const qint64 items = write_size;
        auto runner = std::make_unique<ordered_write_runner>(std::make_unique<handler_runner<H>>(std::move(handler)),
                                                             writes, door, [items](const QJsonDocument&) { return items; },
                                                             line, *turns);
        runner->charge_to(pool ? pool->share(client, 0, request_bytes) : tarvex::pool_share{nullptr, client});
        model::command cmd;
        if (!first_key.isEmpty())
            cmd.data = QJsonDocument(QJsonObject{{"api_key", first_key}});
        const size_t n = answers.size();
        answers.emplace_back();
        auto answer = [this, n](const QJsonDocument& d) {
            answers[n] = "answer " + std::to_string(d.object().value("id").toInt());
            order.push_back(n);
        };
        auto error = [this, n](const std::exception_ptr& e) {
            answers[n] = "error: " + tarvex::exception_text(e);
            order.push_back(n);
        };
        if (!written) {
            const tarvex::Promise<QJsonDocument> p = runner->start(cmd);
            p.then(answer);
            p.fail_any([error](const std::exception_ptr& e) {
                error(e);
                return QJsonDocument();
            });
            return;
        }
        const tarvex::Promise<command_reply> p = runner->start_written(
            cmd, [](const command_reply& r) { return command_reply::sent(r.compactData()); });
        p.then([answer](const command_reply& r) { answer(QJsonDocument::fromJson(r.sentBytes())); });
        p.fail_any([error](const std::exception_ptr& e) {
            error(e);
            return command_reply();
        });
    }
    void write(const QString& client, int id, bool fails = false, testenv::Gate* held = nullptr)
    {
        start(client, std::make_shared<SlowWrite>(SlowWrite{journal, id, fails, held}));
    }
    bool allAnswered(size_t n) const { return order.size() >= n; }
    size_t heldBarriers()
    {
        std::lock_guard<std::mutex> lock(barriers_mutex);
        return barriers.size();
    }
    void commit(size_t barrier)
    {
        std::lock_guard<std::mutex> lock(barriers_mutex);
        barriers[barrier].resolve();
    }

    // The command pool the writes are charged to (none: the process-wide pool as it comes), and
    // the bytes of each request.
    tarvex::fair_pool* pool = nullptr;
    qint64 request_bytes = 0;
    // The items each write started next writes, and the first api key its request names.
    qint64 write_size = 1;
    QString first_key;
    // All clients' writes' turns: room enough for every write the tests start, but where a test
    // sets them as the server has them.
    std::unique_ptr<write_turns> turns = std::make_unique<write_turns>(1000000);
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<testcmd::FakeEngineApi> door = std::make_shared<testcmd::FakeEngineApi>();
    client_write_line line;
    std::atomic<bool> hold_barriers{false};
    std::mutex barriers_mutex;
    std::deque<tarvex::Resolver<void>> barriers; // under barriers_mutex
    std::deque<std::string> answers;
    std::vector<size_t> order; // of the answers, by the order the writes were started
};

} // namespace

TEST_F(WriteOrder, OneClientsWritesRunOneAtATimeInTheOrderStartedAndAreAnsweredSo)
{
    const int writes = 24;
    for (int i = 0; i < writes; ++i)
        write("client", i);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(writes); }));

    std::vector<std::string> expected;
    std::vector<size_t> inOrder;
    for (int i = 0; i < writes; ++i) {
        expected.insert(expected.end(), {"start " + std::to_string(i), "end " + std::to_string(i), "barrier"});
        inOrder.push_back(size_t(i));
    }
    EXPECT_EQ(journal->events(), expected) << "each after the one before, its barrier before the next starts";
    EXPECT_EQ(order, inOrder);
    EXPECT_EQ(answers.front(), "answer 0");
    EXPECT_EQ(answers.back(), "answer 23");
    EXPECT_EQ(line.inLine("client"), 0) << "a client with nothing in line is forgotten";
}

TEST_F(WriteOrder, DifferentClientsWritesRunSideBySide)
{
    testenv::Gate held;
    write("a", 1, false, &held);
    write("a", 2);
    write("b", 3);
    ASSERT_TRUE(testenv::waitUntil([&] { return answers[2] == "answer 3"; })) << "b does not wait for a";
    const std::vector<std::string> seen = journal->events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "start 2"), 0) << "a's second write waits for its first";
    EXPECT_EQ(answers[0], "");
    held.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(3); }));
    EXPECT_EQ((std::vector<std::string>{answers[0], answers[1]}), (std::vector<std::string>{"answer 1", "answer 2"}));
}

TEST_F(WriteOrder, AnswersLeaveInTheOrderStartedWhateverTheirCommitsAndErrorsAreKnownFirst)
{
    hold_barriers = true;
    write("client", 0);
    write("client", 1, true);
    write("client", 2);
    ASSERT_TRUE(testenv::waitUntil([&] { return heldBarriers() == 3; })) << "every handler done, each barrier asked";
    testenv::processEventsFor(50);
    EXPECT_TRUE(order.empty()) << "an answer waits for its commit, an error too";

    commit(2);
    commit(1);
    testenv::processEventsFor(50);
    EXPECT_TRUE(order.empty()) << "the later ones wait for the first";
    commit(0);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(3); }));
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(answers[1], "error: refused 1");
}

TEST_F(WriteOrder, AWriteWhoseCommitStorageDoesNotConfirmIsAnsweredItsOutcomeIsNotKnown)
{
    struct Case {
        const char* name;
        bool handler_fails;
        std::string answer;
    };
    const Case cases[] = {
        {"a success whose commit is not confirmed", false, "error: " + std::string(commit_unknown("disk full").what())},
        {"a handler's own error says more", true, "error: refused 7"},
    };
    door->on_barrier = [] { return tarvex::Promise<void>::rejected(commit_unknown("disk full")); };
    for (const Case& c : cases) {
        for (bool written : {true, false}) {
            answers.clear();
            order.clear();
            start("client", std::make_shared<SlowWrite>(SlowWrite{journal, 7, c.handler_fails}), Writes::through_engine,
                  written);
            ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(1); })) << c.name;
            EXPECT_EQ(answers[0], c.answer) << c.name << (written ? ", reply written" : ", document");
        }
    }
}

// A downlink's write whose commit storage does not confirm names the id it was queued under,
// so that the client's retry under it is refused if it was stored, never queued twice.
TEST_F(WriteOrder, AnOutcomeNotKnownNamesTheDownlinkTheWriteQueued)
{
    struct DownlinkWrite {
        QJsonObject answer;
        QJsonDocument exec(const model::command&) { return QJsonDocument(answer); }
    };
    const struct {
        const char* name;
        QJsonObject answer;
        std::string error;
    } cases[] = {
        {"send_dl", {{"tag_id", "t-9"}}, commit_unknown("disk full").naming("t-9").what()},
        {"dl", {{"db_id", "d-4"}}, commit_unknown("disk full").naming("d-4").what()},
        {"no downlink", {{"result", true}}, commit_unknown("disk full").what()},
    };
    door->on_barrier = [] { return tarvex::Promise<void>::rejected(commit_unknown("disk full")); };
    for (const auto& c : cases) {
        for (bool written : {true, false}) {
            answers.clear();
            order.clear();
            start("client", std::make_shared<DownlinkWrite>(DownlinkWrite{c.answer}), Writes::through_engine,
                  written);
            ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(1); })) << c.name;
            EXPECT_EQ(answers[0], "error: " + c.error) << c.name << (written ? ", reply written" : ", document");
        }
    }
}

// While storage refuses writes, a change the engine took would wait in memory for a storage
// that may never take it: the write is not started at its turn and nothing of it is done. A
// write the handler commits itself is not the engine's to hold and runs.
TEST_F(WriteOrder, WhileStorageRefusesWritesAWriteIsNotStartedAtItsTurnAndIsAnsweredTheRefusal)
{
    testenv::Gate held;
    write("client", 1, false, &held);
    write("client", 2); // waits in line behind 1
    door->refuseWrites(QStringLiteral("database is locked"));
    held.open();
    start("client", std::make_shared<SlowWrite>(SlowWrite{journal, 3}), Writes::in_handler);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(3); }));
    EXPECT_EQ(answers[0], "answer 1") << "started before storage refused: its barrier settles it";
    EXPECT_EQ(answers[1], "error: " + std::string(commit_refused("database is locked").what()))
        << "refused at its turn, not at its arrival";
    EXPECT_EQ(answers[2], "answer 3");
    EXPECT_EQ(journal->events(), (std::vector<std::string>{"start 1", "end 1", "barrier", "start 3", "end 3"}))
        << "the refused write never started and asked for no commit";

    door->refuseWrites(std::nullopt);
    write("client", 4);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(4); }));
    EXPECT_EQ(answers[3], "answer 4") << "storage takes writes again";
}

TEST_F(WriteOrder, AWriteTheHandlerCommitsItselfWaitsForNoBarrierButKeepsItsTurn)
{
    start("client", std::make_shared<SlowWrite>(SlowWrite{journal, 1}), Writes::in_handler, false);
    start("client", std::make_shared<SlowWrite>(SlowWrite{journal, 2}), Writes::in_handler, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(2); }));
    EXPECT_EQ(door->barriers.load(), 0);
    EXPECT_EQ(journal->events(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
}

TEST_F(WriteOrder, APromiseHandlersWriteStartsOnlyOnceTheOneAheadHandedItsChangeOver)
{
    auto pending = std::make_shared<std::deque<tarvex::Resolver<QJsonDocument>>>();
    start("client", std::make_shared<LaterWrite>(LaterWrite{journal, 1, pending}));
    start("client", std::make_shared<LaterWrite>(LaterWrite{journal, 2, pending}));
    testenv::processEventsFor(50);
    EXPECT_EQ(journal->events(), (std::vector<std::string>{"start 1"}));
    (*pending)[0].resolve(QJsonDocument(QJsonObject{{"id", 1}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return pending->size() == 2; }));
    EXPECT_EQ(journal->events(), (std::vector<std::string>{"start 1", "barrier", "start 2"}));
    (*pending)[1].resolve(QJsonDocument(QJsonObject{{"id", 2}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(2); }));
    EXPECT_EQ(order, (std::vector<size_t>{0, 1}));
}

TEST_F(WriteOrder, AClientsLineHoldsABoundedNumberOfWrites)
{
    line.setClientWaiting(2);
    testenv::Gate held;
    write("client", 1, false, &held);
    write("client", 2);
    write("client", 3);
    write("other", 4);
    ASSERT_TRUE(testenv::waitUntil([&] { return !answers[2].empty() && answers[3] == "answer 4"; }));
    EXPECT_NE(answers[2].find("Too many commands waiting"), std::string::npos) << answers[2];
    held.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(4); }));
    write("client", 5);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(5); }));
    EXPECT_EQ(answers[4], "answer 5") << "room again once answered";
}

TEST_F(WriteOrder, AClientsLineIsBoundedInItemsAsWell)
{
    line.setClientWaitingItems(1500);
    testenv::Gate held;
    write_size = 1000;
    write("client", 1, false, &held);
    write_size = 400;
    write("client", 2);
    write_size = 200;
    write("client", 3);
    write_size = 5000;
    write("other", 4);
    ASSERT_TRUE(testenv::waitUntil([&] { return !answers[2].empty() && answers[3] == "answer 4"; }))
        << "a write finding its line empty gets in whatever its size";
    EXPECT_NE(answers[2].find("Too many commands waiting"), std::string::npos) << answers[2];
    EXPECT_EQ(line.itemsInLine("client"), 1400);
    held.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(4); }));
    EXPECT_EQ(answers[1], "answer 2");
    EXPECT_EQ(line.itemsInLine("client"), 0);
}

// A request's client changes when storage confirms a key it names: the writes naming the same
// first key stay in the line their first one took while any of them is in it, so they keep
// their order; once none is left, the next takes its client's own line.
TEST_F(WriteOrder, WritesNamingOneFirstKeyKeepTheirLineWhenTheirClientChanges)
{
    testenv::Gate held;
    first_key = "k";
    write("sender:reply", 1, false, &held);
    write("key:k", 2);
    first_key = "other-key";
    write("key:k", 3);
    ASSERT_TRUE(testenv::waitUntil([&] { return answers[2] == "answer 3"; }));
    std::vector<std::string> seen = journal->events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "start 2"), 0) << "it waits for the one ahead naming its key";
    EXPECT_EQ(line.inLine("sender:reply"), 2);
    held.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(3); }));
    seen = journal->events();
    EXPECT_LT(std::find(seen.begin(), seen.end(), "end 1"), std::find(seen.begin(), seen.end(), "start 2"));

    first_key = "k";
    testenv::Gate again;
    write("key:k", 4, false, &again);
    EXPECT_EQ(line.inLine("key:k"), 1) << "none left in the first line: its own";
    again.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(4); }));
}

// A heavy write holds the items of its turn until its commit: another client's heavy write waits
// for it, and a light client's write goes in first as the items free, so it waits behind one
// heavy write only and its commit is asked before the next heavy write starts.
TEST_F(WriteOrder, ABigWritesTurnAgainstASmallOnes)
{
    turns = std::make_unique<write_turns>(write_turns::kItemsAtOnce);
    hold_barriers = true;
    write_size = 1000;
    write("heavy", 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return heldBarriers() == 1; }));
    write("another-heavy", 2);
    write_size = 1;
    write("light", 3);
    testenv::processEventsFor(50);
    EXPECT_EQ(journal->events(), (std::vector<std::string>{"start 1", "end 1", "barrier"}))
        << "nothing goes beside a heavy write in flight";
    EXPECT_EQ(turns->waiting(), 2);

    commit(0);
    ASSERT_TRUE(testenv::waitUntil([&] { return heldBarriers() == 2; }));
    testenv::processEventsFor(50);
    EXPECT_EQ(journal->events(),
              (std::vector<std::string>{"start 1", "end 1", "barrier", "start 3", "end 3", "barrier"}))
        << "the light write first, the other heavy one still waiting";
    commit(1);
    ASSERT_TRUE(testenv::waitUntil([&] { return heldBarriers() == 3; }));
    commit(2);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(3); }));
    EXPECT_EQ(journal->events().at(6), "start 2");
    EXPECT_EQ(turns->inFlight(), 0);
}

namespace {

// Writes charged to a command pool of one thread (and its spare one), whose waiting room of all
// clients the test sets; `gate` holds the handlers the test chooses on those threads.
class WriteRoom : public WriteOrder {
protected:
    void SetUp() override
    {
        WriteOrder::SetUp();
        threads.setMaxThreadCount(1);
        pool = &room;
    }
    void TearDown() override
    {
        gate.open();
        EXPECT_TRUE(testenv::waitUntil([&] { return allAnswered(answers.size()); }));
        room.waitForDone();
    }

    bool refused(size_t n) const { return answers[n].find("error: Too many commands waiting") == 0; }
    // Each write answered once, those of one client in the order started; a write refused
    // never ran, and every other was answered its own success.
    void expectEachAnsweredOnceInOrder(const std::vector<QString>& client_of)
    {
        std::vector<size_t> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a write answered twice";
        ASSERT_EQ(order.size(), client_of.size());
        for (size_t a = 0; a < order.size(); ++a)
            for (size_t b = a + 1; b < order.size(); ++b)
                if (client_of[order[a]] == client_of[order[b]]) {
                    EXPECT_LT(order[a], order[b]) << "answers of " << client_of[order[a]].toStdString();
                }
        const std::vector<std::string> seen = journal->events();
        for (size_t n = 0; n < client_of.size(); ++n) {
            const bool started = std::count(seen.begin(), seen.end(), "start " + std::to_string(n)) == 1;
            EXPECT_EQ(started, !refused(n)) << "write " << n << ": " << answers[n];
            if (!refused(n)) {
                EXPECT_EQ(answers[n], "answer " + std::to_string(n));
            }
        }
    }
    int heldOf(const std::vector<QString>& clients) const
    {
        int held = 0;
        for (const QString& c : clients)
            held += room.held(c);
        return held;
    }

    testenv::Gate gate;
    QThreadPool threads;
    tarvex::fair_pool room{&threads, 1};
};

} // namespace

TEST_F(WriteRoom, ManyClientsWritesWaitingInLineStayWithinTheRoomOfAllAndALightClientStillGetsIn)
{
    const int ceiling = 12;
    room.setWaitingTotal(ceiling);
    request_bytes = 20 * 1024;
    std::vector<QString> client_of; // of each write, by the order started
    std::vector<QString> fresh;
    for (int c = 0; c < 10; ++c) {
        fresh.push_back(QStringLiteral("fresh-%1").arg(c));
        for (int i = 0; i < 4; ++i) {
            write(fresh.back(), int(client_of.size()), false, i == 0 ? &gate : nullptr);
            client_of.push_back(fresh.back());
            EXPECT_LE(room.waitingTotal(), ceiling) << "after write " << client_of.size();
        }
    }
    EXPECT_EQ(room.waitingTotal(), ceiling);
    EXPECT_GT(heldOf(fresh), 0) << "writes waiting in line count in the room";

    // A client of small requests gets in, its write in line too: the heaviest make room.
    request_bytes = 200;
    for (int i = 0; i < 2; ++i) {
        write("light", int(client_of.size()));
        client_of.push_back("light");
    }
    EXPECT_EQ(room.waiting("light") + room.held("light"), 2);
    EXPECT_EQ(room.held("light"), 1);
    EXPECT_LE(room.waitingTotal(), ceiling);

    gate.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(client_of.size()); }));
    expectEachAnsweredOnceInOrder(client_of);
    // Two ran, `ceiling` waited: the rest was refused, naming the fault.
    size_t refusals = 0;
    for (size_t n = 0; n < client_of.size(); ++n)
        refusals += refused(n) ? 1 : 0;
    EXPECT_GE(refusals, client_of.size() - 2 - ceiling);
    EXPECT_FALSE(refused(client_of.size() - 1) || refused(client_of.size() - 2)) << "the light client's writes ran";
    EXPECT_EQ(room.waitingTotal(), 0);
    EXPECT_EQ(room.waitingTotalBytes(), 0);
    for (const QString& c : fresh)
        EXPECT_EQ(line.inLine(c), 0) << c.toStdString();
}

TEST_F(WriteRoom, TheHeaviestClientsNewestWriteInLineGivesWayNeverRunsAndTheOnesBehindItGoOn)
{
    room.setWaitingTotal(3);
    request_bytes = 20 * 1024;
    write("heavy", 0, false, &gate);
    ASSERT_TRUE(testenv::waitUntil([&] { return room.running("heavy") == 1; }));
    for (int id : {1, 2, 3})
        write("heavy", id);
    EXPECT_EQ(room.held("heavy"), 3);

    request_bytes = 200;
    write("light", 4, false, &gate); // on the spare thread
    ASSERT_TRUE(testenv::waitUntil([&] { return room.running("light") == 1; }));
    write("light", 5);
    EXPECT_EQ(room.held("light"), 1) << "the light client's write in line got in";
    EXPECT_EQ(room.held("heavy"), 2) << "the heaviest's newest gave way";
    EXPECT_EQ(room.waitingTotal(), 3);

    // Room again: a write behind the one that gave way waits for its turn as behind any other.
    room.setWaitingTotal(10);
    request_bytes = 20 * 1024;
    write("heavy", 6);
    EXPECT_EQ(room.held("heavy"), 3);
    testenv::processEventsFor(20);
    EXPECT_TRUE(order.empty()) << "the refusal is answered in its turn, after the answers ahead of it";

    gate.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(7); }));
    expectEachAnsweredOnceInOrder({"heavy", "heavy", "heavy", "heavy", "light", "light", "heavy"});
    EXPECT_TRUE(refused(3)) << answers[3];
    EXPECT_NE(answers[3].find("this client's hold the most"), std::string::npos) << answers[3];
    const std::vector<std::string> seen = journal->events();
    EXPECT_LT(std::find(seen.begin(), seen.end(), "end 2"), std::find(seen.begin(), seen.end(), "start 6"))
        << "the write behind the one that gave way still waits for the one ahead of it";
    EXPECT_EQ(door->barriers.load(), 6) << "no commit is asked for a write that never ran";
}

TEST(WriteTable, TheCommandsThatWriteRunInTheirClientsLine)
{
    struct Row {
        const char* command;
        Writes writes;
    };
    const Row rows[] = {
        {"device_write", Writes::through_engine},   {"bs_write", Writes::through_engine},
        {"clients", Writes::through_engine},        {"deletedevice", Writes::through_engine},
        {"deletestation", Writes::through_engine},  {"dl", Writes::through_engine},
        {"send_dl", Writes::through_engine},        {"device_parameters", Writes::through_engine},
        {"clients_devices", Writes::through_engine}, {"bs_parameters", Writes::through_engine},
        {"deletemessage", Writes::in_handler},      {"time_sync_unlock", Writes::through_engine},
        {"device", Writes::none},                   {"bs", Writes::none},
        {"stats", Writes::none},                    {"create_queue", Writes::none},
    };
    for (const Row& r : rows) {
        const command_row* row = CommandTable::standard().find(r.command);
        ASSERT_NE(row, nullptr) << r.command;
        EXPECT_EQ(row->writes, r.writes) << r.command;
    }
    command_services services;
    EXPECT_NE(dynamic_cast<ordered_write_runner*>(CommandTable::standard().build("time_sync_unlock", services).get()),
              nullptr);
    EXPECT_EQ(dynamic_cast<ordered_write_runner*>(CommandTable::standard().build("stats", services).get()), nullptr);
    for (const char* integration : {"device_parameters", "clients_devices", "bs_parameters"}) {
        EXPECT_FALSE(CommandTable::standard().build(integration, services)->accepts_exchange("other"))
            << integration << ": the row's exchange rule holds in line too";
        EXPECT_TRUE(CommandTable::standard().build(integration, services)->accepts_exchange("kaldri.auth"))
            << integration;
    }
}
