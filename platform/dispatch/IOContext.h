#pragma once
// The Asio context that drives the global queue's thread pool, for components
// that run their own sockets or timers on it. Started on first use.
#include <asio/io_context.hpp>

namespace platform {

asio::io_context& GlobalIOContext();

}  // namespace platform
