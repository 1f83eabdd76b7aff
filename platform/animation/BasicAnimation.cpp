/*
 * Interpolates a property linearly between two component lists at the eased progress and writes
 * the result through applyValue.
 */
#include "platform/animation/BasicAnimation.h"

#include <algorithm>

namespace platform {

std::shared_ptr<BasicAnimation> BasicAnimation::animationWithKeyPath(std::string keyPath) {
    auto animation = std::make_shared<BasicAnimation>();
    animation->setKeyPath(std::move(keyPath));
    return animation;
}

std::shared_ptr<Animation> BasicAnimation::clone() const { return std::make_shared<BasicAnimation>(*this); }

void BasicAnimation::apply(double parentTime, LayerPresentation& values) const {
    auto active = activeTime(parentTime);
    if (!active) return;
    std::size_t count = std::min(_from.size(), _to.size());
    // Lists of unequal length use the shorter length. Zero components, or more than four, leave
    // the values untouched because v holds only four.
    if (count == 0 || count > 4) return;
    double p = progress(*active);
    double v[4];
    for (std::size_t i = 0; i < count; ++i) v[i] = _from[i] + (_to[i] - _from[i]) * p;
    applyValue(v, count, values);
}

}  // namespace platform
