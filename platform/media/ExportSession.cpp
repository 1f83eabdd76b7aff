#include "platform/media/ExportSession.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/animation/LayerRenderer.h"
#include "platform/core/Log.h"
#include "platform/core/ThreadName.h"
#include "platform/media/AudioTrackReader.h"
#include "platform/media/MovieWriter.h"
#include "platform/media/MutableComposition.h"
#include "platform/media/PacketCopier.h"
#include "platform/media/PartialMovieFile.h"
#include "platform/media/VideoTrackReader.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {
namespace {

using media::FramePtr;
using media::SharedFrame;

constexpr int kSampleRate = 44100;

std::mutex gStepHookMutex;  // guards gStepHook
std::shared_ptr<const std::function<void(std::string_view)>> gStepHook;
std::atomic<bool> gStepHookSet{false};  // spares every frame the lock when no test set one

void runStepHook(std::string_view step) {
    if (!gStepHookSet.load(std::memory_order_acquire)) return;
    std::shared_ptr<const std::function<void(std::string_view)>> hook;
    {
        std::lock_guard lock(gStepHookMutex);
        hook = gStepHook;
    }
    if (hook && *hook) (*hook)(step);
}

// What an exception that ended a step of the export says, for its error.
std::string exportFailure(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& failure) {
        return std::string("the export could not be made: ") + failure.what();
    } catch (...) {
        return "the export could not be made: an unknown error";
    }
}

// PELLOVANI_EXPORT_TIMING=1 prints, per export, where its time went (wall
// seconds on standard error): the preparation (the layers' prefiltering and
// the readers), the frames, and the finish (flush, index, faststart rewrite).
class StageTimer {
public:
    StageTimer() : _on(std::getenv("PELLOVANI_EXPORT_TIMING") != nullptr), _last(now()) {}
    void mark(const char* stage) {
        if (!_on) return;
        const double t = now();
        _line += std::string(" ") + stage + " " + std::to_string(t - _last).substr(0, 6);
        _last = t;
    }
    ~StageTimer() {
        if (_on && !_line.empty()) std::fprintf(stderr, "export timing:%s\n", _line.c_str());
    }

private:
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    bool _on;
    double _last;
    std::string _line;
};

struct TrackPlan {
    std::int32_t trackID;
    std::vector<CompositionTrackSegment> segments;
    SizeF naturalSize;
};

std::vector<TrackPlan> planTracks(const Asset& asset, MediaType type) {
    std::vector<TrackPlan> plans;
    for (const auto& track : asset.tracksWithMediaType(type)) {
        TrackPlan plan{track->trackID(), {}, track->naturalSize()};
        if (auto composed = std::dynamic_pointer_cast<CompositionTrack>(track)) {
            plan.segments = composed->segments();
        } else {
            plan.segments.push_back({track, track->timeRange(), track->timeRange()});
        }
        bool hasMedia = std::any_of(plan.segments.begin(), plan.segments.end(), [](auto& s) { return s.source; });
        if (hasMedia) plans.push_back(std::move(plan));
    }
    return plans;
}

// One layer of a video frame: a picture and its opacity.
struct FrameLayer {
    SharedFrame picture;
    float opacity;
};

struct Job {
    std::int64_t index = 0;
    double time = 0;
    std::vector<FrameLayer> layers;  // bottom first
    FramePtr output;
    bool done = false;
};

// The renderer's view of a frame's planes (YuvFrame or ConstYuvFrame).
template <typename View, typename Frame>
View viewOf(Frame* frame) {
    View view;
    view.width = frame->width;
    view.height = frame->height;
    for (int p = 0; p < 3; ++p) {
        view.planes[p] = frame->data[p];
        view.strides[p] = frame->linesize[p];
    }
    return view;
}

FramePtr allocateFrame(int width, int height) {
    FramePtr frame = media::makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    return frame;
}

void fillBlack(AVFrame* frame) {
    for (int p = 0; p < 3; ++p) {
        int h = p == 0 ? frame->height : frame->height / 2;
        int w = p == 0 ? frame->width : frame->width / 2;
        for (int y = 0; y < h; ++y)
            std::memset(frame->data[p] + std::size_t(y) * frame->linesize[p], p == 0 ? 16 : 128, w);
    }
}

// dst = o * src + (1 - o) * dst, plane by plane. Blending Y'CbCr is the same
// as blending the RGB it stands for (the conversion is affine).
void blendOver(AVFrame* dst, const AVFrame* src, float opacity) {
    const int weight = int(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 256));
    for (int p = 0; p < 3; ++p) {
        int h = p == 0 ? dst->height : dst->height / 2;
        int w = p == 0 ? dst->width : dst->width / 2;
        for (int y = 0; y < h; ++y) {
            std::uint8_t* d = dst->data[p] + std::size_t(y) * dst->linesize[p];
            const std::uint8_t* s = src->data[p] + std::size_t(y) * src->linesize[p];
            if (weight == 256) {
                std::memcpy(d, s, std::size_t(w));
                continue;
            }
            for (int x = 0; x < w; ++x) d[x] = std::uint8_t((s[x] * weight + d[x] * (256 - weight) + 128) >> 8);
        }
    }
}

