// The one removal rule, on every front the system's observer lists show: a
// value's observers (tokens) and the UPnP layer's weakly held observers.
// Whoever removes an observer may destroy what it refers to at once, even
// while another thread is notifying; an observer that removes itself from
// within its own call does not deadlock and is not called again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/core/Observable.h"
#include "upnp/WeakObserverList.h"

namespace {

using namespace std::chrono_literals;

struct Listener {
    virtual ~Listener() = default;
    virtual void heard() = 0;
};

struct SlowListener : Listener {
    std::atomic<bool> inCall{false};
    std::atomic<bool> callEnded{false};
    void heard() override {
        inCall = true;
        std::this_thread::sleep_for(150ms);
        callEnded = true;
    }
};

// One front of the rule: how to register, notify from another thread and remove.
struct Front {
    const char* name;
    std::function<void(SlowListener& listener, std::atomic<bool>& removedAfterCall)> run;
};

void removeWhileCalled(const std::function<void()>& notify, const std::function<void()>& remove, SlowListener& listener,
                       std::atomic<bool>& removedAfterCall) {
    std::thread notifier(notify);
    while (!listener.inCall) std::this_thread::yield();
    remove();
    removedAfterCall = listener.callEnded.load();
    notifier.join();
}

TEST(ObserverListRule, RemovalWaitsForACallUnderWayOnAnotherThread) {
    const Front fronts[] = {
        {"Observable",
         [](SlowListener& listener, std::atomic<bool>& removedAfterCall) {
             platform::Observable<int> value;
             const auto token = value.addObserver([&listener](const int&) { listener.heard(); });
             removeWhileCalled([&] { value.set(1); }, [&] { value.removeObserver(token); }, listener, removedAfterCall);
             EXPECT_EQ(value.observerCount(), 0u);
         }},
        {"WeakObserverList",
         [](SlowListener& listener, std::atomic<bool>& removedAfterCall) {
             upnp::WeakObserverList<Listener> list;
             auto owner = std::make_shared<int>(0);
             std::shared_ptr<Listener> alias(owner, &listener);  // not owned by the list
             list.add(alias);
             removeWhileCalled([&] { list.forEach([](const std::shared_ptr<Listener>& l) { l->heard(); }); },
                               [&] { list.remove(&listener); }, listener, removedAfterCall);
             EXPECT_FALSE(list.contains(&listener));
         }},
    };
    for (const auto& front : fronts) {
        SlowListener listener;
        std::atomic<bool> removedAfterCall{false};
        front.run(listener, removedAfterCall);
        EXPECT_TRUE(removedAfterCall) << front.name << ": removal returned while the call was still running";
    }
}

TEST(ObserverListRule, SelfRemovalFromWithinTheCallDoesNotBlock) {
    platform::Observable<int> value;
    int calls = 0;
    platform::Observable<int>::Token token = 0;
    token = value.addObserver([&](const int&) {
        ++calls;
        value.removeObserver(token);  // from within its own call, on the notifying thread
    });
    int laterCalls = 0;
    value.addObserver([&](const int&) { ++laterCalls; });
    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(laterCalls, 2);
    EXPECT_EQ(value.observerCount(), 1u);
}

TEST(ObserverListRule, ObserverRemovedDuringAWalkIsNotCalledLater) {
    platform::ObserverList<std::function<void()>> list;
    int second = 0;
    platform::ObserverList<std::function<void()>>::Id secondId = 0;
    list.add([&] { list.remove(secondId); });
    secondId = list.add([&] { ++second; });
    list.forEach([](const std::function<void()>& call) { call(); });
    EXPECT_EQ(second, 0);
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
