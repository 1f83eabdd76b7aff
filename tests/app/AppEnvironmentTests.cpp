/*
 * Tests the application's environment helpers: the application name read from an information
 * dictionary, the per-process temporary directory and the names drawn inside it, emptying that
 * directory, removing folders left by killed runs, and the default settings with the movies folder
 * taken from the XDG user-dirs file. The TemporaryFiles fixture makes a fresh private base folder
 * and points TMPDIR at it before any call, so temporaryDirectoryPath() creates its folder there.
 * Random draws are scripted through SetRandomSourceForTesting, and TearDown restores the default
 * source. Standard output is captured around the first temporaryDirectoryPath() call because that
 * call prints the directory.
 */
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/AppEnvironment.h"
#include "platform/core/Random.h"
#include "platform/core/UserDefaults.h"

namespace {

namespace fs = std::filesystem;

// Only a string value of CFBundleName is taken, even an empty one. A number, a missing key or a
// null dictionary all fall back to "Pellovani".
TEST(AppEnvironment, ApplicationNameFromTheInformationDictionary) {
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string expected;
    } cases[] = {
        {"text", {{"CFBundleName", "Slides"}}, "Slides"}, {"empty text stays empty", {{"CFBundleName", ""}}, ""},
        {"number", {{"CFBundleName", 42}}, "Pellovani"},  {"missing", {{"CFBundleVersion", "1"}}, "Pellovani"},
        {"no dictionary", nullptr, "Pellovani"},
    };
    for (const auto& c : cases) EXPECT_EQ(applicationNameFromInfo(c.info), c.expected) << c.name;
    EXPECT_EQ(applicationName(), "Pellovani");  // the build's own key
}

// Each test runs in a process of its own (ctest), so each gets a fresh
// temporary directory under its own TMPDIR.
class TemporaryFiles : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so the string's buffer is passed writable, and
    // afterwards it holds the real directory name.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "appenv-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // The third argument is 1, so any existing TMPDIR is overwritten. This has to happen
        // before the test's first temporaryDirectoryPath() call, because the directory is made
        // only once and then kept.
        setenv("TMPDIR", base.c_str(), 1);
    }
    void TearDown() override {
        // Restores the default random source so that a scripted sequence of draws cannot reach a
        // later test. remove_all also deletes the pellovani folder made under base.
        platform::SetRandomSourceForTesting(nullptr);
        fs::remove_all(base);
    }
    std::string base;
};

TEST_F(TemporaryFiles, DirectoryIsPrivateAndAnnouncedOnce) {
    testing::internal::CaptureStdout();
    const std::string& path = temporaryDirectoryPath();
    const std::string& again = temporaryDirectoryPath();
    std::string out = testing::internal::GetCapturedStdout();

    // Comparing addresses proves that the same stored string comes back on each call, not a fresh
    // copy.
    EXPECT_EQ(&path, &again);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(base));
    // There is no trailing slash, so callers can append "/name" without getting a doubled
    // separator.
    EXPECT_NE(path.back(), '/');
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Exactly one announcement line is printed, even though the path was asked for twice.
    EXPECT_EQ(out, "Temporary directory: " + path + "\n");
}

