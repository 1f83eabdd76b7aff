// The window's thread is never held by slow work: while a renderer takes
// seconds to answer the Stop sent on switching TVs, a file manager seconds to
// answer over D-Bus, a folder walk seconds to finish, or a large dropped
// picture long to encode, the event loop keeps turning (a 5 ms timer never
// waits much longer than a frame), and what was asked for still arrives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QImageReader>
#include <QMainWindow>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>

#include "BrowserExportFixture.h"
#include "TestSessionBus.h"
#include "casting/RendererFixture.h"
#include "casting/UpnpDeviceManager.h"
#include "app/AppEnvironment.h"
#include "app/ui/Browser.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/ImportPanel.h"

namespace {

using namespace exporttest;
using namespace std::chrono_literals;

// Well above a frame, even on a machine loaded several times over (where
// 200 ms gaps were seen); well below what each slow peer takes.
constexpr auto kLongestAllowedStall = 400ms;
constexpr auto kStopHeldFor = 3s;
constexpr auto kFileManagerDelay = 2s;
// Each level of the link maze doubles the folders the walk goes through.
constexpr int kMazeDepth = 16;

struct Stall {
    bool finished = false;
    std::chrono::milliseconds longest{0};
    std::chrono::milliseconds total{0};
};

// Runs `action` from the event loop and turns the loop until `finished`
// holds; measures the longest time a 5 ms timer went without firing.
Stall measureStall(const std::function<void()>& action, const std::function<bool()>& finished,
                   std::chrono::milliseconds timeout) {
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0, longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
    });
    ticker.start();
    QTimer::singleShot(0, action);
    Stall stall;
    stall.finished = processEventsUntil(finished, timeout);
    stall.longest = std::chrono::milliseconds(std::max(longest, clock.elapsed() - lastTick));
    stall.total = std::chrono::milliseconds(clock.elapsed());
    return stall;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

class WindowThreadTest;

struct SlowPeerCase {
    const char* name;
    // Makes the slow peer and readies the window; may skip.
    void (WindowThreadTest::*prepare)();
    // What the user does; runs from the event loop.
    void (WindowThreadTest::*act)();
    // The peer has answered and the window has what it asked for.
    bool (WindowThreadTest::*arrived)();
    // What arrived is right.
    void (WindowThreadTest::*check)();
};

void PrintTo(const SlowPeerCase& row, std::ostream* out) { *out << row.name; }

class WindowThreadTest : public BrowserExportTest, public testing::WithParamInterface<SlowPeerCase> {
public:
    void TearDown() override {
        // A TV job still waiting for the renderer ends first.
        if (browser && browser->isJobRunning()) {
            browser->cancelJob({});
            processEventsUntil([&] { return !browser->isJobRunning(); }, 60s);
        }
        BrowserExportTest::TearDown();
        manager.reset();
        renderers.reset();
        fileManager.stop();
        if (bus.pid() > 0) {
            bus.stop();
            if (sessionBusBefore)
                setenv("DBUS_SESSION_BUS_ADDRESS", sessionBusBefore->c_str(), 1);
            else
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

    // Switching TVs: the one played on before is stopped, and it holds its
    // answer for seconds.
    void prepareSlowRenderer() {
        importThreeImages();
        renderers = std::make_unique<casting_test::RendererStub>();
        lounge = renderers->makeRenderer("Lounge");
        kitchen = renderers->makeRenderer("Kitchen");
        {
            std::lock_guard lock(renderers->mutex);
            renderers->beforeAnswer = [this](const std::string& renderer, const std::string& action) {
                if (renderer != "Lounge" || action != "Stop") return;
                std::this_thread::sleep_for(kStopHeldFor);
                stopAnswered = true;
            };
        }
        startCastingOn({lounge, kitchen});
        const auto bridge = manager->upnpDeviceManager();
        ASSERT_TRUE(bridge);
        ASSERT_TRUE(processEventsUntil([&] { return browser->deviceList()->count() == 2; }));
        // Played on the lounge TV before.
        manager->connectDevice(manager->availableDevices().get()[0]);
        ASSERT_EQ(bridge->currentRenderer(), lounge);
        ASSERT_TRUE(processEventsUntil([&] {
            return browser->deviceList()->count() == 2 && browser->deviceList()->item(0)->toolTip() == "Connected";
        }));
        browser->deviceList()->setCurrentRow(1);
        playOnTvButton = controller->window()->findChild<QPushButton*>("playOnTvButton");
        ASSERT_NE(playOnTvButton, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return playOnTvButton->isEnabled(); }));
    }
    void playOnTheKitchenTv() { playOnTvButton->click(); }
    bool kitchenConnected() {
        const auto bridge = manager->upnpDeviceManager();
        return stopAnswered && bridge && bridge->currentRenderer() == kitchen;
    }
    void checkLoungeStoppedFirst() {
        ASSERT_FALSE(renderers->sent().empty());
        EXPECT_EQ(renderers->sent().front(), "Lounge:Stop");
        EXPECT_TRUE(browser->isJobRunning());
    }

