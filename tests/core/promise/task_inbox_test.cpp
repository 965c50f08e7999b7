// The inbox that hands work to one thread's event loop: every accepted task runs or is handed
// back by close(), never both; after close() a post is refused and touches no descriptor,
// not even one the system has since given out again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <functional>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "task_inbox.h"
#include "test_env.h"

using tarvex::task_inbox;

TEST(TaskInbox, PostedTasksRunInOrderOnTheWatchingLoop)
{
    task_inbox inbox;
    QObject owner;
    QSocketNotifier* notifier = inbox.watch(&owner);
    std::vector<int> ran;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(inbox.post([&ran, i] { ran.push_back(i); }));
    });
    poster.join();
    EXPECT_TRUE(testenv::waitUntil([&] { return ran.size() == 3; }, 5000));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    delete notifier;
}

// Only a post to an empty queue wakes the loop: tasks posted while the loop drains, from
// another thread or from a running task, must still run, none waiting for a wake-up that never
// comes.
TEST(TaskInbox, TasksPostedWhileTheLoopDrainsAllRun)
{
    constexpr int kFromPoster = 20000;
    task_inbox inbox;
    QObject owner;
    QSocketNotifier* notifier = inbox.watch(&owner);
    std::atomic<int> ran{0};
    int chained = 0;
    std::function<void()> chain = [&] {
        if (++chained < 100)
            inbox.post(chain);
    };
    inbox.post(chain);
    std::thread poster([&] {
        for (int i = 0; i < kFromPoster; ++i) {
            inbox.post([&ran] { ++ran; });
            if (i % 512 == 0)
                std::this_thread::yield();
        }
    });
    EXPECT_TRUE(testenv::waitUntil([&] { return ran.load() == kFromPoster && chained == 100; }, 10000))
        << ran.load() << " of " << kFromPoster << " posted tasks ran, " << chained << " of 100 chained ones";
    poster.join();
    delete notifier;
}

TEST(TaskInbox, CloseHandsBackWhatWaitedAndRefusesLaterPosts)
{
    task_inbox inbox;
    int ran = 0;
    inbox.post([&ran] { ++ran; });
    inbox.post([&ran] { ++ran; });
    EXPECT_EQ(inbox.close().size(), 2u);
    EXPECT_FALSE(inbox.post([&ran] { ++ran; }));
    inbox.run_posted();
    EXPECT_EQ(ran, 0);
}

TEST(TaskInbox, APostAfterCloseLeavesADescriptorReusedMeanwhileAlone)
{
    task_inbox inbox;
    inbox.close();
    // The system hands out the lowest free number: most likely the inbox's old one.
    const int reused = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(reused, 0);
    EXPECT_FALSE(inbox.post([] {}));
    uint64_t count = 0;
    EXPECT_EQ(::read(reused, &count, sizeof count), -1) << "the refused post wrote " << count;
    ::close(reused);
}

TEST(TaskInbox, PostsRacingWithCloseAreEitherRunOrHandedBack)
{
    constexpr int kPosters = 4, kEach = 2000;
    task_inbox inbox;
    std::atomic<int> accepted{0}, ran{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                if (inbox.post([&ran] { ++ran; }))
                    ++accepted;
        });
    go = true;
    inbox.run_posted();
    const size_t handedBack = inbox.close().size();
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(accepted.load(), ran.load() + static_cast<int>(handedBack));
}
