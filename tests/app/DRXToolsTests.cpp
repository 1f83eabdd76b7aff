/*
 * Tests the DRXTools helpers: XML escaping, time labels from seconds, the list of import file
 * types and the image-file check. Most are driven by tables of cases. The IsImageFile fixture
 * makes a throwaway folder for each test so that files can be created with chosen names, kinds and
 * links.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/DRXTools.h"

namespace {

namespace fs = std::filesystem;

TEST(DRXTools, XmlEscapingReplacesEachSpecialCharacterOnce) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"entities not escaped twice", "a<b & c's", "a&lt;b &amp; c&apos;s"},
        {"quotes and greater", "\"x\">", "&quot;x&quot;&gt;"},
        {"control characters", "1\n2\r3\t4", "1&#xA;2&#xD;3&#x9;4"},
        {"already escaped escapes again", "&amp;", "&amp;amp;"},
        {"non-ASCII passes", "Ol\xC3\xA1 \xE2\x82\xAC", "Ol\xC3\xA1 \xE2\x82\xAC"},
        {"empty", "", ""},
        {"NUL passes", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // The cases show that escaping is a single pass: an & already in the input becomes &amp;
    // again. Bytes other than the five specials and the three control characters pass unchanged,
    // NUL included.
    for (const auto& c : cases) {
        EXPECT_EQ(DRXTools::stringByReplacingXmlSpecialCharactersInString(c.input), c.expected) << c.name;
    }
    // A missing string stays missing rather than becoming empty.
    EXPECT_EQ(DRXTools::stringByReplacingXmlSpecialCharactersInString(std::nullopt), std::nullopt);
}

TEST(DRXTools, TimeLabels) {
    struct Case {
        std::int32_t seconds;
        std::optional<std::string> expected;
    } cases[] = {
        {-5, std::nullopt},  {0, std::nullopt},
        {1, "1 sec"},        {59, "59 sec"},
        {60, "1 min"},       {90, "1.5 min"},
        {3599, "60.0 min"},  {3600, "1 hour"},
        {7200, "2 hours"},   {39600, "11 hour"},  // the last digit decides, as the label always did
        {3660, "1 hour"},                         // a fraction below 0.1 hour is dropped
        {5400, "1.5 hours"}, {INT32_MAX, "596523.2 hours"},
    };
    // Zero and negative values give no label. Under 60 gives seconds. Under 3600 gives minutes,
    // with one decimal unless whole: 90 s is 1.5 min and 3599 s is 60.0 min. From 3600 on the
    // label is in hours, and 3660 s (1.0166 hours) drops its fraction below 0.1.
    for (const auto& c : cases)
        EXPECT_EQ(DRXTools::timeLabelForTimeIntervalInSeconds(c.seconds), c.expected) << c.seconds;
}

TEST(DRXTools, SupportedTypesEndWithCameraRaw) {
    auto types = DRXTools::supportedImportFileTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "public.camera-raw-image");
    EXPECT_EQ(types.front(), "public.jpeg");
}

class IsImageFile : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "isimage-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string touch(const std::string& name) {
        std::string path = folder + "/" + name;
        std::ofstream(path) << "not really an image";  // the decision rests on the name alone
        return path;
    }
    std::string folder;
};

TEST_F(IsImageFile, DecidesByExtensionOfAnExistingPlainFile) {
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"photo.jpg", true},   {"PHOTO.JPG", true}, {"shot.CR2", true},   {"raw.dng", true},    {"a.heic", true},
        {"b.png", true},       {"c.tiff", true},    {"d.webp", true},     {"notes.txt", false}, {"noextension", false},
        {"layers.psd", false}, {"doc.pdf", false},  {"trailing.", false},
    };
    // Case is ignored and raw formats count, while psd, pdf and a name ending in a dot do not.
    for (const auto& c : cases) EXPECT_EQ(DRXTools::isImageFile(touch(c.name)), c.expected) << c.name;
}

TEST_F(IsImageFile, FalseWithoutAPlainFileAtThePath) {
    // A missing path and the empty path give false, as does a directory named like an image.
    EXPECT_FALSE(DRXTools::isImageFile(folder + "/missing.jpg"));
    EXPECT_FALSE(DRXTools::isImageFile(""));
    fs::create_directory(folder + "/folder.jpg");
    EXPECT_FALSE(DRXTools::isImageFile(folder + "/folder.jpg"));
    // A FIFO would block the thumbnail reader forever.
    ASSERT_EQ(mkfifo((folder + "/pipe.jpg").c_str(), 0600), 0);
    EXPECT_FALSE(DRXTools::isImageFile(folder + "/pipe.jpg"));
    // A link to an image counts as the image.
    fs::create_symlink(touch("target.jpg"), folder + "/link.jpg");
    EXPECT_TRUE(DRXTools::isImageFile(folder + "/link.jpg"));
}

}  // namespace
