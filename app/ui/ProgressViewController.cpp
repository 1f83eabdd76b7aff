/*
 * Builds the progress page's widgets and keeps them in step with StatusManager. Each of the three
 * observers queues a refresh on the main thread through onMainThread. The shared alive flag drops
 * any refresh that runs after the destructor. The bar switches between Qt's busy mode (range 0..0)
 * and a 0..100 range. The decoded picture is kept at full size so it can be rescaled whenever the
 * label resizes.
 */
#include "app/ui/ProgressViewController.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/ui/QtImage.h"

namespace {

// Queues the work on the main thread; it runs only while the page lives.
template <class Work>
void onMainThread(const std::shared_ptr<bool>& alive, Work work) {
    // Posts the lambda to qApp's event queue, so it runs in the main thread's loop; alive is
    // captured by value, so the flag outlives the page.
    QMetaObject::invokeMethod(
        qApp,
        [alive, work = std::move(work)] {
            if (*alive) work();
        },
        Qt::QueuedConnection);
}

}  // namespace

ProgressViewController::ProgressViewController(StatusManager& statusManager, QWidget* parent)
    : QWidget(parent), _statusManager(statusManager) {
    _operationLabel = new QLabel(this);
    _operationLabel->setObjectName("operationLabel");
    _operationLabel->setAlignment(Qt::AlignCenter);
    QFont font = _operationLabel->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    _operationLabel->setFont(font);

    _imageLabel = new QLabel(this);
    _imageLabel->setObjectName("processedImage");
    _imageLabel->setAlignment(Qt::AlignCenter);
    _imageLabel->setMinimumSize(200, 150);
    _imageLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

    _progressIndicator = new QProgressBar(this);
    _progressIndicator->setObjectName("progressIndicator");
    _progressIndicator->setRange(0, 100);
    _progressIndicator->setValue(0);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_operationLabel);
    layout->addWidget(_imageLabel, 1);
    layout->addWidget(_progressIndicator);

    // Observers run on the thread that sets the value; the widgets change on
    // the main thread, after the current work there.
    _percentToken = _statusManager.progressPercent.addObserver([alive = _alive, this](const long&) {
        onMainThread(alive, [this] {
            updateProgressIndicator();
            // Clamped to the bar's range, e.g. 130 shows as 100 and -5 as 0.
            _progressIndicator->setValue(static_cast<int>(std::clamp(_statusManager.progressPercent.get(), 0L, 100L)));
        });
    });
    _operationToken = _statusManager.operation.addObserver(
        [alive = _alive, this](const std::string&) { onMainThread(alive, [this] { showOperation(); }); });
    _imageToken = _statusManager.processedImage.addObserver(
        [alive = _alive, this](const platform::ImagePtr&) { onMainThread(alive, [this] { showProcessedImage(); }); });
    showOperation();
    showProcessedImage();
}

// Clearing the flag makes refreshes already queued do nothing; removing the observers stops new
// ones from being queued.
ProgressViewController::~ProgressViewController() {
    *_alive = false;
    _statusManager.progressPercent.removeObserver(_percentToken);
    _statusManager.operation.removeObserver(_operationToken);
    _statusManager.processedImage.removeObserver(_imageToken);
}

bool ProgressViewController::isIndeterminate() const { return _progressIndicator->maximum() == 0; }

void ProgressViewController::setIndeterminate(bool indeterminate) {
    // A QProgressBar with an empty range is Qt's busy indicator.
    if (indeterminate) {
        _progressIndicator->setRange(0, 0);
    } else {
        _progressIndicator->setRange(0, 100);
    }
}

void ProgressViewController::updateProgressIndicator() {
    long percent = _statusManager.progressPercent.get();
    // Example with notices of 0, 0, then 25 on a still bar: the first makes it busy, the second
    // (below 1, bar busy) makes it still, and the 25 leaves it still.
    if (percent < 1 && !isIndeterminate()) {
        setIndeterminate(true);
        return;
    }
    if (isIndeterminate()) setIndeterminate(false);
}

void ProgressViewController::showOperation() {
    _operationLabel->setText(QString::fromStdString(_statusManager.operation.get()));
}

void ProgressViewController::showProcessedImage() {
    _processedImage = toQImage(_statusManager.processedImage.get());
    if (_processedImage.isNull()) {
        _imageLabel->clear();
        return;
    }
    // Fits the label but never more than four times the picture's size: a 100x80 image in an
    // 800x600 label is scaled to 400x320. The 1x1 floor keeps the target size from being empty.
    QSize area = _imageLabel->size().boundedTo(_processedImage.size() * 4);
    _imageLabel->setPixmap(QPixmap::fromImage(
        _processedImage.scaled(area.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void ProgressViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Rescales the stored full-size copy rather than the shown pixmap, so repeated resizes do not
    // compound scaling loss.
    if (!_processedImage.isNull()) showProcessedImage();
}
