/*
 * Holds one track's volume timeline behind a mutex, so ramps and values can be added while another
 * thread reads a copy.
 */
#include "platform/media/AudioMixInputParameters.h"

namespace platform {

std::shared_ptr<AudioMixInputParameters> AudioMixInputParameters::audioMixInputParametersWithTrack(
    const AssetTrackPtr& track) {
    // A null track gives parameters for track id 0.
    return std::make_shared<AudioMixInputParameters>(track ? track->trackID() : kInvalidPersistentTrackID);
}

void AudioMixInputParameters::setVolumeRampFromStartVolume(double startVolume, double endVolume,
                                                           MediaTimeRange timeRange) {
    std::lock_guard lock(_mutex);
    _volume.addRamp(startVolume, endVolume, timeRange);
}

void AudioMixInputParameters::setVolume(double volume, MediaTime atTime) {
    std::lock_guard lock(_mutex);
    _volume.setValue(volume, atTime);
}

// Returns a copy, so later edits don't change a timeline already handed out.
RampTimeline AudioMixInputParameters::volumeTimeline() const {
    std::lock_guard lock(_mutex);
    return _volume;
}

}  // namespace platform
