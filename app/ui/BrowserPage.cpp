#include "app/ui/BrowserPage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/ImageGridModel.h"

BrowserPage::BrowserPage(QWidget* parent) : QWidget(parent), _model(new ImageGridModel(this)) {
    _grid = new QListView(this);
    _grid->setObjectName("browserGrid");
    _grid->setViewMode(QListView::IconMode);
    _grid->setResizeMode(QListView::Adjust);
    _grid->setMovement(QListView::Static);
    _grid->setUniformItemSizes(true);
    _grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _grid->setIconSize(QSize(ImageGridModel::iconSize, ImageGridModel::iconSize));
    _grid->setGridSize(QSize(ImageGridModel::iconSize + 24, ImageGridModel::iconSize + 40));
    _grid->setSpacing(4);
    _grid->setModel(_model);

    _emptyHint = new QLabel(tr("Import images or folders to start a slideshow."), this);
    _emptyHint->setAlignment(Qt::AlignCenter);

    _importButton = new QPushButton(tr("Import Images…"), this);
    _importButton->setObjectName("importButton");
    _clearButton = new QPushButton(tr("Clear"), this);
    _clearButton->setObjectName("clearButton");
    _clearButton->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_importButton);
    buttons->addWidget(_clearButton);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(_emptyHint);
    layout->addWidget(_grid, 1);
    _grid->hide();

    // Set on the main thread only (refreshBrowser), so the widgets may be touched here.
    _hasImagesToken = hasImportedImages.addObserver([this](const bool& hasImages) {
        _clearButton->setEnabled(hasImages);
        _grid->setVisible(hasImages);
        _emptyHint->setVisible(!hasImages);
    });
}

BrowserPage::~BrowserPage() { hasImportedImages.removeObserver(_hasImagesToken); }
