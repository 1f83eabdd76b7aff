#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dispatch/DispatchGroup.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTimer.h"

namespace {

using namespace std::chrono_literals;
using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::DispatchTimer;

class Dispatch : public testing::Test {
protected:
    void SetUp() override { platform::SetMainThread(); }
};

TEST_F(Dispatch, SerialQueueRunsItemsOneAtATimeInOrder) {
    auto queue = DispatchQueue::makeSerial("test.serial");
    std::vector<int> order;  // touched only by the queue's items
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    DispatchGroup group;
    for (int i = 0; i < 200; ++i) {
        group.async(*queue, [&, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            EXPECT_TRUE(queue->isCurrent());
            inside.fetch_sub(1);
        });
    }
    ASSERT_TRUE(group.wait(5s));
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(queue->isCurrent());
}

TEST_F(Dispatch, SyncReturnsAfterTheWorkAndRunsInPlaceOnItsOwnQueue) {
    auto queue = DispatchQueue::makeSerial("test.sync");
    int value = 0;
    queue->sync([&] {
        value = 1;
        queue->sync([&] { value = 2; });  // would wait for itself without the in-place rule
    });
    EXPECT_EQ(value, 2);
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("passed back"); }), std::runtime_error);
}

TEST_F(Dispatch, AfterWaitsForTheDelay) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration elapsed{};
    DispatchQueue::global().after(80ms, [&] {
        elapsed = std::chrono::steady_clock::now() - start;
        done = true;
    });
    DispatchQueue::global().async([] {});  // unrelated work does not release it early
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done);
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return done.load(); }, 5000ms));
    EXPECT_GE(elapsed, 80ms);
}

TEST_F(Dispatch, MainQueueWorkRunsOnlyWhenPumpedOnTheMainThread) {
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i) {
            DispatchQueue::main().async([&, i] {
                order.push_back(i);
                ranOn = std::this_thread::get_id();
                EXPECT_TRUE(DispatchQueue::main().isCurrent());
            });
        }
        EXPECT_FALSE(platform::IsMainThread());
    });
    producer.join();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(platform::PumpMainQueue(), 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    bool delayed = false;
    DispatchQueue::main().after(20ms, [&] { delayed = true; });
    EXPECT_TRUE(platform::RunMainQueueUntil([&] { return delayed; }, 5000ms));
    EXPECT_FALSE(platform::RunMainQueueUntil([] { return false; }, 20ms));
}

TEST_F(Dispatch, GroupWaitAndNotify) {
    DispatchGroup group;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        group.async(DispatchQueue::global(), [&] {
            std::this_thread::sleep_for(10ms);
            ++finished;
        });
    }
    bool notified = false;
    int finishedWhenNotified = -1;
    group.notify(DispatchQueue::main(), [&] {
        notified = true;
        finishedWhenNotified = finished.load();
    });
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return notified; }, 5000ms));
    EXPECT_EQ(finishedWhenNotified, 8);
    EXPECT_TRUE(group.wait(0ms));

    group.enter();
    EXPECT_FALSE(group.wait(30ms));
    std::thread([&] { group.leave(); }).detach();
    EXPECT_TRUE(group.wait(5000ms));
    group.leave();  // unbalanced: ignored, the group stays usable
    group.enter();
    EXPECT_FALSE(group.wait(0ms));
    group.leave();
}

TEST_F(Dispatch, GroupLeavesEvenWhenTheWorkThrows) {
    DispatchGroup group;
    group.async(DispatchQueue::global(), [] { throw std::runtime_error("work failed"); });
    EXPECT_TRUE(group.wait(5000ms));
}

TEST_F(Dispatch, TimerRepeatsAndStopsOnCancel) {
    std::atomic<int> firings{0};
    auto queue = DispatchQueue::makeSerial("test.timer");
    DispatchTimer timer(*queue, 10ms, [&] { ++firings; });
    EXPECT_FALSE(timer.isRunning());
    timer.start();
    EXPECT_TRUE(timer.isRunning());
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return firings >= 3; }, 5000ms));
    timer.cancel();
    queue->sync([] {});  // a firing already queued has had its turn
    int afterCancel = firings;
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(firings, afterCancel);
    EXPECT_FALSE(timer.isRunning());

    timer.start();  // restartable
    ASSERT_TRUE(platform::RunMainQueueUntil([&] { return firings > afterCancel; }, 5000ms));
}

// The timer's queue is held while the timer expires (however late the test
// thread runs on a busy machine): its firings wait there, and the timer is
// destroyed before any of them has its turn.
TEST_F(Dispatch, TimerDestroyedBeforeItsFiringDoesNothing) {
    std::atomic<bool> fired{false};
    auto queue = DispatchQueue::makeSerial("test.timer");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue->async([released] { released.wait(); });
    {
        DispatchTimer timer(*queue, 20ms, [&] { fired = true; });
        timer.start();
        std::this_thread::sleep_for(60ms);
    }
    release.set_value();
    queue->sync([] {});  // every firing queued meanwhile has had its turn
    EXPECT_FALSE(fired);
}

