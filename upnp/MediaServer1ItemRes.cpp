/*
 * Renders a resource record as one line of text for logs.
 */
#include "upnp/MediaServer1ItemRes.h"

#include <cinttypes>
#include <cstdio>

namespace upnp {

std::string MediaServer1ItemRes::description() const {
    auto text = [](const std::optional<std::string>& value) { return value ? *value : std::string("(null)"); };
    char head[64];
    // The record's address, so two records with equal fields can still be told apart.
    std::snprintf(head, sizeof head, "<MediaServer1ItemRes: %p>", static_cast<const void*>(this));
    char numbers[64];
    // %f prints six decimals, so 44100 appears as "44100.000000".
    std::snprintf(numbers, sizeof numbers, "%f", static_cast<double>(mFrequency));
    return std::string(head) + "bitrate " + std::to_string(mBitrate) + ", frequency " + numbers + ", duration " +
           text(mDuration) + ", nrAudioChannels " + std::to_string(mNrAudioChannels) + ", protocolInfo " +
           text(mProtocolInfo) + ", size " + std::to_string(mSize) + ", durationInSeconds " +
           std::to_string(mDurationInSeconds) + ", iconPath " + text(mIconPath) + ", uri " + text(mUri);
}

}  // namespace upnp
