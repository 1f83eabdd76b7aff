/*
 * Defines the static factory functions of the composition classes, each returning a new object
 * held in a shared_ptr. The core-animation tool's factory moves the video layer and the parent
 * layer into the tool it builds. The other factories take no arguments, so their objects start
 * from their default members.
 */
#include "platform/media/MutableAudioMix.h"
#include "platform/media/MutableVideoComposition.h"
#include "platform/media/VideoCompositionCoreAnimationTool.h"
#include "platform/media/VideoCompositionInstruction.h"

namespace platform {

std::shared_ptr<VideoCompositionInstruction> VideoCompositionInstruction::videoCompositionInstruction() {
    return std::make_shared<VideoCompositionInstruction>();
}

std::shared_ptr<MutableVideoComposition> MutableVideoComposition::videoComposition() {
    return std::make_shared<MutableVideoComposition>();
}

std::shared_ptr<VideoCompositionCoreAnimationTool>
VideoCompositionCoreAnimationTool::videoCompositionCoreAnimationToolWithPostProcessingAsVideoLayer(
    LayerPtr videoLayer, LayerPtr parentLayer) {
    return std::make_shared<VideoCompositionCoreAnimationTool>(std::move(videoLayer), std::move(parentLayer));
}

std::shared_ptr<MutableAudioMix> MutableAudioMix::audioMix() { return std::make_shared<MutableAudioMix>(); }

}  // namespace platform
