/*
 * Sets two process-wide options, each only once: FFmpeg logging is cut down to errors, and large
 * allocations are mapped apart. It also turns FFmpeg error codes into text, owns an opened input
 * file, and reads a stream's duration from the stream header or, failing that, from the container.
 */
#include "platform/media/FFmpegSupport.h"

#include <malloc.h>

#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace platform::media {

void limitLibraryLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

void keepLargeBuffersApart() {
    static std::once_flag once;
    // Blocks of 1 MiB (1 << 20 bytes) or more are mapped on their own instead of being carved from
    // the heap pools.
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

FormatInput::~FormatInput() {
    if (_context) avformat_close_input(&_context);
}

bool FormatInput::open(const std::string& path, std::string& error) {
    limitLibraryLogging();
    int rc = avformat_open_input(&_context, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        error = "cannot open " + path + ": " + errorText(rc);
        // On a failed open the library has already freed the context, so it is cleared here and
        // the destructor does not close it again.
        _context = nullptr;
        return false;
    }
    rc = avformat_find_stream_info(_context, nullptr);
    if (rc < 0) {
        error = "cannot read the streams of " + path + ": " + errorText(rc);
        return false;
    }
    return true;
}

MediaTime streamDuration(const AVFormatContext* format, const AVStream* stream) {
    AVRational base = stream->time_base;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && base.num > 0 && base.den > 0) {
        if (base.num == 1) return MediaTime::make(stream->duration, base.den);
        // A base such as 1001/30000 with a duration of 3003 goes through seconds (0.1001) and
        // comes back as 3003 over 30000.
        return MediaTime::makeWithSeconds(toSeconds(stream->duration, base), base.den);
    }
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        // The container's duration counts in AV_TIME_BASE units (microseconds).
        return MediaTime::make(format->duration, AV_TIME_BASE);
    }
    return MediaTime::invalid();
}

}  // namespace platform::media
