#pragma once
// A guarded list of observers (not owned). Adding an observer that is listed
// already moves it to the end, so no observer is told twice. Observers are
// called without the list's lock held, from a snapshot; an observer removed
// meanwhile is skipped, and Remove waits for a call to the removed observer
// that is running on another thread, so that whoever removes an observer may
// destroy it at once.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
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
    // Removes the observer; a call to it under way on another thread is
    // waited for (a call on this thread, from within the observer, is not).
    int Remove(Observer* observer) {
        std::unique_lock<std::mutex> lock(mMutex);
        std::erase(mObservers, observer);
        const auto self = std::this_thread::get_id();
        mCallEnded.wait(lock, [&] {
            return std::none_of(mCalls.begin(), mCalls.end(),
                                [&](const Call& call) { return call.observer == observer && call.thread != self; });
        });
        return static_cast<int>(mObservers.size());
    }
    std::vector<Observer*> Snapshot() const {
        std::lock_guard<std::mutex> guard(mMutex);
        return mObservers;
    }
    // Calls `call` with every observer, in list order, as the list stood when
    // the walk began, less those removed since.
    template <class Function>
    void ForEach(Function&& call) {
        const auto self = std::this_thread::get_id();
        for (Observer* observer : Snapshot()) {
            {
                std::lock_guard<std::mutex> guard(mMutex);
                if (std::find(mObservers.begin(), mObservers.end(), observer) == mObservers.end()) continue;
                mCalls.push_back({observer, self});
            }
            struct EndOfCall {
                ObserverList* list;
                Observer* observer;
                std::thread::id thread;
                ~EndOfCall() {
                    {
                        std::lock_guard<std::mutex> guard(list->mMutex);
                        const auto found = std::find_if(list->mCalls.begin(), list->mCalls.end(), [&](const auto& c) {
                            return c.observer == observer && c.thread == thread;
                        });
                        if (found != list->mCalls.end()) list->mCalls.erase(found);
                    }
                    list->mCallEnded.notify_all();
                }
            } end{this, observer, self};
            call(observer);
        }
    }

private:
    struct Call {
        Observer* observer;
        std::thread::id thread;
    };
    // Guards mObservers and mCalls.
    mutable std::mutex mMutex;
    std::condition_variable mCallEnded;
    std::vector<Observer*> mObservers;
    // Calls under way: which observer, on which thread.
    std::vector<Call> mCalls;
};

}  // namespace upnp
