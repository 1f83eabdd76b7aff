/*
 * Holds an item's fields as text together with each of its res records. The parser's stop of each
 * res keeps the record, adds its URI to the collection and may replace the stream fields.
 * durationInSeconds is derived from the duration text, and is 0 when there is none.
 */
#pragma once
// An item of a ContentDirectory listing with its resources. uri is the text
// of the item's last res element; protocolInfo and the other stream fields
// come from its last res that is not an image.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "upnp/MediaServer1BasicObject.h"
#include "upnp/MediaServer1ItemRes.h"

namespace upnp {

class MediaServer1ItemObject : public MediaServer1BasicObject {
public:
    // protocolInfo text to URI text.
    using URICollection = std::map<std::string, std::string>;

    const URICollection& uriCollection() const { return mUriCollection; }
    void setUriCollection(URICollection collection) { mUriCollection = std::move(collection); }
    // Appended in document order; nothing for none.
    void addRes(std::shared_ptr<MediaServer1ItemRes> res) {
        // Image resources are kept here too, so this list may be longer than the collection.
        if (res) mResources.push_back(std::move(res));
    }

    const std::optional<std::string>& album() const { return mAlbum; }
    void setAlbum(std::optional<std::string> text) { mAlbum = std::move(text); }
    const std::optional<std::string>& date() const { return mDate; }
    void setDate(std::optional<std::string> text) { mDate = std::move(text); }
    const std::optional<std::string>& genre() const { return mGenre; }
    void setGenre(std::optional<std::string> text) { mGenre = std::move(text); }
    const std::optional<std::string>& originalTrackNumber() const { return mOriginalTrackNumber; }
    void setOriginalTrackNumber(std::optional<std::string> text) { mOriginalTrackNumber = std::move(text); }
    const std::optional<std::string>& uri() const { return mUri; }
    void setUri(std::optional<std::string> text) { mUri = std::move(text); }
    const std::optional<std::string>& protocolInfo() const { return mProtocolInfo; }
    void setProtocolInfo(std::optional<std::string> text) { mProtocolInfo = std::move(text); }
    // Text of the sampleFrequency attribute, unlike the res record, which holds it as a float.
    const std::optional<std::string>& frequency() const { return mFrequency; }
    void setFrequency(std::optional<std::string> text) { mFrequency = std::move(text); }
    const std::optional<std::string>& audioChannels() const { return mAudioChannels; }
    void setAudioChannels(std::optional<std::string> text) { mAudioChannels = std::move(text); }
    // Text of the size attribute. The res record holds its 64-bit number.
    const std::optional<std::string>& size() const { return mSize; }
    void setSize(std::optional<std::string> text) { mSize = std::move(text); }
    const std::optional<std::string>& duration() const { return mDuration; }
    void setDuration(std::optional<std::string> text) { mDuration = std::move(text); }
    const std::optional<std::string>& icon() const { return mIcon; }
    void setIcon(std::optional<std::string> text) { mIcon = std::move(text); }
    const std::optional<std::string>& bitrate() const { return mBitrate; }
    void setBitrate(std::optional<std::string> text) { mBitrate = std::move(text); }
    // The parser fills this from the duration text above, so it matches the last non-image res.
    std::int32_t durationInSeconds() const { return mDurationInSeconds; }
    void setDurationInSeconds(std::int32_t value) { mDurationInSeconds = value; }
    // In document order. The parser moves every res of the element here when the item closes.
    const std::vector<std::shared_ptr<MediaServer1ItemRes>>& resources() const { return mResources; }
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
    // Filled from the lastPlaybackTime element despite this spelling.
    const std::optional<std::string>& lastPlaybacktime() const { return mLastPlaybacktime; }
    void setLastPlaybacktime(std::optional<std::string> text) { mLastPlaybacktime = std::move(text); }
    const std::optional<std::string>& playbackCount() const { return mPlaybackCount; }
    void setPlaybackCount(std::optional<std::string> text) { mPlaybackCount = std::move(text); }

private:
    std::optional<std::string> mAlbum, mDate, mGenre, mOriginalTrackNumber, mUri, mProtocolInfo, mFrequency,
        mAudioChannels, mSize, mDuration, mIcon, mBitrate;
    std::int32_t mDurationInSeconds = 0;
    URICollection mUriCollection;
    std::vector<std::shared_ptr<MediaServer1ItemRes>> mResources;
    std::vector<std::string> mCreators, mAuthors, mDirectors;
    std::optional<std::string> mLongDescription, mLastPlaybackPosition, mLastPlaybacktime, mPlaybackCount;
};

}  // namespace upnp
