/*
 * Keeps its own clones of the child animations, with nulls dropped, and plays them on the group's
 * clock in list order once the group is active.
 */
#include "platform/animation/AnimationGroup.h"

namespace platform {

std::shared_ptr<AnimationGroup> AnimationGroup::animation() { return std::make_shared<AnimationGroup>(); }

std::shared_ptr<Animation> AnimationGroup::clone() const { return std::make_shared<AnimationGroup>(*this); }

void AnimationGroup::setAnimations(std::vector<std::shared_ptr<Animation>> animations) {
    _animations.clear();
    for (auto& animation : animations) {
        if (animation) _animations.push_back(animation->clone());
    }
}

void AnimationGroup::apply(double parentTime, LayerPresentation& values) const {
    auto active = activeTime(parentTime);
    if (!active) return;
    // Children run on the group's (eased) local time.
    double local = progress(*active) * duration();
    for (const auto& animation : _animations) animation->apply(local, values);
}

}  // namespace platform
