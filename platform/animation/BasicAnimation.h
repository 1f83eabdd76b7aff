#pragma once
// From one value to another over the duration.
#include <vector>

#include "platform/animation/Animation.h"

namespace platform {

class BasicAnimation : public PropertyAnimation {
public:
    static std::shared_ptr<BasicAnimation> animationWithKeyPath(std::string keyPath);
    std::shared_ptr<Animation> clone() const override;

    // Component lists: {x, y} for points, {v} for numbers, {sx, sy, sz} for
    // "transform" with the scale value function. Both must have the same size.
    void setFromValue(std::vector<double> value) { _from = std::move(value); }
    void setToValue(std::vector<double> value) { _to = std::move(value); }
    const std::vector<double>& fromValue() const { return _from; }
    const std::vector<double>& toValue() const { return _to; }

    void apply(double parentTime, LayerPresentation& values) const override;

private:
    std::vector<double> _from;
    std::vector<double> _to;
};

}  // namespace platform
