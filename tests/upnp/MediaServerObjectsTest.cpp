/*
 * Tests MediaServerBasicObjectParser, which reads a DIDL-Lite listing into container and item
 * objects, and the item and res objects it builds. One shared listing holds a container with a
 * nested item, an item with two res elements and two creators, and a bare item. With it the tests
 * check which objects are kept, where each item field comes from, and that items share no fields.
 * They also check how H:M:S durations become seconds and that a broken listing keeps the objects
 * read before the error.
 */
#include <gtest/gtest.h>

#include "upnp/MediaServer1ContainerObject.h"
#include "upnp/MediaServer1ItemObject.h"
#include "upnp/MediaServer1ItemRes.h"
#include "upnp/MediaServerBasicObjectParser.h"

namespace {

using upnp::MediaServer1ContainerObject;
using upnp::MediaServer1ItemObject;
using upnp::MediaServerBasicObjectParser;

// The item nested in c1 is not a direct child and must never be listed; the second res of i1 is an
// image.
const char* const kListing = R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"
 xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">
<container id="c1" parentID="0" childCount="2"><dc:title>Videos</dc:title>
 <upnp:class>object.container.storageFolder</upnp:class>
 <item id="nested" parentID="c1"><dc:title>Nested</dc:title></item></container>
<item id="i1" parentID="c1"><dc:title>Beach</dc:title><upnp:class>object.item.videoItem</upnp:class>
 <dc:creator>Ann</dc:creator><dc:creator>Bob</dc:creator><upnp:originalTrackNumber>3</upnp:originalTrackNumber>
 <res protocolInfo="http-get:*:video/mp4:*" duration="0:03:20.500" size="123456789012" bitrate="250000"
  sampleFrequency="48000" nrAudioChannels="2">http://10.0.0.2:8200/MediaItems/1.mp4</res>
 <res protocolInfo="http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN">http://10.0.0.2:8200/Thumbnails/1.jpg</res>
</item>
<item id="i2" parentID="c1"><dc:title>Hills</dc:title><res>http://10.0.0.2:8200/MediaItems/2.mp4</res></item>
</DIDL-Lite>)";

// Collects the objectIDs in parse order, with ? for an object that has none.
std::vector<std::string> IDs(const MediaServerBasicObjectParser::MediaObjects& objects) {
    std::vector<std::string> ids;
    for (const auto& object : objects) ids.push_back(object->objectID().value_or("?"));
    return ids;
}

TEST(MediaServerBasicObjectParser, DirectChildrenInDocumentOrder) {
    // With itemsOnly false the container c1 is kept and with true it is dropped; the nested item
    // appears in neither case.
    const struct {
        bool itemsOnly;
        std::vector<std::string> ids;
    } cases[] = {{false, {"c1", "i1", "i2"}}, {true, {"i1", "i2"}}};
    for (const auto& c : cases) {
        MediaServerBasicObjectParser::MediaObjects objects;
        MediaServerBasicObjectParser parser(objects, c.itemsOnly);
        ASSERT_EQ(parser.parseFromData(kListing), 0);
        EXPECT_EQ(IDs(objects), c.ids) << "items only: " << c.itemsOnly;
    }
    MediaServerBasicObjectParser::MediaObjects objects;
    // The default for the second argument keeps containers, so c1 comes first.
    MediaServerBasicObjectParser(objects).parseFromData(kListing);
    const auto container = std::dynamic_pointer_cast<MediaServer1ContainerObject>(objects.at(0));
    ASSERT_TRUE(container);
    EXPECT_TRUE(container->isContainer());
    EXPECT_EQ(container->title(), "Videos");
    EXPECT_EQ(container->objectClass(), "object.container.storageFolder");
    EXPECT_EQ(container->childCount(), "2");
    EXPECT_EQ(container->parentID(), "0");
}

