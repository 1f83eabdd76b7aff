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
#include "app/ui/MainWindow.h"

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
    // Told, on the main thread, whether a workspace service could show the
    // movie (false: no file manager or player could be reached).
    using Shown = std::function<void(bool shown)>;
    // The file manager and default-player services the export uses; tests
    // replace them to see what would be revealed or opened. Each answers
    // through its Shown exactly once.
    struct Workspace {
        std::function<void(const std::string& path, Shown shown)> revealInFileManager;
        std::function<void(const std::string& path, Shown shown)> openWithDefaultApplication;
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
    // folder and starts the export. A movie already at the path stays until
    // the new one is complete and takes its place. The panel has asked about
    // replacing a file at the path; when ".mp4" is added to it, a file of that
    // name is asked about first.
    void exportPanelDidEnd(int response, const std::optional<std::string>& path);

    // Shared start of both jobs: shows the progress page and runs the engine
    // on the global queue over a snapshot of the image list; beforeRun, when
    // given, runs first on that queue. One job at a time: false, and nothing
    // started, while one runs or without a main window.
    bool startSlideshowGeneration(bool splitForTv, std::optional<std::string> outputURL,
                                  KenBurns::Completion completion, std::function<void()> beforeRun = nullptr);

    // Whether an export or Play on TV job runs.
    bool isJobRunning() const { return _job != nullptr; }
    // Images to make a movie of, and no job under way: only then may a job
    // start (the Export button, its menu item and shortcut, Play on TV).
    bool canStartJob() const;
    // The one way a job (export or Play on TV) ends in failure: the job is
    // over, the window goes back to the browser page, and the message, in the
    // user's words, is shown over it. Main thread only.
    void endJobWithFailure(const std::string& message);
    // Cancels the running job; whenEnded runs on the main thread once the
    // engine has stopped and removed its files (at once when no job runs).
    void cancelJob(std::function<void()> whenEnded);
    // The last message shown after a job (failure or pictures left out).
    const std::string& lastJobMessage() const { return _lastJobMessage; }

    // The casting manager whose devices the TV table shows and on which Play
    // on TV plays; set once the application has started it.
    casting::DeviceManager* deviceManager() const { return _deviceManager; }
    void setDeviceManager(casting::DeviceManager* deviceManager);
    // The main window it works in, handed by the window's controller (which
    // takes it back, with nullptr, before it goes). Without one no job starts.
    void setMainWindow(MainWindow* mainWindow) { _mainWindow = mainWindow; }
    QListWidget* deviceList() const { return _deviceList; }
    // The Play on TV action: exactly one selected renderer is connected and
    // the slideshow is made as a series of movies for it; otherwise nothing.
    void playOnTv();
    TvMovieQueue* tvMovieQueue() const { return _tvMovieQueue.get(); }

    // The folder the save panel starts in: "LastExportDirectory", else the
    // user's movies folder, else (neither is there) the home folder.
    static std::string exportStartDirectory();

signals:
    // After a finished export has been revealed / opened (main thread).
    void exportRevealed(const QString& path);
    // A job ended with this message shown (main thread).
    void jobMessageShown(const QString& message);

private:
    struct Job;
    // exportPanelDidEnd, told whether the panel asked about replacing a file
    // at the path it returned.
    void exportChosenPath(int response, const std::optional<std::string>& path, bool panelAsked);
    void startExport(const std::string& moviePath);
    bool startJob(bool splitForTv, std::optional<std::string> outputURL,
                  const std::function<KenBurns::Completion(const std::weak_ptr<Job>&)>& makeCompletion,
                  std::function<void()> beforeRun = nullptr);
    // Back to the browser, then the movie shown as the job's settings say;
    // when nothing could show it, a message says where it is.
    void revealExportedMovie(const Job& job);
    void showExportSuccess(const std::string& path, bool shown, const std::string& leftOut);
    // The engine's report on the main thread: the job ends, in success or not.
    void exportEnded(const std::shared_ptr<Job>& job, bool success);
    void tvRunEnded(const std::shared_ptr<Job>& job, bool success);
    void finishJob();
    void showJobMessage(const std::string& title, const std::string& message, bool failure);
    std::string failureMessage(const Job& job) const;
    void updateTvButton();
    void buildTvPanel();
    void reloadDeviceList();
    void returnToBrowserTab();
    // A Play on TV job ended without playing the series: the reason shows
    // under the TV list and the browser page comes back.
    void showTvFailure(const QString& message);
    // endJobWithFailure without its printed line, under the given title.
    void endJobShowingFailure(const std::string& title, const std::string& message);

    BrowserPage* _page;
    QPointer<QFileDialog> _exportPanel;
    Workspace _workspace;
    casting::DeviceManager* _deviceManager = nullptr;
    MainWindow* _mainWindow = nullptr;
    std::uint64_t _devicesObservation = 0;
    QListWidget* _deviceList = nullptr;
    QPushButton* _playOnTvButton = nullptr;
    QLabel* _tvMessage = nullptr;
    std::shared_ptr<TvMovieQueue> _tvMovieQueue;
    std::shared_ptr<Job> _job;  // the running job, if any
    std::string _lastJobMessage;
};

// The text that names the pictures a movie was made without, one a line
// with its reason; empty when none was left out.
std::string describeLeftOutImages(const std::vector<KenBurns::LeftOutImage>& leftOut);
