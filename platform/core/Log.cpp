/*
 * Builds one line per message: local time with milliseconds, the process name and id, then the
 * message with its line breaks escaped. It writes that line to standard error under a lock. LogF
 * formats its arguments into a string first and hands the result to Log.
 */
#include "platform/core/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include <sys/time.h>
#include <unistd.h>

namespace platform {
namespace {

std::mutex gLogMutex;  // keeps lines from different threads whole

// When the short program name is null, a fixed name stands in, so the prefix always has a name.
const char* processName() { return ::program_invocation_short_name ? ::program_invocation_short_name : "pellovani"; }

}  // namespace

void Log(std::string_view message) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // The milliseconds are appended where strftime stopped. For example, tv_usec 123456 gives
    // ".123".
    std::snprintf(stamp + length, sizeof stamp - length, ".%03ld", static_cast<long>(now.tv_usec / 1000));

    std::string line;
    line.reserve(message.size() + 64);
    line += stamp;
    line += ' ';
    line += processName();
    line += '[';
    line += std::to_string(getpid());
    line += "] ";
    // One message, one line: line breaks inside it (a file name can hold
    // them) are written as escapes, so no message can forge another line.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';

    // The lock covers only the write and flush, so formatting runs in parallel. Flushing before
    // unlocking makes each line leave whole.
    std::lock_guard lock(gLogMutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void LogF(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    // A first pass with a null buffer only measures the text. It needs its own copy of the
    // arguments, because vsnprintf consumes a va_list.
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        // The extra byte holds the terminator vsnprintf writes, and the resize after it trims that
        // byte. A negative or zero length logs an empty message.
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(arguments);
    Log(text);
}

}  // namespace platform
