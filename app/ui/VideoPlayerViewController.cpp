#include "app/ui/VideoPlayerViewController.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

VideoPlayerViewController::VideoPlayerViewController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("videoPlayer");
    setWindowTitle(tr("Movie"));
    resize(960, 540);
    _playerView = new QVideoWidget(this);
    _playerView->setStyleSheet("background-color: black;");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_playerView);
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
    _player->setSource(QUrl::fromLocalFile(QString::fromStdString(*_videoFile)));
    _player->play();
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
