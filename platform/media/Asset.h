#pragma once
// A timed media resource: a movie or sound file, or a composition.
#include <memory>
#include <string>
#include <vector>

#include "platform/media/AssetTrack.h"
#include "platform/media/MediaTime.h"

namespace platform {

class Asset {
public:
    // Opens the file and reads its tracks (video and audio streams) and their
    // durations. A file that cannot be read gives an asset with no tracks and
    // a zero duration (isReadable() false), never a null pointer.
    static std::shared_ptr<Asset> assetWithURL(const std::string& path);

    virtual ~Asset() = default;
    // The end of the latest track.
    virtual MediaTime duration() const;
    virtual std::vector<AssetTrackPtr> tracksWithMediaType(MediaType type) const;
    virtual std::vector<AssetTrackPtr> tracks() const;
    bool isReadable() const { return _readable; }
    // Why the file could not be read (empty when it could).
    const std::string& error() const { return _error; }
    const std::string& path() const { return _path; }

protected:
    Asset() = default;

private:
    std::string _path;
    std::vector<AssetTrackPtr> _tracks;
    bool _readable = false;
    std::string _error;
};

using AssetPtr = std::shared_ptr<Asset>;

}  // namespace platform
