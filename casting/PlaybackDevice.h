#pragma once
// One entry of the TV device list. Entries are made afresh on every rebuild
// of the list and not changed afterwards; the accessors are still atomic,
// since the list is rebuilt on one thread and read on others.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace upnp {
class MediaRenderer1Device;
}

namespace casting {

class PlaybackDevice {
public:
    // The kinds of device an entry stands for.
    static constexpr std::int32_t kTypeUnset = -1;
    static constexpr std::int32_t kTypeUPnPRenderer = 0;

    PlaybackDevice() = default;

    std::int32_t type() const;
    void setType(std::int32_t type);
    std::string name() const;
    void setName(std::string name);
    // For a UPnP renderer entry, the renderer itself.
    std::shared_ptr<upnp::MediaRenderer1Device> object() const;
    void setObject(std::shared_ptr<upnp::MediaRenderer1Device> object);
    bool isConnected() const;
    void setIsConnected(bool isConnected);

private:
    // Guards every field below.
    mutable std::mutex mMutex;
    std::int32_t mType = kTypeUnset;
    std::string mName = "Unknown Device";
    std::shared_ptr<upnp::MediaRenderer1Device> mObject;
    bool mIsConnected = false;
};

}  // namespace casting
