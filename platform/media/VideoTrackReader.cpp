/*
 * Walks a track's segments in timeline order. frameAt() skips the segments that have ended and
 * opens each segment's decoder lazily, at the source time that matches the request. It then
 * decodes ahead until it holds the frame due now and one not yet due. The due frame is converted
 * to the render size only when asked for, and cached until a newer frame is shown.
 */
#include "platform/media/VideoTrackReader.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::media {
namespace {

// A frame counts as shown from its time on; the tolerance absorbs the rounding
// of time bases that do not divide the frame rate.
constexpr double kTolerance = 1e-4;

}  // namespace

VideoTrackReader::VideoTrackReader(std::vector<CompositionTrackSegment> segments, int width, int height,
                                   int decoderThreads)
    : _segments(std::move(segments)), _width(width), _height(height), _decoderThreads(decoderThreads) {}

VideoTrackReader::~VideoTrackReader() {
    close();
    sws_freeContext(_scaler);
}

void VideoTrackReader::close() {
    _decoder.reset();
    _pending.reset();
    _shown.reset();
    _current.reset();
    _open = false;
}

SharedFrame VideoTrackReader::frameAt(double seconds) {
    // Passing a segment's end closes its decoder; a request within a tenth of the tolerance before
    // the end already counts for the next segment.
    while (_segment < _segments.size() &&
           seconds >= _segments[_segment].targetRange.end().seconds() - kTolerance / 10) {
        ++_segment;
        close();
    }
    if (_segment >= _segments.size()) return nullptr;
    const CompositionTrackSegment& segment = _segments[_segment];
    if (seconds < segment.targetRange.start.seconds() - kTolerance / 10 || !segment.source) return nullptr;
    // Maps timeline time to source time by the offset into the segment: a segment placed at 10 s
    // whose source starts at 3 s serves 12 s from 5 s of source.
    double sourceSeconds = segment.sourceRange.start.seconds() + (seconds - segment.targetRange.start.seconds());
    // A jump of more than a second (pictures that were copied, not drawn) is
    // a seek, not a long decode.
    if (_decoder && _pending && sourceSeconds - _decoder->frameSeconds(_pending.get()) > 1.0) close();
    // _open stays set after a failed open, so a file that cannot be opened is not retried on every
    // frame; the segment then shows nothing.
    if (!_open) {
        _open = true;
        _decoder = std::make_unique<StreamDecoder>();
        if (!_decoder->open(segment.source->path(), segment.source->streamIndex(), sourceSeconds, _error,
                            _decoderThreads)) {
            _decoder.reset();
        }
    }
    while (_decoder) {
        if (!_pending) {
            FramePtr frame = makeFrame();
            if (!_decoder->next(frame.get())) {
                _decoder.reset();
                break;
            }
            _pending = std::move(frame);
        }
        bool due = _decoder->frameSeconds(_pending.get()) <= sourceSeconds + kTolerance;
        // Before the first frame is due, the first frame is shown.
        if (!due && _shown) break;
        // A frame that is not yet due replaces the shown one only when nothing is shown yet; a due
        // frame replaces it, and decoding goes on looking for a later due frame.
        _shown = std::move(_pending);
        _current.reset();
        if (!due) break;
    }
    if (!_current && _shown) _current = convert(_shown.get());
    return _current;
}

SharedFrame VideoTrackReader::convert(const AVFrame* decoded) {
    FramePtr out = makeFrame();
    // A decoded frame already in the output format and size is shared by reference instead of
    // being scaled.
    if (decoded->format == AV_PIX_FMT_YUV420P && decoded->width == _width && decoded->height == _height) {
        av_frame_ref(out.get(), decoded);
        return SharedFrame(out.release(), FrameDeleter());
    }
    out->format = AV_PIX_FMT_YUV420P;
    out->width = _width;
    out->height = _height;
    if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
    _scaler = sws_getCachedContext(_scaler, decoded->width, decoded->height, AVPixelFormat(decoded->format), _width,
                                   _height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!_scaler) return nullptr;
    sws_scale(_scaler, decoded->data, decoded->linesize, 0, decoded->height, out->data, out->linesize);
    return SharedFrame(out.release(), FrameDeleter());
}

}  // namespace platform::media
