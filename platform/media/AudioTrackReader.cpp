/*
 * Mixes one composition audio track into a stereo float buffer, walking its segments in timeline
 * order. mixInto opens the segment covering the requested frames, which starts a stream decoder at
 * the source start and a resampler to stereo float at the output rate. fill decodes into a queue
 * that mixInto consumes, applying the volume frame by frame. Empty segments and sources that fail
 * add nothing, so those frames stay silent. Calls must ask for frames in rising order, because a
 * passed segment is never reopened.
 */
#include "platform/media/AudioTrackReader.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace platform::media {

// Rounds value × rate / timescale to the nearest integer, ties away from zero, using 128 bits to
// avoid overflow. For example, 1001/30000 s at 44100 gives 44144100 / 30000 = 1471 remainder
// 14100; that remainder is below half, so the result is 1471.
std::int64_t sampleIndex(MediaTime time, int sampleRate) {
    if (!time.isValid()) return 0;
    __int128 scaled = static_cast<__int128>(time.value) * sampleRate;
    __int128 q = scaled / time.timescale, r = scaled % time.timescale;
    if (2 * (r < 0 ? -r : r) >= time.timescale) q += scaled < 0 ? -1 : 1;
    return static_cast<std::int64_t>(q);
}

AudioTrackReader::AudioTrackReader(std::vector<CompositionTrackSegment> segments, int sampleRate, RampTimeline volume)
    : _segments(std::move(segments)), _rate(sampleRate), _volume(std::move(volume)) {}

AudioTrackReader::~AudioTrackReader() { closeSegment(); }

void AudioTrackReader::closeSegment() {
    _decoder.reset();
    swr_free(&_resampler);
    _queue.clear();
    _queueRead = 0;
    _open = false;
    _sourceEnded = false;
}

bool AudioTrackReader::openSegment() {
    const CompositionTrackSegment& segment = _segments[_segment];
    // _open is set before any failure return, so a segment that cannot be read is not retried on
    // each call and only yields silence up to its end.
    _open = true;
    _delivered = 0;
    _segmentFirst = sampleIndex(segment.targetRange.start, _rate);
    _segmentEnd = sampleIndex(segment.targetRange.end(), _rate);
    if (!segment.source) return false;
    _sourceStart = segment.sourceRange.start.seconds();
    _decoder = std::make_unique<StreamDecoder>();
    if (!_decoder->open(segment.source->path(), segment.source->streamIndex(), _sourceStart, _error)) {
        _decoder.reset();
        return false;
    }
    AVCodecContext* codec = _decoder->codec();
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout input;
    // An unspecified or empty layout is replaced by the default layout for the channel count (at
    // least one), so the resampler always gets a usable input layout.
    if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || codec->ch_layout.nb_channels <= 0) {
        av_channel_layout_default(&input, std::max(1, codec->ch_layout.nb_channels));
    } else {
        av_channel_layout_copy(&input, &codec->ch_layout);
    }
    int rc = swr_alloc_set_opts2(&_resampler, &stereo, AV_SAMPLE_FMT_FLT, _rate, &input, codec->sample_fmt,
                                 codec->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&input);
    if (rc < 0 || swr_init(_resampler) < 0) {
        _error = "cannot convert the sound of " + segment.source->path();
        _decoder.reset();
        swr_free(&_resampler);
        return false;
    }
    return true;
}

bool AudioTrackReader::fill(std::size_t count) {
    // The consumed part is erased only once it is more than half the queue, which bounds the
    // vector's growth without an erase on every call.
    if (_queueRead > 0 && _queueRead * 2 > _queue.size()) {
        _queue.erase(_queue.begin(), _queue.begin() + std::ptrdiff_t(_queueRead));
        _queueRead = 0;
    }
    FramePtr frame = makeFrame();
    while ((_queue.size() - _queueRead) / 2 < count) {
        if (!_decoder || _sourceEnded) return false;
        const std::uint8_t** input = nullptr;
        int inputCount = 0;
        std::int64_t skip = 0;  // output frames before the range's start
        if (_decoder->next(frame.get())) {
            double start = _decoder->frameSeconds(frame.get());
            double length = double(frame->nb_samples) / frame->sample_rate;
            // The decoder may start before the source start. Frames wholly before it are dropped,
            // and the early part of a straddling frame is cut after resampling: a frame starting
            // 0.01 s early at 44100 drops 441 output frames.
            if (start + length <= _sourceStart) {
                av_frame_unref(frame.get());
                continue;
            }
            if (start < _sourceStart) skip = std::llround((_sourceStart - start) * _rate);
            input = const_cast<const std::uint8_t**>(frame->extended_data);
            inputCount = frame->nb_samples;
        } else {
            // With no input, swr_convert flushes what the resampler holds; if that is still too
            // little, the next pass returns false.
            _sourceEnded = true;  // drain the resampler
        }
        int room = swr_get_out_samples(_resampler, inputCount);
        if (room < 0) return false;
        std::size_t at = _queue.size();
        _queue.resize(at + std::size_t(room) * 2);
        std::uint8_t* out = reinterpret_cast<std::uint8_t*>(_queue.data() + at);
        int made = swr_convert(_resampler, &out, room, input, inputCount);
        av_frame_unref(frame.get());
        if (made < 0) made = 0;
        std::int64_t drop = std::min<std::int64_t>(skip, made);
        _queue.resize(at + std::size_t(made) * 2);
        if (drop > 0) _queue.erase(_queue.begin() + std::ptrdiff_t(at), _queue.begin() + std::ptrdiff_t(at + drop * 2));
    }
    return true;
}

void AudioTrackReader::mixInto(float* mix, std::int64_t first, int count) {
    std::int64_t position = first;
    const std::int64_t end = first + count;
    while (position < end && _segment < _segments.size()) {
        if (!_open) openSegment();
        if (position >= _segmentEnd) {
            ++_segment;
            closeSegment();
            continue;
        }
        if (position < _segmentFirst) {
            position = std::min(end, _segmentFirst);  // silence before the segment
            continue;
        }
        std::int64_t upto = std::min(end, _segmentEnd);
        int n = int(upto - position);
        // Frames of the segment skipped by the caller are read and dropped.
        std::int64_t behind = (position - _segmentFirst) - _delivered;
        if (_decoder && behind > 0) {
            fill(std::size_t(behind));
            std::size_t available = std::min<std::size_t>((_queue.size() - _queueRead) / 2, std::size_t(behind));
            _queueRead += available * 2;
        }
        // The delivered count jumps to the position even when fewer frames could be skipped, so a
        // short source gives silence instead of shifting later audio.
        _delivered = position - _segmentFirst;
        std::size_t available = 0;
        if (_decoder) {
            fill(std::size_t(n));
            available = std::min<std::size_t>((_queue.size() - _queueRead) / 2, std::size_t(n));
        }
        const float* source = _queue.data() + _queueRead;
        for (std::size_t i = 0; i < available; ++i) {
            // Gain is looked up at each output frame's time in seconds, so a ramp changes smoothly
            // within one call.
            double gain = _volume.valueAt(double(position + std::int64_t(i)) / _rate);
            mix[(position - first + std::int64_t(i)) * 2] += float(gain * source[2 * i]);
            mix[(position - first + std::int64_t(i)) * 2 + 1] += float(gain * source[2 * i + 1]);
        }
        _queueRead += available * 2;
        _delivered += n;  // a source that ended early leaves silence
        position = upto;
    }
}

}  // namespace platform::media
