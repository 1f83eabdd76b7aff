#pragma once
// Test inputs made by ffmpeg's lavfi sources, and checks of written movies by
// ffprobe, ffmpeg decoding and the MPEG-4 box layout.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediatest {

// Runs a shell command; returns its standard output, status in *status.
std::string run(const std::string& command, int* status = nullptr);

// A solid-colour H.264 clip (BT.709 tagged) of the given seconds at 30 fps.
void makeColourClip(const std::string& path, const std::string& colour, int seconds, int width, int height);
// A sine tone in an AAC (.m4a) or MP3 (.mp3) file.
void makeTone(const std::string& path, int frequency, int seconds, int channels = 2, int sampleRate = 44100);

// key=value pairs of ffprobe's -show_entries for one stream ("v:0", "a:0") plus format duration.
std::map<std::string, std::string> probe(const std::string& path, const std::string& stream);
// The number of video frames, counted by decoding.
int countFrames(const std::string& path);
// Four-character types of the top-level boxes, in file order.
std::vector<std::string> topLevelBoxes(const std::string& path);

struct RgbFrames {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;  // rgb24, frame after frame
    std::size_t count() const { return width > 0 && height > 0 ? bytes.size() / (std::size_t(width) * height * 3) : 0; }
    const std::uint8_t* pixel(std::size_t frame, int x, int y) const {
        return bytes.data() + ((frame * height + y) * std::size_t(width) + x) * 3;
    }
};
RgbFrames decodeVideo(const std::string& path, int width, int height);
// MD5 of each decoded picture, in order (ffmpeg's framemd5).
std::vector<std::string> frameDigests(const std::string& path);
// What ffmpeg reports while decoding the whole file (empty for a clean stream).
std::string decodeErrors(const std::string& path);
// A moving test pattern clip (H.264 by ffmpeg).
void makePatternClip(const std::string& path, int seconds, int width, int height);
// Mono float samples at 44.1 kHz.
std::vector<float> decodeAudio(const std::string& path);

std::string tempDir();

}  // namespace mediatest
