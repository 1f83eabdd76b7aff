/*
 * One res element of an item: its URI, protocolInfo, optional text attributes, and its numeric
 * attributes turned into numbers. Numbers default to 0, which the parser also stores for an absent
 * attribute or one without leading digits.
 */
#pragma once
// One resource (res element) of a media item: where it can be fetched and in
// which form (DIDL-Lite, ContentDirectory:1 section 2.8).
#include <cstdint>
#include <optional>
#include <string>

namespace upnp {

class MediaServer1ItemRes {
public:
    // Every field, absent ones as "(null)".
    std::string description() const;

    std::int32_t bitrate() const { return mBitrate; }
    void setBitrate(std::int32_t value) { mBitrate = value; }
    const std::optional<std::string>& duration() const { return mDuration; }
    void setDuration(std::optional<std::string> text) { mDuration = std::move(text); }
    std::int32_t nrAudioChannels() const { return mNrAudioChannels; }
    void setNrAudioChannels(std::int32_t value) { mNrAudioChannels = value; }
    const std::optional<std::string>& protocolInfo() const { return mProtocolInfo; }
    void setProtocolInfo(std::optional<std::string> text) { mProtocolInfo = std::move(text); }
    // 64-bit, so sizes beyond 2 GB are kept.
    std::int64_t size() const { return mSize; }
    void setSize(std::int64_t value) { mSize = value; }
    // Derived from the duration text; 0 when there is none.
    std::int32_t durationInSeconds() const { return mDurationInSeconds; }
    void setDurationInSeconds(std::int32_t value) { mDurationInSeconds = value; }
    // Parsed with strtof, so "44100" gives 44100.0 and "abc" gives 0.
    float frequency() const { return mFrequency; }
    void setFrequency(float value) { mFrequency = value; }
    const std::optional<std::string>& iconPath() const { return mIconPath; }
    void setIconPath(std::optional<std::string> text) { mIconPath = std::move(text); }
    const std::optional<std::string>& uri() const { return mUri; }
    void setUri(std::optional<std::string> url) { mUri = std::move(url); }

private:
    std::optional<std::string> mDuration, mProtocolInfo, mIconPath, mUri;
    std::int32_t mBitrate = 0;
    std::int32_t mNrAudioChannels = 0;
    std::int64_t mSize = 0;
    std::int32_t mDurationInSeconds = 0;
    float mFrequency = 0;
};

}  // namespace upnp
