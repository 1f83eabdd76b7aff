#pragma once
// The timing shared by every animation, and the layer values animations act on.
//
// Times are media times in seconds: the layer tree rendered by an export is
// timed by the media timeline, and each frame n is evaluated at n / fps in
// closed form (no state carries from frame to frame, so frames can be rendered
// in any order and on any thread).
#include <memory>
#include <optional>
#include <string>

#include "platform/animation/Geometry.h"
#include "platform/animation/MediaTimingFunction.h"

namespace platform {

// The begin time that means "the start of the media timeline". A begin time
// of exactly 0 means the same in this renderer (there is no wall-clock "now"
// in an export), so both are accepted.
inline constexpr double kAnimationBeginTimeAtZero = 1e-100;

// Fill modes: whether the animation's value holds before its begin time
// (backwards) and after its end (forwards). An animation that is removed on
// completion never holds after its end.
enum class FillMode { Removed, Forwards, Backwards, Both };

// The animatable values of a layer, as seen at one time (model values with the
// animations applied).
struct LayerPresentation {
    RectF bounds;
    PointF position;
    PointF anchorPoint{0.5, 0.5};
    AffineTransform transform;
    double opacity = 1.0;
};

class Animation {
public:
    virtual ~Animation() = default;
    // Layers keep their own copy of an animation, like a value.
    virtual std::shared_ptr<Animation> clone() const = 0;

    void setBeginTime(double seconds) { _beginTime = seconds; }
    double beginTime() const { return _beginTime; }
    // A duration of 0 (or less) means the default of 0.25 s.
    void setDuration(double seconds) { _duration = seconds; }
    double duration() const { return _duration > 0 ? _duration : 0.25; }
    void setFillMode(FillMode mode) { _fillMode = mode; }
    FillMode fillMode() const { return _fillMode; }
    void setRemovedOnCompletion(bool removed) { _removedOnCompletion = removed; }
    bool isRemovedOnCompletion() const { return _removedOnCompletion; }
    // None means linear pacing.
    void setTimingFunction(std::shared_ptr<const MediaTimingFunction> function) {
        _timingFunction = std::move(function);
    }
    const std::shared_ptr<const MediaTimingFunction>& timingFunction() const { return _timingFunction; }

    // The local time (0 to duration) at the parent's time, or none when the
    // animation does not act then.
    std::optional<double> activeTime(double parentTime) const;
    // Eased progress in [0, 1] for an active time.
    double progress(double activeTime) const;

    // Applies the animation at the parent's time to the values.
    virtual void apply(double parentTime, LayerPresentation& values) const = 0;

private:
    double _beginTime = 0;
    double _duration = 0;
    FillMode _fillMode = FillMode::Removed;
    bool _removedOnCompletion = true;
    std::shared_ptr<const MediaTimingFunction> _timingFunction;
};

using AnimationPtr = std::shared_ptr<const Animation>;

// The key paths property animations understand: "position" and "anchorPoint"
// (x, y), "opacity" (one value), "transform" (with kValueFunctionScale: sx, sy,
// sz) and "transform.scale" (one uniform factor).
inline constexpr std::string_view kValueFunctionScale = "scale";

// An animation of one layer property named by its key path.
class PropertyAnimation : public Animation {
public:
    void setKeyPath(std::string keyPath) { _keyPath = std::move(keyPath); }
    const std::string& keyPath() const { return _keyPath; }
    // Additive: the animated value is added to (for "transform": applied
    // before) the layer's current value instead of replacing it.
    void setAdditive(bool additive) { _additive = additive; }
    bool isAdditive() const { return _additive; }
    // Only kValueFunctionScale is known; it turns [sx, sy, sz] into a scale transform.
    void setValueFunction(std::string name) { _valueFunction = std::move(name); }
    const std::string& valueFunction() const { return _valueFunction; }

protected:
    // Writes an interpolated value (its components as the key path wants them).
    void applyValue(const double* components, std::size_t count, LayerPresentation& values) const;

private:
    std::string _keyPath;
    bool _additive = false;
    std::string _valueFunction;
};

}  // namespace platform
