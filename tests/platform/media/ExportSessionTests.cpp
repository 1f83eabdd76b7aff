#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include "MediaTestSupport.h"
#include "platform/animation/BasicAnimation.h"
#include "platform/animation/KeyframeAnimation.h"
#include "platform/media/ExportSession.h"
#include "platform/media/MutableComposition.h"
#include "support/FuseFolder.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

MediaTime S(double seconds) { return MediaTime::makeWithSeconds(seconds, 600); }

struct Outcome {
    ExportSessionStatus status;
    std::string error;
    int completions;
    bool completedOnOtherThread;
};

Outcome exportAndWait(const ExportSessionPtr& session, const std::string& target,
                      const std::function<void()>& afterStart = nullptr) {
    session->setOutputURL(target);
    session->setOutputFileType(kFileTypeMPEG4);
    session->setShouldOptimizeForNetworkUse(true);
    auto completions = std::make_shared<std::atomic<int>>(0);
    auto otherThread = std::make_shared<std::atomic<bool>>(false);
    auto caller = std::this_thread::get_id();
    session->exportAsynchronously([=] {
        ++*completions;
        *otherThread = std::this_thread::get_id() != caller;
    });
    if (afterStart) afterStart();
    session->waitUntilCompleted();
    return {session->status(), session->error(), completions->load(), otherThread->load()};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find("partial") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Clips laid like the slideshow's merge: each on its own track, starting one
// second before the previous one ends and fading out over its last second.
struct CrossFade {
    MutableCompositionPtr composition = MutableComposition::composition();
    MutableVideoCompositionPtr videoComposition = MutableVideoComposition::videoComposition();
};

CrossFade crossFade(const std::vector<std::string>& clips, SizeF renderSize) {
    CrossFade result;
    std::vector<VideoCompositionLayerInstructionPtr> layers;
    MediaTime t = MediaTime::zero();
    for (const auto& clip : clips) {
        auto asset = Asset::assetWithURL(clip);
        auto video = asset->tracksWithMediaType(MediaType::Video);
        EXPECT_EQ(video.size(), 1u) << clip;
        if (video.empty()) continue;
        auto track = result.composition->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
        EXPECT_TRUE(track->insertTimeRange({MediaTime::zero(), asset->duration()}, video[0], t));
        t = t + (asset->duration() - MediaTime::make(1, 1));
        auto layer = VideoCompositionLayerInstruction::videoCompositionLayerInstructionWithAssetTrack(track);
        layer->setOpacityRampFromStartOpacity(1.0, 0.0, {t, MediaTime::make(1, 1)});
        layers.push_back(layer);
    }
    auto instruction = VideoCompositionInstruction::videoCompositionInstruction();
    instruction->setTimeRange({MediaTime::zero(), result.composition->duration()});
    instruction->setLayerInstructions(layers);
    result.videoComposition->setRenderSize(renderSize);
    result.videoComposition->setFrameDuration(MediaTime::make(1, 30));
    result.videoComposition->setInstructions({instruction});
    return result;
}

// Clips made by our own export from 3 s test patterns, as the slideshow makes
// its clips, so that a merge of them copies their pictures; a clip whose
// export failed is reported and left out.
std::vector<std::string> exportedPatternClips(const std::string& folder, int count, int width, int height) {
    std::vector<std::string> clips;
    for (int i = 0; i < count; ++i) {
        const std::string pattern = folder + "/pattern" + std::to_string(i) + ".mp4";
        mediatest::makePatternClip(pattern, 3, width, height);
        const std::string clip = folder + "/clip" + std::to_string(i) + ".mp4";
        auto session = ExportSession::initWithAsset(Asset::assetWithURL(pattern), kAssetExportPreset1920x1080);
        const Outcome outcome = exportAndWait(session, clip);
        EXPECT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;
        if (outcome.status == ExportSessionStatus::Completed) clips.push_back(clip);
    }
    return clips;
}

// The merge the slideshow makes: red, green and blue clips of 3 s on their
// own tracks, each starting one second before the previous one ends and
// fading out over its last second, with a tone faded in and out under them.
class CrossFadeExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new std::string(mediatest::tempDir());
        const char* colours[] = {"red", "lime", "blue"};
        std::vector<std::string> clips;
        for (int i = 0; i < 3; ++i) {
            clips.push_back(*folder + "/clip" + std::to_string(i) + ".mp4");
            mediatest::makeColourClip(clips.back(), colours[i], 3, 320, 180);
        }
        CrossFade merge = crossFade(clips, {320, 180});
        auto composition = merge.composition;
        std::string tone = *folder + "/tone.m4a";
        mediatest::makeTone(tone, 440, 10);
        auto song = Asset::assetWithURL(tone);
        auto audioTrack = composition->addMutableTrackWithMediaType(MediaType::Audio, kInvalidPersistentTrackID);
        MediaTime seg = composition->duration();
        ASSERT_TRUE(audioTrack->insertTimeRange({MediaTime::zero(), seg},
                                                song->tracksWithMediaType(MediaType::Audio)[0], MediaTime::zero()));
        auto parameters = AudioMixInputParameters::audioMixInputParametersWithTrack(audioTrack);
        parameters->setVolumeRampFromStartVolume(0, 1, {S(0), S(2)});
        parameters->setVolumeRampFromStartVolume(1, 0, {S(5), S(2)});
        auto mix = MutableAudioMix::audioMix();
        mix->setInputParameters({parameters});

        auto session = ExportSession::initWithAsset(composition, kAssetExportPreset1920x1080);
        ASSERT_NE(session, nullptr);
        session->setVideoComposition(merge.videoComposition);
        session->setAudioMix(mix);
        movie = new std::string(*folder + "/movie.mp4");
        outcome = new Outcome(exportAndWait(session, *movie));
    }
    static void TearDownTestSuite() {
        fs::remove_all(*folder);
        delete folder;
        delete movie;
        delete outcome;
    }
    static std::string* folder;
    static std::string* movie;
    static Outcome* outcome;
};
std::string* CrossFadeExport::folder;
std::string* CrossFadeExport::movie;
Outcome* CrossFadeExport::outcome;

