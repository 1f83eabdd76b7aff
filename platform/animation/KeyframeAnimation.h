#pragma once
// A point property ("position", "anchorPoint") moved along a path. Every
// segment of the path gets an equal share of the duration (linear calculation
// mode); within a segment the point moves by the segment's parameter.
#include <optional>

#include "platform/animation/Animation.h"
#include "platform/animation/BezierPath.h"

namespace platform {

class KeyframeAnimation : public PropertyAnimation {
public:
    static std::shared_ptr<KeyframeAnimation> animationWithKeyPath(std::string keyPath);
    std::shared_ptr<Animation> clone() const override;

    void setPath(BezierPath path) { _path = std::move(path); }
    const BezierPath& path() const { return _path; }

    // The point on the path at an eased progress in [0, 1].
    PointF pointAt(double progress) const;

    void apply(double parentTime, LayerPresentation& values) const override;

private:
    BezierPath _path;
};

}  // namespace platform
