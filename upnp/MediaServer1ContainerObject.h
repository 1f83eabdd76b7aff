/*
 * Adds to the shared object fields a child count and the container's people lists and playback
 * fields, all kept as text or text lists.
 */
#pragma once
// A container of a ContentDirectory listing.
#include <optional>
#include <string>
#include <vector>

#include "upnp/MediaServer1BasicObject.h"

namespace upnp {

class MediaServer1ContainerObject : public MediaServer1BasicObject {
public:
    // Set here, so a container built by hand also reports itself as one.
    MediaServer1ContainerObject() { setIsContainer(true); }

    // The childCount attribute as written, not a number. It is absent when the element had none.
    const std::optional<std::string>& childCount() const { return mChildCount; }
    void setChildCount(std::optional<std::string> text) { mChildCount = std::move(text); }
    // The parser registers no creator, author or director elements under a container, so for
    // parsed containers these lists stay empty.
    const std::vector<std::string>& creators() const { return mCreators; }
    void setCreators(std::vector<std::string> list) { mCreators = std::move(list); }
    const std::vector<std::string>& authors() const { return mAuthors; }
    void setAuthors(std::vector<std::string> list) { mAuthors = std::move(list); }
    const std::vector<std::string>& directors() const { return mDirectors; }
    void setDirectors(std::vector<std::string> list) { mDirectors = std::move(list); }
    const std::optional<std::string>& longDescription() const { return mLongDescription; }
    void setLongDescription(std::optional<std::string> text) { mLongDescription = std::move(text); }
    const std::optional<std::string>& lastPlaybackPosition() const { return mLastPlaybackPosition; }
    void setLastPlaybackPosition(std::optional<std::string> text) { mLastPlaybackPosition = std::move(text); }
    const std::optional<std::string>& lastPlaybacktime() const { return mLastPlaybacktime; }
    void setLastPlaybacktime(std::optional<std::string> text) { mLastPlaybacktime = std::move(text); }
    const std::optional<std::string>& playbackCount() const { return mPlaybackCount; }
    void setPlaybackCount(std::optional<std::string> text) { mPlaybackCount = std::move(text); }

private:
    std::optional<std::string> mChildCount;
    std::vector<std::string> mCreators, mAuthors, mDirectors;
    std::optional<std::string> mLongDescription, mLastPlaybackPosition, mLastPlaybacktime, mPlaybackCount;
};

}  // namespace upnp
