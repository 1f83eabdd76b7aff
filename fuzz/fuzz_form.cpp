// URL-encoded forms and percent escaping: no crash, only valid UTF-8 out, and
// escaping then unescaping gives the text back.
#include <string>

#include "FuzzSupport.h"
#include "httpserver/WebServerFunctions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Every decoded pair must have a non-empty name, and both name and value must be valid UTF-8.
    for (const auto& [name, value] : WebServerDecodeURLEncodedForm(text)) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(WebServerIsValidUTF8(name) && WebServerIsValidUTF8(value));
    }
    // Unescaping may refuse the text; when it does not, its result must be valid UTF-8.
    if (auto unescaped = WebServerPercentUnescapeString(text)) FUZZ_CHECK(WebServerIsValidUTF8(*unescaped));
    // The round trip is tried only on valid UTF-8, the only kind of text unescaping gives back.
    if (WebServerIsValidUTF8(text)) {
        std::string escaped = WebServerPercentEscapeString(text);
        FUZZ_CHECK(escaped.find_first_of(":@/?&=+#\" \r\n") == std::string::npos);
        FUZZ_CHECK(WebServerPercentUnescapeString(escaped) == std::string(text));
    }
    for (const char* charset : {"iso-8859-1", "windows-1252", "utf-16"}) {
        auto encoding = WebServerStringEncodingForCharset(charset);
        if (auto decoded = WebServerStringFromData(text, encoding)) FUZZ_CHECK(WebServerIsValidUTF8(*decoded));
        // The result is dropped: only a crash counts here.
        WebServerDataFromString(text, encoding, true);
    }
    return 0;
}