TEST_F(TemporaryFiles, EnsureDirectoryCases) {
    testing::internal::CaptureStdout();
    // The announcement is captured and thrown away so that it does not mix with the stderr checks
    // below.
    const std::string root = temporaryDirectoryPath();
    testing::internal::GetCapturedStdout();

    struct Case {
        const char* name;
        std::function<void(const std::string&)> prepare;
        bool directoryAfter;
        bool logsError;
    } cases[] = {
        {"existing folder is kept with its content",
         [](const std::string& p) {
             fs::create_directory(p);
             std::ofstream(p + "/keep") << "x";
         },
         true, false},
        {"file in the way is replaced", [](const std::string& p) { std::ofstream(p) << "x"; }, true, false},
        {"missing folder is made", [](const std::string&) {}, true, false},
        {"missing parent is not made", nullptr, false, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        std::string path = root + "/case" + std::to_string(index++);
        // A case without prepare tests a missing parent: the path gets two levels that do not
        // exist, e.g. root/case3/missing-parent/child, so nothing may be created and an error must
        // be logged.
        if (c.prepare)
            c.prepare(path);
        else
            path += "/missing-parent/child";
        testing::internal::CaptureStderr();
        ensureDirectory(path);
        std::string log = testing::internal::GetCapturedStderr();
        // In the file-in-the-way case a directory must exist afterwards, so the file has been
        // replaced.
        EXPECT_EQ(fs::is_directory(path), c.directoryAfter) << c.name;
        if (c.logsError) {
            // Only the prefix of the message is searched for, because the system description that
            // follows it varies.
            EXPECT_NE(log.find("ERROR: failed to create a temporary directory \"" + path + "\" with description: "),
                      std::string::npos)
                << c.name << ": " << log;
        } else {
            EXPECT_EQ(log, "") << c.name;
        }
    }
    // The folder of case0 still holds its file, so ensureDirectory left an existing directory as
    // it was.
    EXPECT_TRUE(fs::exists(root + "/case0/keep"));
}

TEST_F(TemporaryFiles, UniqueNamesRedrawWhileTaken) {
    testing::internal::CaptureStdout();
    const std::string root = temporaryDirectoryPath();
    testing::internal::GetCapturedStdout();
    std::ofstream(root + "/7.mp4") << "taken";
    fs::create_directory(root + "/4294967295.mp4");
    fs::create_symlink(root + "/nowhere", root + "/12.mp4");  // dangling, still taken

    // The draws 7, 4294967295 and 12 hit the file, the folder and the dangling link in turn, and 0
    // is the first free name. The largest uint32 checks that the name is written out in full
    // decimal.
    std::deque<std::uint32_t> draws = {7, 4294967295u, 12, 0};
    platform::SetRandomSourceForTesting([&] {
        auto value = draws.front();
        draws.pop_front();
        return value;
    });
    EXPECT_EQ(uniqueTemporaryFilePath("mp4"), root + "/0.mp4");
    // All four draws were used, so each taken name caused exactly one redraw.
    EXPECT_TRUE(draws.empty());
    EXPECT_FALSE(fs::exists(root + "/0.mp4"));  // named, not made

    platform::SetRandomSourceForTesting(nullptr);
    // With the real source, a name is the decimal form of a 32-bit value without leading zeros: 1
    // to 10 digits starting with 1-9, or exactly 0.
    std::regex shape(R"([1-9][0-9]{0,9}\.mp4|0\.mp4)");
    for (int i = 0; i < 50; ++i) {
        fs::path path = uniqueTemporaryFilePath("mp4");
        EXPECT_EQ(path.parent_path(), fs::path(root));
        EXPECT_TRUE(std::regex_match(path.filename().string(), shape)) << path;
    }
}

// A temporary folder replaced by a plain file makes every name unusable; the
// draw must end and leave the failure to the caller's write.
TEST_F(TemporaryFiles, UniqueNameEndsWhenTheDirectoryIsNoLongerAFolder) {
    testing::internal::CaptureStdout();
    const std::string root = temporaryDirectoryPath();
    testing::internal::GetCapturedStdout();
    // A plain file now sits where the folder was, so every candidate path under it is unusable in
    // the same way.
    fs::remove_all(root);
    std::ofstream(root) << "in the way";

    int draws = 0;
    platform::SetRandomSourceForTesting([&]() -> std::uint32_t {
        if (++draws == 100) {  // a draw that never ends: put the folder back so the test can
            ADD_FAILURE() << "still drawing after 100 names";
            fs::remove(root);
            fs::create_directory(root);
        }
        // The source always returns 5, so a loop that kept redrawing would reach 100 draws and
        // trip the failure above.
        return 5;
    });
    EXPECT_EQ(uniqueTemporaryFilePath("mp4"), root + "/5.mp4");
    EXPECT_EQ(draws, 1);
    // Removes either the plain file or the empty folder the source put back, before TearDown's
    // remove_all runs.
    fs::remove(root);
}

TEST_F(TemporaryFiles, CleaningEmptiesTheDirectoryButKeepsIt) {
    testing::internal::CaptureStdout();
    const std::string root = temporaryDirectoryPath();
    testing::internal::GetCapturedStdout();
    // Nested folders, a hidden dot-file and an ordinary file are made, so emptying is checked
    // against every kind of entry.
    fs::create_directories(root + "/Import/nested");
    std::ofstream(root + "/Import/nested/photo.jpg") << "x";
    std::ofstream(root + "/123.mp4") << "x";
    std::ofstream(root + "/.hidden") << "x";
    // A link out of the directory: the link goes, its target stays.
    std::string outside = base + "/outside";
    fs::create_directory(outside);
    std::ofstream(outside + "/precious") << "x";
    fs::create_directory_symlink(outside, root + "/link");

    // The directory must end empty but still exist, and the symlink must be removed as a link
    // without following it into outside.
    cleanTemporaryDirectory();
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

TEST_F(TemporaryFiles, FirstUseAtTerminationStillAnnouncesTheDirectory) {
    testing::internal::CaptureStdout();
    // cleanTemporaryDirectory is the test's first call, so it creates and announces the directory
    // itself. rfind at position 0 checks that the output starts with base/pellovani-.
    cleanTemporaryDirectory();
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Temporary directory: " + base + "/pellovani-", 0), 0u);
}

TEST_F(TemporaryFiles, UnwritableTmpdirFallsBackToAPrivateFolderElsewhere) {
    // TMPDIR names a directory that does not exist. The fallback must land under /tmp and still
    // have mode 0700.
    setenv("TMPDIR", (base + "/does-not-exist").c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string& path = temporaryDirectoryPath();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(path.rfind("/tmp/pellovani-", 0), 0u);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // The fallback folder is outside base, so the fixture's TearDown would not remove it.
    fs::remove_all(path);
}

// This test does not use the fixture. HOME and XDG_CONFIG_HOME point at a fresh folder, so the
// user-dirs file that gets read is the test's own.
TEST(AppDefaults, SixDefaultsWithTheMoviesFolderFromUserDirs) {
    std::string pattern = (fs::temp_directory_path() / "defaults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    setenv("HOME", pattern.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    // Without a user-dirs file the movies folder is HOME/Videos. With the file, $HOME in
    // XDG_VIDEOS_DIR is replaced by HOME and the comment line is skipped.
    EXPECT_EQ(userMoviesDirectory(), pattern + "/Videos");
    fs::create_directories(pattern + "/config");
    std::ofstream(pattern + "/config/user-dirs.dirs") << "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    EXPECT_EQ(userMoviesDirectory(), pattern + "/Filme");

    auto defaults = defaultSettings();
    EXPECT_EQ(defaults.size(), 6u);
    EXPECT_EQ(defaults["SlideDuration"], 8);
    // The type is checked as well, because a json comparison with 8 would also hold for the float
    // 8.0.
    EXPECT_TRUE(defaults["SlideDuration"].is_number_integer());
    EXPECT_EQ(defaults["ZoomOnFaces"], true);
    EXPECT_EQ(defaults["PlayMusic"], true);
    EXPECT_EQ(defaults["ShowExportedInFinder"], true);
    EXPECT_EQ(defaults["OpenExportedInPlayer"], false);
    EXPECT_EQ(defaults["LastExportDirectory"], pattern + "/Filme");

    // Registered in the standard store, where they answer only for keys the user has not set.
    setenv("PELLOVANI_SETTINGS_FILE", (pattern + "/settings.json").c_str(), 1);
    auto& store = platform::UserDefaults::standard();
    // The user's value is set before the defaults are registered, which shows that registering
    // does not overwrite it.
    ASSERT_TRUE(store.setObject("SlideDuration", 3));
    registerDefaults();
    EXPECT_EQ(store.integerForKey("SlideDuration"), 3);
    EXPECT_TRUE(store.boolForKey("PlayMusic"));
    EXPECT_FALSE(store.boolForKey("OpenExportedInPlayer"));
    EXPECT_EQ(store.stringForKey("LastExportDirectory"), pattern + "/Filme");
    std::ifstream saved(pattern + "/settings.json");
    EXPECT_EQ(nlohmann::json::parse(saved), (nlohmann::json{{"SlideDuration", 3}}));  // defaults are not written
    fs::remove_all(pattern);
}

}  // namespace

// A run killed before its clean-up leaves its temporary folder behind; the
// next start removes such folders, and nothing else.
TEST_F(TemporaryFiles, StaleTemporaryFoldersOfKilledRunsAreRemoved) {
    testing::internal::CaptureStdout();
    const std::string ours = temporaryDirectoryPath();  // held by this process
    testing::internal::GetCapturedStdout();
    // Each folder gets a 1234.mp4, so whether it survived can be checked through that file.
    auto makeFolder = [&](const std::string& name) {
        fs::create_directories(base + "/" + name + "/Import");
        std::ofstream(base + "/" + name + "/1234.mp4") << "clip";
        return base + "/" + name;
    };
    // Process ids above any the kernel hands out: those processes are gone.
    const std::string killed = makeFolder("pellovani-99999998-a1B2c3");
    const std::string running = makeFolder("pellovani-99999999-Zz9yY8");
    // The running process's lock (another open file of this process conflicts alike).
    const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // LOCK_NB makes flock return at once instead of waiting. The exclusive lock on the open
    // directory stands for a live run holding its folder.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> kept = {
        running, ours,
        makeFolder("pellovani-abcdef"),       // not our pattern (no process id)
        makeFolder("pellovani-12-abc"),       // too short
        makeFolder("pellovani-12-abcdefg"),   // too long
        makeFolder("other-99999998-a1B2c3"),  // someone else's
        // A process that has just made its folder and not locked it yet.
        makeFolder("pellovani-" + std::to_string(::getpid()) + "-fresh1"),
        makeFolder("pellovani-x1-a1B2c3"),  // not a number
    };
    // A plain file and a directory symlink carry names in the pattern. Both must stay, the link
    // checked as itself through symlink_status.
    std::ofstream(base + "/pellovani-5-qwerty") << "a file named like ours";
    fs::create_directory_symlink(killed + "/Import", base + "/pellovani-6-linkto");
    std::vector<std::string> alsoKept = {base + "/pellovani-5-qwerty", base + "/pellovani-6-linkto"};
    // Only root can hand a folder to another uid. Such a folder must be left alone even though its
    // name matches.
    if (::geteuid() == 0) {
        const std::string foreign = makeFolder("pellovani-99-foReig");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        alsoKept.push_back(foreign);
    }

    // The return lists exactly what was removed. Only killed qualifies, because running is locked
    // and every other entry fails the name, type or owner test.
    const std::vector<std::string> removed = removeStaleTemporaryDirectories({base});
    EXPECT_EQ(removed, std::vector<std::string>{killed});
    EXPECT_FALSE(fs::exists(killed));
    // ours holds no 1234.mp4, so it is exempt from this check and its existence is checked on its
    // own at the end.
    for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path + "/1234.mp4") || path == ours) << path;
    for (const std::string& path : alsoKept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    ::close(held);

    // Once its process is gone, the other folder goes too.
    EXPECT_EQ(removeStaleTemporaryDirectories({base}), std::vector<std::string>{running});
    EXPECT_TRUE(fs::exists(ours));
}

// A valid name is pellovani-, a decimal pid, a dash and six letters or digits. The rejected names
// cover an empty pid, a dot in the suffix, an empty suffix, a capital P, a trailing slash and an
// extra leading character.
TEST(TemporaryDirectoryNames, OurPatternOnly) {
    EXPECT_TRUE(isTemporaryDirectoryName("pellovani-1-abcDE9"));
    EXPECT_TRUE(isTemporaryDirectoryName("pellovani-4194304-000000"));
    for (const char* name : {"pellovani--abcdef", "pellovani-1-abc.ef", "pellovani-1-", "Pellovani-1-abcdef",
                             "pellovani-1-abcdef/", "xpellovani-1-abcdef"})
        EXPECT_FALSE(isTemporaryDirectoryName(name)) << name;
}
