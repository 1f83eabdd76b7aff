#pragma once
// Names the calling thread, so that `top -H`, `ps -L` and debuggers show what
// each of the application's threads is.
#include <pthread.h>

#include <string>
#include <string_view>

namespace platform {

// Names a thread; from the thread that made it, the name is there before the
// thread first runs.
inline void SetThreadName(pthread_t thread, std::string_view name) {
    // The kernel keeps 15 bytes and the terminating NUL (TASK_COMM_LEN), and
    // pthread_setname_np refuses a longer name instead of cutting it.
    const std::string text(name.substr(0, 15));
    ::pthread_setname_np(thread, text.c_str());
}

inline void SetCurrentThreadName(std::string_view name) { SetThreadName(::pthread_self(), name); }

}  // namespace platform
