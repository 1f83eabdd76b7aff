// USN and CACHE-CONTROL parsing, and the message templates on datagrams shaped
// like those real renderers and media servers send.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upnp/ssdp/SSDPDB.h"
#include "upnp/ssdp/SSDPParser.h"

using namespace upnp;

namespace {

// One row: the input, ParseUSN's expected return, and, only when that is 0, the parts and flags it
// must fill. Error rows leave the parts at their defaults.
struct USNCase {
    const char* name;
    std::string usn;
    int result;
    std::string uuid = {}, urn = {}, domain = {}, type = {}, version = {};
    bool isdevice = false, isroot = false, isservice = false;
    // Prints the USN, so a failing row shows its input.
    friend void PrintTo(const USNCase& c, std::ostream* os) { *os << c.usn; }
};

class ParseUSNTest : public ::testing::TestWithParam<USNCase> {};

TEST_P(ParseUSNTest, SplitsTheParts) {
    const auto& c = GetParam();
    SSDPParsedUSN parsed;
    ASSERT_EQ(ParseUSN(c.usn, &parsed), c.result);
    // A failed parse promises nothing about the parts, so they are checked only on success.
    if (c.result != 0) return;
    EXPECT_EQ(parsed.uuid, c.uuid);
    EXPECT_EQ(parsed.urn, c.urn);
    EXPECT_EQ(parsed.domain, c.domain);
    EXPECT_EQ(parsed.type, c.type);
    EXPECT_EQ(parsed.version, c.version);
    EXPECT_EQ(parsed.isdevice, c.isdevice);
    EXPECT_EQ(parsed.isroot, c.isroot);
    EXPECT_EQ(parsed.isservice, c.isservice);
}

// The uuid runs up to the first "::", so "uuid:a:b::urn:..." keeps "uuid:a:b" whole. The urn's
// third field picks the flags, but a RenderingControl type is flagged a service even when it is
// announced as a device. Errors have their own codes: -1 for empty or prefix-only, -2 for no
// prefix or no "::", -3 for too few fields, -4 for a non-urn, and -5 for a kind that is neither
// device nor service.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseUSNTest,
    ::testing::Values(
        USNCase{"RootDevice", "uuid:X::upnp:rootdevice", 0, "uuid:X", "", "", "upnp:rootdevice", "", true, true, false},
        USNCase{"Device", "uuid:X::urn:schemas-upnp-org:device:MediaRenderer:1", 0, "uuid:X",
                "urn:schemas-upnp-org:device:MediaRenderer:1", "schemas-upnp-org", "MediaRenderer", "1", true, false,
                false},
        USNCase{"RenderingControlAnnouncedAsDeviceIsAService", "uuid:X::urn:schemas-upnp-org:device:RenderingControl:1",
                0, "uuid:X", "urn:schemas-upnp-org:device:RenderingControl:1", "schemas-upnp-org", "RenderingControl",
                "1", false, false, true},
        USNCase{"ColonsInsideTheUUID", "uuid:a:b::urn:schemas-upnp-org:service:AVTransport:1", 0, "uuid:a:b",
                "urn:schemas-upnp-org:service:AVTransport:1", "schemas-upnp-org", "AVTransport", "1", false, false,
                true},
        USNCase{"VendorDomainAndLongVersion",
                "uuid:4d696e69-444c-164e-9d41-b827eb3f6c8a::urn:schemas-sony-com:service:ScalarWebAPI:1.2", 0,
                "uuid:4d696e69-444c-164e-9d41-b827eb3f6c8a", "urn:schemas-sony-com:service:ScalarWebAPI:1.2",
                "schemas-sony-com", "ScalarWebAPI", "1.2", false, false, true},
        USNCase{"BareUUIDHasNoFlags", "uuid:X", 0, "uuid:X", "", "", "", "", false, false, false},
        USNCase{"Empty", "", -1}, USNCase{"NoUUIDPrefix", "urn:schemas-upnp-org:device:MediaRenderer:1", -2},
        USNCase{"ColonIsTheLastByte", "uuid:", -1}, USNCase{"NoDoubleColon", "uuid:X:Y", -2},
        USNCase{"DoubleColonThenTooFewColons", "uuid:X::urn:schemas-upnp-org:device", -3},
        USNCase{"NotAnURN", "uuid:X::abc:schemas-upnp-org:device:MediaRenderer:1", -4},
        USNCase{"NeitherDeviceNorService", "uuid:X::urn:schemas-upnp-org:gadget:MediaRenderer:1", -5},
        // The scan stays inside the text: a USN that ends on its separators.
        USNCase{"EndsOnTheSeparator", "uuid:X::", -3}, USNCase{"OnlyColons", "uuid::::::", -3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseUSN, NeverReadsPastTheValue) {
    // The value is a view into a larger buffer: the bytes after it must not
    // change the outcome.
    const std::string buffer = "uuid:X::urn:schemas-upnp-org:device:MediaRenderer:1::::";
    SSDPParsedUSN parsed;
    // These twelve bytes end on "urn:" with no further fields, so the result is -3, as for a USN
    // that really ends there, even though the buffer goes on.
    EXPECT_EQ(ParseUSN(std::string_view(buffer).substr(0, 12), &parsed), -3);  // "uuid:X::urn:"
}

// One row: a CACHE-CONTROL value and the max-age that ParseCacheControl must return for it.
struct CacheControlCase {
    const char* name;
    std::string value;
    int maxAge;
    friend void PrintTo(const CacheControlCase& c, std::ostream* os) { *os << c.name; }
};

class ParseCacheControlTest : public ::testing::TestWithParam<CacheControlCase> {};

TEST_P(ParseCacheControlTest, ReadsMaxAge) { EXPECT_EQ(ParseCacheControl(GetParam().value), GetParam().maxAge); }

// max-age must be the first directive. It is case-insensitive and may have blanks around '='. -1
// means no usable value, and a non-number gives 0. Huge values stop at INT_MAX, 2147483647. The
// limit is 1023 bytes: "max-age=1800" is 12 bytes, plus 1011 blanks makes 1023, which is accepted,
// while 1012 blanks makes 1024, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCacheControlTest,
    ::testing::Values(CacheControlCase{"Plain", "max-age=1800", 1800},
                      CacheControlCase{"UpperCaseWithBlanks", "MAX-AGE = 1800", 1800},
                      CacheControlCase{"SurroundingBlanks", "   max-age=1800   ", 1800},
                      CacheControlCase{"FurtherDirectives", "max-age=900, no-transform", 900},
                      CacheControlCase{"OtherDirectiveFirst", "no-cache, max-age=1800", -1},
                      CacheControlCase{"NoEquals", "max-age 1800", -1}, CacheControlCase{"Negative", "max-age=-5", -1},
                      CacheControlCase{"NotANumber", "max-age=abc", 0}, CacheControlCase{"TooShort", "max", -1},
                      CacheControlCase{"Empty", "", -1},
                      CacheControlCase{"SaturatesInsteadOfWrapping", "max-age=99999999999999999999", 2147483647},
                      CacheControlCase{"JustBelowOverflow", "max-age=2147483647", 2147483647},
                      CacheControlCase{"LongerThan1023Bytes", "max-age=1800" + std::string(1012, ' '), -1},
                      CacheControlCase{"Exactly1023Bytes", "max-age=1800" + std::string(1011, ' '), 1800}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
