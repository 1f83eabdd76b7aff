// The shared text helpers: ASCII-only case folding (no locale, bytes above
// 0x7F compared as they are), the two trimming rules, and XML escaping that
// never escapes an inserted entity again.
#include <gtest/gtest.h>

#include "platform/core/Text.h"

namespace {

struct CaseCase {
    const char* a;
    const char* b;
    bool equal;
};

TEST(Text, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
    const CaseCase cases[] = {
        {"Content-Type", "content-type", true},
        {"NOTIFY", "notify", true},
        {"", "", true},
        {"SID", "SIDE", false},           // a prefix is not equal
        {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: UTF-8 bytes are compared as they are
        {"100-Continue", "100-continue", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(platform::EqualsIgnoringCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_FALSE(platform::LessIgnoringCase("ACCEPT", "accept"));
    EXPECT_FALSE(platform::LessIgnoringCase("accept", "ACCEPT"));
    EXPECT_TRUE(platform::LessIgnoringCase("Host", "host-x"));
    EXPECT_TRUE(platform::LessIgnoringCase("z", "\xC3\x89"));  // bytes above 0x7F order after ASCII
    EXPECT_EQ(platform::LowercaseASCII("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
}

TEST(Text, TrimmingRules) {
    EXPECT_EQ(platform::TrimBlanks(" \t value \t "), "value");
    EXPECT_EQ(platform::TrimBlanks("value\r\n"), "value\r\n");  // line breaks are no blanks
    EXPECT_EQ(platform::TrimWhiteSpace("\r\n\f\v value \t\r\n"), "value");
    EXPECT_EQ(platform::TrimLeadingBlanks("  a b  "), "a b  ");
    EXPECT_EQ(platform::TrimTrailingBlanks("  a b  "), "  a b");
    EXPECT_EQ(platform::TrimBlanks(" \t "), "");
    EXPECT_EQ(platform::TrimWhiteSpace(""), "");
}

TEST(Text, EscapingForXmlAndHtml) {
    EXPECT_EQ(platform::EscapeXml("a&b \"c\" 'd' <e>\n\r\t"),
              "a&amp;b &quot;c&quot; &apos;d&apos; &lt;e&gt;&#xA;&#xD;&#x9;");
    EXPECT_EQ(platform::EscapeXml("&amp;"), "&amp;amp;");  // escaped once, as text
    EXPECT_EQ(platform::EscapeXml("Sommer \xC3\xA9t\xC3\xA9"), "Sommer \xC3\xA9t\xC3\xA9");
    EXPECT_EQ(platform::EscapeHtml("<a href='x'>&\"</a>\n"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;\n");
}

}  // namespace
