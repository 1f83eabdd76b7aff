#pragma once
// A value that tells its observers when it is set. Observers are called on the
// setting thread, without the value's lock, under the rule of ObserverList: an
// observer may add or remove observers or read the value without deadlock, and
// removeObserver waits for a call to that observer under way on another
// thread (never for one on its own thread), so that what the observer refers
// to may go once it returns.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/core/ObserverList.h"

namespace platform {

template <class T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;
    using Token = std::uint64_t;

    Observable() = default;
    explicit Observable(T initial) : _value(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    T get() const {
        std::lock_guard lock(_mutex);
        return _value;
    }

    // Stores the value and tells every observer, also when it is unchanged.
    void set(T value) {
        {
            std::lock_guard lock(_mutex);
            _value = value;
        }
        _observers.forEach([&value](const Observer& observer) { observer(value); });
    }

    Token addObserver(Observer observer) { return _observers.add(std::move(observer)); }

    void removeObserver(Token token) { _observers.remove(token); }

    std::size_t observerCount() const { return _observers.size(); }

private:
    mutable std::mutex _mutex;  // guards _value
    T _value{};
    ObserverList<Observer> _observers;
};

}  // namespace platform
