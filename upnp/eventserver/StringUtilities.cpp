/*
 * Small text helpers: a hex dump to standard output, a random version-4 UUID built from the
 * kernel's random bytes, and two trimmers that delegate to the platform's blank trimming.
 */
#include "upnp/eventserver/StringUtilities.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>

#include "platform/core/Text.h"

namespace upnp {

void HexDump(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        std::printf("%02x ", p[i]);
        // Counting from zero, the break follows bytes 32, 64 and so on. A length that is a
        // multiple of 32 therefore ends with an empty line.
        if ((i + 1) % 32 == 0) std::printf("\n");
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::string GenerateUUID() {
    // The kernel's generator rather than random(): identifiers must not repeat
    // across processes started in the same second.
    std::uint8_t b[16] = {};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked, so filled advances only by what came back and
    // the rest is asked for again.
    while (filled < sizeof b) {
        const ssize_t n = getrandom(b + filled, sizeof b - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits and 4 hyphens make 36 characters, plus the terminator.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string_view TrimLeft(std::string_view text) { return platform::TrimLeadingBlanks(text); }

// For "ab \t" the result is 2; the text itself is not shortened.
std::size_t TrimRightLength(std::string_view text) { return platform::TrimTrailingBlanks(text).size(); }

}  // namespace upnp
