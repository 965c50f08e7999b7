// The commands' writes wait for the commit of what they changed: the engine hands every batch
// to storage at once with each write and asks it to confirm (storage gathers what queued into
// one commit); a write never waits for a periodic save nor for the commit before it. Storage refusing
// writes before it confirms them answers the waiting writes that their outcome is not known,
// naming its fault; a confirmation that comes back late settles nothing again. Whether storage
// refuses writes now is kept for the door, which refuses writes before anything of them is done.
#include "radio_support.h"

#include <thread>

#include "command_commits.h"
#include "commit_unknown.h"
#include "engine_access.h"
#include "promise_errors.h"
#include "promise_thread.h"
#include "test_env.h"
#include "vantri_man_door.h"

using namespace radiotest;

namespace {

// One waiter's promise as the test reads it: "waiting", "committed" or the error's text.
struct Watched {
    // Subscribes to both outcomes. The handlers share ownership of the state, so one that runs
    // after this object is gone still writes to live memory. The member's initializer has already
    // run when this body starts, although it is declared last.
    explicit Watched(tarvex::Resolver<void>& r)
    {
        r.promise().then([s = state] { *s = "committed"; });
        r.promise().fail_any([s = state](const std::exception_ptr& e) { *s = tarvex::exception_text(e); });
    }
    // Once the continuations posted so far have run.
    std::string now() const
    {
        // Settling a promise only posts its handlers. Without this drain the text would stay
        // "waiting" even after a commit, and the checks that a write is still waiting would prove
        // nothing.
        tarvex::promise_detail::run_posted_continuations();
        return *state;
    }
    std::shared_ptr<std::string> state = std::make_shared<std::string>("waiting");
};

} // namespace

TEST(CommandCommits, EachWriteAsksForItsOwnConfirmationAndACommitSettlesEveryWriteUpToIt)
{
    CommandCommits commits;
    tarvex::Resolver<void> a, b, c;
    Watched wa(a), wb(b), wc(c);
    // Numbers count up from 1, one per wait. Storage later names a write by this number, and an
    // answer covers that number and the lower ones still waiting.
    EXPECT_EQ(commits.wait(a), 1u);
    EXPECT_EQ(commits.wait(b), 2u);
    EXPECT_EQ(commits.wait(c), 3u);
    // Drains and reads all three afresh on each call, so every stage below compares the current
    // states.
    const auto states = [&] { return std::vector<std::string>{wa.now(), wb.now(), wc.now()}; };
    EXPECT_EQ(states(), (std::vector<std::string>{"waiting", "waiting", "waiting"}));

    commits.committed(2);
    EXPECT_EQ(states(), (std::vector<std::string>{"committed", "committed", "waiting"}))
        << "storage gathered the first two into one commit";
    // Number 1 was already settled by the answer for 2. The older number must neither answer it
    // again nor reach write 3.
    commits.committed(1);
    EXPECT_EQ(states(), (std::vector<std::string>{"committed", "committed", "waiting"}))
        << "a late answer settles nothing again";
    commits.committed(3);
    EXPECT_EQ(states(), (std::vector<std::string>{"committed", "committed", "committed"}));
    EXPECT_EQ(commits.waiting(), 0);
}

TEST(CommandCommits, StorageRefusingWritesBeforeItConfirmsThemAnswersTheirOutcomeIsNotKnown)
{
    CommandCommits commits;
    tarvex::Resolver<void> a, b;
    Watched wa(a), wb(b);
    ASSERT_EQ(commits.wait(a), 1u);
    ASSERT_EQ(commits.wait(b), 2u);
    // A refusal also carries a number: 1 is answered with the fault, while 2 keeps waiting for its
    // own answer.
    commits.refused(1, "disk I/O error");
    EXPECT_EQ(wa.now(), commit_unknown("disk I/O error").what());
    EXPECT_NE(wa.now().find("disk I/O error"), std::string::npos);
    EXPECT_NE(wa.now().find("not known"), std::string::npos) << "the change is in the engine: it may yet be stored";
    EXPECT_EQ(wa.now().find("kept"), std::string::npos) << "nothing promises what a stop may lose";
    EXPECT_EQ(wb.now(), "waiting");

    commits.committed(1);
    EXPECT_EQ(wb.now(), "waiting") << "the refused confirmation, answered once storage took it, settles nothing";
    commits.committed(2);
    EXPECT_EQ(wb.now(), "committed");
    // The reverse order of the case above: a refusal arriving after the commit cannot turn a
    // committed write into an unknown one.
    commits.refused(2, "disk I/O error");
    EXPECT_EQ(wb.now(), "committed");
}

