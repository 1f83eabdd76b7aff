#pragma once
// The sound of one composition audio track as interleaved stereo float
// samples at the output rate, with its volume applied sample by sample
// (internal). Reads strictly forward; a segment's file is open only while its
// stretch of the timeline is read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/CompositionTrack.h"
#include "platform/media/RampTimeline.h"
#include "platform/media/StreamDecoder.h"

struct SwrContext;

namespace platform::media {

class AudioTrackReader {
public:
    AudioTrackReader(std::vector<CompositionTrackSegment> segments, int sampleRate, RampTimeline volume);
    ~AudioTrackReader();
    // Adds count frames (sample pairs) starting at output frame first into mix.
    void mixInto(float* mix, std::int64_t first, int count);
    const std::string& lastError() const { return _error; }

private:
    bool openSegment();
    void closeSegment();
    // Decodes until at least count frames are queued; false when the source ended.
    bool fill(std::size_t count);

    std::vector<CompositionTrackSegment> _segments;
    int _rate;
    RampTimeline _volume;
    std::size_t _segment = 0;
    bool _open = false;
    std::int64_t _segmentFirst = 0;  // output frames [first, end) of the current segment
    std::int64_t _segmentEnd = 0;
    std::int64_t _delivered = 0;  // frames of the segment handed out so far
    std::unique_ptr<StreamDecoder> _decoder;
    SwrContext* _resampler = nullptr;
    double _sourceStart = 0;
    bool _sourceEnded = false;
    std::vector<float> _queue;  // interleaved stereo, from _queueRead on
    std::size_t _queueRead = 0;
    std::string _error;
};

// Output frame index of a time: the nearest whole sample.
std::int64_t sampleIndex(MediaTime time, int sampleRate);

}  // namespace platform::media
