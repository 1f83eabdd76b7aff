#pragma once
// The progress page: the running operation's name, the picture of the image
// being worked on, and a bar that is busy until the first image is done and
// then shows the percentage. It follows the shared StatusManager.
#include <memory>

#include <QWidget>

#include "app/engine/StatusManager.h"

class QLabel;
class QProgressBar;

class ProgressViewController : public QWidget {
    Q_OBJECT
public:
    explicit ProgressViewController(StatusManager& statusManager = StatusManager::shared(), QWidget* parent = nullptr);
    ~ProgressViewController() override;

    StatusManager& statusManager() const { return _statusManager; }
    QProgressBar* progressIndicator() const { return _progressIndicator; }
    QLabel* operationLabel() const { return _operationLabel; }
    QLabel* imageLabel() const { return _imageLabel; }

    // Busy while the percentage is below 1, except that a second notice below 1
    // in a row turns a busy bar still again (the two resets at a job's start
    // leave the bar as it was).
    void updateProgressIndicator();
    bool isIndeterminate() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showOperation();
    void showProcessedImage();
    void setIndeterminate(bool indeterminate);

    StatusManager& _statusManager;
    QProgressBar* _progressIndicator;
    QLabel* _operationLabel;
    QLabel* _imageLabel;
    QImage _processedImage;
    // False once this page is gone; read on the main thread only, where the
    // queued updates run, so an update queued by a worker just before the
    // page went never touches it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    platform::Observable<long>::Token _percentToken = 0;
    platform::Observable<std::string>::Token _operationToken = 0;
    platform::Observable<platform::ImagePtr>::Token _imageToken = 0;
};