TEST_F(CrossFadeExport, CompletesOnceOnTheSessionThread) {
    EXPECT_EQ(outcome->status, ExportSessionStatus::Completed) << outcome->error;
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_TRUE(outcome->completedOnOtherThread);
    EXPECT_TRUE(leftovers(*folder).empty());
}

TEST_F(CrossFadeExport, StreamsAreH264HighAndAacStereo) {
    auto video = mediatest::probe(*movie, "v:0");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["width"], "320");
    EXPECT_EQ(video["height"], "180");
    EXPECT_EQ(video["r_frame_rate"], "30/1");
    EXPECT_EQ(video["time_base"], "1/30");
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["color_transfer"], "bt709");
    EXPECT_NEAR(std::stod(video["duration"]), 7.0, 1e-6);
    EXPECT_EQ(mediatest::countFrames(*movie), 210);
    auto audio = mediatest::probe(*movie, "a:0");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["channels"], "2");
    EXPECT_EQ(audio["sample_rate"], "44100");
    EXPECT_NEAR(std::stod(audio["duration"]), 7.0, 0.03);
}

TEST_F(CrossFadeExport, IndexComesBeforeTheMediaData) {
    auto boxes = mediatest::topLevelBoxes(*movie);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);
}

TEST_F(CrossFadeExport, CentreColourFollowsTheOpacityRamps) {
    auto frames = mediatest::decodeVideo(*movie, 32, 18);
    ASSERT_EQ(frames.count(), 210u);
    const std::array<double, 3> red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, black{0, 0, 0};
    auto mixOf = [](const std::array<double, 3>& top, double o, const std::array<double, 3>& below) {
        return std::array<double, 3>{top[0] * o + below[0] * (1 - o), top[1] * o + below[1] * (1 - o),
                                     top[2] * o + below[2] * (1 - o)};
    };
    struct Case {
        int frame;
        std::array<double, 3> rgb;
    } cases[] = {
        {15, red},
        {60, red},                     // 2.0 s: the first fade starts
        {69, mixOf(red, 0.7, green)},  // 2.3 s
        {75, mixOf(red, 0.5, green)},
        {90, green},                     // 3.0 s: the first clip is gone
        {135, mixOf(green, 0.5, blue)},  // 4.5 s
        {165, blue},
        {180, blue},  // 6.0 s: the last clip fades to black
        {195, mixOf(blue, 0.5, black)},
        {207, mixOf(blue, 0.1, black)},
    };
    for (const auto& c : cases) {
        const std::uint8_t* p = frames.pixel(std::size_t(c.frame), 16, 9);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(p[k], c.rgb[k], 10) << "frame " << c.frame << " channel " << k;
    }
}

TEST_F(CrossFadeExport, VolumeFollowsTheRampsSampleBySample) {
    auto samples = mediatest::decodeAudio(*movie);
    ASSERT_NEAR(samples.size() / 44100.0, 7.0, 0.03);
    // Full-scale sine from lavfi has amplitude 1/8; its RMS is that over sqrt 2.
    const double fullRms = 0.125 / std::sqrt(2.0);
    auto rmsAround = [&](double seconds) {
        std::size_t centre = std::size_t(seconds * 44100), half = 441;  // 20 ms window
        double sum = 0;
        for (std::size_t i = centre - half; i < centre + half; ++i) sum += double(samples[i]) * samples[i];
        return std::sqrt(sum / (2 * half));
    };
    struct Case {
        double at, gain;
    } cases[] = {{0.5, 0.25}, {1.0, 0.5}, {1.5, 0.75}, {3.0, 1.0}, {4.5, 1.0}, {5.5, 0.75}, {6.0, 0.5}, {6.8, 0.1}};
    for (const auto& c : cases) EXPECT_NEAR(rmsAround(c.at) / fullRms, c.gain, 0.04) << c.at << " s";
}

