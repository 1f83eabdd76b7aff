#pragma once
// The browser page of the main window: a grid of the imported images'
// thumbnails, with the import and clear actions at hand.
#include <QWidget>

#include "platform/core/Observable.h"

class QListView;
class QPushButton;
class QLabel;
class ImageGridModel;

class BrowserPage : public QWidget {
    Q_OBJECT
public:
    explicit BrowserPage(QWidget* parent = nullptr);
    ~BrowserPage() override;

    ImageGridModel* model() const { return _model; }
    QListView* grid() const { return _grid; }
    QPushButton* importButton() const { return _importButton; }
    QPushButton* clearButton() const { return _clearButton; }

    // Whether the list holds at least one image; the clear button follows it.
    platform::Observable<bool> hasImportedImages{false};

private:
    ImageGridModel* _model;
    QListView* _grid;
    QLabel* _emptyHint;
    QPushButton* _importButton;
    QPushButton* _clearButton;
    platform::Observable<bool>::Token _hasImagesToken = 0;
};
