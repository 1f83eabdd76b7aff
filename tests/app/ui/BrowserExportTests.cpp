#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QFileDialog>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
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

// The save panel as the user meets it: opened by Export, showing `folder`,
// `typed` in its name field, then its Export button pressed.
void exportThroughThePanel(BrowserViewController* browser, const std::string& folder, const QString& typed) {
    browser->exportSlideshow();
    QFileDialog* panel = browser->exportPanel();
    ASSERT_NE(panel, nullptr);
    panel->setDirectory(QString::fromStdString(folder));
    auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr) << "not the panel's own widgets";
    name->setText(typed);
    QPushButton* exportButton = nullptr;
    for (QPushButton* button : panel->findChildren<QPushButton*>())
        if (button->text() == "Export") exportButton = button;
    ASSERT_NE(exportButton, nullptr);
    ASSERT_TRUE(exportButton->isEnabled());
    exportButton->click();
    processPendingEvents();
}

// The movies in a folder.
std::vector<std::string> moviesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".mp4") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A name typed with double quotes, which the panel reads as several names,
// is written exactly as typed, in the folder shown or the one typed.
TEST_F(BrowserExportTest, ANameWithQuotesIsWrittenAsTyped) {
    importThreeImages();
    const std::string movies = root + "/movies", shown = root + "/shown";
    fs::create_directories(movies);
    fs::create_directories(shown);
    struct Row {
        const char* name;
        std::string typed;
        std::string movie;  // where it is written, in `folder`
        std::string folder;
    };
    const Row rows[] = {
        {"a path typed into the name field", movies + "/My \"best\" movie.mp4", "My \"best\" movie.mp4", movies},
        {"a name in the folder shown", "\"Summer\" and \"Winter\"", "\"Summer\" and \"Winter\".mp4", shown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        calls.clear();
        exportThroughThePanel(browser, shown, QString::fromStdString(row.typed));
        ASSERT_TRUE(processEventsUntil([&] { return !calls.empty(); }, std::chrono::seconds(150)))
            << "the export did not finish";
        const std::string moviePath = row.folder + "/" + row.movie;
        EXPECT_EQ(calls.front(), "reveal " + moviePath);
        EXPECT_EQ(moviesIn(row.folder), std::vector<std::string>{row.movie});
        EXPECT_NE(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + moviePath + "'").find("h264"),
                  std::string::npos);
        fs::remove(moviePath);
        EXPECT_TRUE(moviesIn(movies).empty() && moviesIn(shown).empty()) << "a movie under another name";
    }
}

// A name the application gives ".mp4" is a name the panel did not ask about:
// a file of that name is asked about before anything starts, and stays
// unless the answer is Yes.
TEST_F(BrowserExportTest, ANameGivenTheMovieExtensionIsAskedAboutBeforeItReplacesAFile) {
    importThreeImages();
    const std::string movie = root + "/holiday.mov.mp4";
    std::ofstream(movie) << "the user's movie";
    auto question = [&]() -> QMessageBox* {
        for (QMessageBox* box : controller->window()->findChildren<QMessageBox*>("replaceQuestion"))
            if (box->isVisible()) return box;
        return nullptr;
    };
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "Yes" : "No");
        exportThroughThePanel(browser, root, "holiday.mov");
        QMessageBox* box = question();
        ASSERT_NE(box, nullptr) << "replaced without asking";
        EXPECT_NE(box->text().toStdString().find("\u201choliday.mov.mp4\u201d"), std::string::npos)
            << box->text().toStdString();
        EXPECT_FALSE(browser->isJobRunning()) << "started before the answer";
        EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
        box->button(answer)->click();
        processPendingEvents();
        EXPECT_EQ(browser->isJobRunning(), answer == QMessageBox::Yes);
    }
    ASSERT_TRUE(processEventsUntil([&] { return !calls.empty(); }, std::chrono::seconds(150)))
        << "the export did not finish";
    EXPECT_EQ(calls.front(), "reveal " + movie);
    EXPECT_NE(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + movie + "'").find("h264"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/holiday.mov"));
}

// A name that ".mp4" makes longer than the folder's file system allows is
// refused with a message before the export starts, not once the movie is made.
TEST_F(BrowserExportTest, ANameTooLongOnceItIsAMovieIsRefusedBeforeTheExport) {
    importThreeImages();
    const std::string name = std::string(250, 'n') + ".mov";
    browser->exportPanelDidEnd(QDialog::Accepted, root + "/" + name);
    processPendingEvents();
    EXPECT_FALSE(browser->isJobRunning());
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
    EXPECT_NE(browser->lastJobMessage().find("\u201c" + name + ".mp4\u201d is too long"), std::string::npos)
        << browser->lastJobMessage();
}

// With no usable folder to start in (none stored, or one that is gone, a
// relative path, a file) and no movies folder, the save panel opens in the
// home folder, not in the process's working directory.
TEST_F(BrowserExportTest, TheSavePanelOpensInTheHomeFolderWithoutAUsableFolder) {
    importThreeImages();
    const std::string home = root + "/home", working = root + "/working", movies = root + "/movies";
    for (const std::string& folder : {home, working, working + "/movies", movies}) fs::create_directories(folder);
    std::ofstream(root + "/notes.txt") << "not a folder";
    const std::string homeBefore = std::getenv("HOME") ? std::getenv("HOME") : "";
    const fs::path workingBefore = fs::current_path();
    setenv("HOME", home.c_str(), 1);
    fs::current_path(working);
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        std::string opened;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, home},           {"a folder that is gone", root + "/gone", home},
        {"a relative path", std::string("movies"), home}, {"a file", root + "/notes.txt", home},
        {"a folder that is there", movies, movies},
    };
    auto& settings = platform::UserDefaults::standard();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.stored)
            settings.setObject("LastExportDirectory", *row.stored);
        else
            settings.removeObject("LastExportDirectory");
        browser->exportSlideshow();
        QFileDialog* panel = browser->exportPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->directory().absolutePath().toStdString(), row.opened);
        panel->reject();
        delete panel;
    }
    fs::current_path(workingBefore);
    setenv("HOME", homeBefore.c_str(), 1);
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