TEST(CommandCommits, WritesStillWaitingWhenTheEngineGoesAreToldTheirOutcomeIsNotKnown)
{
    tarvex::Resolver<void> a;
    Watched wa(a);
    {
        // The resolver and its watcher are declared outside this scope, so they outlive the
        // commits object and can show what its destruction answers.
        CommandCommits commits;
        commits.wait(a);
    }
    EXPECT_EQ(wa.now(), commit_unknown("the server stopped before storage confirmed it").what())
        << "storage may have committed the change on the way out";
}

TEST(CommandCommits, StorageRefusingWritesIsKeptUntilItTakesThemAgain)
{
    CommandCommits commits;
    EXPECT_FALSE(commits.refusal().has_value());
    // This carries no write number: it records the state of storage and is separate from
    // refused(), which answers particular waiting writes.
    commits.storageRefuses("database is locked");
    EXPECT_EQ(commits.refusal(), std::optional<QString>("database is locked"));
    commits.storageRefuses("disk I/O error");
    EXPECT_EQ(commits.refusal(), std::optional<QString>("disk I/O error")) << "the latest word";
    commits.storageTakesWrites();
    EXPECT_FALSE(commits.refusal().has_value());
}

TEST(CommandCommits, StorageSettlesFromItsOwnThreadAndEachAnswerRunsWhereItWasAwaited)
{
    CommandCommits commits;
    tarvex::Resolver<void> a, b;
    Watched wa(a), wb(b);
    std::thread::id answered_on;
    // A second handler on the same promise, attached on the test's thread, records where the
    // answer runs.
    a.promise().then([&answered_on] { answered_on = std::this_thread::get_id(); });
    commits.wait(a);
    commits.wait(b);
    std::thread storage([&commits] {
        commits.committed(1);
        commits.refused(2, "disk I/O error");
        commits.committed(2);
    });
    // Joined before anything is read, so all three answers have been given and the checks do not
    // race with the storage thread.
    storage.join();
    // Must come before the thread id check: now() is what runs the posted handlers, and until then
    // answered_on holds no thread.
    EXPECT_EQ(wa.now(), "committed");
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    EXPECT_NE(wb.now().find("disk I/O error"), std::string::npos) << "the first word on a write holds";
    EXPECT_EQ(commits.waiting(), 0);
}

TEST(CommandCommits, ACommitEndingAfterTheEngineWentSettlesNothingAgain)
{
    CommandCommits commits;
    tarvex::Resolver<void> a;
    Watched wa(a);
    commits.wait(a);
    // Answers the waiting write at once, with the same text as destruction does. The commit that
    // follows finds nothing left to settle.
    commits.abandon();
    commits.committed(1);
    EXPECT_EQ(wa.now(), commit_unknown("the server stopped before storage confirmed it").what());
}

