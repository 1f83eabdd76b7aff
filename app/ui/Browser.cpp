#include "app/ui/Browser.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QBuffer>
#include <QDragEnterEvent>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QUrl>

#include "app/AppEnvironment.h"
#include "app/ui/MainWindow.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

std::vector<std::string> localFilePaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
    }
    return paths;
}

// Image data without a file: a format a decoder here can read.
bool carriesPicture(const QMimeData* data) { return data && data->hasImage(); }

}  // namespace

Browser::Browser(QWidget* parent) : QListView(parent) {
    setObjectName("browser");
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(false);
    viewport()->setAutoFillBackground(true);
    setBackground(idleColor());
}

void Browser::setBackground(const QColor& color) {
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Base, color);
    palette.setColor(QPalette::Window, color);
    viewport()->setPalette(palette);
    setPalette(palette);
}

bool Browser::draggingEntered(const QMimeData* data, Qt::DropActions sourceActions) {
    bool acceptable = false;
    if (!localFilePaths(data).empty()) {
        // The dragged files are not examined here; the import filters them.
        acceptable = sourceActions.testFlag(Qt::CopyAction);
    }
    // A picture without a file is always copied: nothing else can be done with it.
    if (!acceptable && carriesPicture(data)) acceptable = true;
    if (acceptable) {
        _highlighted = true;
        setBackground(highlightColor());
    }
    return acceptable;
}

void Browser::clearDropHighlight() {
    _highlighted = false;
    setBackground(idleColor());
}

void Browser::setMainWindow(MainWindow* mainWindow) {
    _mainWindow = mainWindow;
    _mainWindowAlive = dynamic_cast<QObject*>(mainWindow);
}

bool Browser::performDragOperation(const QMimeData* data) {
    MainWindow* const main = _mainWindowAlive ? _mainWindow : nullptr;
    if (!main || !data) return false;
    QPointer<QObject> alive(_mainWindowAlive);

    std::vector<std::string> paths = localFilePaths(data);
    if (!paths.empty()) {
        // Walking folders can take long; the list gains the images on the main thread.
        main->importImagesInBackground(std::move(paths));
        return true;
    }
    if (!carriesPicture(data)) return false;

    // Taken here, since the drag's data is gone after the drop; the picture
    // shares its pixels with this copy. Encoding a large one takes long, so
    // it is encoded off the window's thread.
    QImage picture = qvariant_cast<QImage>(data->imageData());
    if (picture.isNull()) return false;

    main->selectMainTab(true, std::string("Importing images"));
    platform::DispatchQueue::global().async([alive, main, picture = std::move(picture)] {
        QByteArray encoded;
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        const bool made = picture.save(&buffer, "PNG");
        const std::string folder = temporaryDirectoryPath() + "/Import";
        ensureDirectory(folder);
        std::string path;
        for (int attempt = 0; made && attempt < 100 && path.empty(); ++attempt) {
            std::string candidate =
                folder + "/" + std::filesystem::path(uniqueTemporaryFilePath("png")).filename().string();
            if (!std::filesystem::exists(candidate)) path = candidate;
        }
        // Written under a part name and renamed, so the import never meets half a file.
        bool written = false;
        if (!path.empty()) {
            std::string part = path + ".part";
            {
                std::ofstream out(part, std::ios::binary | std::ios::trunc);
                out.write(encoded.constData(), encoded.size());
                written = static_cast<bool>(out);
            }
            written = written && std::rename(part.c_str(), path.c_str()) == 0;
            if (!written) std::filesystem::remove(part);
        }
        std::vector<std::string> imported;
        if (written) imported.push_back(path);
        // Whether the window is still there is known only on its own thread.
        platform::DispatchQueue::main().async([alive, main, imported = std::move(imported)] {
            if (!alive) return;
            main->importImages(imported);
            main->selectMainTab(false);
        });
    });
    return true;
}

void Browser::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void Browser::dragMoveEvent(QDragMoveEvent* event) {
    // The decision and the highlight are renewed on every movement.
    if (draggingEntered(event->mimeData(), event->possibleActions())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void Browser::dragLeaveEvent(QDragLeaveEvent* event) {
    clearDropHighlight();
    event->accept();
}

void Browser::dropEvent(QDropEvent* event) {
    bool done = performDragOperation(event->mimeData());
    clearDropHighlight();  // the drag has ended
    if (done) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void Browser::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (model() && model()->rowCount() > 0) return;
    // While empty, the grid says what to do with it; it stays the drop target.
    QPainter painter(viewport());
    QRect area = viewport()->rect();
    QFont title = font();
    title.setPointSizeF(title.pointSizeF() * 1.6);
    title.setWeight(QFont::DemiBold);
    painter.setFont(title);
    painter.setPen(QColor(208, 208, 212));
    painter.drawText(area.adjusted(0, 0, 0, -area.height() / 2 + 10), Qt::AlignHCenter | Qt::AlignBottom,
                     tr("No images yet"));
    painter.setFont(font());
    painter.setPen(QColor(138, 138, 142));
    painter.drawText(area.adjusted(0, area.height() / 2 + 10, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                     tr("Drop photographs or folders here, or use Import Images…"));
}
