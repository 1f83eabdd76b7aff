#include "platform/media/PacketCopier.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/MovieWriter.h"

namespace platform::media {
namespace {

// Frame index of a time stamp, or -1 when it is not on a whole frame.
std::int64_t frameIndex(std::int64_t stamp, const AVStream* stream, AVRational frameDuration, bool exact) {
    std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    double frames = double(stamp - start) * stream->time_base.num * frameDuration.den /
                    (double(stream->time_base.den) * frameDuration.num);
    double rounded = std::round(frames);
    if (exact && std::fabs(frames - rounded) > 1e-3) return -1;
    return std::int64_t(rounded);
}

// The SPS and PPS units of H.264 codec data, whether it is in the MPEG-4
// form (avcC, as a demuxer gives it) or in the byte-stream form with start
// codes (as the encoder gives it).
std::vector<std::string> parameterSets(const std::uint8_t* data, int size) {
    std::vector<std::string> units;
    if (!data || size < 4) return units;
    if (data[0] == 1 && size >= 7) {
        int at = 5;
        for (int list = 0; list < 2 && at < size; ++list) {
            int count = list == 0 ? (data[at] & 0x1f) : data[at];
            ++at;
            for (int i = 0; i < count; ++i) {
                if (at + 2 > size) return {};
                int length = (data[at] << 8) | data[at + 1];
                at += 2;
                if (at + length > size) return {};
                units.emplace_back(reinterpret_cast<const char*>(data + at), std::size_t(length));
                at += length;
            }
        }
        return units;
    }
    int start = -1;
    for (int i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start >= 0) {
                int end = i;
                while (end > start && data[end - 1] == 0) --end;
                units.emplace_back(reinterpret_cast<const char*>(data + start), std::size_t(end - start));
            }
            start = i + 3;
            i += 2;
        }
    }
    if (start >= 0 && start < size)
        units.emplace_back(reinterpret_cast<const char*>(data + start), std::size_t(size - start));
    return units;
}

}  // namespace

PacketCopier::PacketCopier(const std::string& path, int streamIndex, const AVCodecParameters* movie,
                           AVRational frameDuration)
    : _path(path), _streamIndex(streamIndex), _frameDuration(frameDuration) {
    FormatInput input;
    std::string error;
    if (!movie || !input.open(path, error)) return;
    AVFormatContext* format = input.get();
    if (streamIndex < 0 || unsigned(streamIndex) >= format->nb_streams) return;
    const AVStream* stream = format->streams[streamIndex];
    const AVCodecParameters* p = stream->codecpar;
    if (p->codec_id != AV_CODEC_ID_H264 || p->width != movie->width || p->height != movie->height ||
        p->format != movie->format) {
        return;
    }
    // Same parameter sets: the copied pictures decode with the movie's.
    auto ours = parameterSets(movie->extradata, movie->extradata_size);
    if (ours.empty() || parameterSets(p->extradata, p->extradata_size) != ours) return;
    // MPEG-4 samples carry NAL units behind 4-byte lengths (what x264 output
    // becomes in a file); those turn into start codes of the same size.
    if (p->extradata_size < 5 || p->extradata[0] != 1 || (p->extradata[4] & 3) != 3) return;
    PacketPtr packet = makePacket();
    std::vector<std::int64_t> frames;
    while (av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index == streamIndex) {
            std::int64_t index =
                packet->pts == AV_NOPTS_VALUE ? -1 : frameIndex(packet->pts, stream, frameDuration, true);
            if (index < 0) return;  // not on whole frames of the movie's rate
            frames.push_back(index);
            if (packet->flags & AV_PKT_FLAG_KEY) _keyFrames.push_back(index);
        }
        av_packet_unref(packet.get());
    }
    std::sort(frames.begin(), frames.end());
    // Every frame from 0 on, once: a gap or a repeat would shift the copy.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] != std::int64_t(i)) return;
    }
    std::sort(_keyFrames.begin(), _keyFrames.end());
    _frameCount = std::int64_t(frames.size());
    _usable = !_keyFrames.empty();
}

bool PacketCopier::copyableWithin(std::int64_t from, std::int64_t to, std::int64_t& first, std::int64_t& last) const {
    if (!_usable) return false;
    to = std::min(to, _frameCount);
    auto start = std::lower_bound(_keyFrames.begin(), _keyFrames.end(), from);
    if (start == _keyFrames.end() || *start >= to) return false;
    first = *start;
    if (to == _frameCount) {
        last = to;
    } else {
        auto end = std::upper_bound(_keyFrames.begin(), _keyFrames.end(), to);
        last = *(end - 1);
    }
    return last > first;
}

bool PacketCopier::copy(std::int64_t first, std::int64_t last, std::int64_t movieFrame, MovieWriter& writer,
                        std::string& error) const {
    FormatInput input;
    if (!input.open(_path, error)) return false;
    AVFormatContext* format = input.get();
    AVStream* stream = format->streams[_streamIndex];
    // Seek to the key frame itself: its packet and everything after it in
    // decoding order, up to the next key frame at or after last, belong to
    // [first, last) since the groups of pictures are closed.
    std::int64_t start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
    std::int64_t target = start + av_rescale_q(first, _frameDuration, stream->time_base);
    if (av_seek_frame(format, _streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0) {
        error = "cannot seek in " + _path;
        return false;
    }
    PacketPtr packet = makePacket();
    std::int64_t copied = 0;
    bool started = false;
    while (av_read_frame(format, packet.get()) >= 0) {
        if (packet->stream_index != _streamIndex) {
            av_packet_unref(packet.get());
            continue;
        }
        std::int64_t pts = frameIndex(packet->pts, stream, _frameDuration, false);
        bool key = packet->flags & AV_PKT_FLAG_KEY;
        if (!started) {
            started = key && pts == first;
            if (!started) {
                av_packet_unref(packet.get());
                continue;
            }
        } else if (key && pts >= last) {
            break;
        }
        if (pts >= first && pts < last) {
            std::int64_t dts =
                packet->dts == AV_NOPTS_VALUE ? pts : frameIndex(packet->dts, stream, _frameDuration, false);
            // The writer takes the encoder's byte-stream form.
            if (av_packet_make_writable(packet.get()) < 0) {
                error = "out of memory";
                return false;
            }
            std::uint8_t* data = packet->data;
            for (int at = 0; at + 4 <= packet->size;) {
                std::uint32_t length =
                    (std::uint32_t(data[at]) << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
                data[at] = data[at + 1] = data[at + 2] = 0;
                data[at + 3] = 1;
                if (length > std::uint32_t(packet->size - at - 4)) {
                    error = "damaged picture in " + _path;
                    return false;
                }
                at += 4 + int(length);
            }
            if (!writer.copyVideoPacket(packet.get(), movieFrame + (pts - first), movieFrame + (dts - first), error)) {
                return false;
            }
            ++copied;
        }
        av_packet_unref(packet.get());
    }
    if (copied != last - first) {
        error = "could not copy the pictures of " + _path;
        return false;
    }
    return true;
}

}  // namespace platform::media
