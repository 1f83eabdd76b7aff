// Runs of the slideshow engine that end before any export: refused slide
// lengths, images that cannot be read, and the song list.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "app/engine/KenBurnsTestSupport.h"

using namespace kbtest;

TEST(KenBurnsRun, RefusesSlidesShorterThanTwoSeconds) {
    useSettings(false, false);
    ScratchDirectory dir;
    ScratchDirectory resources;
    linkBuiltResources(resources);
    useResources(resources.path());
    const std::string image = writeSolid(dir, "red.jpg", {0, 0, 255}, 320, 180);
    const int refused[] = {1, 0, -3, std::numeric_limits<int>::min()};
    for (int duration : refused) {
        SCOPED_TRACE(duration);
        for (bool tv : {false, true}) {
            RunRecorder recorder;
            const std::optional<std::string> out =
                tv ? std::nullopt : std::optional<std::string>(dir.file("movie.mp4"));
            testing::internal::CaptureStdout();
            KenBurns::create()->generateSlideshow(imageFiles({image}), slides(duration), tv, out,
                                                  recorder.completion());
            const auto printed = lines(testing::internal::GetCapturedStdout());
            const auto calls = recorder.waitFor(1, std::chrono::seconds(5));
            ASSERT_EQ(printed.size(), 1u);
            EXPECT_EQ(printed[0].rfind("ERROR: ", 0), 0u) << printed[0];
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], std::make_pair(out.value_or(std::string()), false));
            EXPECT_FALSE(fs::exists(dir.file("movie.mp4")));
        }
    }
}

// The run follows the settings it is given, the slide length with them:
// making an engine reads no settings store.
TEST(KenBurnsRun, TheRunFollowsTheSettingsItIsGivenNotTheStore) {
    auto& store = platform::UserDefaults::standard();
    store.setObject("SlideDuration", 30);
    store.setObject("PlayMusic", false);
    store.setObject("ZoomOnFaces", false);
    auto engine = KenBurns::create();
    EXPECT_EQ(engine->settings.slideDuration, settings::slideDuration.defaultValue);
    EXPECT_EQ(engine->settings.playMusic, settings::playMusic.defaultValue);
    EXPECT_EQ(engine->settings.zoomOnFaces, settings::zoomOnFaces.defaultValue);
    for (const char* key : {"SlideDuration", "PlayMusic", "ZoomOnFaces"}) store.removeObject(key);

    // A slide of 1 s is refused, whatever the store says.
    useSettings(false, true);
    ScratchDirectory dir;
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles({dir.file("none.jpg")}), slides(1), false, dir.file("movie.mp4"),
                              recorder.completion());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ERROR: slide duration of 1.0 s is too short"), std::string::npos) << printed;
    const auto calls = recorder.waitFor(1, std::chrono::seconds(5));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].second);
    EXPECT_EQ(engine->settings.slideDuration, 1);
    EXPECT_FALSE(engine->settings.playMusic);
}

namespace {

// Runs the work on a thread with a small stack, so that a recursion per image
// would overflow it.
void onSmallStack(std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    auto* heap = new std::function<void()>(std::move(work));
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(argument));
                      (*job)();
                      return nullptr;
                  },
                  heap),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

}  // namespace

TEST(KenBurnsRun, ALongRunOfUnreadableImagesFailsWithoutMovieAndKeepsTheOldOne) {
    useSettings(true, true);
    ScratchDirectory dir;
    ScratchDirectory resources;
    linkBuiltResources(resources);
    useResources(resources.path());
    const std::string out = dir.file("movie.mp4");
    { std::ofstream(out) << "the movie made last week"; }

    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) paths.push_back(dir.file("missing-" + std::to_string(i) + ".jpg"));
    auto files = imageFiles(paths);
    StatusManager::shared().setImagesToProcess(static_cast<long>(paths.size()));
    StatusManager::shared().setImagesProcessed(0);

    RunRecorder recorder;
    testing::internal::CaptureStdout();
    onSmallStack([&] { KenBurns::create()->generateSlideshow(files, slides(8), false, out, recorder.completion()); });
    const auto calls = recorder.waitFor(1, std::chrono::seconds(30));
    const auto printed = lines(testing::internal::GetCapturedStdout());

    EXPECT_EQ(countPrefix(printed, "ERROR: Failed to load the full image at "), paths.size());
    // Each line names its picture.
    std::size_t named = 0;
    for (std::size_t i = 0; i < paths.size(); ++i)
        named += std::count(printed.begin(), printed.end(), "ERROR: clip generation failed at " + paths[i]);
    EXPECT_EQ(named, paths.size());
    EXPECT_EQ(std::count(printed.begin(), printed.end(), "Merge the generated slide clips"), 1);
    // No clip was made: that is a failed movie, not an empty success.
    EXPECT_EQ(printed.back(), "ERROR: slideshow movie generation failed at " + out);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(out, false));
    std::ifstream kept(out);
    std::stringstream content;
    content << kept.rdbuf();
    EXPECT_EQ(content.str(), "the movie made last week");
    // Pictures left out still count, so the count reaches the total.
    EXPECT_EQ(StatusManager::shared().imagesProcessed(), static_cast<long>(paths.size()));
}

