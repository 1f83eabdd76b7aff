/*
 * Drives the main window's controller over a temporary folder: imports from nested folders, links
 * and hidden files, the order of the imported list, clearing, imports started off the main thread,
 * tab switching with the shared status, reopening and the import panel. Each test lays out real
 * files with the fixture's helpers, calls the controller, then runs the event loop with
 * processEventsUntil until the browser page's model or the image list shows the queued change. A
 * last test drives ImageGridModel with a list view on its own, to check which reloads keep the
 * selection.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QImage>
#include <QTreeView>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QPushButton>
#include <gtest/gtest.h>

#include "MainWindowFixture.h"
#include "app/NaturalOrder.h"
#include "app/engine/StatusManager.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/ImageGridModel.h"
#include "app/ui/ImportPanel.h"
#include "app/ui/MainWindowController.h"
#include "app/ui/ProgressViewController.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a fresh root folder, a settings file inside it, and helpers that write real
// files below that root.
class MainWindowTest : public MainWindowFixture {
protected:
    // mkdtemp rewrites the XXXXXX of pattern's own buffer in place, so the filled-in name is
    // copied to root only after it succeeds; the settings variable is set before openWindow so it
    // is already in place when the window is made.
    void SetUp() override {
        testApplication();
        std::string pattern = (fs::temp_directory_path() / "mainwindow-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        setenv("PELLOVANI_SETTINGS_FILE", (root + "/settings.json").c_str(), 1);
        openWindow();
    }

    // Writes a 64 by 40 picture of one color in the given Qt format, making parent folders first;
    // a failed save fails the test and names the relative path, though only this helper returns,
    // not the calling test.
    void image(const std::string& relative, const char* format, QColor color = Qt::red) {
        fs::create_directories(fs::path(root + "/" + relative).parent_path());
        QImage picture(64, 40, QImage::Format_RGB32);
        picture.fill(color);
        ASSERT_TRUE(picture.save(QString::fromStdString(root + "/" + relative), format)) << relative;
    }
    // Writes a small file that is not a picture, whatever its name, for the import to skip.
    void text(const std::string& relative) {
        fs::create_directories(fs::path(root + "/" + relative).parent_path());
        std::ofstream(root + "/" + relative) << "not an image";
    }
    // The controller's image paths in list order, so the order tests can compare whole lists.
    std::vector<std::string> importedPaths() const {
        std::vector<std::string> paths;
        for (const auto& file : controller->imageFiles()) paths.push_back(file->path());
        return paths;
    }
    // Depth first, each folder in natural name order, as the import walks.
    void expectDepthFirstListingOrder(const std::string& folder, std::vector<std::string>::const_iterator& next,
                                      const std::set<std::string>& expected) {
        // Lists the real folder, sorts it with naturalNameLess and recurses into each real
        // subfolder at its sorted place; linked folders are passed over (is_directory follows
        // links, so is_symlink is checked too), which keeps the link loops from recursing forever.
        // Each expected path met must equal *next and moves it on, so the imported list must hold
        // them in this same walk order: a.jpg, then sub/b.png, then sub/deeper/c.JPG.
        std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), fs::directory_iterator{});
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return naturalNameLess(a.path().filename().string(), b.path().filename().string());
        });
        for (const auto& entry : entries) {
            std::string path = folder + "/" + entry.path().filename().string();
            if (entry.is_directory() && !entry.is_symlink()) {
                expectDepthFirstListingOrder(path, next, expected);
            } else if (expected.count(path)) {
                EXPECT_EQ(*next++, path);
            }
        }
    }
};

// The tree holds three real pictures at three depths, text files under picture-like, upper-case
// and missing extensions, an empty folder, two folder links pointing back up the tree and a link
// to a file that does not exist; only the three pictures may come out, each once.
TEST_F(MainWindowTest, ImportWalksNestedFoldersSkipsNonImagesAndSurvivesLinkLoops) {
    image("tree/a.jpg", "JPEG");
    image("tree/sub/b.png", "PNG", Qt::green);
    image("tree/sub/deeper/c.JPG", "JPEG", Qt::blue);
    text("tree/layers.psd");
    text("tree/LAYERS.PSD");
    text("tree/notes.txt");
    text("tree/sub/document.pdf");
    text("tree/noextension");
    fs::create_directories(root + "/tree/empty");
    fs::create_directory_symlink(root + "/tree", root + "/tree/sub/loop");  // back to an ancestor
    fs::create_directory_symlink(root + "/tree/sub", root + "/tree/sub/deeper/up");
    fs::create_symlink(root + "/nowhere.jpg", root + "/tree/dangling.jpg");

    // On the main thread importImages prints one line with the number of paths it was given and
    // fills the list before it returns, so the paths are checked right after.
    testing::internal::CaptureStdout();
    controller->importImages(std::vector<std::string>{root + "/tree"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Importing images from 1 paths\n");

    auto paths = importedPaths();
    std::set<std::string> expected = {root + "/tree/a.jpg", root + "/tree/sub/b.png", root + "/tree/sub/deeper/c.JPG"};
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
    auto next = std::cbegin(paths);
    expectDepthFirstListingOrder(root + "/tree", next, expected);

    // The browser follows after the queued refresh, and the thumbnails arrive.
    auto* page = controller->browserPage();
    // The browser page's model follows through queued events, so the loop runs until it shows all
    // three rows.
    ASSERT_TRUE(processEventsUntil([&] { return page->model()->rowCount() == 3; }));
    EXPECT_TRUE(page->hasImportedImages.get());
    EXPECT_TRUE(page->clearButton()->isEnabled());
    // Thumbnails are made in the background; every file must report loaded, and then hold a
    // thumbnail, before the test goes on.
    ASSERT_TRUE(processEventsUntil([&] {
        for (const auto& file : controller->imageFiles())
            if (!file->thumbnailLoaded()) return false;
        return true;
    }));
    for (const auto& file : controller->imageFiles()) EXPECT_TRUE(file->thumbnail()) << file->path();

    // The same folder again doubles the entries; a single file adds one.
    controller->importImages(std::vector<std::string>{root + "/tree", root + "/tree/a.jpg", root + "/missing"});
    // The folder again adds its three pictures, a.jpg adds one more and the missing path adds
    // nothing without stopping the others: 3 + 3 + 1 = 7.
    EXPECT_EQ(controller->imageFiles().size(), 7u);
}

// The order of the slides is the order of the list: each row gives what is
// on disk, what is imported, and the list that must come of it.
TEST_F(MainWindowTest, ImportOrderFollowsNamesAndTheUsersPicks) {
    struct Row {
        const char* name;
        std::vector<std::string> files;     // made, in this order (readdir's order is the disk's)
        std::vector<std::string> imported;  // given to the import
        std::vector<std::string> expected;
    };
    // First row: IMG3 falls between img2 and img07 and img07 before img10, so case does not split
    // the names and digit runs compare as numbers. Second: names starting with a dot, folders or
    // files, are skipped in a walked folder. Third: folder a10 comes after file a9 because 9 < 10,
    // with its contents at that place. Fourth: given paths keep the order given, a given folder
    // expands in natural order, and a dot-file named outright is imported.
    const std::vector<Row> rows = {
        {"natural order within a folder",
         {"card/img10.jpg", "card/img2.jpg", "card/img1.jpg", "card/IMG3.jpg", "card/img07.jpg"},
         {"card"},
         {"card/img1.jpg", "card/img2.jpg", "card/IMG3.jpg", "card/img07.jpg", "card/img10.jpg"}},
        {"hidden folders and files skipped",
         {"trip/.Trash-1000/files/old.jpg", "trip/.thumbnails/normal/t.png", "trip/._beach.jpg", "trip/beach.jpg",
          "trip/.hidden.jpg", "trip/day2/sea.jpg"},
         {"trip"},
         {"trip/beach.jpg", "trip/day2/sea.jpg"}},
        {"subfolders stand at their name's place",
         {"album/b.jpg", "album/a10/x.jpg", "album/a9.jpg"},
         {"album"},
         {"album/a9.jpg", "album/a10/x.jpg", "album/b.jpg"}},
        {"picks keep the user's order",
         {"picks/z.jpg", "picks/a.jpg", "picks/m/2.jpg", "picks/m/1.jpg", "picks/.explicit.jpg"},
         {"picks/z.jpg", "picks/m", "picks/a.jpg", "picks/.explicit.jpg"},
         {"picks/z.jpg", "picks/m/1.jpg", "picks/m/2.jpg", "picks/a.jpg", "picks/.explicit.jpg"}},
    };
    // All rows share one root, so earlier rows' files stay on disk; clearing before each import
    // keeps the compared list to this row's result.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string& file : row.files) image(file, "JPEG");
        controller->clearImageList();
        std::vector<std::string> given;
        for (const std::string& path : row.imported) given.push_back(root + "/" + path);
        // As the open panel does it: the walk runs off the window's thread.
        controller->importImagesInBackground(given);
        // The list is compared as soon as importsRunning reaches zero, so that count must not drop
        // before the images are appended.
        ASSERT_TRUE(processEventsUntil([&] { return controller->importsRunning() == 0; }));
        std::vector<std::string> expected;
        for (const std::string& path : row.expected) expected.push_back(root + "/" + path);
        EXPECT_EQ(importedPaths(), expected);
    }
}

// An empty folder imports nothing; after one picture is shown, clearing must empty both the list
// and the browser and turn the browser's imported flag and Clear button off.
TEST_F(MainWindowTest, EmptyFolderAndClearLeaveAnEmptyBrowser) {
    fs::create_directories(root + "/empty");
    controller->importImages(std::vector<std::string>{root + "/empty"});
    EXPECT_TRUE(controller->imageFiles().empty());

    image("one.png", "PNG");
    controller->importImages(std::vector<std::string>{root + "/one.png"});
    ASSERT_TRUE(processEventsUntil([&] { return controller->browserPage()->model()->rowCount() == 1; }));

    controller->clearImageList();
    EXPECT_TRUE(controller->imageFiles().empty());
    ASSERT_TRUE(processEventsUntil([&] { return controller->browserPage()->model()->rowCount() == 0; }));
    EXPECT_FALSE(controller->browserPage()->hasImportedImages.get());
    EXPECT_FALSE(controller->browserPage()->clearButton()->isEnabled());
}

// A call from another thread returns with the list still untouched; the two pictures are appended
// only when the main thread runs its events, and the browser follows after that.
TEST_F(MainWindowTest, ImportFromAnotherThreadChangesTheListOnTheMainThread) {
    image("drop/x.png", "PNG");
    image("drop/y.png", "PNG");
    std::thread worker([&] { controller->importImages(std::vector<std::string>{root + "/drop"}); });
    worker.join();
    EXPECT_TRUE(controller->imageFiles().empty());  // not yet: the main thread appends
    ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == 2; }));
    ASSERT_TRUE(processEventsUntil([&] { return controller->browserPage()->model()->rowCount() == 2; }));
}

// Progress is first set to 2 of 4, giving 50 percent, so that the reset done by switching to the
// progress tab can be seen: counts and percent go to 0 and the operation text is set, reaching the
// progress page's label through queued events.
TEST_F(MainWindowTest, SelectMainTabResetsTheProgressModelAndSwitchesPages) {
    controller->showWindow();
    ASSERT_TRUE(controller->window()->isVisible());
    EXPECT_EQ(delegate->mainWindowController(), controller.get());
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);

    StatusManager& status = StatusManager::shared();
    status.setImagesToProcess(4);
    status.setImagesProcessed(2);
    ASSERT_EQ(status.progressPercent.get(), 50);

    controller->selectMainTab(true, "Generating slideshow");
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::progressPageIndex);
    EXPECT_EQ(status.operation.get(), "Generating slideshow");
    EXPECT_EQ(status.imagesToProcess(), 0);
    EXPECT_EQ(status.imagesProcessed(), 0);
    EXPECT_EQ(status.progressPercent.get(), 0);
    auto* operationLabel = controller->progressPage()->operationLabel();
    ASSERT_TRUE(processEventsUntil([&] { return operationLabel->text() == "Generating slideshow"; }));

    // Going back to the browser tab clears the operation text to an empty string.
    controller->selectMainTab(false);
    EXPECT_EQ(controller->selectedTabIndex(), MainWindowController::browserPageIndex);
    EXPECT_EQ(status.operation.get(), "");
}

// Reopen shows the hidden window and answers false, with or without visible windows; a delegate
// that made no window answers false as well.
TEST_F(MainWindowTest, ReopenShowsAHiddenWindowAndAnswersFalse) {
    controller->window()->hide();
    EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
    EXPECT_TRUE(controller->window()->isVisible());
    EXPECT_FALSE(delegate->applicationShouldHandleReopen(true));

    AppDelegate lonely;
    EXPECT_FALSE(lonely.applicationShouldHandleReopen(false));  // no window to show
}

// importImages with no paths opens the import panel; selecting a folder row and a file row in its
// tree and clicking Import must close the panel and import the folder's picture and the chosen
// file, while other.png, not selected, stays out.
TEST_F(MainWindowTest, ImportPanelReturnsChosenFoldersAndFiles) {
    image("pick/folder/inside.jpg", "JPEG");
    image("pick/single.png", "PNG");
    image("pick/other.png", "PNG");
    controller->importImages();
    ImportPanel* panel = controller->importPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Import Images");
    EXPECT_TRUE(panel->findChild<QLabel*>("importMessage"));

    // Select a folder and a file in the view, as a user's clicks would.
    panel->setDirectory(QString::fromStdString(root + "/pick"));
    auto* model = panel->findChild<QFileSystemModel*>();
    auto* view = panel->findChild<QTreeView*>("treeView");
    ASSERT_TRUE(model && view);
    QModelIndex folderIndex, fileIndex;
    // QFileSystemModel fills its rows in the background, so the indexes are valid and the listing
    // complete (folder, single.png, other.png: 3 rows) only after events run.
    ASSERT_TRUE(processEventsUntil([&] {
        folderIndex = model->index(QString::fromStdString(root + "/pick/folder"));
        fileIndex = model->index(QString::fromStdString(root + "/pick/single.png"));
        return folderIndex.isValid() && fileIndex.isValid() && model->rowCount(folderIndex.parent()) == 3;
    }));
    view->selectionModel()->select(folderIndex, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view->selectionModel()->select(fileIndex, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    auto* buttons = panel->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(buttons);
    QPushButton* importButton = buttons->button(QDialogButtonBox::Open);
    ASSERT_TRUE(importButton);
    EXPECT_EQ(importButton->text(), "Import");
    // The button is clicked only once it is enabled.
    ASSERT_TRUE(processEventsUntil([&] { return importButton->isEnabled(); }));
    importButton->click();

    ASSERT_TRUE(processEventsUntil([&] { return controller->importPanel() == nullptr; }));
    // The walk runs off the window's thread; the list gains its images after.
    ASSERT_TRUE(processEventsUntil([&] { return controller->imageFiles().size() == 2; }));
    auto paths = importedPaths();
    // Sorted first, so the check does not rest on the order in which the panel hands over the two
    // selected rows.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{root + "/pick/folder/inside.jpg", root + "/pick/single.png"}));

    controller->importImages();
    // Rejecting the panel closes it and leaves the two imported images as they were.
    controller->importPanel()->reject();  // cancel changes nothing
    ASSERT_TRUE(processEventsUntil([&] { return controller->importPanel() == nullptr; }));
    EXPECT_EQ(controller->imageFiles().size(), 2u);
}

}  // namespace

namespace {

// reload with the same files, then with one file appended, must keep row 1 selected, so neither
// may reset the model; a list starting from a different file must leave nothing selected. Row text
// is the file name and the decoration a pixmap iconSize wide.
TEST(ImageGridModel, ThumbnailReloadsAndAppendsKeepTheSelection) {
    testApplication();
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "grid-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    std::vector<ImageFilePtr> files;
    for (int i = 0; i < 3; ++i) {
        std::string path = folder + "/" + std::to_string(i) + ".png";
        QImage picture(30, 20, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
        files.push_back(std::make_shared<ImageFile>(path));
    }
    ImageGridModel model;
    QListView view;
    view.setModel(&model);
    model.reload({files[0], files[1]});
    view.selectionModel()->select(model.index(1), QItemSelectionModel::Select);

    // Each thumbnail is waited for so the next reload carries real pictures rather than
    // placeholders.
    for (const auto& file : files) ASSERT_TRUE(file->waitForThumbnail(std::chrono::seconds(10)));
    model.reload({files[0], files[1]});            // thumbnails arrived
    model.reload({files[0], files[1], files[2]});  // an import appended
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_TRUE(view.selectionModel()->isSelected(model.index(1)));
    EXPECT_EQ(model.data(model.index(2), Qt::DisplayRole).toString(), "2.png");
    EXPECT_EQ(model.data(model.index(0), Qt::DecorationRole).value<QPixmap>().width(), ImageGridModel::iconSize);

    model.reload({files[2]});  // cleared and imported anew
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_FALSE(view.selectionModel()->hasSelection());
    fs::remove_all(folder);
}

}  // namespace
