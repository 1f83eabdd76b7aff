#pragma once
// How one composition track is drawn: its opacity over time.
#include <memory>
#include <mutex>

#include "platform/media/AssetTrack.h"
#include "platform/media/RampTimeline.h"

namespace platform {

class VideoCompositionLayerInstruction {
public:
    static std::shared_ptr<VideoCompositionLayerInstruction> videoCompositionLayerInstructionWithAssetTrack(
        const AssetTrackPtr& track);

    std::int32_t trackID() const { return _trackID; }
    void setOpacityRampFromStartOpacity(double startOpacity, double endOpacity, MediaTimeRange timeRange);
    void setOpacity(double opacity, MediaTime atTime);
    // Opacity 1.0 until the first ramp (see RampTimeline).
    RampTimeline opacityTimeline() const;

    explicit VideoCompositionLayerInstruction(std::int32_t trackID) : _trackID(trackID) {}

private:
    std::int32_t _trackID;
    mutable std::mutex _mutex;  // guards _opacity
    RampTimeline _opacity;
};

using VideoCompositionLayerInstructionPtr = std::shared_ptr<VideoCompositionLayerInstruction>;

}  // namespace platform
