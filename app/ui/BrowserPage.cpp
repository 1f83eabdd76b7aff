/*
 * Builds the browser page: a Browser list view in icon mode shows the ImageGridModel through a
 * delegate that paints every cell itself, above it a toolbar holds the import, clear and export
 * buttons and an image count, and beside it sits a side panel that starts hidden. The page's two
 * observables drive the toolbar: observers registered in the constructor enable clear while images
 * exist and enable export only when canStartJob holds. The destructor removes both observers by
 * the tokens kept at registration.
 */
#include "app/ui/BrowserPage.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/Browser.h"
#include "app/ui/ImageGridModel.h"

namespace {

// One constant sizes the delegate's cells, the icon size (134 by 126) and the grid pitch (154 with
// kItemSpacing added), so changing it rescales all three together.
constexpr int kItemSize = 150;  // points, one square cell per image
constexpr int kItemSpacing = 4;

// The "accent" property is what the page stylesheet's QPushButton[accent="true"] rules match,
// giving the export button its blue fill.
QPushButton* toolButton(const QString& text, const char* name, QWidget* parent, bool accent = false) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(32);
    button->setProperty("accent", accent);
    return button;
}

// One cell: a dark rounded tile with the thumbnail fitted above the file name.
class BrowserItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The size ignores the option and index, which matches setUniformItemSizes on the grid; a hint
    // that varied per item would disagree with it.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {kItemSize, kItemSize}; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Insetting by half the spacing on each side leaves kItemSpacing (4) between neighbouring
        // tiles.
        const QRectF tile =
            QRectF(option.rect)
                .adjusted(kItemSpacing / 2.0, kItemSpacing / 2.0, -kItemSpacing / 2.0, -kItemSpacing / 2.0);
        const bool selected = option.state.testFlag(QStyle::State_Selected);
        const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
        QPainterPath path;
        path.addRoundedRect(tile, 8, 8);
        // Selection wins over hover, and hover over the plain fill.
        painter->fillPath(path, selected  ? QColor(10, 132, 255, 90)
                                : hovered ? QColor(44, 44, 46)
                                          : QColor(28, 28, 30));
        if (selected) {
            painter->setPen(QPen(QColor(10, 132, 255), 2));
            painter->drawPath(path);
        }
        // The name line's height is the font's height plus 6, so a 16-pixel font reserves 22
        // pixels at the bottom of the tile, taken out of the picture area below.
        const int textHeight = option.fontMetrics.height() + 6;
        QRectF pictureArea = tile.adjusted(8, 8, -8, -8 - textHeight);
        QPixmap picture = qvariant_cast<QPixmap>(index.data(Qt::DecorationRole));
        if (!picture.isNull()) {
            // The picture keeps its aspect ratio: a 400 by 200 pixmap fitted into a 130 by 100
            // area becomes 130 by 65 and is centred vertically.
            QSizeF fitted = QSizeF(picture.size()).scaled(pictureArea.size(), Qt::KeepAspectRatio);
            QRectF target(QPointF(0, 0), fitted);
            target.moveCenter(pictureArea.center());
            painter->setRenderHint(QPainter::SmoothPixmapTransform);
            painter->drawPixmap(target, picture, QRectF(picture.rect()));
        }
        // The name area sits 8 pixels in from each side and 2 pixels above the tile's bottom edge.
        QRectF textArea(tile.left() + 8, tile.bottom() - textHeight - 2, tile.width() - 16, textHeight);
        painter->setPen(QColor(200, 200, 204));
        // Eliding in the middle keeps both the start of a long file name and its extension
        // visible.
        const QString name = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                                           static_cast<int>(textArea.width()));
        painter->drawText(textArea, Qt::AlignHCenter | Qt::AlignVCenter, name);
        // Restoring the state saved at the start leaves the pen, render hints and other settings
        // as they were for the next cell the view paints.
        painter->restore();
    }
};

}  // namespace

