#include "app/ui/BrowserViewController.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include <QDBusConnection>
#include <QMainWindow>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMessageBox>
#include <unistd.h>
#include <QDBusReply>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>
#include <QMainWindow>
#include <QPushButton>
#include <QUrl>

#include "app/AppEnvironment.h"
#include "app/TvMovieQueue.h"
#include "app/UserSettings.h"
#include "app/engine/StatusManager.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/DeviceDetectionHelp.h"
#include "casting/DeviceManager.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "platform/core/Text.h"
#include "platform/core/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/media/Asset.h"

namespace {

// How long a launcher may run before it counts as having shown what it was
// given: where the desktop has no launcher of its own, xdg-open stays in the
// foreground with the program it started, and ends only when that does.
constexpr int kLauncherPatienceMs = 5000;

// Hands a file or folder to xdg-open. Shown only when it reports success (its
// exit status 0, or still running after kLauncherPatienceMs); a launcher that
// is missing, fails or crashes did not show it. Read from the process's
// signals, so the window never waits. The process object has no parent and
// goes only once the launcher has ended: deleting it would kill a launcher
// still holding a player open (when the application quits, say).
void openWithLauncher(const QString& path, BrowserViewController::Shown shown) {
    auto answer = std::make_shared<BrowserViewController::Shown>(std::move(shown));
    auto tell = [answer](bool shownThere) {
        if (!*answer) return;  // told once
        const BrowserViewController::Shown once = std::move(*answer);
        *answer = nullptr;
        once(shownThere);
    };
    auto* launcher = new QProcess;
    launcher->setProgram("xdg-open");
    launcher->setArguments({path});
    launcher->setProcessChannelMode(QProcess::ForwardedChannels);
    launcher->setStandardInputFile(QProcess::nullDevice());
    QObject::connect(launcher, &QProcess::finished, qApp, [launcher, tell](int code, QProcess::ExitStatus status) {
        tell(status == QProcess::NormalExit && code == 0);
        launcher->deleteLater();
    });
    QObject::connect(launcher, &QProcess::errorOccurred, qApp, [launcher, tell](QProcess::ProcessError error) {
        // A launcher that started and then failed ends through finished.
        if (error != QProcess::FailedToStart) return;
        tell(false);
        launcher->deleteLater();
    });
    QTimer::singleShot(kLauncherPatienceMs, qApp, [tell] { tell(true); });
    launcher->start();
}

// The freedesktop file manager interface selects the movie in its folder;
// without a file manager that offers it, the folder is handed to the
// launcher instead. The call is asynchronous: a file manager slow to answer
// never holds the window.
void revealWithFileManager(const std::string& path, BrowserViewController::Shown shown) {
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(path)).toString();
    const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{uri} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openWithLauncher(folder, std::move(shown));
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp,
                     [folder, shown = std::move(shown)](QDBusPendingCallWatcher* done) {
                         if (!done->isError())
                             shown(true);
                         else
                             openWithLauncher(folder, shown);
                         done->deleteLater();
                     });
}

void openWithDefaultPlayer(const std::string& path, BrowserViewController::Shown shown) {
    openWithLauncher(QString::fromStdString(path), std::move(shown));
}

// The save panel. Its name field reads a text with double quotes as several
// names ("a" "b") and keeps the first, in the folder it was in before, so
// `My "best" movie` would become "best". A movie is one file: such a name is
// taken exactly as typed, in the folder shown (or the one a typed path
// names), and the panel's own reading is left out.
class ExportPanel : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    // The movie's path when the name was taken as typed.
    const std::optional<std::string>& typedPath() const { return _typedPath; }

    void accept() override {
        auto* nameField = findChild<QLineEdit*>("fileNameEdit");
        const QString typed = nameField ? nameField->text() : QString();
        if (!typed.contains(QLatin1Char('"'))) {
            QFileDialog::accept();
            return;
        }
        QString path = typed;
        if (path.startsWith(QLatin1String("~/"))) path = QDir::homePath() + path.mid(1);
        if (QDir::isRelativePath(path)) path = directory().absolutePath() + QLatin1Char('/') + path;
        if (QFileInfo(path).isDir()) {  // a folder is opened, as the panel does
            setDirectory(path);
            nameField->clear();
            return;
        }
        _typedPath = path.toStdString();
        // The panel's own accept would read the name its way again.
        QDialog::accept();  // NOLINT(bugprone-parent-virtual-call)
    }

