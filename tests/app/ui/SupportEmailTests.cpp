/*
 * Checks the mailto link that MainWindowController::supportEmailURL builds from an info
 * dictionary, an application name and an operating system. The address comes from AppSupportEmail;
 * the subject and body are percent-encoded, with product, version, build and system lines at the
 * end of the body. A missing or non-text address, or no dictionary at all, gives no link.
 */
#include <gtest/gtest.h>

#include "app/ui/MainWindowController.h"

namespace {

// The four keys whose values appear in the expected link. The address is under the reserved
// .invalid domain, so no mail can go anywhere.
const nlohmann::json kInfo = {
    {"AppSupportEmail", "help@example.invalid"},
    {"CFBundleShortVersionString", "1.2"},
    {"CFBundleVersion", "7"},
    {"DRXBuildID", "abc123"},
};

TEST(SupportEmail, URLCarriesTheEncodedSubjectAndBody) {
    auto url = MainWindowController::supportEmailURL(kInfo, "Pellovani", "Debian 12");
    ASSERT_TRUE(url);
    const std::string expectedStart =
        "mailto:help@example.invalid?subject=Pellovani%20Support%20Request&body=%0A%20%20***%20Issue%20description%20**"
        "*%0A";
    // Only the start and the end of the link are pinned. The issue-description text between them
    // is left free.
    EXPECT_EQ(url->substr(0, expectedStart.size()), expectedStart);
    const std::string expectedEnd =
        "Product:%20%20Pellovani%20(for%20Linux)%0AVersion:%20%201.2%20(7)%0ABuild%20ID:%20%20abc123%0A"
        "Operating%20system:%20%20Debian%2012%0A";
    // Without this check, substr with a start past the end would throw std::out_of_range. For a
    // link shorter than expectedEnd, size() minus expectedEnd.size() wraps to a huge value.
    ASSERT_GE(url->size(), expectedEnd.size());
    EXPECT_EQ(url->substr(url->size() - expectedEnd.size()), expectedEnd);
}

// Covers a missing or wrong-typed key, a missing dictionary, a number where text is usual, and
// reserved characters in the application name.
TEST(SupportEmail, MissingKeysAndReservedCharacters) {
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string applicationName;
        std::optional<std::string> expectedFragment;  // none: no URL at all
    } cases[] = {
        {"no address", {{"CFBundleVersion", "7"}}, "Pellovani", std::nullopt},
        {"address not text", {{"AppSupportEmail", 5}}, "Pellovani", std::nullopt},
        {"no dictionary", nullptr, "Pellovani", std::nullopt},
        {"missing build id",
         {{"AppSupportEmail", "a@b.invalid"}},
         "Pellovani",
         "Build%20ID:%20%20%3Cunavailable%3E%0A"},
        {"number written as text", {{"AppSupportEmail", "a@b.invalid"}, {"CFBundleVersion", 9}}, "Pellovani", "(9)%0A"},
        // "&" and "=" would end the subject and start a new header field (RFC 6068).
        {"ampersand and equals stay inside the subject",
         {{"AppSupportEmail", "a@b.invalid"}},
         "A&B=C",
         "subject=A%26B%3DC%20Support%20Request&body="},
    };
    // Each case passes "Linux" as the system, so only the fragment named in the case is looked
    // for.
    for (const auto& c : cases) {
        auto url = MainWindowController::supportEmailURL(c.info, c.applicationName, "Linux");
        // An empty expectedFragment means supportEmailURL must return no value at all.
        if (!c.expectedFragment) {
            EXPECT_FALSE(url) << c.name;
            continue;
        }
        ASSERT_TRUE(url) << c.name;
        // The fragment may sit anywhere in the link. For example, "(9)%0A" shows that the number 9
        // under CFBundleVersion is written as text.
        EXPECT_NE(url->find(*c.expectedFragment), std::string::npos) << c.name << ": " << *url;
    }
}

}  // namespace
