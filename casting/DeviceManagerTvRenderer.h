#pragma once
// The casting manager as the TV movie queue sees it.
#include "app/TvMovieQueue.h"
#include "casting/DeviceManager.h"

namespace casting {

class DeviceManagerTvRenderer : public TvRenderer {
public:
    // The manager must outlive this object.
    explicit DeviceManagerTvRenderer(DeviceManager* manager) : mManager(manager) {}
    std::uint64_t observeState(std::function<void(std::int32_t)> changed) override;
    void removeStateObserver(std::uint64_t token) override;
    Sent playVideoAtURL(const std::string& moviePath) override;
    std::optional<std::int32_t> transportState() override;

private:
    DeviceManager* const mManager;
};

}  // namespace casting
