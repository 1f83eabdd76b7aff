#pragma once
// Encodes and writes an MPEG-4 movie (internal): H.264 High profile through
// libx264 and AAC-LC stereo through FFmpeg's own encoder.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/FFmpegSupport.h"

namespace platform::media {

struct MovieSettings {
    int width = 1920;
    int height = 1080;
    AVRational frameDuration{1, 30};
    bool audio = false;
    int sampleRate = 44100;
    bool faststart = true;
    int encoderThreads = 0;  // the H.264 encoder's threads; 0: as many as suit the machine
};

class MovieWriter {
public:
    ~MovieWriter();
    // Writes the movie through the descriptor (open for reading and writing,
    // and kept open by the caller until the writer is done), never by a file
    // name: putting the index in front reads the file back through it too.
    // The name is the movie's, for messages.
    bool open(int descriptor, const std::string& name, const MovieSettings& settings, std::string& error);
    // Frames in order, yuv420p at the movie's size; pts is set here. A run of
    // encoded frames starts with a key frame after copied packets.
    bool writeVideo(AVFrame* frame, std::string& error);
    // Copies an already encoded packet as the frame at index ptsFrame, decoded
    // at dtsFrame (frame units). Only packets of a stream whose parameters
    // equal videoParameters() may be copied; each copied run must start with a
    // key frame that closes the groups of pictures before it.
    bool copyVideoPacket(const AVPacket* packet, std::int64_t ptsFrame, std::int64_t dtsFrame, std::string& error);
    // The H.264 parameter sets of the movie (avcC), for comparing sources.
    const AVCodecParameters* videoParameters() const { return _videoStream ? _videoStream->codecpar : nullptr; }
    // A further H.264 encoder with the movie's settings and parameter sets,
    // on `threads` threads (0: as many as suit the machine), for a run of
    // frames encoded beside the movie and written with copyVideoPacket() (give
    // its frames their movie frame index as pts; its packets then carry their
    // movie pts and dts in frame units). Null with a message on failure.
    CodecContextPtr openRunEncoder(int threads, std::string& error) const;
    // Interleaved stereo float frames, in order.
    bool writeAudio(const float* samples, int count, std::string& error);
    // Flushes the encoders and writes the index; the file is whole afterwards.
    bool finish(std::string& error);
    // Closes without finishing (the caller removes the file).
    void abandon();
    // The POSIX error behind the first failed open, write or close of the
    // file (ENOSPC, EACCES, EROFS, EIO, ...); 0 when none failed that way.
    int errorNumber() const { return _errorNumber; }

private:
    bool drain(AVCodecContext* codec, AVStream* stream, std::string& error);
    bool openVideoEncoder(std::string& error);
    CodecContextPtr makeVideoEncoder(int threads, std::string& error) const;
    // Flushes the encoder of the current run and closes it.
    bool endEncodedRun(std::string& error);
    bool encodeAudioFrame(int count, std::string& error);
    // Keeps the POSIX error of a failed file operation's result.
    void noteFileError(int rc);
    // Flushes and frees the output; the flush's error, if any.
    int closeOutput();

    AVFormatContext* _format = nullptr;
    CodecContextPtr _video;
    CodecContextPtr _audio;
    AVStream* _videoStream = nullptr;
    AVStream* _audioStream = nullptr;
    PacketPtr _packet = makePacket();
    FramePtr _audioFrame;
    std::vector<float> _audioPending;  // interleaved, less than one encoder frame
    MovieSettings _settings;
    std::int64_t _videoCount = 0;
    std::int64_t _audioCount = 0;
    bool _headerWritten = false;
    int _errorNumber = 0;
    int _descriptor = -1;
};

}  // namespace platform::media
