#pragma once
// How the video of a composition is drawn: the picture size, the frame rate,
// the instructions per time range and an optional animation tool.
// Without a video composition an export shows the first video track, scaled
// to fit the preset's size.
#include <memory>
#include <vector>

#include "platform/animation/Geometry.h"
#include "platform/media/VideoCompositionCoreAnimationTool.h"
#include "platform/media/VideoCompositionInstruction.h"

namespace platform {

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

private:
    SizeF _renderSize;
    MediaTime _frameDuration = MediaTime::make(1, 30);
    std::vector<VideoCompositionInstructionPtr> _instructions;
    VideoCompositionCoreAnimationToolPtr _animationTool;
};

using MutableVideoCompositionPtr = std::shared_ptr<MutableVideoComposition>;

}  // namespace platform