// The layers, bottom first, over black.
void composeLayers(AVFrame* frame, const std::vector<FrameLayer>& layers) {
    fillBlack(frame);
    for (const auto& layer : layers) blendOver(frame, layer.picture.get(), layer.opacity);
}

}  // namespace

// A layer tree as drawn: its snapshot, when it shows (always, when none) and
// its time offset and opacity.
struct ExportSession::DrawnScene {
    std::shared_ptr<const LayerRenderer> renderer;
    std::optional<MediaTimeRange> range;
    double timeOffset = 0;
    RampTimeline opacity;
};

namespace {

using DrawnScene = ExportSession::DrawnScene;

// The composition's layer trees, bottom first (the animation tool is one
// scene over the whole movie), each snapshot with its pictures prefiltered.
std::vector<DrawnScene> drawnScenes(const MutableVideoComposition& composition) {
    std::vector<DrawnScene> scenes;
    for (const auto& scene : composition.layerScenes()) {
        if (!scene.tool) continue;
        scenes.push_back({scene.tool->snapshot(), scene.timeRange, scene.timeOffset.seconds(), scene.opacity});
    }
    const auto& tool = composition.animationTool();
    if (tool && composition.layerScenes().empty())
        scenes.push_back({tool->snapshot(), std::nullopt, 0.0, RampTimeline()});
    return scenes;
}

}  // namespace

void ExportSession::setStepHookForTesting(std::function<void(std::string_view step)> hook) {
    std::lock_guard lock(gStepHookMutex);
    gStepHook = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
    gStepHookSet = gStepHook != nullptr;
}

std::shared_ptr<ExportSession> ExportSession::initWithAsset(std::shared_ptr<Asset> asset, std::string_view presetName) {
    if (!asset) return nullptr;
    if (presetName != kAssetExportPreset1920x1080 && presetName != kAssetExportPreset1280x720) return nullptr;
    return std::make_shared<ExportSession>(std::move(asset), std::string(presetName));
}

ExportSession::ExportSession(std::shared_ptr<Asset> asset, std::string presetName)
    : _asset(std::move(asset)), _presetName(std::move(presetName)) {}

