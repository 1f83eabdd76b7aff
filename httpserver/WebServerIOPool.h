#pragma once
// The threads that serve connections: one Asio context per thread, each with
// its own event loop, so that all the steps of one connection run on one
// thread without locks or hand-overs between threads. Connections are spread
// over the threads in turn. Started on first use; the threads are stopped and
// joined when the process ends.
#include <asio/io_context.hpp>

class WebServerIOPool {
public:
    static WebServerIOPool& shared();
    // The context of the next thread in turn.
    asio::io_context& nextContext();
    // The calling thread's own context when it is one of the pool's threads,
    // else the next in turn: work started on a pool thread stays there.
    asio::io_context& currentOrNextContext();
    // The calling thread's own context when it is one of the pool's threads,
    // else nullptr.
    static asio::io_context* currentContext();
    std::size_t size() const;
    asio::io_context& contextAt(std::size_t index);

private:
    WebServerIOPool();
    ~WebServerIOPool();
    struct Impl;
    Impl* _impl;
};
