// Measures one Ken Burns clip (a 24-megapixel picture panned and zoomed over
// a blank video, 1920x1080 at 30 fps) made by our export against the same
// clip made by ffmpeg's zoompan filter, and against x264 alone encoding the
// same number of frames at the same settings. Also reports motion jitter: the
// mean absolute second difference of a tracked bright dot, in px/frame^2.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/animation/AnimationGroup.h"
#include "platform/animation/BasicAnimation.h"
#include "platform/animation/KeyframeAnimation.h"
#include "platform/media/ExportSession.h"
#include "platform/media/MutableComposition.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Returns the shell's exit status; the callers here do not check it.
int sh(const std::string& command) { return std::system(command.c_str()); }

// 6000 by 4000 is 24 megapixels, so one RGBA copy of the picture takes 96,000,000 bytes.
constexpr int kW = 6000, kH = 4000;
constexpr int kDotX = 3000, kDotY = 2000;  // a bright dot the jitter measure follows

// Fills the picture row by row in RGBA with full alpha. Each background channel stays at or below
// 96 (red at most 40+40+16, green 40+40+10, blue 60+15), and only the disc around the dot is
// white.
Image makePicture() {
    std::vector<std::uint8_t> rgba(std::size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * kW + x) * 4];
            // Soft colour gradients with fine texture, dark enough for the dot to stand out.
            p[0] = std::uint8_t(40 + 40 * std::sin(x * 0.002) + ((x * 7 + y * 13) % 17));
            p[1] = std::uint8_t(40 + 40 * std::cos(y * 0.003) + ((x * 3 + y * 5) % 11));
            p[2] = std::uint8_t(60 + ((x ^ y) & 15));
            p[3] = 255;
            // Pixels strictly within 30 of the centre turn white, a disc about 60 pixels across on
            // the 6000-pixel picture.
            double dx = x - kDotX, dy = y - kDotY;
            if (dx * dx + dy * dy < 30 * 30) p[0] = p[1] = p[2] = 255;
        }
    }
    // The stride is the row width in bytes, 6000 × 4 = 24000, with no padding.
    return Image(kW, kH, std::size_t(kW) * 4, std::move(rgba));
}

