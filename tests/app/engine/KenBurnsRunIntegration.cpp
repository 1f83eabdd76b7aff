// Whole runs of the slideshow engine with real exports, checked on the movies
// themselves with ffprobe and decoded frames and sound.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "app/engine/KenBurnsTestSupport.h"

using namespace kbtest;

namespace {

// Distinct colours, BGR.
const cv::Scalar kPalette[] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},   {0, 255, 255},
                               {255, 0, 255}, {255, 255, 0}, {0, 128, 255}, {255, 128, 0},
                               {128, 0, 255}, {0, 255, 128}, {128, 255, 0}, {255, 0, 128}};

std::vector<std::string> solidImages(const ScratchDirectory& dir, std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i)
        paths.push_back(writeSolid(dir, "image-" + std::to_string(i) + ".jpg", kPalette[i % 12], 480, 270));
    return paths;
}

// Top-level MPEG-4 boxes in file order.
std::vector<std::string> topLevelBoxes(const std::string& path) {
    std::vector<std::string> boxes;
    std::ifstream in(path, std::ios::binary);
    for (;;) {
        unsigned char header[16];
        if (!in.read(reinterpret_cast<char*>(header), 8)) break;
        std::uint64_t size = (std::uint64_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header) + 4, 4);
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
            headerSize = 16;
        }
        if (size == 0 || size < headerSize) break;
        in.seekg(static_cast<std::streamoff>(size - headerSize), std::ios::cur);
    }
    return boxes;
}

class KenBurnsExport : public ::testing::Test {
protected:
    void SetUp() override {
        linkBuiltResources(resources, {"dummy.mp4", "dummy.m4a", "AtmosphericPianoBacking.mp3", "TrueLove.mp3",
                                       "HappyInstrumental.mp3", "HappyFootsteps.mp3"});
        useResources(resources.path());
        StatusManager::shared().setImagesToProcess(0);
        StatusManager::shared().setImagesProcessed(0);
    }
    // Files left in the process's temporary directory.
    std::vector<std::string> temporaryFiles() const { return filesIn(temporaryDirectoryPath()); }

    ScratchDirectory dir, resources;
};

// A black 4000 x 3000 picture with a red dot at (1200, 900).
void writeDotPicture(const std::string& path) {
    cv::Mat bgr(3000, 4000, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::circle(bgr, cv::Point(1200, 900), 120, cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_AA);
    writeImage(path, bgr);
}

// Where the dot of writeDotPicture() is drawn in a 640 x 360 frame, t seconds
// into a slide of the given length that moves 90 px right and zooms to 1.1
// about the centre.
double expectedDotColumn(double t, double slide) {
    const double s = 0.12, px = 1200 * s + 80;  // the dot's column in the fitted picture
    const double k = 1 + 0.1 * t / slide;
    return 320 + k * (px - 320) + 90 * t / slide;
}

// The red dot's column in frame n (its reddest pixels, weighted); NaN when
// there is none.
double dotColumn(const DecodedFrames& frames, std::size_t n) {
    double peak = 0;
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) peak = std::max<double>(peak, frames.pixel(n, x, y)[0]);
    double sum = 0, weight = 0;
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 640; ++x) {
            const std::uint8_t* p = frames.pixel(n, x, y);
            const double w = p[0] - std::max(p[1], p[2]) - 0.3 * peak;
            if (w > 0) sum += w * (x + 0.5), weight += w;
        }
    return weight > 0 ? sum / weight : NAN;
}

}  // namespace

