#pragma once
// The one observer list of the system. Every list of observers (values that
// tell their observers, servers and databases with listeners, weakly held
// UPnP observers) is this one, with one rule:
//
// - Calls go out in registration order, without the list's lock held, from a
//   snapshot taken when the walk begins; an observer may add or remove
//   observers, or read what it observes, from within its call.
// - An observer removed while a walk is under way is not called afterwards.
// - Removal waits for calls to the removed observer that are under way on
//   other threads, so that whoever removes an observer may destroy it at
//   once; it never waits for a call on its own thread, so an observer that
//   removes itself from within its own call does not deadlock.
//
// Whoever removes an observer must therefore not hold a lock that the
// observer's call takes.
//
// Handle is how an entry is held: a plain pointer (not owned), a weak
// pointer, or a function. Each entry gets an id of its own.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

template <class Handle>
class ObserverList {
public:
    using Id = std::uint64_t;

    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    // Appends an entry; its id, never 0, is never given again by this list.
    Id add(Handle handle) {
        std::lock_guard lock(_mutex);
        return appendLocked(std::move(handle));
    }

    // Appends an entry after dropping, without waiting, the entries `drop`
    // picks (expired ones; an earlier entry of the same observer, which so
    // moves to the end), all under one lock.
    template <class Predicate>
    Id addDropping(Handle handle, Predicate&& drop) {
        std::lock_guard lock(_mutex);
        std::erase_if(_entries, [&](const Entry& entry) { return drop(entry.handle); });
        return appendLocked(std::move(handle));
    }

    // Appends an entry unless `listed` picks one already; 0 when it did not.
    template <class Predicate>
    Id addUnless(Handle handle, Predicate&& listed) {
        std::lock_guard lock(_mutex);
        if (std::any_of(_entries.begin(), _entries.end(), [&](const Entry& entry) { return listed(entry.handle); }))
            return 0;
        return appendLocked(std::move(handle));
    }

    // Removes the entries `matches` picks and waits for their calls under way
    // on other threads. Returns the number of entries left.
    template <class Predicate>
    std::size_t removeIf(Predicate&& matches) {
        std::unique_lock lock(_mutex);
        std::vector<Id> removed;
        std::erase_if(_entries, [&](const Entry& entry) {
            if (!matches(entry.handle)) return false;
            removed.push_back(entry.id);
            return true;
        });
        waitForCallsEnded(lock, removed);
        return _entries.size();
    }

    // Removes the entry with this id (see removeIf).
    std::size_t remove(Id id) {
        std::unique_lock lock(_mutex);
        std::erase_if(_entries, [id](const Entry& entry) { return entry.id == id; });
        waitForCallsEnded(lock, {id});
        return _entries.size();
    }

    // Drops the entries `matches` picks without waiting for anything: for
    // entries no call can reach any more (an expired weak pointer), and for
    // moving an entry within the list.
    template <class Predicate>
    std::size_t prune(Predicate&& matches) {
        std::lock_guard lock(_mutex);
        std::erase_if(_entries, [&](const Entry& entry) { return matches(entry.handle); });
        return _entries.size();
    }

    template <class Predicate>
    bool any(Predicate&& matches) const {
        std::lock_guard lock(_mutex);
        return std::any_of(_entries.begin(), _entries.end(), [&](const Entry& entry) { return matches(entry.handle); });
    }

    std::size_t size() const {
        std::lock_guard lock(_mutex);
        return _entries.size();
    }

    // The handles in registration order.
    std::vector<Handle> handles() const {
        std::lock_guard lock(_mutex);
        std::vector<Handle> result;
        result.reserve(_entries.size());
        for (const Entry& entry : _entries) result.push_back(entry.handle);
        return result;
    }

    // Calls `call` with the handle of every entry listed when the walk began
    // and still listed when its turn comes, in registration order.
    template <class Function>
    void forEach(Function&& call) {
        std::vector<Entry> snapshot;
        {
            std::lock_guard lock(_mutex);
            snapshot = _entries;
        }
        const auto self = std::this_thread::get_id();
        for (Entry& entry : snapshot) {
            {
                std::lock_guard lock(_mutex);
                const bool listed = std::any_of(_entries.begin(), _entries.end(),
                                                [&](const Entry& current) { return current.id == entry.id; });
                if (!listed) continue;
                _calls.push_back({entry.id, self});
            }
            const CallEnd end{this, entry.id, self};
            call(entry.handle);
        }
    }

private:
    struct Entry {
        Id id;
        Handle handle;
    };
    struct Call {
        Id id;
        std::thread::id thread;
    };
    // Ends the record of one call, also when the call throws.
    struct CallEnd {
        ObserverList* list;
        Id id;
        std::thread::id thread;
        ~CallEnd() {
            {
                std::lock_guard lock(list->_mutex);
                const auto found = std::find_if(list->_calls.begin(), list->_calls.end(), [&](const Call& call) {
                    return call.id == id && call.thread == thread;
                });
                if (found != list->_calls.end()) list->_calls.erase(found);
            }
            list->_callEnded.notify_all();
        }
    };

    Id appendLocked(Handle handle) {
        const Id id = ++_lastId;
        _entries.push_back({id, std::move(handle)});
        return id;
    }

    // Waits until no call to these entries is under way on another thread.
    void waitForCallsEnded(std::unique_lock<std::mutex>& lock, const std::vector<Id>& removed) {
        const auto self = std::this_thread::get_id();
        _callEnded.wait(lock, [&] {
            return std::none_of(_calls.begin(), _calls.end(), [&](const Call& call) {
                return call.thread != self && std::find(removed.begin(), removed.end(), call.id) != removed.end();
            });
        });
    }

    mutable std::mutex _mutex;  // guards _entries, _calls and _lastId; never held during a call
    std::condition_variable _callEnded;
    std::vector<Entry> _entries;
    // Calls under way: to which entry, on which thread.
    std::vector<Call> _calls;
    Id _lastId = 0;
};

}  // namespace platform
