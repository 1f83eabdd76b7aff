// The generated media resources, read back with ffprobe and ffmpeg: what the
// engine relies on (a long enough blank video, silence, songs with sound) and
// what the listener hears (music rather than tones; length, loudness, no clipping), as documented.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Returns all of the command's standard output with trailing newlines removed. The result is empty
// if the pipe cannot be opened, and the exit status is never checked.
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

// Resource paths are the PELLOVANI_RESOURCE_DIR macro, a slash and the file name.
std::string resource(const std::string& name) { return std::string(PELLOVANI_RESOURCE_DIR) + "/" + name; }

// The path is wrapped in single quotes for the shell. "-v error" limits ffprobe's output to the
// requested entries and errors.
std::string probe(const std::string& name, const std::string& args) {
    return run("ffprobe -v error " + args + " '" + resource(name) + "'");
}

double duration(const std::string& name) {
    // csv=p=0 prints the bare number of seconds. A failed probe gives empty text, which atof reads
    // as 0, so the length checks fail.
    return std::atof(probe(name, "-show_entries format=duration -of csv=p=0").c_str());
}

// A number from ffmpeg's summary output after the label, e.g. "I:" or "max_volume:".
double measure(const std::string& name, const std::string& filter, const std::string& label) {
    // ffmpeg prints filter summaries on standard error, hence 2>&1. tail keeps the last matching
    // line, so a label printed more than once yields its final value.
    const std::string text = run("ffmpeg -nostdin -hide_banner -nostats -i '" + resource(name) + "' -af " + filter +
                                 " -f null - 2>&1 | grep '" + label + "' | tail -n 1");
    const auto at = text.find(label);
    // A missing label yields NaN. Every comparison with NaN is false, so a test using it fails
    // rather than passing on 0.
    return at == std::string::npos ? NAN : std::atof(text.c_str() + at + label.size());
}

// At 8000 Hz the highest probed note, C6 at about 1047 Hz, is far below the 4000 Hz Nyquist limit,
// and the DFT loops stay small.
constexpr int kRate = 8000;

std::vector<float> decodeMono(const std::string& name) {
    const std::string raw =
        run("ffmpeg -nostdin -v error -i '" + resource(name) + "' -ac 1 -ar " + std::to_string(kRate) + " -f f32le -");
    // Only whole floats are kept: a trailing partial sample from the pipe is dropped.
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// What a listener tells apart from a test tone: the harmony moves (the
// strongest pitch class of 4 s stretches changes, and so does the set of the
// three strongest), and notes are struck and decay (the loudness of 50 ms
// frames varies within each 2 s).
struct Hearing {
    std::size_t distinctRoots = 0, distinctTriads = 0, blocks = 0;
    double medianLoudnessSpread = 0;  // dB
};

Hearing listen(const std::vector<float>& x) {
    Hearing h;
    // Pitch classes of half-second windows, from the semitones C2..C6 (Hann-windowed DFT bins).
    const int window = kRate / 2, lowest = 36, highest = 84;
    std::vector<std::vector<double>> cosines, sines;
    for (int midi = lowest; midi <= highest; ++midi) {
        // This is the angular step per sample for the semitone. MIDI 69 is 440 Hz, so MIDI 81 is
        // 880 Hz and w = 2π·880/8000.
        const double w = 2 * M_PI * 440 * std::pow(2.0, (midi - 69) / 12.0) / kRate;
        cosines.emplace_back(window);
        sines.emplace_back(window);
        for (int i = 0; i < window; ++i) {
            // The Hann taper keeps energy from neighbouring semitones out of each probe.
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * i / (window - 1));
            cosines.back()[i] = hann * std::cos(w * i);
            sines.back()[i] = hann * std::sin(w * i);
        }
    }
    std::vector<std::array<double, 12>> chroma;
    // Only whole windows are used; a tail shorter than 0.5 s is ignored.
    for (std::size_t start = 0; start + window <= x.size(); start += window) {
        std::array<double, 12> c{};
        for (int midi = lowest; midi <= highest; ++midi) {
            const auto& cw = cosines[midi - lowest];
            const auto& sw = sines[midi - lowest];
            double re = 0, im = 0;
            for (int i = 0; i < window; ++i) {
                re += x[start + i] * cw[i];
                im += x[start + i] * sw[i];
            }
            // All octaves of a note add into one pitch class, midi % 12; MIDI 36 and 48 both land
            // in class 0.
            c[midi % 12] += std::hypot(re, im);
        }
        const double top = *std::max_element(c.begin(), c.end());
        // Each window is scaled so its strongest class is 1, so loud and quiet passages weigh the
        // same. An all-zero window is divided by 1 and stays zero.
        for (double& v : c) v /= top > 0 ? top : 1;
        chroma.push_back(c);
    }
    std::set<int> roots;
    std::set<std::array<int, 3>> triads;
    // Eight half-second windows make one 4 s block. Each block adds its strongest class to roots
    // and its three strongest, sorted, to triads.
    for (std::size_t b = 0; b + 8 <= chroma.size(); b += 8, ++h.blocks) {
        std::array<double, 12> sum{};
        for (std::size_t k = b; k < b + 8; ++k)
            for (int p = 0; p < 12; ++p) sum[p] += chroma[k][p];
        std::array<int, 12> order;
        for (int p = 0; p < 12; ++p) order[p] = p;
        // order lists the pitch classes from the largest summed chroma down.
        std::sort(order.begin(), order.end(), [&](int a, int b2) { return sum[a] > sum[b2]; });
        roots.insert(order[0]);
        std::array<int, 3> triad{order[0], order[1], order[2]};
        // Sorting makes the set ignore rank, so the same three classes in any order count once.
        std::sort(triad.begin(), triad.end());
        triads.insert(triad);
    }
    h.distinctRoots = roots.size();
    h.distinctTriads = triads.size();

    // 400 samples is 50 ms. Each frame's mean power is taken in dB; the 1e-12 term makes silence
    // give -120 dB instead of the log of zero.
    const int frame = kRate / 20;
    std::vector<double> levels;
    for (std::size_t start = 0; start + frame <= x.size(); start += frame) {
        double energy = 0;
        for (int i = 0; i < frame; ++i) energy += double(x[start + i]) * x[start + i];
        levels.push_back(10 * std::log10(energy / frame + 1e-12));
    }
    std::vector<double> spreads;
    // Forty 50 ms frames make 2 s. The spread is the population standard deviation of their dB
    // levels.
    for (std::size_t b = 0; b + 40 <= levels.size(); b += 40) {
        double mean = 0, square = 0;
        for (std::size_t k = b; k < b + 40; ++k) mean += levels[k] / 40;
        for (std::size_t k = b; k < b + 40; ++k) square += (levels[k] - mean) * (levels[k] - mean) / 40;
        spreads.push_back(std::sqrt(square));
    }
    if (!spreads.empty()) {
        // nth_element places the median without a full sort. With an even count it takes the upper
        // of the two middle values.
        std::nth_element(spreads.begin(), spreads.begin() + spreads.size() / 2, spreads.end());
        h.medianLoudnessSpread = spreads[spreads.size() / 2];
    }
    return h;
}

}  // namespace

