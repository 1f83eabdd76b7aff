/*
 * Checks how LastChangeParser turns a LastChange event document into name/value pairs in a
 * dictionary the caller owns. A table of documents pins down which elements are read: only the
 * direct children of InstanceID that carry val. It also shows how Volume gets one key per channel
 * plus a plain key, and that Mute keeps the last value it sees. A second test reuses one parser on
 * several documents to show that entries are added to the existing ones, and that a parse that
 * fails keeps what it had already read.
 */
#include "upnp/LastChangeParser.h"

#include <gtest/gtest.h>

namespace {

// Wraps the inner markup in the RCS Event root with its namespace, so each case writes only its
// InstanceID part.
std::string Event(const std::string& inner) {
    return "<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/RCS/\">" + inner + "</Event>";
}

TEST(LastChangeParser, ValuesByNameAndVolumeByChannel) {
    const struct {
        const char* name;
        std::string document;
        upnp::UPnPEventDictionary expected;
    } cases[] = {
        {"transport state of an AVTransport",
         Event("<InstanceID val=\"0\"><TransportState val=\"PLAYING\"/>"
               "<CurrentTrackURI val=\"http://10.0.0.1/a.mp4\"/></InstanceID>"),
         {{"TransportState", "PLAYING"}, {"CurrentTrackURI", "http://10.0.0.1/a.mp4"}}},
        {"volume for Master and LF",
         Event("<InstanceID val=\"0\"><Volume channel=\"Master\" val=\"30\"/>"
               "<Volume channel=\"LF\" val=\"12\"/></InstanceID>"),
         {{"Volume-Master", "30"}, {"Volume-LF", "12"}, {"Volume", "30"}}},
        {"volume without a channel",
         Event("<InstanceID val=\"0\"><Volume val=\"7\"/></InstanceID>"),
         {{"Volume", "7"}}},
        {"mute per channel, the last wins",
         Event("<InstanceID val=\"0\"><Mute channel=\"Master\" val=\"0\"/>"
               "<Mute channel=\"LF\" val=\"1\"/></InstanceID>"),
         {{"Mute", "1"}}},
        {"an InstanceID without children is recorded", Event("<InstanceID val=\"3\"/>"), {{"InstanceID", "3"}}},
        {"an element without val is left out",
         Event("<InstanceID val=\"0\"><TransportState/><TransportStatus val=\"OK\"/></InstanceID>"),
         {{"TransportStatus", "OK"}}},
        {"elements deeper than InstanceID's children are not read",
         Event("<InstanceID val=\"0\"><Group><TransportState val=\"STOPPED\"/></Group></InstanceID>"),
         {}},
    };
    // Each case gets a fresh dictionary and parser, so the comparison is exact: a key the case
    // does not list must be absent.
    for (const auto& c : cases) {
        upnp::UPnPEventDictionary events;
        upnp::LastChangeParser parser(events);
        EXPECT_EQ(parser.parseFromData(c.document), 0) << c.name;
        EXPECT_EQ(events, c.expected) << c.name;
    }
}

TEST(LastChangeParser, AddsToTheCallersDictionaryAndStopsAtMalformedText) {
    upnp::UPnPEventDictionary events = {{"Volume", "old"}, {"Other", "kept"}};
    upnp::LastChangeParser parser(events);
    // Volume with channel Master but no val: the test expects the old Volume entry to be erased,
    // while Other, which this document does not name, is left as it was.
    EXPECT_EQ(parser.parseFromData(Event("<InstanceID val=\"0\"><Volume channel=\"Master\"/></InstanceID>")), 0);
    EXPECT_EQ(events.count("Volume"), 0u) << "a Master volume without val removes the entry";
    EXPECT_EQ(events.at("Other"), "kept");

    EXPECT_NE(parser.parseFromData("<Event><InstanceID val=\"0\"><TransportState val=\"PLAYING\"/>"), 0);
    EXPECT_EQ(events.at("TransportState"), "PLAYING") << "values read before the fault stay";
    EXPECT_NE(parser.parseFromData("<!DOCTYPE Event [<!ENTITY x \"y\">]><Event/>"), 0) << "no DTDs";
}

}  // namespace
