#include "app/ui/BrowserViewController.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDesktopServices>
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
#include "app/engine/StatusManager.h"
#include "app/ui/AppDelegate.h"
#include "app/ui/BrowserPage.h"
#include "app/ui/DeviceDetectionHelp.h"
#include "app/ui/MainWindowController.h"
#include "casting/DeviceManager.h"
#include "casting/DeviceManagerTvRenderer.h"
#include "platform/core/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/media/Asset.h"

namespace {

// The freedesktop file manager interface selects the movie in its folder;
// without a file manager that offers it, the folder is opened instead.
void revealWithFileManager(const std::string& path) {
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(path)).toString();
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{uri} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
        if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absolutePath()));
}

void openWithDefaultPlayer(const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

MainWindowController* mainWindowController() {
    AppDelegate* delegate = AppDelegate::current();
    return delegate ? delegate->mainWindowController() : nullptr;
}


}  // namespace

BrowserViewController::Workspace BrowserViewController::systemWorkspace() {
    return {revealWithFileManager, openWithDefaultPlayer};
}

BrowserViewController::BrowserViewController(BrowserPage* page, QObject* parent)
    : QObject(parent), _page(page), _workspace(systemWorkspace()) {
    connect(_page->exportButton(), &QPushButton::clicked, this, [this] { exportSlideshow(); });
    buildTvPanel();
    if (AppDelegate* delegate = AppDelegate::current()) delegate->setBrowserViewController(this);
}

BrowserViewController::~BrowserViewController() {
    if (_deviceManager) _deviceManager->availableDevices().removeObserver(_devicesObservation);
    if (AppDelegate* delegate = AppDelegate::current(); delegate && delegate->browserViewController() == this) {
        delegate->setBrowserViewController(nullptr);
    }
    if (_exportPanel) delete _exportPanel.data();
}

std::string BrowserViewController::exportStartDirectory() {
    std::string directory = platform::UserDefaults::standard().stringForKey("LastExportDirectory");
    return directory.empty() ? userMoviesDirectory() : directory;
}

void BrowserViewController::exportSlideshow() {
    MainWindowController* main = mainWindowController();
    if (!main) {
        std::cout << "ERROR: Cannot export without the main window" << std::endl;
        return;
    }
    if (_exportPanel) {  // one panel at a time
        _exportPanel->raise();
        return;
    }
    main->showWindow();  // the panel is a sheet of the main window
    auto* panel = new QFileDialog(main->window());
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
        std::optional<std::string> path;
        const QStringList chosen = panel->selectedFiles();
        if (!chosen.isEmpty() && !chosen.first().isEmpty()) path = chosen.first().toStdString();
        panel->deleteLater();
        exportPanelDidEnd(result, path);
    });
    panel->open();
}

void BrowserViewController::exportPanelDidEnd(int response, const std::optional<std::string>& chosenPath) {
    if (response != QDialog::Accepted || !chosenPath || chosenPath->empty()) return;
    // Only movies are written: a name typed with another extension gains ".mp4".
    std::filesystem::path path(*chosenPath);
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != ".mp4") path += ".mp4";
    const std::string moviePath = path.string();

    platform::UserDefaults::standard().setObject("LastExportDirectory", path.parent_path().string());
    // The panel has asked about replacing the file already.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);

    QPointer<BrowserViewController> self(this);
    startSlideshowGeneration(false, moviePath, [self, moviePath](const std::string& moviePathMade, bool success) {
        // On the thread where the movie's export ended: print, hand over.
        if (!success) {
            std::cout << "ERROR: Export failed to " << moviePathMade << std::endl;
            return;
        }
        std::cout << "Exported the full slideshow to " << moviePathMade << std::endl;
        platform::DispatchQueue::main().async([self, moviePath] {
            if (self) self->revealExportedMovie(moviePath);
        });
    });
}