private:
    std::optional<std::string> _typedPath;
};

}  // namespace

struct BrowserViewController::Job {
    std::shared_ptr<KenBurns> engine;
    UserSettings settings;  // read once, as the job started
    bool tv = false;
    std::string moviePath;  // the export's movie
    std::vector<std::function<void()>> whenEnded;
};

std::string describeLeftOutImages(const std::vector<KenBurns::LeftOutImage>& leftOut) {
    if (leftOut.empty()) return {};
    // Each with its own reason: a picture that could not be read, or one whose slide could not be made.
    std::string text =
        leftOut.size() == 1 ? "1 picture was left out:" : std::to_string(leftOut.size()) + " pictures were left out:";
    for (const auto& picture : leftOut) {
        text += "\n• " + std::filesystem::path(picture.path).filename().string() + ": " + picture.reason;
    }
    return text;
}

BrowserViewController::Workspace BrowserViewController::systemWorkspace() {
    return {revealWithFileManager, openWithDefaultPlayer};
}

BrowserViewController::BrowserViewController(BrowserPage* page, QObject* parent)
    : QObject(parent), _page(page), _workspace(systemWorkspace()) {
    connect(_page->exportButton(), &QPushButton::clicked, this, [this] { exportSlideshow(); });
    buildTvPanel();
}

BrowserViewController::~BrowserViewController() {
    if (_deviceManager) _deviceManager->availableDevices().removeObserver(_devicesObservation);
    if (_exportPanel) delete _exportPanel.data();
}

std::string BrowserViewController::exportStartDirectory() {
    // A folder that is not there (or a path relative to nothing) would leave
    // the panel in the process's working directory: the home folder instead.
    for (const std::string& folder : {settings::lastExportDirectory(), userMoviesDirectory()}) {
        std::error_code ignored;
        if (std::filesystem::path(folder).is_absolute() && std::filesystem::is_directory(folder, ignored))
            return folder;
    }
    return QDir::homePath().toStdString();
}

void BrowserViewController::exportSlideshow() {
    MainWindow* main = _mainWindow;
    if (!main) {
        std::cout << "ERROR: Cannot export without the main window" << std::endl;
        return;
    }
    if (_exportPanel) {  // one panel at a time
        _exportPanel->raise();
        return;
    }
    // Nothing to export, or a job under way: every way to export is off then,
    // the shortcut too.
    if (!canStartJob()) return;
    main->showWindow();  // the panel is a sheet of the main window
    auto* panel = new ExportPanel(main->window());
    _exportPanel = panel;
    panel->setObjectName("exportPanel");
    panel->setWindowTitle("Export Slideshow");
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setNameFilter(tr("MPEG-4 movie (*.mp4)"));
    panel->setDefaultSuffix("mp4");
    panel->setLabelText(QFileDialog::Accept, "Export");
    panel->setDirectory(QString::fromStdString(exportStartDirectory()));
    panel->selectFile(QString::fromStdString(applicationName()));
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QDialog::finished, this, [this, panel](int result) {
        // The panel asked about replacing a file of the name it read itself,
        // not about one taken as typed.
        std::optional<std::string> path = panel->typedPath();
        const bool panelAsked = !path;
        if (!path) {
            const QStringList chosen = panel->selectedFiles();
            if (!chosen.isEmpty() && !chosen.first().isEmpty()) path = chosen.first().toStdString();
        }
        panel->deleteLater();
        exportChosenPath(result, path, panelAsked);
    });
    panel->open();
}