ExportSession::~ExportSession() {
    if (_thread.joinable()) {
        // The last owner may be the completion handler on the session's own thread.
        if (_thread.get_id() == std::this_thread::get_id())
            _thread.detach();
        else
            _thread.join();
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

void ExportSession::setEncoderThreadCount(int threads) {
    std::lock_guard lock(_mutex);
    _encoderThreads = std::max(0, threads);
}

bool ExportSession::exportAsynchronously(std::function<void()> completionHandler) {
    media::keepLargeBuffersApart();
    MutableVideoCompositionPtr composition;
    {
        std::lock_guard lock(_mutex);
        if (_started) return false;
        composition = _videoComposition;
    }
    // The layer trees are taken as they are now (their pictures prefiltered
    // here, off the lock): the caller may let go of the pictures once this
    // returns.
    std::vector<DrawnScene> scenes;
    std::string sceneError;
    try {
        runStepHook("prepare");
        if (composition) scenes = drawnScenes(*composition);
    } catch (...) {
        // Making the levels of a huge picture can run out of memory; the
        // export fails like any other instead of ending the process.
        scenes.clear();
        sceneError = exportFailure(std::current_exception());
    }
    std::lock_guard lock(_mutex);
    if (_started) return false;
    _started = true;
    _scenes = std::make_shared<std::vector<DrawnScene>>(std::move(scenes));
    _sceneError = std::move(sceneError);
    _status = ExportSessionStatus::Waiting;
    try {
        _thread = std::thread([self = shared_from_this(), handler = std::move(completionHandler)]() mutable {
            platform::SetCurrentThreadName("export");
            self->run(std::move(handler));
        });
    } catch (...) {
        // Out of threads: the export fails without having begun, and only
        // the caller hears of it.
        _started = false;
        _status = ExportSessionStatus::Failed;
        _error = exportFailure(std::current_exception());
        _scenes.reset();
        return false;
    }
    return true;
}

void ExportSession::cancelExport() {
    // The run's threads wait on their own condition for the flag; a flag set
    // without waking them is a lost wake-up (they would wait for ever).
    std::lock_guard lock(_mutex);
    _cancelled = true;
    if (_interruptRun) _interruptRun();
}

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
int ExportSession::errorNumber() const {
    std::lock_guard lock(_mutex);
    return _errorNumber;
}
float ExportSession::progress() const { return _progress; }

namespace {

// Everything one export needs, read from the session's settings when it starts.
struct ExportPlan {
    std::filesystem::path target;
    MutableVideoCompositionPtr videoComposition;
    MutableAudioMixPtr audioMix;
    bool faststart = false;
    int encoderThreads = 0;
    MediaTime duration;
    MediaTime frameDuration;
    std::int64_t frameCount = 0;
    int renderWidth = 0, renderHeight = 0;
    int outputWidth = 0, outputHeight = 0;
    std::vector<TrackPlan> videoTracks;
    std::vector<TrackPlan> audioTracks;
    std::vector<DrawnScene> scenes;
};

class ExportRun {
public:
    ExportRun(ExportPlan plan, std::atomic<bool>& cancelled, std::atomic<float>& progress)
        : _plan(std::move(plan)), _cancelled(cancelled), _progress(progress) {}

    // Writes the movie at path; false with a message on failure or
    // cancellation, and the POSIX error when writing the file failed.
    // Writes the movie through the descriptor; the name is the movie's, for messages.
    bool write(int descriptor, const std::string& name, std::string& error, int& errorNumber);
    // Wakes every waiting thread of the run to look at the cancel flag again.
    void interrupt() {
        std::lock_guard lock(_mutex);
        _changed.notify_all();
    }

private:
    struct Instruction {
        MediaTimeRange range;
        // Top first, as given.
        std::vector<std::pair<std::int32_t, RampTimeline>> layers;
    };

    // Where one file track shows alone and unchanged, its packets are copied.
    struct CopyRun {
        std::int64_t first;  // movie frames [first, first + count)
        std::int64_t count;
        std::shared_ptr<media::PacketCopier> source;
        std::int64_t sourceFirst;
    };
    void planCopies(const media::MovieWriter& writer);

    // The stretches between copied ones (a merge's cross-fades) are drawn and
    // encoded apart, several at once, each by an encoder of its own with a
    // few threads: a one-second fade is too short to keep one encoder's frame
    // threads busy, and the fades need not wait for each other. The writer
    // puts their packets in place as it reaches them.
    struct EncodedRun {
        std::int64_t first;  // movie frames [first, first + count)
        std::int64_t count;
        std::vector<media::PacketPtr> packets;  // in decoding order, pts and dts in movie frames
        bool done = false;
    };
    void planEncodedRuns();
    void encodeRuns(const media::MovieWriter& writer, int threads);
    bool encodeRun(const media::MovieWriter& writer, int threads, EncodedRun& run);
    // The layers of frame n with their pictures, read through the readers
    // given; a reader a track lacks there is made with decoders of
    // decoderThreads threads.
    std::vector<FrameLayer> pictureLayers(std::int64_t n,
                                          std::map<std::int32_t, std::unique_ptr<media::VideoTrackReader>>& readers,
                                          int decoderThreads = 0);
    // The layers of frame n, bottom first: the track, its segment and opacity.
    struct VisibleLayer {
        std::int32_t trackID;
        const CompositionTrackSegment* segment;
        float opacity;
    };
    std::vector<VisibleLayer> visibleLayers(std::int64_t n) const;

    // Frames at the render size are reused: a fresh 1080p frame costs the
    // kernel 750 page faults, and the encoder copies what it is given.
    FramePtr takeFrame();
    void giveBack(FramePtr frame);

    void produce();
    void renderJobs();
    void renderOne(Job& job, SwsContext*& scaler);
    // Draws the scenes shown at the job's time into the frame; false (the run
    // failed) when memory ran out.
    bool drawScenes(const Job& job, AVFrame* frame, const ConstYuvFrame* video);
    bool writeWith(media::MovieWriter& writer, int descriptor, const std::string& name, std::string& error);
    // Runs the body of one of the run's threads: what it throws fails the
    // run, as an exception leaving a thread would end the process.
    template <class Body>
    void guarded(Body&& body) {
        try {
            body();
        } catch (...) {
            fail(exportFailure(std::current_exception()));
        }
    }
    // Stops the run's threads and joins those still joinable.
    void stopAndJoin(std::thread& producer, std::vector<std::thread>& workers);
    void fail(std::string message);
    bool stopping() const { return _stop || _cancelled; }

    ExportPlan _plan;
    std::atomic<bool>& _cancelled;
    std::atomic<float>& _progress;
    std::vector<Instruction> _instructions;
    std::vector<CopyRun> _copies;   // ascending, not overlapping
    std::vector<bool> _copied;      // per movie frame
    std::vector<EncodedRun> _runs;  // ascending; empty unless encoded apart
    std::size_t _nextRun = 0;       // the first run no encoder has taken (_mutex)
    std::size_t _runsWritten = 0;   // runs whose packets are in the movie (_mutex)
    std::map<std::int32_t, std::unique_ptr<media::VideoTrackReader>> _readers;

    std::mutex _framesMutex;  // guards _freeFrames
    std::vector<FramePtr> _freeFrames;
    std::mutex _mutex;  // guards the queues, _error and _stop
    std::condition_variable _changed;
    std::deque<std::shared_ptr<Job>> _todo;
    std::map<std::int64_t, std::shared_ptr<Job>> _inFlight;
    std::int64_t _nextToWrite = 0;
    std::atomic<bool> _stop{false};
    std::string _error;
    std::size_t _maxInFlight = 8;
};

void ExportRun::fail(std::string message) {
    std::lock_guard lock(_mutex);
    if (_error.empty()) _error = std::move(message);
    _stop = true;
    _changed.notify_all();
}

std::vector<ExportRun::VisibleLayer> ExportRun::visibleLayers(std::int64_t n) const {
    std::vector<VisibleLayer> layers;
    const double seconds = double(n) * _plan.frameDuration.seconds();
    MediaTime time = MediaTime::make(n * _plan.frameDuration.value, _plan.frameDuration.timescale);
    auto segmentAt = [&](std::int32_t trackID) -> const CompositionTrackSegment* {
        for (const auto& track : _plan.videoTracks) {
            if (track.trackID != trackID) continue;
            for (const auto& segment : track.segments) {
                if (segment.targetRange.containsTime(time)) return &segment;
            }
        }
        return nullptr;
    };
    if (_plan.videoComposition) {
        for (const Instruction& instruction : _instructions) {
            if (!instruction.range.containsTime(time)) continue;
            for (auto it = instruction.layers.rbegin(); it != instruction.layers.rend(); ++it) {
                if (!_readers.count(it->first)) continue;
                float opacity = float(std::clamp(it->second.valueAt(seconds), 0.0, 1.0));
                layers.push_back({it->first, segmentAt(it->first), opacity});
            }
            break;
        }
    } else if (!_readers.empty()) {
        layers.push_back({_readers.begin()->first, segmentAt(_readers.begin()->first), 1.0f});
    }
    return layers;
}

void ExportRun::planCopies(const media::MovieWriter& writer) {
    _copied.assign(std::size_t(_plan.frameCount), false);
    // Copying needs the source's pictures exactly as they would be drawn.
    if (!_plan.scenes.empty() || _plan.outputWidth != _plan.renderWidth || _plan.outputHeight != _plan.renderHeight)
        return;
    const AVRational frameDuration{int(_plan.frameDuration.value), _plan.frameDuration.timescale};
    std::map<std::pair<std::string, int>, std::shared_ptr<media::PacketCopier>> sources;
    struct Candidate {
        std::int64_t first = 0, count = 0, sourceFirst = 0;
        const CompositionTrackSegment* segment = nullptr;
    } run;
    auto close = [&] {
        if (run.count > 0 && run.segment) {
            auto key = std::make_pair(run.segment->source->path(), run.segment->source->streamIndex());
            auto& copier = sources[key];
            if (!copier)
                copier = std::make_shared<media::PacketCopier>(key.first, key.second, writer.videoParameters(),
                                                               frameDuration);
            std::int64_t first, last;
            if (copier->copyableWithin(run.sourceFirst, run.sourceFirst + run.count, first, last)) {
                std::int64_t movieFirst = run.first + (first - run.sourceFirst);
                _copies.push_back({movieFirst, last - first, copier, first});
                for (std::int64_t n = movieFirst; n < movieFirst + (last - first); ++n) _copied[std::size_t(n)] = true;
            }
        }
        run = Candidate{};
    };
    const double fps = 1.0 / _plan.frameDuration.seconds();
    for (std::int64_t n = 0; n < _plan.frameCount; ++n) {
        const CompositionTrackSegment* alone = nullptr;
        std::int64_t sourceFrame = -1;
        int shown = 0;
        for (const auto& layer : visibleLayers(n)) {
            if (layer.opacity <= 0 || !layer.segment || !layer.segment->source) continue;
            ++shown;
            if (layer.opacity >= 1.0f) alone = layer.segment;
        }
        if (shown == 1 && alone) {
            double seconds = double(n) / fps - alone->targetRange.start.seconds() + alone->sourceRange.start.seconds();
            double frame = seconds * fps;
            if (std::fabs(frame - std::round(frame)) < 1e-6) sourceFrame = std::int64_t(std::round(frame));
        }
        bool continues = sourceFrame >= 0 && run.segment == alone && sourceFrame == run.sourceFirst + run.count;
        if (!continues) {
            close();
            if (sourceFrame >= 0) run = {n, 0, sourceFrame, alone};
        }
        if (sourceFrame >= 0) ++run.count;
    }
    close();
}

std::vector<FrameLayer> ExportRun::pictureLayers(
    std::int64_t n, std::map<std::int32_t, std::unique_ptr<media::VideoTrackReader>>& readers, int decoderThreads) {
    std::vector<FrameLayer> layers;
    const double time = double(n) * _plan.frameDuration.seconds();
    for (const auto& layer : visibleLayers(n)) {
        auto reader = readers.find(layer.trackID);
        if (reader == readers.end()) {
            // A reader of its own: each run reads its stretch of the track.
            for (const auto& track : _plan.videoTracks) {
                if (track.trackID != layer.trackID) continue;
                auto made = std::make_unique<media::VideoTrackReader>(track.segments, _plan.renderWidth,
                                                                      _plan.renderHeight, decoderThreads);
                reader = readers.emplace(layer.trackID, std::move(made)).first;
            }
            if (reader == readers.end()) continue;
        }
        SharedFrame picture = reader->second->frameAt(time);
        if (picture && layer.opacity > 0) layers.push_back({picture, layer.opacity});
    }
    return layers;
}

void ExportRun::planEncodedRuns() {
    // Only a merge with copied stretches (no layers to draw, no scaling) has
    // fades to encode apart; a single drawn stretch gains nothing from it.
    if (!_plan.scenes.empty() || _copies.empty()) return;
    std::vector<EncodedRun> runs;
    for (std::int64_t n = 0; n < _plan.frameCount; ++n) {
        if (_copied[std::size_t(n)]) continue;
        if (!runs.empty() && runs.back().first + runs.back().count == n) {
            ++runs.back().count;
        } else {
            runs.push_back({n, 1, {}, false});
        }
    }
    if (runs.size() >= 2) _runs = std::move(runs);
}

bool ExportRun::encodeRun(const media::MovieWriter& writer, int threads, EncodedRun& run) {
    std::string error;
    media::CodecContextPtr encoder = writer.openRunEncoder(threads, error);
    if (!encoder) {
        fail(error);
        return false;
    }
    std::map<std::int32_t, std::unique_ptr<media::VideoTrackReader>> readers;
    std::vector<media::PacketPtr> packets;
    media::PacketPtr packet = media::makePacket();
    auto drain = [&]() -> bool {
        for (;;) {
            int rc = avcodec_receive_packet(encoder.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                fail("encoding failed: " + media::errorText(rc));
                return false;
            }
            packets.emplace_back(av_packet_alloc());
            av_packet_move_ref(packets.back().get(), packet.get());
        }
    };
    // One picture serves the whole run: the encoder copies what it is given.
    FramePtr frame = allocateFrame(_plan.renderWidth, _plan.renderHeight);
    for (std::int64_t n = run.first; n < run.first + run.count; ++n) {
        if (stopping()) return false;
        if (frame && av_frame_make_writable(frame.get()) < 0) frame.reset();
        if (!frame) {
            fail("out of memory");
            return false;
        }
        // The runs are decoded side by side already: one thread per clip
        // read, and no frame threads holding pictures of their own.
        composeLayers(frame.get(), pictureLayers(n, readers, 1));
        frame->pts = n;
        runStepHook("encode");
        int rc = avcodec_send_frame(encoder.get(), frame.get());
        if (rc < 0) {
            fail("encoding failed: " + media::errorText(rc));
            return false;
        }
        if (!drain()) return false;
    }
    avcodec_send_frame(encoder.get(), nullptr);
    if (!drain()) return false;
    for (const auto& [id, reader] : readers) {
        if (!reader->lastError().empty()) {
            fail(reader->lastError());
            return false;
        }
    }
    std::lock_guard lock(_mutex);
    run.packets = std::move(packets);
    run.done = true;
    _changed.notify_all();
    return true;
}

void ExportRun::encodeRuns(const media::MovieWriter& writer, int threads) {
    // Runs are taken in order and at most a few ahead of the writer, so the
    // packets waiting in memory stay few however long the movie.
    const std::size_t ahead = 2 * std::max<std::size_t>(1, std::thread::hardware_concurrency() / std::size_t(threads));
    for (;;) {
        EncodedRun* run = nullptr;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock,
                          [&] { return stopping() || _nextRun >= _runs.size() || _nextRun < _runsWritten + ahead; });
            if (stopping() || _nextRun >= _runs.size()) return;
            run = &_runs[_nextRun++];
        }
        if (!encodeRun(writer, threads, *run)) return;
    }
}

void ExportRun::produce() {
    const double frameSeconds = _plan.frameDuration.seconds();
    for (std::int64_t n = 0; n < _plan.frameCount && !stopping(); ++n) {
        if (_copied[std::size_t(n)]) continue;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [&] { return stopping() || n - _nextToWrite < std::int64_t(_maxInFlight); });
            if (stopping()) return;
        }
        auto job = std::make_shared<Job>();
        job->index = n;
        job->time = double(n) * frameSeconds;
        job->layers = pictureLayers(n, _readers);
        std::lock_guard lock(_mutex);
        _inFlight[n] = job;
        _todo.push_back(job);
        _changed.notify_all();
    }
}

