/*
 * Turns a DIDL-Lite listing into container and item objects appended to the caller's vector. The
 * constructor registers element paths with BasicParser. Start and stop events reach container(),
 * item() and res(), and element text goes to setters that overwrite parser fields. Each start
 * resets the fields with empty(), each res stop builds a record and updates the stream fields, and
 * each container or item stop copies the fields into a new object. With itemsOnly, container
 * elements are not registered at all.
 */
#include "upnp/MediaServerBasicObjectParser.h"

#include <cstdlib>

#include "platform/net/URLLoader.h"
#include "upnp/MediaServer1ContainerObject.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

namespace {

// Absent and empty are kept apart: a missing attribute gives nullopt, and an attribute written as
// "" gives "".
std::optional<std::string> Attribute(const platform::XMLAttributes& attributes, const char* name) {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
}

// The leading number of an attribute (sizes are 64-bit in DIDL-Lite,
// ContentDirectory:1 section 2.8); 0 when absent or without digits, and
// clamped rather than overflowing.
std::int64_t LeadingInteger64(const std::optional<std::string>& text) {
    if (!text) return 0;
    // No end pointer is used, so "123abc" gives 123 and trailing text is ignored.
    const long long value = std::strtoll(text->c_str(), nullptr, 10);
    return static_cast<std::int64_t>(value);
}

std::int32_t LeadingInteger32(const std::optional<std::string>& text) { return text ? IntegerValue(*text) : 0; }

float LeadingFloat(const std::optional<std::string>& text) {
    if (!text) return 0;
    // "44100.0Hz" gives 44100.0, and text without a leading number gives 0.
    return std::strtof(text->c_str(), nullptr);
}

}  // namespace

MediaServerBasicObjectParser::MediaServerBasicObjectParser(MediaObjects& mediaObjects, bool itemsOnly)
    : BasicParser(true), mediaObjects(mediaObjects) {
    using Field = std::optional<std::string> MediaServerBasicObjectParser::*;
    // Builds a text callback that assigns the element's text to the given member. Each call
    // replaces the earlier value, so of two title elements the later one stays.
    auto text = [this](Field field) { return [this, field](const std::string& value) { this->*field = value; }; };
    if (!itemsOnly) {
        addAsset(
            {"DIDL-Lite", "container"}, [this](const std::string& event) { container(event); }, nullptr);
        addAsset({"DIDL-Lite", "container", "title"}, nullptr, text(&MediaServerBasicObjectParser::mMediaTitle));
        addAsset({"DIDL-Lite", "container", "class"}, nullptr, text(&MediaServerBasicObjectParser::mMediaClass));
        addAsset({"DIDL-Lite", "container", "albumArtURI"}, nullptr, text(&MediaServerBasicObjectParser::mAlbumArt));
        addAsset({"DIDL-Lite", "container", "artist"}, nullptr, text(&MediaServerBasicObjectParser::mArtist));
    }
    // Items are registered in both modes, and containers only when itemsOnly is false.
    addAsset(
        {"DIDL-Lite", "item"}, [this](const std::string& event) { item(event); }, nullptr);
    const std::pair<const char*, Field> itemTexts[] = {
        {"title", &MediaServerBasicObjectParser::mMediaTitle},
        {"class", &MediaServerBasicObjectParser::mMediaClass},
        {"artist", &MediaServerBasicObjectParser::mArtist},
        {"album", &MediaServerBasicObjectParser::mAlbum},
        {"date", &MediaServerBasicObjectParser::mDate},
        {"genre", &MediaServerBasicObjectParser::mGenre},
        {"originalTrackNumber", &MediaServerBasicObjectParser::mOriginalTrackNumber},
        {"albumArtURI", &MediaServerBasicObjectParser::mAlbumArt},
    };
    for (const auto& [name, field] : itemTexts) addAsset({"DIDL-Lite", "item", name}, nullptr, text(field));
    addAsset({"DIDL-Lite", "item", "creator"}, nullptr, [this](const std::string& value) { setCreator(value); });
    addAsset({"DIDL-Lite", "item", "author"}, nullptr, [this](const std::string& value) { setAuthor(value); });
    addAsset({"DIDL-Lite", "item", "director"}, nullptr, [this](const std::string& value) { setDirector(value); });
    const std::pair<const char*, Field> playbackTexts[] = {
        {"longDescription", &MediaServerBasicObjectParser::mLongDescription},
        {"lastPlaybackPosition", &MediaServerBasicObjectParser::mLastPlaybackPosition},
        {"lastPlaybackTime", &MediaServerBasicObjectParser::mLastPlaybacktime},
        {"playbackCount", &MediaServerBasicObjectParser::mPlaybackCount},
    };
    for (const auto& [name, field] : playbackTexts) addAsset({"DIDL-Lite", "item", name}, nullptr, text(field));
    // Both callbacks are needed: the text handler takes the res element's URI, and the stop event
    // builds the record.
    addAsset(
        {"DIDL-Lite", "item", "res"}, [this](const std::string& event) { res(event); },
        [this](const std::string& value) { setResourceURI(value); });
}

MediaServerBasicObjectParser::~MediaServerBasicObjectParser() = default;

