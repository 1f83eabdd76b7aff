/*
 * Keeps a track's opacity timeline behind a mutex, so ramps may be added while another thread
 * reads. opacityTimeline() returns a copy taken under the lock, which the caller can then read
 * without locking.
 */
#include "platform/media/VideoCompositionLayerInstruction.h"

namespace platform {

std::shared_ptr<VideoCompositionLayerInstruction>
VideoCompositionLayerInstruction::videoCompositionLayerInstructionWithAssetTrack(const AssetTrackPtr& track) {
    // A null track gives an instruction with kInvalidPersistentTrackID.
    return std::make_shared<VideoCompositionLayerInstruction>(track ? track->trackID() : kInvalidPersistentTrackID);
}

void VideoCompositionLayerInstruction::setOpacityRampFromStartOpacity(double startOpacity, double endOpacity,
                                                                      MediaTimeRange timeRange) {
    std::lock_guard lock(_mutex);
    _opacity.addRamp(startOpacity, endOpacity, timeRange);
}

void VideoCompositionLayerInstruction::setOpacity(double opacity, MediaTime atTime) {
    std::lock_guard lock(_mutex);
    _opacity.setValue(opacity, atTime);
}

RampTimeline VideoCompositionLayerInstruction::opacityTimeline() const {
    std::lock_guard lock(_mutex);
    return _opacity;
}

}  // namespace platform
