#include "httpserver/WebServerLog.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include <unistd.h>

namespace {

std::atomic<int> gLogLevel{kWebServerLoggingLevel_Info};
// -1 until the first message asks whether standard error is a terminal.
std::atomic<int> gTerminal{-1};

std::mutex gObserverMutex;  // guards gObserver and gObserverCalls
std::condition_variable gObserverCallsEnded;
std::function<void(int, const std::string&)> gObserver;
long gObserverCalls = 0;  // observer calls running now, on any thread
std::atomic<bool> gHasObserver{false};
thread_local long tObserverCalls = 0;  // those of them on this thread

std::string FormatV(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    char small[512];
    int needed = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return {};
    if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(needed));
    return text;
}

}  // namespace

int WebServerGetLogLevel() { return gLogLevel.load(std::memory_order_relaxed); }

void WebServerSetLogLevel(int level) { gLogLevel.store(level, std::memory_order_relaxed); }

const char* WebServerLogLevelName(int level) {
    static const char* const names[] = {"DEBUG", "VERBOSE", "INFO", "WARNING", "ERROR"};
    if (level < 0 || level > 4) return "";
    return names[level];
}

void WebServerWriteLogMessage(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    WebServerWriteLogMessageV(level, format, arguments);
    va_end(arguments);
}

void WebServerWriteLogMessageV(int level, const char* format, va_list arguments) {
    std::string message = FormatV(format, arguments);
    if (gHasObserver.load(std::memory_order_acquire)) {
        std::function<void(int, const std::string&)> observer;
        {
            std::lock_guard lock(gObserverMutex);
            observer = gObserver;
            if (observer) ++gObserverCalls;
        }
        if (observer) {
            // Counted, so that replacing the observer waits for the calls
            // still using what it captured; called without the lock, so an
            // observer may log in turn.
            struct Done {
                ~Done() {
                    --tObserverCalls;
                    std::lock_guard lock(gObserverMutex);
                    --gObserverCalls;
                    gObserverCallsEnded.notify_all();
                }
            } done;
            ++tObserverCalls;
            observer(level, message);
        }
    }
    int terminal = gTerminal.load(std::memory_order_acquire);
    if (terminal < 0) {
        terminal = isatty(STDERR_FILENO) ? 1 : 0;
        gTerminal.store(terminal, std::memory_order_release);
    }
    if (!terminal) return;
    std::string line = "[";
    line += WebServerLogLevelName(level);
    line += "] ";
    line += message;
    line += '\n';
    // One write per line keeps lines of concurrent connections whole.
    const char* bytes = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, bytes, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        bytes += written;
        left -= static_cast<size_t>(written);
    }
}

void WebServerSetLogObserverForTesting(std::function<void(int, const std::string&)> observer) {
    std::unique_lock lock(gObserverMutex);
    gObserver = std::move(observer);
    gHasObserver.store(static_cast<bool>(gObserver), std::memory_order_release);
    // The old observer's calls on other threads end before its owner may go
    // (a connection of a stopped server can still log while a test ends).
    gObserverCallsEnded.wait(lock, [] { return gObserverCalls <= tObserverCalls; });
}

void WebServerResetLogTerminalFlagForTesting() { gTerminal.store(-1, std::memory_order_release); }
