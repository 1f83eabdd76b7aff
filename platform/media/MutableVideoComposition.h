#pragma once
// How the video of a composition is drawn: the picture size, the frame rate,
// the instructions per time range and an optional animation tool, or instead
// of the tool a list of layer scenes.
// Without a video composition an export shows the first video track, scaled
// to fit the preset's size.
#include <memory>
#include <vector>

#include "platform/animation/Geometry.h"
#include "platform/media/RampTimeline.h"
#include "platform/media/VideoCompositionCoreAnimationTool.h"
#include "platform/media/VideoCompositionInstruction.h"

namespace platform {

// A layer tree drawn over the composed video on a frame of its own (cleared to
// black) within its time range, at the composition's time plus timeOffset,
// and laid over the scenes below it with its opacity at that time. Two scenes
// whose ranges overlap cross-fade from one drawn picture to the other in one
// pass, whole frame over whole frame.
struct VideoCompositionLayerScene {
    VideoCompositionCoreAnimationToolPtr tool;
    MediaTimeRange timeRange;
    MediaTime timeOffset = MediaTime::zero();
    RampTimeline opacity;
};

class MutableVideoComposition {
public:
    static std::shared_ptr<MutableVideoComposition> videoComposition();

    void setRenderSize(SizeF size) { _renderSize = size; }
    SizeF renderSize() const { return _renderSize; }
    // The output's frame period (1/30 s gives 30 fps, also the stream's time base).
    void setFrameDuration(MediaTime duration) { _frameDuration = duration; }
    MediaTime frameDuration() const { return _frameDuration; }
    void setInstructions(std::vector<VideoCompositionInstructionPtr> instructions) {
        _instructions = std::move(instructions);
    }
    const std::vector<VideoCompositionInstructionPtr>& instructions() const { return _instructions; }
    void setAnimationTool(VideoCompositionCoreAnimationToolPtr tool) { _animationTool = std::move(tool); }
    const VideoCompositionCoreAnimationToolPtr& animationTool() const { return _animationTool; }
    // Bottom first; when there are any, the animation tool is not drawn. A
    // frame that no scene's range holds is black.
    void setLayerScenes(std::vector<VideoCompositionLayerScene> scenes) { _layerScenes = std::move(scenes); }
    const std::vector<VideoCompositionLayerScene>& layerScenes() const { return _layerScenes; }

private:
    SizeF _renderSize;
    MediaTime _frameDuration = MediaTime::make(1, 30);
    std::vector<VideoCompositionInstructionPtr> _instructions;
    VideoCompositionCoreAnimationToolPtr _animationTool;
    std::vector<VideoCompositionLayerScene> _layerScenes;
};

using MutableVideoCompositionPtr = std::shared_ptr<MutableVideoComposition>;

}  // namespace platform
