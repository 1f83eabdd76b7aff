#pragma once
// An asset put together from ranges of other assets' tracks.
#include <memory>
#include <mutex>
#include <vector>

#include "platform/media/Asset.h"
#include "platform/media/CompositionTrack.h"

namespace platform {

class MutableComposition : public Asset {
public:
    static std::shared_ptr<MutableComposition> composition();

    // A new empty track. preferredTrackID kInvalidPersistentTrackID lets the
    // composition choose; a preferred id already in use gives null.
    CompositionTrackPtr addMutableTrackWithMediaType(MediaType type, std::int32_t preferredTrackID);

    MediaTime duration() const override;
    std::vector<AssetTrackPtr> tracksWithMediaType(MediaType type) const override;
    std::vector<AssetTrackPtr> tracks() const override;
    std::vector<CompositionTrackPtr> compositionTracks() const;

private:
    MutableComposition() = default;
    mutable std::mutex _mutex;  // guards _tracks and _nextTrackID
    std::vector<CompositionTrackPtr> _tracks;
    std::int32_t _nextTrackID = 1;
};

using MutableCompositionPtr = std::shared_ptr<MutableComposition>;

}  // namespace platform
