/*
 * Keeps a composition's tracks under a mutex: addMutableTrackWithMediaType checks or assigns each
 * track's id while holding it, and duration, tracks and tracksWithMediaType work on a copy of the
 * list that compositionTracks takes under the lock, so they never hold it themselves.
 */
#include "platform/media/MutableComposition.h"

namespace platform {

std::shared_ptr<MutableComposition> MutableComposition::composition() {
    return std::shared_ptr<MutableComposition>(new MutableComposition());
}

CompositionTrackPtr MutableComposition::addMutableTrackWithMediaType(MediaType type, std::int32_t preferredTrackID) {
    std::lock_guard lock(_mutex);
    std::int32_t id = preferredTrackID;
    if (id == kInvalidPersistentTrackID) {
        id = _nextTrackID;
    } else if (id < 0) {
        return nullptr;
    }
    for (const auto& track : _tracks) {
        if (track->trackID() == id) return nullptr;
    }
    // Keeps automatic ids above every chosen one: preferring 5 while the next id is 1 makes the
    // next automatic id 6.
    if (id >= _nextTrackID) _nextTrackID = id + 1;
    auto track = std::make_shared<CompositionTrack>(id, type);
    _tracks.push_back(track);
    return track;
}

MediaTime MutableComposition::duration() const {
    MediaTime longest = MediaTime::zero();
    // An empty composition lasts zero; otherwise it lasts until the latest end of any track's
    // range.
    for (const auto& track : compositionTracks()) longest = MediaTimeMaximum(longest, track->timeRange().end());
    return longest;
}

std::vector<AssetTrackPtr> MutableComposition::tracksWithMediaType(MediaType type) const {
    std::vector<AssetTrackPtr> result;
    for (const auto& track : compositionTracks()) {
        if (track->mediaType() == type) result.push_back(track);
    }
    return result;
}

std::vector<AssetTrackPtr> MutableComposition::tracks() const {
    auto all = compositionTracks();
    return {all.begin(), all.end()};
}

std::vector<CompositionTrackPtr> MutableComposition::compositionTracks() const {
    std::lock_guard lock(_mutex);
    return _tracks;
}

}  // namespace platform