namespace {

// Records what the engine hands to storage as one ordered list of texts, so a test can check that
// a set goes out before its confirmation request. Nothing here plays storage: a test answers by
// calling commands_stored or commands_refused itself.
class EngineCommits : public RadioTest {
protected:
    void SetUp() override
    {
        EngineConfig c;
        c.stations = {station(7)};
        c.devices = {device(1), device(3)};
        build(c);
        QObject::connect(man.get(), &VantriMan::db_save_set, [this](SaveSet s) {
            // A set with device 1 and two messages reads "set device:1 messages:2". Downlink
            // statuses are not written out, so a set holding only those reads just "set".
            std::string parts = "set";
            for (quint32 id : s.devices.keys())
                parts += " device:" + std::to_string(id);
            for (const bs_model& b : s.station_statuses)
                parts += " station:" + std::to_string(b.bs_id);
            // The number after the slash is the set of fields the write named, which lets a test
            // tell a partial station write from a whole status.
            for (const station_write& w : s.station_writes)
                parts += " station-write:" + std::to_string(w.station.bs_id) + "/" + std::to_string(w.named);
            if (!s.messages.isEmpty())
                parts += " messages:" + std::to_string(s.messages.size());
            events.push_back(parts);
        });
        QObject::connect(man.get(), &VantriMan::db_confirm_commands_stored,
                         [this](quint64 n) { events.push_back("confirm:" + std::to_string(n)); });
        // Kept apart from "confirm:" so that a confirmation of the other kind shows up as a
        // mismatch in the exact lists below.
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
    man->write_station_external(s, [](bs_model& m) { m.comment = "c"; }, station_field::comment, nullptr);
    ASSERT_TRUE(events.empty()) << "the batches wait for their own limits";

    tarvex::Resolver<void> a;
    Watched wa(a);
    // Hands over everything pending and then asks for confirmation. The device and the station
    // queued by separate calls leave in a single set, under one number.
    man->await_commit(a);
    EXPECT_EQ(events, (std::vector<std::string>{"set device:1 station-write:7/" + std::to_string(station_field::comment),
                                                "confirm:1"}))
        << "no device tick nor station age waited for; the station as the fields the write named";
    EXPECT_EQ(man->pendingDevices(), 0);
    EXPECT_EQ(man->pendingBsStatuses(), 0);
    EXPECT_EQ(wa.now(), "waiting") << "answered only once storage confirms";

    man->commands_stored(1);
    EXPECT_EQ(wa.now(), "committed");
}

TEST_F(EngineCommits, EachWriteLeavesAtOnceWithWhatWaitedAndAConfirmationOfItsOwn)
{
    tarvex::Resolver<void> a, b, c;
    Watched wa(a), wb(b), wc(c);
    writeDevice(1, "A");
    man->await_commit(a);
    writeDevice(3, "B");
    man->await_commit(b);
    // Device 1's first change has already left, so this one makes a new set. Had the earlier write
    // been held back for its commit, the two would have merged and the list would be shorter.
    writeDevice(1, "C");
    man->await_commit(c);
    EXPECT_EQ(events, (std::vector<std::string>{"set device:1", "confirm:1", "set device:3", "confirm:2",
                                                "set device:1", "confirm:3"}))
        << "no write waits for the commit before it to come back";
    EXPECT_EQ(man->pendingDevices(), 0);

    // One answer for 2 settles both a and b, as when storage gathers two sets into one commit.
    man->commands_stored(2);
    EXPECT_EQ((std::vector<std::string>{wa.now(), wb.now(), wc.now()}),
              (std::vector<std::string>{"committed", "committed", "waiting"}));
    man->commands_stored(3);
    EXPECT_EQ((std::vector<std::string>{wa.now(), wb.now(), wc.now()}),
              (std::vector<std::string>{"committed", "committed", "committed"}));
    EXPECT_EQ(man->writesAwaitingCommit(), 0);
}

TEST_F(EngineCommits, AWriteWhoseCommitStorageRefusesIsAnsweredItsOutcomeIsNotKnownNamingTheFault)
{
    tarvex::Resolver<void> a;
    Watched wa(a);
    writeDevice(1, "A");
    man->await_commit(a);
    man->commands_refused(1, "database is locked");
    EXPECT_EQ(wa.now(), commit_unknown("database is locked").what());
}

TEST_F(EngineCommits, TheDoorSaysWhetherStorageRefusesWrites)
{
    // The door wants a shared pointer, but the fixture keeps ownership of the engine. The empty
    // deleter stops the door from destroying it a second time.
    const std::shared_ptr<EngineApi> door = makeEngineApi(std::shared_ptr<VantriMan>(man.get(), [](VantriMan*) {}));
    EXPECT_FALSE(door->storageRefusal().has_value());
    // Set on the engine's own commits object and read through the door, so both must look at the
    // same state.
    man->commandCommits()->storageRefuses("database is locked");
    EXPECT_EQ(door->storageRefusal(), std::optional<QString>("database is locked"));
    man->commandCommits()->storageTakesWrites();
    EXPECT_FALSE(door->storageRefusal().has_value());
}

TEST_F(EngineCommits, ACommitBarrierThroughTheDoorFollowsTheWritesPostedBeforeIt)
{
    const std::shared_ptr<EngineApi> door = makeEngineApi(std::shared_ptr<VantriMan>(man.get(), [](VantriMan*) {}));
    door->writeDevice(3, [](vantri_dev_model& d) { d.hw_type = "DOOR"; }, nullptr);
    std::string state = "waiting";
    door->commitBarrier().then([&] { state = "committed"; });
    // The door only posts its requests, so the engine has to be given time to run them. Waiting
    // for the confirmation is enough, because the write was posted first and its set goes out
    // before it.
    ASSERT_TRUE(testenv::waitUntil([&] { return !events.empty() && events.back() == "confirm:1"; }));
    EXPECT_EQ(events.front(), "set device:3");
    EXPECT_EQ(dev(3).model().hw_type, QString("DOOR"));
    man->commands_stored(1);
    // The answer travels back to the caller asynchronously too, hence a second wait instead of a
    // direct check.
    EXPECT_TRUE(testenv::waitUntil([&] { return state == "committed"; }));
}

TEST_F(EngineCommits, ACommitBarrierTheEngineNeverTakesIsAnsweredItsOutcomeIsNotKnown)
{
    const std::shared_ptr<EngineApi> door = makeEngineApi(std::shared_ptr<VantriMan>(man.get(), [](VantriMan*) {}));
    door->writeDevice(3, [](vantri_dev_model& d) { d.hw_type = "DOOR"; }, nullptr);
    std::string state = "waiting";
    door->commitBarrier().fail_any([&](const std::exception_ptr& e) { state = tarvex::exception_text(e); });
    // Nothing has let the engine run since the two calls, so neither request was taken. Dropping
    // the barrier's request must still answer its promise, or the caller would wait forever.
    man.reset(); // the engine goes with both requests still in its mailbox
    tarvex::promise_detail::run_posted_continuations();
    EXPECT_EQ(state, commit_unknown("the radio engine did not take it to storage").what())
        << "the write posted before it might have run: nothing says it did not";
}
