#pragma once
// The browser page of the main window: the grid of the imported images'
// thumbnails (the drop target for more), with import, clear and export at hand.
#include <QWidget>

#include "platform/core/Observable.h"

class Browser;
class QPushButton;
class QLabel;
class ImageGridModel;

class BrowserPage : public QWidget {
    Q_OBJECT
public:
    explicit BrowserPage(QWidget* parent = nullptr);
    ~BrowserPage() override;

    ImageGridModel* model() const { return _model; }
    Browser* grid() const { return _grid; }
    QPushButton* importButton() const { return _importButton; }
    QPushButton* clearButton() const { return _clearButton; }
    QPushButton* exportButton() const { return _exportButton; }
    // Where the TV controls go, beside the grid.
    QWidget* sidePanel() const { return _sidePanel; }

    // Whether the list holds at least one image; clear and export follow it.
    platform::Observable<bool> hasImportedImages{false};
    // Whether an export or Play on TV job runs: one at a time, so export
    // waits for it. Both are set on the main thread only.
    platform::Observable<bool> jobRunning{false};
    // Images to make a movie of, and no job under way.
    bool canStartJob() const;

private:
    ImageGridModel* _model;
    Browser* _grid;
    QLabel* _countLabel;
    QPushButton* _importButton;
    QPushButton* _clearButton;
    QPushButton* _exportButton;
    QWidget* _sidePanel;
    platform::Observable<bool>::Token _hasImagesToken = 0;
    platform::Observable<bool>::Token _jobToken = 0;
};
