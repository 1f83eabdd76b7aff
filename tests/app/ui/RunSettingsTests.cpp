// What a job takes from the preferences, and what the window says around a
// job, driven through the real window: the slide length and the reveal
// settings an export uses are those Preferences shows, whatever the settings
// file holds; a change in Preferences during a run waits for the next run;
// the question on quitting mid-job keeps the job unless a button says
// otherwise; and a finished export is always shown somewhere.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "BrowserExportFixture.h"
#include "TestSessionBus.h"
#include "app/engine/KenBurns.h"
#include "app/engine/StatusManager.h"
#include "app/support/MovieSound.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/PreferencesViewController.h"

namespace {

using namespace exporttest;
using namespace std::chrono_literals;

class RunSettingsTest : public BrowserExportTest {
protected:
    void TearDown() override {
        if (browser && browser->isJobRunning()) {
            browser->cancelJob({});
            processEventsUntil([&] { return !browser->isJobRunning(); }, 60s);
        }
        auto& settings = platform::UserDefaults::standard();
        for (const char* key : {"SlideDuration", "PlayMusic", "ShowExportedInFinder", "OpenExportedInPlayer"})
            settings.removeObject(key);
        platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
        KenBurns::reloadMusicTrackPathsForTesting();
        BrowserExportTest::TearDown();
    }

    // Pictures of one colour each, imported and settled (thumbnails made,
    // export turned on).
    void importPictures(int count, QSize size = {480, 320}) {
        fs::create_directories(root + "/photos");
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            QImage picture(size, QImage::Format_RGB32);
            picture.fill(QColor(40 + 50 * (i % 4), 160 - 30 * (i % 5), 90));
            paths.push_back(root + "/photos/" + std::to_string(i) + ".jpg");
            ASSERT_TRUE(picture.save(QString::fromStdString(paths.back()), "JPEG"));
        }
        controller->importImages(paths);
        ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == paths.size(); }));
        for (const auto& file : controller->imageFiles()) file->waitForThumbnail(10s);
        ASSERT_TRUE(processEventsUntil([&] { return controller->browserPage()->hasImportedImages.get(); }));
    }

    // Preferences as the user opens it.
    PreferencesViewController* openPreferences() {
        controller->showPreferences();
        PreferencesViewController* preferences = controller->preferences();
        EXPECT_TRUE(preferences && processEventsUntil([&] { return preferences->isVisible(); }));
        return preferences;
    }

    bool exportTo(const std::string& movie, std::chrono::seconds timeout = 150s) {
        browser->exportPanelDidEnd(QDialog::Accepted, movie);
        if (!browser->isJobRunning()) return false;
        return processEventsUntil([&] { return !browser->isJobRunning(); }, timeout);
    }

    QMessageBox* jobMessage() { return controller->window()->findChild<QMessageBox*>("jobMessage"); }
    void closeMessages() {
        for (QMessageBox* box : controller->window()->findChildren<QMessageBox*>("jobMessage")) box->close();
        processPendingEvents();
    }
};

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

double movieSeconds(const std::string& movie) {
    const std::string text = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + movie + "'");
    return text.empty() ? -1 : std::stod(text);
}

