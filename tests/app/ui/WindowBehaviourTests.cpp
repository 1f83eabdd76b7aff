// The secondary windows behave as on any Linux desktop: they open centred
// over the main window, help is an ordinary window, Esc closes a dialog and
// Ctrl+W a secondary window; the player has its controls; the application
// has an icon and a desktop entry that cmake --install puts in place.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMediaPlayer>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include "MainWindowFixture.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BrowserViewController.h"
#include "app/ui/HelpManager.h"
#include "app/ui/PreferencesViewController.h"
#include "app/ui/VideoPlayerViewController.h"
#include "platform/core/Bundle.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WindowBehaviourTest : public MainWindowFixture {
protected:
    void SetUp() override {
        testApplication();
        root = makeTestFolder("windows");
        ASSERT_FALSE(root.empty());
        setenv("PELLOVANI_SETTINGS_FILE", (root + "/settings.json").c_str(), 1);
        platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
        openWindow();
        // Off the screen's centre, so that centred on the screen is not centred over it.
        controller->window()->setGeometry(20, 150, 600, 500);
        controller->showWindow();
        // The player plays the last exported movie; the blank video stands in.
        emit controller->browserViewController()->exportRevealed(QString(PELLOVANI_RESOURCE_DIR) + "/dummy.mp4");
        processPendingEvents();
    }
    void TearDown() override {
        if (QWidget* help = HelpManager::shared().helpWindow()) help->close();
        MainWindowFixture::TearDown();
    }

    struct Window {
        const char* name;
        std::function<QWidget*(MainWindowController&)> open;
        bool escapeCloses;
    };
    static std::vector<Window> secondaryWindows() {
        return {
            {"preferences",
             [](MainWindowController& main) -> QWidget* {
                 main.showPreferences();
                 return main.preferences();
             },
             true},
            {"help",
             [](MainWindowController& main) {
                 main.showApplicationHelp();
                 return HelpManager::shared().helpWindow();
             },
             false},
            {"player",
             [](MainWindowController& main) -> QWidget* {
                 main.showMoviePlayer();
                 return main.moviePlayer();
             },
             true},
        };
    }
    static bool activate(QWidget* window) {
        window->activateWindow();
        return QTest::qWaitForWindowActive(window, 2000);
    }
};

TEST_F(WindowBehaviourTest, SecondaryWindowsOpenCentredOverTheMainWindow) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const Window& row : secondaryWindows()) {
        SCOPED_TRACE(row.name);
        QWidget* window = row.open(*controller);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return window->isVisible(); }));
        const QRect frame = window->frameGeometry();
        // Centred over the main window, then moved just enough to be whole on the screen.
        QRect expected = frame;
        expected.moveCenter(controller->window()->frameGeometry().center());
        expected.moveLeft(std::clamp(expected.left(), screen.left(), screen.right() - expected.width() + 1));
        expected.moveTop(std::clamp(expected.top(), screen.top(), screen.bottom() - expected.height() + 1));
        EXPECT_NEAR(frame.left(), expected.left(), 2);
        EXPECT_NEAR(frame.top(), expected.top(), 2);
        EXPECT_TRUE(screen.contains(frame))
            << "partly off screen: " << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        window->close();
    }
    // Help is an ordinary window, not kept above every other one.
    EXPECT_FALSE(HelpManager::shared().helpWindow()->windowFlags() & Qt::WindowStaysOnTopHint);
}

TEST_F(WindowBehaviourTest, CtrlWClosesSecondaryWindowsAndEscClosesTheDialog) {
    for (const Window& row : secondaryWindows()) {
        SCOPED_TRACE(row.name);
        for (bool escape : {false, true}) {
            QWidget* window = row.open(*controller);
            ASSERT_TRUE(window && activate(window));
            if (escape)
                QTest::keyClick(window, Qt::Key_Escape);
            else
                QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
            processPendingEvents();
            EXPECT_EQ(window->isVisible(), escape && !row.escapeCloses) << (escape ? "Esc" : "Ctrl+W");
            window->close();
        }
    }
}

