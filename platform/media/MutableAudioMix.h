#pragma once
// Volumes of the audio tracks of an export; tracks without parameters play at 1.0.
#include <memory>
#include <vector>

#include "platform/media/AudioMixInputParameters.h"

namespace platform {

class MutableAudioMix {
public:
    static std::shared_ptr<MutableAudioMix> audioMix();
    void setInputParameters(std::vector<AudioMixInputParametersPtr> parameters) { _parameters = std::move(parameters); }
    const std::vector<AudioMixInputParametersPtr>& inputParameters() const { return _parameters; }

private:
    std::vector<AudioMixInputParametersPtr> _parameters;
};

using MutableAudioMixPtr = std::shared_ptr<MutableAudioMix>;

}  // namespace platform
