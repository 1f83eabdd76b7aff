/*
 * Wraps callAction for three RenderingControl actions: both volume reads share readVolume, which
 * converts the CurrentVolume text to a number, and ListPresets returns its list as text. Wrappers
 * without an instance use instance 0 and channel Master.
 */
#include "upnp/SoapActionsRendering.h"

#include "platform/net/URLLoader.h"
#include "upnp/BasicUPnPService.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

namespace {

// An absent reference gives an empty URL; an absent base resolves against the empty string, and a
// failed resolution is also empty.
std::string Resolved(const std::optional<std::string>& base, const std::optional<std::string>& reference) {
    if (!reference) return std::string();
    return platform::URLLoader::resolve(base.value_or(std::string()), *reference).value_or(std::string());
}

}  // namespace

// The base class is built before upnpservice, so service has not yet been moved from when its URLs
// are resolved; a null service gives empty URLs.
SoapActionsRendering::SoapActionsRendering(std::shared_ptr<BasicUPnPService> service)
    : SoapAction(service ? Resolved(service->baseURL(), service->controlURL()) : std::string(),
                 service ? Resolved(service->baseURL(), service->eventURL()) : std::string(), kServiceType),
      upnpservice(std::move(service)) {}

SoapActionsRendering::SoapActionsRendering(std::string actionURL, std::string eventURL)
    : SoapAction(std::move(actionURL), std::move(eventURL), kServiceType) {}

std::int64_t SoapActionsRendering::readVolume(const char* action, std::int32_t instance, const std::string& channel,
                                              std::int64_t* value) {
    std::string volume;
    const auto result = callAction(action, {{"InstanceID", std::to_string(instance)}, {"Channel", channel}},
                                   {{"CurrentVolume", &volume}});
    // Written only on success, so a failed call leaves *value as it was.
    if (result == 0 && value) *value = IntegerValue(volume);
    return result;
}

std::int64_t SoapActionsRendering::getVolume() { return getVolumeForInstance(0, "Master"); }

std::int64_t SoapActionsRendering::getVolumeForInstance(std::int32_t instance, const std::string& channel) {
    std::int64_t volume = 0;
    const auto result = readVolume("GetVolume", instance, channel, &volume);
    // Volume and error share the return value: a 500 answer returns -500, a volume of 35 returns
    // 35.
    return result == 0 ? volume : result;
}

std::int64_t SoapActionsRendering::getVolumeDB(std::int64_t* volumeDB) {
    return getVolumeDBForInstance(0, "Master", volumeDB);
}

std::int64_t SoapActionsRendering::getVolumeDBForInstance(std::int32_t instance, const std::string& channel,
                                                          std::int64_t* volumeDB) {
    std::int64_t value = 0;
    const auto result = readVolume("GetVolumeDB", instance, channel, &value);
    if (result == 0) {
        // Cached only on success, so volumeDB() keeps the last good value.
        mVolumeDB = value;
        if (volumeDB) *volumeDB = value;
    }
    return result;
}

std::int64_t SoapActionsRendering::listPesets(std::string* presets) { return listPresetsForInstance(0, presets); }

std::int64_t SoapActionsRendering::listPresetsForInstance(std::int32_t instance, std::string* presets) {
    std::string list;
    const auto result =
        callAction("ListPresets", {{"InstanceID", std::to_string(instance)}}, {{"CurrentPresetNameList", &list}});
    if (result == 0 && presets) *presets = list;
    return result;
}

}  // namespace upnp
