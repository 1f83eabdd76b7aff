#pragma once
// Draws a layer tree over the video: each composed video frame becomes the
// picture of the video layer, and the tree under the parent layer (which
// holds the video layer) is drawn at the frame's media time.
#include <memory>

#include "platform/animation/Layer.h"

namespace platform {

class VideoCompositionCoreAnimationTool {
public:
    static std::shared_ptr<VideoCompositionCoreAnimationTool>
    videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(LayerPtr videoLayer, LayerPtr parentLayer);

    const LayerPtr& videoLayer() const { return _videoLayer; }
    const LayerPtr& parentLayer() const { return _parentLayer; }

    VideoCompositionCoreAnimationTool(LayerPtr videoLayer, LayerPtr parentLayer)
        : _videoLayer(std::move(videoLayer)), _parentLayer(std::move(parentLayer)) {}

private:
    LayerPtr _videoLayer;
    LayerPtr _parentLayer;
};

using VideoCompositionCoreAnimationToolPtr = std::shared_ptr<VideoCompositionCoreAnimationTool>;

}  // namespace platform