// Mean absolute second difference of the dot's centroid over the frames.
double jitter(const std::string& movie) {
    // Decodes every frame of the movie to 8-bit gray, one byte per pixel, in a side file that is
    // removed once read.
    std::string raw = movie + ".gray";
    sh("ffmpeg -nostdin -loglevel error -y -i '" + movie + "' -f rawvideo -pix_fmt gray '" + raw + "'");
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> frame(1920 * 1080);
    std::vector<double> xs, ys;
    // Reads whole 1920x1080 frames until the stream ends; a short final read stops the loop, so a
    // partial frame is never measured.
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < 1080; ++y) {
            for (int x = 0; x < 1920; ++x) {
                // The texture stays below 110; the dot's anti-aliased rim counts in proportion.
                double v = frame[std::size_t(y) * 1920 + x] - 110.0;
                if (v <= 0) continue;
                sum += v;
                sx += v * x;
                sy += v * y;
            }
        }
        // A frame with no pixel above the threshold adds no centroid, so its neighbours are
        // treated as adjacent frames.
        if (sum > 0) {
            xs.push_back(sx / sum);
            ys.push_back(sy / sum);
        }
    }
    fs::remove(raw);
    double total = 0;
    std::size_t n = 0;
    // Second difference over three consecutive centroids: a dot moving at constant speed gives 0.
    // For example x of 10, 12, 14 gives 14 - 24 + 10 = 0, while 10, 12, 15 gives 1.
    for (std::size_t i = 2; i < xs.size(); ++i, ++n) {
        total += std::hypot(xs[i] - 2 * xs[i - 1] + xs[i - 2], ys[i] - 2 * ys[i - 1] + ys[i - 2]);
    }
    // With fewer than three centroids there is no second difference, and the result is -1, which
    // the report prints as it is.
    return n ? total / n : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Clip length in seconds from the first argument, default 8, giving 240 frames at 30 fps; atoi
    // turns a non-number into 0.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
    const int frames = seconds * 30;
    const double zoom = 2.0;
    // The process id keeps concurrent runs in separate folders; the whole folder is removed at the
    // end of a run that gets that far.
    fs::path folder = fs::temp_directory_path() / ("pellovani-media-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::string blank = (folder / "blank.mp4").string();
    // A small black clip of the requested length gives the composition a video track to span; the
    // layers drawn over it supply the picture.
    sh("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=320x180:r=30:d=" + std::to_string(seconds) +
       " -c:v libx264 -pix_fmt yuv420p '" + blank + "'");

    std::printf("making a %dx%d picture...\n", kW, kH);
    Image picture = makePicture();

    // Ours: fit the picture into the frame, zoom about the centre while panning.
    double t0 = now();
    // Timing starts before the composition is built, so oursTime includes setting up the layers
    // and animations as well as rendering and encoding.
    auto composition = MutableComposition::composition();
    auto blankAsset = Asset::assetWithURL(blank);
    auto track = composition->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
    const MediaTime length = MediaTime::make(seconds, 1);
    track->insertTimeRange({MediaTime::zero(), length}, blankAsset->tracksWithMediaType(MediaType::Video)[0],
                           MediaTime::zero());
    auto parent = Layer::layer();
    parent->setFrame({0, 0, 1920, 1080});
    auto videoLayer = Layer::layer();
    videoLayer->setFrame({0, 0, 1920, 1080});
    // The video layer sits inside the parent, and the image layer is added to the video layer
    // further down. The animation tool renders the parent tree, with the source frames in the
    // video layer.
    parent->addSublayer(videoLayer);
    auto imageLayer = Layer::layer();
    imageLayer->setFrame({0, 0, 1920, 1080});
    imageLayer->setContents(picture);
    // Aspect fit keeps the 3:2 picture undistorted inside 16:9. It is scaled by 0.27 to 1620x1080,
    // filling the height with 150-pixel bars at each side until the zoom widens it.
    imageLayer->setContentsGravity(kGravityResizeAspect);
    BezierPath path;
    path.moveTo({0, 0});
    path.lineTo({-150, 80});
    auto move = KeyframeAnimation::animationWithKeyPath("position");
    move->setPath(path);
    // Additive, so the path's offsets from (0,0) to (-150,80) are added to the layer's position
    // rather than replacing it.
    move->setAdditive(true);
    move->setDuration(seconds);
    move->setBeginTime(kAnimationBeginTimeAtZero);
    // Kept after its duration rather than removed, like the scale and the group below.
    move->setRemovedOnCompletion(false);
    auto scale = BasicAnimation::animationWithKeyPath("transform");
    scale->setValueFunction(std::string(kValueFunctionScale));
    scale->setFromValue({1, 1, 1});
    // The scale runs from 1 to 2 over the clip and is added to the layer's transform; at 2 the
    // fitted picture is 3240 wide and covers the frame.
    scale->setToValue({zoom, zoom, zoom});
    scale->setAdditive(true);
    scale->setDuration(seconds);
    scale->setBeginTime(kAnimationBeginTimeAtZero);
    scale->setRemovedOnCompletion(false);
    auto group = AnimationGroup::animation();
    group->setAnimations({move, scale});
    group->setDuration(seconds);
    group->setBeginTime(kAnimationBeginTimeAtZero);
    group->setRemovedOnCompletion(false);
    imageLayer->addAnimation(group, "KenBurns");
    videoLayer->addSublayer(imageLayer);
    auto instruction = VideoCompositionInstruction::videoCompositionInstruction();
    instruction->setTimeRange({MediaTime::zero(), length});
    auto videoComposition = MutableVideoComposition::videoComposition();
    videoComposition->setRenderSize({1920, 1080});
    videoComposition->setFrameDuration(MediaTime::make(1, 30));
    videoComposition->setInstructions({instruction});
    videoComposition->setAnimationTool(
        VideoCompositionCoreAnimationTool::videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(videoLayer,
                                                                                                           parent));
    auto session = ExportSession::initWithAsset(composition, kAssetExportPreset1920x1080);
    std::string ours = (folder / "ours.mp4").string();
    session->setOutputURL(ours);
    session->setVideoComposition(videoComposition);
    session->setShouldOptimizeForNetworkUse(true);
    session->exportAsynchronously(nullptr);
    // Blocks until the asynchronous export ends, since no completion handler is passed.
    session->waitUntilCompleted();
    double oursTime = now() - t0;
    // A failed export ends the run before the merge, peer and jitter steps, and leaves the folder
    // in place.
    if (session->status() != ExportSessionStatus::Completed) {
        std::printf("our export failed: %s\n", session->error().c_str());
        return 1;
    }

    // The merge of three such clips with one-second cross-fades: only the fades
    // are encoded again, the rest of each clip is copied.
    double tm = now();
    auto movie = MutableComposition::composition();
    std::vector<VideoCompositionLayerInstructionPtr> fades;
    MediaTime at = MediaTime::zero();
    // Each of the three clips is the same file on its own track, overlapping the previous one by a
    // second. With 8-second clips, clip 0 starts at 0 s and fades over 7–8 s. Clip 1 starts at 7 s
    // and fades over 14–15 s. Clip 2 starts at 14 s and fades over 21–22 s, so the movie lasts 22
    // s.
    for (int i = 0; i < 3; ++i) {
        auto clip = Asset::assetWithURL(ours);
        auto clipTrack = movie->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
        clipTrack->insertTimeRange({MediaTime::zero(), clip->duration()},
                                   clip->tracksWithMediaType(MediaType::Video)[0], at);
        at = at + (clip->duration() - MediaTime::make(1, 1));
        auto fade = VideoCompositionLayerInstruction::videoCompositionLayerInstructionWithAssetTrack(clipTrack);
        // Opacity falls from 1 to 0 over the second that starts where the next clip begins, which
        // makes the cross-fade.
        fade->setOpacityRampFromStartOpacity(1, 0, {at, MediaTime::make(1, 1)});
        fades.push_back(fade);
    }
    auto mergeInstruction = VideoCompositionInstruction::videoCompositionInstruction();
    mergeInstruction->setTimeRange({MediaTime::zero(), movie->duration()});
    mergeInstruction->setLayerInstructions(fades);
    auto mergeComposition = MutableVideoComposition::videoComposition();
    mergeComposition->setRenderSize({1920, 1080});
    mergeComposition->setInstructions({mergeInstruction});
    auto merge = ExportSession::initWithAsset(movie, kAssetExportPreset1920x1080);
    merge->setOutputURL((folder / "merged.mp4").string());
    merge->setVideoComposition(mergeComposition);
    merge->setShouldOptimizeForNetworkUse(true);
    merge->exportAsynchronously(nullptr);
    merge->waitUntilCompleted();
    double mergeTime = now() - tm;
    // Duration of the merged composition, 22 s with the default length, printed beside the merge
    // time.
    const double mergeSeconds = movie->duration().seconds();

    // The peer: the same picture as a JPEG through zoompan (which moves in whole pixels).
    std::string raw = (folder / "picture.rgba").string(), jpeg = (folder / "picture.jpg").string();
    {
        std::ofstream out(raw, std::ios::binary);
        // Writes the raw RGBA pixels, stride × height = 24000 × 4000 bytes, so ffmpeg can read
        // them as rawvideo and save a JPEG at quality scale 2.
        out.write(reinterpret_cast<const char*>(picture.pixels()), std::streamsize(picture.stride() * kH));
    }
    sh("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(kW) + "x" +
       std::to_string(kH) + " -i '" + raw + "' -q:v 2 '" + jpeg + "'");
    fs::remove(raw);
    std::string peer = (folder / "peer.mp4").string();
    char filter[512];
    // Zoom grows from 1 by zoom − 1 over the frames while the crop drifts. With the defaults, x
    // grows by 150 × 6000 / 1920 / 2 = 234.375 and y falls by 80 × 6000 / 1920 / 2 = 125 input
    // pixels over the 240 frames.
    std::snprintf(filter, sizeof filter,
                  "zoompan=z='1+%g*on/%d':x='iw/2-(iw/zoom/2)+%g*on/%d':y='ih/2-(ih/zoom/2)-%g*on/%d'"
                  ":d=%d:s=1920x1080:fps=30",
                  zoom - 1, frames, 150.0 * kW / 1920 / 2, frames, 80.0 * kW / 1920 / 2, frames, frames);
    // Timing starts after the JPEG exists, so the peer's time covers decoding the JPEG, zoompan
    // and encoding.
    double t1 = now();
    sh("ffmpeg -nostdin -loglevel error -y -i '" + jpeg + "' -vf \"" + filter + "\" -frames:v " +
       std::to_string(frames) + " -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -movflags +faststart '" +
       peer + "'");
    double peerTime = now() - t1;

    // The limit: x264 alone on the same frames (our clip, decoded as raw
    // frames first so that only the encoding is timed).
    std::string frames420 = (folder / "frames.yuv").string();
    // Decodes our clip to raw YUV 4:2:0 before the timer starts: 1920 × 1080 × 1.5 = 3,110,400
    // bytes a frame, about 746 MB for 240 frames.
    sh("ffmpeg -nostdin -loglevel error -y -i '" + ours + "' -f rawvideo -pix_fmt yuv420p '" + frames420 + "'");
    double t2 = now();
    sh("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 1920x1080 -r 30 -i '" + frames420 +
       "' -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p '" + (folder / "x264.mp4").string() + "'");
    double x264Time = now() - t2;
    fs::remove(frames420);

    // RUSAGE_SELF counts only this process, so the ffmpeg children's memory is not in the peak;
    // ru_maxrss is in kilobytes on Linux, hence the division by 1024.
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::printf("clip of %d frames at 1920x1080 from a %dx%d picture\n", frames, kW, kH);
    std::printf("  ours (render + encode)   %6.2f s\n", oursTime);
    std::printf("  ffmpeg zoompan peer      %6.2f s   ratio ours/peer %.2f\n", peerTime, oursTime / peerTime);
    std::printf("  x264 alone (limit)       %6.2f s   ratio ours/limit %.2f\n", x264Time, oursTime / x264Time);
    std::printf("  merge of 3 clips (%.0f s) %6.2f s   (%s)\n", mergeSeconds, mergeTime,
                merge->status() == ExportSessionStatus::Completed ? "completed" : merge->error().c_str());
    // Both jitter calls decode a movie again, so they must run before the folder is removed.
    std::printf("  jitter ours %.4f px/frame^2, peer %.4f px/frame^2\n", jitter(ours), jitter(peer));
    std::printf("  peak resident memory %ld MB\n", usage.ru_maxrss / 1024);
    fs::remove_all(folder);
    return 0;
}
