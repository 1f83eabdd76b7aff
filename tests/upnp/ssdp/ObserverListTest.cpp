// The observer list of the SSDP and socket core: whoever removes an observer
// may destroy it at once, even while another thread is notifying.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "upnp/ssdp/ObserverList.h"

namespace {

struct Probe {
    std::atomic<bool> inCall{false};
    std::atomic<bool> callEnded{false};
    int calls = 0;
};

TEST(ObserverList, RemoveWaitsForACallUnderWayOnAnotherThread) {
    upnp::ObserverList<Probe> list;
    Probe slow;
    list.Add(&slow);
    std::thread notifier([&] {
        list.ForEach([](Probe* probe) {
            probe->inCall = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            probe->callEnded = true;
        });
    });
    while (!slow.inCall) std::this_thread::yield();
    EXPECT_EQ(list.Remove(&slow), 0);
    // The observer could be destroyed here: its call is over.
    EXPECT_TRUE(slow.callEnded);
    notifier.join();
}

TEST(ObserverList, WalkSkipsObserversRemovedMeanwhileAndSelfRemovalDoesNotBlock) {
    upnp::ObserverList<Probe> list;
    Probe first, second, third;
    list.Add(&first);
    list.Add(&second);
    list.Add(&third);
    list.Add(&first);  // listed once, moved to the end
    std::vector<Probe*> called;
    list.ForEach([&](Probe* probe) {
        called.push_back(probe);
        if (probe == &second) {
            list.Remove(&second);  // from within its own call
            list.Remove(&third);   // not yet called in this walk
        }
    });
    EXPECT_EQ(called, (std::vector<Probe*>{&second, &first}));
    EXPECT_EQ(list.Snapshot(), (std::vector<Probe*>{&first}));
}

}  // namespace
