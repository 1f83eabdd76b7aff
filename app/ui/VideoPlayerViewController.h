#pragma once
// A movie player: when shown with a movie set, it plays that movie.
#include <optional>
#include <string>

#include <QWidget>

class QMediaPlayer;
class QAudioOutput;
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

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVideoWidget* _playerView;
    QMediaPlayer* _player = nullptr;
    QAudioOutput* _audioOutput = nullptr;
    std::optional<std::string> _videoFile;
};
