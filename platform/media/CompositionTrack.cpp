/*
 * Keeps a composition track's segments in a mutex-guarded list ordered by target time, with no
 * gaps. insertTimeRange and insertEmptyTimeRange both build a segment and pass it to
 * insertSegment. insertSegment either appends after a filler gap or splits and shifts existing
 * segments. timeRange and naturalSize are derived from the list under the same lock.
 */
#include "platform/media/CompositionTrack.h"

namespace platform {

CompositionTrack::CompositionTrack(std::int32_t trackID, MediaType mediaType)
    : AssetTrack(trackID, mediaType, {MediaTime::zero(), MediaTime::zero()}, {}, {}, -1) {}

bool CompositionTrack::insertTimeRange(MediaTimeRange range, const AssetTrackPtr& source, MediaTime atTime,
                                       std::string* error) {
    auto fail = [&](const char* message) {
        if (error) *error = message;
        return false;
    };
    if (!source) return fail("no source track");
    if (source->mediaType() != mediaType()) return fail("source track of another media type");
    if (source->path().empty() || source->streamIndex() < 0) return fail("source track has no media file");
    if (!range.isValid() || !atTime.isValid() || atTime.value < 0 || range.start.value < 0) {
        return fail("invalid time range");
    }
    // An empty range succeeds without adding anything; otherwise the range must end within the
    // source track's range.
    if (range.isEmpty()) return true;
    if (range.end() > source->timeRange().end()) return fail("time range outside the source track");
    insertSegment({source, range, {atTime, range.duration}});
    return true;
}

void CompositionTrack::insertEmptyTimeRange(MediaTimeRange range) {
    if (!range.isValid() || range.isEmpty() || range.start.value < 0) return;
    insertSegment({nullptr, {MediaTime::zero(), range.duration}, range});
}

void CompositionTrack::insertSegment(CompositionTrackSegment segment) {
    std::lock_guard lock(_mutex);
    MediaTime at = segment.targetRange.start;
    MediaTime length = segment.targetRange.duration;
    MediaTime end = _segments.empty() ? MediaTime::zero() : _segments.back().targetRange.end();
    // Inserting at or past the end appends, with the gap made an explicit empty segment: for
    // example, with an end of 2 s and an insert at 5 s, an empty 2–5 s segment is added first.
    if (at >= end) {
        if (at > end) _segments.push_back({nullptr, {MediaTime::zero(), at - end}, {end, at - end}});
        _segments.push_back(std::move(segment));
        return;
    }
    std::vector<CompositionTrackSegment> result;
    bool inserted = false;
    for (auto& s : _segments) {
        if (s.targetRange.end() <= at) {
            result.push_back(s);
            continue;
        }
        if (s.targetRange.start < at) {
            // Split the segment the insertion lands in.
            MediaTime head = at - s.targetRange.start;
            // For example, a segment at target 0–4 s from source 10–14 s, with an insert at 1 s,
            // splits into a head at 0–1 s from source 10–11 s and a tail from source 11–14 s.
            CompositionTrackSegment first = s;
            first.sourceRange.duration = head;
            first.targetRange.duration = head;
            result.push_back(first);
            s.sourceRange.start = s.sourceRange.start + head;
            s.sourceRange.duration = s.sourceRange.duration - head;
            s.targetRange.start = at;
            s.targetRange.duration = s.targetRange.duration - head;
        }
        if (!inserted) {
            result.push_back(segment);
            inserted = true;
        }
        // Every segment from the insertion time on, including a split tail, moves later by the
        // inserted length.
        s.targetRange.start = s.targetRange.start + length;
        result.push_back(s);
    }
    _segments = std::move(result);
}

MediaTimeRange CompositionTrack::timeRange() const {
    std::lock_guard lock(_mutex);
    if (_segments.empty()) return {MediaTime::zero(), MediaTime::zero()};
    return {MediaTime::zero(), _segments.back().targetRange.end()};
}

SizeF CompositionTrack::naturalSize() const {
    std::lock_guard lock(_mutex);
    for (const auto& segment : _segments) {
        // Leading empty stretches are skipped; the first segment with a source decides the size.
        if (segment.source) return segment.source->naturalSize();
    }
    return {};
}

std::vector<CompositionTrackSegment> CompositionTrack::segments() const {
    std::lock_guard lock(_mutex);
    return _segments;
}

}  // namespace platform
