/*
 * Checks the XML escaping, hours-minutes-seconds conversion and UTF-8 validation helpers against
 * fixed tables of inputs and expected outputs.
 */
#include "upnp/UPnPExtentions.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(UPnPExtentions, XMLEscapeAndUnEscape) {
    struct Case {
        std::string plain;
        std::string escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"<", "&lt;"},
        {"a&b", "a&amp;b"},
        {"&lt;", "&amp;lt;"},  // "&" first: an entity in the text is escaped, not kept
        {"\"'><", "&quot;&apos;&gt;&lt;"},
        {"l1\nl2\r\tx", "l1&#xA;l2&#xD;&#x9;x"},
        {"http://h/m.mp4?a=1&b=2", "http://h/m.mp4?a=1&amp;b=2"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(upnp::XMLEscape(c.plain), c.escaped);
        // "&lt;" escapes to "&amp;lt;", which unescaping turns into "&lt;" and then "<", so that
        // case expects "<" back.
        EXPECT_EQ(upnp::XMLUnEscape(c.escaped), c.plain == "&lt;" ? "<" : c.plain)
            << "an escaped entity is unescaped twice";
    }
    // Decimal and hexadecimal character references are both decoded, and several code points give
    // the same apostrophe.
    EXPECT_EQ(upnp::XMLUnEscape("&#10;&#13;&#x27;&#x92;&#x96;"), "\n\r'''");
    EXPECT_EQ(upnp::XMLUnEscape("&"), "&") << "shorter than two characters";
    EXPECT_EQ(upnp::XMLUnEscape("&#x39;"), "&#x39;") << "the digit nine is not an apostrophe";
}

TEST(UPnPExtentions, HoursMinutesSeconds) {
    struct Case {
        const char* text;
        std::int32_t seconds;
    };
    const Case cases[] = {
        {"0:01:05.500", 65},
        {"01:01:01", 3661},
        {"12:34", 0},
        {"1:2:3:4", 0},
        {"", 0},
        {" 2:+3:-4", 7376},
        {"x:1:1", 61},
        {"100:00:00", 360000},
        {"999999999:0:0", INT_MAX},
        {"-999999999:0:0", INT_MIN},
    };
    // Text without exactly three fields gives 0; " 2:+3:-4" gives 2*3600 + 3*60 - 4 = 7376; a
    // non-numeric field counts as 0; results past the int32 range clamp to its limits.
    for (const auto& c : cases) EXPECT_EQ(upnp::HMS2Seconds(c.text), c.seconds) << c.text;

    struct Back {
        std::int32_t seconds;
        const char* text;
    };
    const Back backs[] = {
        {0, "00:00:00"}, {-5, "00:00:00"}, {3661, "01:01:01"}, {59, "00:00:59"}, {360000, "100:00:00"}};
    // Negative seconds print as zero, and hours wider than two digits are kept whole.
    for (const auto& b : backs) EXPECT_EQ(upnp::Seconds2HMS(b.seconds), b.text) << b.seconds;
}

TEST(UPnPExtentions, UTF8Validation) {
    EXPECT_TRUE(upnp::IsValidUTF8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"));
    // Each string breaks the encoding in its own way and must be rejected.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "a\xFFz"})
        EXPECT_FALSE(upnp::IsValidUTF8(bad)) << bad;
}

}  // namespace
