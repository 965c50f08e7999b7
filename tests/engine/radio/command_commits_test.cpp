// The commands' writes wait for the commit of what they changed: the engine hands every batch
// to storage at once and asks it to confirm, one confirmation out at a time, the writes that
// come meanwhile riding the next; a write never waits for a periodic save. Storage refusing
// writes answers the waiting writes with its fault; a confirmation that comes back late
// settles nothing again.
#include "radio_support.h"

#include "command_commits.h"
#include "commit_refused.h"
#include "engine_access.h"
#include "promise_errors.h"
#include "promise_thread.h"
#include "test_env.h"
#include "vantri_man_door.h"

using namespace radiotest;

namespace {

// One waiter's promise as the test reads it: "waiting", "committed" or the error's text.
struct Watched {
    explicit Watched(tarvex::Resolver<void>& r)
    {
        r.promise().then([s = state] { *s = "committed"; });
        r.promise().fail_any([s = state](const std::exception_ptr& e) { *s = tarvex::exception_text(e); });
    }
    // Once the continuations posted so far have run.
    std::string now() const
    {
        tarvex::promise_detail::run_posted_continuations();
        return *state;
    }
    std::shared_ptr<std::string> state = std::make_shared<std::string>("waiting");
};

} // namespace

TEST(CommandCommits, OneConfirmationIsOutAtATimeAndTheWritesThatCameMeanwhileRideTheNext)
{
    CommandCommits commits;
    tarvex::Resolver<void> a, b, c, d;
    Watched wa(a), wb(b), wc(c), wd(d);
    struct Step {
        const char* name;
        std::function<quint64()> run; // what the engine hears back: ask now (1) or not (0), or the number asked
        quint64 expected;
        std::vector<std::string> states;
    };
    const std::vector<std::string> none{"waiting", "waiting", "waiting", "waiting"};
    const Step steps[] = {
        {"the first write asks at once", [&] { return quint64(commits.wait(a)); }, 1, none},
        {"it asks for the first confirmation", [&] { return commits.ask(); }, 1, none},
        {"the second rides the next", [&] { return quint64(commits.wait(b)); }, 0, none},
        {"so does the third", [&] { return quint64(commits.wait(c)); }, 0, none},
        {"the first commit settles the first, and the next is asked for at once",
         [&] { return quint64(commits.committed(1)); }, 1, {"committed", "waiting", "waiting", "waiting"}},
        {"a write before it leaves waits for it", [&] { return quint64(commits.wait(d)); }, 0,
         {"committed", "waiting", "waiting", "waiting"}},
        {"the next confirmation covers all three", [&] { return commits.ask(); }, 4,
         {"committed", "waiting", "waiting", "waiting"}},
        {"a late answer to an old confirmation settles nothing", [&] { return quint64(commits.committed(1)); }, 0,
         {"committed", "waiting", "waiting", "waiting"}},
        {"the second commit settles them and asks for nothing", [&] { return quint64(commits.committed(4)); }, 0,
         {"committed", "committed", "committed", "committed"}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.run(), s.expected) << s.name;
        EXPECT_EQ((std::vector<std::string>{wa.now(), wb.now(), wc.now(), wd.now()}), s.states) << s.name;
    }
    EXPECT_EQ(commits.waiting(), 0);
    EXPECT_EQ(commits.out(), 0u);

    tarvex::Resolver<void> e;
    EXPECT_TRUE(commits.wait(e)) << "a write that finds storage idle asks at once";
}

TEST(CommandCommits, StorageRefusingWritesAnswersTheWaitingWritesWithItsFault)
{
    CommandCommits commits;
    tarvex::Resolver<void> a, b, c;
    Watched wa(a), wb(b), wc(c);
    ASSERT_TRUE(commits.wait(a));
    ASSERT_EQ(commits.ask(), 1u);
    ASSERT_FALSE(commits.wait(b));
    EXPECT_TRUE(commits.refused(1, "disk I/O error")) << "the one that came meanwhile is asked about at once";
    EXPECT_EQ(wa.now(), commit_refused("disk I/O error").what());
    EXPECT_NE(wa.now().find("disk I/O error"), std::string::npos);
    EXPECT_NE(wa.now().find("kept"), std::string::npos) << "the text says the change is not lost";
    EXPECT_EQ(wb.now(), "waiting");
    ASSERT_EQ(commits.ask(), 2u);
    EXPECT_FALSE(commits.refused(2, "disk I/O error"));
    EXPECT_NE(wb.now().find("disk I/O error"), std::string::npos);

    ASSERT_TRUE(commits.wait(c)) << "storage asked again for a write after the refusal";
    ASSERT_EQ(commits.ask(), 3u);
    EXPECT_FALSE(commits.committed(1)) << "the refused confirmation answered once storage took it";
    EXPECT_FALSE(commits.committed(2));
    EXPECT_EQ(wc.now(), "waiting");
    EXPECT_FALSE(commits.committed(3));
    EXPECT_EQ(wc.now(), "committed");
}

