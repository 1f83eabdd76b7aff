// The generated media resources, read back with ffprobe and ffmpeg: what the
// engine relies on (a long enough blank video, silence, songs with sound) and
// what the listener hears (length, loudness, no clipping), as documented.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string resource(const std::string& name) { return std::string(PELLOVANI_RESOURCE_DIR) + "/" + name; }

std::string probe(const std::string& name, const std::string& args) {
    return run("ffprobe -v error " + args + " '" + resource(name) + "'");
}

double duration(const std::string& name) {
    return std::atof(probe(name, "-show_entries format=duration -of csv=p=0").c_str());
}

// A number from ffmpeg's summary output after the label, e.g. "I:" or "max_volume:".
double measure(const std::string& name, const std::string& filter, const std::string& label) {
    const std::string text = run("ffmpeg -nostdin -hide_banner -nostats -i '" + resource(name) + "' -af " + filter +
                                 " -f null - 2>&1 | grep '" + label + "' | tail -n 1");
    const auto at = text.find(label);
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + label.size());
}

}  // namespace

TEST(Resources, BlankVideoCoversTheLongestSlide) {
    EXPECT_EQ(probe("dummy.mp4", "-select_streams v:0 -show_entries stream=codec_name,profile,width,height,pix_fmt,"
                                 "r_frame_rate -of default=nw=1"),
              "codec_name=h264\nprofile=High\nwidth=1920\nheight=1080\npix_fmt=yuv420p\nr_frame_rate=30/1");
    EXPECT_GE(duration("dummy.mp4"), 60.0);
}

TEST(Resources, SilentTrackIsLongSilentStereoAac) {
    EXPECT_EQ(probe("dummy.m4a", "-select_streams a:0 -show_entries stream=codec_name,channels,sample_rate -of default=nw=1"),
              "codec_name=aac\nsample_rate=44100\nchannels=2");
    EXPECT_GE(duration("dummy.m4a"), 3600.0);
    EXPECT_LE(measure("dummy.m4a", "volumedetect", "max_volume:"), -90.0);
}

TEST(Resources, SongsLastAsDocumentedAndAreLoudWithoutClipping) {
    // The documented table: | `Name.mp3` | ... | 144.849 s (2:24.8) |
    std::ifstream doc(std::string(PELLOVANI_SOURCE_DIR) + "/resources/SONGS.md");
    ASSERT_TRUE(doc);
    const std::regex row(R"(^\| `(\w+\.mp3)` \|.*\| ([0-9.]+) s \()");
    int songs = 0;
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const std::string name = m[1];
        SCOPED_TRACE(name);
        ++songs;
        EXPECT_EQ(probe(name, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of default=nw=1"),
                  "codec_name=mp3\nsample_rate=44100\nchannels=2");
        const double seconds = duration(name);
        EXPECT_NEAR(seconds, std::atof(m[2].str().c_str()), 0.01) << "the documented length";
        EXPECT_GE(seconds, 90.0);
        EXPECT_LE(seconds, 180.0);
        EXPECT_NEAR(measure(name, "ebur128", "I:"), -16.0, 1.0) << "integrated loudness, LUFS";
        EXPECT_LT(measure(name, "volumedetect", "max_volume:"), -1.0) << "headroom: nothing clips";
    }
    EXPECT_EQ(songs, 4);
}
