#pragma once
// Volume and presets of a RenderingControl service in a handier form than the
// generated family: the results come back as numbers.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/URLLoader.h"
#include "upnp/SoapAction.h"

namespace upnp {

class BasicUPnPService;

class SoapActionsRendering : public SoapAction {
public:
    static constexpr const char* kServiceType = "urn:schemas-upnp-org:service:RenderingControl:1";

    // For a service: its control and event URLs resolved against its base
    // URL. The service is kept for as long as this object lives.
    template <typename Service>
    explicit SoapActionsRendering(std::shared_ptr<Service> service)
        : SoapAction(Resolved(service->baseURL(), service->controlURL()),
                     Resolved(service->baseURL(), service->eventURL()), kServiceType),
          upnpservice(std::move(service))
    {
    }
    // For already resolved URLs.
    SoapActionsRendering(std::string actionURL, std::string eventURL);

    // The volume of channel "Master" of instance 0, or a negative result.
    std::int64_t getVolume();
    std::int64_t getVolumeForInstance(std::int32_t instance, const std::string& channel);
    std::int64_t getVolumeDB();
    std::int64_t getVolumeDBForInstance(std::int32_t instance, const std::string& channel);
    // The preset names (comma-separated) go into presets when given.
    std::int64_t listPesets(std::string* presets);
    std::int64_t listPresetsForInstance(std::int32_t instance, std::string* presets);

    std::int64_t volume() { return getVolume(); }
    std::int64_t volumeDB() { return getVolumeDB(); }

    const std::shared_ptr<BasicUPnPService>& service() const { return upnpservice; }

private:
    static std::string Resolved(const std::string& base, const std::string& reference)
    {
        return platform::URLLoader::resolve(base, reference).value_or(std::string());
    }
    std::int64_t readVolume(const char* action, std::int32_t instance, const std::string& channel);

    std::shared_ptr<BasicUPnPService> upnpservice;
};

}  // namespace upnp
