/*
 * GoogleTest cases for upnp::BasicParser. Each registers element paths with addAsset, giving each
 * path an element callback and a text callback, then parses documents from strings, from small
 * slices or over HTTP, and compares what the callbacks received. RecordingParser turns both
 * callbacks into log lines, so a test can check the whole call order against one expected list.
 * Together the cases fix the path-matching rules, lookup order, how text is joined across pieces,
 * independence from input slicing, recovery after a failed parse, blank-line removal and which
 * URLs parseFromURL accepts.
 */
#include "upnp/BasicParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <string>
#include <vector>

#include "platform/net/LoopbackHttpStub.h"

namespace {

using Path = std::vector<std::string>;
using testing_support::LoopbackHttpStub;

// A parser whose registered paths log what they see, in order.
class RecordingParser : public upnp::BasicParser {
public:
    // namespaces goes straight to BasicParser. The cases that pass true expect paths written with
    // local names to match prefixed elements.
    explicit RecordingParser(bool namespaces = false) : BasicParser(namespaces) {}

    // The element callback logs the label, the event and each entry of elementAttributeDict as
    // key=value. The text callback logs the text in brackets, so an empty text still shows as [].
    void watch(const Path& path, const std::string& label) {
        addAsset(
            path,
            [this, label](const std::string& event) {
                std::string line = label + " " + event;
                for (const auto& [key, value] : elementAttributeDict) line += " " + key + "=" + value;
                log.push_back(line);
            },
            [this, label](const std::string& text) { log.push_back(label + " text [" + text + "]"); });
    }

