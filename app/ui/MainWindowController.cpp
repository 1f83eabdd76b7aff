#include "app/ui/MainWindowController.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <set>
#include <utility>

#include <QApplication>
#include <QDesktopServices>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QSysInfo>
#include <QUrl>

#include <dirent.h>
#include <sys/stat.h>

#include "app/AppEnvironment.h"
#include "app/DRXTools.h"
#include "app/NaturalOrder.h"
#include "app/engine/StatusManager.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/Browser.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/BrowserViewController.h"
#include "app/ui/HelpManager.h"
#include "app/ui/PreferencesViewController.h"
#include "app/ui/VideoPlayerViewController.h"
#include "app/ui/WindowPlacement.h"
#include "app/ui/ImageGridModel.h"
#include "app/ui/ImportPanel.h"
#include "app/ui/ProgressViewController.h"
#include "platform/core/Bundle.h"
#include "platform/core/Log.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

// A folder walk follows symbolic links, so a link to a parent folder would
// lead round for ever; the walk remembers the folders on its way down and
// does not enter one of them again. The depth limit bounds chains of links
// that fan out without closing a loop.
constexpr int kMaxFolderDepth = 64;

using FolderID = std::pair<dev_t, ino_t>;

std::vector<ImageFilePtr> collect(const std::string& path, bool recursive, std::set<FolderID>& ancestors, int depth) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};  // nothing there (or a dangling link)
    if (S_ISDIR(status.st_mode)) {
        if (!recursive) return {};
        FolderID id{status.st_dev, status.st_ino};
        if (ancestors.count(id) || depth >= kMaxFolderDepth) return {};
        DIR* folder = ::opendir(path.c_str());
        if (!folder) {
            platform::Log(std::strerror(errno));
            return {};
        }
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(folder)) {
            std::string name = entry->d_name;
            // Hidden entries are the system's and other programs' (".Trash-1000",
            // ".thumbnails", the "._" companions of copied files), not photographs.
            if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
        }
        ::closedir(folder);
        // readdir's order is the file system's; people expect the file manager's.
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return naturalNameLess(a, b); });
        ancestors.insert(id);
        std::vector<ImageFilePtr> found;
        for (const auto& name : names) {
            auto inner = collect(path + "/" + name, recursive, ancestors, depth + 1);
            found.insert(found.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
        }
        ancestors.erase(id);
        return found;
    }
    // The exclusion is exact and case-sensitive: "PSD" and "PDF" files are left
    // to the type test.
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    std::string extension =
        (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? path.substr(dot + 1) : "";
    if (!DRXTools::isImageFile(path) || extension == "psd" || extension == "pdf") return {};
    return {std::make_shared<ImageFile>(path)};
}

// The characters kept as they are in the mailto: subject and body; every other
// byte is percent-encoded. "&", "=" and "#" are encoded too: RFC 6068 gives
// them meaning in the query, so left bare they would cut the body short.
bool keptInMailto(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("-._~!$'()*+,;:[]", c) != nullptr && c != '\0';
}

std::string percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (keptInMailto(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0f];
        }
    }
    return encoded;
}