void BrowserViewController::exportPanelDidEnd(int response, const std::optional<std::string>& chosenPath) {
    exportChosenPath(response, chosenPath, true);
}

void BrowserViewController::exportChosenPath(int response, const std::optional<std::string>& chosenPath,
                                             bool panelAsked) {
    if (response != QDialog::Accepted || !chosenPath || chosenPath->empty()) return;
    // Only movies are written: a name typed with another extension gains ".mp4".
    std::filesystem::path path(*chosenPath);
    if (!platform::EqualsIgnoringCase(path.extension().string(), ".mp4")) path += ".mp4";
    const std::string moviePath = path.string();
    platform::UserDefaults::standard().setObject("LastExportDirectory", path.parent_path().string());

    // The panel asks about the name it returns; a file of any other name
    // that the movie would replace is asked about here, before anything starts.
    std::error_code ignored;
    const bool taken = std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
    if (!taken || (panelAsked && moviePath == *chosenPath)) {
        startExport(moviePath);
        return;
    }
    MainWindow* main = _mainWindow;
    auto* question = new QMessageBox(
        QMessageBox::Warning, "Export Slideshow",
        QString::fromStdString("\u201c" + path.filename().string() + "\u201d already exists in the folder \u201c" +
                               path.parent_path().string() + "\u201d.\nDo you want to replace it?"),
        QMessageBox::Yes | QMessageBox::No, main ? main->window() : nullptr);
    question->setObjectName("replaceQuestion");
    question->setDefaultButton(QMessageBox::No);
    question->setEscapeButton(QMessageBox::No);
    question->setAttribute(Qt::WA_DeleteOnClose);
    question->setWindowModality(Qt::WindowModal);
    QPointer<BrowserViewController> self(this);
    connect(question, &QMessageBox::finished, this, [self, question, moviePath](int) {
        if (self && question->clickedButton() == question->button(QMessageBox::Yes)) self->startExport(moviePath);
    });
    question->open();
}

void BrowserViewController::startExport(const std::string& moviePath) {
    const std::filesystem::path path(moviePath);
    // A movie already there stays until the new one is whole and takes its
    // place. A folder that cannot take the movie fails now, not after the clips.
    const std::string folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
    if (::access(folder.c_str(), W_OK) != 0) {
        endJobWithFailure("Cannot write to the folder \u201c" + folder + "\u201d (" + std::strerror(errno) +
                          "). Choose a folder you can save to.");
        return;
    }
    // A name the folder's file system cannot hold (".mp4" added to a long
    // one) would fail only once the whole movie is made.
    const std::string name = path.filename().string();
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (longest > 0 && name.size() > static_cast<std::size_t>(longest)) {
        endJobWithFailure("The name \u201c" + name + "\u201d is too long for the folder \u201c" + folder +
                          "\u201d, which takes names of up to " + std::to_string(longest) +
                          " bytes. Choose a shorter name.");
        return;
    }

    QPointer<BrowserViewController> self(this);
    startJob(false, moviePath, [self](const std::weak_ptr<Job>& job) -> KenBurns::Completion {
        return [self, job](const std::string& moviePathMade, bool success) {
            // On the thread where the movie's export ended: print, hand over.
            if (success)
                std::cout << "Exported the full slideshow to " << moviePathMade << std::endl;
            else
                std::cout << "ERROR: Export failed to " << moviePathMade << std::endl;
            platform::DispatchQueue::main().async([self, job, success] {
                if (self) self->exportEnded(job.lock(), success);
            });
        };
    });
}

bool BrowserViewController::startSlideshowGeneration(bool splitForTv, std::optional<std::string> outputURL,
                                                     KenBurns::Completion completion, std::function<void()> beforeRun) {
    return startJob(
        splitForTv, std::move(outputURL), [completion](const std::weak_ptr<Job>&) { return completion; },
        std::move(beforeRun));
}

