// The preferences as a run reads them from a settings file the user may have
// edited by hand: each key checked for its type and its range.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/AppEnvironment.h"
#include "app/UserSettings.h"
#include "platform/core/UserDefaults.h"

namespace {

namespace fs = std::filesystem;

class UserSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "user-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The movies folder the export falls back on, from this test's own home.
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    // A store over a settings file with this text, with the application's defaults registered.
    const platform::UserDefaults& storeWith(const std::string& text) {
        const std::string file = root + "/settings.json";
        std::ofstream(file, std::ios::trunc) << text;
        store = std::make_unique<platform::UserDefaults>(file);
        store->registerDefaults(defaultSettings());
        return *store;
    }
    std::unique_ptr<platform::UserDefaults> store;
    std::string root;
};

TEST_F(UserSettingsTest, AValueOfAnotherTypeIsTheDefaultAndANumberOutOfRangeTheNearerEnd) {
    struct Row {
        const char* name;
        const char* file;
        int slideDuration;
        bool zoomOnFaces, playMusic, showExported, openExported;
    };
    const Row rows[] = {
        {"nothing set", "{}", 8, true, true, true, false},
        {"the values Preferences writes", R"({"SlideDuration": 12, "ZoomOnFaces": false, "PlayMusic": false,
            "ShowExportedInFinder": false, "OpenExportedInPlayer": true})",
         12, false, false, false, true},
        {"a word for the slide length", R"({"SlideDuration": "fast"})", 8, true, true, true, false},
        {"a number in a text", R"({"SlideDuration": "12"})", 8, true, true, true, false},
        {"a yes for the slide length", R"({"SlideDuration": true})", 8, true, true, true, false},
        {"no value", R"({"SlideDuration": null, "PlayMusic": null})", 8, true, true, true, false},
        {"a list", R"({"SlideDuration": [5], "ZoomOnFaces": [false]})", 8, true, true, true, false},
        {"far too long", R"({"SlideDuration": 1000})", 60, true, true, true, false},
        {"beyond any whole number", R"({"SlideDuration": 1e300})", 60, true, true, true, false},
        {"just too long", R"({"SlideDuration": 61})", 60, true, true, true, false},
        {"the longest", R"({"SlideDuration": 60})", 60, true, true, true, false},
        {"the shortest", R"({"SlideDuration": 2})", 2, true, true, true, false},
        {"too short", R"({"SlideDuration": 1})", 2, true, true, true, false},
        {"none", R"({"SlideDuration": 0})", 2, true, true, true, false},
        {"negative", R"({"SlideDuration": -4})", 2, true, true, true, false},
        {"a fraction rounds to whole seconds", R"({"SlideDuration": 2.6})", 3, true, true, true, false},
        {"a whole number written with a point", R"({"SlideDuration": 9.0})", 9, true, true, true, false},
        {"words for yes and no", R"({"ZoomOnFaces": "no", "PlayMusic": "NO", "OpenExportedInPlayer": "yes"})", 8, true,
         true, true, false},
        {"numbers for yes and no", R"({"ZoomOnFaces": 0, "ShowExportedInFinder": 0, "OpenExportedInPlayer": 1})", 8,
         true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const platform::UserDefaults& store = storeWith(row.file);
        EXPECT_EQ(settings::slideDuration.read(store), row.slideDuration);
        const UserSettings snapshot = UserSettings::read(store);
        EXPECT_EQ(snapshot.slideDuration, row.slideDuration);
        EXPECT_EQ(snapshot.zoomOnFaces, row.zoomOnFaces);
        EXPECT_EQ(snapshot.playMusic, row.playMusic);
        EXPECT_EQ(snapshot.showExportedInFinder, row.showExported);
        EXPECT_EQ(snapshot.openExportedInPlayer, row.openExported);
    }
}

TEST_F(UserSettingsTest, TheExportFolderIsTextElseTheMoviesFolder) {
    const std::string movies = root + "/Videos";
    const std::pair<const char*, std::string> rows[] = {
        {R"({"LastExportDirectory": "/srv/films"})", "/srv/films"},
        {R"({"LastExportDirectory": ""})", movies},
        {R"({"LastExportDirectory": 42})", movies},
        {R"({"LastExportDirectory": ["/srv/films"]})", movies},
        {"{}", movies},
    };
    for (const auto& [file, expected] : rows) {
        SCOPED_TRACE(file);
        EXPECT_EQ(settings::lastExportDirectory(storeWith(file)), expected);
    }
}

// A file that is no settings object at all is set aside for the user, and
// every preference reads as its default.
TEST_F(UserSettingsTest, AnUnreadableFileIsSetAsideAndTheDefaultsHold) {
    for (const char* text : {"{\"SlideDuration\": 4", "[1, 2]", "\"fast\""}) {
        SCOPED_TRACE(text);
        fs::remove(root + "/settings.json.unreadable");
        const platform::UserDefaults& store = storeWith(text);
        const UserSettings snapshot = UserSettings::read(store);
        EXPECT_EQ(snapshot.slideDuration, 8);
        EXPECT_TRUE(snapshot.playMusic);
        EXPECT_FALSE(fs::exists(root + "/settings.json"));
        std::ifstream aside(root + "/settings.json.unreadable");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text);
    }
}

}  // namespace
