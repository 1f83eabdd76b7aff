#pragma once
// A list of observers (not owned) of the SSDP and socket layers, on the
// system's one observer list (platform/core/ObserverList.h) and under its
// rule: calls go out without the list's lock, from a snapshot, skipping
// observers removed meanwhile; Remove waits for a call to the removed observer
// under way on another thread (not for one on its own thread), so that whoever
// removes an observer may destroy it at once. Adding an observer that is
// listed already moves it to the end, so no observer is told twice.
#include <vector>

#include "platform/core/ObserverList.h"

namespace upnp {

template <class Observer>
class ObserverList {
public:
    // The number of observers after the change.
    int Add(Observer* observer) {
        mList.addDropping(observer, [observer](Observer* listed) { return listed == observer; });
        return static_cast<int>(mList.size());
    }
    int Remove(Observer* observer) {
        return static_cast<int>(mList.removeIf([observer](Observer* listed) { return listed == observer; }));
    }
    std::vector<Observer*> Snapshot() const { return mList.handles(); }
    // Calls `call` with every observer, in list order, as the list stood when
    // the walk began, less those removed since.
    template <class Function>
    void ForEach(Function&& call) {
        mList.forEach([&call](Observer* observer) { call(observer); });
    }

private:
    platform::ObserverList<Observer*> mList;
};

}  // namespace upnp
