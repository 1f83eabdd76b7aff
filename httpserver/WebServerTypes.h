#pragma once
// Value types shared by every class of the HTTP server.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// A byte buffer (request and response body pieces, socket address bytes).
// std::string is used for its small-buffer optimisation and cheap moves; it
// holds arbitrary bytes, NUL included.
using WebServerData = std::string;

// The all-ones 64-bit value: an unknown content length, an absent byte-range
// position and, as the location of a range of length 0, no byte range at all.
inline constexpr std::uint64_t kWebServerUnknown = UINT64_MAX;

// The longest request body taken, by Content-Length or as the sum of its
// chunks: 2^63 - 1 bytes, what a file offset holds; a longer one is answered
// 400 as soon as its length is read, not after waiting for its bytes.
inline constexpr std::uint64_t kWebServerMaximumBodyLength = INT64_MAX;

// A point in time with sub-second precision (file modification times carry
// nanoseconds; HTTP dates carry whole seconds).
using WebServerDate = std::chrono::system_clock::time_point;

// Orders header names without regard to ASCII case, as RFC 9110 5.1 asks.
struct WebServerCaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// Header name -> value. Lookups ignore the case of the name.
using WebServerHeaders = std::map<std::string, std::string, WebServerCaseInsensitiveLess>;

// Query or form name -> value; a later pair of the same name replaces an earlier one.
using WebServerQuery = std::map<std::string, std::string>;

// One byte range: (location, length).
//   (kWebServerUnknown, 0)   no range
//   (a, n)                   bytes a .. a + n - 1
//   (a, kWebServerUnknown)   from byte a to the end
//   (kWebServerUnknown, n)   the last n bytes
struct WebServerByteRange {
    std::uint64_t location = kWebServerUnknown;
    std::uint64_t length = 0;

    bool isNone() const { return location == kWebServerUnknown && length == 0; }
    bool operator==(const WebServerByteRange&) const = default;
};