FramePtr ExportRun::takeFrame() {
    FramePtr frame;
    {
        std::lock_guard lock(_framesMutex);
        if (!_freeFrames.empty()) {
            frame = std::move(_freeFrames.back());
            _freeFrames.pop_back();
        }
    }
    // The encoder may still hold a reference; then the frame gets new memory.
    if (frame && av_frame_make_writable(frame.get()) == 0) return frame;
    return allocateFrame(_plan.renderWidth, _plan.renderHeight);
}

void ExportRun::giveBack(FramePtr frame) {
    if (!frame || frame->width != _plan.renderWidth || frame->height != _plan.renderHeight) return;
    std::lock_guard lock(_framesMutex);
    if (_freeFrames.size() < _maxInFlight) _freeFrames.push_back(std::move(frame));
}

void ExportRun::renderOne(Job& job, SwsContext*& scaler) {
    runStepHook("draw");
    FramePtr frame = takeFrame();
    if (!frame) {
        fail("out of memory");
        return;
    }
    if (!_plan.scenes.empty()) {
        // The composed video becomes the video layer's picture.
        FramePtr composed;
        const AVFrame* video = nullptr;
        if (job.layers.size() == 1 && job.layers[0].opacity >= 1.0f) {
            video = job.layers[0].picture.get();
        } else if (!job.layers.empty()) {
            composed = allocateFrame(_plan.renderWidth, _plan.renderHeight);
            if (!composed) {
                fail("out of memory");
                return;
            }
            composeLayers(composed.get(), job.layers);
            video = composed.get();
        }
        ConstYuvFrame videoView;
        if (video) videoView = viewOf<ConstYuvFrame>(video);
        if (!drawScenes(job, frame.get(), video ? &videoView : nullptr)) return;
    } else {
        composeLayers(frame.get(), job.layers);
    }
    job.layers.clear();
    if (_plan.outputWidth != _plan.renderWidth || _plan.outputHeight != _plan.renderHeight) {
        FramePtr scaled = allocateFrame(_plan.outputWidth, _plan.outputHeight);
        scaler =
            sws_getCachedContext(scaler, _plan.renderWidth, _plan.renderHeight, AV_PIX_FMT_YUV420P, _plan.outputWidth,
                                 _plan.outputHeight, AV_PIX_FMT_YUV420P, SWS_AREA, nullptr, nullptr, nullptr);
        if (!scaled || !scaler) {
            fail("cannot scale the picture to the preset's size");
            return;
        }
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);
        giveBack(std::move(frame));
        frame = std::move(scaled);
    }
    job.output = std::move(frame);
}

