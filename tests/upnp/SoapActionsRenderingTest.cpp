/*
 * Checks the rendering-control SOAP client against a loopback HTTP stub whose handler picks each
 * answer from the request text. The tests cover numbers and texts read from canned SOAP responses,
 * the request bodies sent for the default and for an explicit instance, and negative results on
 * failure that leave out-values untouched. They also cover a client built from a set-up service
 * whose URLs come from a served device description.
 */
#include "upnp/SoapActionsRendering.h"

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "platform/net/LoopbackHttpStub.h"
#include "upnp/BasicUPnPService.h"

namespace {

using testing_support::LoopbackHttpStub;

// Builds a 200 reply whose body element is action + "Response" in the RenderingControl namespace,
// so the client finds its output arguments inside it; Answer("GetVolume",
// "<CurrentVolume>37</CurrentVolume>") yields a GetVolumeResponse holding that one argument.
std::string Answer(const std::string& action, const std::string& inner) {
    return LoopbackHttpStub::Answer(
        200, "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
                 "Response xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">" + inner + "</u:" + action +
                 "Response></s:Body></s:Envelope>");
}

TEST(SoapActionsRendering, VolumesAndPresetsAsNumbersAndTexts) {
    // Atomic because the stub calls the handler on its own thread while the test body flips the
    // flag.
    std::atomic<bool> failing{false};
    LoopbackHttpStub stub([&](const std::string& request) -> std::optional<std::string> {
        if (failing) return LoopbackHttpStub::Answer(500, "");
        // The closing quote in the match keeps a GetVolume request from taking this branch and a
        // GetVolumeDB request from taking the next one; any other action gets the preset list.
        if (request.find("#GetVolumeDB\"") != std::string::npos)
            return Answer("GetVolumeDB", "<CurrentVolume>-2560</CurrentVolume>");
        if (request.find("#GetVolume\"") != std::string::npos)
            return Answer("GetVolume", "<CurrentVolume>37</CurrentVolume>");
        return Answer("ListPresets", "<CurrentPresetNameList>FactoryDefaults,Night</CurrentPresetNameList>");
    });
    upnp::SoapActionsRendering rendering(stub.url("/rc"), "");
    EXPECT_EQ(rendering.getVolume(), 37);
    std::int64_t volumeDB = 0;
    // The return value is only a status, 0 on success; the volume arrives through the pointer.
    EXPECT_EQ(rendering.getVolumeDB(&volumeDB), 0);
    EXPECT_EQ(volumeDB, -2560);
    // volumeDB() reports the last value read successfully, which is why it still reads -2560 after
    // the failures below.
    EXPECT_EQ(rendering.volumeDB(), -2560);
    std::string presets = "unchanged";
    EXPECT_EQ(rendering.listPesets(&presets), 0);
    EXPECT_EQ(presets, "FactoryDefaults,Night");
    // A null out-pointer is accepted and the request still goes out, as the InstanceID check on
    // the last request shows.
    EXPECT_EQ(rendering.listPresetsForInstance(3, nullptr), 0);
    const auto last = stub.requests().back();
    EXPECT_NE(last.find("<InstanceID>3</InstanceID>"), std::string::npos);
    // The first request was the plain getVolume(), sent with instance 0 and channel Master.
    EXPECT_NE(stub.requests().at(0).find("<InstanceID>0</InstanceID><Channel>Master</Channel>"), std::string::npos);

    failing = true;
    // A 500 answer comes back as -500, the negated HTTP status.
    EXPECT_EQ(rendering.getVolumeForInstance(0, "LF"), -500);
    volumeDB = 7;
    EXPECT_EQ(rendering.getVolumeDB(&volumeDB), -500);
    EXPECT_EQ(volumeDB, 7) << "a failed call leaves the caller's value alone";
    EXPECT_EQ(rendering.volumeDB(), -2560);
    presets = "unchanged";
    EXPECT_EQ(rendering.listPesets(&presets), -500);
    EXPECT_EQ(presets, "unchanged");
}

// -408 dB/256 is an ordinary volume, and also the result of a call that got
// no answer: the two must stay apart.
TEST(SoapActionsRendering, VolumeInDecibelsThatLooksLikeAnErrorIsAVolume) {
    std::atomic<bool> answering{true};
    LoopbackHttpStub stub([&](const std::string&) -> std::optional<std::string> {
        // Announces 100 bytes but sends far fewer, so the client keeps waiting for the rest until
        // its timeout.
        if (!answering) return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<s:Envelope";  // cut short
        return Answer("GetVolumeDB", "<CurrentVolume>-408</CurrentVolume>");
    });
    upnp::SoapActionsRendering rendering(stub.url("/rc"), "");
    std::int64_t volumeDB = 0;
    EXPECT_EQ(rendering.getVolumeDBForInstance(0, "Master", &volumeDB), 0);
    EXPECT_EQ(volumeDB, -408);
    answering = false;
    // Shortened so that the cut-off reply fails after half a second.
    rendering.setRequestTimeout(std::chrono::milliseconds(500));
    volumeDB = 1;
    // Only "negative" is asserted, and the out-value must stay 1: the failure must not be read as
    // the volume -408.
    EXPECT_LT(rendering.getVolumeDBForInstance(0, "Master", &volumeDB), 0);
    EXPECT_EQ(volumeDB, 1);
}

// Made for a set-up service: the service's URLs resolved against its base.
TEST(SoapActionsRendering, ForAServiceUsesItsResolvedURLs) {
    upnp_test::DocumentServer server;
    // URLBase points at /base/, so the relative SCPDURL and controlURL resolve under it, while the
    // eventSubURL starting with "/" resolves against the host alone.
    server.serve("/r/desc.xml", "<root><URLBase>" + server.url("/base/") +
                                    "</URLBase><device><UDN>uuid:r</UDN><serviceList><service><serviceType>" +
                                    upnp::SoapActionsRendering::kServiceType +
                                    "</serviceType><SCPDURL>rc.xml</SCPDURL><controlURL>rc/control</controlURL>"
                                    "<eventSubURL>/rc/event</eventSubURL></service></serviceList></device></root>");
    server.serve("/base/rc.xml", "<scpd><serviceStateTable/></scpd>");
    server.handle("/base/rc/control",
                  [](const std::string&) { return Answer("GetVolume", "<CurrentVolume>12</CurrentVolume>"); });
    const auto service = upnp::BasicUPnPService::initWithSSDPDevice(
        upnp_test::ServiceRecord("uuid:r", upnp::SoapActionsRendering::kServiceType, server.url("/r/desc.xml")));
    // setup() loads the description and the SCPD; the client is built only from a service that set
    // up.
    ASSERT_TRUE(service->setup());
    upnp::SoapActionsRendering rendering(service);
    EXPECT_EQ(rendering.actionURL(), server.url("/base/rc/control"));
    // Expected without the /base/ prefix because of the leading slash in eventSubURL.
    EXPECT_EQ(rendering.eventURL(), server.url("/rc/event"));
    EXPECT_EQ(rendering.service(), service);
    EXPECT_EQ(rendering.getVolume(), 12);
}

}  // namespace