TEST_F(KenBurnsExport, ThreeSlidesMakeOneMovieWithCrossFades) {
    useSettings(true, true);
    const std::vector<std::string> images = {writeSolid(dir, "red.jpg", {0, 0, 255}),
                                             writeSolid(dir, "green.jpg", {0, 255, 0}),
                                             writeSolid(dir, "blue.jpg", {255, 0, 0})};
    const std::string out = dir.file("Slideshow.mp4");
    StatusManager::shared().setImagesToProcess(3);
    // What the progress page shows: the operation at each percentage.
    std::vector<std::pair<std::string, long>> shown;
    const auto watch = StatusManager::shared().progressPercent.addObserver(
        [&](long percent) { shown.emplace_back(StatusManager::shared().operation.get(), percent); });
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    KenBurns::create()->generateSlideshow(imageFiles(images), slides(8), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(240));
    const auto printed = lines(testing::internal::GetCapturedStdout());
    StatusManager::shared().progressPercent.removeObserver(watch);

    // The merge is a phase of its own: named, from 0 up to 100, not a frozen 100.
    const auto merge = std::find_if(shown.begin(), shown.end(),
                                    [](const auto& entry) { return entry.first == KenBurns::mergeOperation; });
    ASSERT_NE(merge, shown.end());
    EXPECT_EQ(merge->second, 0);
    EXPECT_EQ(shown.back(), std::make_pair(std::string(KenBurns::mergeOperation), 100L));
    EXPECT_TRUE(
        std::any_of(merge, shown.end(), [](const auto& entry) { return entry.second > 0 && entry.second < 100; }));
    EXPECT_TRUE(std::is_sorted(merge, shown.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, true));
    EXPECT_EQ(countPrefix(printed, "Generated a slide clip at "), 3u);
    EXPECT_EQ(printed.back(), "Generated a slideshow movie at " + out);
    EXPECT_TRUE(temporaryFiles().empty()) << "the clips are removed";
    EXPECT_EQ(StatusManager::shared().imagesProcessed(), 3);
    EXPECT_EQ(StatusManager::shared().progressPercent.get(), 100);

    EXPECT_EQ(probe(out,
                    "-select_streams v:0 -count_frames -show_entries "
                    "stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,nb_read_frames,duration -of "
                    "default=nw=1"),
              "codec_name=h264\nprofile=High\nwidth=1920\nheight=1080\npix_fmt=yuv420p\nr_frame_rate=30/1\n"
              "duration=22.000000\nnb_read_frames=660");
    EXPECT_EQ(probe(out, "-select_streams a:0 -show_entries stream=codec_name,channels -of default=nw=1"),
              "codec_name=aac\nchannels=2");
    const double audioSeconds =
        std::atof(probe(out, "-select_streams a:0 -show_entries stream=duration -of csv=p=0").c_str());
    EXPECT_NEAR(audioSeconds, 22.0, 0.05);
    const auto boxes = topLevelBoxes(out);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov"),
               mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_TRUE(moov != boxes.end() && mdat != boxes.end());
    EXPECT_LT(moov, mdat) << "the index comes first, for playing while streaming";

    // The centre follows the opacity ramp over the last second of each clip:
    // red over green over 7..8 s, green over blue over 14..15 s, blue to black over 21..22 s.
    const DecodedFrames frames = decodeFrames(out, 64, 36);
    ASSERT_EQ(frames.count(), 660u);
    auto expected = [](int n, double rgb[3]) {
        const double t = n / 30.0;
        const double colours[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        const double black[3] = {0, 0, 0};
        // Clip k lasts from 7k to 7k + 8 s; the one on top is the one whose fade is not over.
        const int clip = std::clamp(static_cast<int>(std::floor((t - 1) / 7.0)), 0, 2);
        const double fade = clip * 7.0 + 7.0;
        const double alpha = t < fade ? 1.0 : 1.0 - (t - fade);
        const double* under = clip < 2 ? colours[clip + 1] : black;
        for (int c = 0; c < 3; ++c) rgb[c] = alpha * colours[clip][c] + (1 - alpha) * under[c];
    };
    for (int n : {30, 200, 210, 218, 225, 232, 239, 300, 420, 428, 435, 449, 500, 630, 645, 659}) {
        double want[3];
        expected(n, want);
        const std::uint8_t* got = frames.pixel(n, 32, 18);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 18) << "frame " << n << " channel " << c;
    }
}

