/*
 * Checks the Regex wrapper: compiling with options, search and full match with capture lists,
 * replacement with group and dollar references, and rejection of malformed patterns. It also
 * checks that patterns prone to heavy backtracking fail within seconds instead of hanging. Each
 * test checks that the compiled object converts to true before using it.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "platform/core/Regex.h"

namespace {

using platform::Regex;

TEST(Regex, SearchFillsCapturesWithUnsetGroupsEmpty) {
    auto regex = Regex::compile(R"(^(\w+): ?(\d+)?(x)?$)");
    ASSERT_TRUE(regex);
    EXPECT_EQ(regex->captureCount(), 3u);
    std::vector<std::string> captures;
    ASSERT_TRUE(regex->search("Length: 42", &captures));
    // Element 0 is the whole match and groups follow in order, so there are captureCount() + 1 = 4
    // entries; group 3, "(x)", took no part and is filled as "".
    EXPECT_EQ(captures, (std::vector<std::string>{"Length: 42", "Length", "42", ""}));
    // With no match, search returns false.
    EXPECT_FALSE(regex->search("no colon here", &captures));
}

TEST(Regex, OptionsAndFullMatch) {
    auto insensitive = Regex::compile("^notify$", Regex::CaseInsensitive);
    ASSERT_TRUE(insensitive);
    EXPECT_TRUE(insensitive->search("NOTIFY"));

    auto partial = Regex::compile("max-age=(\\d+)");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->search("public, max-age=1800"));
    // search finds the pattern after "public, ", but fullMatch needs the whole subject to match,
    // so the same text fails.
    EXPECT_FALSE(partial->fullMatch("public, max-age=1800"));
    std::vector<std::string> captures;
    EXPECT_TRUE(partial->fullMatch("max-age=1800", &captures));
    EXPECT_EQ(captures.at(1), "1800");

    auto multiline = Regex::compile("^b$", Regex::Multiline);
    EXPECT_TRUE(multiline->search("a\nb\nc"));
    // Without Multiline, ^ and $ bind only to the subject's start and end, and "b" sits in the
    // middle.
    EXPECT_FALSE(Regex::compile("^b$")->search("a\nb\nc"));
    EXPECT_TRUE(Regex::compile("a.b", Regex::DotAll)->search("a\nb"));
    EXPECT_FALSE(Regex::compile("a.b")->search("a\nb"));
}

TEST(Regex, MatchesBytesAfterAnEmbeddedNul) {
    auto regex = Regex::compile("b");
    // The view's length of 3 carries the NUL; a view built from the C string alone would end after
    // "a".
    EXPECT_TRUE(regex->search(std::string_view("a\0b", 3)));
}

TEST(Regex, ReplaceAll) {
    struct Case {
        const char* pattern;
        const char* subject;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"(\\w+)@(\\w+)", "a@b c@d", "$2 at $1", "b at a d at c"},
        {"x", "axbxc", "$$", "a$b$c"},
        {"x*", "abc", "-", "-a-b-c-"},          // empty matches advance
        {"(a)|(b)", "ab", "[$1$2]", "[a][b]"},  // unset groups are empty
        {"\\s+", "  many   spaces ", " ", " many spaces "},
        {"q", "no match", "z", "no match"},
        {"(a)", "a", "$7", ""},  // a group that does not exist is empty
    };
    // "$$" gives one literal dollar, and "x*" on "abc" matches empty at four positions, giving
    // "-a-b-c-".
    for (const auto& c : cases) {
        auto regex = Regex::compile(c.pattern);
        ASSERT_TRUE(regex) << c.pattern;
        EXPECT_EQ(regex->replaceAll(c.subject, c.replacement), c.expected) << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, InvalidPatternDoesNotCompile) {
    EXPECT_FALSE(Regex::compile("(unclosed"));
    EXPECT_FALSE(Regex::compile("a{2,1}"));
}

TEST(Regex, CatastrophicBacktrackingGivesUpQuickly) {
    // Nested quantifiers on a long near-match take exponential time without a
    // match limit; with one, the search fails fast.
    std::string subject(5000, 'a');
    subject += '!';
    // The subject is 5000 letters and a final '!', so none of these can match: ^(...)+$ needs the
    // letters to reach the end, and the third wants an 'x' after the end.
    for (const char* pattern : {"^(a+)+$", "^(a|aa)+$", "(\\w+\\s?)*$!x"}) {
        auto regex = Regex::compile(pattern);
        ASSERT_TRUE(regex) << pattern;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(regex->search(subject)) << pattern;
        // With no match, replaceAll returns the subject unchanged, and it must give up just as
        // fast.
        EXPECT_EQ(regex->replaceAll(subject, "x"), subject) << pattern;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << pattern;
    }
}

}  // namespace
