#pragma once
// An observer list that holds its observers weakly, so that being registered
// never keeps an object alive, and hands out a snapshot to notify from, so
// that no lock is held while an observer runs (an observer may add or remove
// observers, or wait for threads that do). Expired entries are dropped
// whenever the list is touched.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace upnp {

template <class Observer>
class WeakObserverList {
public:
    // The number of live observers after the change.
    std::size_t add(const std::weak_ptr<Observer>& observer)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        dropExpired();
        mObservers.push_back(observer);
        return mObservers.size();
    }
    // Removes every entry of the observer.
    std::size_t remove(const Observer* observer)
    {
        std::lock_guard<std::mutex> guard(mMutex);
        std::erase_if(mObservers, [observer](const auto& entry) {
            const auto held = entry.lock();
            return !held || held.get() == observer;
        });
        return mObservers.size();
    }
    bool contains(const Observer* observer) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return std::any_of(mObservers.begin(), mObservers.end(), [observer](const auto& entry) {
            const auto held = entry.lock();
            return held && held.get() == observer;
        });
    }
    // The live observers in registration order, held for the caller's call.
    std::vector<std::shared_ptr<Observer>> snapshot()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        dropExpired();
        std::vector<std::shared_ptr<Observer>> held;
        for (const auto& entry : mObservers)
            if (auto observer = entry.lock())
                held.push_back(std::move(observer));
        return held;
    }

private:
    void dropExpired()
    {
        std::erase_if(mObservers, [](const auto& entry) { return entry.expired(); });
    }

    mutable std::mutex mMutex;  // guards mObservers; never held while an observer runs
    std::vector<std::weak_ptr<Observer>> mObservers;
};

}  // namespace upnp
