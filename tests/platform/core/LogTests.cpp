/*
 * Captures standard error around three log calls and checks each becomes exactly one line stamped
 * with date, millisecond time, process name and pid.
 */
#include <gtest/gtest.h>

#include "platform/core/Log.h"
#include "platform/core/Regex.h"

namespace {

TEST(Log, OneLinePerMessageWithTimeAndProcessName) {
    testing::internal::CaptureStderr();
    platform::Log("first %s %n message");  // never used as a format
    platform::Log("name.jpg\nFAKE second line\r\n");
    platform::LogF("count %d of %s", 3, "four");
    std::string out = testing::internal::GetCapturedStderr();

    // Multiline lets ^ and $ match at each line; capture 1 is the message text.
    auto line = platform::Regex::compile(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} platform_core_tests\[\d+\] (.*)$)",
                                         platform::Regex::Multiline);
    ASSERT_TRUE(line);
    std::vector<std::string> lines;
    size_t start = 0;
    // A fragment after the last newline is dropped, so three lines also require each message to
    // end with one.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(out.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    // CR and LF inside a message come out escaped, so a message cannot forge a second log line.
    const char* expected[] = {"first %s %n message", "name.jpg\\nFAKE second line\\r", "count 3 of four"};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> captures;
        ASSERT_TRUE(line->fullMatch(lines[i], &captures)) << lines[i];
        EXPECT_EQ(captures[1], expected[i]);
    }
}

}  // namespace
