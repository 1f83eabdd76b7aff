#pragma once
// Animations run together on the group's local time line: a child's begin
// time is counted from the group's begin, and nothing of a child acts outside
// the group's own active time.
#include <vector>

#include "platform/animation/Animation.h"

namespace platform {

class AnimationGroup : public Animation {
public:
    static std::shared_ptr<AnimationGroup> animation();
    std::shared_ptr<Animation> clone() const override;

    // Applied in this order.
    void setAnimations(std::vector<std::shared_ptr<Animation>> animations);
    const std::vector<AnimationPtr>& animations() const { return _animations; }

    void apply(double parentTime, LayerPresentation& values) const override;

private:
    std::vector<AnimationPtr> _animations;
};

}  // namespace platform
