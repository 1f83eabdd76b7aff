// How jobs end, driven through the real window: in success, or back on the
// browser page with a message in the user's words; never on the progress
// page for ever, never without the movie that was there before, and never
// leaving partial files behind.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <sys/stat.h>
#include <unistd.h>

#include "BrowserExportFixture.h"
#include "app/AppEnvironment.h"
#include "app/engine/KenBurns.h"
#include "app/engine/StatusManager.h"
#include "app/support/PrivateMounts.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BrowserPage.h"
#include "app/TvMovieQueue.h"
#include "casting/RendererFixture.h"
#include "platform/media/ExportSession.h"

namespace {

using namespace exporttest;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Names in a folder that show an unfinished write or a slide clip.
std::vector<std::string> leftovers(const std::string& folder, const std::vector<std::string>& before = {}) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::find(before.begin(), before.end(), name) != before.end()) continue;
        if (name.find("partial") != std::string::npos || entry.path().extension() == ".mp4") found.push_back(name);
    }
    return found;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
}

class JobEndTest : public BrowserExportTest {
public:
    bool mountSmallDisk(const std::string& path, std::size_t bytes) {
        if (!testmounts::mountSmallDisk(path, bytes)) return false;
        mounts.push_back(path);
        return true;
    }
    // Plain pictures of the given size in <root>/photos, each of its own colour.
    std::vector<std::string> makePictures(int count, int width, int height) {
        fs::create_directories(root + "/photos");
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            QImage picture(width, height, QImage::Format_RGB32);
            picture.fill(QColor(30 * i, 200 - 20 * i, 90));
            paths.push_back(root + "/photos/" + std::to_string(i) + ".jpg");
            EXPECT_TRUE(picture.save(QString::fromStdString(paths.back()), "JPEG"));
        }
        return paths;
    }
    void importPictures(const std::vector<std::string>& paths) {
        const std::size_t before = controller->imageFiles().size();
        controller->importImages(paths);
        ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == before + paths.size(); }));
        settle();
    }
    // Thumbnails made and the browser refreshed (which turns export on).
    void settle() {
        for (const auto& file : controller->imageFiles()) file->waitForThumbnail(10s);
        ASSERT_TRUE(processEventsUntil([&] { return controller->browserPage()->hasImportedImages.get(); }));
        processPendingEvents();
    }
    // A window of its own for each row of a table.
    void reopenWindow() {
        TearDownWindow();
        openWindow();
        browser = controller->browserViewController();
        const auto shownAtOnce = [](const std::string&, const BrowserViewController::Shown& shown) { shown(true); };
        browser->setWorkspace({shownAtOnce, shownAtOnce});
    }
    void TearDownWindow() {
        for (const auto& file : controller->imageFiles()) file->waitForThumbnail(10s);
        controller.reset();
        delegate.reset();
        processPendingEvents();
    }
    void closeMessages() {
        for (QMessageBox* box : controller->window()->findChildren<QMessageBox*>("jobMessage")) box->close();
        processPendingEvents();
    }
    // Waits until the job has ended one way or the other.
    bool waitForJobEnd(std::chrono::seconds timeout = 150s) {
        return processEventsUntil([&] { return !browser->isJobRunning(); }, timeout);
    }
    void expectBackOnTheBrowser() {
        EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
        EXPECT_FALSE(browser->isJobRunning());
        EXPECT_TRUE(controller->exportAction()->isEnabled()) << "export is on again";
        EXPECT_TRUE(controller->browserPage()->exportButton()->isEnabled());
    }
    std::vector<std::string> mounts;

protected:
    void TearDown() override {
        for (const std::string& mount : mounts) testmounts::unmount(mount);
        BrowserExportTest::TearDown();
    }
};