BrowserPage::BrowserPage(QWidget* parent) : QWidget(parent), _model(new ImageGridModel(this)) {
    setObjectName("browserPage");
    _grid = new Browser(this);
    _grid->setObjectName("browserGrid");
    _grid->setViewMode(QListView::IconMode);
    _grid->setResizeMode(QListView::Adjust);
    _grid->setMovement(QListView::Static);
    _grid->setUniformItemSizes(true);
    _grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _grid->setIconSize(QSize(kItemSize - 16, kItemSize - 24));
    _grid->setGridSize(QSize(kItemSize + kItemSpacing, kItemSize + kItemSpacing));
    _grid->setSpacing(kItemSpacing);
    _grid->setFrameShape(QFrame::NoFrame);
    _grid->setTextElideMode(Qt::ElideMiddle);
    _grid->setModel(_model);
    _grid->setItemDelegate(new BrowserItemDelegate(_grid));
    _grid->setMouseTracking(true);
    _grid->setStyleSheet("QListView { padding: 10px; }");
    // A static list view turns drops off on its viewport; the browser takes them.
    _grid->viewport()->setAcceptDrops(true);

    _importButton = toolButton(tr("Import Images…"), "importButton", this);
    _clearButton = toolButton(tr("Clear"), "clearButton", this);
    // Clear and export start disabled; the observers below change them only when a value is set.
    _clearButton->setEnabled(false);
    _exportButton = toolButton(tr("Export Movie…"), "exportButton", this, true);
    _exportButton->setEnabled(false);
    _countLabel = new QLabel(this);
    _countLabel->setObjectName("countLabel");
    _countLabel->setStyleSheet("color: #8a8a8e;");

    auto* toolbar = new QWidget(this);
    toolbar->setObjectName("browserToolbar");
    auto* buttons = new QHBoxLayout(toolbar);
    buttons->setContentsMargins(12, 8, 12, 8);
    buttons->setSpacing(8);
    buttons->addWidget(_importButton);
    buttons->addWidget(_clearButton);
    buttons->addSpacing(12);
    buttons->addWidget(_countLabel);
    buttons->addStretch(1);
    buttons->addWidget(_exportButton);

    _sidePanel = new QWidget(this);
    _sidePanel->setObjectName("sidePanel");
    _sidePanel->hide();  // shown once something is placed in it

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(_grid, 1);
    body->addWidget(_sidePanel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addLayout(body, 1);

    setStyleSheet(
        "#browserToolbar { background-color: #232326; border-bottom: 1px solid #111; }"
        "#sidePanel { background-color: #1c1c1e; border-left: 1px solid #111; }"
        "QPushButton { padding: 4px 14px; border-radius: 6px; background-color: #3a3a3c; color: #e6e6e6; border: none; "
        "}"
        "QPushButton:hover { background-color: #48484a; }"
        "QPushButton:disabled { background-color: #2c2c2e; color: #6e6e70; }"
        "QPushButton[accent=\"true\"] { background-color: #0a84ff; color: white; font-weight: 600; }"
        "QPushButton[accent=\"true\"]:hover { background-color: #409cff; }"
        "QPushButton[accent=\"true\"]:disabled { background-color: #2c2c2e; color: #6e6e70; }"
        "#browserGrid { color: #c8c8cc; }");

    // Set on the main thread only (refreshBrowser), so the widgets may be touched here.
    _hasImagesToken = hasImportedImages.addObserver([this](const bool& hasImages) {
        _clearButton->setEnabled(hasImages);
        _exportButton->setEnabled(canStartJob());
        _grid->viewport()->update();  // the empty hint comes and goes
        // The count is read from the model when the observer runs: 1 gives "1 image", 3 gives "3
        // images", and no images gives an empty label.
        int count = _model->rowCount();
        _countLabel->setText(hasImages ? (count == 1 ? tr("1 image") : tr("%1 images").arg(count)) : QString());
    });
    // A change in jobRunning re-evaluates only export; clear depends on the images alone.
    _jobToken = jobRunning.addObserver([this](const bool&) { _exportButton->setEnabled(canStartJob()); });
}

// Both values are read at the time of the call, so each observer sees the other observable's
// current state.
bool BrowserPage::canStartJob() const { return hasImportedImages.get() && !jobRunning.get(); }

// The observer lambdas capture this and touch child widgets, so they are removed here, in the
// destructor.
BrowserPage::~BrowserPage() {
    hasImportedImages.removeObserver(_hasImagesToken);
    jobRunning.removeObserver(_jobToken);
}