bool BrowserViewController::startJob(
    bool splitForTv, std::optional<std::string> outputURL,
    const std::function<KenBurns::Completion(const std::weak_ptr<Job>&)>& makeCompletion,
    std::function<void()> beforeRun) {
    MainWindow* main = _mainWindow;
    // One job at a time, and none without a picture to make a movie of.
    if (!main || _job || main->imageFiles().empty()) return false;
    _job = std::make_shared<Job>();
    // The one reading of the preferences this job follows, from the slide
    // length to what is shown after the export.
    _job->settings = UserSettings::read();
    _job->engine = KenBurns::create();
    _job->engine->videoFrameSize = {1920, 1080};
    _job->tv = splitForTv;
    _job->moviePath = outputURL.value_or(std::string());
    _page->jobRunning.set(true);
    updateTvButton();
    main->selectMainTab(true, std::string("Generating slideshow"));
    // The list belongs to the main thread; the job works on this snapshot.
    std::vector<ImageFilePtr> snapshot = main->imageFiles();
    // Set before the engine starts, so they are in place before the first clip reports.
    StatusManager::shared().setImagesToProcess(static_cast<long>(snapshot.size()));
    StatusManager::shared().setImagesProcessed(0);
    platform::DispatchQueue::global().async([engine = _job->engine, snapshot = std::move(snapshot), splitForTv,
                                             runSettings = _job->settings, outputURL = std::move(outputURL),
                                             completion = makeCompletion(_job),
                                             beforeRun = std::move(beforeRun)]() mutable {
        if (beforeRun) beforeRun();
        engine->generateSlideshow(std::move(snapshot), runSettings, splitForTv, std::move(outputURL),
                                  std::move(completion));
    });
    return true;
}

void BrowserViewController::exportEnded(const std::shared_ptr<Job>& job, bool success) {
    if (!job || job != _job) return;  // a job already ended (or never began)
    const auto reason = job->engine->failureReason();
    if (success) {
        finishJob();
        revealExportedMovie(*job);
        return;
    }
    if (reason == KenBurns::FailureReason::Cancelled) {
        finishJob();
        returnToBrowserTab();
        return;
    }
    endJobWithFailure(failureMessage(*job));
}

void BrowserViewController::tvRunEnded(const std::shared_ptr<Job>& job, bool success) {
    if (!job || job != _job) return;
    if (success) {
        // Every movie is made; the queue plays them on and brings the browser back.
        finishJob();
        const std::string leftOut = describeLeftOutImages(job->engine->leftOutImages());
        if (!leftOut.empty()) showJobMessage("Played with pictures left out", leftOut, false);
        return;
    }
    if (job->engine->failureReason() == KenBurns::FailureReason::Cancelled) {
        finishJob();
        returnToBrowserTab();
        return;
    }
    endJobWithFailure(failureMessage(*job));
}

std::string BrowserViewController::failureMessage(const Job& job) const {
    using Reason = KenBurns::FailureReason;
    std::string message;
    const std::string detail = job.engine->failureDetail();
    switch (job.engine->failureReason()) {
    case Reason::DiskFull: {
        message = "The disk is full, so the movie could not be written.";
        // Which folder's disk, and about how much it needs, tell the user what to free.
        const std::string folder = job.engine->failureFolder();
        if (!folder.empty()) {
            const bool temporary = folder == temporaryDirectoryPath();
            message += temporary ? " The temporary folder \u201c" + folder +
                                       "\u201d, where the slides are made, has no room left"
                                 : " The folder \u201c" + folder + "\u201d has no room left for the movie";
            if (const std::uintmax_t needed = job.engine->failureSpaceNeeded())
                message += ": it needs about " + std::to_string((needed + (1 << 20) - 1) >> 20) + " MB free there";
            message += ".";
        }
        message += " Free some space and try again.";
        break;
    }
    case Reason::FolderNotWritable: {
        // The movie's folder, or else the temporary folder where the slides are made.
        std::string folder =
            job.tv ? temporaryDirectoryPath() : std::filesystem::path(job.moviePath).parent_path().string();
        if (!job.tv && ::access(folder.c_str(), W_OK) == 0) folder = temporaryDirectoryPath();
        message = "Cannot write to the folder \u201c" + folder + "\u201d.";
        if (!job.tv) message += " Choose a folder you can save to.";
        break;
    }
    case Reason::NoReadablePicture:
        message = "None of the pictures could be read, so there is no movie to make.";
        break;
    case Reason::WriteFailed:
        message = "The movie could not be written: " + detail + ".";
        break;
    default:
        message = "The slideshow could not be made" + (detail.empty() ? std::string(".") : ": " + detail + ".");
        break;
    }
    const std::string leftOut = describeLeftOutImages(job.engine->leftOutImages());
    if (!leftOut.empty()) message += "\n\n" + leftOut;
    return message;
}