    // Revealing the exported movie: the file manager answers after seconds,
    // on a session bus of the test's own.
    void prepareSlowFileManager() {
        if (::access(kDbusDaemon, X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus-daemon)";
        const std::string line = startSessionBus(root, bus);
        ASSERT_FALSE(line.empty()) << "the test's dbus-daemon did not start";
        if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) sessionBusBefore = before;
        setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);

        record = root + "/file-manager.log";
        ASSERT_TRUE(fileManager.start({SLOW_FILE_MANAGER, std::to_string(kFileManagerDelay.count() * 1000), record}));
        // The process's session bus is made once: made before this test set
        // the address, it is another bus, where this file manager is not.
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!processEventsUntil(
                [&] {
                    return session.isConnected() &&
                           session.interface()->servicePid("org.freedesktop.FileManager1").value() == fileManager.pid();
                },
                5s))
            GTEST_SKIP() << "the test's file manager is not on this process's session bus (another bus was in use "
                            "before the test, or the stand-in did not start); run the test alone";
        movie = root + "/Slideshow.mp4";
        std::ofstream(movie) << "movie";
    }
    void revealTheMovie() {
        BrowserViewController::systemWorkspace().revealInFileManager(movie, [this](bool shown) { revealed = shown; });
    }
    bool fileManagerAnswered() { return readFile(record).find("answered") != std::string::npos; }
    void checkTheMovieWasShown() {
        EXPECT_EQ(readFile(record), "asked file://" + movie + "\nanswered file://" + movie + "\n");
        EXPECT_TRUE(processEventsUntil([&] { return revealed.has_value(); }));
        EXPECT_EQ(revealed, true) << "the file manager's answer counts as shown";
    }

    // Importing a folder whose walk takes seconds: beside the photographs, a
    // maze of folders where each level links twice to the next.
    void prepareSlowWalk() {
        card = root + "/card";
        fs::create_directories(card);
        for (const char* name : {"img10.jpg", "img2.jpg", "img1.jpg"}) {
            QImage picture(32, 24, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            ASSERT_TRUE(picture.save(QString::fromStdString(card + "/" + name), "JPEG"));
        }
        const std::string maze = card + "/maze";
        for (int level = 0; level <= kMazeDepth; ++level) fs::create_directories(maze + "/" + std::to_string(level));
        for (int level = 0; level < kMazeDepth; ++level) {
            const std::string next = maze + "/" + std::to_string(level + 1);
            for (const char* link : {"left", "right"})
                fs::create_directory_symlink(next, maze + "/" + std::to_string(level) + "/" + link);
            std::ofstream(maze + "/" + std::to_string(level) + "/notes.txt") << "not a picture";
        }
        // The open panel, as the user opens it.
        controller->importImages();
        ASSERT_NE(controller->importPanel(), nullptr);
        auto* name = controller->importPanel()->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(card));
    }
    void importTheCard() { controller->importPanel()->accept(); }
    bool cardImported() { return controller->importsRunning() == 0 && !controller->imageFiles().empty(); }
    void checkTheCardsPictures() {
        std::vector<std::string> paths;
        for (const auto& file : controller->imageFiles()) paths.push_back(file->path());
        EXPECT_EQ(paths, (std::vector<std::string>{card + "/img1.jpg", card + "/img2.jpg", card + "/img10.jpg"}));
    }

    // Dropping a large picture that has no file (from another application):
    // it is written to a file of its own before the import.
    void prepareLargeDroppedPicture() {
        QImage picture(kDroppedPicture, QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
            for (int x = 0; x < picture.width(); ++x) line[x] = qRgb(x * 7 % 256, y * 13 % 256, (x * y) % 251);
        }
        dropped = std::make_unique<QMimeData>();
        dropped->setImageData(picture);
    }
    void dropThePicture() { ASSERT_TRUE(controller->browserPage()->grid()->performDragOperation(dropped.get())); }
    bool pictureImported() {
        return controller->imageFiles().size() == 1 &&
               controller->selectedTabIndex() == MainWindowController::browserPageIndex;
    }
    void checkThePictureWasWrittenWhole() {
        const std::string path = controller->imageFiles().front()->path();
        EXPECT_EQ(fs::path(path).parent_path().string(), temporaryDirectoryPath() + "/Import");
        EXPECT_EQ(QImageReader(QString::fromStdString(path)).size(), kDroppedPicture);
        dropped.reset();
    }

