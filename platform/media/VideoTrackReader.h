#pragma once
// The pictures of one composition video track, frame time by frame time, at
// the render size (internal). Times must not go backwards. A segment's file is
// open only while its stretch of the timeline is being read, so a composition
// of many clips holds at most the decoders of the clips that overlap.
#include <memory>
#include <string>
#include <vector>

#include "platform/media/CompositionTrack.h"
#include "platform/media/FFmpegSupport.h"
#include "platform/media/StreamDecoder.h"

struct SwsContext;

namespace platform::media {

using SharedFrame = std::shared_ptr<const AVFrame>;

class VideoTrackReader {
public:
    // decoderThreads: the threads of each decoder (0: a few, as suits the machine).
    VideoTrackReader(std::vector<CompositionTrackSegment> segments, int width, int height, int decoderThreads = 0);
    ~VideoTrackReader();
    // The picture shown at the time (yuv420p, width x height), or null where
    // the track has no media. Decoding errors end the segment early; its last
    // picture stays.
    SharedFrame frameAt(double seconds);
    const std::string& lastError() const { return _error; }

private:
    void close();
    SharedFrame convert(const AVFrame* decoded);

    std::vector<CompositionTrackSegment> _segments;
    int _width, _height;
    int _decoderThreads;
    std::size_t _segment = 0;
    bool _open = false;
    std::unique_ptr<StreamDecoder> _decoder;
    FramePtr _pending;     // decoded, not yet due
    FramePtr _shown;       // the frame due now, as decoded
    SharedFrame _current;  // _shown at the render size, made when first asked for
    SwsContext* _scaler = nullptr;
    std::string _error;
};

}  // namespace platform::media
