#pragma once
// Reads a DIDL-Lite document (the Result of a ContentDirectory Browse,
// ContentDirectory:1 section 2.8) into media objects: the direct children of
// DIDL-Lite only, containers (unless items only) and items in document order.
// Elements are matched by their local names (dc:title is "title").
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upnp/BasicParser.h"
#include "upnp/MediaServer1BasicObject.h"
#include "upnp/MediaServer1ItemObject.h"
#include "upnp/MediaServer1ItemRes.h"

namespace upnp {

class MediaServerBasicObjectParser : public BasicParser {
public:
    using MediaObjects = std::vector<std::shared_ptr<MediaServer1BasicObject>>;

    // The list must outlive the parser; finished objects are appended to it.
    explicit MediaServerBasicObjectParser(MediaObjects& mediaObjects, bool itemsOnly = false);
    ~MediaServerBasicObjectParser() override;

    // Resets every value of the object being read, so that no object carries
    // a field of the one before it.
    void empty();
    // "H:MM:SS[.fff]" to whole seconds; not three parts gives 0.
    // The name its callers know it by, reserved spelling and all.
    static std::int32_t _HMS2Seconds(std::string_view text);  // NOLINT(bugprone-reserved-identifier)

    void container(const std::string& event);
    void item(const std::string& event);
    void res(const std::string& event);

    void setUri(const std::string& text) { mUri = text; }
    void setResourceURI(const std::string& text) { mResourceURI = text; }
    void setCreator(const std::string& text) { mCreators.push_back(text); }
    void setAuthor(const std::string& text) { mAuthors.push_back(text); }
    void setDirector(const std::string& text) { mDirectors.push_back(text); }

    const std::optional<std::string>& uri() const { return mUri; }

private:
    // The fields containers and items share.
    template <class Object>
    void fillShared(Object& object) const;

    MediaObjects& mediaObjects;
    std::optional<std::string> mMediaTitle, mMediaClass, mMediaID, mParentID, mChildCount, mArtist, mAlbum, mDate,
        mGenre, mOriginalTrackNumber, mUri, mProtocolInfo, mFrequency, mAudioChannels, mSize, mDuration, mIcon,
        mBitrate, mAlbumArt, mResourceURI, mLongDescription, mLastPlaybackPosition, mLastPlaybacktime, mPlaybackCount;
    std::vector<std::string> mCreators, mAuthors, mDirectors;
    std::vector<std::shared_ptr<MediaServer1ItemRes>> mResources;
    MediaServer1ItemObject::URICollection mUriCollection;
};

}  // namespace upnp
