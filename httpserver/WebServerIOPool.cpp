/*
 * Runs a fixed set of threads, each driving its own Asio `io_context` that a work guard keeps
 * alive until the pool is destroyed. Callers get a context either in turn, through a shared atomic
 * counter, or as the calling pool thread's own context, found through a thread-local pointer that
 * each thread sets before it runs its loop. The destructor releases every guard and stops every
 * context before it joins any thread.
 */
#include "httpserver/WebServerIOPool.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/ThreadName.h"

namespace {
// Set by each pool thread before its loop starts and never cleared. It stays null on every other
// thread, which is how `currentContext` tells the two apart.
thread_local asio::io_context* tCurrentContext = nullptr;  // the context this pool thread runs
}  // namespace

struct WebServerIOPool::Impl {
    struct Loop {
        // Run by one thread only, so Asio may skip some of its locking.
        asio::io_context context{1};
        // Without the guard, `run()` would return as soon as the context had no pending work, and
        // the idle thread would end before any connection arrived.
        asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops;
    // Only the count matters, so relaxed ordering is enough. Unsigned wraparound is defined, so an
    // overflow only restarts the cycle.
    std::atomic<std::size_t> next{0};
};

WebServerIOPool& WebServerIOPool::shared() {
    static WebServerIOPool pool;
    return pool;
}

WebServerIOPool::WebServerIOPool() : _impl(new Impl) {
    // `hardware_concurrency` may return 0 when it is unknown, which still gives four threads; on
    // 16 cores the pool has 16.
    const unsigned count = std::max(4u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
        auto loop = std::make_unique<Impl::Loop>();
        // Each `Loop` lives on the heap, so the address the thread captures stays valid when the
        // `unique_ptr` is moved into the vector and the vector grows.
        Impl::Loop* raw = loop.get();
        loop->thread = std::thread([raw] {
            tCurrentContext = &raw->context;
            for (;;) {
                try {
                    raw->context.run();
                    // `run()` returns only once the context is stopped. After an exception it is
                    // entered again, so the loop goes on serving.
                    return;
                } catch (...) {
                    // A handler must not take the thread, and every connection on it, down.
                    platform::Log("Uncaught exception on an HTTP server thread");
                }
            }
        });
        platform::SetThreadName(loop->thread.native_handle(), "http-server");
        _impl->loops.push_back(std::move(loop));
    }
}

// All contexts are stopped before the first join, so the threads wind down together. Handlers
// still queued when `stop` is called are not run.
WebServerIOPool::~WebServerIOPool() {
    for (auto& loop : _impl->loops) {
        loop->work.reset();
        loop->context.stop();
    }
    for (auto& loop : _impl->loops) loop->thread.join();
    delete _impl;
}

asio::io_context& WebServerIOPool::nextContext() {
    // With four loops, successive calls return the contexts at index 0, 1, 2, 3, 0, and so on.
    const std::size_t index = _impl->next.fetch_add(1, std::memory_order_relaxed) % _impl->loops.size();
    return _impl->loops[index]->context;
}

asio::io_context* WebServerIOPool::currentContext() { return tCurrentContext; }

asio::io_context& WebServerIOPool::currentOrNextContext() {
    return tCurrentContext != nullptr ? *tCurrentContext : nextContext();
}

std::size_t WebServerIOPool::size() const { return _impl->loops.size(); }

// The index must be below `size()`; it is not checked.
asio::io_context& WebServerIOPool::contextAt(std::size_t index) { return _impl->loops[index]->context; }
