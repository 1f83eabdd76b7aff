#pragma once
// Decodes one stream of a media file from a chosen time onwards (internal).
#include <string>

#include "platform/media/FFmpegSupport.h"

namespace platform::media {

class StreamDecoder {
public:
    // Opens the stream and positions it at the last key frame at or before
    // the time (seconds from the stream's start). A video stream is decoded
    // on videoThreads threads (0: a few, as suits the machine).
    bool open(const std::string& path, int streamIndex, double startSeconds, std::string& error, int videoThreads = 0);
    // The next decoded frame, false at the end of the stream or on an error.
    bool next(AVFrame* frame);
    // Seconds from the stream's start of a decoded frame.
    double frameSeconds(const AVFrame* frame) const;
    AVCodecContext* codec() const { return _codec.get(); }
    AVStream* stream() const { return _stream; }

private:
    FormatInput _input;
    AVStream* _stream = nullptr;
    CodecContextPtr _codec;
    PacketPtr _packet = makePacket();
    bool _flushing = false;
    bool _ended = false;
};

}  // namespace platform::media