TEST_F(KenBurnsExport, TvModeWithMusicOffMakesMoviesOfFiveFiveAndTwoInOrder) {
    useSettings(false, false);
    auto engine = KenBurns::create();
    engine->videoFrameSize = {640, 360};
    const auto images = solidImages(dir, 12);
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(images), slides(2), true, std::nullopt, recorder.completion());
    const auto calls = recorder.waitFor(3, std::chrono::seconds(240));
    const auto printed = lines(testing::internal::GetCapturedStdout());

    ASSERT_EQ(calls.size(), 3u);
    // Each movie is reported before the next one's first clip is made.
    std::vector<std::string> sequence;
    for (const auto& line : printed) {
        if (line.rfind("Generated a slide clip at ", 0) == 0) sequence.push_back("clip");
        if (line.rfind("Generated a slideshow movie at ", 0) == 0) sequence.push_back(line.substr(31));
    }
    std::vector<std::string> wanted;
    const std::size_t sizes[] = {5, 5, 2};
    for (int m = 0; m < 3; ++m) {
        wanted.insert(wanted.end(), sizes[m], "clip");
        wanted.push_back(calls[m].first);
    }
    EXPECT_EQ(sequence, wanted);

    const double durations[] = {6.0, 6.0, 3.0};  // k x 2 s - (k - 1) s
    std::size_t firstImage = 0;
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(calls[m].second);
        EXPECT_EQ(fs::path(calls[m].first).parent_path(), temporaryDirectoryPath())
            << "TV movies stay in the temporary directory";
        EXPECT_NEAR(probeDuration(calls[m].first), durations[m], 0.05);
        EXPECT_EQ(probe(calls[m].first, "-select_streams a:0 -show_entries stream=codec_name -of csv=p=0"), "aac")
            << "the silent track";
        // The movie opens with the first of its images.
        const DecodedFrames frames = decodeFrames(calls[m].first, 16, 9);
        ASSERT_GT(frames.count(), 0u);
        const cv::Scalar bgr = kPalette[firstImage];
        const std::uint8_t* centre = frames.pixel(0, 8, 4);
        EXPECT_NEAR(centre[0], bgr[2], 30);
        EXPECT_NEAR(centre[1], bgr[1], 30);
        EXPECT_NEAR(centre[2], bgr[0], 30);
        firstImage += sizes[m];
    }
    auto left = temporaryFiles();
    std::sort(left.begin(), left.end());
    std::vector<std::string> movies;
    for (const auto& call : calls) movies.push_back(fs::path(call.first).filename().string());
    std::sort(movies.begin(), movies.end());
    EXPECT_EQ(left, movies) << "only the movies remain; every clip is removed";
}

namespace {

// Sine songs of known lengths in a resource folder of their own.
void writeSongs(const ScratchDirectory& resources, const std::vector<std::pair<std::string, double>>& songs) {
    const int frequencies[] = {440, 660, 880, 1100};
    int i = 0;
    for (const auto& [name, seconds] : songs) writeSine(resources.file(name + ".mp3"), frequencies[i++ % 4], seconds);
}

}  // namespace

TEST_F(KenBurnsExport, TvModeWithMusicTakesAsManyImagesAsFillTheSong) {
    useSettings(true, true);
    ScratchDirectory songs;
    linkBuiltResources(songs);
    writeSongs(songs,
               {{"AtmosphericPianoBacking", 5}, {"TrueLove", 9}, {"HappyInstrumental", 3.5}, {"HappyFootsteps", 1}});
    useResources(songs.path());
    auto engine = KenBurns::create();
    engine->videoFrameSize = {320, 180};
    // Faces everywhere: the only draws are the songs, one per movie and one after each pass.
    engine->faceRegionDetector = [](const platform::Image&) {
        return std::optional<platform::RectF>(platform::RectF(10, 10, 50, 50));
    };
    ScriptedDraws draws;
    draws.values->assign({1, 0, 2, 0, 3, 0});
    engine->randomUniform = draws.source();

    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(solidImages(dir, 8)), slides(2), true, std::nullopt, recorder.completion());
    const auto calls = recorder.waitFor(3, std::chrono::seconds(240));
    testing::internal::GetCapturedStdout();

    // ceil(9 / 2) = 5, ceil(3.5 / 2) = 2, ceil(1 / 2) = 1.
    ASSERT_EQ(calls.size(), 3u);
    const double durations[] = {5 * 2 - 4, 2 * 2 - 1, 2};
    for (int m = 0; m < 3; ++m) {
        EXPECT_TRUE(calls[m].second);
        EXPECT_NEAR(probeDuration(calls[m].first), durations[m], 0.05) << m;
    }
}

TEST_F(KenBurnsExport, TvMovieTakesAtLeastOneImageWhenTheSongHasNoLength) {
    useSettings(true, false);
    ScratchDirectory songs;
    linkBuiltResources(songs);
    for (const char* name : {"AtmosphericPianoBacking", "TrueLove", "HappyInstrumental", "HappyFootsteps"})
        std::ofstream(songs.file(std::string(name) + ".mp3")) << "not a song";
    useResources(songs.path());
    auto engine = KenBurns::create();
    engine->videoFrameSize = {320, 180};
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(solidImages(dir, 2)), slides(2), true, std::nullopt, recorder.completion());
    const auto calls = recorder.waitFor(2, std::chrono::seconds(120));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(calls.size(), 2u) << "one image per movie; the run ends";
    for (const auto& [path, success] : calls) {
        EXPECT_TRUE(success);
        EXPECT_NEAR(probeDuration(path), 2.0, 0.05);
    }
}