bool ExportRun::drawScenes(const Job& job, AVFrame* frame, const ConstYuvFrame* video) {
    const MediaTime time = MediaTime::make(job.index * _plan.frameDuration.value, _plan.frameDuration.timescale);
    std::vector<std::pair<const DrawnScene*, float>> shown;  // bottom first
    for (const DrawnScene& scene : _plan.scenes) {
        if (scene.range && !scene.range->containsTime(time)) continue;
        const float opacity = float(std::clamp(scene.opacity.valueAt(job.time), 0.0, 1.0));
        if (opacity > 0) shown.emplace_back(&scene, opacity);
    }
    // One scene in full: drawn straight into the frame (the common case).
    if (shown.size() == 1 && shown.front().second >= 1.0f) {
        shown.front().first->renderer->render(job.time + shown.front().first->timeOffset, viewOf<YuvFrame>(frame),
                                              video);
        return true;
    }
    // A cross-fade: each scene on a frame of its own, laid over the ones below.
    fillBlack(frame);
    for (const auto& [scene, opacity] : shown) {
        FramePtr picture = takeFrame();
        if (!picture) {
            fail("out of memory");
            return false;
        }
        scene->renderer->render(job.time + scene->timeOffset, viewOf<YuvFrame>(picture.get()), video);
        blendOver(frame, picture.get(), opacity);
        giveBack(std::move(picture));
    }
    return true;
}

