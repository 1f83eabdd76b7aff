/*
 * Tests the preferences pane against a settings store of the test's own, then the help window, the
 * device-detection help text and the video player. The preference tests open a
 * platform::UserDefaults over a file in a temporary folder with the app's defaults registered,
 * drive the pane's controls, and read the store or the file back. An unreadable file is prepared
 * by this process, given to the unprivileged user and then checked by rerunning one disabled test
 * as that user; a folder no one can write is made through testmounts. The help tests point the
 * main bundle at the resource folder first.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMediaPlayer>
#include <QSpinBox>
#include <QTextBrowser>
#include <QToolBar>
#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/AppEnvironment.h"
#include "app/UserSettings.h"
#include "app/ui/DeviceDetectionHelp.h"
#include "app/ui/HelpManager.h"
#include "app/ui/PreferencesViewController.h"
#include "app/ui/VideoPlayerViewController.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"
#include "support/AsNobody.h"
#include "app/support/PrivateMounts.h"

namespace {

namespace fs = std::filesystem;

// A store of the test's own: no test writes the user's settings.
class PreferencesTest : public testing::Test {
protected:
    // The file's folders are not made here, so a test can check that merely showing the pane
    // creates nothing.
    void SetUp() override {
        testApplication();
        root = makeTestFolder("preferences");
        ASSERT_FALSE(root.empty());
        file = root + "/config/pellovani/settings.json";
    }
    // Mounts a test made are undone before the folder is removed, since nothing below a read-only
    // mount could be deleted.
    void TearDown() override {
        for (const std::string& mount : mounts) testmounts::unmount(mount);
        fs::remove_all(root);
    }
    // Replaces any earlier store; keys the file does not set read as the registered defaults.
    platform::UserDefaults& openStore() {
        store = std::make_unique<platform::UserDefaults>(file);
        store->registerDefaults(defaultSettings());
        return *store;
    }
    // Reads the file as raw bytes, so comparing it with kUsersSettings shows whether anything was
    // written over it.
    static std::string contentsOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string root;
    std::string file;
    std::unique_ptr<platform::UserDefaults> store;
    // Mount points recorded by makeUnwritableFolder, for TearDown to undo.
    std::vector<std::string> mounts;
};

// The lines of the window (and boxes of the application) that tell of the settings file.
int messagesAbout(const QString& path) {
    // Counts visible labels anywhere in the application whose text holds the path, so a problem
    // told both in the pane and in a separate box counts 2.
    int count = 0;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (!widget->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->text().contains(path)) ++count;
    }
    return count;
}

// Values unlike the defaults (slide 5 against 8, music off against on), so it is plain whether the
// file was read.
const char kUsersSettings[] = R"({"SlideDuration": 5, "PlayMusic": false})";

// Defaults: 8 second slides, faces zoom, music on, show exported on, open in player off. Each
// control change is written at once: a second store over the same file reads 12, music off and
// open in player on.
TEST_F(PreferencesTest, TheGeneralPaneShowsAndWritesTheSettings) {
    platform::UserDefaults& settings = openStore();
    PreferencesViewController preferences(nullptr, &settings);
    preferences.show();
    EXPECT_EQ(preferences.slideDuration()->value(), 8);
    EXPECT_TRUE(preferences.checkBox("ZoomOnFaces")->isChecked());
    EXPECT_TRUE(preferences.checkBox("PlayMusic")->isChecked());
    EXPECT_TRUE(preferences.checkBox("ShowExportedInFinder")->isChecked());
    EXPECT_FALSE(preferences.checkBox("OpenExportedInPlayer")->isChecked());
    EXPECT_FALSE(preferences.settingsProblem()->isVisible());
    // Showing the settings stores none of them.
    EXPECT_FALSE(fs::exists(file));

    preferences.slideDuration()->setValue(12);
    preferences.checkBox("PlayMusic")->setChecked(false);
    preferences.checkBox("OpenExportedInPlayer")->setChecked(true);
    platform::UserDefaults reread(file);
    EXPECT_EQ(reread.integerForKey("SlideDuration"), 12);
    EXPECT_FALSE(reread.boolForKey("PlayMusic"));
    EXPECT_TRUE(reread.boolForKey("OpenExportedInPlayer"));

    // A slide shorter than the cross-fades on either side of it cannot be chosen.
    preferences.slideDuration()->setValue(0);
    // A request for 0 ends as 2 in the store, the shortest slide the pane allows.
    EXPECT_EQ(settings.integerForKey("SlideDuration"), 2);

    // Changed elsewhere, the pane shows the change when it is shown again.
    settings.setObject("ZoomOnFaces", false);
    preferences.hide();
    preferences.show();
    EXPECT_FALSE(preferences.checkBox("ZoomOnFaces")->isChecked());
    EXPECT_FALSE(preferences.settingsProblem()->isVisible());
}

// A settings file its user cannot read (mode 000): the window says so, once,
// and no change is written over the file. Run as nobody, below.
TEST_F(PreferencesTest, ASettingsFileTheUserCannotReadIsLeftAsItIsAndSaidOnce) {
    // The file is made by this process, given to the unprivileged user with mode 000 and checked
    // by a child run as that user; root is opened to 0755 so the child can reach home at all.
    if (const std::string why = asnobody::unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string home = root + "/home";
    file = home + "/.config/pellovani/settings.json";
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << kUsersSettings;
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    for (const fs::path& path :
         {fs::path(home), fs::path(home) / ".config", fs::path(file).parent_path(), fs::path(file)})
        ASSERT_EQ(::chown(path.c_str(), asnobody::kUser, asnobody::kGroup), 0) << path;
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);

    // The child gets the file's path and its home through the environment; the DISABLED_ prefix
    // keeps its test out of ordinary runs.
    const int exitStatus = asnobody::rerunTest("PreferencesAsItsUser.DISABLED_AnUnreadableSettingsFile",
                                               {"PELLOVANI_TEST_SETTINGS_FILE=" + file, "HOME=" + home});
    if (exitStatus == asnobody::kCannotRun) GTEST_SKIP() << "nobody may not run this test program here";
    EXPECT_EQ(exitStatus, 0);

    // After the child: the same bytes, still a regular file (lstat, so a link put in its place
    // would fail), still mode 000, and nothing else left in its folder, such as a temporary or
    // replacement file.
    EXPECT_EQ(contentsOf(file), kUsersSettings);
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Runs only in the child, as a user other than root so the mode is enforced: one "cannot be read"
// message with EACCES's text, defaults shown, changes kept in the store for the session, and no
// second message after more changes or after showing the pane again.
TEST(PreferencesAsItsUser, DISABLED_AnUnreadableSettingsFile) {
    const char* file = std::getenv("PELLOVANI_TEST_SETTINGS_FILE");
    ASSERT_TRUE(file) << "run by PreferencesTest.ASettingsFileTheUserCannotReadIsLeftAsItIsAndSaidOnce";
    ASSERT_NE(::geteuid(), 0u);
    testApplication();
    platform::UserDefaults settings(file);
    settings.registerDefaults(defaultSettings());
    PreferencesViewController preferences(nullptr, &settings);
    preferences.show();
    processPendingEvents();
    const QString path = QString::fromUtf8(file);
    QLabel* problem = preferences.settingsProblem();
    ASSERT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().contains("cannot be read")) << problem->text().toStdString();
    EXPECT_TRUE(problem->text().contains(QString::fromUtf8(std::strerror(EACCES)))) << problem->text().toStdString();
    EXPECT_EQ(messagesAbout(path), 1);
    const QString said = problem->text();

    // The defaults are shown; changes hold for the session, and are not saved.
    EXPECT_EQ(preferences.slideDuration()->value(), 8);
    preferences.slideDuration()->setValue(9);
    preferences.checkBox("ZoomOnFaces")->setChecked(false);
    processPendingEvents();
    EXPECT_EQ(settings::slideDuration.read(settings), 9);
    EXPECT_FALSE(settings::zoomOnFaces.read(settings));
    EXPECT_EQ(problem->text(), said);
    EXPECT_EQ(messagesAbout(path), 1);
    preferences.hide();
    preferences.show();
    processPendingEvents();
    EXPECT_EQ(messagesAbout(path), 1);
    EXPECT_EQ(preferences.slideDuration()->value(), 9);
}

// A read-only home: the settings read, but no change can be saved. The window
// says so once, however many changes follow.
TEST_F(PreferencesTest, ChangesThatCannotBeSavedAreSaidOnceInTheWindow) {
    // The callback writes the user's file while the folder can still be written; the folder is
    // then made unwritable, by a read-only mount when run as root or by its mode otherwise, which
    // is why the expected reason differs.
    const std::string home = root + "/home";
    file = home + "/.config/pellovani/settings.json";
    fs::create_directories(home);
    if (!testmounts::makeUnwritableFolder(
            home,
            [this] {
                fs::create_directories(fs::path(file).parent_path());
                std::ofstream(file) << kUsersSettings;
            },
            mounts))
        GTEST_SKIP() << "no read-only folder can be made here";
    const std::string reason =
        std::strerror(::geteuid() == 0 ? EROFS : EACCES);  // a read-only mount, or (not root) a folder's mode

    platform::UserDefaults& settings = openStore();
    PreferencesViewController preferences(nullptr, &settings);
    preferences.show();
    processPendingEvents();
    EXPECT_FALSE(preferences.settingsProblem()->isVisible());
    // Reading works, so the user's values show and no problem appears until a change has to be
    // saved.
    EXPECT_EQ(preferences.slideDuration()->value(), 5);
    EXPECT_FALSE(preferences.checkBox("PlayMusic")->isChecked());

    preferences.slideDuration()->setValue(9);
    processPendingEvents();
    QLabel* problem = preferences.settingsProblem();
    ASSERT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().contains("cannot be saved")) << problem->text().toStdString();
    EXPECT_TRUE(problem->text().contains(QString::fromStdString(reason))) << problem->text().toStdString();
    // The message names the folder, where the save fails, and appears once.
    const QString folder = QString::fromStdString(fs::path(file).parent_path().string());
    EXPECT_EQ(messagesAbout(folder), 1);

    const QString said = problem->text();
    preferences.checkBox("PlayMusic")->setChecked(true);
    preferences.slideDuration()->setValue(10);
    processPendingEvents();
    EXPECT_EQ(problem->text(), said);
    EXPECT_EQ(messagesAbout(folder), 1);
    // A second and third change keep the first message unchanged, hold for the session, and leave
    // the file's bytes as they were.
    EXPECT_EQ(settings.integerForKey("SlideDuration"), 10);  // for the session
    EXPECT_EQ(contentsOf(file), kUsersSettings);
}

// Only an item labelled exactly "General" gets an icon; any other label, "general" included,
// prints a warning, while calls without a QObject under "item" print nothing.
TEST_F(PreferencesTest, OnlyTheGeneralItemGetsItsIconOthersAreReported) {
    PreferencesViewController preferences(nullptr, &openStore());
    ASSERT_EQ(preferences.toolbar()->actions().size(), 1);
    EXPECT_FALSE(preferences.toolbar()->actions().first()->icon().isNull());

    struct Case {
        const char* label;
        bool icon;
        const char* printed;
    } cases[] = {{"General", true, ""}, {"general", false, "WARNING: Unexpected toolbar item \"general\"\n"}};
    for (const auto& c : cases) {
        QAction item(c.label);
        std::stringstream out;
        // std::cout's buffer is swapped for a string stream to catch the warning, then put back
        // before checking so test output is not lost.
        auto* old = std::cout.rdbuf(out.rdbuf());
        preferences.toolbarWillAddItem({{"item", QVariant::fromValue(static_cast<QObject*>(&item))}});
        std::cout.rdbuf(old);
        EXPECT_EQ(!item.icon().isNull(), c.icon) << c.label;
        EXPECT_EQ(out.str(), c.printed);
    }
    std::stringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    preferences.toolbarWillAddItem({});
    preferences.toolbarWillAddItem({{"other", 1}});
    preferences.toolbarWillAddItem({{"item", QString("not an item")}});
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(), "");
}

// The help window is made once and shown again after closing with a new browser page; the browser
// must refuse to load another local HTML file from the same resource folder.
TEST(HelpTest, ShowsTheHelpPageInOneWindowAndLoadsNothingElse) {
    testApplication();
    platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
    HelpManager& help = HelpManager::shared();
    help.showHelp();
    QWidget* window = help.helpWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowTitle().endsWith(" Help"));
    EXPECT_TRUE(help.browser()->toPlainText().contains("Play it on a TV"));
    // Asked again after closing: the same window, a fresh page.
    QTextBrowser* first = help.browser();
    window->close();
    help.showHelp();
    EXPECT_EQ(help.helpWindow(), window);
    EXPECT_NE(help.browser(), first);
    EXPECT_TRUE(window->isVisible());

    // Another local file is not read through the viewer.
    const std::string other = std::string(PELLOVANI_RESOURCE_DIR) + "/DeviceDetectionHelp.html";
    ASSERT_TRUE(fs::exists(other));
    EXPECT_FALSE(help.browser()
                     ->loadResource(QTextDocument::HtmlResource, QUrl::fromLocalFile(QString::fromStdString(other)))
                     .isValid());
    window->close();
}

// The text is read from the resource folder and must name every port listed; with no such folder a
// short fallback line is shown. The folder is set back afterwards, since the main bundle is shared
// by the tests that follow.
TEST(HelpTest, TheDeviceDetectionTextComesFromItsResource) {
    testApplication();
    platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
    DeviceDetectionHelp view;
    EXPECT_TRUE(view.textField()->text().contains("No TV listed?"));
    // Every port a firewall must let in, the event-callback port included.
    for (const char* port : {"UDP port 1900", "TCP port 8080", "TCP port 52809"})
        EXPECT_TRUE(view.textField()->text().contains(port)) << port;
    platform::Bundle::main().setResourceDirectory("/nonexistent");
    DeviceDetectionHelp without;
    EXPECT_EQ(without.textField()->text(), "Looking for TVs on the local network…");
    platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
}

// Shown with no movie, the player makes no QMediaPlayer; once a file is set, showing makes one
// whose source is that file and starts it playing.
TEST(VideoPlayerTest, ShownWithoutAMovieItPlaysNothingWithOneItPlaysIt) {
    testApplication();
    VideoPlayerViewController player;
    player.show();
    EXPECT_EQ(player.player(), nullptr);
    player.hide();
    player.setVideoFile(std::string(PELLOVANI_RESOURCE_DIR) + "/dummy.mp4");
    player.show();
    ASSERT_NE(player.player(), nullptr);
    EXPECT_EQ(player.player()->source().toLocalFile().toStdString(), *player.videoFile());
    EXPECT_EQ(player.player()->playbackState(), QMediaPlayer::PlayingState);
    player.hide();
}

}  // namespace
