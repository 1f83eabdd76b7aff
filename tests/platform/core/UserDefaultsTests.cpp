/*
 * Exercises the JSON-file-backed UserDefaults store in a fresh temporary folder per test: defaults
 * against stored values, type conversions, whole-file saves that leave only a lock file beside the
 * settings, and reporting of failed writes and unreadable files. It also covers kept copies of
 * malformed files, saves through symlinks, and merging of saves from several stores and processes.
 * Each test opens one or more stores on `file` and changes them with setObject or removeObject. It
 * then reads the file back directly through the fixture's helpers. Some tests fork, or run code as
 * another user through the asnobody support helpers.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/UserDefaults.h"
#include "support/AsNobody.h"

namespace {

namespace fs = std::filesystem;
using platform::UserDefaults;

// The settings path lies in nested/, which does not exist yet, so the first save has to create
// that folder.
class UserDefaultsTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "defaults-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in the buffer in place, so afterwards the string holds the
        // created folder's name; nullptr means it failed.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        file = folder + "/nested/settings.json";
    }
    // remove_all clears whatever a test left behind, including kept .unreadable copies and links.
    void TearDown() override { fs::remove_all(folder); }

    // The names in a folder, sorted.
    static std::vector<std::string> namesIn(const std::string& directory) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string contentsOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        // Parent folders are made first and an existing file is truncated; tests also use this to
        // put a plain file where a folder is expected.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static nlohmann::json parsed(const std::string& path) {
        // With no callback and exceptions turned off, malformed text yields a discarded value, so
        // a comparison fails instead of throwing out of the test.
        return nlohmann::json::parse(contentsOf(path), nullptr, false);
    }

    std::string folder;
    std::string file;
};

// Beside the settings, the lock file that saves take turns on, and nothing else.
const std::vector<std::string> kSettingsAndLock = {"settings.json", "settings.json.lock"};

TEST_F(UserDefaultsTest, StoredValuesWinOverDefaultsAndSurviveReload) {
    {
        UserDefaults defaults(file);
        // Registered defaults only answer for keys the file does not hold.
        defaults.registerDefaults({{"Duration", 5}, {"Music", "song1"}, {"Faces", true}});
        EXPECT_EQ(defaults.integerForKey("Duration"), 5);
        EXPECT_EQ(defaults.stringForKey("Music"), "song1");
        EXPECT_TRUE(defaults.boolForKey("Faces"));
        // A key neither stored nor registered gives an empty result.
        EXPECT_FALSE(defaults.objectForKey("Missing"));

        ASSERT_TRUE(defaults.setObject("Duration", 8));
        ASSERT_TRUE(defaults.setObject("Faces", false));
        EXPECT_EQ(defaults.integerForKey("Duration"), 8);
        EXPECT_FALSE(defaults.boolForKey("Faces"));
    }
    // The first store's scope has ended, so this new store sees only what was saved to the file.
    UserDefaults reloaded(file);
    reloaded.registerDefaults({{"Duration", 5}, {"Music", "song1"}});
    EXPECT_EQ(reloaded.integerForKey("Duration"), 8);
    // Music was only registered, never set, so its value comes from this store's own registration
    // and not from the file.
    EXPECT_EQ(reloaded.stringForKey("Music"), "song1");  // defaults are never written
    ASSERT_TRUE(reloaded.removeObject("Duration"));
    // Removing the stored value uncovers the registered default again.
    EXPECT_EQ(reloaded.integerForKey("Duration"), 5);
}

TEST_F(UserDefaultsTest, ConversionsOfAbsentAndMistypedValues) {
    UserDefaults defaults(file);
    // Each lookup below asks for a type other than the one held: absent gives 0, a number asked as
    // a string gives "", the text "12.5" gives 12.5 as a double, 2.75 as an integer gives 2, and a
    // list as bool gives false.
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
    // Twenty saves in a row each replace the file whole, yet the folder ends up holding only the
    // settings and the lock, with no temporary files left over.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(defaults.setObject("Count", i));
    EXPECT_EQ(namesIn(fs::path(file).parent_path()), kSettingsAndLock);
    std::ifstream in(file);
    auto stored = nlohmann::json::parse(in);
    EXPECT_EQ(stored["Count"], 19);
}

TEST_F(UserDefaultsTest, SaveFailureIsReportedAndTheValueIsStillAnswered) {
    fs::create_directories(folder + "/blocked");
    // A regular file stands where the settings' folder must be created, so the save cannot
    // succeed.
    std::ofstream(folder + "/blocked/file") << "x";  // a file where a folder must be
    UserDefaults defaults(folder + "/blocked/file/settings.json");
    EXPECT_FALSE(defaults.setObject("Key", 1));
    // The failed save still leaves the value in memory, and it is answered for the session.
    EXPECT_EQ(defaults.integerForKey("Key"), 1);
}

// Linux paths are bytes: a folder name in Latin-1 must not make saving throw
// or stop every later save.
TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsSavedAndAnsweredAsSet) {
    // The byte 0xE9 on its own is not valid UTF-8.
    const std::string latin1 = "/home/user/Vid\xe9os";
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.setObject("LastExportDirectory", latin1));
    EXPECT_EQ(defaults.stringForKey("LastExportDirectory"), latin1);
    // A later save of another key still succeeds, so the earlier non-UTF-8 text did not leave the
    // store unable to save.
    ASSERT_TRUE(defaults.setObject("SlideDuration", 4));

    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.integerForKey("SlideDuration"), 4);
    // The session answered the bytes as set, but after a reload the stray byte comes back as the
    // three bytes in this literal, while other keys load intact.
    EXPECT_EQ(reloaded.stringForKey("LastExportDirectory"), "/home/user/Vid\xEF\xBF\xBDos");
    EXPECT_EQ(namesIn(fs::path(file).parent_path()), kSettingsAndLock);
}

TEST_F(UserDefaultsTest, UnreadableFileIsKeptAsideNotOverwritten) {
    fs::create_directories(fs::path(file).parent_path());
    // Text that does not parse leaves the store empty.
    std::ofstream(file) << "{ not json";
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.objectForKey("anything"));
    ASSERT_TRUE(defaults.setObject("Key", "value"));
    // The first save moves the unparseable text aside to file + ".unreadable" instead of writing
    // over it.
    std::ifstream aside(file + ".unreadable");
    std::string kept((std::istreambuf_iterator<char>(aside)), {});
    EXPECT_EQ(kept, "{ not json");
}

TEST_F(UserDefaultsTest, SaveFailureIsToldOnceAndTheChangeIsSavedWithTheNextSaveThatWorks) {
    const std::string blocked = folder + "/blocked";
    // Creating the folder under this plain file fails with ENOTDIR, and the problem names this
    // path rather than the settings file.
    write(blocked, "x");  // a file where the settings' folder must be
    UserDefaults defaults(blocked + "/settings.json");
    // Nothing is reported before any save has been tried.
    EXPECT_FALSE(defaults.problem());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(defaults.setObject("Key", 1));
    EXPECT_FALSE(defaults.setObject("Key", 2));
    const std::string logged = testing::internal::GetCapturedStderr();
    // Both failed saves still updated the in-memory value, so the later 2 is answered.
    EXPECT_EQ(defaults.integerForKey("Key"), 2);
    const auto problem = defaults.problem();
    ASSERT_TRUE(problem);
    // cannotRead is false because the failure lies in writing, not reading.
    EXPECT_FALSE(problem->cannotRead);
    EXPECT_EQ(problem->path, blocked);
    EXPECT_EQ(problem->reason, std::strerror(ENOTDIR));
    // Logged when it began, not again at each change.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;

    // With the blocking file gone, the next save creates the folder and writes the earlier Key = 2
    // together with Other, and the problem clears.
    fs::remove(blocked);
    ASSERT_TRUE(defaults.setObject("Other", 3));
    EXPECT_FALSE(defaults.problem());
    EXPECT_EQ(parsed(blocked + "/settings.json"), (nlohmann::json{{"Key", 2}, {"Other", 3}}));
}

// The user's file, which this store cannot read: it stays as it is, and no
// change is ever written over it (they hold for the session).
TEST_F(UserDefaultsTest, AFileThatCannotBeReadIsLeftAsItIsAndSaid) {
    const std::string users = R"({"SlideDuration": 5, "PlayMusic": false})";
    // What a store over an unreadable file must do, as whichever user runs it.
    auto useUnreadable = [this](int errorNumber) {
        UserDefaults defaults(file);
        defaults.registerDefaults({{"SlideDuration", 8}, {"PlayMusic", true}});
        // The file cannot be read, so the registered 8 answers rather than the file's 5.
        EXPECT_EQ(defaults.integerForKey("SlideDuration"), 8);
        EXPECT_FALSE(defaults.setObject("SlideDuration", 9));
        EXPECT_FALSE(defaults.removeObject("PlayMusic"));
        // Both saves returned false, but the change is still answered in memory for the session.
        EXPECT_EQ(defaults.integerForKey("SlideDuration"), 9);  // for the session
        const auto problem = defaults.problem();
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->cannotRead);
        EXPECT_EQ(problem->path, file);
        EXPECT_EQ(problem->reason, std::strerror(errorNumber));
    };

    SCOPED_TRACE("an I/O error: a folder where the file should be");
    const std::string config = fs::path(file).parent_path();
    // The settings path is made a folder holding the user's content, so reading it fails with
    // EISDIR.
    write(file + "/kept", users);
    useUnreadable(EISDIR);
    EXPECT_EQ(contentsOf(file + "/kept"), users);
    // Nothing else is created beside it: no lock file and no .unreadable copy.
    EXPECT_EQ(namesIn(config), std::vector<std::string>{"settings.json"});
    fs::remove_all(config);

    SCOPED_TRACE("mode 000, for a user who is not root");
    // unavailable() returns an empty string when running as the other user is possible, and
    // otherwise the reason for skipping.
    if (const std::string why = asnobody::unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The folder is the user's own: a save could replace the file in it.
    write(file, users);
    // mkdtemp made the folder 0700; 0755 lets the other user reach the config folder inside it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(config.c_str(), asnobody::kUser, asnobody::kGroup), 0);
    ASSERT_EQ(::chown(file.c_str(), asnobody::kUser, asnobody::kGroup), 0);
    // The other user owns both the folder and the file, so a save could replace the file; mode 0
    // stops even its owner from reading it.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    EXPECT_EQ(asnobody::run([&] { useUnreadable(EACCES); }), 0);
    EXPECT_EQ(contentsOf(file), users);
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // lstat confirms the path is still the same regular file with every permission bit clear, not
    // a replacement.
    EXPECT_EQ(status.st_mode & 07777, 0u);
    EXPECT_EQ(namesIn(config), std::vector<std::string>{"settings.json"});
}

// Settings kept with the user's other dotfiles: a save writes the file the
// link leads to (atomically, there), and the link stays.
TEST_F(UserDefaultsTest, ASymlinkedFileIsWrittenThroughToItsTarget) {
    const std::string dotfiles = folder + "/dotfiles";
    const std::string target = dotfiles + "/pellovani.json";
    struct Row {
        const char* name;
        std::string link;     // what settings.json points at
        std::string between;  // a link on the way, when not empty
        bool targetExists;
    } rows[] = {
        {"relative", "../dotfiles/pellovani.json", "", true},
        {"absolute", target, "", true},
        {"through a second link", folder + "/second-link", "dotfiles/pellovani.json", true},
        {"to a file not made yet", "../dotfiles/pellovani.json", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row rebuilds the folders, the target and the links from nothing, so rows do not see
        // each other's files.
        fs::remove_all(fs::path(file).parent_path());
        fs::remove_all(dotfiles);
        fs::remove(folder + "/second-link");
        fs::create_directories(fs::path(file).parent_path());
        fs::create_directories(dotfiles);
        if (row.targetExists) write(target, R"({"PlayMusic": false})");
        if (!row.between.empty()) fs::create_symlink(row.between, folder + "/second-link");
        // A relative link text resolves against nested/, the folder that holds the link.
        fs::create_symlink(row.link, file);

        UserDefaults defaults(file);
        // PlayMusic can be found only when the target existed before the store was opened.
        EXPECT_EQ(defaults.objectForKey("PlayMusic").has_value(), row.targetExists);  // read through the link
        ASSERT_TRUE(defaults.setObject("SlideDuration", 9));
        ASSERT_TRUE(defaults.setObject("ZoomOnFaces", true));

        ASSERT_TRUE(fs::is_symlink(file));
        // The save went to the target: settings.json is still a link, with its text unchanged.
        EXPECT_EQ(fs::read_symlink(file), row.link);
        nlohmann::json expected = {{"SlideDuration", 9}, {"ZoomOnFaces", true}};
        if (row.targetExists) expected["PlayMusic"] = false;
        EXPECT_EQ(parsed(target), expected);
        // Nothing besides the target appears in the dotfiles folder.
        EXPECT_EQ(namesIn(dotfiles), std::vector<std::string>{"pellovani.json"});
        EXPECT_EQ(UserDefaults(file).integerForKey("SlideDuration"), 9);
    }
}

TEST_F(UserDefaultsTest, EveryMalformedFileKeepsACopyOfItsOwn) {
    // The three texts are unparseable, valid JSON that is not an object, and an object with a
    // missing value.
    const std::string texts[] = {"{ not json", "[1, 2]", "{\"SlideDuration\": }"};
    for (const std::string& text : texts) {
        write(file, text);
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.objectForKey("SlideDuration"));
        // Malformed content is not reported as a problem, unlike a file that cannot be read.
        EXPECT_FALSE(defaults.problem());
        ASSERT_TRUE(defaults.setObject("SlideDuration", 9));
    }
    std::multiset<std::string> kept;
    for (const std::string& name : namesIn(fs::path(file).parent_path())) {
        // 11 is the length of ".unreadable"; the contents of every kept copy are collected.
        if (name.size() > 11 && name.compare(name.size() - 11, 11, ".unreadable") == 0)
            kept.insert(contentsOf(fs::path(file).parent_path() / name));
    }
    // Comparing multisets means each text must be kept exactly once, so three saves in one folder
    // did not overwrite each other's copies.
    EXPECT_EQ(kept, std::multiset<std::string>(std::begin(texts), std::end(texts)));
    EXPECT_EQ(parsed(file), (nlohmann::json{{"SlideDuration", 9}}));
}

// Two windows (two stores, or two processes) on one file: each save writes
// only what its store changed, over what the file holds at that moment.
TEST_F(UserDefaultsTest, TwoStoresOnOneFileKeepEachOthersChanges) {
    write(file, R"({"SlideDuration": 5, "PlayMusic": false, "ZoomOnFaces": false})");
    // Both stores read the initial file before either one changes anything.
    UserDefaults first(file), second(file);
    ASSERT_TRUE(first.setObject("SlideDuration", 9));
    ASSERT_TRUE(second.setObject("ShowExportedInFinder", false));
    ASSERT_TRUE(first.removeObject("ZoomOnFaces"));  // a removal is a change too
    ASSERT_TRUE(second.setObject("OpenExportedInPlayer", true));
    // Each save merged its store's own changes into the file as it stood then, so neither store's
    // changes were lost and the removal of ZoomOnFaces held.
    EXPECT_EQ(parsed(file), (nlohmann::json{{"SlideDuration", 9},
                                            {"PlayMusic", false},
                                            {"ShowExportedInFinder", false},
                                            {"OpenExportedInPlayer", true}}));
    // A store answers what the file held at its last save, others' changes with it.
    EXPECT_EQ(second.integerForKey("SlideDuration"), 9);
    // The second store's view was refreshed at its last save, after the first store had removed
    // ZoomOnFaces.
    EXPECT_FALSE(second.objectForKey("ZoomOnFaces"));

    // Saving at the same moment from two processes: no change is lost.
    constexpr int kEach = 100;
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        // stdio buffers are flushed before fork so that text already buffered is not written again
        // by each child.
        std::fflush(nullptr);
        children[child] = ::fork();
        ASSERT_GE(children[child], 0);
        // In the child, all 100 saves must succeed; _exit leaves without running the test
        // framework's teardown or atexit handlers in the forked copy.
        if (children[child] == 0) {
            UserDefaults own(file);
            bool saved = true;
            for (int i = 0; i < kEach; ++i)
                saved = own.setObject("Key" + std::to_string(child) + "-" + std::to_string(i), i) && saved;
            ::_exit(saved ? 0 : 1);
        }
    }
    for (pid_t child : children) EXPECT_EQ(asnobody::waitForChild(child), 0);
    const nlohmann::json stored = parsed(file);
    int lost = 0;
    for (int child = 0; child < 2; ++child)
        for (int i = 0; i < kEach; ++i)
            lost += stored.value("Key" + std::to_string(child) + "-" + std::to_string(i), -1) != i;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(stored.value("SlideDuration", 0), 9);
    // After the concurrent saves, still only the settings file and the lock remain.
    EXPECT_EQ(namesIn(fs::path(file).parent_path()), kSettingsAndLock);
}

}  // namespace
