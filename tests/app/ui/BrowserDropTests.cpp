/*
 * Drives the image browser's drag and drop through the main window fixture. The tests cover which
 * drags it takes and how its background highlight follows, files dropped through real Qt drag
 * events, a picture dropped without a file, a drop with no main window, and a screenshot of the
 * thumbnails after an import. The fixture writes two small PNGs into a test folder and reaches the
 * browser grid through the controller's browser page; files() wraps names from that folder as
 * local-file URLs. Imports finish asynchronously, so the tests pump the event loop with
 * processEventsUntil before reading the controller's image list.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QDragEnterEvent>
#include <QImage>
#include <QMainWindow>
#include <QMimeData>
#include <QUrl>
#include <gtest/gtest.h>

#include "MainWindowFixture.h"
#include "app/AppEnvironment.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/Browser.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/MainWindowController.h"
#include "platform/core/Bundle.h"

namespace {

namespace fs = std::filesystem;

class BrowserDropTest : public MainWindowFixture {
protected:
    void SetUp() override {
        testApplication();
        root = makeTestFolder("drop");
        ASSERT_FALSE(root.empty());
        platform::Bundle::main().setResourceDirectory(PELLOVANI_RESOURCE_DIR);
        openWindow();
        browser = controller->browserPage()->grid();
        // Two 48-by-32 PNGs, a.png and b.png, for files() to point at; each must save or the test
        // stops.
        for (const char* name : {"a.png", "b.png"}) {
            QImage picture(48, 32, QImage::Format_RGB32);
            picture.fill(Qt::darkCyan);
            ASSERT_TRUE(picture.save(QString::fromStdString(root + "/" + name), "PNG"));
        }
    }
    // The caller owns the returned data; each name is joined to root, so files({"a.png"}) holds
    // one file URL to root/a.png.
    std::unique_ptr<QMimeData> files(const std::vector<std::string>& names) const {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& name : names) urls << QUrl::fromLocalFile(QString::fromStdString(root + "/" + name));
        data->setUrls(urls);
        return data;
    }

    Browser* browser = nullptr;
};

TEST_F(BrowserDropTest, DecidesWhichDragsItTakesAndHighlightsOnlyThose) {
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::yellow);
    auto withPicture = std::make_unique<QMimeData>();
    withPicture->setImageData(picture);
    auto textOnly = std::make_unique<QMimeData>();
    textOnly->setText("some words");
    auto remote = std::make_unique<QMimeData>();
    remote->setUrls({QUrl("http://example.invalid/a.png")});

    struct Case {
        const char* name;
        const QMimeData* data;
        Qt::DropActions actions;
        // taken is both what draggingEntered returns and whether the highlight is on afterwards.
        bool taken;
    } cases[] = {
        {"files that may be copied", files({"a.png"}).release(), Qt::CopyAction | Qt::MoveAction, true},
        {"files whose source forbids copying", files({"a.png"}).release(), Qt::MoveAction, false},
        {"a picture without a file", withPicture.get(), Qt::MoveAction, true},
        {"text", textOnly.get(), Qt::CopyAction, false},
        {"a link to a remote file", remote.get(), Qt::CopyAction, false},
    };
    for (const auto& c : cases) {
        // The highlight is cleared before each case so that an accepted case does not leave it on
        // for the next one.
        browser->clearDropHighlight();
        // Local files are taken only when copying is allowed, a picture in the data is taken even
        // with only Move offered, and text or a remote URL is refused.
        EXPECT_EQ(browser->draggingEntered(c.data, c.actions), c.taken) << c.name;
        EXPECT_EQ(browser->isHighlighted(), c.taken) << c.name;
        // The viewport's Base colour is the visible sign of the highlight.
        EXPECT_EQ(browser->viewport()->palette().color(QPalette::Base),
                  c.taken ? Browser::highlightColor() : Browser::idleColor())
            << c.name;
    }
    // The two file cases hold released pointers and are freed here; the other cases belong to
    // their unique_ptrs.
    delete cases[0].data;
    delete cases[1].data;
}

TEST_F(BrowserDropTest, DroppedFilesAreImportedAndTheHighlightEnds) {
    controller->showWindow();  // drags reach only widgets on screen
    auto data = files({"a.png", "b.png"});
    // Copy and Move are both offered; the browser answers with Copy.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(browser->viewport(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    EXPECT_TRUE(browser->isHighlighted());

    // The drop carries the same data; accepting it ends the highlight at once, before the import
    // has finished.
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(browser->viewport(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(browser->isHighlighted());

    // The files arrive asynchronously, in the order they were dropped.
    ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == 2; }));
    EXPECT_EQ(controller->imageFiles()[0]->path(), root + "/a.png");
    EXPECT_EQ(controller->imageFiles()[1]->path(), root + "/b.png");
    // A drop of files shows no progress page.
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
    // The grid's model fills after the controller's list, so it is waited for separately.
    ASSERT_TRUE(processEventsUntil([&] { return browser->model()->rowCount() == 2; }));
}

TEST_F(BrowserDropTest, APictureWithoutAFileIsWrittenToTheImportFolderAndImported) {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::magenta);
    QMimeData data;
    data.setImageData(picture);

    // The data is handed over directly, without drag events; a picture drop shows the progress
    // page while the picture is written, then returns to the browser page.
    ASSERT_TRUE(browser->performDragOperation(&data));
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::progressPageIndex);
    ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == 1; }));
    ASSERT_TRUE(
        processEventsUntil([&] { return controller->selectedTabIndex() == MainWindowController::browserPageIndex; }));

    const std::string path = controller->imageFiles()[0]->path();
    // The picture is written to the Import folder of the application's temporary directory, at its
    // original size and colour.
    EXPECT_EQ(fs::path(path).parent_path().string(), temporaryDirectoryPath() + "/Import");
    QImage written(QString::fromStdString(path));
    ASSERT_FALSE(written.isNull());
    EXPECT_EQ(written.size(), picture.size());
    EXPECT_EQ(written.pixelColor(10, 10), QColor(Qt::magenta));
    // Removed because the Import folder lies outside the test's own folder.
    fs::remove(path);
}

TEST_F(BrowserDropTest, WithoutAMainWindowADropIsRefused) {
    // With the controller gone there is no main window for a drop to import into.
    controller.reset();
    Browser orphan;
    auto data = files({"a.png"});
    EXPECT_FALSE(orphan.performDragOperation(data.get()));
    // A controller is made again from the fixture's delegate, so the fixture is left with one.
    controller = std::make_unique<MainWindowController>(delegate.get());
}

}  // namespace

namespace {

// The window as the user sees it after an import: every thumbnail painted in
// the grid. The picture is kept in the build tree for a look.
TEST_F(BrowserDropTest, TheWindowPaintsTheThumbnailsOfTheImportedImages) {
    // Four distinct colours, each of which the screenshot must show somewhere.
    const QColor colors[] = {QColor(220, 80, 60), QColor(60, 170, 100), QColor(70, 110, 230), QColor(230, 190, 60)};
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        QImage picture(300, 200, QImage::Format_RGB32);
        picture.fill(colors[i]);
        paths.push_back(root + "/photo" + std::to_string(i) + ".png");
        ASSERT_TRUE(picture.save(QString::fromStdString(paths.back()), "PNG"));
    }
    controller->importImages(paths);
    // The window is grabbed only once all four files are listed and each has its thumbnail loaded.
    ASSERT_TRUE(processEventsUntil([&] {
        if (controller->imageFiles().size() != 4) return false;
        for (const auto& file : controller->imageFiles()) {
            if (!file->thumbnailLoaded()) return false;
        }
        return true;
    }));
    processPendingEvents();
    controller->showWindow();
    processPendingEvents();
    QImage shot = controller->window()->grab().toImage();
    shot.save(QString(PELLOVANI_BINARY_DIR) + "/browser-window.png");

    // Every second pixel in both directions is sampled, and a pixel matches when each channel is
    // within 7 of the colour: (226, 75, 60) matches (220, 80, 60).
    auto contains = [&](const QColor& color) {
        for (int y = 0; y < shot.height(); y += 2) {
            for (int x = 0; x < shot.width(); x += 2) {
                QColor pixel = shot.pixelColor(x, y);
                if (std::abs(pixel.red() - color.red()) < 8 && std::abs(pixel.green() - color.green()) < 8 &&
                    std::abs(pixel.blue() - color.blue()) < 8) {
                    return true;
                }
            }
        }
        return false;
    };
    for (const QColor& color : colors) EXPECT_TRUE(contains(color)) << color.name().toStdString();
}

}  // namespace
