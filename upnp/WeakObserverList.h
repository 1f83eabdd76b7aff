#pragma once
// An observer list that holds its observers weakly, so that being registered
// never keeps an object alive, on the system's one observer list
// (platform/core/ObserverList.h) and under its rule: no lock is held while an
// observer runs (an observer may add or remove observers, or wait for threads
// that do), and remove waits for a call to the removed observer under way on
// another thread, never for one on its own thread. Expired entries are
// dropped whenever the list is touched.
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/core/ObserverList.h"

namespace upnp {

template <class Observer>
class WeakObserverList {
public:
    // The number of live observers after the change.
    std::size_t add(const std::weak_ptr<Observer>& observer) {
        mList.addDropping(observer, [](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
        return mList.size();
    }
    // Adds the observer unless it is listed already (a second registration
    // changes nothing); expired entries go first.
    std::size_t addOnce(const std::weak_ptr<Observer>& observer) {
        const auto added = observer.lock();
        mList.prune([](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
        if (added)
            mList.addUnless(observer, [&](const std::weak_ptr<Observer>& entry) { return entry.lock() == added; });
        return mList.size();
    }
    // Removes every entry of the observer.
    std::size_t remove(const Observer* observer) {
        return mList.removeIf([observer](const std::weak_ptr<Observer>& entry) {
            const auto held = entry.lock();
            return !held || held.get() == observer;
        });
    }
    bool contains(const Observer* observer) const {
        return mList.any([observer](const std::weak_ptr<Observer>& entry) {
            const auto held = entry.lock();
            return held && held.get() == observer;
        });
    }
    // The live observers in registration order, held for the caller's use.
    std::vector<std::shared_ptr<Observer>> snapshot() {
        mList.prune([](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
        std::vector<std::shared_ptr<Observer>> held;
        for (const auto& entry : mList.handles())
            if (auto observer = entry.lock()) held.push_back(std::move(observer));
        return held;
    }
    // Calls `call` with every live observer, held for the call, in
    // registration order, skipping those removed meanwhile.
    template <class Function>
    void forEach(Function&& call) {
        mList.prune([](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
        mList.forEach([&call](const std::weak_ptr<Observer>& entry) {
            if (const auto observer = entry.lock()) call(observer);
        });
    }

private:
    platform::ObserverList<std::weak_ptr<Observer>> mList;
};

}  // namespace upnp
