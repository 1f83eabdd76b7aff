#pragma once
// Small owners of FFmpeg objects and conversions shared by the media layer
// (not part of its public interface).
#include <memory>
#include <string>

#include "platform/media/MediaTime.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

namespace platform::media {

std::string errorText(int code);

// FFmpeg's own chatter (encoder banners, muxer notes) stays out of the
// application's output; its errors still reach standard error.
void limitLibraryLogging();
// Exports allocate and free many pictures of a few megabytes on many threads.
// The C library would keep freed ones for reuse in per-thread pools once it
// has seen a larger block freed, and a long export then holds the pictures of
// every thread it ever ran; mapped apart, each goes back to the system when
// freed, and the peak stays what is in use. Once per process.
void keepLargeBuffersApart();

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

inline FramePtr makeFrame() { return FramePtr(av_frame_alloc()); }
inline PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }

// An opened input file with its stream information read.
class FormatInput {
public:
    FormatInput() = default;
    ~FormatInput();
    FormatInput(const FormatInput&) = delete;
    FormatInput& operator=(const FormatInput&) = delete;
    bool open(const std::string& path, std::string& error);
    AVFormatContext* get() const { return _context; }

private:
    AVFormatContext* _context = nullptr;
};

// The stream's duration as a media time over the stream's time base, from the
// stream header, else from the container.
MediaTime streamDuration(const AVFormatContext* format, const AVStream* stream);

// Media time in seconds of a count in a time base.
inline double toSeconds(std::int64_t count, AVRational base) { return double(count) * base.num / base.den; }

}  // namespace platform::media
