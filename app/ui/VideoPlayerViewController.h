#pragma once
// A movie player: when shown with a movie set, it plays that movie. Under the
// picture, a play/pause button, a time bar that shows and sets the position,
// and the time; a click on the bar goes there. The space key plays and
// pauses; Esc closes the window.
#include <optional>
#include <string>

#include <QWidget>

class QMediaPlayer;
class QAudioOutput;
class QLabel;
class QSlider;
class QToolButton;
class QVideoWidget;

class VideoPlayerViewController : public QWidget {
    Q_OBJECT
public:
    explicit VideoPlayerViewController(QWidget* parent = nullptr);

    QVideoWidget* playerView() const { return _playerView; }
    // The player of the last showing; none before a movie was shown.
    QMediaPlayer* player() const { return _player; }
    void setVideoFile(std::optional<std::string> path) { _videoFile = std::move(path); }
    const std::optional<std::string>& videoFile() const { return _videoFile; }

    // With a movie set: a new player for it, which starts playing.
    void viewDidAppear();
    // Pauses a playing movie, plays a paused or stopped one.
    void togglePlayback();

    QToolButton* playPauseButton() const { return _playPause; }
    QSlider* timeBar() const { return _timeBar; }
    QLabel* timeLabel() const { return _timeLabel; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showPlaybackState();
    void showPosition();

    QVideoWidget* _playerView;
    QToolButton* _playPause;
    QSlider* _timeBar;
    QLabel* _timeLabel;
    QMediaPlayer* _player = nullptr;
    QAudioOutput* _audioOutput = nullptr;
    std::optional<std::string> _videoFile;
};
