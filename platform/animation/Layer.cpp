/*
 * Keeps a layer's model values, contents, sublayers and keyed animations behind one mutex. Each
 * accessor locks for a single read or write, and presentationAt layers the animations over a copy
 * of the model.
 */
#include "platform/animation/Layer.h"

#include <algorithm>

namespace platform {

std::shared_ptr<Layer> Layer::layer() { return std::make_shared<Layer>(); }

RectF Layer::frame() const {
    std::lock_guard lock(_mutex);
    // The box of the transformed bounds in the superlayer.
    const double w = _bounds.size.width, h = _bounds.size.height;
    // Each bounds corner is shifted so the anchor sits at zero, then transformed and moved by
    // position; the frame is the box around the four results. Example: 100x50 bounds, anchor (0.5,
    // 0.5), identity transform and position (200, 100) give a frame of (150, 75, 100, 50).
    PointF corners[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int i = 0; i < 4; ++i) {
        PointF local{corners[i].x - _anchorPoint.x * w, corners[i].y - _anchorPoint.y * h};
        PointF p = _transform.apply(local);
        p = {p.x + _position.x, p.y + _position.y};
        // i == 0 seeds every extreme with the first corner.
        if (i == 0 || p.x < minX) minX = p.x;
        if (i == 0 || p.y < minY) minY = p.y;
        if (i == 0 || p.x > maxX) maxX = p.x;
        if (i == 0 || p.y > maxY) maxY = p.y;
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

void Layer::setFrame(RectF frame) {
    std::lock_guard lock(_mutex);
    // The transform and bounds origin are not used. Only the size and position change, so the
    // anchor lands at its share of the given rectangle: frame (10, 20, 100, 40) with anchor (0.5,
    // 0.5) gives position (60, 40).
    _bounds.size = frame.size;
    _position = {frame.origin.x + _anchorPoint.x * frame.size.width,
                 frame.origin.y + _anchorPoint.y * frame.size.height};
}

template <class T>
T Layer::locked(const T& field) const {
    std::lock_guard lock(_mutex);
    return field;
}

template <class T, class V>
void Layer::assignLocked(T& field, V&& value) {
    std::lock_guard lock(_mutex);
    field = std::forward<V>(value);
}

RectF Layer::bounds() const { return locked(_bounds); }
void Layer::setBounds(RectF bounds) { assignLocked(_bounds, bounds); }
PointF Layer::position() const { return locked(_position); }
void Layer::setPosition(PointF position) { assignLocked(_position, position); }
PointF Layer::anchorPoint() const { return locked(_anchorPoint); }
void Layer::setAnchorPoint(PointF anchorPoint) { assignLocked(_anchorPoint, anchorPoint); }
AffineTransform Layer::transform() const { return locked(_transform); }
void Layer::setTransform(AffineTransform transform) { assignLocked(_transform, transform); }
double Layer::opacity() const { return locked(_opacity); }
void Layer::setOpacity(double opacity) { assignLocked(_opacity, opacity); }
Image Layer::contents() const { return locked(_contents); }
void Layer::setContents(Image image) { assignLocked(_contents, std::move(image)); }
std::string Layer::contentsGravity() const { return locked(_gravity); }
void Layer::setContentsGravity(std::string_view gravity) { assignLocked(_gravity, gravity); }

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
    // A null layer, or the layer itself, is ignored; longer cycles are not checked here.
    if (!layer || layer.get() == this) return;
    std::lock_guard lock(_mutex);
    _sublayers.push_back(std::move(layer));
}

std::vector<std::shared_ptr<Layer>> Layer::sublayers() const {
    std::lock_guard lock(_mutex);
    return _sublayers;
}

void Layer::addAnimation(const std::shared_ptr<Animation>& animation, std::string key) {
    if (!animation) return;
    // The clone is made before locking. An entry with the same key is erased and the new one is
    // appended, so that key moves to the end of the apply order.
    AnimationPtr copy = animation->clone();
    std::lock_guard lock(_mutex);
    auto same = std::find_if(_animations.begin(), _animations.end(), [&](auto& entry) { return entry.first == key; });
    if (same != _animations.end()) _animations.erase(same);
    _animations.emplace_back(std::move(key), std::move(copy));
}

AnimationPtr Layer::animationForKey(std::string_view key) const {
    std::lock_guard lock(_mutex);
    for (const auto& [name, animation] : _animations) {
        if (name == key) return animation;
    }
    return nullptr;
}

void Layer::removeAllAnimations() {
    std::lock_guard lock(_mutex);
    _animations.clear();
}

std::vector<std::pair<std::string, AnimationPtr>> Layer::animations() const {
    std::lock_guard lock(_mutex);
    // Returns a copy of the list, so callers can iterate without the lock; the animation objects
    // themselves are shared.
    return _animations;
}

LayerPresentation Layer::presentationAt(double time) const {
    std::lock_guard lock(_mutex);
    LayerPresentation values{_bounds, _position, _anchorPoint, _transform, _opacity};
    // Animations are applied under the lock in list order, each one working on the values left by
    // those before it.
    for (const auto& entry : _animations) entry.second->apply(time, values);
    return values;
}

}  // namespace platform