// Rows of a settings file the user edited by hand. Preferences shows each
// value as a run reads it, and the export runs with exactly that: a movie of
// one picture lasts one slide; the reveal follows the boxes shown.
TEST_F(RunSettingsTest, TheExportUsesWhatPreferencesShows) {
    importPictures(1);
    struct Row {
        const char* name;
        nlohmann::json stored;  // key -> value, as the file held them
        int seconds;            // the slide length shown, and the movie's length
        bool reveal, open;      // the boxes shown, and what happens after the export
    };
    const std::vector<Row> rows = {
        {"a word for the slide length", {{"SlideDuration", "fast"}}, 8, true, false},
        {"a slide length below the range", {{"SlideDuration", -4}}, 2, true, false},
        {"a slide length with a fraction", {{"SlideDuration", 2.6}}, 3, true, false},
        {"a slide length above the range", {{"SlideDuration", 1000}}, 60, true, false},
        {"words and numbers for yes and no",
         {{"SlideDuration", 2}, {"ShowExportedInFinder", "no"}, {"OpenExportedInPlayer", 1}},
         2,
         true,
         false},
    };
    auto& store = platform::UserDefaults::standard();
    const auto check = [&](const Row& row, const std::string& movie) {
        PreferencesViewController* preferences = openPreferences();
        ASSERT_NE(preferences, nullptr);
        EXPECT_EQ(preferences->slideDuration()->value(), row.seconds);
        EXPECT_EQ(preferences->checkBox("ShowExportedInFinder")->isChecked(), row.reveal);
        EXPECT_EQ(preferences->checkBox("OpenExportedInPlayer")->isChecked(), row.open);
        preferences->close();

        // A run of 1000-second slides would take many minutes; the right one ends well within this.
        ASSERT_TRUE(exportTo(movie, 120s)) << "the export is still running";
        ASSERT_TRUE(fs::exists(movie)) << browser->lastJobMessage();
        EXPECT_NEAR(movieSeconds(movie), row.seconds, 0.1);
        std::vector<std::string> expected;
        if (row.reveal) expected.push_back("reveal " + movie);
        if (row.open) expected.push_back("open " + movie);
        processPendingEvents();
        EXPECT_EQ(calls, expected);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& [key, value] : row.stored.items()) store.setObject(key, value);
        calls.clear();
        const std::string movie = root + "/" + row.name + ".mp4";
        check(row, movie);
        // The next row starts afresh, whatever became of this one.
        if (browser->isJobRunning()) {
            browser->cancelJob({});
            processEventsUntil([&] { return !browser->isJobRunning(); }, 60s);
        }
        closeMessages();
        for (const auto& [key, value] : row.stored.items()) store.removeObject(key);
        fs::remove(movie);
    }
}

// Music switched in Preferences while the slides are made: the movie is made
// as the run began. With music it keeps its song, faded in and faded out;
// without, it stays silent. The songs are a 440 Hz tone; the silent track is
// shorter than the movie, so music laid after it would be heard.
TEST_F(RunSettingsTest, PreferencesChangedMidRunApplyToTheNextRun) {
    const std::string resources = root + "/resources";
    fs::create_directories(resources);
    fs::create_symlink(std::string(PELLOVANI_RESOURCE_DIR) + "/dummy.mp4", resources + "/dummy.mp4");
    run("ffmpeg -nostdin -v error -y -f lavfi -i anullsrc=r=44100:cl=stereo -t 2 -c:a aac '" + resources +
        "/dummy.m4a'");
    run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=40 -ac 2 "
        "-c:a libmp3lame -b:a 128k '" +
        resources + "/TrueLove.mp3'");
    ASSERT_TRUE(fs::exists(resources + "/dummy.m4a") && fs::exists(resources + "/TrueLove.mp3"));
    platform::Bundle::main().setResourceDirectory(resources);
    KenBurns::reloadMusicTrackPathsForTesting();
    ASSERT_EQ(KenBurns::musicTrackPaths().size(), 2u);  // the song listed twice

    importPictures(5);
    platform::UserDefaults::standard().setObject("SlideDuration", 4);
    // Five four-second slides, four cross-fades: 16 s, with five-second fades.
    for (const bool musicAtTheStart : {true, false}) {
        SCOPED_TRACE(musicAtTheStart ? "music switched off" : "music switched on");
        platform::UserDefaults::standard().setObject("PlayMusic", musicAtTheStart);
        const std::string movie = root + "/music.mp4";
        browser->exportPanelDidEnd(QDialog::Accepted, movie);
        ASSERT_TRUE(browser->isJobRunning());
        // Once the first slide is made, and well before the merge lays the music.
        ASSERT_TRUE(processEventsUntil([] { return StatusManager::shared().imagesProcessed() >= 1; }, 60s));
        ASSERT_LT(StatusManager::shared().imagesProcessed(), 5);
        PreferencesViewController* preferences = openPreferences();
        ASSERT_NE(preferences, nullptr);
        preferences->checkBox("PlayMusic")->click();
        ASSERT_EQ(platform::UserDefaults::standard().boolForKey("PlayMusic"), !musicAtTheStart);
        preferences->close();
        ASSERT_TRUE(processEventsUntil([&] { return !browser->isJobRunning(); }, 150s));
        ASSERT_NEAR(movieSeconds(movie), 16.0, 0.1);

        const auto samples = moviesound::decode(movie);
        const double middle = moviesound::level(samples, 440, 8.0);
        if (!musicAtTheStart) {
            for (double time : {1.0, 5.0, 8.0, 12.0, 15.0})
                EXPECT_LT(moviesound::level(samples, 440, time), 0.005) << "music at " << time << " s";
            fs::remove(movie);
            continue;
        }
        ASSERT_GT(middle, 0.05) << "no music in the middle of the movie";
        // Linear fades over the first and the last five seconds.
        for (const auto& [time, fraction] : std::vector<std::pair<double, double>>{
                 {0.5, 0.1}, {2.5, 0.5}, {5.5, 1.0}, {10.5, 1.0}, {13.5, 0.5}, {15.5, 0.1}}) {
            EXPECT_NEAR(moviesound::level(samples, 440, time) / middle, fraction, 0.12) << "at " << time << " s";
        }
        fs::remove(movie);
    }
}

