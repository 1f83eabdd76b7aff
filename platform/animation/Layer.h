#pragma once
// A layer: a rectangle with optional picture contents, placed in its
// superlayer by position, anchor point and transform, holding sublayers and
// keyed animations.
//
// Geometry (origin at the lower left, y up): a point p of the layer's bounds
// maps into the superlayer as
//     position + transform(p - bounds.origin - anchorPoint * bounds.size),
// so the transform acts about the anchor point. frame() is the box of the
// bounds in the superlayer when the transform is the identity; setFrame sets
// the bounds' size and the position for the current anchor point.
//
// Layers are built on one thread and then handed to an export, which takes a
// snapshot when it starts; changing a layer afterwards does not affect an
// export under way. The mutex makes the accessors safe from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/animation/Animation.h"
#include "platform/animation/Geometry.h"
#include "platform/imaging/Image.h"

namespace platform {

// How contents fill the bounds.
inline constexpr std::string_view kGravityResize = "resize";                      // stretched to the bounds
inline constexpr std::string_view kGravityResizeAspect = "resizeAspect";          // fitted inside, centred
inline constexpr std::string_view kGravityResizeAspectFill = "resizeAspectFill";  // fills, centred, cut

class Layer {
public:
    static std::shared_ptr<Layer> layer();

    RectF frame() const;
    void setFrame(RectF frame);
    RectF bounds() const;
    void setBounds(RectF bounds);
    PointF position() const;
    void setPosition(PointF position);
    PointF anchorPoint() const;
    void setAnchorPoint(PointF anchorPoint);
    AffineTransform transform() const;
    void setTransform(AffineTransform transform);
    double opacity() const;
    void setOpacity(double opacity);

    // The picture drawn into the bounds (straight, not premultiplied, RGBA);
    // an empty image means no contents.
    Image contents() const;
    void setContents(Image image);
    std::string contentsGravity() const;
    void setContentsGravity(std::string_view gravity);

    void addSublayer(std::shared_ptr<Layer> layer);
    std::vector<std::shared_ptr<Layer>> sublayers() const;

    // Keeps a copy of the animation under the key (replacing one of the same key).
    void addAnimation(const std::shared_ptr<Animation>& animation, std::string key);
    AnimationPtr animationForKey(std::string_view key) const;
    void removeAllAnimations();
    std::vector<std::pair<std::string, AnimationPtr>> animations() const;

    // The model values with every animation applied at the media time.
    LayerPresentation presentationAt(double time) const;

private:
    // One field read or written under the mutex (the accessors above).
    template <class T>
    T locked(const T& field) const;
    template <class T, class V>
    void assignLocked(T& field, V&& value);

    mutable std::mutex _mutex;  // guards every field below
    RectF _bounds;
    PointF _position;
    PointF _anchorPoint{0.5, 0.5};
    AffineTransform _transform;
    double _opacity = 1.0;
    Image _contents;
    std::string _gravity{kGravityResize};
    std::vector<std::shared_ptr<Layer>> _sublayers;
    std::vector<std::pair<std::string, AnimationPtr>> _animations;
};

using LayerPtr = std::shared_ptr<Layer>;

}  // namespace platform