void BrowserViewController::startSlideshowGeneration(bool splitForTv, std::optional<std::string> outputURL,
                                                     KenBurns::Completion completion) {
    MainWindowController* main = mainWindowController();
    if (!main) return;
    main->selectMainTab(true, std::string("Generating slideshow"));
    // The list belongs to the main thread; the job works on this snapshot.
    std::vector<ImageFilePtr> snapshot = main->imageFiles();
    // Set before the engine starts, so they are in place before the first clip reports.
    StatusManager::shared().setImagesToProcess(static_cast<long>(snapshot.size()));
    StatusManager::shared().setImagesProcessed(0);
    platform::DispatchQueue::global().async(
        [snapshot = std::move(snapshot), splitForTv, outputURL = std::move(outputURL), completion = std::move(completion)]() mutable {
            double slideDuration = platform::UserDefaults::standard().doubleForKey("SlideDuration");
            auto kenBurns = KenBurns::create();
            kenBurns->videoFrameSize = {1920, 1080};
            kenBurns->generateSlideshow(std::move(snapshot), slideDuration, splitForTv, std::move(outputURL),
                                        std::move(completion));
        });
}

void BrowserViewController::revealExportedMovie(const std::string& path) {
    if (MainWindowController* main = mainWindowController()) main->selectMainTab(false);
    platform::UserDefaults& settings = platform::UserDefaults::standard();
    if (settings.boolForKey("ShowExportedInFinder") && _workspace.revealInFileManager) _workspace.revealInFileManager(path);
    if (settings.boolForKey("OpenExportedInPlayer") && _workspace.openWithDefaultApplication) {
        _workspace.openWithDefaultApplication(path);
    }
    emit exportRevealed(QString::fromStdString(path));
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

    auto updateButton = [this] {
        _playOnTvButton->setEnabled(_page->hasImportedImages.get() && _deviceList->selectedItems().size() == 1);
    };
    connect(_deviceList, &QListWidget::itemSelectionChanged, this, updateButton);
    connect(_playOnTvButton, &QPushButton::clicked, this, [this] { playOnTv(); });
    // Set on the main thread only (refreshBrowser).
    QPointer<BrowserViewController> self(this);
    _page->hasImportedImages.addObserver([self, updateButton](const bool&) {
        if (self) updateButton();
    });
}

void BrowserViewController::setDeviceManager(casting::DeviceManager* deviceManager) {
    if (_deviceManager || !deviceManager) return;  // once per window
    _deviceManager = deviceManager;
    QPointer<BrowserViewController> self(this);
    TvMovieQueue::Options options;
    options.lastMovieReported = [] {
        return StatusManager::shared().imagesProcessed() >= StatusManager::shared().imagesToProcess();
    };
    options.returnToBrowserTab = [self] {
        platform::DispatchQueue::main().async([self] {
            if (self) self->returnToBrowserTab();
        });
    };
    options.jobEnded = [self](TvMovieQueue::JobEnd, const std::string& message) {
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
    _tvMovieQueue = TvMovieQueue::create(std::make_shared<casting::DeviceManagerTvRenderer>(deviceManager), std::move(options));
    // The list is rebuilt on the casting manager's threads; the table follows on the main thread.
    _devicesObservation = deviceManager->availableDevices().addObserver([self](const casting::DeviceManager::Devices&) {
        QMetaObject::invokeMethod(
            qApp, [self] { if (self) self->reloadDeviceList(); }, Qt::QueuedConnection);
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
    _deviceManager->connectDevice(devices[static_cast<std::size_t>(row)]);
    _tvMessage->hide();
    std::shared_ptr<TvMovieQueue> queue = _tvMovieQueue;
    const std::uint64_t job = queue->beginJob();
    startSlideshowGeneration(true, std::nullopt, [queue, job](const std::string& moviePath, bool success) {
        queue->tvClipCreated(moviePath, success, job);
    });
}

void BrowserViewController::showTvFailure(const QString& message) {
    _tvMessage->setText(message);
    _tvMessage->show();
    returnToBrowserTab();
}

void BrowserViewController::returnToBrowserTab() {
    if (MainWindowController* main = mainWindowController()) main->selectMainTab(false);
}
