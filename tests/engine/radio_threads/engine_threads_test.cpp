// Engine access from other threads: pool threads read devices, queue downlinks and take
// snapshots while uplinks flow on the engine thread; threads with event loops of their own
// ask through call_async and get each answer back on their own thread. Run under ThreadSanitizer:
//   cmake -S . -B build-radio-tsan -DCMAKE_BUILD_TYPE=Debug -DTARVEX_SANITIZER=thread
//   cmake --build build-radio-tsan -j3 --target engine_radio_threads_tests
//   ctest --test-dir build-radio-tsan -R engine_radio_threads --output-on-failure
// It must report no data race.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSet>
#include <QThread>
#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "bs.h"
#include "clock.h"
#include "engine_access.h"
#include "test_env.h"
#include "vantri_dev.h"
#include "vantri_man.h"

namespace {

// Runs one engine on the test's own thread while other threads call into it, either directly from
// a pool or through call_async from threads with event loops. The engine's side only advances when
// the test calls processEvents, so the long tests keep sending uplinks and processing events until
// the other threads report that they are done, and only then join or stop them. The shorter tests
// use a bare mailbox to show what a caller gets when its request is late, throws or never runs.
constexpr qint64 kNow = 1700000000000;

vantri_dev_model device(quint32 id)
{
    vantri_dev_model m;
    m.modem_id = id;
    m.vantri_ver = 5;
    m.no_key = true;
    m.dl_base_freq = m.ul_base_freq = 868800000;
    m.prot_model.dl_mode = vantri_mode_t::DRX;  // downlinks wait: the queue is exercised, not the radio
    return m;
}

ultr uplink(quint32 modem, quint8 iter)
{
    ultr u;
    ultr_model& m = u.get_mutable_model();
    m.generation = 1;
    m.modem_id = modem;
    m.station_id = 7;
    m.iterator = iter;
    m.payload = QByteArray(8, char(iter));
    m.snr = 10;
    m.rssi = -100;
    m.phy = UL_DBPSK_50_PROT_D;
    // Taken from the engine's clock, which the loops below move on by a second a round. A constant
    // time would make the uplinks look older with every round.
    m.time_detected = m.time_saved = tarvex::Clock::nowUtc();
    return u;
}

} // namespace