void ExportRun::renderJobs() {
    SwsContext* scaler = nullptr;
    // Freed also when drawing throws.
    struct ScalerRelease {
        SwsContext*& scaler;
        ~ScalerRelease() { sws_freeContext(scaler); }
    } release{scaler};
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [&] { return stopping() || !_todo.empty() || _nextToWrite >= _plan.frameCount; });
            if (stopping() || _todo.empty()) break;
            job = _todo.front();
            _todo.pop_front();
        }
        renderOne(*job, scaler);
        std::lock_guard lock(_mutex);
        job->done = true;
        _changed.notify_all();
    }
}

void ExportRun::stopAndJoin(std::thread& producer, std::vector<std::thread>& workers) {
    {
        std::lock_guard lock(_mutex);
        if (_nextToWrite < _plan.frameCount) _stop = true;
        _changed.notify_all();
    }
    if (producer.joinable()) producer.join();
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
}

bool ExportRun::write(int descriptor, const std::string& name, std::string& error, int& errorNumber) {
    media::MovieWriter writer;
    const bool written = writeWith(writer, descriptor, name, error);
    if (!written) errorNumber = writer.errorNumber();
    return written;
}

bool ExportRun::writeWith(media::MovieWriter& writer, int descriptor, const std::string& name, std::string& error) {
    StageTimer timer;
    // Instructions and the tracks they show.
    std::vector<std::int32_t> shown;
    if (_plan.videoComposition) {
        for (const auto& instruction : _plan.videoComposition->instructions()) {
            if (!instruction) continue;
            Instruction copy{instruction->timeRange(), {}};
            for (const auto& layer : instruction->layerInstructions()) {
                if (!layer) continue;
                copy.layers.emplace_back(layer->trackID(), layer->opacityTimeline());
                shown.push_back(layer->trackID());
            }
            _instructions.push_back(std::move(copy));
        }
    } else if (!_plan.videoTracks.empty()) {
        shown.push_back(_plan.videoTracks.front().trackID);
    }
    for (const auto& track : _plan.videoTracks) {
        if (std::find(shown.begin(), shown.end(), track.trackID) == shown.end()) continue;
        _readers[track.trackID] =
            std::make_unique<media::VideoTrackReader>(track.segments, _plan.renderWidth, _plan.renderHeight);
    }
    std::vector<std::unique_ptr<media::AudioTrackReader>> audio;
    for (const auto& track : _plan.audioTracks) {
        RampTimeline volume;
        if (_plan.audioMix) {
            for (const auto& parameters : _plan.audioMix->inputParameters()) {
                if (parameters && parameters->trackID() == track.trackID) volume = parameters->volumeTimeline();
            }
        }
        audio.push_back(std::make_unique<media::AudioTrackReader>(track.segments, kSampleRate, std::move(volume)));
    }

    media::MovieSettings settings;
    settings.width = _plan.outputWidth;
    settings.height = _plan.outputHeight;
    settings.frameDuration = {int(_plan.frameDuration.value), _plan.frameDuration.timescale};
    settings.audio = !audio.empty();
    settings.sampleRate = kSampleRate;
    settings.faststart = _plan.faststart;
    settings.encoderThreads = _plan.encoderThreads;
    if (!writer.open(descriptor, name, settings, error)) return false;
    planCopies(writer);
    planEncodedRuns();
    std::size_t nextCopy = 0, nextRun = 0;
    timer.mark("prepare");

    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    // Enough pictures ahead to keep the encoder fed; each is 3 MB at 1080p.
    _maxInFlight = std::size_t(cores);
    std::thread producer;
    std::vector<std::thread> workers;
    // However the frames end (an exception on this thread too), the threads
    // are stopped and joined first: a thread still joinable when it is
    // destroyed ends the process.
    struct Joiner {
        ExportRun& run;
        std::thread& producer;
        std::vector<std::thread>& workers;
        ~Joiner() { run.stopAndJoin(producer, workers); }
    } joiner{*this, producer, workers};
    if (_runs.empty()) {
        producer = std::thread([this] {
            platform::SetCurrentThreadName("export-frames");
            guarded([this] { produce(); });
        });
        // The encoder keeps most cores busy; a third of them draw (a 1080p frame
        // takes a core about 17 ms, so two already outpace x264 "veryfast").
        for (unsigned i = 0; i < std::max(2u, cores / 3); ++i)
            workers.emplace_back([this] {
                platform::SetCurrentThreadName("export-draw");
                guarded([this] { renderJobs(); });
            });
    } else {
        // A few encoders of two or three threads each: each draws its run's
        // frames (two decoded clips blended) and encodes them. Each holds
        // some twenty pictures of its own, so there are no more than three.
        const unsigned encoders = std::clamp<unsigned>(unsigned(_runs.size()), 1u, std::clamp(cores / 2, 1u, 3u));
        const int threads = int(std::max(1u, cores / encoders));
        for (unsigned i = 0; i < encoders; ++i)
            workers.emplace_back([this, &writer, threads] {
                // The encoder's own threads are made from this one and take its name.
                platform::SetCurrentThreadName("export-encode");
                guarded([this, &writer, threads] { encodeRuns(writer, threads); });
            });
    }

    const std::int64_t totalSamples = media::sampleIndex(_plan.duration, kSampleRate);
    std::int64_t samplesWritten = 0;
    std::vector<float> mix;
    auto writeAudioUpTo = [&](std::int64_t upto) {
        if (audio.empty()) return;
        upto = std::min(upto, totalSamples);
        while (samplesWritten < upto) {
            int count = int(std::min<std::int64_t>(upto - samplesWritten, 8192));
            mix.assign(std::size_t(count) * 2, 0.0f);
            for (auto& reader : audio) reader->mixInto(mix.data(), samplesWritten, count);
            for (float& s : mix) s = std::clamp(s, -1.0f, 1.0f);
            std::string message;
            if (!writer.writeAudio(mix.data(), count, message)) {
                fail(message);
                return;
            }
            samplesWritten += count;
        }
    };

    // Frames up to n are in the movie: the sound up to their end follows.
    auto written = [&](std::int64_t n) {
        writeAudioUpTo(media::sampleIndex(
            MediaTime::make((n + 1) * _plan.frameDuration.value, _plan.frameDuration.timescale), kSampleRate));
        _progress = float(n + 1) / float(_plan.frameCount);
        std::lock_guard lock(_mutex);
        _nextToWrite = n + 1;
        _changed.notify_all();
    };
    for (std::int64_t n = 0; n < _plan.frameCount; ++n) {
        if (nextCopy < _copies.size() && _copies[nextCopy].first == n) {
            const CopyRun& copy = _copies[nextCopy++];
            std::string message;
            if (stopping() || !copy.source->copy(copy.sourceFirst, copy.sourceFirst + copy.count, n, writer, message)) {
                fail(message.empty() ? "the export was stopped" : message);
                break;
            }
            n += copy.count - 1;
            written(n);
            continue;
        }
        if (nextRun < _runs.size() && _runs[nextRun].first == n) {
            EncodedRun& run = _runs[nextRun++];
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [&] { return stopping() || run.done; });
                if (stopping()) break;
            }
            std::string message;
            for (const auto& packet : run.packets) {
                if (!writer.copyVideoPacket(packet.get(), packet->pts, packet->dts, message)) break;
            }
            if (!message.empty()) {
                fail(message);
                break;
            }
            run.packets.clear();
            n += run.count - 1;
            {
                std::lock_guard lock(_mutex);
                ++_runsWritten;
            }
            written(n);
            continue;
        }
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [&] {
                auto it = _inFlight.find(n);
                return stopping() || (it != _inFlight.end() && it->second->done);
            });
            if (stopping()) break;
            job = _inFlight[n];
            _inFlight.erase(n);
        }
        if (!job->output) {
            fail("a frame could not be drawn");
            break;
        }
        std::string message;
        runStepHook("encode");
        if (!writer.writeVideo(job->output.get(), message)) {
            fail(message);
            break;
        }
        giveBack(std::move(job->output));
        written(n);
    }
    stopAndJoin(producer, workers);
    if (!_stop && !_cancelled) writeAudioUpTo(totalSamples);
    {
        std::lock_guard lock(_mutex);
        if (_cancelled) {
            error = "the export was cancelled";
            return false;
        }
        if (_stop) {
            error = _error.empty() ? "the export was stopped" : _error;
            return false;
        }
    }
    timer.mark("frames");
    for (const auto& [id, reader] : _readers) {
        if (!reader->lastError().empty()) {
            error = reader->lastError();
            return false;
        }
    }
    for (const auto& reader : audio) {
        if (!reader->lastError().empty()) {
            error = reader->lastError();
            return false;
        }
    }
    const bool finished = writer.finish(error);
    timer.mark("finish");
    return finished;
}

}  // namespace