// Each row: a folder the movie cannot be written to, or a disk full where
// the slides are made. The window comes back to the browser with the message,
// which names the folder to free; the movie made before is still there;
// nothing partial is left.
TEST_F(JobEndTest, ExportFailuresReturnToTheBrowserWithAMessageAndKeepTheOldMovie) {
    importThreeImages();
    settle();
    struct Row {
        const char* name;
        // Makes the folder (with "the movie made yesterday" in it); false to skip.
        std::function<bool(JobEndTest&, const std::string& folder)> prepare;
        const char* message;
        // What the message says after it ($ stands for the movie's folder, % for the temporary one).
        std::string then = std::string();
    };
    const std::vector<Row> rows = {
        {"read-only folder",
         [](JobEndTest& self, const std::string& folder) {
             return testmounts::makeUnwritableFolder(
                 folder, [&] { std::ofstream(folder + "/movie.mp4") << "the movie made yesterday"; }, self.mounts);
         },
         "Cannot write to the folder \u201c"},
        {"full disk",
         [](JobEndTest& self, const std::string& folder) {
             if (!self.mountSmallDisk(folder, 1 << 20)) return false;
             std::ofstream(folder + "/movie.mp4") << "the movie made yesterday";
             return testmounts::fill(folder, 16 << 10);
         },
         "The disk is full, so the movie could not be written.",
         " The folder \u201c$\u201d has no room left for the movie: it needs about "},
        {"full temporary folder, roomy movie folder",
         [](JobEndTest& self, const std::string& folder) {
             std::ofstream(folder + "/movie.mp4") << "the movie made yesterday";
             if (!self.mountSmallDisk(temporaryDirectoryPath(), 1 << 20)) return false;
             return testmounts::fill(temporaryDirectoryPath(), 16 << 10);
         },
         "The disk is full, so the movie could not be written.",
         " The temporary folder \u201c%\u201d, where the slides are made, has no room left."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string folder = root + "/" + row.name;
        fs::create_directories(folder);
        if (!row.prepare(*this, folder)) {
            std::cout << "skipped without root (no small file systems of our own): " << row.name << std::endl;
            continue;
        }
        const std::vector<std::string> temporaryBefore = namesIn(temporaryDirectoryPath());
        browser->exportPanelDidEnd(QDialog::Accepted, folder + "/movie.mp4");
        ASSERT_TRUE(waitForJobEnd()) << "the window stays on the progress page";
        expectBackOnTheBrowser();
        EXPECT_EQ(browser->lastJobMessage().rfind(row.message, 0), 0u) << browser->lastJobMessage();
        std::string then = row.then;
        if (const auto at = then.find('$'); at != std::string::npos) then.replace(at, 1, folder);
        if (const auto at = then.find('%'); at != std::string::npos) then.replace(at, 1, temporaryDirectoryPath());
        if (!then.empty())
            EXPECT_EQ(browser->lastJobMessage().find(then), std::string(row.message).size())
                << browser->lastJobMessage();
        auto* box = controller->window()->findChild<QMessageBox*>("jobMessage");
        ASSERT_NE(box, nullptr) << "the message is shown over the window";
        EXPECT_EQ(box->text().toStdString(), browser->lastJobMessage());
        closeMessages();
        EXPECT_EQ(readFile(folder + "/movie.mp4"), "the movie made yesterday");
        EXPECT_TRUE(leftovers(folder, {"movie.mp4"}).empty());
        EXPECT_TRUE(leftovers(temporaryDirectoryPath(), temporaryBefore).empty());
        ::chmod(folder.c_str(), 0755);
    }
}

// An exception thrown inside the export, in the drawing of a frame or in its
// encoding, fails the job with a message that says what went wrong: the
// process lives on, the window comes back, nothing is left behind, and the
// next export makes its movie.
TEST_F(JobEndTest, ExceptionInsideTheExportFailsTheJobWithAMessage) {
    importThreeImages();
    settle();
    const std::string movie = root + "/movie.mp4";
    for (const std::string step : {"draw", "encode"}) {
        SCOPED_TRACE(step);
        std::ofstream(movie, std::ios::trunc) << "the movie made yesterday";
        const std::vector<std::string> temporaryBefore = namesIn(temporaryDirectoryPath());
        platform::ExportSession::setStepHookForTesting([step](std::string_view reached) {
            if (reached == step) throw std::runtime_error("out of memory while it " + step + "s");
        });
        browser->exportPanelDidEnd(QDialog::Accepted, movie);
        const bool ended = waitForJobEnd();
        platform::ExportSession::setStepHookForTesting(nullptr);
        ASSERT_TRUE(ended) << "the window stays on the progress page";
        expectBackOnTheBrowser();
        const std::string message = browser->lastJobMessage();
        EXPECT_EQ(message.rfind("The slideshow could not be made: ", 0), 0u) << message;
        EXPECT_NE(message.find("out of memory while it " + step + "s"), std::string::npos) << message;
        ASSERT_NE(controller->window()->findChild<QMessageBox*>("jobMessage"), nullptr);
        closeMessages();
        EXPECT_EQ(readFile(movie), "the movie made yesterday");
        EXPECT_TRUE(leftovers(root, {"movie.mp4"}).empty());
        EXPECT_TRUE(leftovers(temporaryDirectoryPath(), temporaryBefore).empty());
    }
    browser->exportPanelDidEnd(QDialog::Accepted, movie);
    ASSERT_TRUE(waitForJobEnd());
    EXPECT_NE(readFile(movie), "the movie made yesterday") << browser->lastJobMessage();
}

// Pictures that cannot be read: left out of the movie and named after it,
// with the reason; with none readable, the job fails with that reason.
TEST_F(JobEndTest, UnreadablePicturesAreNamedAfterTheJob) {
    fs::create_directories(root + "/photos");
    importThreeImages();
    const std::string text = root + "/photos/notes.jpg";
    std::ofstream(text) << "a shopping list, not a picture";
    const std::string empty = root + "/photos/empty.jpg";
    // Made and closed at once: it leaves an empty file.
    std::ofstream{empty};  // NOLINT(bugprone-unused-raii)
    importPictures({controller->imageFiles()[0]->path(), text, controller->imageFiles()[1]->path(), empty});
    ASSERT_EQ(controller->imageFiles().size(), 7u);

    const std::string movie = root + "/with-gaps.mp4";
    browser->exportPanelDidEnd(QDialog::Accepted, movie);
    ASSERT_TRUE(waitForJobEnd());
    expectBackOnTheBrowser();
    EXPECT_TRUE(fs::exists(movie));
    const std::string message = browser->lastJobMessage();
    EXPECT_NE(message.find("2 pictures were left out"), std::string::npos) << message;
    EXPECT_NE(message.find("notes.jpg: the file is damaged or is not a picture"), std::string::npos) << message;
    EXPECT_NE(message.find("empty.jpg: the file is empty"), std::string::npos) << message;
    EXPECT_EQ(StatusManager::shared().imagesProcessed(), 0) << "the page was reset on the way back";

    controller->clearImageList();
    importPictures({text, empty});
    browser->exportPanelDidEnd(QDialog::Accepted, root + "/nothing.mp4");
    ASSERT_TRUE(waitForJobEnd(60s));
    expectBackOnTheBrowser();
    EXPECT_EQ(browser->lastJobMessage().rfind("None of the pictures could be read, so there is no movie to make.", 0),
              0u)
        << browser->lastJobMessage();
    EXPECT_FALSE(fs::exists(root + "/nothing.mp4"));
}

// Export is off while there is nothing to export and while a job runs; a
// second job cannot start beside the first.
TEST_F(JobEndTest, ExportIsOffWhileTheListIsEmptyOrAJobRuns) {
    processPendingEvents();
    EXPECT_FALSE(controller->exportAction()->isEnabled());
    EXPECT_FALSE(controller->browserPage()->exportButton()->isEnabled());
    controller->exportAction()->trigger();  // Ctrl+E
    browser->exportSlideshow();
    processPendingEvents();
    EXPECT_EQ(browser->exportPanel(), nullptr);
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);

    importThreeImages();
    settle();
    EXPECT_TRUE(controller->exportAction()->isEnabled());
    browser->exportPanelDidEnd(QDialog::Accepted, root + "/first.mp4");
    ASSERT_TRUE(browser->isJobRunning());
    processPendingEvents();
    EXPECT_FALSE(controller->exportAction()->isEnabled());
    EXPECT_FALSE(controller->browserPage()->exportButton()->isEnabled());
    browser->exportSlideshow();
    EXPECT_EQ(browser->exportPanel(), nullptr);
    EXPECT_FALSE(browser->startSlideshowGeneration(false, root + "/second.mp4", nullptr));

    ASSERT_TRUE(waitForJobEnd());
    EXPECT_TRUE(fs::exists(root + "/first.mp4"));
    EXPECT_FALSE(fs::exists(root + "/second.mp4"));
    expectBackOnTheBrowser();
}