// Songs come as MP3 or AAC, mono or stereo, at 44.1 or 48 kHz; the movie's
// sound is always AAC stereo at 44.1 kHz at the right pitch and length.
TEST(ExportSession, SoundOfAnyRateAndLayoutBecomesStereoAt44100) {
    std::string folder = mediatest::tempDir();
    std::string clip = folder + "/clip.mp4";
    mediatest::makeColourClip(clip, "black", 3, 64, 36);
    struct Case {
        const char* name;
        int channels, rate, frequency;
    } cases[] = {{"mono48k.mp3", 1, 48000, 440}, {"stereo44k.mp3", 2, 44100, 1000}, {"mono48k.m4a", 1, 48000, 660}};
    for (const auto& c : cases) {
        std::string song = folder + "/" + c.name;
        mediatest::makeTone(song, c.frequency, 4, c.channels, c.rate);
        auto composition = MutableComposition::composition();
        auto video = composition->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
        auto clipAsset = Asset::assetWithURL(clip);
        ASSERT_TRUE(video->insertTimeRange({MediaTime::zero(), clipAsset->duration()},
                                           clipAsset->tracksWithMediaType(MediaType::Video)[0], MediaTime::zero()));
        auto songAsset = Asset::assetWithURL(song);
        ASSERT_EQ(songAsset->tracksWithMediaType(MediaType::Audio).size(), 1u) << c.name;
        auto sound = composition->addMutableTrackWithMediaType(MediaType::Audio, kInvalidPersistentTrackID);
        // Start 0.5 s into the song, so reading also seeks.
        ASSERT_TRUE(sound->insertTimeRange({S(0.5), S(3)}, songAsset->tracksWithMediaType(MediaType::Audio)[0],
                                           MediaTime::zero()));
        auto session = ExportSession::initWithAsset(composition, kAssetExportPreset1920x1080);
        std::string movie = folder + "/movie.mp4";
        Outcome outcome = exportAndWait(session, movie);
        ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << c.name << ": " << outcome.error;
        auto audio = mediatest::probe(movie, "a:0");
        EXPECT_EQ(audio["channels"], "2") << c.name;
        EXPECT_EQ(audio["sample_rate"], "44100") << c.name;
        EXPECT_NEAR(std::stod(audio["duration"]), 3.0, 0.03) << c.name;
        // Pitch: rising zero crossings over the middle second.
        auto samples = mediatest::decodeAudio(movie);
        ASSERT_GT(samples.size(), 2u * 44100) << c.name;
        int crossings = 0;
        for (std::size_t i = 44100; i < 2 * 44100; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
        EXPECT_NEAR(crossings, c.frequency, 2) << c.name;
    }
    fs::remove_all(folder);
}

// The clip the slideshow makes: a blank video under a layer tree whose image
// layer moves along a path; the image must be where the animation says, in
// every frame.
TEST(ExportSession, AnimationToolDrawsTheMovingLayerOverTheVideo) {
    std::string folder = mediatest::tempDir();
    std::string blank = folder + "/blank.mp4";
    mediatest::makeColourClip(blank, "black", 3, 64, 36);
    auto blankAsset = Asset::assetWithURL(blank);
    auto composition = MutableComposition::composition();
    auto track = composition->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
    const MediaTime length = MediaTime::make(2, 1);
    ASSERT_TRUE(track->insertTimeRange({MediaTime::zero(), length},
                                       blankAsset->tracksWithMediaType(MediaType::Video)[0], MediaTime::zero()));
    const double W = 320, H = 180;
    auto parent = Layer::layer();
    parent->setFrame({0, 0, W, H});
    auto videoLayer = Layer::layer();
    videoLayer->setFrame(parent->frame());
    parent->addSublayer(videoLayer);
    auto square = Layer::layer();
    square->setFrame({30, 80, 20, 20});  // centre (40, 90)
    std::vector<std::uint8_t> white(4 * 4 * 4, 255);
    square->setContents(Image(4, 4, 16, white));
    BezierPath path;
    path.moveTo({0, 0});
    path.lineTo({240, 45});
    auto move = KeyframeAnimation::animationWithKeyPath("position");
    move->setPath(path);
    move->setAdditive(true);
    move->setBeginTime(kAnimationBeginTimeAtZero);
    move->setDuration(2);
    move->setRemovedOnCompletion(false);
    square->addAnimation(move, "move");
    videoLayer->addSublayer(square);

    auto instruction = VideoCompositionInstruction::videoCompositionInstruction();
    instruction->setTimeRange({MediaTime::zero(), length});
    auto videoComposition = MutableVideoComposition::videoComposition();
    videoComposition->setRenderSize({W, H});
    videoComposition->setFrameDuration(MediaTime::make(1, 30));
    videoComposition->setInstructions({instruction});
    videoComposition->setAnimationTool(
        VideoCompositionCoreAnimationTool::videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(videoLayer,
                                                                                                           parent));
    auto session = ExportSession::initWithAsset(composition, kAssetExportPreset1280x720);
    session->setVideoComposition(videoComposition);
    std::string movie = folder + "/clip.mp4";
    Outcome outcome = exportAndWait(session, movie);
    ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;
    EXPECT_EQ(mediatest::probe(movie, "a:0").count("codec_name"), 0u) << "no audio track was given";

    auto frames = mediatest::decodeVideo(movie, int(W), int(H));
    ASSERT_EQ(frames.count(), 60u);
    for (int n : {0, 15, 30, 45, 59}) {
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < int(H); ++y) {
            for (int x = 0; x < int(W); ++x) {
                double v = std::max(0.0, frames.pixel(std::size_t(n), x, y)[1] - 16.0);
                sum += v;
                sx += v * (x + 0.5);
                sy += v * (y + 0.5);
            }
        }
        ASSERT_GT(sum, 0) << n;
        double progress = n / 60.0;
        // Layer y is up from the bottom; rows run down from the top.
        EXPECT_NEAR(sx / sum, 40 + 240 * progress, 1.0) << "frame " << n;
        EXPECT_NEAR(sy / sum, H - (90 + 45 * progress), 1.0) << "frame " << n;
    }
    fs::remove_all(folder);
}

