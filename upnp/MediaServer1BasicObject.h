/*
 * Holds the fields that containers and items share, each as text taken from a DIDL-Lite listing. A
 * field is absent when its source was missing, but parser-built objects may carry empty text
 * instead. isContainer is false here and set to true by the container type.
 */
#pragma once
// One object of a ContentDirectory listing (DIDL-Lite, ContentDirectory:1
// section 2.8): what containers and items share.
#include <optional>
#include <string>

namespace upnp {

class MediaServer1BasicObject {
public:
    virtual ~MediaServer1BasicObject() = default;

    const std::optional<std::string>& objectID() const { return mObjectID; }
    void setObjectID(std::optional<std::string> text) { mObjectID = std::move(text); }
    const std::optional<std::string>& parentID() const { return mParentID; }
    void setParentID(std::optional<std::string> text) { mParentID = std::move(text); }
    const std::optional<std::string>& title() const { return mTitle; }
    void setTitle(std::optional<std::string> text) { mTitle = std::move(text); }
    bool isContainer() const { return mIsContainer; }
    void setIsContainer(bool value) { mIsContainer = value; }
    const std::optional<std::string>& objectClass() const { return mObjectClass; }
    void setObjectClass(std::optional<std::string> text) { mObjectClass = std::move(text); }
    const std::optional<std::string>& albumArt() const { return mAlbumArt; }
    void setAlbumArt(std::optional<std::string> text) { mAlbumArt = std::move(text); }
    const std::optional<std::string>& artist() const { return mArtist; }
    void setArtist(std::optional<std::string> text) { mArtist = std::move(text); }

private:
    std::optional<std::string> mObjectID, mParentID, mTitle, mObjectClass, mAlbumArt, mArtist;
    // The container type's constructor sets this, and the parser sets it again for each object it
    // builds.
    bool mIsContainer = false;
};

}  // namespace upnp
