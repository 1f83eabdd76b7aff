#include "platform/media/ExportSession.h"

namespace platform {

std::shared_ptr<ExportSession> ExportSession::initWithAsset(std::shared_ptr<Asset> asset, std::string_view presetName) {
    if (!asset) return nullptr;
    if (presetName != kAssetExportPreset1920x1080 && presetName != kAssetExportPreset1280x720) return nullptr;
    return std::make_shared<ExportSession>(std::move(asset), std::string(presetName));
}

ExportSession::ExportSession(std::shared_ptr<Asset> asset, std::string presetName)
    : _asset(std::move(asset)), _presetName(std::move(presetName)) {}

ExportSession::~ExportSession() {
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id()) _thread.detach();
        else _thread.join();
    }
}

void ExportSession::setOutputURL(std::string path) {
    std::lock_guard lock(_mutex);
    _outputPath = std::move(path);
}
std::string ExportSession::outputURL() const {
    std::lock_guard lock(_mutex);
    return _outputPath;
}
void ExportSession::setVideoComposition(MutableVideoCompositionPtr composition) {
    std::lock_guard lock(_mutex);
    _videoComposition = std::move(composition);
}
void ExportSession::setAudioMix(MutableAudioMixPtr mix) {
    std::lock_guard lock(_mutex);
    _audioMix = std::move(mix);
}
void ExportSession::setOutputFileType(std::string_view fileType) {
    std::lock_guard lock(_mutex);
    _fileType = fileType;
}
void ExportSession::setShouldOptimizeForNetworkUse(bool optimize) {
    std::lock_guard lock(_mutex);
    _optimizeForNetworkUse = optimize;
}

void ExportSession::exportAsynchronously(std::function<void()> completionHandler) {
    std::lock_guard lock(_mutex);
    if (_started) return;
    _started = true;
    _status = ExportSessionStatus::Waiting;
    _thread = std::thread([self = shared_from_this(), handler = std::move(completionHandler)]() mutable {
        self->run(std::move(handler));
    });
}

void ExportSession::cancelExport() { _cancelled = true; }

void ExportSession::waitUntilCompleted() {
    std::unique_lock lock(_mutex);
    _finished.wait(lock, [&] { return !_started || _handlerDone; });
}

ExportSessionStatus ExportSession::status() const {
    std::lock_guard lock(_mutex);
    return _status;
}
std::string ExportSession::error() const {
    std::lock_guard lock(_mutex);
    return _error;
}
float ExportSession::progress() const { return _progress; }

void ExportSession::run(std::function<void()> completionHandler) {
    {
        std::lock_guard lock(_mutex);
        _status = ExportSessionStatus::Failed;
        _error = "export not available yet";
    }
    if (completionHandler) completionHandler();
    std::lock_guard lock(_mutex);
    _handlerDone = true;
    _finished.notify_all();
}

}  // namespace platform