// Two layer scenes cross-fade whole frame over whole frame: the top scene
// shows nothing (black) and fades out over a white one, so mid-fade is grey,
// not the white a layer laid over the other would leave where it draws
// nothing. The white scene shows only from 0.5 s on, and at its own time.
TEST(ExportSession, LayerScenesCrossFadeWholeFrames) {
    std::string folder = mediatest::tempDir();
    std::string blank = folder + "/blank.mp4";
    mediatest::makeColourClip(blank, "black", 2, 64, 36);
    auto composition = MutableComposition::composition();
    auto track = composition->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
    const MediaTime length = MediaTime::make(1, 1), half = MediaTime::make(1, 2);
    ASSERT_TRUE(track->insertTimeRange({MediaTime::zero(), length},
                                       Asset::assetWithURL(blank)->tracksWithMediaType(MediaType::Video)[0],
                                       MediaTime::zero()));
    const double W = 64, H = 36;
    auto scene = [&](bool white) {
        auto parent = Layer::layer();
        parent->setFrame({0, 0, W, H});
        auto videoLayer = Layer::layer();
        videoLayer->setFrame(parent->frame());
        parent->addSublayer(videoLayer);
        if (white) {
            // A bar that crosses the frame in its first second of its own time.
            auto bar = Layer::layer();
            bar->setFrame({0, 0, W, H});
            bar->setContents(Image(4, 4, 16, std::vector<std::uint8_t>(4 * 4 * 4, 255)));
            auto move = BasicAnimation::animationWithKeyPath("position");
            move->setFromValue({W / 2 - W, H / 2});
            move->setToValue({W / 2 + W, H / 2});
            move->setBeginTime(kAnimationBeginTimeAtZero);
            move->setDuration(1);
            bar->addAnimation(move, "move");
            videoLayer->addSublayer(bar);
        }
        return VideoCompositionCoreAnimationTool::videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(
            videoLayer, parent);
    };
    VideoCompositionLayerScene below;
    below.tool = scene(true);
    below.timeRange = {half, half};
    below.timeOffset = MediaTime::make(-1, 2);  // its time 0 at 0.5 s: the bar enters from the left
    VideoCompositionLayerScene above;
    above.tool = scene(false);
    above.timeRange = {MediaTime::zero(), length};
    above.opacity.addRamp(1.0, 0.0, {half, half});
    auto instruction = VideoCompositionInstruction::videoCompositionInstruction();
    instruction->setTimeRange({MediaTime::zero(), length});
    auto videoComposition = MutableVideoComposition::videoComposition();
    videoComposition->setRenderSize({W, H});
    videoComposition->setFrameDuration(MediaTime::make(1, 30));
    videoComposition->setInstructions({instruction});
    videoComposition->setLayerScenes({below, above});
    auto session = ExportSession::initWithAsset(composition, kAssetExportPreset1280x720);
    session->setVideoComposition(videoComposition);
    std::string movie = folder + "/scenes.mp4";
    Outcome outcome = exportAndWait(session, movie);
    ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;

    auto frames = mediatest::decodeVideo(movie, int(W), int(H));
    ASSERT_EQ(frames.count(), 30u);
    // (frame, column, expected grey): the bar's left half has entered by
    // frame 22 (its time 0.23 s: from -64 + 128 * 0.23 = -34 to 30 px),
    // covering the columns left of 30 at the weight 1 - 7.5 / 15 = 0.47.
    const struct {
        int frame, x;
        double grey;
    } cases[] = {
        {5, 32, 16}, {14, 10, 16}, {22, 10, 16 + (235 - 16) * 7.0 / 15}, {22, 50, 16}, {29, 5, 16 + 219 * 14.0 / 15}};
    for (const auto& c : cases) {
        // Limited-range luma decoded as full-range RGB; compare in code values.
        const double luma = frames.pixel(std::size_t(c.frame), c.x, 18)[1];
        EXPECT_NEAR(luma, (c.grey - 16) * 255 / 219, 14) << "frame " << c.frame << " column " << c.x;
    }
    fs::remove_all(folder);
}

TEST(ExportSession, SmallerPresetScalesTheRenderSizeDown) {
    std::string folder = mediatest::tempDir();
    std::string clip = folder + "/clip.mp4";
    mediatest::makeColourClip(clip, "red", 1, 1920, 1080);
    auto asset = Asset::assetWithURL(clip);
    ASSERT_EQ(asset->tracksWithMediaType(MediaType::Video)[0]->naturalSize(), (SizeF{1920, 1080}));
    EXPECT_EQ(asset->duration(), MediaTime::make(1, 1));
    EXPECT_TRUE(asset->tracksWithMediaType(MediaType::Audio).empty());
    // A plain file asset, no video composition: its video track as it is.
    auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1280x720);
    Outcome outcome = exportAndWait(session, folder + "/small.mp4");
    ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;
    auto video = mediatest::probe(folder + "/small.mp4", "v:0");
    EXPECT_EQ(video["width"], "1280");
    EXPECT_EQ(video["height"], "720");
    EXPECT_EQ(mediatest::countFrames(folder + "/small.mp4"), 30);
    EXPECT_EQ(ExportSession::initWithAsset(asset, "AVAssetExportPresetPassthrough"), nullptr);
    fs::remove_all(folder);
}