std::string infoText(const nlohmann::json& info, const char* key) {
    if (!info.is_object()) return "<unavailable>";
    auto it = info.find(key);
    if (it == info.end()) return "<unavailable>";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::string operatingSystemVersionString() {
    return (QSysInfo::prettyProductName() + " (" + QSysInfo::kernelType() + " " + QSysInfo::kernelVersion() + ")")
        .toStdString();
}

MainWindowController::MainWindowController(AppDelegate* delegate, QObject* parent)
    : QObject(parent), _delegate(delegate) {
    _window = new QMainWindow;
    _window->setObjectName("mainWindow");
    _window->resize(1100, 720);
    _window->setMinimumSize(640, 420);

    _pages = new QStackedWidget(_window);
    _browserPage = new BrowserPage(_pages);
    _progressPage = new ProgressViewController(StatusManager::shared(), _pages);
    _pages->insertWidget(browserPageIndex, _browserPage);
    _pages->insertWidget(progressPageIndex, _progressPage);
    _pages->setCurrentIndex(browserPageIndex);
    _window->setCentralWidget(_pages);

    connect(_browserPage->importButton(), &QPushButton::clicked, this, [this] { importImages(); });
    connect(_browserPage->clearButton(), &QPushButton::clicked, this, [this] { clearImageList(); });
    buildMenus();
    _browserViewController = new BrowserViewController(_browserPage, this);
    _browserViewController->setMainWindow(this);
    _browserPage->grid()->setMainWindow(this);
    HelpManager::shared().setMainWindow(_window);
    connect(_browserViewController, &BrowserViewController::exportRevealed, this, [this](const QString& path) {
        _lastExportedMovie = path.toStdString();
        _playMovieAction->setEnabled(true);
    });

    // The engine shows the picture of the image being worked on from this list;
    // it asks on the main thread, where the list lives.
    StatusManager::shared().setImageFilesProvider([this] { return _imageFiles; });
    // Each finished thumbnail reloads the browser (called on the main thread).
    QPointer<MainWindowController> self(this);
    ImageFile::setBrowserReloader([self] {
        if (self) self->refreshBrowser();
    });

    if (_delegate) {
        _delegate->setBrowserViewController(_browserViewController);
        _delegate->setMainWindowController(this);
    }
}

MainWindowController::~MainWindowController() {
    StatusManager::shared().setImageFilesProvider(nullptr);
    ImageFile::setBrowserReloader(nullptr);
    if (_delegate && _delegate->mainWindowController() == this) _delegate->setMainWindowController(nullptr);
    if (_delegate && _delegate->browserViewController() == _browserViewController)
        _delegate->setBrowserViewController(nullptr);
    _browserViewController->setMainWindow(nullptr);
    _browserPage->grid()->setMainWindow(nullptr);
    delete _preferences;
    delete _moviePlayer;
    delete _window;
}

void MainWindowController::showApplicationHelp() { HelpManager::shared().showHelp(); }

void MainWindowController::showPreferences() {
    if (!_preferences) {
        _preferences = new PreferencesViewController;
        addCloseShortcuts(_preferences, true);
    }
    // Centred over the main window each time it opens, not where the
    // window system puts a new window (a corner of the screen).
    if (!_preferences->isVisible()) {
        _preferences->adjustSize();
        centreOverMainWindow(_preferences, _window);
    }
    _preferences->show();
    _preferences->raise();
    _preferences->activateWindow();
}

void MainWindowController::showMoviePlayer() {
    if (!_lastExportedMovie) return;
    if (!_moviePlayer) {
        _moviePlayer = new VideoPlayerViewController;
        addCloseShortcuts(_moviePlayer, false);
    }
    _moviePlayer->setVideoFile(_lastExportedMovie);
    _moviePlayer->hide();  // shown afresh: the player starts over
    centreOverMainWindow(_moviePlayer, _window);
    _moviePlayer->show();
    _moviePlayer->raise();
}

void MainWindowController::buildMenus() {
    QMenu* file = _window->menuBar()->addMenu(tr("&File"));
    QAction* importAction = file->addAction(tr("&Import Images…"), this, [this] { importImages(); });
    importAction->setShortcut(QKeySequence::Open);
    file->addAction(tr("&Clear Image List"), this, [this] { clearImageList(); });
    file->addSeparator();
    _exportAction = file->addAction(tr("&Export Movie…"), this, [this] {
        if (_browserViewController) _browserViewController->exportSlideshow();
    });
    _exportAction->setObjectName("exportAction");
    _exportAction->setShortcut(QKeySequence(tr("Ctrl+E")));
    // Like the Export button: nothing to export, or a job under way, and it is off.
    _exportAction->setEnabled(false);
    QPointer<QAction> exportAction(_exportAction);
    auto followPage = [exportAction, page = _browserPage](const bool&) {
        if (exportAction) exportAction->setEnabled(page->canStartJob());
    };
    _browserPage->hasImportedImages.addObserver(followPage);
    _browserPage->jobRunning.addObserver(followPage);
    file->addSeparator();
    _quitAction = file->addAction(tr("&Quit"), this, [this] {
        if (_delegate)
            _delegate->requestTermination(AppDelegate::Termination::AskFirst);
        else
            QCoreApplication::quit();
    });
    _quitAction->setObjectName("quitAction");
    _quitAction->setShortcut(QKeySequence::Quit);

    QMenu* edit = _window->menuBar()->addMenu(tr("&Edit"));
    QAction* preferences = edit->addAction(tr("&Preferences…"), this, [this] { showPreferences(); });
    preferences->setShortcut(QKeySequence::Preferences);
    preferences->setMenuRole(QAction::PreferencesRole);

    QMenu* window = _window->menuBar()->addMenu(tr("&Window"));
    window->addAction(tr("Show &Main Window"), this, [this] {
        if (_delegate)
            _delegate->showApplicationWindow();
        else
            showWindow();
    });

    _playMovieAction = window->addAction(tr("&Play Exported Movie"), this, [this] { showMoviePlayer(); });
    _playMovieAction->setEnabled(false);

    QMenu* help = _window->menuBar()->addMenu(tr("&Help"));
    QAction* helpAction = help->addAction(tr("%1 &Help").arg(QString::fromStdString(applicationName())), this,
                                          [this] { showApplicationHelp(); });
    helpAction->setShortcut(QKeySequence::HelpContents);
    help->addAction(tr("&Email Support…"), this, [this] { emailSupport(); });
}

void MainWindowController::showWindow() {
    if (_window->isMinimized())
        _window->showNormal();
    else
        _window->show();
    _window->raise();
    _window->activateWindow();
}

void MainWindowController::importImages() { runImportPanel(); }

void MainWindowController::runImportPanel() {
    if (_importPanel) {  // one panel at a time
        _importPanel->raise();
        return;
    }
    // The panel is a sheet on the main window, which must be on screen for it.
    showWindow();
    _importPanel = new ImportPanel(_window);
    _importPanel->setWindowModality(Qt::WindowModal);
    connect(_importPanel, &QDialog::finished, this, [this](int result) {
        ImportPanel* panel = std::exchange(_importPanel, nullptr);
        QStringList paths = panel->chosenPaths();
        panel->deleteLater();
        importPanelDidEnd(result, paths);
    });
    _importPanel->open();
}

void MainWindowController::importPanelDidEnd(int response, const QStringList& paths) {
    if (response != QDialog::Accepted) return;
    std::vector<std::string> chosen;
    for (const QString& path : paths) chosen.push_back(path.toStdString());
    importImagesInBackground(std::move(chosen));
}

void MainWindowController::importImagesInBackground(std::vector<std::string> fromPaths) {
    // A folder walk over a large card or a slow network share takes long;
    // the window goes on while it runs and gains the images when it ends.
    std::cout << "Importing images from " << fromPaths.size() << " paths" << std::endl;
    ++_importsRunning;
    QPointer<MainWindowController> self(this);
    platform::DispatchQueue::global().async([self, fromPaths = std::move(fromPaths)] {
        auto found = std::make_shared<std::vector<ImageFilePtr>>(collectAll(fromPaths));
        platform::DispatchQueue::main().async([self, found] {
            if (!self) return;
            --self->_importsRunning;
            self->appendImageFiles(std::move(*found));
        });
    });
}

std::vector<ImageFilePtr> MainWindowController::collectAll(const std::vector<std::string>& fromPaths) {
    // What was given keeps its order; each folder is walked in name order.
    std::vector<ImageFilePtr> found;
    for (const auto& path : fromPaths) {
        auto images = collectImageFiles(path, true);
        found.insert(found.end(), std::make_move_iterator(images.begin()), std::make_move_iterator(images.end()));
    }
    return found;
}

void MainWindowController::importImages(const std::vector<std::string>& fromPaths) {
    std::cout << "Importing images from " << fromPaths.size() << " paths" << std::endl;
    std::vector<ImageFilePtr> found = collectAll(fromPaths);
    if (platform::IsMainThread()) {
        appendImageFiles(std::move(found));
    } else {
        // The browser reads the list on the main thread; only that thread changes it.
        auto batch = std::make_shared<std::vector<ImageFilePtr>>(std::move(found));
        QPointer<MainWindowController> self(this);
        platform::DispatchQueue::main().async([self, batch] {
            if (self) self->appendImageFiles(std::move(*batch));
        });
    }
}

void MainWindowController::appendImageFiles(std::vector<ImageFilePtr> found) {
    _imageFiles.insert(_imageFiles.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    emit imageFilesChanged();
    refreshBrowser();
}

std::vector<ImageFilePtr> MainWindowController::collectImageFiles(const std::string& atPath, bool recursive) {
    std::set<FolderID> ancestors;
    return collect(atPath, recursive, ancestors, 0);
}

void MainWindowController::clearImageList() {
    _imageFiles.clear();
    emit imageFilesChanged();
    refreshBrowser();
}

void MainWindowController::refreshBrowser() {
    // Queued, so a whole batch (and the thumbnails that finish meanwhile) cause
    // one reload after the current main-thread work.
    if (_refreshQueued) return;
    _refreshQueued = true;
    QPointer<MainWindowController> self(this);
    platform::DispatchQueue::main().async([self] {
        if (!self) return;
        self->_refreshQueued = false;
        self->_browserPage->model()->reload(self->_imageFiles);
        self->_browserPage->hasImportedImages.set(!self->_imageFiles.empty());
    });
}

void MainWindowController::selectMainTab(bool showProgress, const std::optional<std::string>& operation) {
    if (!_pages) {
        std::cout << "ERROR: Cannot access the main window tab view controller" << std::endl;
        return;
    }
    StatusManager& status = StatusManager::shared();
    status.operation.set(operation.value_or(""));
    status.setImagesToProcess(0);
    status.setImagesProcessed(0);
    _pages->setCurrentIndex(showProgress ? progressPageIndex : browserPageIndex);
}

int MainWindowController::selectedTabIndex() const { return _pages->currentIndex(); }

std::optional<std::string> MainWindowController::supportEmailURL(const nlohmann::json& info, const std::string& name,
                                                                 const std::string& operatingSystemVersion) {
    if (!info.is_object()) return std::nullopt;
    auto address = info.find("AppSupportEmail");
    if (address == info.end() || !address->is_string()) return std::nullopt;

    std::string subject = name + " Support Request";
    std::string body;
    body += "\n";
    body += "  *** Issue description ***\n";
    body += "\n";
    body +=
        "[ Please replace this with the issue description. Describe what you were doing when the problem "
        "appeared, as detailed as possible. ]\n";
    body += "\n";
    body += "\n";
    body += "  *** Software configuration ***\n";
    body += "\n";
    body += "Product:  " + name + " (for Linux)\n";
    body +=
        "Version:  " + infoText(info, "CFBundleShortVersionString") + " (" + infoText(info, "CFBundleVersion") + ")\n";
    body += "Build ID:  " + infoText(info, "DRXBuildID") + "\n";
    body += "Operating system:  " + operatingSystemVersion + "\n";

    return "mailto:" + address->get<std::string>() + "?subject=" + percentEncode(subject) +
           "&body=" + percentEncode(body);
}

std::optional<std::string> MainWindowController::composeSupportEmail() {
    auto text =
        supportEmailURL(platform::Bundle::main().infoDictionary(), applicationName(), operatingSystemVersionString());
    if (!text) return std::nullopt;
    QUrl url(QString::fromStdString(*text), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    QDesktopServices::openUrl(url);
    return text;
}

void MainWindowController::emailSupport() { composeSupportEmail(); }