TEST(CommandCommits, WritesStillWaitingWhenTheEngineGoesAreToldSo)
{
    tarvex::Resolver<void> a;
    Watched wa(a);
    {
        CommandCommits commits;
        commits.wait(a);
        commits.ask();
    }
    EXPECT_EQ(wa.now(), engine_unavailable().what());
}

namespace {

class EngineCommits : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        c.devices = {device(1), device(3)};
        build(c);
        QObject::connect(man.get(), &VantriMan::db_save_set, [this](SaveSet s) {
            std::string parts = "set";
            for (quint32 id : s.devices.keys())
                parts += " device:" + std::to_string(id);
            for (const bs_model& b : s.station_statuses)
                parts += " station:" + std::to_string(b.bs_id);
            if (!s.messages.isEmpty())
                parts += " messages:" + std::to_string(s.messages.size());
            events.push_back(parts);
        });
        QObject::connect(man.get(), &VantriMan::db_confirm_commands_stored,
                         [this](quint64 n) { events.push_back("confirm:" + std::to_string(n)); });
        QObject::connect(man.get(), &VantriMan::db_confirm_stored,
                         [this](quint64 n) { events.push_back("mark:" + std::to_string(n)); });
    }
    void writeDevice(quint32 id, const QString& hw)
    {
        man->write_device_external(id, [hw](vantri_dev_model& d) { d.hw_type = hw; }, nullptr);
    }
    std::vector<std::string> events;
};

} // namespace

TEST_F(EngineCommits, AWriteLeavesWithTheNextSetAtOnceAndItsConfirmationFollowsIt)
{
    writeDevice(1, "A");
    bs_model s = station(7);
    man->write_station_external(s, [](bs_model& m) { m.comment = "c"; }, nullptr);
    ASSERT_TRUE(events.empty()) << "the batches wait for their own limits";

    tarvex::Resolver<void> a;
    Watched wa(a);
    man->await_commit(a);
    EXPECT_EQ(events, (std::vector<std::string>{"set device:1 station:7", "confirm:1"}))
        << "no device tick nor station age waited for";
    EXPECT_EQ(man->pendingDevices(), 0);
    EXPECT_EQ(man->pendingBsStatuses(), 0);
    EXPECT_EQ(wa.now(), "waiting") << "answered only once storage confirms";

    man->commands_stored(1);
    EXPECT_EQ(wa.now(), "committed");
}

TEST_F(EngineCommits, WritesThatComeWhileACommitIsOutAreFlushedTogetherWhenItIsBack)
{
    tarvex::Resolver<void> a, b, c;
    Watched wa(a), wb(b), wc(c);
    writeDevice(1, "A");
    man->await_commit(a);
    writeDevice(3, "B");
    man->await_commit(b);
    writeDevice(1, "C");
    man->await_commit(c);
    EXPECT_EQ(events, (std::vector<std::string>{"set device:1", "confirm:1"}));
    EXPECT_EQ(man->pendingDevices(), 2) << "they wait in the batch for the next flush";

    man->commands_stored(1);
    EXPECT_EQ(events, (std::vector<std::string>{"set device:1", "confirm:1", "set device:1 device:3", "confirm:3"}));
    EXPECT_EQ((std::vector<std::string>{wa.now(), wb.now(), wc.now()}),
              (std::vector<std::string>{"committed", "waiting", "waiting"}));
    man->commands_stored(3);
    EXPECT_EQ((std::vector<std::string>{wa.now(), wb.now(), wc.now()}),
              (std::vector<std::string>{"committed", "committed", "committed"}));
    EXPECT_EQ(man->writesAwaitingCommit(), 0);
}

TEST_F(EngineCommits, AWriteRefusedByStorageIsAnsweredItsFault)
{
    tarvex::Resolver<void> a;
    Watched wa(a);
    writeDevice(1, "A");
    man->await_commit(a);
    man->commands_refused(1, "database is locked");
    EXPECT_NE(wa.now().find("database is locked"), std::string::npos) << wa.now();
}

TEST_F(EngineCommits, ACommitBarrierThroughTheDoorFollowsTheWritesPostedBeforeIt)
{
    const std::shared_ptr<EngineApi> door = makeEngineApi(std::shared_ptr<VantriMan>(man.get(), [](VantriMan*) {}));
    door->writeDevice(3, [](vantri_dev_model& d) { d.hw_type = "DOOR"; }, nullptr);
    std::string state = "waiting";
    door->commitBarrier().then([&] { state = "committed"; });
    ASSERT_TRUE(testenv::waitUntil([&] { return !events.empty() && events.back() == "confirm:1"; }));
    EXPECT_EQ(events.front(), "set device:3");
    EXPECT_EQ(dev(3).model().hw_type, QString("DOOR"));
    man->commands_stored(1);
    EXPECT_TRUE(testenv::waitUntil([&] { return state == "committed"; }));
}