TEST_F(WindowBehaviourTest, PlayerHasPlayPauseATimeBarAndTheSpaceKey) {
    controller->showMoviePlayer();
    VideoPlayerViewController* player = controller->moviePlayer();
    ASSERT_NE(player, nullptr);
    ASSERT_NE(player->playPauseButton(), nullptr);
    ASSERT_NE(player->timeBar(), nullptr);
    ASSERT_TRUE(player->player());
    EXPECT_EQ(player->player()->playbackState(), QMediaPlayer::PlayingState);
    ASSERT_TRUE(activate(player));
    QTest::keyClick(player, Qt::Key_Space);
    EXPECT_EQ(player->player()->playbackState(), QMediaPlayer::PausedState);
    player->playPauseButton()->click();
    EXPECT_EQ(player->player()->playbackState(), QMediaPlayer::PlayingState);
    QTest::keyClick(player, Qt::Key_Space);
    EXPECT_EQ(player->player()->playbackState(), QMediaPlayer::PausedState);
    // The bar spans the movie once its length is known (the blank video lasts 60 s).
    ASSERT_TRUE(processEventsUntil([&] { return player->timeBar()->maximum() > 0; }));
    EXPECT_NEAR(player->timeBar()->maximum(), 60000, 1000);

    // A click on the bar goes there, forwards and back, as a drag would.
    QSlider* bar = player->timeBar();
    for (double fraction : {0.75, 0.25}) {
        SCOPED_TRACE(fraction);
        const QPoint point(static_cast<int>(bar->width() * fraction), bar->height() / 2);
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, point);
        const qint64 wanted = static_cast<qint64>(60000 * fraction);
        EXPECT_TRUE(processEventsUntil([&] { return std::abs(player->player()->position() - wanted) < 3000; }, 5s))
            << "the player is at " << player->player()->position() << " ms, not near " << wanted;
        EXPECT_NEAR(bar->value(), wanted, 3000);
    }
    // A drag of the handle seeks as it goes: from a quarter to a half.
    const QPoint from(static_cast<int>(bar->width() * 0.25), bar->height() / 2);
    const QPoint to(static_cast<int>(bar->width() * 0.5), bar->height() / 2);
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(bar, to);
    EXPECT_TRUE(processEventsUntil([&] { return std::abs(player->player()->position() - 30000) < 3000; }, 5s))
        << "the player is at " << player->player()->position() << " ms while the handle is dragged to the middle";
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, to);
    player->close();
}

// cmake --install puts the application, its resources, the desktop entry and
// the icon where launchers find them; the window icon is that icon.
TEST(ApplicationIcon, InstalledWithADesktopEntryAndUsedAsTheWindowIcon) {
    testApplication();
    platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
    const QIcon icon = applicationIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixmap(256, 256).size(), QSize(256, 256));

    const std::string prefix = makeTestFolder("install");
    const std::string command = "cmake --install '" + std::string(PELLOVANI_BINARY_DIR) + "' --prefix '" + prefix +
                                "' > '" + prefix + "/log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream entry(prefix + "/share/applications/pellovani.desktop");
    std::stringstream text;
    text << entry.rdbuf();
    for (const char* line :
         {"[Desktop Entry]", "Type=Application", "Name=Pellovani", "Exec=pellovani", "Icon=pellovani"})
        EXPECT_NE(text.str().find(std::string(line) + "\n"), std::string::npos) << line;
    // The application imports no file named on its command line, so the
    // entry offers it for no file type and passes it none: a file manager
    // must not list it under "Open with" for pictures or folders.
    EXPECT_EQ(text.str().find("MimeType="), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find('%'), std::string::npos) << "a field code hands files over: " << text.str();
    EXPECT_FALSE(QIcon(QString::fromStdString(prefix + "/share/icons/hicolor/256x256/apps/pellovani.png")).isNull());
    EXPECT_TRUE(fs::exists(prefix + "/bin/pellovani"));
    for (const char* resource : {"dummy.mp4", "dummy.m4a", "Help.html", "pellovani.png", "TrueLove.mp3"})
        EXPECT_TRUE(fs::exists(prefix + "/share/pellovani/resources/" + std::string(resource))) << resource;
    fs::remove_all(prefix);
}

}  // namespace
