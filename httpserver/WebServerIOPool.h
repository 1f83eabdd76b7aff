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

private:
    WebServerIOPool();
    ~WebServerIOPool();
    struct Impl;
    Impl* _impl;
};
