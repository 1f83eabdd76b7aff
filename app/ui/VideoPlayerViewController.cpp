#include "app/ui/VideoPlayerViewController.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QMediaPlayer>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QStyle>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace {

QString clock(qint64 milliseconds) {
    const qint64 seconds = std::max<qint64>(0, milliseconds / 1000);
    return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

// A time bar that goes where it is clicked, as a player's does: a slider's
// own click steps a page towards the pointer, which over a movie's
// milliseconds moves nowhere visible. Once there, the handle is under the
// pointer and the press goes on as a drag.
class TimeBar : public QSlider {
public:
    using QSlider::QSlider;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && maximum() > minimum()) {
            QStyleOptionSlider option;
            initStyleOption(&option);
            const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
            const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
            const QPoint point = event->position().toPoint();
            if (!handle.contains(point)) {
                const int span = groove.width() - handle.width();
                const int offset = point.x() - groove.x() - handle.width() / 2;
                setSliderPosition(
                    QStyle::sliderValueFromPosition(minimum(), maximum(), offset, span, option.upsideDown));
                triggerAction(QAbstractSlider::SliderMove);
            }
        }
        QSlider::mousePressEvent(event);
    }
};

}  // namespace

VideoPlayerViewController::VideoPlayerViewController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("videoPlayer");
    setWindowTitle(tr("Movie"));
    resize(760, 470);
    _playerView = new QVideoWidget(this);
    _playerView->setStyleSheet("background-color: black;");
    // The keys belong to the player window, not to the picture.
    _playerView->setFocusPolicy(Qt::NoFocus);

    _playPause = new QToolButton(this);
    _playPause->setObjectName("playPauseButton");
    _playPause->setAutoRaise(true);
    _playPause->setFocusPolicy(Qt::NoFocus);
    connect(_playPause, &QToolButton::clicked, this, [this] { togglePlayback(); });
    _timeBar = new TimeBar(Qt::Horizontal, this);
    _timeBar->setObjectName("timeBar");
    _timeBar->setRange(0, 0);
    _timeBar->setFocusPolicy(Qt::NoFocus);
    // A drag, a click (and any step the bar takes of its own) seeks: each
    // is an action of the bar, told once; the position the player reports
    // back sets the bar without one.
    connect(_timeBar, &QSlider::actionTriggered, this, [this](int action) {
        if (_player && action != QAbstractSlider::SliderNoAction) _player->setPosition(_timeBar->sliderPosition());
    });
    _timeLabel = new QLabel(clock(0) + " / " + clock(0), this);
    _timeLabel->setObjectName("timeLabel");

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(8, 4, 8, 6);
    controls->addWidget(_playPause);
    controls->addWidget(_timeBar, 1);
    controls->addWidget(_timeLabel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_playerView, 1);
    layout->addLayout(controls);
    setFocusPolicy(Qt::StrongFocus);
    showPlaybackState();
}

void VideoPlayerViewController::viewDidAppear() {
    if (!_videoFile) return;
    // A new player each showing replaces the previous one.
    delete _player;
    delete _audioOutput;
    _player = new QMediaPlayer(this);
    _audioOutput = new QAudioOutput(this);
    _player->setAudioOutput(_audioOutput);
    _player->setVideoOutput(_playerView);
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this] { showPlaybackState(); });
    connect(_player, &QMediaPlayer::durationChanged, this, [this] { showPosition(); });
    connect(_player, &QMediaPlayer::positionChanged, this, [this] { showPosition(); });
    _player->setSource(QUrl::fromLocalFile(QString::fromStdString(*_videoFile)));
    _player->play();
    showPlaybackState();
}

void VideoPlayerViewController::togglePlayback() {
    if (!_player) return;
    if (_player->playbackState() == QMediaPlayer::PlayingState)
        _player->pause();
    else
        _player->play();
    showPlaybackState();
}

void VideoPlayerViewController::showPlaybackState() {
    const bool playing = _player && _player->playbackState() == QMediaPlayer::PlayingState;
    _playPause->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    _playPause->setToolTip(playing ? tr("Pause (Space)") : tr("Play (Space)"));
    _playPause->setEnabled(_player != nullptr);
}

void VideoPlayerViewController::showPosition() {
    if (!_player) return;
    const qint64 duration = _player->duration(), position = _player->position();
    _timeBar->setRange(0, static_cast<int>(std::min<qint64>(duration, INT_MAX)));
    if (!_timeBar->isSliderDown()) _timeBar->setValue(static_cast<int>(std::min<qint64>(position, INT_MAX)));
    _timeLabel->setText(clock(position) + " / " + clock(duration));
}

void VideoPlayerViewController::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
        togglePlayback();
        return;
    }
    // Esc leaves the player, as it leaves any window that only shows something.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VideoPlayerViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    viewDidAppear();
}

void VideoPlayerViewController::hideEvent(QHideEvent* event) {
    // A closed player window is not heard playing on.
    if (_player) _player->stop();
    QWidget::hideEvent(event);
}
