// The music under a movie, heard back: sine songs of known frequencies and
// lengths, their fades, the gap between them and the cut at the movie's end.
#include <gtest/gtest.h>

#include <cmath>

#include "app/engine/KenBurnsTestSupport.h"
#include "app/support/MovieSound.h"

using namespace kbtest;

using moviesound::level;

TEST(KenBurnsMusic, SongsFadeInAndOutOneAfterAnotherWithASecondOfSilenceBetween) {
    useSettings(true, true);
    ScratchDirectory resources, dir;
    linkBuiltResources(resources);
    writeSine(resources.file("AtmosphericPianoBacking.mp3"), 440, 12);
    writeSine(resources.file("TrueLove.mp3"), 660, 6);
    writeSine(resources.file("HappyInstrumental.mp3"), 880, 20);
    writeSine(resources.file("HappyFootsteps.mp3"), 1100, 3);
    useResources(resources.path());

    auto engine = KenBurns::create();
    engine->videoFrameSize = {320, 180};
    engine->faceRegionDetector = [](const platform::Image&) {
        return std::optional<platform::RectF>(platform::RectF(10, 10, 50, 50));
    };
    ScriptedDraws draws;
    draws.values->assign({0, 1, 2, 3});  // the first song, then one draw after each pass
    engine->randomUniform = draws.source();

    std::vector<std::string> images;
    for (int i = 0; i < 5; ++i)
        images.push_back(writeSolid(dir, "i" + std::to_string(i) + ".jpg", {40, 80, 120}, 320, 180));
    const std::string out = dir.file("music.mp4");
    RunRecorder recorder;
    testing::internal::CaptureStdout();
    engine->generateSlideshow(imageFiles(images), slides(6), false, out, recorder.completion());
    const auto calls = recorder.waitFor(1, std::chrono::seconds(120));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].second);
    ASSERT_NEAR(probeDuration(out), 26.0, 0.05);  // 5 x 6 - 4

    const auto samples = moviesound::decode(out);
    const double full = level(samples, 440, 6.0);
    ASSERT_GT(full, 0.05);
    struct Expectation {
        const char* what;
        double frequency, time, fraction;
    };
    // 440 Hz: 0..12 s, 5 s fades. Gap 12..13. 660 Hz: 13..19 s, 6 s long so
    // 3 s fades. Gap 19..20. 880 Hz: cut to the movie's last 6 s, 3 s fades.
    const Expectation expectations[] = {
        {"first song fading in", 440, 1.0, 0.2},
        {"", 440, 2.5, 0.5},
        {"", 440, 4.0, 0.8},
        {"first song fading out", 440, 9.5, 0.5},
        {"", 440, 11.0, 0.2},
        {"gap", 440, 12.5, 0.0},
        {"gap", 660, 12.5, 0.0},
        {"second song", 660, 14.5, 0.5},
        {"", 660, 16.0, 1.0},
        {"", 660, 17.5, 0.5},
        {"gap", 660, 19.5, 0.0},
        {"gap", 880, 19.5, 0.0},
        {"third song", 880, 21.5, 0.5},
        {"", 880, 23.0, 1.0},
        {"", 880, 24.5, 0.5},
        {"no other song", 1100, 16.0, 0.0},
        {"", 440, 16.0, 0.0},
        {"", 660, 23.0, 0.0},
    };
    for (const auto& e : expectations) {
        EXPECT_NEAR(level(samples, e.frequency, e.time) / full, e.fraction, 0.08)
            << e.what << " " << e.frequency << " Hz at " << e.time << " s";
    }
}
