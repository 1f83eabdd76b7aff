#pragma once
// The sound of a movie heard back: decoded to mono samples with ffmpeg, and
// the strength of one tone at a moment, so that a test can follow a song's
// fades and gaps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace moviesound {

constexpr int kRate = 8000;

// The movie's sound, mono, as 32-bit floats at kRate.
inline std::vector<float> decode(const std::string& path) {
    std::vector<float> samples;
    const std::string command =
        "ffmpeg -nostdin -v error -i '" + path + "' -vn -ac 1 -ar " + std::to_string(kRate) + " -f f32le -";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        float buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, sizeof(float), 4096, pipe)) > 0)
            samples.insert(samples.end(), buffer, buffer + n);
        ::pclose(pipe);
    }
    return samples;
}

// The amplitude of one frequency over 0.2 s centred at the time (Goertzel);
// -1 where the 0.2 s do not lie within the sound.
inline double level(const std::vector<float>& samples, double frequency, double time) {
    const int n = kRate / 5, start = static_cast<int>(time * kRate) - n / 2;
    if (start < 0 || start + n > static_cast<int>(samples.size())) return -1;
    const double w = 2 * M_PI * frequency / kRate, coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int i = 0; i < n; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
        const double s0 = samples[start + i] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Rounding can take the power of silence a hair below zero.
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coefficient * s1 * s2)) / (n / 4.0);
}

}  // namespace moviesound