TEST_F(Dispatch, BoundExecutorReceivesPendingAndLaterWork) {
    // Last in this file: the binding lasts for the process.
    std::vector<int> order;
    DispatchQueue::main().async([&] { order.push_back(1); });
    std::vector<DispatchQueue::Work> handedOver;
    platform::SetMainQueueExecutor([&](DispatchQueue::Work work) { handedOver.push_back(std::move(work)); });
    DispatchQueue::main().async([&] { order.push_back(2); });
    ASSERT_EQ(handedOver.size(), 2u);
    for (auto& work : handedOver) work();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(platform::PumpMainQueue(), 0u);
}

TEST(DispatchPool, GrowsWhenBlockedWorkStarvesQueuedWork) {
    // Every item waits until all have started: with a fixed pool of one thread
    // per core this never ends.
    DispatchQueue::global().sync([] {});
    const std::size_t threads = platform::GlobalQueueThreadCountForTesting();
    const std::ptrdiff_t items = static_cast<std::ptrdiff_t>(threads) + 2;
    std::latch allStarted(items);
    DispatchGroup group;
    for (std::ptrdiff_t i = 0; i < items; ++i) {
        group.async(DispatchQueue::global(), [&] { allStarted.arrive_and_wait(); });
    }
    ASSERT_TRUE(group.wait(20s));
    EXPECT_GE(platform::GlobalQueueThreadCountForTesting(), threads + 2);
}

// Long computations keep every thread busy with nothing starting for longer
// than the watch waits; more threads would only hold more work (and memory)
// at once on the same cores.
TEST(DispatchPool, DoesNotGrowWhileEveryThreadComputes) {
    DispatchQueue::global().sync([] {});
    const std::size_t threads = platform::GlobalQueueThreadCountForTesting();
    DispatchGroup group;
    std::atomic<std::uint64_t> sink{0};
    for (std::size_t i = 0; i < threads * 2; ++i) {
        group.async(DispatchQueue::global(), [&] {
            const auto end = std::chrono::steady_clock::now() + 800ms;
            std::uint64_t value = 1;
            while (std::chrono::steady_clock::now() < end) {
                for (int k = 0; k < 1000; ++k) value = value * 6364136223846793005u + 1442695040888963407u;
            }
            sink += value;
        });
    }
    ASSERT_TRUE(group.wait(30s));
    EXPECT_EQ(platform::GlobalQueueThreadCountForTesting(), threads);
}

TEST(DispatchPool, SyncOntoASerialQueueFromEveryPoolThreadCompletes) {
    DispatchQueue::global().sync([] {});
    auto serial = DispatchQueue::makeSerial("test.starved");
    const auto items = platform::GlobalQueueThreadCountForTesting() + 1;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> release{false};
    DispatchGroup group;
    for (std::size_t i = 0; i < items; ++i) {
        group.async(DispatchQueue::global(), [&] {
            while (!release) std::this_thread::sleep_for(1ms);  // hold every thread
            serial->sync([&] { ++done; });
        });
    }
    std::this_thread::sleep_for(20ms);
    release = true;
    ASSERT_TRUE(group.wait(20s));
    EXPECT_EQ(done, items);
}

// Name and voluntary context switches of each thread of this process.
std::vector<std::pair<std::string, long>> ThreadSwitches() {
    std::vector<std::pair<std::string, long>> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream status(task.path() / "status");
        long switches = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stol(line.substr(24));
        }
        threads.emplace_back(name, switches);
    }
    return threads;
}

long SwitchesOf(const std::string& name) {
    long total = 0;
    for (const auto& [thread, switches] : ThreadSwitches()) {
        if (thread == name) total += switches;
    }
    return total;
}

// An idle pool costs no wake-ups: its threads and its starvation watch sleep
// until there is work, and top -H shows each by its name.
TEST(DispatchPool, AnIdlePoolWakesNobodyAndItsThreadsAreNamed) {
    std::latch ran(1);
    DispatchQueue::global().async([&] { ran.count_down(); });
    ran.wait();
    std::size_t pool = 0, watch = 0;
    for (const auto& [name, switches] : ThreadSwitches()) {
        pool += name == "dispatch";
        watch += name == "dispatch-watch";
    }
    EXPECT_EQ(pool, platform::GlobalQueueThreadCountForTesting());
    EXPECT_EQ(watch, 1u);
    auto wakeUps = [] { return SwitchesOf("dispatch") + SwitchesOf("dispatch-watch"); };
    // Going to sleep counts as a switch too: first let the item's thread (on
    // a busy machine, a late one) settle, then count over a quiet interval.
    // A watch that looked every 50 ms would wake a dozen times in it.
    long before = wakeUps();
    for (int settled = 0; settled < 50; ++settled) {
        std::this_thread::sleep_for(100ms);
        const long now = wakeUps();
        if (now == before) break;
        before = now;
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(wakeUps() - before, 0) << "idle pool threads or their watch woke up";
}

TEST(DispatchShutdown, GlobalPoolStopsAndRestartsOnNextUse) {
    platform::ShutdownGlobalQueueForTesting();
    DispatchGroup group;
    std::atomic<bool> ran{false};
    group.async(DispatchQueue::global(), [&] { ran = true; });
    EXPECT_TRUE(group.wait(5000ms));
    EXPECT_TRUE(ran);
    platform::ShutdownGlobalQueueForTesting();
}

}  // namespace