void BrowserViewController::endJobWithFailure(const std::string& message) {
    std::cout << "ERROR: " << message << std::endl;
    endJobShowingFailure(_job && _job->tv ? "Play on TV failed" : "Export failed", message);
}

void BrowserViewController::endJobShowingFailure(const std::string& title, const std::string& message) {
    // A failure met while the engine still works (the TV gone mid-series)
    // ends the engine too; what it reports afterwards belongs to no job.
    if (_job) _job->engine->cancel();
    finishJob();
    returnToBrowserTab();
    showJobMessage(title, message, true);
}

void BrowserViewController::showJobMessage(const std::string& title, const std::string& message, bool failure) {
    _lastJobMessage = message;
    MainWindow* main = _mainWindow;
    auto* box =
        new QMessageBox(failure ? QMessageBox::Warning : QMessageBox::Information, QString::fromStdString(title),
                        QString::fromStdString(message), QMessageBox::Ok, main ? main->window() : nullptr);
    box->setObjectName("jobMessage");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and opened, not run: the event loop goes on.
    box->setWindowModality(Qt::WindowModal);
    box->open();
    emit jobMessageShown(QString::fromStdString(message));
}

void BrowserViewController::finishJob() {
    if (!_job) return;
    std::vector<std::function<void()>> whenEnded = std::move(_job->whenEnded);
    _job.reset();
    _page->jobRunning.set(false);
    updateTvButton();
    for (auto& call : whenEnded) call();
}

void BrowserViewController::cancelJob(std::function<void()> whenEnded) {
    if (!_job) {
        if (whenEnded) whenEnded();
        return;
    }
    if (whenEnded) _job->whenEnded.push_back(std::move(whenEnded));
    _job->engine->cancel();
}

void BrowserViewController::revealExportedMovie(const Job& job) {
    returnToBrowserTab();
    const std::string path = job.moviePath;
    const std::string leftOut = describeLeftOutImages(job.engine->leftOutImages());
    // The file manager is asked first, then the player; the window learns
    // whether either showed the movie once both have answered.
    std::vector<std::function<void(const std::string&, Shown)>> services;
    if (job.settings.showExportedInFinder && _workspace.revealInFileManager)
        services.push_back(_workspace.revealInFileManager);
    if (job.settings.openExportedInPlayer && _workspace.openWithDefaultApplication)
        services.push_back(_workspace.openWithDefaultApplication);
    struct Answers {
        std::size_t awaited = 0;
        bool shown = false;
    };
    auto answers = std::make_shared<Answers>();
    answers->awaited = services.size();
    QPointer<BrowserViewController> self(this);
    const Shown answered = [self, answers, path, leftOut](bool shown) {
        answers->shown = answers->shown || shown;
        if (answers->awaited == 0 || --answers->awaited > 0) return;
        if (self) self->showExportSuccess(path, answers->shown, leftOut);
    };
    if (services.empty()) showExportSuccess(path, false, leftOut);
    for (const auto& service : services) service(path, answered);
    emit exportRevealed(QString::fromStdString(path));
}

