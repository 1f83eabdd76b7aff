#include "platform/dispatch/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/core/Log.h"
#include "platform/dispatch/IOContext.h"

namespace platform {
namespace {

thread_local bool tIsPoolThread = false;

// A work item must not take the pool thread (or the main loop) down with it.
void runGuarded(const DispatchQueue::Work& work, const std::string& label) {
    try {
        work();
    } catch (const std::exception& exception) {
        LogF("Uncaught exception in work on queue %s: %s", label.c_str(), exception.what());
    } catch (...) {
        LogF("Uncaught exception in work on queue %s", label.c_str());
    }
}

class Pool {
public:
    asio::io_context& context() {
        if (!_running.load(std::memory_order_acquire)) start();
        return _context;
    }

    void shutdown() {
        std::lock_guard lock(_mutex);
        if (!_running.load()) return;
        _guard.reset();
        _context.stop();
        for (auto& thread : _threads) thread.join();
        _threads.clear();
        _context.restart();
        _running.store(false, std::memory_order_release);
    }

    ~Pool() { shutdown(); }

private:
    void start() {
        std::lock_guard lock(_mutex);
        if (_running.load()) return;
        _guard.emplace(asio::make_work_guard(_context));
        unsigned count = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            _threads.emplace_back([this] {
                tIsPoolThread = true;
                for (;;) {
                    try {
                        _context.run();
                        return;
                    } catch (...) {
                        Log("Uncaught exception on the global queue's thread pool");
                    }
                }
            });
        }
        _running.store(true, std::memory_order_release);
    }

    std::mutex _mutex;  // guards starting and stopping (_guard, _threads)
    std::atomic<bool> _running{false};
    asio::io_context _context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _guard;
    std::vector<std::thread> _threads;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

// Delayed work waits on a pool timer, then goes to its queue like any other item.
void scheduleAfter(DispatchQueue& queue, DispatchQueue::Duration delay, DispatchQueue::Work work) {
    auto timer = std::make_shared<asio::steady_timer>(pool().context(), delay);
    timer->async_wait([timer, &queue, work = std::move(work)](const std::error_code& error) mutable {
        if (!error) queue.async(std::move(work));
    });
}

class GlobalQueue final : public DispatchQueue {
public:
    void async(Work work) override {
        asio::post(pool().context(), [work = std::move(work), this] { runGuarded(work, _label); });
    }
    void after(Duration delay, Work work) override { scheduleAfter(*this, delay, std::move(work)); }
    bool isCurrent() const override { return tIsPoolThread; }
    const std::string& label() const override { return _label; }

private:
    const std::string _label = "global";
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(std::string label) : _label(std::move(label)), _strand(asio::make_strand(pool().context())) {}

    void async(Work work) override {
        // The item keeps the queue alive until it has run.
        asio::post(_strand, [self = shared_from_this(), work = std::move(work)] { runGuarded(work, self->_label); });
    }
    void after(Duration delay, Work work) override {
        auto timer = std::make_shared<asio::steady_timer>(pool().context(), delay);
        timer->async_wait([timer, self = shared_from_this(), work = std::move(work)](const std::error_code& error) mutable {
            if (!error) self->async(std::move(work));
        });
    }
    bool isCurrent() const override { return _strand.running_in_this_thread(); }
    const std::string& label() const override { return _label; }

private:
    const std::string _label;
    asio::strand<asio::io_context::executor_type> _strand;
};

std::atomic<std::thread::id> gMainThread{};

class MainQueue final : public DispatchQueue {
public:
    void async(Work work) override {
        std::lock_guard lock(_mutex);
        // Posting under the lock keeps the items in the order they were queued,
        // also across the moment the executor is bound.
        if (_post) {
            _post(std::move(work));
            return;
        }
        _pending.push_back(std::move(work));
        _arrived.notify_all();
    }
    void after(Duration delay, Work work) override { scheduleAfter(*this, delay, std::move(work)); }
    bool isCurrent() const override { return IsMainThread(); }
    const std::string& label() const override { return _label; }

    void bind(std::function<void(Work)> post) {
        std::lock_guard lock(_mutex);
        _post = std::move(post);
        if (!_post) return;
        while (!_pending.empty()) {
            _post(std::move(_pending.front()));
            _pending.pop_front();
        }
    }

    std::size_t pump() {
        std::deque<Work> ready;
        {
            std::lock_guard lock(_mutex);
            ready.swap(_pending);
        }
        for (auto& work : ready) runGuarded(work, _label);
        return ready.size();
    }

    bool runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (predicate()) return true;
            if (pump() > 0) continue;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return predicate();
            // The predicate may turn true without main-queue work (another thread
            // sets it), so look again at short intervals.
            std::unique_lock lock(_mutex);
            _arrived.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)), [this] { return !_pending.empty(); });
        }
    }

private:
    const std::string _label = "main";
    std::mutex _mutex;  // guards _post and _pending
    std::condition_variable _arrived;
    std::function<void(Work)> _post;
    std::deque<Work> _pending;
};

MainQueue& mainQueue() {
    static MainQueue instance;
    return instance;
}

}  // namespace

asio::io_context& GlobalIOContext() { return pool().context(); }

DispatchQueue& DispatchQueue::main() { return mainQueue(); }

DispatchQueue& DispatchQueue::global() {
    static GlobalQueue instance;
    return instance;
}

std::shared_ptr<DispatchQueue> DispatchQueue::makeSerial(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
}

void DispatchQueue::sync(Work work) {
    // Waiting for ourselves would never end; run in place instead.
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void SetMainQueueExecutor(std::function<void(DispatchQueue::Work)> post) { mainQueue().bind(std::move(post)); }

void SetMainThread() { gMainThread.store(std::this_thread::get_id()); }

bool IsMainThread() { return gMainThread.load() == std::this_thread::get_id(); }

bool RunMainQueueUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    return mainQueue().runUntil(predicate, timeout);
}

std::size_t PumpMainQueue() { return mainQueue().pump(); }

void ShutdownGlobalQueueForTesting() { pool().shutdown(); }

}  // namespace platform
