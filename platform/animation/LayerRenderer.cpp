#include "platform/animation/LayerRenderer.h"

namespace platform {

struct LayerRenderer::Tree {};

LayerRenderer::LayerRenderer(const LayerPtr&, const LayerPtr&) : _tree(std::make_unique<Tree>()) {}
LayerRenderer::~LayerRenderer() = default;

void LayerRenderer::render(double, const YuvFrame&, const ConstYuvFrame*) const {}

}  // namespace platform
