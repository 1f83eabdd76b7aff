#pragma once
// Volume and presets of a RenderingControl service in a handier form than the
// generated family: the results come back as numbers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "upnp/SoapAction.h"

namespace upnp {

class BasicUPnPService;

class SoapActionsRendering : public SoapAction {
public:
    static constexpr const char* kServiceType = "urn:schemas-upnp-org:service:RenderingControl:1";

    // For a service: its control and event URLs resolved against its base
    // URL. The service is kept for as long as this object lives.
    explicit SoapActionsRendering(std::shared_ptr<BasicUPnPService> service);
    // For already resolved URLs.
    SoapActionsRendering(std::string actionURL, std::string eventURL);

    // The volume of channel "Master" of instance 0, or a negative result.
    std::int64_t getVolume();
    std::int64_t getVolumeForInstance(std::int32_t instance, const std::string& channel);
    // A volume in dB (RenderingControl:1 VolumeDB: 1/256 dB steps,
    // signed 16 bits) can be any negative number, so it cannot share the
    // return value with the error results: it goes to *volumeDB (when given)
    // and the call's result is returned (0 on success).
    std::int64_t getVolumeDB(std::int64_t* volumeDB);
    std::int64_t getVolumeDBForInstance(std::int32_t instance, const std::string& channel, std::int64_t* volumeDB);
    // The preset names (comma-separated) go into presets when given.
    std::int64_t listPesets(std::string* presets);
    std::int64_t listPresetsForInstance(std::int32_t instance, std::string* presets);

    std::int64_t volume() { return getVolume(); }
    // The volume in dB of the last successful getVolumeDB (0 before one).
    std::int64_t volumeDB() const { return mVolumeDB.load(); }

    const std::shared_ptr<BasicUPnPService>& service() const { return upnpservice; }

private:
    std::int64_t readVolume(const char* action, std::int32_t instance, const std::string& channel, std::int64_t* value);

    std::shared_ptr<BasicUPnPService> upnpservice;
    std::atomic<std::int64_t> mVolumeDB{0};
};

}  // namespace upnp
