#pragma once
// The platform log: one line on standard error per message, prefixed with the
// local time and the process name. Safe from any thread.
#include <string_view>

namespace platform {

// Writes the message as given; it is never used as a format.
void Log(std::string_view message);

// printf-style convenience for our own fixed formats (never for input texts).
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
