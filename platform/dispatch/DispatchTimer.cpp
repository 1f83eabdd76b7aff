#include "platform/dispatch/DispatchTimer.h"

#include <mutex>

#include <asio/steady_timer.hpp>

#include "platform/dispatch/IOContext.h"

namespace platform {

struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    DispatchQueue* queue;
    std::chrono::milliseconds interval;
    DispatchQueue::Work work;

    std::mutex mutex;  // guards running, generation and timer
    bool running = false;
    // Each start() begins a new generation; firings of an older one are dropped.
    unsigned long generation = 0;
    std::shared_ptr<asio::steady_timer> timer;

    void scheduleLocked(std::chrono::steady_clock::time_point when) {
        timer = std::make_shared<asio::steady_timer>(GlobalIOContext(), when);
        std::weak_ptr<State> weak = shared_from_this();
        unsigned long expected = generation;
        timer->async_wait([weak, expected, when](const std::error_code& error) {
            if (error) return;
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex);
            if (!self->running || self->generation != expected) return;
            self->queue->async([weak, expected] {
                auto state = weak.lock();
                if (!state) return;
                {
                    // Checked again here: cancel() may have come between the
                    // expiry and this item's turn on the queue.
                    std::lock_guard lock(state->mutex);
                    if (!state->running || state->generation != expected) return;
                }
                state->work();
            });
            // Fixed rate: the next firing is one interval after this one was due.
            self->scheduleLocked(when + self->interval);
        });
    }
};

DispatchTimer::DispatchTimer(DispatchQueue& queue, std::chrono::milliseconds interval, DispatchQueue::Work work)
    : _state(std::make_shared<State>()) {
    _state->queue = &queue;
    _state->interval = std::max(interval, std::chrono::milliseconds(1));
    _state->work = std::move(work);
}

// cancel() throws only when a mutex or the timer is broken, and ending the
// program then is right.
DispatchTimer::~DispatchTimer() { cancel(); }  // NOLINT(bugprone-exception-escape)

void DispatchTimer::start() {
    std::lock_guard lock(_state->mutex);
    if (_state->running) return;
    _state->running = true;
    ++_state->generation;
    _state->scheduleLocked(std::chrono::steady_clock::now() + _state->interval);
}

void DispatchTimer::cancel() {
    std::lock_guard lock(_state->mutex);
    _state->running = false;
    ++_state->generation;
    if (_state->timer) {
        _state->timer->cancel();
        _state->timer.reset();
    }
}

bool DispatchTimer::isRunning() const {
    std::lock_guard lock(_state->mutex);
    return _state->running;
}

}  // namespace platform
