#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/core/UserDefaults.h"

namespace {

namespace fs = std::filesystem;
using platform::UserDefaults;

class UserDefaultsTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "defaults-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder + "/nested/settings.json";
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string folder;
    std::string file;
};

TEST_F(UserDefaultsTest, StoredValuesWinOverDefaultsAndSurviveReload) {
    {
        UserDefaults defaults(file);
        defaults.registerDefaults({{"Duration", 5}, {"Music", "song1"}, {"Faces", true}});
        EXPECT_EQ(defaults.integerForKey("Duration"), 5);
        EXPECT_EQ(defaults.stringForKey("Music"), "song1");
        EXPECT_TRUE(defaults.boolForKey("Faces"));
        EXPECT_FALSE(defaults.objectForKey("Missing"));

        ASSERT_TRUE(defaults.setObject("Duration", 8));
        ASSERT_TRUE(defaults.setObject("Faces", false));
        EXPECT_EQ(defaults.integerForKey("Duration"), 8);
        EXPECT_FALSE(defaults.boolForKey("Faces"));
    }
    UserDefaults reloaded(file);
    reloaded.registerDefaults({{"Duration", 5}, {"Music", "song1"}});
    EXPECT_EQ(reloaded.integerForKey("Duration"), 8);
    EXPECT_EQ(reloaded.stringForKey("Music"), "song1");  // defaults are never written
    ASSERT_TRUE(reloaded.removeObject("Duration"));
    EXPECT_EQ(reloaded.integerForKey("Duration"), 5);
}

TEST_F(UserDefaultsTest, ConversionsOfAbsentAndMistypedValues) {
    UserDefaults defaults(file);
    defaults.registerDefaults({{"Text", "12.5"}, {"List", {1, 2}}, {"Real", 2.75}});
    EXPECT_EQ(defaults.integerForKey("Absent"), 0);
    EXPECT_EQ(defaults.doubleForKey("Absent"), 0);
    EXPECT_EQ(defaults.stringForKey("Real"), "");
    EXPECT_DOUBLE_EQ(defaults.doubleForKey("Text"), 12.5);
    EXPECT_EQ(defaults.integerForKey("Real"), 2);
    EXPECT_FALSE(defaults.boolForKey("List"));
}

TEST_F(UserDefaultsTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryFiles) {
    UserDefaults defaults(file);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(defaults.setObject("Count", i));
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "settings.json");
    }
    EXPECT_EQ(files, 1);
    std::ifstream in(file);
    auto stored = nlohmann::json::parse(in);
    EXPECT_EQ(stored["Count"], 19);
}

TEST_F(UserDefaultsTest, SaveFailureIsReportedAndTheValueIsStillAnswered) {
    fs::create_directories(folder + "/blocked");
    std::ofstream(folder + "/blocked/file") << "x";  // a file where a folder must be
    UserDefaults defaults(folder + "/blocked/file/settings.json");
    EXPECT_FALSE(defaults.setObject("Key", 1));
    EXPECT_EQ(defaults.integerForKey("Key"), 1);
}

// Linux paths are bytes: a folder name in Latin-1 must not make saving throw
// or stop every later save.
TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsSavedAndAnsweredAsSet) {
    const std::string latin1 = "/home/user/Vid\xe9os";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.setObject("LastExportDirectory", latin1));
    EXPECT_EQ(defaults.stringForKey("LastExportDirectory"), latin1);
    ASSERT_TRUE(defaults.setObject("SlideDuration", 4));

    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.integerForKey("SlideDuration"), 4);
    EXPECT_EQ(reloaded.stringForKey("LastExportDirectory"), "/home/user/Vid\xEF\xBF\xBDos");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) {
        ++files;
        EXPECT_EQ(entry.path().filename(), "settings.json");
    }
    EXPECT_EQ(files, 1);
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideNotOverwritten) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "{ not json";
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.objectForKey("anything"));
    ASSERT_TRUE(defaults.setObject("Key", "value"));
    std::ifstream aside(file + ".unreadable");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{ not json");
}

}  // namespace