// Merging clips that this layer wrote itself: where one clip shows alone and
// unchanged its pictures are copied, bit for bit, and only the cross-fades
// are encoded again; the joined stream must still decode cleanly.
TEST(ExportSession, MergeCopiesTheSecondsOneClipShowsAlone) {
    std::string folder = mediatest::tempDir();
    const std::vector<std::string> clips = exportedPatternClips(folder, 3, 320, 180);
    ASSERT_EQ(clips.size(), 3u);
    CrossFade merge = crossFade(clips, {320, 180});
    auto session = ExportSession::initWithAsset(merge.composition, kAssetExportPreset1920x1080);
    session->setVideoComposition(merge.videoComposition);
    std::string movie = folder + "/movie.mp4";
    Outcome outcome = exportAndWait(session, movie);
    ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;

    EXPECT_EQ(mediatest::decodeErrors(movie), "");
    EXPECT_EQ(mediatest::countFrames(movie), 210);
    EXPECT_EQ(mediatest::probe(movie, "v:0")["profile"], "High");
    auto merged = mediatest::frameDigests(movie);
    ASSERT_EQ(merged.size(), 210u);
    std::vector<std::vector<std::string>> sources;
    for (const auto& clip : clips) sources.push_back(mediatest::frameDigests(clip));
    // Clip k starts at 2k seconds; alone: clip 0 over 0-2 s, clip 1 over 3-4 s, clip 2 over 5-6 s.
    struct Stretch {
        int clip, movieFirst, clipFirst, count;
    } alone[] = {{0, 0, 0, 60}, {1, 90, 30, 30}, {2, 150, 30, 30}};
    for (const auto& a : alone) {
        for (int i = 0; i < a.count; ++i) {
            EXPECT_EQ(merged[std::size_t(a.movieFirst + i)], sources[std::size_t(a.clip)][std::size_t(a.clipFirst + i)])
                << "movie frame " << a.movieFirst + i;
        }
    }
    // The fades are drawn, not copied: mid-fade pictures are neither clip's.
    EXPECT_NE(merged[75], sources[0][75]);
    EXPECT_NE(merged[75], sources[1][15]);
    // Drawn pictures next to copied ones show the right moment of the right clip.
    auto movieFrames = mediatest::decodeVideo(movie, 320, 180);
    std::vector<mediatest::RgbFrames> clipFrames;
    for (const auto& clip : clips) clipFrames.push_back(mediatest::decodeVideo(clip, 320, 180));
    auto meanDifference = [&](std::size_t movieFrame, int clip, std::size_t clipFrame) {
        double sum = 0;
        for (int y = 0; y < 180; ++y) {
            for (int x = 0; x < 320; ++x) {
                for (int c = 0; c < 3; ++c) {
                    sum += std::abs(movieFrames.pixel(movieFrame, x, y)[c] -
                                    clipFrames[std::size_t(clip)].pixel(clipFrame, x, y)[c]);
                }
            }
        }
        return sum / (320 * 180 * 3);
    };
    EXPECT_LT(meanDifference(60, 0, 60), 3.0);   // the first fade starts at full opacity
    EXPECT_LT(meanDifference(120, 1, 60), 3.0);  // so does the second
    EXPECT_GT(meanDifference(60, 1, 0), 10.0);   // and the clip below does not show through
    fs::remove_all(folder);
}

// A failed or cancelled export leaves nothing behind and never damages a
// movie already at the target; only a whole movie replaces it.
class NoPartialOutput : public ::testing::Test {
protected:
    void SetUp() override {
        folder = mediatest::tempDir();
        std::string clip = folder + "/clip.mp4";
        mediatest::makeColourClip(clip, "red", 4, 640, 360);
        asset = Asset::assetWithURL(clip);
        target = folder + "/movie.mp4";
        std::ofstream(target) << "the movie made yesterday";
    }
    void TearDown() override { fs::remove_all(folder); }
    std::string folder;
    std::string target;
    AssetPtr asset;
};