// The question on quitting while a movie is made: Return, Enter and Esc all
// keep the job; only the button that says so cancels it.
TEST_F(RunSettingsTest, TheQuitQuestionKeepsTheJobUnlessAskedOtherwise) {
    importPictures(3);
    platform::UserDefaults::standard().setObject("SlideDuration", 60);  // a job that lasts
    // Shared: the delegate may still say so after the test (were the job cancelled).
    const auto terminated = std::make_shared<bool>(false);
    QObject::connect(delegate.get(), &AppDelegate::readyToTerminate, [terminated] { *terminated = true; });
    browser->exportPanelDidEnd(QDialog::Accepted, root + "/long.mp4");
    ASSERT_TRUE(browser->isJobRunning());

    struct Row {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Row rows[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier},
        {"Esc", Qt::Key_Escape, Qt::NoModifier},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        controller->quitAction()->trigger();
        processPendingEvents();
        QPointer<QMessageBox> question = delegate->terminationQuestion();
        ASSERT_NE(question, nullptr);
        ASSERT_NE(question->defaultButton(), nullptr);
        EXPECT_EQ(question->defaultButton()->text(), "Keep Working");
        QTest::keyClick(question->focusWidget() ? question->focusWidget() : question.data(), row.key, row.modifiers);
        processPendingEvents();
        EXPECT_TRUE(question.isNull() || !question->isVisible()) << "the question stays open";
        EXPECT_FALSE(*terminated);
        EXPECT_FALSE(delegate->isTerminating());
        EXPECT_TRUE(browser->isJobRunning()) << "the job was cancelled";
    }
}