protected:
    static constexpr QSize kDroppedPicture{6000, 4000};
    std::unique_ptr<QMimeData> dropped;
    std::unique_ptr<casting_test::RendererStub> renderers;
    std::shared_ptr<upnp::MediaRenderer1Device> lounge, kitchen;
    std::atomic<bool> stopAnswered{false};
    QPushButton* playOnTvButton = nullptr;
    ChildProcess bus, fileManager;
    std::optional<std::string> sessionBusBefore;
    std::string record, movie, card;
    std::optional<bool> revealed;
};

TEST_P(WindowThreadTest, TheEventLoopKeepsTurningWhileASlowPeerAnswers) {
    const SlowPeerCase& row = GetParam();
    (this->*row.prepare)();
    if (IsSkipped() || HasFatalFailure()) return;
    const Stall stall =
        measureStall([this, &row] { (this->*row.act)(); }, [this, &row] { return (this->*row.arrived)(); }, 60s);
    ASSERT_TRUE(stall.finished) << "nothing arrived within a minute";
    RecordProperty("longest_stall_ms", static_cast<int>(stall.longest.count()));
    RecordProperty("peer_ms", static_cast<int>(stall.total.count()));
    EXPECT_LT(stall.longest, kLongestAllowedStall) << "the window's thread was held for " << stall.longest.count()
                                                   << " ms of the " << stall.total.count() << " ms the peer took";
    (this->*row.check)();
}

const SlowPeerCase kSlowPeers[] = {
    {"RendererStoppedOnSwitchingTvs", &WindowThreadTest::prepareSlowRenderer, &WindowThreadTest::playOnTheKitchenTv,
     &WindowThreadTest::kitchenConnected, &WindowThreadTest::checkLoungeStoppedFirst},
    {"FileManagerShowingTheMovie", &WindowThreadTest::prepareSlowFileManager, &WindowThreadTest::revealTheMovie,
     &WindowThreadTest::fileManagerAnswered, &WindowThreadTest::checkTheMovieWasShown},
    {"FolderWalkOfTheOpenPanel", &WindowThreadTest::prepareSlowWalk, &WindowThreadTest::importTheCard,
     &WindowThreadTest::cardImported, &WindowThreadTest::checkTheCardsPictures},
    {"PictureDroppedWithoutAFile", &WindowThreadTest::prepareLargeDroppedPicture, &WindowThreadTest::dropThePicture,
     &WindowThreadTest::pictureImported, &WindowThreadTest::checkThePictureWasWrittenWhole},
};

INSTANTIATE_TEST_SUITE_P(SlowPeers, WindowThreadTest, testing::ValuesIn(kSlowPeers),
                         [](const testing::TestParamInfo<SlowPeerCase>& info) { return std::string(info.param.name); });

}  // namespace
