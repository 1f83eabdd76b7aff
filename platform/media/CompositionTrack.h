#pragma once
// A track of a composition: a list of segments, each a time range of a
// source track placed at a time of the composition, or an empty stretch.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/AssetTrack.h"

namespace platform {

struct CompositionTrackSegment {
    AssetTrackPtr source;  // null for an empty segment
    MediaTimeRange sourceRange;
    MediaTimeRange targetRange;
};

class CompositionTrack : public AssetTrack {
public:
    CompositionTrack(std::int32_t trackID, MediaType mediaType);

    // Inserts the range of the source track at the time: media already at or
    // after the time moves later by the range's duration, and a gap up to the
    // time is left empty. Fails (false, with a message when error is given)
    // for a source of another media type, a source without a file stream, or
    // a range that is invalid or not inside the source track.
    bool insertTimeRange(MediaTimeRange range, const AssetTrackPtr& source, MediaTime atTime,
                         std::string* error = nullptr);
    // Inserts an empty stretch (later media moves later).
    void insertEmptyTimeRange(MediaTimeRange range);

    MediaTimeRange timeRange() const override;
    // The picture size of the first media inserted (zero while there is none).
    SizeF naturalSize() const override;
    // In order of target time, without gaps: empty stretches are explicit.
    std::vector<CompositionTrackSegment> segments() const;

private:
    void insertSegment(CompositionTrackSegment segment);
    mutable std::mutex _mutex;  // guards _segments
    std::vector<CompositionTrackSegment> _segments;
};

using CompositionTrackPtr = std::shared_ptr<CompositionTrack>;

}  // namespace platform
