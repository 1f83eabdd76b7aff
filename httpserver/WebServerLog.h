#pragma once
// The server's logger: a process-wide level and one line per message,
// "[LEVEL] message", written to standard error only when it is a terminal.
#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

enum WebServerLoggingLevel : int {
    kWebServerLoggingLevel_Debug = 0,
    kWebServerLoggingLevel_Verbose = 1,
    kWebServerLoggingLevel_Info = 2,
    kWebServerLoggingLevel_Warning = 3,
    kWebServerLoggingLevel_Error = 4,
};

// The process-wide level; messages below it are not formatted. Initially INFO.
int WebServerGetLogLevel();
void WebServerSetLogLevel(int level);
// "DEBUG", "VERBOSE", "INFO", "WARNING", "ERROR"; "" outside the range.
const char* WebServerLogLevelName(int level);

// Formats and writes one message; callers test the level first (the macros below).
void WebServerWriteLogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WebServerWriteLogMessageV(int level, const char* format, va_list arguments);

// Tests: the observer sees every written message (level, formatted text),
// whether or not standard error is a terminal. An empty function removes it.
// Returns once no other thread is still calling the observer it replaced.
void WebServerSetLogObserverForTesting(std::function<void(int level, const std::string& message)> observer);
// Tests: forget whether standard error is a terminal, so it is asked again.
void WebServerResetLogTerminalFlagForTesting();

#define WEBSERVER_LOG_AT(level, ...)                                                           \
    do {                                                                                       \
        if (WebServerGetLogLevel() <= (level)) WebServerWriteLogMessage((level), __VA_ARGS__); \
    } while (0)
#define WEBSERVER_LOG_DEBUG(...) WEBSERVER_LOG_AT(kWebServerLoggingLevel_Debug, __VA_ARGS__)
#define WEBSERVER_LOG_VERBOSE(...) WEBSERVER_LOG_AT(kWebServerLoggingLevel_Verbose, __VA_ARGS__)
#define WEBSERVER_LOG_INFO(...) WEBSERVER_LOG_AT(kWebServerLoggingLevel_Info, __VA_ARGS__)
#define WEBSERVER_LOG_WARNING(...) WEBSERVER_LOG_AT(kWebServerLoggingLevel_Warning, __VA_ARGS__)
#define WEBSERVER_LOG_ERROR(...) WEBSERVER_LOG_AT(kWebServerLoggingLevel_Error, __VA_ARGS__)
