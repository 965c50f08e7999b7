// A client's writes run their handlers one at a time, in the order their requests were
// started, and are answered in that order, each once the engine's commit of what it handed
// over is confirmed; the commit barrier is asked for right after the handler and before the
// client's next write starts. Different clients' writes run side by side. Storage refusing the
// commit answers a write its fault; a client's line is bounded.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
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
#include "fair_pool.h"
#include "fake_engine_api.h"
#include "gate.h"
#include "handler_runner.h"
#include "ordered_write_runner.h"
#include "promise_errors.h"
#include "test_env.h"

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
        auto runner = std::make_unique<ordered_write_runner>(std::make_unique<handler_runner<H>>(std::move(handler)),
                                                             writes, door, line);
        runner->charge_to(tarvex::pool_share{nullptr, client});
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
            const tarvex::Promise<QJsonDocument> p = runner->start(model::command());
            p.then(answer);
            p.fail_any([error](const std::exception_ptr& e) {
                error(e);
                return QJsonDocument();
            });
            return;
        }
        const tarvex::Promise<command_reply> p = runner->start_written(
            model::command(), [](const command_reply& r) { return command_reply::sent(r.compactData()); });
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

TEST_F(WriteOrder, AWriteWhoseCommitStorageRefusesIsAnsweredStoragesFault)
{
    struct Case {
        const char* name;
        bool handler_fails;
        std::string answer;
    };
    const Case cases[] = {
        {"a success whose commit is refused", false, "error: " + std::string(commit_refused("disk full").what())},
        {"a handler's own error says more", true, "error: refused 7"},
    };
    door->on_barrier = [] { return tarvex::Promise<void>::rejected(commit_refused("disk full")); };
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
    EXPECT_NE(answers[2].find("Too many writes waiting"), std::string::npos) << answers[2];
    held.open();
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(4); }));
    write("client", 5);
    ASSERT_TRUE(testenv::waitUntil([&] { return allAnswered(5); }));
    EXPECT_EQ(answers[4], "answer 5") << "room again once answered";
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
        {"deletemessage", Writes::in_handler},      {"time_sync_unlock", Writes::in_handler},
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
}
