#pragma once
// The controller of the one main window: owns the ordered list of imported
// images (the input of every slideshow), runs the import, clears the list,
// keeps the browser in step with it, switches between the browser page and
// the progress page, and composes the support e-mail.
//
// The list is changed on the main thread only; an import from another thread
// finds its images there and hands them to the main thread to append.
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "app/engine/ImageFile.h"
#include "app/ui/MainWindow.h"

class AppDelegate;
class BrowserPage;
class BrowserViewController;
class ImportPanel;
class PreferencesViewController;
class ProgressViewController;
class QAction;
class VideoPlayerViewController;
class QMainWindow;
class QStackedWidget;

class MainWindowController : public QObject, public MainWindow {
    Q_OBJECT
public:
    static constexpr int browserPageIndex = 0;
    static constexpr int progressPageIndex = 1;

    // Builds the window, hands itself to the window's parts, and registers
    // itself and the browser's controller with the delegate (which styles the window).
    explicit MainWindowController(AppDelegate* delegate, QObject* parent = nullptr);
    ~MainWindowController() override;

    QMainWindow* window() const override { return _window; }
    void showWindow() override;
    BrowserPage* browserPage() const { return _browserPage; }
    BrowserViewController* browserViewController() const { return _browserViewController; }
    ProgressViewController* progressPage() const { return _progressPage; }

    // Actions of the menu and the browser page.
    void importImages();  // the open panel
    void clearImageList();
    void emailSupport();
    void showApplicationHelp();
    void showPreferences();
    // The last exported movie in the player window.
    void showMoviePlayer();
    PreferencesViewController* preferences() const { return _preferences; }
    VideoPlayerViewController* moviePlayer() const { return _moviePlayer; }
    QAction* exportAction() const { return _exportAction; }
    QAction* quitAction() const { return _quitAction; }

    // Main thread only.
    const std::vector<ImageFilePtr>& imageFiles() const override { return _imageFiles; }
    // Finds the images under the paths on the calling thread; the list gains
    // them on the main thread, and the browser refreshes after the batch.
    void importImages(const std::vector<std::string>& fromPaths) override;
    // The same on the global queue; the list gains the images on the main
    // thread when the walk ends (the open panel and dropped files).
    void importImagesInBackground(std::vector<std::string> fromPaths) override;
    // Imports started by importImagesInBackground and not ended yet.
    int importsRunning() const { return _importsRunning; }
    // The images at or under one path, depth first, each folder's entries in
    // natural name order ("img2" before "img10"), hidden entries skipped.
    // Folders reached again through a symbolic link to one of their parents
    // are skipped.
    static std::vector<ImageFilePtr> collectImageFiles(const std::string& atPath, bool recursive);
    // The images under every path, in the order the paths are given.
    static std::vector<ImageFilePtr> collectAll(const std::vector<std::string>& fromPaths);
    void refreshBrowser();
    // Resets the progress model and shows the progress page (true) or the browser.
    void selectMainTab(bool showProgress, const std::optional<std::string>& operation = std::nullopt) override;
    int selectedTabIndex() const;

    // The mailto: URL text of the support e-mail, or none without a support
    // address in the information dictionary.
    static std::optional<std::string> supportEmailURL(const nlohmann::json& info, const std::string& applicationName,
                                                      const std::string& operatingSystemVersion);
    // The URL handed to the mail application, or none when nothing was sent.
    std::optional<std::string> composeSupportEmail();

    // The panel of the running import, if any (tests drive it).
    ImportPanel* importPanel() const { return _importPanel; }

signals:
    void imageFilesChanged();

private:
    void runImportPanel();
    void importPanelDidEnd(int response, const QStringList& paths);
    void appendImageFiles(std::vector<ImageFilePtr> found);
    void buildMenus();

    AppDelegate* _delegate;
    QMainWindow* _window;
    QStackedWidget* _pages;
    BrowserPage* _browserPage;
    BrowserViewController* _browserViewController = nullptr;
    ProgressViewController* _progressPage;
    ImportPanel* _importPanel = nullptr;
    std::vector<ImageFilePtr> _imageFiles;
    bool _refreshQueued = false;
    int _importsRunning = 0;
    PreferencesViewController* _preferences = nullptr;
    VideoPlayerViewController* _moviePlayer = nullptr;
    QAction* _playMovieAction = nullptr;
    QAction* _exportAction = nullptr;
    QAction* _quitAction = nullptr;
    std::optional<std::string> _lastExportedMovie;
};

// The operating system as the support e-mail names it.
std::string operatingSystemVersionString();
