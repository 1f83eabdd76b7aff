#pragma once
// Dispatch queues on standalone Asio: the main queue, one global concurrent
// queue (a thread pool) and serial queues (strands on that pool), with delayed
// execution. Once-only initialisation is std::call_once.
//
// The main queue runs its work on the thread that drives it: the application
// binds it to the Qt event loop (SetMainQueueExecutor); tests leave it unbound
// and pump it with RunMainQueueUntil / PumpMainQueue on their own thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DispatchQueue {
public:
    using Work = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    static DispatchQueue& main();
    static DispatchQueue& global();
    static std::shared_ptr<DispatchQueue> makeSerial(std::string label);

    virtual ~DispatchQueue() = default;
    // Queues the work and returns at once.
    virtual void async(Work work) = 0;
    // Queues the work after the delay has passed.
    virtual void after(Duration delay, Work work) = 0;
    // Runs the work on the queue and waits for it. Must not be called from the
    // queue itself (a serial queue would wait for itself).
    void sync(Work work);
    // True when the calling thread is running work of this queue.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

// The application hands every main-queue work item to this function, which
// must run it on the main thread (for Qt: QMetaObject::invokeMethod on qApp
// with a queued connection). Call once, before any main-queue work is queued;
// work queued earlier is handed over at that moment.
void SetMainQueueExecutor(std::function<void(DispatchQueue::Work)> post);
// Marks the calling thread as the main thread (the app and tests call this once).
void SetMainThread();
bool IsMainThread();

// For an unbound main queue: runs queued main-queue work on the calling thread
// until the predicate holds or the time-out passes. Returns the predicate's
// final value.
bool RunMainQueueUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
// Runs whatever main-queue work is ready now; returns the number of items run.
std::size_t PumpMainQueue();

// Stops the global pool and joins its threads (tests that check for clean
// shutdown); the pool restarts on next use.
void ShutdownGlobalQueueForTesting();
// The pool's threads now (it grows while blocked work starves queued work).
std::size_t GlobalQueueThreadCountForTesting();

}  // namespace platform
