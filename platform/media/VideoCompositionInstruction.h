#pragma once
// What is drawn over one time range: the listed tracks, the first on top,
// over a black background. Tracks without a layer instruction are not drawn.
#include <memory>
#include <vector>

#include "platform/media/VideoCompositionLayerInstruction.h"

namespace platform {

class VideoCompositionInstruction {
public:
    static std::shared_ptr<VideoCompositionInstruction> videoCompositionInstruction();

    void setTimeRange(MediaTimeRange range) { _timeRange = range; }
    MediaTimeRange timeRange() const { return _timeRange; }
    void setLayerInstructions(std::vector<VideoCompositionLayerInstructionPtr> instructions) {
        _layerInstructions = std::move(instructions);
    }
    const std::vector<VideoCompositionLayerInstructionPtr>& layerInstructions() const { return _layerInstructions; }

private:
    MediaTimeRange _timeRange{MediaTime::zero(), MediaTime::zero()};
    std::vector<VideoCompositionLayerInstructionPtr> _layerInstructions;
};

using VideoCompositionInstructionPtr = std::shared_ptr<VideoCompositionInstruction>;

}  // namespace platform