TEST_F(KenBurnsExport, OneUnreadableImageAmongFiveIsLeftOut) {
    useSettings(false, true);
    auto paths = solidImages(dir, 5);
    { std::ofstream(paths[2]) << "this is not a picture"; }
    auto engine = KenBurns::create();
    engine->videoFrameSize = {640, 360};
    StatusManager::shared().setImagesToProcess(5);
    const std::string out = dir.file("five.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(paths), slides(2), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
    const auto printed = lines(testing::internal::GetCapturedStdout());

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, true));
    EXPECT_EQ(countPrefix(printed, "ERROR: clip generation failed at "), 1u);
    // The line names the picture left out.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "ERROR: clip generation failed at " + paths[2]), 1);
    EXPECT_EQ(countPrefix(printed, "Generated a slide clip at "), 4u);
    EXPECT_NEAR(probeDuration(out), 4 * 2 - 3, 0.05) << "four clips merged";
    // The left-out picture counts too: the count reaches the total.
    EXPECT_EQ(StatusManager::shared().imagesProcessed(), 5);
    ASSERT_EQ(engine->leftOutImages().size(), 1u);
    EXPECT_EQ(engine->leftOutImages()[0].path, paths[2]);
}

TEST_F(KenBurnsExport, MusicOnWithoutSongsFallsBackToTheSilentTrack) {
    useSettings(true, false);
    ScratchDirectory bare;
    linkBuiltResources(bare);
    useResources(bare.path());
    auto engine = KenBurns::create();
    engine->videoFrameSize = {320, 180};
    const std::string out = dir.file("quiet.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(solidImages(dir, 2)), slides(2), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
    const auto printed = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, true));
    EXPECT_GE(countPrefix(printed, "WARNING: "), 1u);
    EXPECT_EQ(probe(out, "-select_streams a:0 -show_entries stream=codec_name -of csv=p=0"), "aac");
    const std::string level = run("ffmpeg -nostdin -i '" + out + "' -af volumedetect -f null - 2>&1 | grep max_volume");
    EXPECT_NE(level.find("-91"), std::string::npos) << level;
}

TEST_F(KenBurnsExport, MotionRunsToTheClipsLastFrameWithoutSnappingBack) {
    // A clip of 3 s: the motion lasts those 3 s, so late frames are near the
    // end of the pan, not back at its start.
    useSettings(false, false);
    writeDotPicture(dir.file("dot.png"));
    auto engine = KenBurns::create();
    engine->videoFrameSize = {640, 360};
    ScriptedDraws draws;
    draws.values->assign({90, 1, 0, 0, 0});  // +90 px, zoom 1.1
    engine->randomUniform = draws.source();
    const std::string out = dir.file("dot.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles({dir.file("dot.png")}), slides(3), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].second);
    EXPECT_NEAR(probeDuration(out), 3.0, 0.05);

    const DecodedFrames frames = decodeFrames(out, 640, 360);
    ASSERT_EQ(frames.count(), 90u);
    for (int n : {30, 60, 75, 84, 88}) {
        const double column = dotColumn(frames, n);
        ASSERT_FALSE(std::isnan(column)) << "frame " << n;
        EXPECT_NEAR(column, expectedDotColumn(n / 30.0, 3.0), 1.5) << "frame " << n;
    }
}

TEST_F(KenBurnsExport, SlideMotionRunsOnFromTheFadeIntoItThroughItsOwnClip) {
    // A black slide, then the dot picture: the dot's slide is first drawn
    // under the fade that ends the black one's clip (2..3 s) and then in its
    // own clip, which begins one second into its motion. The dot moves on
    // smoothly across that seam, at the place its motion gives it.
    useSettings(false, false);
    writeImage(dir.file("black.png"), cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(0, 0, 0)));
    writeDotPicture(dir.file("dot.png"));
    auto engine = KenBurns::create();
    engine->videoFrameSize = {640, 360};
    ScriptedDraws draws;
    draws.values->assign({0, 1, 0, 1, 0, 90, 1, 0, 0, 0});  // the black slide, then +90 px and zoom 1.1
    engine->randomUniform = draws.source();
    const std::string out = dir.file("seam.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles({dir.file("black.png"), dir.file("dot.png")}), slides(3), false, out,
                              recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].second);

    const DecodedFrames frames = decodeFrames(out, 640, 360);
    ASSERT_EQ(frames.count(), 150u) << "3 s and 3 s less the one-second fade";
    // The dot's slide starts at frame 60, under the fade.
    for (int n : {66, 75, 84, 88, 89, 90, 91, 92, 105, 120, 135, 148}) {
        const double column = dotColumn(frames, n);
        ASSERT_FALSE(std::isnan(column)) << "frame " << n;
        EXPECT_NEAR(column, expectedDotColumn((n - 60) / 30.0, 3.0), 1.5) << "frame " << n;
    }
}

