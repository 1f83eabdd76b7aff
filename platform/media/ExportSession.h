#pragma once
// Writes an asset (usually a composition) as an MPEG-4 movie: H.264 High
// profile, yuv420p, BT.709 tags (source pictures are taken as BT.709, which
// the slideshow's own clips and blank video are), the video composition's frame rate (30 fps;
// the stream's time base is the frame duration), AAC-LC stereo 44.1 kHz
// when the asset has audio.
//
// The movie is written into a file in the target's folder that has no name
// (or, where the file system cannot do that, a hidden, locked name of this
// application's own, see media/PartialMovieFile.h) and takes the target's name
// only when complete, so a failed, cancelled or killed export leaves nothing
// behind and an existing file at the target survives until the new one is
// whole.
//
// Every movie has a closed group of pictures each second. Where a movie made
// this way shows alone and unchanged in a later export (a clip between two
// cross-fades), its pictures are copied instead of encoded again; only what
// is drawn anew (fades, layers) goes through the encoder.
//
// exportAsynchronously() takes its snapshot of the video composition's layer
// trees (their pictures prefiltered) and returns; the rest of the work runs on
// a thread of the session, which calls the completion handler once at the
// end. The session stays alive until the handler has returned.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/media/Asset.h"
#include "platform/media/MutableAudioMix.h"
#include "platform/media/MutableVideoComposition.h"

namespace platform {

// Presets: the largest picture size of the movie (the render size is fitted
// inside, keeping its proportions).
inline constexpr std::string_view kAssetExportPreset1920x1080 = "AVAssetExportPreset1920x1080";
inline constexpr std::string_view kAssetExportPreset1280x720 = "AVAssetExportPreset1280x720";
inline constexpr std::string_view kFileTypeMPEG4 = "public.mpeg-4";

enum class ExportSessionStatus { Unknown, Waiting, Exporting, Completed, Failed, Cancelled };

class ExportSession : public std::enable_shared_from_this<ExportSession> {
public:
    // Null for an unknown preset or a null asset.
    static std::shared_ptr<ExportSession> initWithAsset(std::shared_ptr<Asset> asset, std::string_view presetName);
    ~ExportSession();

    void setOutputURL(std::string path);
    std::string outputURL() const;
    void setVideoComposition(MutableVideoCompositionPtr composition);
    void setAudioMix(MutableAudioMixPtr mix);
    // Only kFileTypeMPEG4 is written; another type fails the export.
    void setOutputFileType(std::string_view fileType);
    // Puts the movie's index before its media data, so players and TVs can
    // start while the file still streams in.
    void setShouldOptimizeForNetworkUse(bool optimize);
    // The threads of the H.264 encoder (0, the default: as many as suit the
    // machine). Exports that run side by side share the cores: each with
    // fewer threads keeps the cores as busy, and holds fewer pictures.
    void setEncoderThreadCount(int threads);

    // Starts the export; the handler runs on the session's thread once it
    // ends. False, and the handler is never called, when the export had been
    // started already, or when no thread can be made for it (the status then
    // reads Failed, with why).
    bool exportAsynchronously(std::function<void()> completionHandler);
    // Ends the export soon after, from any thread, at any moment (also before
    // it starts or after it ended); the status then reads Cancelled.
    void cancelExport();
    // Blocks until the completion handler has returned (not from inside it).
    void waitUntilCompleted();

    ExportSessionStatus status() const;
    // Why the export failed (empty otherwise).
    std::string error() const;
    // The POSIX error of a failed write of the movie (ENOSPC, EACCES, EROFS,
    // EIO, ...): 0 when the export failed for another reason or did not fail.
    int errorNumber() const;
    // 0 to 1.
    float progress() const;
    const std::string& presetName() const { return _presetName; }

    // Tests only: called at the steps of every export, where a test may throw
    // to see the export fail as any failure of that step would: "prepare"
    // (the layer trees taken, on the starting thread), "partial" (the file the
    // movie is written into set up), "draw" (each frame drawn) and "encode"
    // (each frame encoded). Null removes it.
    static void setStepHookForTesting(std::function<void(std::string_view step)> hook);

    ExportSession(std::shared_ptr<Asset> asset, std::string presetName);

    struct DrawnScene;

private:
    void run(std::function<void()> completionHandler);

    const std::shared_ptr<Asset> _asset;
    const std::string _presetName;
    mutable std::mutex _mutex;  // guards the fields below
    std::condition_variable _finished;
    std::string _outputPath;
    std::string _fileType{kFileTypeMPEG4};
    MutableVideoCompositionPtr _videoComposition;
    MutableAudioMixPtr _audioMix;
    bool _optimizeForNetworkUse = false;
    int _encoderThreads = 0;
    ExportSessionStatus _status = ExportSessionStatus::Unknown;
    std::string _error;
    int _errorNumber = 0;
    // Wakes the threads of the running export so they see _cancelled; set
    // while one runs.
    std::function<void()> _interruptRun;
    // The layer trees as they were when the export was started.
    std::shared_ptr<std::vector<DrawnScene>> _scenes;
    std::string _sceneError;
    bool _started = false;
    bool _handlerDone = false;
    std::thread _thread;
    std::atomic<bool> _cancelled{false};
    std::atomic<float> _progress{0};
};

using ExportSessionPtr = std::shared_ptr<ExportSession>;

}  // namespace platform
