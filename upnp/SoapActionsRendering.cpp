#include "upnp/SoapActionsRendering.h"

#include "upnp/UPnPExtentions.h"

namespace upnp {

SoapActionsRendering::SoapActionsRendering(std::string actionURL, std::string eventURL)
    : SoapAction(std::move(actionURL), std::move(eventURL), kServiceType)
{
}

std::int64_t SoapActionsRendering::readVolume(const char* action, std::int32_t instance, const std::string& channel)
{
    std::string volume;
    const auto result = callAction(action, {{"InstanceID", std::to_string(instance)}, {"Channel", channel}},
                                   {{"CurrentVolume", &volume}});
    return result == 0 ? IntegerValue(volume) : result;
}

std::int64_t SoapActionsRendering::getVolume() { return getVolumeForInstance(0, "Master"); }

std::int64_t SoapActionsRendering::getVolumeForInstance(std::int32_t instance, const std::string& channel)
{
    return readVolume("GetVolume", instance, channel);
}

std::int64_t SoapActionsRendering::getVolumeDB() { return getVolumeDBForInstance(0, "Master"); }

std::int64_t SoapActionsRendering::getVolumeDBForInstance(std::int32_t instance, const std::string& channel)
{
    return readVolume("GetVolumeDB", instance, channel);
}

std::int64_t SoapActionsRendering::listPesets(std::string* presets) { return listPresetsForInstance(0, presets); }

std::int64_t SoapActionsRendering::listPresetsForInstance(std::int32_t instance, std::string* presets)
{
    std::string list;
    const auto result =
        callAction("ListPresets", {{"InstanceID", std::to_string(instance)}}, {{"CurrentPresetNameList", &list}});
    if (result == 0 && presets)
        *presets = list;
    return result;
}

}  // namespace upnp
