/*
 * Stores the values a track is built with, moving the path in; all later reads go through the
 * header's accessors.
 */
#include "platform/media/AssetTrack.h"

namespace platform {

AssetTrack::AssetTrack(std::int32_t trackID, MediaType mediaType, MediaTimeRange timeRange, SizeF naturalSize,
                       std::string path, int streamIndex)
    : _trackID(trackID),
      _mediaType(mediaType),
      _timeRange(timeRange),
      _naturalSize(naturalSize),
      _path(std::move(path)),
      _streamIndex(streamIndex) {}

}  // namespace platform