TEST_F(NoPartialOutput, UnwritableTargetFailsWithoutFiles) {
    for (const std::string& bad : {folder + "/missing/movie.mp4", target + "/movie.mp4"}) {
        auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
        Outcome outcome = exportAndWait(session, bad);
        EXPECT_EQ(outcome.status, ExportSessionStatus::Failed) << bad;
        EXPECT_FALSE(outcome.error.empty());
        EXPECT_EQ(outcome.completions, 1);
        EXPECT_FALSE(fs::exists(bad));
    }
    EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(NoPartialOutput, CancelledExportKeepsTheOldMovie) {
    auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
    Outcome outcome = exportAndWait(session, target, [&] {
        while (session->progress() == 0 && session->status() != ExportSessionStatus::Completed)
            std::this_thread::yield();
        session->cancelExport();
    });
    EXPECT_EQ(outcome.status, ExportSessionStatus::Cancelled) << outcome.error;
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(readFile(target), "the movie made yesterday");
    EXPECT_TRUE(leftovers(folder).empty());
}

// A merge stopped between its fades, where encoded runs and copied seconds
// alternate, leaves nothing behind either.
TEST_F(NoPartialOutput, MergeCancelledBetweenItsFadesKeepsTheOldMovie) {
    const std::vector<std::string> clips = exportedPatternClips(folder, 6, 320, 180);
    ASSERT_EQ(clips.size(), 6u);
    CrossFade merge = crossFade(clips, {320, 180});
    auto session = ExportSession::initWithAsset(merge.composition, kAssetExportPreset1920x1080);
    session->setVideoComposition(merge.videoComposition);
    // The first fade ends at 3 s of 13: cancel once the copy after it began.
    Outcome outcome = exportAndWait(session, target, [&] {
        // Wait for the copy after the first fade, or for the export to end on
        // its own (then the expectations below say how it ended).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto running = [&] {
            const auto status = session->status();
            return status == ExportSessionStatus::Waiting || status == ExportSessionStatus::Exporting ||
                   status == ExportSessionStatus::Unknown;
        };
        while (session->progress() < 0.3f && running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        session->cancelExport();
    });
    EXPECT_EQ(outcome.status, ExportSessionStatus::Cancelled);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(readFile(target), "the movie made yesterday");
    EXPECT_TRUE(leftovers(folder).empty());
}

// A cancel at any moment ends the export. Its threads (the writer, the frame
// producer, the drawing workers) all wait on one condition; a cancel that
// only sets the flag, without waking them, leaves them waiting for ever when
// it lands while the producer is between two frames (put off the processor
// by the workers it has just woken) and the writer waits for the next one.
// That moment is rare; many cancels at spread moments, in several copies of
// this test run at once on a loaded machine, meet it.
TEST_F(NoPartialOutput, CancelAtAnyMomentEndsTheExport) {
    std::vector<std::string> clips;
    for (int i = 0; i < 3; ++i) {
        clips.push_back(folder + "/pattern" + std::to_string(i) + ".mp4");
        mediatest::makePatternClip(clips.back(), 2, 640, 360);
    }
    constexpr int kCancels = 60;
    for (int round = 0; round < kCancels; ++round) {
        // Drawn at 1080p from smaller sources: the producer, which scales
        // every source picture, is the one the writer waits for.
        CrossFade merge = crossFade(clips, {1920, 1080});
        auto session = ExportSession::initWithAsset(merge.composition, kAssetExportPreset1920x1080);
        session->setVideoComposition(merge.videoComposition);
        session->setOutputURL(target);
        session->setOutputFileType(kFileTypeMPEG4);
        auto ended = std::make_shared<std::promise<void>>();
        session->exportAsynchronously([ended] { ended->set_value(); });
        const int delay = 20 + (round * 7) % 120;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        session->cancelExport();
        if (ended->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the export did not end after a cancel " << delay << " ms after its start";
            // Its threads wait for ever: the session cannot be joined.
            new ExportSessionPtr(session);
            return;
        }
        session->waitUntilCompleted();
        const auto status = session->status();
        EXPECT_TRUE(status == ExportSessionStatus::Cancelled || status == ExportSessionStatus::Completed)
            << int(status) << " " << session->error();
        if (status == ExportSessionStatus::Cancelled) EXPECT_EQ(readFile(target), "the movie made yesterday");
        EXPECT_TRUE(leftovers(folder).empty());
        std::ofstream(target, std::ios::trunc) << "the movie made yesterday";
    }
}

// A process killed while it writes a movie leaves no file of it behind: the
// movie has no name in the folder until it is whole.
TEST_F(NoPartialOutput, KilledWhileWritingLeavesNothing) {
    EXPECT_EXIT(
        {
            auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
            session->setOutputURL(target);
            session->setOutputFileType(kFileTypeMPEG4);
            session->setShouldOptimizeForNetworkUse(true);
            session->exportAsynchronously([] {});
            while (session->progress() < 0.3f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(readFile(target), "the movie made yesterday");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"clip.mp4", "movie.mp4"}));
}

// Where a movie cannot be written unnamed (here /proc is hidden, as in a
// bare container, so the unnamed file cannot be reopened by its path), it is
// written under the hidden partial name, locked while written. A process
// killed while writing it leaves it behind; the next export into the folder
// finds no writer holding it and removes it.
TEST_F(NoPartialOutput, PartialMovieOfAKilledExportGoesAtTheNextExportIntoTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace of its own";
    const auto writeAndDie = [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            std::_Exit(2);
        auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
        session->setOutputURL(target);
        session->setOutputFileType(kFileTypeMPEG4);
        session->exportAsynchronously([] {});
        while (session->progress() < 0.3f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(::getpid(), SIGKILL);
    };
    EXPECT_EXIT(writeAndDie(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(leftovers(folder).size(), 1u) << "written under a hidden name";

    auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
    const Outcome outcome = exportAndWait(session, folder + "/next.mp4");
    ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;
    EXPECT_TRUE(leftovers(folder).empty());
    EXPECT_EQ(readFile(target), "the movie made yesterday");
}

// The names in a folder.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Exports into a folder on a FUSE mount, where a movie cannot be written
// unnamed (as on USB sticks and network shares): it is written under a hidden
// name of its own, locked while written.
class FuseExport : public NoPartialOutput {
protected:
    void SetUp() override {
        NoPartialOutput::SetUp();
        fuse = std::make_unique<testsupport::FuseFolder>();
        if (fuse->path().empty()) GTEST_SKIP() << "no FUSE mount: " << fuse->whyNot();
        mounted = fuse->path();
    }
    void TearDown() override {
        fuse.reset();
        NoPartialOutput::TearDown();
    }
    std::unique_ptr<testsupport::FuseFolder> fuse;
    std::string mounted;
};

// Only what an export of ours left behind goes at the next export into the
// folder: the file of an export killed while writing, once no process holds
// it. The user's own files stay whatever their names look like, and so does a
// movie the user exported under such a name.
TEST_F(FuseExport, OnlyAbandonedPartialMoviesOfOursGoAtTheNextExport) {
    const std::vector<std::string> usersOwn = {mounted + "/.holiday.partial.mp4", mounted + "/.x.partial.mp4",
                                               mounted + "/holiday.partial.mp4", mounted + "/.notes.partial.txt"};
    for (const std::string& file : usersOwn) std::ofstream(file) << "the user's own";
    const std::string secret = mounted + "/.secret.partial.mp4";
    auto exportTo = [&](const std::string& movie) {
        auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
        return exportAndWait(session, movie);
    };
    const Outcome exported = exportTo(secret);
    ASSERT_EQ(exported.status, ExportSessionStatus::Completed) << exported.error;

    const std::set<std::string> before = namesIn(mounted);
    EXPECT_EXIT(
        {
            auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
            session->setOutputURL(mounted + "/movie.mp4");
            session->setOutputFileType(kFileTypeMPEG4);
            session->exportAsynchronously([] {});
            while (session->progress() < 0.3f) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ::kill(::getpid(), SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::vector<std::string> left;
    for (const std::string& name : namesIn(mounted))
        if (!before.count(name)) left.push_back(mounted + "/" + name);
    ASSERT_EQ(left.size(), 1u) << "the killed export's file";
    const std::string abandoned = left.front();

    auto checkTheUsersFiles = [&] {
        for (const std::string& file : usersOwn) EXPECT_EQ(readFile(file), "the user's own") << file;
        EXPECT_EQ(mediatest::probe(secret, "v:0")["codec_name"], "h264") << "the movie exported as " << secret;
    };
    // Held by a live process: it stays.
    const int holder = ::open(abandoned.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const Outcome whileHeld = exportTo(mounted + "/next.mp4");
    ASSERT_EQ(whileHeld.status, ExportSessionStatus::Completed) << whileHeld.error;
    EXPECT_TRUE(fs::exists(abandoned)) << "removed while a process held it";
    checkTheUsersFiles();
    ::close(holder);

    const Outcome afterwards = exportTo(mounted + "/last.mp4");
    ASSERT_EQ(afterwards.status, ExportSessionStatus::Completed) << afterwards.error;
    EXPECT_FALSE(fs::exists(abandoned)) << "an abandoned partial movie of ours stays";
    checkTheUsersFiles();
    EXPECT_EQ(namesIn(mounted),
              (std::set<std::string>{".holiday.partial.mp4", ".x.partial.mp4", "holiday.partial.mp4",
                                     ".notes.partial.txt", ".secret.partial.mp4", "next.mp4", "last.mp4"}));
}

// Two exports of one name at once (two windows), one of them cancelled: the
// other's movie comes out whole, whichever was first.
TEST_F(FuseExport, TwoExportsOfOneNameKeepTheirOwnFiles) {
    const std::string clip = folder + "/long.mp4";
    mediatest::makeColourClip(clip, "green", 3, 640, 360);
    // Each export is held at its first frame (its file made and its header
    // written) until both are, so they always overlap.
    std::atomic<bool> hold{false};
    std::atomic<int> held{0};
    ExportSession::setStepHookForTesting([&](std::string_view step) {
        if (step != "encode" || !hold) return;
        ++held;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    struct HookRemoval {
        ~HookRemoval() { ExportSession::setStepHookForTesting(nullptr); }
    } hookRemoval;
    auto waitUntilHeld = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (held < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held >= count;
    };
    const std::string movie = mounted + "/movie.mp4";
    auto start = [&] {
        auto session = ExportSession::initWithAsset(Asset::assetWithURL(clip), kAssetExportPreset1920x1080);
        session->setOutputURL(movie);
        session->setOutputFileType(kFileTypeMPEG4);
        session->setShouldOptimizeForNetworkUse(true);
        EXPECT_TRUE(session->exportAsynchronously([] {}));
        return session;
    };
    for (const bool cancelTheFirst : {false, true}) {
        SCOPED_TRACE(cancelTheFirst ? "the first cancelled" : "the second cancelled");
        fs::remove(movie);
        held = 0;
        hold = true;
        auto first = start();
        const bool firstHeld = waitUntilHeld(1);
        auto second = start();
        const bool bothHeld = firstHeld && waitUntilHeld(2);
        ExportSessionPtr cancelled = cancelTheFirst ? first : second;
        ExportSessionPtr kept = cancelTheFirst ? second : first;
        cancelled->cancelExport();
        hold = false;
        cancelled->waitUntilCompleted();
        kept->waitUntilCompleted();
        ASSERT_TRUE(bothHeld) << "the exports did not overlap";
        EXPECT_EQ(cancelled->status(), ExportSessionStatus::Cancelled);
        EXPECT_EQ(kept->status(), ExportSessionStatus::Completed) << kept->error();
        EXPECT_EQ(mediatest::decodeErrors(movie), "");
        EXPECT_EQ(mediatest::countFrames(movie), 90);
        EXPECT_TRUE(leftovers(mounted).empty());
    }
}

// A movie whose name takes nearly all the file system allows is made, and
// made again over itself, on a disk with unnamed files and on one without.
TEST_F(FuseExport, ALongNameIsExportedAndReplaced) {
    const std::string name = std::string(246, 'n') + ".mp4";
    ASSERT_EQ(name.size(), 250u);
    const std::string blue = folder + "/blue.mp4";
    mediatest::makeColourClip(blue, "blue", 2, 640, 360);
    for (const std::string& where : {folder, mounted}) {
        SCOPED_TRACE(where);
        const std::string movie = where + "/" + name;
        auto first = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
        const Outcome made = exportAndWait(first, movie);
        ASSERT_EQ(made.status, ExportSessionStatus::Completed) << made.error;
        auto again = ExportSession::initWithAsset(Asset::assetWithURL(blue), kAssetExportPreset1920x1080);
        const Outcome replaced = exportAndWait(again, movie);
        ASSERT_EQ(replaced.status, ExportSessionStatus::Completed) << replaced.error;
        EXPECT_EQ(mediatest::countFrames(movie), 60) << "the second movie replaced the first";
        EXPECT_TRUE(leftovers(where).empty());
    }
}

// The threads of this process, counted by the kernel.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// An exception thrown inside a step of an export, on whichever of the
// export's threads the step runs, fails that export with the exception's
// message: the process lives on, every thread of the export is joined, the
// movie already at the target stays, and the next export works.
TEST_F(NoPartialOutput, ExceptionInAStepFailsTheExportAndJoinsItsThreads) {
    const std::vector<std::string> clips = exportedPatternClips(folder, 3, 320, 180);
    ASSERT_EQ(clips.size(), 3u);
    struct Row {
        const char* name;
        const char* step;
        bool merge;  // the merge of the clips: its fades are encoded apart
    };
    const Row rows[] = {
        {"drawing a frame", "draw", false},
        {"encoding a drawn frame", "encode", false},
        {"encoding a merge's fade on an encoder of its own", "encode", true},
        {"taking the layer trees", "prepare", false},
        {"setting up the file the movie is written into", "partial", false},
    };
    auto makeSession = [&](bool merge) {
        if (!merge) return ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
        CrossFade fades = crossFade(clips, {320, 180});
        auto session = ExportSession::initWithAsset(fades.composition, kAssetExportPreset1920x1080);
        session->setVideoComposition(fades.videoComposition);
        return session;
    };
    const std::size_t threadsBefore = threadCount();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string step = row.step;
        ExportSession::setStepHookForTesting([step](std::string_view reached) {
            if (reached == step) throw std::runtime_error("injected into " + step);
        });
        auto session = makeSession(row.merge);
        const Outcome outcome = exportAndWait(session, target);
        ExportSession::setStepHookForTesting(nullptr);
        EXPECT_EQ(outcome.status, ExportSessionStatus::Failed);
        EXPECT_EQ(outcome.error, "the export could not be made: injected into " + step);
        EXPECT_EQ(outcome.completions, 1);
        session.reset();
        // The session's own thread ends a moment after its handler returned.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (threadCount() != threadsBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the failed export is left";
        EXPECT_EQ(readFile(target), "the movie made yesterday");
        EXPECT_TRUE(leftovers(folder).empty());

        auto next = makeSession(row.merge);
        const Outcome after = exportAndWait(next, folder + "/next.mp4");
        EXPECT_EQ(after.status, ExportSessionStatus::Completed) << after.error;
    }
}

TEST_F(NoPartialOutput, NothingToExportFailsAndKeepsTheOldMovie) {
    auto empty = MutableComposition::composition();
    empty->addMutableTrackWithMediaType(MediaType::Video, kInvalidPersistentTrackID);
    auto session = ExportSession::initWithAsset(empty, kAssetExportPreset1920x1080);
    Outcome outcome = exportAndWait(session, target);
    EXPECT_EQ(outcome.status, ExportSessionStatus::Failed);
    EXPECT_EQ(readFile(target), "the movie made yesterday");
    EXPECT_TRUE(leftovers(folder).empty());
}

TEST_F(NoPartialOutput, CompleteMovieReplacesTheOldOne) {
    auto session = ExportSession::initWithAsset(asset, kAssetExportPreset1920x1080);
    Outcome outcome = exportAndWait(session, target);
    ASSERT_EQ(outcome.status, ExportSessionStatus::Completed) << outcome.error;
    EXPECT_EQ(mediatest::probe(target, "v:0")["codec_name"], "h264");
    EXPECT_TRUE(leftovers(folder).empty());
}

// Watches the process's threads while an export runs: a thread the export
// leaves unnamed carries the name of the thread that made it (the test
// program's), and `top -H` cannot tell it from the program's main thread.
class ThreadNameWatch {
public:
    ThreadNameWatch() : _program(comm("/proc/self/comm")), _main(::gettid()) {
        _watcher = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "name-watch");
            // When each thread was first seen with the program's name.
            std::map<std::string, std::chrono::steady_clock::time_point> unnamedSince;
            while (!_stop) {
                const auto now = std::chrono::steady_clock::now();
                std::error_code error;
                for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
                    const std::string tid = task.path().filename().string();
                    const std::string name = comm(task.path().string() + "/comm");
                    if (tid == std::to_string(_main) || name.empty()) continue;
                    std::lock_guard lock(_mutex);
                    _names.insert(name);
                    if (name != _program) continue;
                    // A busy machine may keep a new thread from running for a while
                    // before it names itself; a quarter of a second is no such moment.
                    const auto since = unnamedSince.try_emplace(tid, now).first->second;
                    if (now - since >= std::chrono::milliseconds(250)) _unnamed.insert(tid);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    ~ThreadNameWatch() { stop(); }
    void stop() {
        _stop = true;
        if (_watcher.joinable()) _watcher.join();
    }
    std::size_t unnamed() {
        std::lock_guard lock(_mutex);
        return _unnamed.size();
    }
    std::set<std::string> names() {
        std::lock_guard lock(_mutex);
        return _names;
    }
    const std::string& program() const { return _program; }

private:
    static std::string comm(const std::string& path) {
        std::string name;
        std::ifstream in(path);
        std::getline(in, name);
        return name;
    }
    std::string _program;
    pid_t _main;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::set<std::string> _names;
    std::set<std::string> _unnamed;
    std::thread _watcher;
};

// Drawing a picture's frames, then a merge that copies the lone stretches and
// encodes the fades apart: the two ways an export runs its threads.
TEST(ExportSession, EveryThreadOfAnExportIsNamed) {
    std::string folder = mediatest::tempDir();
    ThreadNameWatch watch;
    const std::vector<std::string> clips = exportedPatternClips(folder, 3, 640, 360);
    ASSERT_EQ(clips.size(), 3u);
    CrossFade merge = crossFade(clips, {640, 360});
    auto session = ExportSession::initWithAsset(merge.composition, kAssetExportPreset1920x1080);
    session->setVideoComposition(merge.videoComposition);
    ASSERT_EQ(exportAndWait(session, folder + "/movie.mp4").status, ExportSessionStatus::Completed) << session->error();
    watch.stop();

    std::string seen;
    for (const auto& name : watch.names()) seen += " " + name;
    EXPECT_EQ(watch.unnamed(), 0u) << "threads left with the program's name \"" << watch.program()
                                   << "\"; names seen:" << seen;
    EXPECT_TRUE(watch.names().count("export")) << "names seen:" << seen;
    fs::remove_all(folder);
}

TEST(ExportSession, HandlerMayDropTheLastReference) {
    std::string folder = mediatest::tempDir();
    std::string clip = folder + "/clip.mp4";
    mediatest::makeColourClip(clip, "blue", 1, 64, 36);
    std::atomic<bool> done{false};
    {
        auto session = ExportSession::initWithAsset(Asset::assetWithURL(clip), kAssetExportPreset1920x1080);
        session->setOutputURL(folder + "/out.mp4");
        auto holder = std::make_shared<ExportSessionPtr>(session);
        session->exportAsynchronously([holder, &done] {
            holder->reset();
            done = true;
        });
    }
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(folder + "/out.mp4"));
    fs::remove_all(folder);
}

}  // namespace
