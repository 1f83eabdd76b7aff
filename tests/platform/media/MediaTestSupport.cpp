/*
 * Test helpers that drive the ffmpeg and ffprobe command-line tools to make synthetic clips and
 * tones, read stream metadata, count frames, decode to raw RGB or float samples, hash frames and
 * list MP4 top-level boxes. Every external command goes through run, which captures the child's
 * stdout. The clip and tone makers assert a zero exit status with gtest, while the readers return
 * whatever output came back. Paths are placed inside single quotes in the shell command.
 */
#include "MediaTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mediatest {

// Reads the child's stdout to end of file in 64 KiB chunks; stderr is not captured unless the
// command redirects it. When popen fails, status is set to -1; otherwise it holds pclose's raw
// wait status, so zero means a clean exit.
std::string run(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        if (status) *status = -1;
        return output;
    }
    std::array<char, 65536> buffer;
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    int rc = pclose(pipe);
    if (status) *status = rc;
    return output;
}

void makeColourClip(const std::string& path, const std::string& colour, int seconds, int width, int height) {
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=" << colour << ":s=" << width << "x" << height
            << ":r=30:d=" << seconds
            << " -vf scale=out_color_matrix=bt709:out_range=tv,format=yuv420p -colorspace bt709 -color_primaries bt709"
               " -color_trc bt709 -c:v libx264 -preset ultrafast -crf 10 '"
            << path << "'";
    int status = 0;
    run(command.str(), &status);
    // ASSERT_EQ in a void helper returns only from this helper, so callers must check for a fatal
    // failure themselves before using the file.
    ASSERT_EQ(status, 0) << command.str();
}

void makeTone(const std::string& path, int frequency, int seconds, int channels, int sampleRate) {
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" << frequency
            << ":sample_rate=" << sampleRate << ":duration=" << seconds << " -ac " << channels << " -b:a 192k '" << path
            << "'";
    int status = 0;
    run(command.str(), &status);
    ASSERT_EQ(status, 0) << command.str();
}

std::map<std::string, std::string> probe(const std::string& path, const std::string& stream) {
    std::string out = run("ffprobe -v error -select_streams " + stream +
                          " -show_entries stream=codec_name,profile,pix_fmt,width,height,r_frame_rate,"
                          "sample_rate,channels,color_space,color_primaries,color_transfer,time_base,duration"
                          ":format=duration -of default=nw=1 '" +
                          path + "'");
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    std::string line;
    // Once set, this stays true, so every key read after the second duration is stored under
    // format_duration.
    bool inFormat = false;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // The stream's duration comes first, the container's last.
        if (key == "duration" && values.count("duration")) inFormat = true;
        // For example, "duration=2.000000" followed by "duration=2.033000" yields
        // duration=2.000000 and format_duration=2.033000.
        values[inFormat ? "format_duration" : key] = line.substr(eq + 1);
    }
    return values;
}

int countFrames(const std::string& path) {
    std::string out =
        run("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
            "-of default=nw=1:nk=1 '" +
            path + "'");
    // atoi yields 0 when the output is empty or not numeric, for instance when the file cannot be
    // opened.
    return std::atoi(out.c_str());
}

std::vector<std::string> topLevelBoxes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> boxes;
    std::uint64_t offset = 0;
    while (in) {
        unsigned char header[16];
        in.seekg(std::streamoff(offset));
        if (!in.read(reinterpret_cast<char*>(header), 8)) break;
        // The box size is a 32-bit big-endian value, and the four type bytes follow it.
        std::uint64_t size = (std::uint64_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        boxes.emplace_back(reinterpret_cast<char*>(header + 4), 4);
        // A size of 1 means a 64-bit size follows the type.
        if (size == 1) {
            if (!in.read(reinterpret_cast<char*>(header + 8), 8)) break;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
        }
        // A size of 0 (box runs to end of file) or below 8 stops the walk, as does a short read.
        // The box's type is already recorded by then. For example, a 24-byte ftyp at offset 0
        // moves the next read to offset 24.
        if (size < 8) break;
        offset += size;
    }
    return boxes;
}

RgbFrames decodeVideo(const std::string& path, int width, int height) {
    RgbFrames frames;
    frames.width = width;
    frames.height = height;
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -i '" << path << "' -vf scale=" << width << ":" << height
            << ":flags=area -f rawvideo -pix_fmt rgb24 -";
    std::string out = run(command.str());
    // The frames are concatenated, width*height*3 bytes each, so the frame count is bytes.size()
    // divided by that.
    frames.bytes.assign(out.begin(), out.end());
    return frames;
}

std::vector<std::string> frameDigests(const std::string& path) {
    std::string out = run("ffmpeg -nostdin -loglevel error -i '" + path + "' -map 0:v:0 -f framemd5 -");
    std::vector<std::string> digests;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // framemd5 header lines start with '#', and the hash is the last comma-separated field.
        if (line.empty() || line[0] == '#') continue;
        auto comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string digest = line.substr(comma + 1);
        digest.erase(0, digest.find_first_not_of(' '));
        digests.push_back(digest);
    }
    return digests;
}

std::string decodeErrors(const std::string& path) {
    // 2>&1 routes ffmpeg's stderr into the captured text, so an empty result means no errors were
    // reported.
    return run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

void makePatternClip(const std::string& path, int seconds, int width, int height) {
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=" << width << "x" << height
            << ":r=30:d=" << seconds << " -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p '" << path << "'";
    int status = 0;
    run(command.str(), &status);
    ASSERT_EQ(status, 0) << command.str();
}

std::vector<float> decodeAudio(const std::string& path) {
    std::string out = run("ffmpeg -nostdin -loglevel error -i '" + path + "' -ac 1 -ar 44100 -f f32le -");
    // The output is mono at 44100 Hz, so sample index divided by 44100 gives seconds. A trailing
    // partial float is dropped.
    std::vector<float> samples(out.size() / sizeof(float));
    std::memcpy(samples.data(), out.data(), samples.size() * sizeof(float));
    return samples;
}

std::string tempDir() {
    std::string pattern = ::testing::TempDir() + "/pellovani-media-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    // mkdtemp replaces the XXXXXX with a unique suffix. If it fails, the shared gtest temp
    // directory is returned instead.
    return made ? made : ::testing::TempDir();
}

}  // namespace mediatest