TEST(Resources, BlankVideoCoversTheLongestSlide) {
    EXPECT_EQ(probe("dummy.mp4",
                    "-select_streams v:0 -show_entries stream=codec_name,profile,width,height,pix_fmt,"
                    "r_frame_rate -of default=nw=1"),
              "codec_name=h264\nprofile=High\nwidth=1920\nheight=1080\npix_fmt=yuv420p\nr_frame_rate=30/1");
    EXPECT_GE(duration("dummy.mp4"), 60.0);
}

TEST(Resources, SilentTrackIsLongSilentStereoAac) {
    EXPECT_EQ(
        probe("dummy.m4a", "-select_streams a:0 -show_entries stream=codec_name,channels,sample_rate -of default=nw=1"),
        "codec_name=aac\nsample_rate=44100\nchannels=2");
    EXPECT_GE(duration("dummy.m4a"), 3600.0);
    // A peak of -90 dB or lower means the track carries no audible sound.
    EXPECT_LE(measure("dummy.m4a", "volumedetect", "max_volume:"), -90.0);
}

TEST(Resources, SongsLastAsDocumentedAndAreLoudWithoutClipping) {
    // The documented table: | `Name.mp3` | ... | 144.849 s (2:24.8) |
    std::ifstream doc(std::string(PELLOVANI_SOURCE_DIR) + "/resources/SONGS.md");
    ASSERT_TRUE(doc);
    // The pattern captures the backticked .mp3 name and the seconds before " s ("; lines of any
    // other shape are skipped.
    const std::regex row(R"(^\| `(\w+\.mp3)` \|.*\| ([0-9.]+) s \()");
    int songs = 0;
    for (std::string line; std::getline(doc, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const std::string name = m[1];
        SCOPED_TRACE(name);
        ++songs;
        EXPECT_EQ(
            probe(name, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels -of default=nw=1"),
            "codec_name=mp3\nsample_rate=44100\nchannels=2");
        const double seconds = duration(name);
        // The probed length must be within 10 ms of the documented seconds.
        EXPECT_NEAR(seconds, std::atof(m[2].str().c_str()), 0.01) << "the documented length";
        EXPECT_GE(seconds, 90.0);
        EXPECT_LE(seconds, 180.0);
        EXPECT_NEAR(measure(name, "ebur128", "I:"), -16.0, 1.0) << "integrated loudness, LUFS";
        EXPECT_LT(measure(name, "volumedetect", "max_volume:"), -1.0) << "headroom: nothing clips";
    }
    // Exactly four table rows must match, so a table whose rows no longer match the pattern cannot
    // pass with no songs checked.
    EXPECT_EQ(songs, 4);
}

TEST(Resources, SongsAreMusicNotTestTones) {
    for (const char* name :
         {"AtmosphericPianoBacking.mp3", "TrueLove.mp3", "HappyInstrumental.mp3", "HappyFootsteps.mp3"}) {
        SCOPED_TRACE(name);
        const Hearing h = listen(decodeMono(name));
        // At least 20 blocks of 4 s means 80 s or more of decoded audio behind the counts below.
        ASSERT_GE(h.blocks, 20u);
        // A steady tone or chord has one root, one triad and a flat level.
        EXPECT_GE(h.distinctRoots, 4u) << "a chord progression";
        EXPECT_GE(h.distinctTriads, 8u) << "harmony and melody that move";
        EXPECT_GE(h.medianLoudnessSpread, 0.6) << "notes struck and decaying";
    }
}