    // Lines appear in callback order; tests clear the log between parses when only the second
    // parse matters.
    std::vector<std::string> log;
};

// Each case registers one path on a fresh parser and asks whether the stack finds it. The expected
// rules: a leading "*" stands for one or more outer elements, a lone "*" matches every stack
// tried, a trailing "*" stands for exactly one innermost element under the same prefix, and an
// empty path matches nothing.
TEST(BasicParser, PathMatching) {
    struct Case {
        const char* name;
        Path path;
        Path stack;
        bool matches;
    };
    const Case cases[] = {
        {"exact", {"root", "device"}, {"root", "device"}, true},
        {"exact is case-sensitive", {"root", "Device"}, {"root", "device"}, false},
        {"exact needs the whole stack", {"device"}, {"root", "device"}, false},
        {"leading star, one outer",
         {"*", "device", "deviceList", "device"},
         {"root", "device", "deviceList", "device"},
         true},
        {"leading star, several outer",
         {"*", "device", "deviceList", "device"},
         {"root", "device", "deviceList", "device", "deviceList", "device"},
         true},
        {"leading star needs an outer element",
         {"*", "device", "deviceList", "device"},
         {"device", "deviceList", "device"},
         false},
        {"star alone matches the document element", {"*"}, {"root"}, true},
        {"star alone matches any depth", {"*"}, {"a", "b", "c"}, true},
        {"trailing star, one element", {"Event", "InstanceID", "*"}, {"Event", "InstanceID", "TransportState"}, true},
        {"trailing star needs that element", {"Event", "InstanceID", "*"}, {"Event", "InstanceID"}, false},
        {"trailing star is one element only",
         {"Event", "InstanceID", "*"},
         {"Event", "InstanceID", "TransportState", "X"},
         false},
        {"trailing star needs the same prefix",
         {"Event", "InstanceID", "*"},
         {"Event", "Other", "TransportState"},
         false},
        {"empty path matches nothing", {}, {"root"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        upnp::BasicParser parser;
        // Null callbacks, because only the lookup is under test.
        parser.addAsset(c.path, nullptr, nullptr);
        EXPECT_EQ(parser.getAssetForElementStack(c.stack) != nullptr, c.matches);
    }
}

// Lookup takes the first registered path that matches, not the most specific one. After
// clearAllAssets nothing is found at all.
TEST(BasicParser, FirstRegisteredPathWinsEvenOverALaterExactOne) {
    upnp::BasicParser parser;
    parser.addAsset({"*", "b"}, nullptr, nullptr);
    parser.addAsset({"a", "b"}, nullptr, nullptr);
    const auto asset = parser.getAssetForElementStack({"a", "b"});
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path(), (Path{"*", "b"}));
    parser.clearAllAssets();
    EXPECT_EQ(parser.getAssetForElementStack({"a", "b"}), nullptr);
}

// Expected: each element's text arrives in a single callback, joined across the entity, the
// character reference and the CDATA pieces. A parent's text excludes its children's text. An
// element with no content still gets a text callback, with an empty string. Attributes stay
// visible until the element's own stop unless a child ended first.
TEST(BasicParser, CallbacksInOrderWithTextCollectedAcrossPieces) {
    RecordingParser parser;
    parser.watch({"root", "item"}, "item");
    parser.watch({"root", "item", "title"}, "title");
    parser.watch({"root", "empty"}, "empty");
    // The entity, the character reference and the CDATA section each split
    // the text into separate pieces.
    const std::string document =
        "<root><item id=\"7\"><title>Tom &amp; Jerry &#x263A; <![CDATA[<raw>]]> end</title>after</item>"
        "<empty kind=\"x\"></empty></root>";
    ASSERT_EQ(parser.parseFromData(document), 0);
    const std::vector<std::string> expected = {
        "item ElementStart id=7",    "title ElementStart", "title text [Tom & Jerry \xE2\x98\xBA <raw> end]",
        "title ElementStop",
        "item text [after]",  // a child's text is not the parent's
        "item ElementStop",   // attributes were cleared by the child's end
        "empty ElementStart kind=x", "empty text []",      "empty ElementStop kind=x",
    };
    EXPECT_EQ(parser.log, expected);
}

TEST(BasicParser, SameCallbacksWhetherTheDocumentComesWholeOrInSmallSlices) {
    // A LastChange-like event and a DIDL-Lite item: entities, character
    // references, CDATA, attributes, prefixes and multi-byte characters, so
    // that slice boundaries fall inside every kind of token.
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
        "<e:property><LastChange>&lt;Event&gt;&lt;InstanceID val=&quot;0&quot;&gt;&lt;TransportState "
        "val=&quot;PLAYING&quot;/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property>"
        "<e:property><item id=\"k\xC3\xB6ln\" parentID=\"0\"><dc:title>Caf\xC3\xA9 &amp; <![CDATA[<b>]]> "
        "&#x1F3AC; end</dc:title><res protocolInfo=\"http-get:*:video/mp4:*\">http://10.0.0.1/a.mp4?x=1&amp;y=2"
        "</res></item></e:property></e:propertyset>";
    // A fresh parser on each run, so nothing carries over between slice sizes. Blank lines are
    // removed before the document goes to platform::XMLParser, which hands it to the parser in
    // slices of the given number of bytes.
    auto run = [&](std::size_t slice) {
        RecordingParser parser(true);
        parser.watch({"propertyset", "property", "LastChange"}, "change");
        parser.watch({"*", "item"}, "item");
        parser.watch({"propertyset", "property", "item", "*"}, "field");
        platform::XMLParser xml(upnp::RemoveBlankLines(document));
        xml.setSliceBytes(slice);
        EXPECT_EQ(parser.startParser(&xml), 0) << "slice " << slice;
        return parser.log;
    };
    // 1 << 20 bytes is far longer than the document, so this run sees it in one piece and gives
    // the reference log.
    const auto whole = run(1 << 20);
    ASSERT_FALSE(whole.empty());
    EXPECT_NE(std::find(whole.begin(), whole.end(), "field text [Caf\xC3\xA9 & <b> \xF0\x9F\x8E\xAC end]"),
              whole.end());
    // The fixed seed makes the 20 random slice sizes, each 1 to 40 bytes, the same on every run,
    // so a failure can be reproduced.
    std::srand(7);
    // Sizes 1 and 2 split every multi-byte character and entity; the other sizes move the
    // boundaries to different offsets inside tokens.
    for (std::size_t slice : {1, 2, 3, 5, 7, 11, 64}) {
        SCOPED_TRACE(slice);
        EXPECT_EQ(run(slice), whole);
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(run(1 + static_cast<std::size_t>(std::rand() % 40)), whole);
}

// The text callback assigns rather than appends, so a text delivered once per slice would leave
// only the last piece and fail the size check. Only the lengths are compared.
TEST(BasicParser, TextAcrossTheParserFeedBoundaryArrivesWhole) {
    RecordingParser parser;
    std::string text;
    parser.addAsset({"a"}, nullptr, [&text](const std::string& value) { text = value; });
    const std::string body(3 * 1024 * 1024 + 17, 'x');  // spans several feed slices
    ASSERT_EQ(parser.parseFromData("<a>" + body + "</a>"), 0);
    EXPECT_EQ(text.size(), body.size());
}

// With namespace support on, s:Envelope matches "Envelope" and u:GetVolumeResponse matches
// "GetVolumeResponse": prefixes are ignored in path matching.
TEST(BasicParser, LocalNamesWithNamespaceSupport) {
    RecordingParser parser(true);
    parser.watch({"Envelope", "Body", "GetVolumeResponse", "CurrentVolume"}, "volume");
    ASSERT_EQ(parser.parseFromData("<s:Envelope xmlns:s=\"e\"><s:Body><u:GetVolumeResponse xmlns:u=\"x\">"
                                   "<CurrentVolume>42</CurrentVolume></u:GetVolumeResponse></s:Body></s:Envelope>"),
              0);
    EXPECT_EQ(parser.log, (std::vector<std::string>{"volume ElementStart", "volume text [42]", "volume ElementStop"}));
}

// Each bad document must give -1. The same object must then parse a good document and log exactly
// three lines, so no element stack, text or attributes may remain from the failed run. The log is
// cleared in between because a bad run may already have logged some callbacks. The DOCTYPE case,
// with an entity declaration, is also expected to fail.
TEST(BasicParser, AFailedParseDoesNotDisturbTheNextOnTheSameObject) {
    struct Case {
        const char* name;
        std::string bad;
    };
    const Case cases[] = {
        {"unterminated", "<root><device><friendlyName>half"},
        {"mismatched", "<root><device></root>"},
        {"junk after", "<root><device><friendlyName>x</friendlyName></device></root><more/>"},
        {"not UTF-8", "<root><device><friendlyName>\xFF</friendlyName></device></root>"},
        {"doctype", "<!DOCTYPE root [<!ENTITY e \"x\">]><root><device/></root>"},
    };
    const std::string good = "<root><device><friendlyName>TV</friendlyName></device></root>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingParser parser;
        parser.watch({"root", "device", "friendlyName"}, "name");
        EXPECT_EQ(parser.parseFromData(c.bad), -1);
        parser.log.clear();
        ASSERT_EQ(parser.parseFromData(good), 0);
        EXPECT_EQ(parser.log, (std::vector<std::string>{"name ElementStart", "name text [TV]", "name ElementStop"}));
    }
}

// Lines made only of whitespace go, including the one inside a's text. Traced through the helper
// call: " \r" is blank and goes, "A" stays, "\t" goes, "B " stays, and the final "  " stays
// because no line feed ends it, giving "A\nB \n  ".
TEST(BasicParser, BlankLinesAreRemovedBeforeParsing) {
    const std::string document = "\n\n\n   \t\n<?xml version=\"1.0\"?>\n<root>\n\n<a>x\n  \ny</a></root>\n";
    RecordingParser parser;
    std::string text;
    parser.addAsset({"root", "a"}, nullptr, [&text](const std::string& value) { text = value; });
    ASSERT_EQ(parser.parseFromData(document), 0);
    EXPECT_EQ(text, "x\ny") << "the blank line inside the text goes too";
    EXPECT_EQ(upnp::RemoveBlankLines(" \r\nA\n\t\nB \n  "), "A\nB \n  ") << "a last line without line feed stays";
}

// The stub answers on loopback according to the request line. Expected: only the 200 answer with
// content succeeds, even though its body starts with a newline. A well-formed 404 body, an empty
// 200 body, a file URL and a closed port all give -1 without any text callback.
TEST(BasicParser, FetchesDocumentsOverHttpOnly) {
    LoopbackHttpStub stub([](const std::string& request) -> std::optional<std::string> {
        if (request.starts_with("GET /desc.xml "))
            return LoopbackHttpStub::Answer(200, "\n<root><device><friendlyName>TV</friendlyName></device></root>");
        if (request.starts_with("GET /empty.xml ")) return LoopbackHttpStub::Answer(200, "");
        return LoopbackHttpStub::Answer(404, "<root><device><friendlyName>404</friendlyName></device></root>");
    });
    struct Case {
        std::string url;
        int result;
        std::string name;
    };
    const Case cases[] = {
        {stub.url("/desc.xml"), 0, "TV"},
        {stub.url("/missing.xml"), -1, ""},  // a 404 page is not the document, however well-formed
        {stub.url("/empty.xml"), -1, ""},
        {"file:///etc/hostname", -1, ""},
        {"http://127.0.0.1:" + std::to_string(LoopbackHttpStub::ClosedPort()) + "/", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        upnp::BasicParser parser;
        std::string name;
        parser.addAsset({"root", "device", "friendlyName"}, nullptr, [&name](const std::string& v) { name = v; });
        EXPECT_EQ(parser.parseFromURL(c.url), c.result);
        EXPECT_EQ(name, c.name);
    }
}

}  // namespace