void MediaServerBasicObjectParser::empty() {
    // These fields reset to empty text, not absent. An object lacking such an element therefore
    // reports "" rather than nullopt, while the fields reset below stay absent.
    mMediaClass = mMediaTitle = mMediaID = mArtist = mAlbum = mGenre = std::string();
    mLongDescription = mLastPlaybackPosition = mLastPlaybacktime = mPlaybackCount = std::string();
    mDate.reset();
    mAlbumArt.reset();
    mDuration.reset();
    // Every field of an object comes from its own element: an item without a
    // res, a parentID or a track number must not show those of the one before.
    mParentID.reset();
    mChildCount.reset();
    mOriginalTrackNumber.reset();
    mUri.reset();
    mProtocolInfo.reset();
    mFrequency.reset();
    mAudioChannels.reset();
    mSize.reset();
    mBitrate.reset();
    mIcon.reset();
    mResourceURI.reset();
    mCreators = {};
    mAuthors = {};
    mDirectors = {};
    // Records already moved into the previous item are dropped, so one item's res list never
    // carries into the next.
    mResources = {};
    mUriCollection = {};
}

std::int32_t MediaServerBasicObjectParser::_HMS2Seconds(std::string_view text) { return HMS2Seconds(text); }

template <class Object>
void MediaServerBasicObjectParser::fillShared(Object& object) const {
    object.setObjectID(mMediaID);
    object.setParentID(mParentID);
    object.setTitle(mMediaTitle);
    object.setObjectClass(mMediaClass);
    object.setAlbumArt(mAlbumArt);
    object.setArtist(mArtist);
    object.setLongDescription(mLongDescription);
    object.setLastPlaybackPosition(mLastPlaybackPosition);
    object.setLastPlaybacktime(mLastPlaybacktime);
    object.setPlaybackCount(mPlaybackCount);
    object.setCreators(mCreators);
    object.setAuthors(mAuthors);
    object.setDirectors(mDirectors);
}

void MediaServerBasicObjectParser::container(const std::string& event) {
    // The start also runs empty(), so text from the previous object cannot leak in. Any other
    // event builds and appends the container.
    if (event == "ElementStart") {
        empty();
        mMediaID = Attribute(elementAttributeDict, "id");
        mParentID = Attribute(elementAttributeDict, "parentID");
        mChildCount = Attribute(elementAttributeDict, "childCount");
        return;
    }
    // Any event other than ElementStart, in practice the element's stop, builds and appends the
    // container.
    auto object = std::make_shared<MediaServer1ContainerObject>();
    fillShared(*object);
    object->setIsContainer(true);
    object->setChildCount(mChildCount);
    mediaObjects.push_back(std::move(object));
}

void MediaServerBasicObjectParser::item(const std::string& event) {
    if (event == "ElementStart") {
        empty();
        mMediaID = Attribute(elementAttributeDict, "id");
        mParentID = Attribute(elementAttributeDict, "parentID");
        return;
    }
    auto object = std::make_shared<MediaServer1ItemObject>();
    fillShared(*object);
    object->setIsContainer(false);
    object->setAlbum(mAlbum);
    object->setDate(mDate);
    object->setGenre(mGenre);
    object->setOriginalTrackNumber(mOriginalTrackNumber);
    object->setUri(mUri);
    object->setProtocolInfo(mProtocolInfo);
    object->setFrequency(mFrequency);
    object->setAudioChannels(mAudioChannels);
    object->setSize(mSize);
    object->setDuration(mDuration);
    // The duration here is the one from the last non-image res, or 0 when no such res had one.
    object->setDurationInSeconds(mDuration ? _HMS2Seconds(*mDuration) : 0);
    object->setBitrate(mBitrate);
    object->setIcon(mIcon);
    object->setUriCollection(mUriCollection);
    // The pointers are moved out, then the vector is cleared so nothing empty is left behind for a
    // later item.
    for (auto& resource : mResources) object->addRes(std::move(resource));
    mResources.clear();
    mediaObjects.push_back(std::move(object));
}

void MediaServerBasicObjectParser::res(const std::string& event) {
    // Only the stop is handled, so the element's text has already arrived by the time the record
    // is built.
    if (event != "ElementStop") return;
    const auto protocolInfo = Attribute(elementAttributeDict, "protocolInfo");
    const auto frequency = Attribute(elementAttributeDict, "sampleFrequency");
    const auto audioChannels = Attribute(elementAttributeDict, "nrAudioChannels");
    const auto size = Attribute(elementAttributeDict, "size");
    const auto duration = Attribute(elementAttributeDict, "duration");
    const auto bitrate = Attribute(elementAttributeDict, "bitrate");
    const auto icon = Attribute(elementAttributeDict, "icon");

    auto resource = std::make_shared<MediaServer1ItemRes>();
    resource->setBitrate(LeadingInteger32(bitrate));
    resource->setDuration(duration);
    resource->setNrAudioChannels(LeadingInteger32(audioChannels));
    resource->setProtocolInfo(protocolInfo);
    resource->setSize(LeadingInteger64(size));
    resource->setDurationInSeconds(duration ? _HMS2Seconds(*duration) : 0);
    resource->setFrequency(LeadingFloat(frequency));
    resource->setIconPath(icon);
    // A res without text gets a record with no URI.
    if (mResourceURI) resource->setUri(platform::URLLoader::resolve(*mResourceURI, ""));
    mResources.push_back(std::move(resource));

    // An image res is a thumbnail or album art: the stream fields describe
    // the audio or video the item is played from.
    if (protocolInfo && protocolInfo->find("image/") == std::string::npos) {
        mProtocolInfo = protocolInfo;
        mFrequency = frequency;
        mAudioChannels = audioChannels;
        mSize = size;
        mDuration = duration;
        mBitrate = bitrate;
        mIcon = icon;
    }
    // The collection is keyed by protocolInfo; a res without one has no key
    // and stays out of it (its record and URI still count).
    if (protocolInfo) mUriCollection[*protocolInfo] = mResourceURI.value_or(std::string());
    // Set from every res, so the item's uri is the last res's text, and absent if that res had
    // none.
    mUri = mResourceURI;
    // Cleared so the next res cannot reuse this URI.
    mResourceURI.reset();
}

}  // namespace upnp
