#include "platform/dispatch/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/core/Log.h"
#include "platform/dispatch/IOContext.h"
#include "platform/core/ThreadName.h"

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

// The thread pool behind the global queue and the serial queues. It starts
// with one thread per core. Work that blocks (a sync() onto a serial queue, a
// group wait) can occupy every thread while the work it waits for sits in the
// queue; the pool then grows by a thread whenever queued work has made no
// progress for a while, up to a limit, so such waits cannot deadlock it.
// The watch that sees this sleeps until work is queued while every thread is
// busy, so an idle pool wakes nobody.
// Threads that are all computing are not starving anything: more of them would
// only share the same cores, and each would hold the memory of its work (a
// large picture being decoded), so the pool grows only while one of its
// threads is waiting (asleep in the kernel rather than running or ready to).
class Pool {
public:
    asio::io_context& context() {
        if (!_running.load(std::memory_order_acquire)) start();
        return _context;
    }

    // A queue's work item, counted for the stall watch; post the result.
    std::function<void()> tracked(std::function<void()> item) {
        _pending.fetch_add(1);
        wakeWatchIfSaturated();
        return [this, item = std::move(item)] {
            _pending.fetch_sub(1);
            _busy.fetch_add(1);
            _started.fetch_add(1);
            wakeWatchIfSaturated();
            struct Done {
                std::atomic<long>& busy;
                ~Done() { busy.fetch_sub(1); }
            } done{_busy};
            item();
        };
    }

    std::size_t threadCount() const { return _threadCount.load(); }

    void shutdown() {
        std::lock_guard lock(_mutex);
        if (!_running.load()) return;
        {
            std::lock_guard watchLock(_watchMutex);
            _stopWatch = true;
        }
        _watchWake.notify_all();
        _watch.join();
        _guard.reset();
        _context.stop();
        for (auto& thread : _threads) thread.join();
        _threads.clear();
        _threadIDs.clear();
        _threadCount.store(0);
        _context.restart();
        _running.store(false, std::memory_order_release);
    }

    ~Pool() { shutdown(); }

private:
    // Work waits while every thread is busy: the only state in which the
    // pool may need to grow, and the only one in which the watch looks.
    bool saturated() const { return _pending.load() > 0 && _busy.load() >= static_cast<long>(_threadCount.load()); }

    void wakeWatchIfSaturated() {
        // Sequentially consistent with the watch's own store of _watchLooking
        // and its look at the counts: either it sees this saturation before
        // it sleeps, or this sees that it sleeps and wakes it.
        if (!saturated() || _watchLooking.load()) return;
        { std::lock_guard watchLock(_watchMutex); }  // it is inside wait() now, or has not checked yet
        _watchWake.notify_one();
    }

    // Half a second without any queued item starting, while every thread is
    // busy and at least one of them is waiting, counts as starving.
    static constexpr auto kWatchInterval = std::chrono::milliseconds(50);
    static constexpr int kStalledIntervals = 10;

    void start() {
        std::lock_guard lock(_mutex);
        if (_running.load()) return;
        _guard.emplace(asio::make_work_guard(_context));
        _baseCount = std::max(4u, std::thread::hardware_concurrency());
        _maxCount = _baseCount * 4;
        for (unsigned i = 0; i < _baseCount; ++i) addThreadLocked();
        _stopWatch = false;
        _watch = std::thread([this] { watch(); });
        SetThreadName(_watch.native_handle(), "dispatch-watch");
        _running.store(true, std::memory_order_release);
    }

    void addThreadLocked() {
        _threadCount.fetch_add(1);
        // Read by the watch only: start() adds before the watch begins, and
        // afterwards only the watch adds. A deque keeps each slot in place.
        std::atomic<pid_t>& threadID = _threadIDs.emplace_back(0);
        std::thread& thread = _threads.emplace_back([this, &threadID] {
            threadID.store(::gettid());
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
        SetThreadName(thread.native_handle(), "dispatch");
    }

    // True when some pool thread sleeps in the kernel (a lock, a condition, a
    // socket, a timed wait) instead of running or being ready to run, which
    // says nothing about how busy the machine is. A thread whose state cannot
    // be read counts as waiting, so the pool errs towards growing.
    bool someThreadWaiting() const {
        for (const auto& threadID : _threadIDs) {
            const pid_t id = threadID.load();
            if (id == 0) return true;
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return true;
            // "tid (name) S ...": the name may hold spaces and parentheses.
            const auto close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'R') return true;
        }
        return false;
    }

    void watch() {
        std::unique_lock watchLock(_watchMutex);
        for (;;) {
            // Asleep until work waits for a thread.
            _watchLooking.store(false);
            _watchWake.wait(watchLock, [this] { return _stopWatch || saturated(); });
            if (_stopWatch) return;
            _watchLooking.store(true);
            std::uint64_t lastStarted = _started.load();
            int stalled = 0;
            // Looked at in intervals while the pool stays saturated.
            while (!_watchWake.wait_for(watchLock, kWatchInterval, [this] { return _stopWatch; })) {
                if (!saturated()) break;
                std::uint64_t started = _started.load();
                bool starving = started == lastStarted && someThreadWaiting();
                stalled = starving ? stalled + 1 : 0;
                lastStarted = started;
                if (stalled >= kStalledIntervals) {
                    stalled = 0;
                    std::unique_lock lock(_mutex, std::try_to_lock);  // shutdown holds it while it waits for us
                    if (lock.owns_lock() && _threads.size() < _maxCount) addThreadLocked();
                }
            }
            if (_stopWatch) return;
        }
    }

    std::mutex _mutex;  // guards starting, stopping and growing (_guard, _threads, _watch, the counts)
    std::atomic<bool> _running{false};
    asio::io_context _context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> _guard;
    std::vector<std::thread> _threads;
    std::deque<std::atomic<pid_t>> _threadIDs;  // kernel thread id of each thread; see addThreadLocked
    unsigned _baseCount = 0;
    unsigned _maxCount = 0;

    std::atomic<std::size_t> _threadCount{0};
    std::atomic<long> _pending{0};  // posted, not yet started
    std::atomic<long> _busy{0};     // running now
    std::atomic<std::uint64_t> _started{0};

    std::mutex _watchMutex;  // guards _stopWatch; held by the watch except while it waits
    std::condition_variable _watchWake;
    bool _stopWatch = false;
    std::atomic<bool> _watchLooking{false};  // the watch is awake, looking in intervals
    std::thread _watch;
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
        asio::post(pool().context(), pool().tracked([work = std::move(work), this] { runGuarded(work, _label); }));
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
        asio::post(_strand, pool().tracked([self = shared_from_this(), work = std::move(work)] {
            runGuarded(work, self->_label);
        }));
    }
    void after(Duration delay, Work work) override {
        auto timer = std::make_shared<asio::steady_timer>(pool().context(), delay);
        timer->async_wait(
            [timer, self = shared_from_this(), work = std::move(work)](const std::error_code& error) mutable {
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
            _arrived.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                                [this] { return !_pending.empty(); });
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

std::size_t GlobalQueueThreadCountForTesting() { return pool().threadCount(); }

}  // namespace platform
