#include "upnp/SoapActionsRendering.h"

#include <gtest/gtest.h>

#include "platform/net/LoopbackHttpStub.h"

namespace {

using testing_support::LoopbackHttpStub;

std::string Answer(const std::string& action, const std::string& inner)
{
    return LoopbackHttpStub::Answer(
        200, "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
                 "Response xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">" + inner + "</u:" + action +
                 "Response></s:Body></s:Envelope>");
}

TEST(SoapActionsRendering, VolumesAndPresetsAsNumbersAndTexts)
{
    std::atomic<bool> failing{false};
    LoopbackHttpStub stub([&](const std::string& request) -> std::optional<std::string> {
        if (failing)
            return LoopbackHttpStub::Answer(500, "");
        if (request.find("#GetVolumeDB\"") != std::string::npos)
            return Answer("GetVolumeDB", "<CurrentVolume>-2560</CurrentVolume>");
        if (request.find("#GetVolume\"") != std::string::npos)
            return Answer("GetVolume", "<CurrentVolume>37</CurrentVolume>");
        return Answer("ListPresets", "<CurrentPresetNameList>FactoryDefaults,Night</CurrentPresetNameList>");
    });
    upnp::SoapActionsRendering rendering(stub.url("/rc"), "");
    EXPECT_EQ(rendering.getVolume(), 37);
    EXPECT_EQ(rendering.volumeDB(), -2560);
    std::string presets = "unchanged";
    EXPECT_EQ(rendering.listPesets(&presets), 0);
    EXPECT_EQ(presets, "FactoryDefaults,Night");
    EXPECT_EQ(rendering.listPresetsForInstance(3, nullptr), 0);
    const auto last = stub.requests().back();
    EXPECT_NE(last.find("<InstanceID>3</InstanceID>"), std::string::npos);
    EXPECT_NE(stub.requests().at(0).find("<InstanceID>0</InstanceID><Channel>Master</Channel>"), std::string::npos);

    failing = true;
    EXPECT_EQ(rendering.getVolumeForInstance(0, "LF"), -500);
    presets = "unchanged";
    EXPECT_EQ(rendering.listPesets(&presets), -500);
    EXPECT_EQ(presets, "unchanged");
}

}  // namespace