TEST(MediaServerBasicObjectParser, ItemStreamFieldsComeFromItsLastNonImageRes) {
    MediaServerBasicObjectParser::MediaObjects objects;
    MediaServerBasicObjectParser parser(objects, true);
    ASSERT_EQ(parser.parseFromData(kListing), 0);
    const auto beach = std::dynamic_pointer_cast<MediaServer1ItemObject>(objects.at(0));
    ASSERT_TRUE(beach);
    EXPECT_FALSE(beach->isContainer());
    EXPECT_EQ(beach->title(), "Beach");
    // uri comes from the last res, here the thumbnail. protocolInfo, duration and size come from
    // the video res, the last one that is not an image.
    EXPECT_EQ(beach->uri(), "http://10.0.0.2:8200/Thumbnails/1.jpg") << "the last res";
    EXPECT_EQ(beach->protocolInfo(), "http-get:*:video/mp4:*");
    EXPECT_EQ(beach->duration(), "0:03:20.500");
    // 0:03:20.500 is 0*3600 + 3*60 + 20 = 200 seconds; the fraction is dropped.
    EXPECT_EQ(beach->durationInSeconds(), 200);
    EXPECT_EQ(beach->size(), "123456789012");
    EXPECT_EQ(beach->frequency(), "48000");
    EXPECT_EQ(beach->creators(), std::vector<std::string>({"Ann", "Bob"}));
    EXPECT_EQ(beach->originalTrackNumber(), "3");
    // Pairs the protocolInfo of each res with its URL, in document order.
    EXPECT_EQ(beach->uriCollection(),
              MediaServer1ItemObject::URICollection(
                  {{"http-get:*:video/mp4:*", "http://10.0.0.2:8200/MediaItems/1.mp4"},
                   {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", "http://10.0.0.2:8200/Thumbnails/1.jpg"}}));
    ASSERT_EQ(beach->resources().size(), 2u);
    const auto& video = *beach->resources()[0];
    // 123456789012 needs more than 32 bits, so the res size must hold a 64-bit value.
    EXPECT_EQ(video.size(), 123456789012) << "sizes are 64-bit";
    EXPECT_EQ(video.durationInSeconds(), 200);
    EXPECT_EQ(video.bitrate(), 250000);
    EXPECT_EQ(video.nrAudioChannels(), 2);
    EXPECT_FLOAT_EQ(video.frequency(), 48000.0f);
    EXPECT_EQ(video.uri(), "http://10.0.0.2:8200/MediaItems/1.mp4");
    EXPECT_EQ(beach->resources()[1]->protocolInfo(), "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN");
}

// Each item is read on its own: nothing of the item before it carries over,
// and a res without protocolInfo has no key in the collection.
TEST(MediaServerBasicObjectParser, ItemsDoNotInheritFieldsOfTheItemBefore) {
    MediaServerBasicObjectParser::MediaObjects objects;
    MediaServerBasicObjectParser parser(objects, true);
    ASSERT_EQ(parser.parseFromData(kListing), 0);
    const auto beach = std::dynamic_pointer_cast<MediaServer1ItemObject>(objects.at(0));
    const auto hills = std::dynamic_pointer_cast<MediaServer1ItemObject>(objects.at(1));
    ASSERT_TRUE(hills);
    EXPECT_EQ(beach->creators().size(), 2u) << "the first keeps its creators";
    EXPECT_TRUE(hills->creators().empty());
    EXPECT_FALSE(hills->originalTrackNumber());
    EXPECT_FALSE(hills->protocolInfo());
    EXPECT_FALSE(hills->size());
    EXPECT_FALSE(hills->duration());
    EXPECT_EQ(hills->durationInSeconds(), 0);
    EXPECT_EQ(hills->uri(), "http://10.0.0.2:8200/MediaItems/2.mp4");
    // Its only res has no protocolInfo, so the collection has no entry for it even though uri is
    // set.
    EXPECT_TRUE(hills->uriCollection().empty());
    ASSERT_EQ(hills->resources().size(), 1u);
    EXPECT_FALSE(hills->resources()[0]->protocolInfo());
}

TEST(MediaServerBasicObjectParser, DurationsAndMalformedListings) {
    // Only an H:M:S value with three parts converts. Two parts, four parts and empty text all give
    // 0, and hours large enough to overflow are clamped to INT32_MAX.
    const struct {
        const char* text;
        std::int32_t seconds;
    } durations[] = {{"0:03:20.500", 200},          {"1:00:00", 3600}, {"12:34", 0}, {"", 0}, {"1:2:3:4", 0},
                     {"999999999:00:00", INT32_MAX}};
    for (const auto& d : durations) EXPECT_EQ(MediaServerBasicObjectParser::_HMS2Seconds(d.text), d.seconds) << d.text;

    MediaServerBasicObjectParser::MediaObjects objects;
    MediaServerBasicObjectParser parser(objects);
    // The closing tags are missing, so the call returns nonzero, but item a, which was complete,
    // stays in the output.
    EXPECT_NE(parser.parseFromData("<DIDL-Lite><item id=\"a\"><title>A</title></item><item id=\"b\">"), 0);
    EXPECT_EQ(IDs(objects), std::vector<std::string>({"a"})) << "objects read before the fault stay";
}

TEST(MediaServer1ItemRes, DescriptionListsEveryField) {
    upnp::MediaServer1ItemRes res;
    // A default res lists every field as zero or (null), in a fixed order after the class name.
    const std::string empty = res.description();
    EXPECT_EQ(empty.rfind("<MediaServer1ItemRes: ", 0), 0u);
    EXPECT_NE(empty.find(">bitrate 0, frequency 0.000000, duration (null), nrAudioChannels 0, protocolInfo (null), "
                         "size 0, durationInSeconds 0, iconPath (null), uri (null)"),
              std::string::npos)
        << empty;
    // 5000000000 needs more than 32 bits and must be printed in full.
    res.setSize(5000000000);
    res.setUri("http://h/x");
    EXPECT_NE(res.description().find("size 5000000000, durationInSeconds 0, iconPath (null), uri http://h/x"),
              std::string::npos);
}

}  // namespace