void BrowserViewController::showExportSuccess(const std::string& path, bool shown, const std::string& leftOut) {
    // Nothing else tells the user where the movie went: the window does.
    std::string message;
    if (!shown) {
        const std::filesystem::path moviePath(path);
        message = "The movie \u201c" + moviePath.filename().string() + "\u201d is saved in the folder \u201c" +
                  moviePath.parent_path().string() + "\u201d.";
    }
    if (!leftOut.empty()) message += (message.empty() ? "The movie is made. " : "\n\n") + leftOut;
    if (message.empty()) return;
    showJobMessage(leftOut.empty() ? "Export finished" : "Exported with pictures left out", message, false);
}

void BrowserViewController::buildTvPanel() {
    QWidget* panel = _page->sidePanel();
    panel->setFixedWidth(260);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    auto* title = new QLabel(tr("Play on TV"), panel);
    title->setStyleSheet("font-size: 13pt; font-weight: 600; color: #e6e6e6;");
    _deviceList = new QListWidget(panel);
    _deviceList->setObjectName("deviceList");
    _deviceList->setSelectionMode(QAbstractItemView::SingleSelection);
    _deviceList->setStyleSheet(
        "QListWidget { background-color: #121214; border: 1px solid #2c2c2e; border-radius: 6px; color: #e6e6e6; }"
        "QListWidget::item { padding: 6px; }"
        "QListWidget::item:selected { background-color: #0a84ff; color: white; }");
    _playOnTvButton = new QPushButton(tr("Play on TV"), panel);
    _playOnTvButton->setObjectName("playOnTvButton");
    _playOnTvButton->setProperty("accent", true);
    _playOnTvButton->setMinimumHeight(32);
    _playOnTvButton->setEnabled(false);
    auto* help = new DeviceDetectionHelp(panel);
    // How the last Play on TV job failed, in the user's words.
    _tvMessage = new QLabel(panel);
    _tvMessage->setObjectName("tvMessage");
    _tvMessage->setWordWrap(true);
    _tvMessage->setStyleSheet("color: #ff9f0a;");
    _tvMessage->hide();
    layout->addWidget(title);
    layout->addWidget(_deviceList, 1);
    layout->addWidget(_playOnTvButton);
    layout->addWidget(_tvMessage);
    layout->addWidget(help);
    panel->show();

    connect(_deviceList, &QListWidget::itemSelectionChanged, this, [this] { updateTvButton(); });
    connect(_playOnTvButton, &QPushButton::clicked, this, [this] { playOnTv(); });
    // Set on the main thread only (refreshBrowser).
    QPointer<BrowserViewController> self(this);
    _page->hasImportedImages.addObserver([self](const bool&) {
        if (self) self->updateTvButton();
    });
}

bool BrowserViewController::canStartJob() const {
    MainWindow* main = _mainWindow;
    return main && !main->imageFiles().empty() && !_job;
}

void BrowserViewController::updateTvButton() {
    _playOnTvButton->setEnabled(_page->canStartJob() && _deviceList->selectedItems().size() == 1);
}

void BrowserViewController::setDeviceManager(casting::DeviceManager* deviceManager) {
    if (_deviceManager || !deviceManager) return;  // once per window
    _deviceManager = deviceManager;
    QPointer<BrowserViewController> self(this);
    TvMovieQueue::Options options;
    options.returnToBrowserTab = [self] {
        platform::DispatchQueue::main().async([self] {
            if (self) self->returnToBrowserTab();
        });
    };
    options.jobEnded = [self](TvMovieQueue::JobEnd, const std::string& message) {
        // Finished, or ended with the engine's run, whose failure the window tells itself.
        if (message.empty()) return;
        platform::DispatchQueue::main().async([self, message] {
            if (self) self->showTvFailure(QString::fromStdString(message));
        });
    };
    // Hand-overs and the watchdog's questions wait on the renderer: never on
    // the event thread, one at a time, in order.
    auto sendQueue = platform::DispatchQueue::makeSerial("tv-movie-queue");
    options.work = [sendQueue](std::function<void()> work) { sendQueue->async(std::move(work)); };
    options.after = [sendQueue](std::chrono::milliseconds delay, std::function<void()> work) {
        sendQueue->after(delay, std::move(work));
    };
    options.movieLength = [](const std::string& path) {
        const double seconds = platform::Asset::assetWithURL(path)->duration().seconds();
        return std::chrono::milliseconds(seconds > 0 ? static_cast<std::int64_t>(seconds * 1000) : 0);
    };
    _tvMovieQueue =
        TvMovieQueue::create(std::make_shared<casting::DeviceManagerTvRenderer>(deviceManager), std::move(options));
    // The list is rebuilt on the casting manager's threads; the table follows on the main thread.
    _devicesObservation = deviceManager->availableDevices().addObserver([self](const casting::DeviceManager::Devices&) {
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self) self->reloadDeviceList();
            },
            Qt::QueuedConnection);
    });
    reloadDeviceList();
}

