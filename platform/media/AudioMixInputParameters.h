#pragma once
// The volume of one composition audio track over time.
#include <memory>
#include <mutex>

#include "platform/media/AssetTrack.h"
#include "platform/media/RampTimeline.h"

namespace platform {

class AudioMixInputParameters {
public:
    static std::shared_ptr<AudioMixInputParameters> audioMixInputParametersWithTrack(const AssetTrackPtr& track);

    std::int32_t trackID() const { return _trackID; }
    // Applied sample by sample, linearly in amplitude.
    void setVolumeRampFromStartVolume(double startVolume, double endVolume, MediaTimeRange timeRange);
    void setVolume(double volume, MediaTime atTime);
    // Volume 1.0 until the first ramp (see RampTimeline).
    RampTimeline volumeTimeline() const;

    explicit AudioMixInputParameters(std::int32_t trackID) : _trackID(trackID) {}

private:
    std::int32_t _trackID;
    mutable std::mutex _mutex;  // guards _volume
    RampTimeline _volume;
};

using AudioMixInputParametersPtr = std::shared_ptr<AudioMixInputParameters>;

}  // namespace platform
