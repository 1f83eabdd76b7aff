#pragma once
// The controller of the browser page: starts the application's two jobs,
// exporting the slideshow as one movie to a place the user picks and playing
// it on the selected TV, and owns the queue of TV movies.
//
// Both jobs run the slideshow engine on the global queue while the main
// window shows its progress page. Main thread only, except the engine's
// completions, which only print and queue work on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "app/engine/KenBurns.h"

class BrowserPage;
#include <QFileDialog>
class QLabel;
class QListWidget;
class QPushButton;
class TvMovieQueue;

namespace casting {
class DeviceManager;
}

class BrowserViewController : public QObject {
    Q_OBJECT
public:
    // The file manager and default-player services the export uses; tests
    // replace them to see what would be revealed or opened.
    struct Workspace {
        std::function<void(const std::string& path)> revealInFileManager;
        std::function<void(const std::string& path)> openWithDefaultApplication;
    };
    static Workspace systemWorkspace();

    explicit BrowserViewController(BrowserPage* page, QObject* parent = nullptr);
    ~BrowserViewController() override;

    BrowserPage* page() const { return _page; }
    void setWorkspace(Workspace workspace) { _workspace = std::move(workspace); }

    // The Export action: shows the save panel as a sheet of the main window.
    // The job does not start when there is no main window.
    void exportSlideshow();
    // The panel of the export being chosen, if any (tests drive it).
    QFileDialog* exportPanel() const { return _exportPanel; }
    // The panel's end: with an accepted response and a path, remembers the
    // folder, removes a file in the way and starts the export.
    void exportPanelDidEnd(int response, const std::optional<std::string>& path);

    // Shared start of both jobs: shows the progress page and runs the engine
    // on the global queue over a snapshot of the image list.
    void startSlideshowGeneration(bool splitForTv, std::optional<std::string> outputURL, KenBurns::Completion completion);

    // The casting manager whose devices the TV table shows and on which Play
    // on TV plays; set once the application has started it.
    casting::DeviceManager* deviceManager() const { return _deviceManager; }
    void setDeviceManager(casting::DeviceManager* deviceManager);
    QListWidget* deviceList() const { return _deviceList; }
    // The Play on TV action: exactly one selected renderer is connected and
    // the slideshow is made as a series of movies for it; otherwise nothing.
    void playOnTv();
    TvMovieQueue* tvMovieQueue() const { return _tvMovieQueue.get(); }

    // The folder the save panel starts in: "LastExportDirectory", else the
    // user's movies folder.
    static std::string exportStartDirectory();

signals:
    // After a finished export has been revealed / opened (main thread).
    void exportRevealed(const QString& path);

private:
    void revealExportedMovie(const std::string& path);
    void buildTvPanel();
    void reloadDeviceList();
    void returnToBrowserTab();
    // A Play on TV job ended without playing the series: the reason shows
    // under the TV list and the browser page comes back.
    void showTvFailure(const QString& message);

    BrowserPage* _page;
    QPointer<QFileDialog> _exportPanel;
    Workspace _workspace;
    casting::DeviceManager* _deviceManager = nullptr;
    std::uint64_t _devicesObservation = 0;
    QListWidget* _deviceList = nullptr;
    QPushButton* _playOnTvButton = nullptr;
    QLabel* _tvMessage = nullptr;
    std::shared_ptr<TvMovieQueue> _tvMovieQueue;
};
