#pragma once
// The casting manager as the TV movie queue sees it.
#include "casting/DeviceManager.h"
#include "casting/TvRenderer.h"

namespace casting {

class DeviceManagerTvRenderer : public TvRenderer {
public:
    // The manager must outlive this object.
    explicit DeviceManagerTvRenderer(DeviceManager* manager) : mManager(manager) {}
    std::uint64_t observeState(std::function<void(std::int32_t)> changed) override;
    void removeStateObserver(std::uint64_t token) override;
    Sent playVideoAtURL(const std::string& moviePath) override;
    Status transportStatus() override;
    Position position(const std::string& moviePath) override;
    Reply stop() override;
    std::uint64_t bytesServed(const std::string& moviePath) override;

    // RelTime of GetPositionInfo ("H+:MM:SS[.F+]", AVTransport:1 section
    // 2.2.15); none for anything else ("NOT_IMPLEMENTED", empty).
    static std::optional<std::chrono::milliseconds> parseRelTime(const std::string& text);

private:
    DeviceManager* const mManager;
};

}  // namespace casting