TEST(KenBurnsRun, AnEmptyImageListMergesAtOnceAndReportsOneFailedMovie) {
    useSettings(false, false);
    ScratchDirectory dir;
    ScratchDirectory resources;
    linkBuiltResources(resources);
    useResources(resources.path());
    temporaryDirectoryPath();  // made (and announced) before the output is read
    for (bool tv : {false, true}) {
        SCOPED_TRACE(tv ? "TV" : "export");
        const std::optional<std::string> out = tv ? std::nullopt : std::optional<std::string>(dir.file("empty.mp4"));
        RunRecorder recorder;
        testing::internal::CaptureStdout();
        KenBurns::create()->generateSlideshow({}, slides(8), tv, out, recorder.completion());
        const auto calls = recorder.waitFor(1, std::chrono::seconds(5));
        const auto printed = lines(testing::internal::GetCapturedStdout());
        ASSERT_EQ(calls.size(), 1u) << "one report, and no movie after it";
        EXPECT_FALSE(calls[0].second);
        if (out)
            EXPECT_EQ(calls[0].first, *out);
        else
            EXPECT_EQ(fs::path(calls[0].first).parent_path(), temporaryDirectoryPath());
        EXPECT_FALSE(fs::exists(calls[0].first)) << "no empty movie is written";
        EXPECT_EQ(printed, (std::vector<std::string>{"Merge the generated slide clips",
                                                     "ERROR: slideshow movie generation failed at " + calls[0].first}));
    }
}

TEST(KenBurnsRun, MusicListHasFiveEntriesWithTrueLoveTwiceAndSkipsMissingSongs) {
    ScratchDirectory resources;
    for (const char* name :
         {"AtmosphericPianoBacking.mp3", "TrueLove.mp3", "HappyInstrumental.mp3", "HappyFootsteps.mp3"})
        std::ofstream(resources.file(name)) << "x";
    useResources(resources.path());
    auto names = [] {
        std::vector<std::string> out;
        for (const auto& path : KenBurns::musicTrackPaths()) out.push_back(fs::path(path).stem().string());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"AtmosphericPianoBacking", "TrueLove", "HappyInstrumental",
                                                 "HappyFootsteps", "TrueLove"}));
    fs::remove(resources.file("TrueLove.mp3"));
    useResources(resources.path());
    EXPECT_EQ(names(), (std::vector<std::string>{"AtmosphericPianoBacking", "HappyInstrumental", "HappyFootsteps"}));

    // Each draw picks the listed entry.
    auto engine = KenBurns::create();
    ScriptedDraws draws;
    draws.values->assign({2, 0});
    engine->randomUniform = draws.source();
    EXPECT_EQ(fs::path(engine->randomMusicAsset()->path()).stem(), "HappyFootsteps");
    EXPECT_EQ(fs::path(engine->randomMusicAsset()->path()).stem(), "AtmosphericPianoBacking");
    EXPECT_EQ(*draws.bounds, (std::vector<std::uint32_t>{3, 3}));
}

TEST(KenBurnsRun, ExportPresetFollowsTheFrameHeight) {
    const std::pair<platform::SizeF, std::string_view> cases[] = {
        {{1920, 1080}, platform::kAssetExportPreset1920x1080},
        {{1280, 720}, platform::kAssetExportPreset1280x720},
        {{1920, 1080.5}, platform::kAssetExportPreset1280x720},
    };
    for (const auto& [size, preset] : cases) {
        auto engine = KenBurns::create();
        engine->videoFrameSize = size;
        EXPECT_EQ(engine->exportPresetName(), preset);
        engine->videoFrameSize = {1280, 720};
        EXPECT_EQ(engine->exportPresetName(), preset) << "fixed on first use";
    }
}