void ExportSession::run(std::function<void()> completionHandler) {
    ExportPlan plan;
    std::string fileType;
    std::string error;
    {
        std::lock_guard lock(_mutex);
        _status = ExportSessionStatus::Exporting;
        plan.target = _outputPath;
        plan.videoComposition = _videoComposition;
        plan.audioMix = _audioMix;
        plan.faststart = _optimizeForNetworkUse;
        plan.encoderThreads = _encoderThreads;
        fileType = _fileType;
        if (_scenes) plan.scenes = std::move(*_scenes);
        _scenes.reset();
        error = _sceneError;
    }
    int errorNumber = 0;
    auto prepare = [&]() -> bool {
        if (!error.empty()) return false;
        if (plan.target.empty()) return error = "no output file was given", false;
        if (fileType != kFileTypeMPEG4) return error = "only MPEG-4 movies can be written", false;
        plan.duration = _asset->duration();
        if (!plan.duration.isValid() || plan.duration.value <= 0)
            return error = "the asset has no media to export", false;
        plan.videoTracks = planTracks(*_asset, MediaType::Video);
        plan.audioTracks = planTracks(*_asset, MediaType::Audio);
        plan.frameDuration = plan.videoComposition ? plan.videoComposition->frameDuration() : MediaTime::make(1, 30);
        if (!plan.frameDuration.isValid() || plan.frameDuration.value <= 0 ||
            plan.frameDuration.value > std::numeric_limits<int>::max()) {
            return error = "invalid frame duration", false;
        }
        SizeF render;
        if (plan.videoComposition) {
            render = plan.videoComposition->renderSize();
        } else if (!plan.videoTracks.empty()) {
            render = plan.videoTracks.front().naturalSize;
        } else {
            return error = "the asset has no video track", false;
        }
        if (!(render.width >= 2 && render.height >= 2 && render.width <= 8192 && render.height <= 8192)) {
            return error = "invalid render size", false;
        }
        // H.264 4:2:0 needs even sizes.
        plan.renderWidth = int(std::lround(render.width)) & ~1;
        plan.renderHeight = int(std::lround(render.height)) & ~1;
        double boxWidth = _presetName == kAssetExportPreset1280x720 ? 1280 : 1920;
        double boxHeight = _presetName == kAssetExportPreset1280x720 ? 720 : 1080;
        double fit = std::min({1.0, boxWidth / plan.renderWidth, boxHeight / plan.renderHeight});
        plan.outputWidth = std::max(2, int(std::lround(plan.renderWidth * fit)) & ~1);
        plan.outputHeight = std::max(2, int(std::lround(plan.renderHeight * fit)) & ~1);
        // ceil(duration / frame duration), exactly.
        __int128 num = static_cast<__int128>(plan.duration.value) * plan.frameDuration.timescale;
        __int128 den = static_cast<__int128>(plan.duration.timescale) * plan.frameDuration.value;
        plan.frameCount = static_cast<std::int64_t>((num + den - 1) / den);
        return true;
    };

    bool ok = false;
    try {
        ok = prepare();
    } catch (...) {
        error = exportFailure(std::current_exception());
    }
    if (ok) {
        // The file the movie is written into is set up inside the guard too:
        // a folder that cannot be listed or memory running out there fails
        // the export like any other step.
        std::optional<media::PartialMovieFile> partial;
        try {
            runStepHook("partial");
            partial.emplace(plan.target);
            if (!partial->ready()) {
                ok = false;
                error = partial->error();
                errorNumber = partial->errorNumber();
            } else {
                ExportRun exportRun(plan, _cancelled, _progress);
                // The run holds the drawn pictures; they go with it.
                plan.scenes.clear();
                // cancelExport() wakes this run; unregistered before the run goes,
                // also when writing throws.
                struct Registration {
                    ExportSession& session;
                    Registration(ExportSession& s, std::function<void()> interrupt) : session(s) {
                        std::lock_guard lock(session._mutex);
                        session._interruptRun = std::move(interrupt);
                    }
                    ~Registration() {
                        std::lock_guard lock(session._mutex);
                        session._interruptRun = nullptr;
                    }
                } registration(*this, [&exportRun] { exportRun.interrupt(); });
                ok = exportRun.write(partial->descriptor(), plan.target.string(), error, errorNumber);
                // Only a whole movie replaces what was at the target; anything
                // else goes with the partial file.
                if (ok) ok = partial->complete(error, errorNumber);
            }
        } catch (...) {
            // Memory running out while the file is set up or frames are drawn
            // or encoded, say: the export fails like any other instead of
            // ending the process.
            ok = false;
            error = exportFailure(std::current_exception());
        }
    }
    {
        std::lock_guard lock(_mutex);
        if (ok) {
            _status = ExportSessionStatus::Completed;
            _progress = 1;
        } else {
            _status = _cancelled ? ExportSessionStatus::Cancelled : ExportSessionStatus::Failed;
            _error = error;
            _errorNumber = _cancelled ? 0 : errorNumber;
        }
    }
    try {
        if (completionHandler) completionHandler();
    } catch (...) {
        // The handler's own failure is its caller's to report; this thread
        // only must not take the process with it.
        Log("ERROR: an export's completion failed: " + exportFailure(std::current_exception()));
    }
    std::lock_guard lock(_mutex);
    _handlerDone = true;
    _finished.notify_all();
}

}  // namespace platform
