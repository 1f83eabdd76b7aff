// The request head parser: no crash on any head, and a complete head holds
// only what the grammar allows.
#include <string>

#include "FuzzSupport.h"
#include "platform/net/HTTPMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view head(reinterpret_cast<const char*>(data), size);
    platform::HTTPRequestHead request;
    platform::HTTPHeadLimits limits;
    limits.maxLineBytes = 256;
    limits.maxFieldCount = 16;
    if (platform::ParseHTTPRequestHead(head, request, limits) == platform::HTTPHeadParseResult::Complete) {
        FUZZ_CHECK(platform::IsHTTPToken(request.method));
        FUZZ_CHECK(request.fields.size() <= limits.maxFieldCount);
        for (const auto& [name, value] : request.fields) {
            FUZZ_CHECK(platform::IsHTTPToken(name));
            FUZZ_CHECK(platform::IsValidHTTPFieldValue(value));
        }
    }
    return 0;
}
