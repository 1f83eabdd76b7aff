#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QFileDialog>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <gtest/gtest.h>

#include "BrowserExportFixture.h"
#include "MainWindowFixture.h"
#include "app/engine/StatusManager.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BrowserViewController.h"
#include "app/ui/MainWindowController.h"
#include "app/TvMovieQueue.h"
#include "casting/DeviceManager.h"
#include "platform/core/Bundle.h"
#include "platform/core/UserDefaults.h"

namespace {

using namespace exporttest;

TEST_F(BrowserExportTest, ExportsThreeImagesThroughTheSavePanelToAMoviePlayersRead) {
    importThreeImages();
    fs::create_directories(root + "/movies");
    platform::UserDefaults::standard().setObject("OpenExportedInPlayer", true);
    const std::string moviePath = root + "/movies/Holiday.mp4";

    browser->exportSlideshow();
    QFileDialog* panel = browser->exportPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Export Slideshow");
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(panel->defaultSuffix(), "mp4");
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setDirectory(QString::fromStdString(root + "/movies"));
    panel->selectFile("Holiday");            // the suffix comes from the panel
    static_cast<QDialog*>(panel)->accept();  // the Export button
    processPendingEvents();
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::progressPageIndex);
    EXPECT_EQ(StatusManager::shared().operation.get(), "Generating slideshow");
    EXPECT_EQ(StatusManager::shared().imagesToProcess(), 3);

    ASSERT_TRUE(processEventsUntil([&] { return !calls.empty(); }, std::chrono::seconds(150)))
        << "the export did not finish";
    // Both reveal settings hold: the file manager first, then the player.
    EXPECT_EQ(calls, (std::vector<std::string>{"reveal " + moviePath, "open " + moviePath}));
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);

    ASSERT_TRUE(fs::exists(moviePath));
    std::string streams =
        run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + moviePath + "' 2>&1");
    EXPECT_NE(streams.find("h264,1920,1080"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    double duration = std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + moviePath + "'"));
    // Three two-second slides joined by two one-second cross-fades.
    EXPECT_NEAR(duration, 4.0, 0.6);

    // The chosen folder is remembered, in the store's file too.
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey("LastExportDirectory"), root + "/movies");
    platform::UserDefaults reread(platform::UserDefaults::standard().filePath());
    EXPECT_EQ(reread.stringForKey("LastExportDirectory"), root + "/movies");
    EXPECT_EQ(BrowserViewController::exportStartDirectory(), root + "/movies");
}

TEST_F(BrowserExportTest, ReplacesAMovieInTheWayAndRevealsOnlyAsTheSettingsSay) {
    importThreeImages();
    platform::UserDefaults::standard().setObject("ShowExportedInFinder", false);
    const std::string moviePath = root + "/old.mp4";
    std::ofstream(moviePath) << "an older movie";

    browser->exportPanelDidEnd(QDialog::Accepted, moviePath);
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return controller->selectedTabIndex() == MainWindowController::browserPageIndex && fs::exists(moviePath) &&
                   fs::file_size(moviePath) > 1000;
        },
        std::chrono::seconds(150)));
    processPendingEvents();
    EXPECT_TRUE(calls.empty()) << calls.front();
    EXPECT_NE(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + moviePath + "'").find("h264"),
              std::string::npos);
}

TEST_F(BrowserExportTest, ACancelledPanelOrOneWithoutAPathStartsNothing) {
    for (auto [response, path] : std::vector<std::pair<int, std::optional<std::string>>>{
             {QDialog::Rejected, root + "/a.mp4"}, {QDialog::Accepted, std::nullopt}, {QDialog::Accepted, ""}}) {
        browser->exportPanelDidEnd(response, path);
        processPendingEvents();
        EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
        EXPECT_FALSE(platform::UserDefaults::standard().objectForKey("LastExportDirectory").has_value() &&
                     platform::UserDefaults::standard().stringForKey("LastExportDirectory") == root);
    }
    EXPECT_FALSE(fs::exists(root + "/a.mp4"));
}

TEST_F(BrowserExportTest, ANameWithAnotherExtensionBecomesAMovie) {
    // Nothing imported: no job starts, however the panel was reached.
    browser->exportPanelDidEnd(QDialog::Accepted, root + "/clip.mov");
    processPendingEvents();
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
    EXPECT_FALSE(browser->isJobRunning());

    importThreeImages();
    browser->exportPanelDidEnd(QDialog::Accepted, root + "/clip.mov");
    processPendingEvents();
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey("LastExportDirectory"), root);
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::progressPageIndex);
    EXPECT_EQ(StatusManager::shared().imagesToProcess(), 3);
    bool ended = false;
    browser->cancelJob([&] { ended = true; });
    ASSERT_TRUE(processEventsUntil([&] { return ended; }, std::chrono::seconds(30)));
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
    EXPECT_FALSE(fs::exists(root + "/clip.mov.mp4"));
    EXPECT_FALSE(fs::exists(root + "/clip.mov"));
}

// Play on TV through a casting manager with no renderer bridge: the device
// table follows its list, and a job hands each movie to it.
TEST_F(BrowserExportTest, PlayOnTvNeedsOneSelectedDeviceThenQueuesEachMovie) {
    importThreeImages();
    startCastingWith({"Lounge TV", "Kitchen Radio"});
    QListWidget* table = browser->deviceList();
    ASSERT_TRUE(processEventsUntil([&] { return table->count() == 2; }));
    EXPECT_EQ(table->item(0)->text(), "Lounge TV");
    EXPECT_EQ(table->item(1)->text(), "Kitchen Radio");

    browser->playOnTv();  // nothing selected
    processPendingEvents();
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);

    table->item(0)->setSelected(true);
    browser->playOnTv();
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::progressPageIndex);
    // The movie went to the casting manager, which has no renderer: the job
    // ends there and says so in the window, instead of waiting for ever.
    ASSERT_TRUE(
        processEventsUntil([&] { return controller->selectedTabIndex() == MainWindowController::browserPageIndex; },
                           std::chrono::seconds(150)));
    QLabel* message = nullptr;
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->objectName() == "tvMessage") message = qobject_cast<QLabel*>(widget);
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(processEventsUntil([&] { return !message->isHidden(); }));
    EXPECT_NE(message->text().toStdString().find("no TV is connected"), std::string::npos);
    EXPECT_FALSE(browser->tvMovieQueue()->isJobActive());
    EXPECT_FALSE(browser->tvMovieQueue()->currentMovie());
}

}  // namespace
