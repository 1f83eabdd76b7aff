/*
 * Decodes a single stream with FFmpeg. open() finds the stream, makes the demuxer skip the others,
 * sets up and opens its decoder, and seeks near the start time. next() then feeds packets to the
 * decoder until a frame comes out, and drains the decoder once input ends. frameSeconds() turns a
 * frame's timestamp into seconds from the stream's start. next() gives frames only after open()
 * has made the decoder.
 */
#include "platform/media/StreamDecoder.h"

#include <thread>

extern "C" {
#include <libavutil/avutil.h>
}

namespace platform::media {

bool StreamDecoder::open(const std::string& path, int streamIndex, double startSeconds, std::string& error,
                         int videoThreads) {
    if (!_input.open(path, error)) return false;
    AVFormatContext* format = _input.get();
    if (streamIndex < 0 || unsigned(streamIndex) >= format->nb_streams) {
        error = "no stream " + std::to_string(streamIndex) + " in " + path;
        return false;
    }
    _stream = format->streams[streamIndex];
    // Marking the other streams discarded lets the demuxer skip their packets; next() still
    // filters packets by stream index.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (int(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVCodec* decoder = avcodec_find_decoder(_stream->codecpar->codec_id);
    if (!decoder) {
        error = "no decoder for the stream in " + path;
        return false;
    }
    _codec.reset(avcodec_alloc_context3(decoder));
    avcodec_parameters_to_context(_codec.get(), _stream->codecpar);
    _codec->pkt_timebase = _stream->time_base;
    if (_stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // With no count given, the decoder uses half the hardware threads, at least 1 and at most
        // 4: 8 threads give 4, 2 give 1, and a reported 0 also gives 1.
        _codec->thread_count =
            videoThreads > 0 ? videoThreads : int(std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2)));
        _codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    int rc = avcodec_open2(_codec.get(), decoder, nullptr);
    if (rc < 0) {
        error = "cannot open the decoder for " + path + ": " + errorText(rc);
        return false;
    }
    if (startSeconds > 0) {
        // The time is rescaled from microseconds into the stream's time base and shifted by the
        // stream's start time, which is the inverse of frameSeconds().
        std::int64_t target =
            av_rescale_q(std::int64_t(startSeconds * AV_TIME_BASE), AV_TIME_BASE_Q, _stream->time_base);
        if (_stream->start_time != AV_NOPTS_VALUE) target += _stream->start_time;
        // Failing to seek only costs time: decoding then starts at the beginning.
        av_seek_frame(format, streamIndex, target, AVSEEK_FLAG_BACKWARD);
    }
    return true;
}

bool StreamDecoder::next(AVFrame* frame) {
    if (!_codec) return false;
    while (true) {
        int rc = avcodec_receive_frame(_codec.get(), frame);
        if (rc == 0) return true;
        // EAGAIN means the decoder wants more input; any other code, including its end-of-stream
        // code after draining, ends decoding.
        if (rc != AVERROR(EAGAIN) || _ended) return false;
        if (_flushing) {
            _ended = true;
            return false;
        }
        rc = av_read_frame(_input.get(), _packet.get());
        if (rc < 0) {
            // At end of input or on a read error, a null packet puts the decoder into draining, so
            // the frames it still holds come out before it reports the end.
            _flushing = true;
            avcodec_send_packet(_codec.get(), nullptr);
            continue;
        }
        if (_packet->stream_index == _stream->index) {
            // A damaged packet is skipped; the decoder resynchronises.
            avcodec_send_packet(_codec.get(), _packet.get());
        }
        av_packet_unref(_packet.get());
    }
}

double StreamDecoder::frameSeconds(const AVFrame* frame) const {
    std::int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = frame->pts;
    if (pts == AV_NOPTS_VALUE) return 0;
    if (_stream->start_time != AV_NOPTS_VALUE) pts -= _stream->start_time;
    return toSeconds(pts, _stream->time_base);
}

}  // namespace platform::media
