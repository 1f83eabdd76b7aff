#pragma once
// Draws a layer tree over the video: each composed video frame becomes the
// picture of the video layer, and the tree under the parent layer (which
// holds the video layer) is drawn at the frame's media time.
//
// The tree is taken (its pictures prefiltered) once, by snapshot(), at the
// latest when the first export that draws it starts; every export drawing the
// same tool draws that snapshot, so one picture shown by two exports (a slide
// in its own clip and under the fade that ends the clip before) is prepared
// once, and its layers may let go of their pictures as soon as it is taken.
#include <memory>
#include <mutex>

#include "platform/animation/Layer.h"
#include "platform/animation/LayerRenderer.h"

namespace platform {

class VideoCompositionCoreAnimationTool {
public:
    static std::shared_ptr<VideoCompositionCoreAnimationTool>
    videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(LayerPtr videoLayer, LayerPtr parentLayer);

    const LayerPtr& videoLayer() const { return _videoLayer; }
    const LayerPtr& parentLayer() const { return _parentLayer; }
    // The tree as drawn, made on the first call (from any thread); may throw
    // when memory runs out making it, and is then made on a later call.
    std::shared_ptr<const LayerRenderer> snapshot() const {
        std::lock_guard lock(_snapshotMutex);
        if (!_snapshot) _snapshot = std::make_shared<const LayerRenderer>(_parentLayer, _videoLayer);
        return _snapshot;
    }

    VideoCompositionCoreAnimationTool(LayerPtr videoLayer, LayerPtr parentLayer)
        : _videoLayer(std::move(videoLayer)), _parentLayer(std::move(parentLayer)) {}

private:
    LayerPtr _videoLayer;
    LayerPtr _parentLayer;
    mutable std::mutex _snapshotMutex;  // guards _snapshot
    mutable std::shared_ptr<const LayerRenderer> _snapshot;
};

using VideoCompositionCoreAnimationToolPtr = std::shared_ptr<VideoCompositionCoreAnimationTool>;

}  // namespace platform