TEST(EngineThreads, PoolThreadsAndUplinksShareTheEngineSafely)
{
    tarvex::FixedClockScope clock(kNow);
    bs_model s;
    s.bs_id = 7;
    s.online_status = 1;
    s.dl_status = 1;
    std::list<vantri_dev_model> devs;
    for (quint32 id = 1; id <= 20; ++id)
        devs.push_back(device(id));
    dev_clients_t keys;
    // The key opens devices 1 to 3 only. The workers check this as id <= 3 and as a list of three
    // devices.
    keys.insert("user", qMakePair(client_model::user, QList<quint32>{1, 2, 3}));
    dbman_settings settings;
    VantriMan man({s}, devs, {}, keys, {}, {"admin"}, Shard{}, false, settings);
    std::atomic<int> ulapps{0};
    QSet<QString> answered;  // engine thread only
    // Connected without a receiver object, the lambda runs in whichever thread emits the signal.
    // The plain set therefore relies on statuses being emitted on the engine thread.
    QObject::connect(&man, &VantriMan::rabbit_update_dl_statuses,
                     [&](dlapp_model dl, vantri_dev_model) { answered.insert(dl.tag_id); });
    QObject::connect(&man, &VantriMan::ulapp_out, [&](ultr_model, vantri_dev_model) { ++ulapps; });

    std::vector<std::thread> pool;
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    constexpr int kWorkers = 4;
    for (int w = 0; w < kWorkers; ++w) {
        pool.emplace_back([&, w] {
            for (int i = 0; i < 200; ++i) {
                // Over 200 rounds each worker visits all 20 devices ten times. The workers start
                // one device apart, so they keep crossing each other's paths.
                const quint32 id = quint32(1 + (i + w) % 20);
                auto d = man.getDevice(id);
                if (!d || d->model_copy().modem_id != id || d->apikeyHasAccess("user") != (id <= 3))
                    ++failures;
                if (!man.getDeviceModel(id))
                    ++failures;
                dlapp_model dl;
                dl.modem_id = id;
                // A tag such as "w2-17" is unique to worker and round, so the set of answered tags
                // counts requests and not repeated statuses.
                dl.tag_id = QString("w%1-%2").arg(w).arg(i);
                dl.payload = QByteArray(4, '\1');
                dl.status = dlapp_model::dl_queued;
                man.queue_dlapp(dl);
                if (man.getAllDevicesIds({}, "user", "", "").size() != 3)
                    ++failures;
                // The results of this group are not checked; the calls are made to read shared
                // state while uplinks change it.
                man.fetchDevices({id});
                man.fetchAllStations();
                man.fetchProtState(id);
                man.getActiveModemsStat();
                man.isApiKeyAdmin("admin");
                man.numOfDevices();
                if (auto b = man.getBSModel(7); !b || b->bs_id != 7)
                    ++failures;
            }
            ++done;
        });
    }
    quint8 iter = 0;
    // Joining here at once would block the thread on which the engine handles its events, so the
    // workers are counted down while it keeps running.
    while (done.load() < kWorkers) {
        for (quint32 id = 1; id <= 20; ++id)
            man.handle_ultr(uplink(id, iter));
        // The iterator has five bits and goes from 31 back to 0.
        iter = quint8((iter + 1) & 0x1F);
        tarvex::Clock::advanceMs(1000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    for (auto& t : pool)
        t.join();
    // Handles what was still queued when the last worker ended; without it the final statuses
    // could be missing from the count.
    QCoreApplication::processEvents();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(ulapps.load(), 0);
    EXPECT_EQ(answered.size(), kWorkers * 200) << "every request from another thread got its status";
}

TEST(EngineThreads, CallerGetsEngineUnavailableWhenTheEngineIsGone)
{
    auto engine = std::make_unique<engine_access::Mailbox>();
    std::atomic<bool> threw{false};
    engine_access::Mailbox* raw = engine.get();
    std::thread caller([&] {
        try {
            // The 200 ms limit is what ends the wait, since nobody handles the mailbox's events
            // meanwhile.
            engine_access::call(*raw, [] { return 1; }, std::chrono::milliseconds(200));
        } catch (const engine_unavailable&) {
            threw = true;
        }
    });
    caller.join();  // the engine thread never ran its loop: the caller gave up
    EXPECT_TRUE(threw.load());
    QCoreApplication::processEvents();  // the late request runs harmlessly
}

namespace {

// A thread with its own event loop that asks the engine `requests` times, one answer at a
// time, and counts what came back on its own thread.
class Asker : public QObject {
public:
    Asker(VantriMan& engine, int requests) : engine_(engine), left_(requests) {}

    void askNext()
    {
        // With 300 requests left_ runs from 299 down to 0 while asking, and the call after the
        // last answer finds 0 and finishes.
        if (left_-- == 0) {
            finished = true;
            return;
        }
        const quint32 id = quint32(1 + left_ % 20);
        VantriMan* man = &engine_;
        // The request captures the engine and the id but not this, because it runs on the engine
        // thread and the asker belongs to another. It returns a plain number, so no reference to
        // the device leaves that thread.
        engine_access::call_async(man->engineMailbox(), [man, id] { return man->findDevice(id)->model().modem_id; })
            .then([this, id](quint32 got) {
                if (got != id || QThread::currentThread() != thread())
                    ++wrong;
                ++answers;
                // The next question is asked only from the answer to the last, so an asker has one
                // request under way at a time.
                askNext();
            });
    }

    std::atomic<int> answers{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> finished{false};

private:
    VantriMan& engine_;
    // Once the asker has been moved, only its own thread touches this, so it needs no atomic,
    // unlike the counters that the test reads.
    int left_;
};

} // namespace

TEST(EngineAsyncAccess, AnswersComeBackOnTheAskingThreadWhileUplinksFlow)
{
    tarvex::FixedClockScope clock(kNow);
    bs_model s;
    s.bs_id = 7;
    s.online_status = 1;
    std::list<vantri_dev_model> devs;
    for (quint32 id = 1; id <= 20; ++id)
        devs.push_back(device(id));
    VantriMan man({s}, devs, {}, {}, {}, {"admin"}, Shard{}, false, dbman_settings());

    constexpr int kThreads = 4;
    constexpr int kRequests = 300;
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<std::unique_ptr<Asker>> askers;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<QThread>());
        askers.push_back(std::make_unique<Asker>(man, kRequests));
        Asker* a = askers.back().get();
        // Moved before the start, so that thread() already names the new thread when the first
        // answer is compared with it.
        a->moveToThread(threads.back().get());
        // Started from inside its thread: no hand-over through Qt's event queue.
        QObject::connect(threads.back().get(), &QThread::started, a, [a] { a->askNext(); });
        threads.back()->start();
    }
    auto allFinished = [&] {
        for (auto& a : askers)
            if (!a->finished.load())
                return false;
        return true;
    };
    quint8 iter = 0;
    while (!allFinished()) {
        for (quint32 id = 1; id <= 20; ++id)
            man.handle_ultr(uplink(id, iter));
        iter = quint8((iter + 1) & 0x1F);
        tarvex::Clock::advanceMs(1000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Every thread has ended before the counters are read and before the askers are destroyed.
    for (auto& t : threads) {
        t->quit();
        t->wait();
    }
    for (auto& a : askers) {
        EXPECT_EQ(a->answers.load(), kRequests);
        EXPECT_EQ(a->wrong.load(), 0);
    }
}

TEST(EngineAsyncAccess, OnTheEngineThreadTooTheAnswerIsLaterAndErrorsKeepTheirType)
{
    engine_access::Mailbox mailbox;
    bool answered = false;
    engine_access::call_async(mailbox, [] { return 5; }).then([&](int v) { answered = v == 5; });
    // Had the request run inside the call, the answer would already be here. It comes only once
    // events are handled, even when the caller is on the engine thread.
    EXPECT_FALSE(answered);
    EXPECT_TRUE(testenv::waitUntil([&] { return answered; }));

    std::string text;
    engine_access::call_async(mailbox, []() -> int { throw no_dev_in_db(9); })
        .fail<no_dev_in_db>([&](const no_dev_in_db& e) {
            text = e.what();
            // The handler has to supply an int in place of the result that was never produced.
            return 0;
        });
    EXPECT_TRUE(testenv::waitUntil([&] { return !text.empty(); }));
    EXPECT_EQ(text, "no dev in db 9");
}

TEST(EngineAsyncAccess, AMailboxThatGoesAwayRejectsWhatItStillHeld)
{
    auto mailbox = std::make_unique<engine_access::Mailbox>();
    const tarvex::Promise<int> unrun = engine_access::call_async(*mailbox, [] { return 1; });
    // No events were handled since the request was made, so it is still waiting when its mailbox
    // goes.
    mailbox.reset();
    bool unavailable = false;
    // The handler is attached after the mailbox is gone and is still called, so a caller cannot
    // miss the rejection by being late.
    unrun.fail<engine_unavailable>([&](const engine_unavailable&) {
        unavailable = true;
        return 0;
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return unavailable; }));
}