TEST_F(KenBurnsExport, SlideLongerThanTheBlankVideoKeepsItsLength) {
    // A blank canvas of 2 s under slides of 5 s: the canvas is laid as often as needed.
    useSettings(false, false);
    ScratchDirectory shortBlank;
    linkBuiltResources(shortBlank, {"dummy.m4a"});
    run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=320x180:r=30 -t 2 -c:v libx264 -pix_fmt yuv420p '" +
        shortBlank.file("dummy.mp4") + "'");
    useResources(shortBlank.path());
    auto engine = KenBurns::create();
    engine->videoFrameSize = {320, 180};
    const std::string out = dir.file("long.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(solidImages(dir, 2)), slides(5), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, true));
    EXPECT_NEAR(probeDuration(out), 2 * 5 - 1, 0.05);
    const DecodedFrames frames = decodeFrames(out, 16, 9);
    ASSERT_EQ(frames.count(), 270u);
    const std::uint8_t* late = frames.pixel(110, 8, 4);  // 3.7 s into the first slide: still its picture
    EXPECT_NEAR(late[0], kPalette[0][2], 30);
    EXPECT_NEAR(late[1], kPalette[0][1], 30);
    EXPECT_NEAR(late[2], kPalette[0][0], 30);
}

TEST_F(KenBurnsExport, ClipsMadeSideBySideAreRecordedInImageOrderWithAtMostTwoFullImagesHeld) {
    // The first photo is large (its clip is slow to prefilter), the others
    // small: later clips may end first, yet every clip is recorded, counted
    // and merged in image order, the images are prepared one at a time in
    // order, and no more than two full images are ever held at once.
    useSettings(false, true);
    const cv::Scalar colours[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}};
    std::vector<std::string> paths = {writeSolid(dir, "large.jpg", colours[0], 6000, 4000)};
    for (int i = 1; i < 4; ++i)
        paths.push_back(writeSolid(dir, "small-" + std::to_string(i) + ".jpg", colours[i], 320 + 16 * i, 180 + 9 * i));
    const auto files = imageFiles(paths);
    auto engine = KenBurns::create();
    engine->videoFrameSize = {320, 180};
    std::mutex mutex;  // guards prepared and mostHeld
    std::vector<double> prepared;
    std::size_t mostHeld = 0;
    engine->faceRegionDetector = [&](const platform::Image& image) {
        std::size_t held = 0;
        for (const auto& file : files) held += file->fullImage() ? 1 : 0;
        std::lock_guard lock(mutex);
        prepared.push_back(image.extentWidth());
        mostHeld = std::max(mostHeld, held);
        return std::optional<platform::RectF>();
    };
    StatusManager::shared().setImagesToProcess(4);
    const std::string out = dir.file("order.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(files, slides(3), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(240));
    const auto printed = lines(testing::internal::GetCapturedStdout());

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, true));
    EXPECT_EQ(countPrefix(printed, "Generated a slide clip at "), 4u);
    EXPECT_EQ(StatusManager::shared().imagesProcessed(), 4);
    EXPECT_TRUE(temporaryFiles().empty()) << "the clips are removed";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(prepared, (std::vector<double>{6000, 336, 352, 368})) << "prepared one at a time, in image order";
        EXPECT_LE(mostHeld, 2u);
        EXPECT_GE(mostHeld, 1u);
    }
    for (const auto& file : files) EXPECT_FALSE(file->fullImage()) << "every full image is let go";

    // Slide k shows alone from 2k + 1 to 2k + 2 s.
    EXPECT_NEAR(probeDuration(out), 4 * 3 - 3, 0.05);
    const DecodedFrames frames = decodeFrames(out, 16, 9);
    for (int k = 0; k < 4; ++k) {
        const std::uint8_t* centre = frames.pixel(static_cast<std::size_t>((2 * k + 1.5) * 30), 8, 4);
        EXPECT_NEAR(centre[0], colours[k][2], 30) << "slide " << k;
        EXPECT_NEAR(centre[1], colours[k][1], 30) << "slide " << k;
        EXPECT_NEAR(centre[2], colours[k][0], 30) << "slide " << k;
    }
}
