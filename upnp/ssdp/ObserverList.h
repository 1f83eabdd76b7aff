#pragma once
// A guarded list of observers (not owned). Adding an observer that is listed
// already moves it to the end, so no observer is told twice; notifying threads
// call a snapshot, never the list under its lock.
#include <algorithm>
#include <mutex>
#include <vector>

namespace upnp {

template <class Observer>
class ObserverList {
public:
    // The number of observers after the change.
    int Add(Observer* observer) {
        std::lock_guard<std::mutex> guard(mMutex);
        std::erase(mObservers, observer);
        mObservers.push_back(observer);
        return static_cast<int>(mObservers.size());
    }
    int Remove(Observer* observer) {
        std::lock_guard<std::mutex> guard(mMutex);
        std::erase(mObservers, observer);
        return static_cast<int>(mObservers.size());
    }
    std::vector<Observer*> Snapshot() const {
        std::lock_guard<std::mutex> guard(mMutex);
        return mObservers;
    }

private:
    mutable std::mutex mMutex;  // guards mObservers
    std::vector<Observer*> mObservers;
};

}  // namespace upnp
