#include "casting/DeviceManagerTvRenderer.h"

#include <utility>

namespace casting {

std::uint64_t DeviceManagerTvRenderer::observeState(std::function<void(std::int32_t)> changed) {
    return mManager->state().addObserver([changed = std::move(changed)](const std::int32_t& state) { changed(state); });
}

void DeviceManagerTvRenderer::removeStateObserver(std::uint64_t token) { mManager->state().removeObserver(token); }

TvRenderer::Sent DeviceManagerTvRenderer::playVideoAtURL(const std::string& moviePath) {
    using Result = DeviceManager::PlayResult;
    switch (mManager->playVideoAtURL(moviePath)) {
    case Result::Sent:
        return Sent::Ok;
    case Result::NoServer:
        return Sent::NoServer;
    case Result::NoRenderer:
        return Sent::NoRenderer;
    case Result::Unanswered:
        return Sent::Unanswered;
    case Result::Refused:
        return Sent::Refused;
    }
    return Sent::Refused;
}

std::optional<std::int32_t> DeviceManagerTvRenderer::transportState() { return mManager->currentTransportState(); }

}  // namespace casting
