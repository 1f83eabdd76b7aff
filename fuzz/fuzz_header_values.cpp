// Header values: byte ranges, Content-Length, Transfer-Encoding, parameters,
// entity tags and HTTP dates. No crash, and the results keep their invariants.
#include <string>

#include "FuzzSupport.h"
#include "httpserver/WebServerFunctions.h"
#include "platform/core/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto range = WebServerParseByteRange(text)) {
        FUZZ_CHECK(!range->isNone());
        if (range->location != kWebServerUnknown && range->length != kWebServerUnknown)
            FUZZ_CHECK(range->length > 0 && range->location <= kWebServerUnknown - range->length);
    }
    if (auto length = WebServerParseContentLength(text)) {
        FUZZ_CHECK(*length <= kWebServerMaximumBodyLength);
        FUZZ_CHECK(std::to_string(*length).size() <= text.size());
    }
    for (const char* name : {"boundary", "name", "filename", "nonce", "charset"}) {
        if (auto value = WebServerHeaderParameterValue(text, name)) FUZZ_CHECK(!value->empty());
    }
    if (WebServerParseTransferEncoding(text) == WebServerTransferCoding::Chunked) {
        // Chunked is the last coding, and no other precedes it.
        FUZZ_CHECK(platform::LowercaseASCII(text).find("chunked") != std::string::npos);
        FUZZ_CHECK(WebServerParseTransferEncoding(std::string(text) + ", chunked") ==
                   WebServerTransferCoding::Malformed);
    }
    WebServerETagMatches(text, "\"abc\"");
    WebServerCanonicalHeaderValue(text);
    if (auto date = WebServerDateFromHTTPDateString(text)) {
        // Formatting a parsed date and parsing it again is stable.
        FUZZ_CHECK(WebServerDateFromHTTPDateString(WebServerHTTPDateString(*date)) == date);
    }
    if (auto date = WebServerDateFromISODateString(text))
        FUZZ_CHECK(WebServerDateFromISODateString(WebServerISODateString(*date)) == date);
    return 0;
}