// Quitting while a movie is made: the user is asked; then the job is
// cancelled within a moment, and neither a partial movie nor a clip stays.
// The movie made before is kept.
TEST_F(JobEndTest, QuittingMidExportAsksThenCancelsAndLeavesNothing) {
    const auto paths = makePictures(8, 1600, 900);
    ASSERT_FALSE(HasFailure());
    bool terminated = false;
    struct Row {
        const char* name;
        std::function<bool()> moment;  // when to quit
        bool signal;                   // SIGTERM asks no one
    };
    const auto merging = [] { return StatusManager::shared().operation.get() == KenBurns::mergeOperation; };
    const std::vector<Row> rows = {
        {"while the slides are made", [] { return StatusManager::shared().imagesProcessed() >= 2; }, false},
        {"while they are merged", merging, false},
        {"on SIGTERM while they are merged", merging, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reopenWindow();
        importPictures(paths);
        terminated = false;
        QObject::connect(delegate.get(), &AppDelegate::readyToTerminate, [&] { terminated = true; });
        const std::string movie = root + "/movie.mp4";
        std::ofstream(movie, std::ios::trunc) << "the movie made yesterday";
        const std::vector<std::string> temporaryBefore = namesIn(temporaryDirectoryPath());
        browser->exportPanelDidEnd(QDialog::Accepted, movie);
        ASSERT_TRUE(processEventsUntil(row.moment, 150s));

        auto answered = std::chrono::steady_clock::now();
        if (row.signal) {
            delegate->requestTermination(AppDelegate::Termination::Now);
        } else {
            controller->quitAction()->trigger();
            processPendingEvents();
            QMessageBox* question = delegate->terminationQuestion();
            ASSERT_NE(question, nullptr) << "a job under way is not cancelled without asking";
            EXPECT_FALSE(terminated);
            QAbstractButton* quit = nullptr;
            for (QAbstractButton* button : question->buttons())
                if (question->buttonRole(button) == QMessageBox::AcceptRole) quit = button;
            ASSERT_NE(quit, nullptr);
            answered = std::chrono::steady_clock::now();
            quit->click();
        }
        ASSERT_TRUE(processEventsUntil([&] { return terminated; }, 10s));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
        std::cout << "ready to quit " << seconds << " s after the answer (" << row.name << ")" << std::endl;
        EXPECT_LT(seconds, 2.0);
        EXPECT_FALSE(browser->isJobRunning());
        EXPECT_EQ(readFile(movie), "the movie made yesterday");
        EXPECT_TRUE(leftovers(root, {"movie.mp4"}).empty());
        EXPECT_TRUE(leftovers(temporaryDirectoryPath(), temporaryBefore).empty());
    }
}

// Without a job, quitting asks nothing.
TEST_F(JobEndTest, QuittingWithoutAJobAsksNothing) {
    bool terminated = false;
    QObject::connect(delegate.get(), &AppDelegate::readyToTerminate, [&] { terminated = true; });
    controller->quitAction()->trigger();
    EXPECT_TRUE(terminated);
    EXPECT_EQ(delegate->terminationQuestion(), nullptr);
}

// Play on TV: a job with an unreadable picture ends on the browser page (the
// engine's count reaching the total is its own test); a failure reported
// through the common path ends the job on the browser page with its message.
TEST_F(JobEndTest, PlayOnTvEndsOnTheBrowserWithAnUnreadablePictureOrAFailure) {
    importThreeImages();
    const std::string text = root + "/photos/notes.jpg";
    std::ofstream(text) << "not a picture";
    importPictures({controller->imageFiles()[0]->path(), text, controller->imageFiles()[1]->path(),
                    controller->imageFiles()[2]->path()});
    startCastingWith({"Lounge TV"});
    ASSERT_TRUE(processEventsUntil([&] { return browser->deviceList()->count() == 1; }));
    browser->deviceList()->item(0)->setSelected(true);

    browser->playOnTv();
    ASSERT_TRUE(browser->isJobRunning());
    // This casting manager has no renderer, so the job ends (the queue says
    // no TV is connected) unless something keeps the window waiting.
    ASSERT_TRUE(processEventsUntil(
        [&] {
            return !browser->isJobRunning() && controller->selectedTabIndex() == MainWindowController::browserPageIndex;
        },
        150s))
        << "the job kept the window on the progress page";
    EXPECT_FALSE(browser->lastJobMessage().empty());
    // What the first job still reports reaches no later job.
    processEventsUntil([] { return false; }, 2s);
    closeMessages();

    // A failure met while the movies play (the renderer's, say) ends the job the same way.
    browser->playOnTv();
    ASSERT_TRUE(browser->isJobRunning());
    browser->endJobWithFailure("The TV stopped answering.");
    EXPECT_FALSE(browser->isJobRunning());
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
    EXPECT_EQ(browser->lastJobMessage(), "The TV stopped answering.");
    auto* box = controller->window()->findChild<QMessageBox*>("jobMessage");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Play on TV failed");
    // Whatever the engine still reports of that job changes nothing now.
    processEventsUntil([] { return false; }, 3s);
    EXPECT_EQ(browser->lastJobMessage(), "The TV stopped answering.");
    EXPECT_FALSE(browser->isJobRunning());
}

// The last movie of a series is the one the engine says finished its run,
// whatever the progress counters (which the window's thread updates after
// the engine reports) say by then: here they never reach the total, and the
// window still goes back to the browser page once the last movie is made.
TEST_F(JobEndTest, PlayOnTvEndsWhenTheEngineSaysTheRunHasFinishedWhateverTheCounters) {
    importThreeImages();
    casting_test::RendererStub renderers;
    const auto lounge = renderers.makeRenderer("Lounge");
    startCastingOn({lounge});
    ASSERT_TRUE(processEventsUntil([&] { return browser->deviceList()->count() == 1; }));
    browser->deviceList()->setCurrentRow(0);

    browser->playOnTv();
    ASSERT_TRUE(browser->isJobRunning());
    StatusManager::shared().setImagesToProcess(1000);  // the counters lag behind the engine for good
    EXPECT_TRUE(processEventsUntil(
        [&] {
            return !browser->isJobRunning() && controller->selectedTabIndex() == MainWindowController::browserPageIndex;
        },
        120s))
        << "the window stayed on the progress page";
    EXPECT_TRUE(processEventsUntil([&] { return !renderers.sent().empty(); }, 10s))
        << "the movie was not handed to the renderer";
    EXPECT_TRUE(browser->lastJobMessage().empty()) << browser->lastJobMessage();
}

// Play on TV cancelled once the first movie is on the TV: the queue's job
// ends with the run. The TV is told to stop and nothing more is sent to it,
// the job's movies go, and the window shows no message of it.
TEST_F(JobEndTest, PlayOnTvCancelledStopsTheTvAndLeavesNothing) {
    auto& settings = platform::UserDefaults::standard();
    settings.setObject("PlayMusic", false);  // five pictures a movie: two movies
    const auto paths = makePictures(7, 480, 320);
    ASSERT_FALSE(HasFailure());
    importPictures(paths);
    casting_test::RendererStub renderers;
    const auto lounge = renderers.makeRenderer("Lounge");
    startCastingOn({lounge});
    ASSERT_TRUE(processEventsUntil([&] { return browser->deviceList()->count() == 1; }));
    browser->deviceList()->setCurrentRow(0);
    const std::vector<std::string> temporaryBefore = namesIn(temporaryDirectoryPath());

    browser->playOnTv();
    ASSERT_TRUE(browser->isJobRunning());
    const auto count = [&](const std::string& action) {
        const auto sent = renderers.sent();
        return std::count(sent.begin(), sent.end(), action);
    };
    ASSERT_TRUE(processEventsUntil([&] { return count("Lounge:Play") == 1; }, 120s));
    ASSERT_TRUE(browser->isJobRunning()) << "the second movie was made before the cancel";
    bool ended = false;
    browser->cancelJob([&] { ended = true; });
    ASSERT_TRUE(processEventsUntil([&] { return ended; }, 10s));
    EXPECT_TRUE(processEventsUntil([&] { return count("Lounge:Stop") == 1; }, 10s)) << "the TV was not stopped";
    EXPECT_TRUE(processEventsUntil([&] { return leftovers(temporaryDirectoryPath(), temporaryBefore).empty(); }, 10s))
        << testing::PrintToString(leftovers(temporaryDirectoryPath(), temporaryBefore));
    processEventsUntil([] { return false; }, 2s);
    const auto sent = renderers.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "Lounge:Stop") << "sent after the Stop: " << testing::PrintToString(sent);
    EXPECT_EQ(count("Lounge:Play"), 1);
    expectBackOnTheBrowser();
    EXPECT_TRUE(browser->lastJobMessage().empty()) << browser->lastJobMessage();
    EXPECT_EQ(controller->window()->findChild<QMessageBox*>("jobMessage"), nullptr);
    settings.removeObject("PlayMusic");
}

}  // namespace
