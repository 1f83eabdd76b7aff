#pragma once
// One track of an asset: its kind, its place on the asset's timeline and, for
// video, its picture size.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/animation/Geometry.h"
#include "platform/media/MediaTime.h"

namespace platform {

enum class MediaType { Video, Audio };

// The track id that asks a composition to choose one.
inline constexpr std::int32_t kInvalidPersistentTrackID = 0;

class AssetTrack {
public:
    AssetTrack(std::int32_t trackID, MediaType mediaType, MediaTimeRange timeRange, SizeF naturalSize, std::string path,
               int streamIndex);
    virtual ~AssetTrack() = default;

    std::int32_t trackID() const { return _trackID; }
    MediaType mediaType() const { return _mediaType; }
    // From 0 to the track's duration for a file track; a composition track's
    // range grows with what is inserted.
    virtual MediaTimeRange timeRange() const { return _timeRange; }
    virtual SizeF naturalSize() const { return _naturalSize; }

    // The file and stream this track reads from (empty for a composition track).
    const std::string& path() const { return _path; }
    int streamIndex() const { return _streamIndex; }

private:
    std::int32_t _trackID;
    MediaType _mediaType;
    MediaTimeRange _timeRange;
    SizeF _naturalSize;
    std::string _path;
    int _streamIndex;
};

using AssetTrackPtr = std::shared_ptr<AssetTrack>;

}  // namespace platform
