#pragma once
// A value that tells its observers when it is set. Observers are called on the
// setting thread, after the lock is released, from a snapshot of the list, so an
// observer may add or remove observers or read the value without deadlock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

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
        std::vector<Observer> snapshot;
        {
            std::lock_guard lock(_mutex);
            _value = value;
            snapshot.reserve(_observers.size());
            for (auto& entry : _observers) snapshot.push_back(entry.second);
        }
        for (auto& observer : snapshot) observer(value);
    }

    Token addObserver(Observer observer) {
        std::lock_guard lock(_mutex);
        Token token = ++_nextToken;
        _observers.emplace_back(token, std::move(observer));
        return token;
    }

    void removeObserver(Token token) {
        std::lock_guard lock(_mutex);
        std::erase_if(_observers, [token](const auto& entry) { return entry.first == token; });
    }

    std::size_t observerCount() const {
        std::lock_guard lock(_mutex);
        return _observers.size();
    }

private:
    mutable std::mutex _mutex;  // guards _value, _observers and _nextToken
    T _value{};
    std::vector<std::pair<Token, Observer>> _observers;
    Token _nextToken = 0;
};

}  // namespace platform