// A finished export is shown by the file manager or the player when the
// settings ask for them and either answers; otherwise a message names the
// movie and its folder.
TEST_F(RunSettingsTest, AFinishedExportIsAlwaysShown) {
    importPictures(1);
    struct Row {
        const char* name;
        bool reveal, open;                   // the settings
        bool fileManagerShows, playerShows;  // what the services answer
        bool message;
    };
    const Row rows[] = {
        {"no file manager", true, false, false, false, true},
        {"neither file manager nor player", true, true, false, false, true},
        {"both settings off", false, false, false, false, true},
        {"the file manager shows it", true, false, true, false, false},
        {"the player shows it", true, true, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto& store = platform::UserDefaults::standard();
        store.setObject("ShowExportedInFinder", row.reveal);
        store.setObject("OpenExportedInPlayer", row.open);
        browser->setWorkspace(
            {[&row](const std::string&, const BrowserViewController::Shown& shown) { shown(row.fileManagerShows); },
             [&row](const std::string&, const BrowserViewController::Shown& shown) { shown(row.playerShows); }});
        const std::string movie = root + "/Holiday.mp4";
        ASSERT_TRUE(exportTo(movie));
        processPendingEvents();
        EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
        QMessageBox* box = jobMessage();
        EXPECT_EQ(box != nullptr, row.message);
        if (box) {
            EXPECT_EQ(box->text().toStdString(),
                      "The movie \u201cHoliday.mp4\u201d is saved in the folder \u201c" + root + "\u201d.");
            EXPECT_EQ(box->icon(), QMessageBox::Information);
        }
        closeMessages();
        fs::remove(movie);
    }
}

// The system's own services with no session bus and no program to open
// files with: the export still ends with its message.
TEST_F(RunSettingsTest, WithoutAFileManagerOrLauncherTheExportEndsWithAMessage) {
    importPictures(1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
    if (QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "this process joined a session bus before the test; run the test alone";
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(root + "/no-programs");
    setenv("PATH", (root + "/no-programs").c_str(), 1);
    browser->setWorkspace(BrowserViewController::systemWorkspace());
    platform::UserDefaults::standard().setObject("OpenExportedInPlayer", true);
    const std::string movie = root + "/Holiday.mp4";
    const bool ended = exportTo(movie);
    // Whatever answers late still reaches the window.
    processEventsUntil([&] { return jobMessage() != nullptr; }, 5s);
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(fs::exists(movie));
    QMessageBox* box = jobMessage();
    ASSERT_NE(box, nullptr) << "the export ended with nothing shown";
    EXPECT_NE(box->text().toStdString().find("\u201cHoliday.mp4\u201d"), std::string::npos);
    EXPECT_NE(box->text().toStdString().find("\u201c" + root + "\u201d"), std::string::npos);
}

// A file manager or player hand-over counts as showing the movie only when the
// program it went to reported success. On a session bus with no file manager,
// the folder goes to xdg-open: one that fails (exit status 3) shows nothing,
// and the export ends with its message; one that succeeds needs none.
TEST_F(RunSettingsTest, AFailingLauncherDoesNotCountAsShown) {
    importPictures(1);
    if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus-daemon)";
    ChildProcess bus;
    const std::string address = startSessionBus(root, bus);
    ASSERT_FALSE(address.empty()) << "the test's dbus-daemon did not start";
    const char* addressBefore = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> busBefore =
        addressBefore ? std::optional<std::string>(addressBefore) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected() || pid_t(session.interface()->servicePid("org.freedesktop.DBus").value()) != bus.pid())
        GTEST_SKIP() << "this process joined another session bus before the test; run the test alone";

    const std::string launched = root + "/launched.log";
    const std::string programs = root + "/programs";
    fs::create_directories(programs);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (programs + ":" + path).c_str(), 1);
    browser->setWorkspace(BrowserViewController::systemWorkspace());
    struct Row {
        const char* name;
        bool reveal, open;  // the settings
        int launcherStatus;
        std::string handedOver;  // what the launcher was given
        bool message;
    };
    const std::string movie = root + "/Holiday.mp4";
    const Row rows[] = {
        {"the folder, to a launcher that fails", true, false, 3, root, true},
        {"the folder, to a launcher that succeeds", true, false, 0, root, false},
        {"the movie, to a launcher that fails", false, true, 3, movie, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(launched);
        const std::string launcher = programs + "/xdg-open";
        std::ofstream(launcher) << "#!/bin/sh\necho \"$@\" >> '" << launched << "'\nexit " << row.launcherStatus
                                << "\n";
        fs::permissions(launcher, fs::perms::owner_all);
        auto& store = platform::UserDefaults::standard();
        store.setObject("ShowExportedInFinder", row.reveal);
        store.setObject("OpenExportedInPlayer", row.open);
        ASSERT_TRUE(exportTo(movie));
        ASSERT_TRUE(
            processEventsUntil([&] { return fileText(launched).find(row.handedOver) != std::string::npos; }, 20s))
            << fileText(launched);
        // The launcher's answer reaches the window a moment after it ends.
        processEventsUntil([&] { return jobMessage() != nullptr; }, 2s);
        QMessageBox* box = jobMessage();
        EXPECT_EQ(box != nullptr, row.message);
        if (box) {
            EXPECT_EQ(box->text().toStdString(),
                      "The movie \u201cHoliday.mp4\u201d is saved in the folder \u201c" + root + "\u201d.");
        }
        closeMessages();
        fs::remove(movie);
    }
    setenv("PATH", path.c_str(), 1);
    bus.stop();
    if (busBefore)
        setenv("DBUS_SESSION_BUS_ADDRESS", busBefore->c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
