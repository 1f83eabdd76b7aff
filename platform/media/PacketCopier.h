#pragma once
// Copies whole groups of pictures of an H.264 file into a movie without
// decoding them (internal): the stretches of a merge where one clip is shown
// unchanged need no second encoding, which would cost time and quality.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/FFmpegSupport.h"

namespace platform::media {

class MovieWriter;

class PacketCopier {
public:
    // Reads the packet index of the stream (no decoding). usable() is false
    // unless the stream's parameters equal the movie's, its pictures fall on
    // whole frames of the movie's rate, and it has key frames.
    PacketCopier(const std::string& path, int streamIndex, const AVCodecParameters* movieParameters,
                 AVRational frameDuration);
    bool usable() const { return _usable; }
    // The largest stretch [first, last) of source frames inside [from, to)
    // that starts on a key frame and ends on one (or at the stream's end).
    bool copyableWithin(std::int64_t from, std::int64_t to, std::int64_t& first, std::int64_t& last) const;
    // Writes source frames [first, last) as movie frames from movieFrame on.
    bool copy(std::int64_t first, std::int64_t last, std::int64_t movieFrame, MovieWriter& writer,
              std::string& error) const;

private:
    std::string _path;
    int _streamIndex;
    AVRational _frameDuration;
    bool _usable = false;
    std::int64_t _frameCount = 0;
    std::vector<std::int64_t> _keyFrames;  // ascending frame indices
};

}  // namespace platform::media