void BrowserViewController::reloadDeviceList() {
    if (!_deviceManager) return;
    QString selected = _deviceList->currentItem() ? _deviceList->currentItem()->text() : QString();
    _deviceList->clear();
    for (const auto& device : _deviceManager->availableDevices().get()) {
        auto* item = new QListWidgetItem(QString::fromStdString(device->name()), _deviceList);
        if (device->isConnected()) item->setToolTip(tr("Connected"));
        if (!selected.isEmpty() && item->text() == selected) item->setSelected(true);
    }
}

void BrowserViewController::playOnTv() {
    if (!_deviceManager) return;
    const QList<QListWidgetItem*> selection = _deviceList->selectedItems();
    if (selection.size() != 1) return;
    const int row = _deviceList->row(selection.first());
    // The list is replaced from other threads; a row the current list no longer has starts nothing.
    const auto devices = _deviceManager->availableDevices().get();
    if (row < 0 || static_cast<std::size_t>(row) >= devices.size()) {
        std::cout << "WARNING: The selected TV is no longer available" << std::endl;
        reloadDeviceList();
        return;
    }
    if (!canStartJob()) return;
    _tvMessage->hide();
    std::shared_ptr<TvMovieQueue> queue = _tvMovieQueue;
    const std::uint64_t tvJob = queue->beginJob();
    QPointer<BrowserViewController> self(this);
    // Connecting may stop the renderer played on before, a network call that
    // can take long: it runs ahead of the engine on the job's queue, not here.
    casting::DeviceManager* manager = _deviceManager;
    auto device = devices[static_cast<std::size_t>(row)];
    startJob(
        true, std::nullopt,
        [queue, self, tvJob](const std::weak_ptr<Job>& job) -> KenBurns::Completion {
            return [queue, self, job, tvJob](const std::string& moviePath, bool success) {
                // Whether this was the series' last movie is the engine's own
                // word in this very report, not the progress counters, which
                // the window's thread updates later.
                const std::shared_ptr<Job> running = job.lock();
                const bool runFinished = running && running->engine->runFinished();
                // A run the user cancelled takes its movie off the TV; one that
                // failed ends the queue's job with the failed report. Either way
                // the window tells the user, the queue does not.
                if (!success && running && running->engine->failureReason() == KenBurns::FailureReason::Cancelled)
                    queue->cancelJob(tvJob);
                queue->tvClipCreated(moviePath, success, tvJob, runFinished);
                if (running && (!success || runFinished)) {
                    platform::DispatchQueue::main().async([self, running, success] {
                        if (self) self->tvRunEnded(running, success);
                    });
                }
            };
        },
        [manager, device] { manager->connectDevice(device); });
}

void BrowserViewController::showTvFailure(const QString& message) {
    _tvMessage->setText(message);
    _tvMessage->show();
    // The queue has printed its own line for this failure.
    if (_job && _job->tv) {
        endJobShowingFailure("Play on TV failed", message.toStdString());
        return;
    }
    // Every movie was made already (or an export runs now): no job of the
    // window's ends, but the series does.
    returnToBrowserTab();
    showJobMessage("Play on TV failed", message.toStdString(), true);
}

void BrowserViewController::returnToBrowserTab() {
    if (MainWindow* main = _mainWindow) main->selectMainTab(false);
}
