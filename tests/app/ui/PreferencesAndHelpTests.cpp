#include <filesystem>
#include <iostream>
#include <sstream>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMediaPlayer>
#include <QSpinBox>
#include <QTextBrowser>
#include <QToolBar>
#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "app/ui/DeviceDetectionHelp.h"
#include "app/ui/HelpManager.h"
#include "app/ui/PreferencesViewController.h"
#include "app/ui/VideoPlayerViewController.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"

namespace {

namespace fs = std::filesystem;

class PreferencesTest : public testing::Test {
protected:
    void SetUp() override {
        testApplication();
        auto& settings = platform::UserDefaults::standard();
        fs::create_directories(fs::path(settings.filePath()).parent_path());
        settings.registerDefaults({{"SlideDuration", 8},
                                   {"ZoomOnFaces", true},
                                   {"PlayMusic", true},
                                   {"ShowExportedInFinder", true},
                                   {"OpenExportedInPlayer", false}});
        for (const char* key :
             {"SlideDuration", "ZoomOnFaces", "PlayMusic", "ShowExportedInFinder", "OpenExportedInPlayer"}) {
            settings.removeObject(key);
        }
    }
};

TEST_F(PreferencesTest, TheGeneralPaneShowsAndWritesTheSettings) {
    PreferencesViewController preferences;
    preferences.show();
    EXPECT_EQ(preferences.slideDuration()->value(), 8);
    EXPECT_TRUE(preferences.checkBox("ZoomOnFaces")->isChecked());
    EXPECT_TRUE(preferences.checkBox("PlayMusic")->isChecked());
    EXPECT_TRUE(preferences.checkBox("ShowExportedInFinder")->isChecked());
    EXPECT_FALSE(preferences.checkBox("OpenExportedInPlayer")->isChecked());
    // Showing the settings stores none of them.
    EXPECT_FALSE(platform::UserDefaults::standard().objectForKey("SlideDuration").has_value() &&
                 platform::UserDefaults::standard().integerForKey("SlideDuration") != 8);

    preferences.slideDuration()->setValue(12);
    preferences.checkBox("PlayMusic")->setChecked(false);
    preferences.checkBox("OpenExportedInPlayer")->setChecked(true);
    platform::UserDefaults reread(platform::UserDefaults::standard().filePath());
    EXPECT_EQ(reread.integerForKey("SlideDuration"), 12);
    EXPECT_FALSE(reread.boolForKey("PlayMusic"));
    EXPECT_TRUE(reread.boolForKey("OpenExportedInPlayer"));

    // A slide shorter than the cross-fades on either side of it cannot be chosen.
    preferences.slideDuration()->setValue(0);
    EXPECT_EQ(platform::UserDefaults::standard().integerForKey("SlideDuration"), 2);

    // Changed elsewhere, the pane shows the change when it is shown again.
    platform::UserDefaults::standard().setObject("ZoomOnFaces", false);
    preferences.hide();
    preferences.show();
    EXPECT_FALSE(preferences.checkBox("ZoomOnFaces")->isChecked());
}

TEST_F(PreferencesTest, OnlyTheGeneralItemGetsItsIconOthersAreReported) {
    PreferencesViewController preferences;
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
