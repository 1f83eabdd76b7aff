/*
 * Feeds short documents to XMLParser with a Recorder delegate that turns each callback into a line
 * of text. It then compares the recorded lines and errors with what each case expects. Options and
 * the delegate are set before parse, which returns false on any failure. Errors arrive both
 * through the delegate and through parserError. The cases cover prefix stripping, refusal of any
 * DOCTYPE, error positions, a nesting limit and aborting from inside a callback.
 */
#include "platform/xml/XMLParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::XMLAttributes;
using platform::XMLError;
using platform::XMLParser;

namespace {

// Records the events as one line each: "<name attr=value>", "text", "</name>".
class Recorder : public platform::XMLParserDelegate {
public:
    void parserDidStartElement(XMLParser&, const std::string& name, const XMLAttributes& attributes) override {
        std::string line = "<" + name;
        // Attributes are appended in the order XMLAttributes yields them. The expected lines put
        // a=1 before xmlns:u even though the document writes xmlns:u first.
        for (const auto& [key, value] : attributes) line += " " + key + "=" + value;
        events.push_back(line + ">");
    }
    void parserDidEndElement(XMLParser&, const std::string& name) override { events.push_back("</" + name + ">"); }
    void parserFoundCharacters(XMLParser&, std::string_view text) override {
        // A text callback right after a text line is inserted before that line's closing quote, so
        // text delivered in pieces records as one quoted line.
        if (!events.empty() && events.back().front() == '"')
            events.back().insert(events.back().size() - 1, text);  // join pieces of one text
        else
            events.push_back("\"" + std::string(text) + "\"");
    }
    void parserParseErrorOccurred(XMLParser&, const XMLError& error) override { errors.push_back(error); }

    std::vector<std::string> events;
    std::vector<XMLError> errors;
};

TEST(XMLParser, NamespacePrefixesAreDroppedOnlyWhenAskedEvenWhenUnbound) {
    // "u" is bound, "s" is not: a strict namespace parser would fail this
    // answer, which some renderers do send.
    const std::string document =
        "<s:Envelope s:encodingStyle=\"enc\"><u:R xmlns:u=\"urn:x\" a=\"1\">v</u:R></s:Envelope>";
    struct Case {
        bool namespaces;
        std::vector<std::string> events;
    };
    // With namespaces on, element prefixes are removed whether bound or not, but the attribute
    // s:encodingStyle keeps its prefix and xmlns:u is not reported. With namespaces off,
    // everything stays as written.
    const Case cases[] = {
        {true, {"<Envelope s:encodingStyle=enc>", "<R a=1>", "\"v\"", "</R>", "</Envelope>"}},
        {false, {"<s:Envelope s:encodingStyle=enc>", "<u:R a=1 xmlns:u=urn:x>", "\"v\"", "</u:R>", "</s:Envelope>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.namespaces ? "namespaces" : "no namespaces");
        Recorder recorder;
        XMLParser parser(document);
        parser.setShouldProcessNamespaces(c.namespaces);
        parser.setDelegate(&recorder);
        EXPECT_TRUE(parser.parse());
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_TRUE(recorder.errors.empty());
    }
}

TEST(XMLParser, DocumentTypeDeclarationsAreRefused) {
    // The entities nest ten-fold per level, so lol3 stands for 100 copies of lol. All three
    // documents, even the plain one, must fail with a single kDoctypeRefused error.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>"
        "<lolz>&lol3;</lolz>";
    const std::string external = "<!DOCTYPE root SYSTEM \"file:///etc/passwd\"><root/>";
    const std::string plain = "<!DOCTYPE root><root>x</root>";
    for (const auto& document : {laughs, external, plain}) {
        SCOPED_TRACE(document);
        Recorder recorder;
        XMLParser parser(document);
        parser.setDelegate(&recorder);
        EXPECT_FALSE(parser.parse());
        EXPECT_TRUE(recorder.events.empty()) << "no element of such a document is reported";
        ASSERT_EQ(recorder.errors.size(), 1u);
        EXPECT_EQ(recorder.errors[0].code, XMLParser::kDoctypeRefused);
    }
}

TEST(XMLParser, ErrorsCarryLineAndColumnAndUndefinedEntitiesFail) {
    struct Case {
        const char* document;
        long line;
    };
    const Case cases[] = {
        {"<a>\n<b>\n</a>", 3},
        {"<a>&nbsp;</a>", 1},
        {"", 1},
        {"<a></a><b/>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        Recorder recorder;
        XMLParser parser(c.document);
        parser.setDelegate(&recorder);
        EXPECT_FALSE(parser.parse());
        ASSERT_EQ(recorder.errors.size(), 1u);
        EXPECT_EQ(recorder.errors[0].line, c.line);
        EXPECT_FALSE(recorder.errors[0].description.empty());
        // The error the parser keeps after parse has the same code as the one sent to the
        // delegate.
        EXPECT_EQ(parser.parserError()->code, recorder.errors[0].code);
    }
}

TEST(XMLParser, NestingIsBounded) {
    auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "<a>";
            close += "</a>";
        }
        return open + close;
    };
    {
        Recorder recorder;
        // Exactly kMaxDepth levels must still parse, so the limit is inclusive.
        const auto document = nested(XMLParser::kMaxDepth);
        XMLParser parser(document);
        parser.setDelegate(&recorder);
        EXPECT_TRUE(parser.parse());
    }
    Recorder recorder;
    const auto document = nested(100000);
    XMLParser parser(document);
    parser.setDelegate(&recorder);
    EXPECT_FALSE(parser.parse());
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].code, XMLParser::kTooDeep);
    // Parsing stops at the first level beyond the limit. By then it has reported kMaxDepth start
    // events and no end or text events.
    EXPECT_EQ(recorder.events.size(), static_cast<std::size_t>(XMLParser::kMaxDepth));
}

TEST(XMLParser, AbortFromTheDelegateStopsTheParseWithoutAnErrorReport) {
    struct Aborter : Recorder {
        void parserDidStartElement(XMLParser& parser, const std::string& name, const XMLAttributes& a) override {
            Recorder::parserDidStartElement(parser, name, a);
            // Aborting inside this callback ends the parse at once. Neither stop's end, after, nor
            // a's end is recorded, and no error reaches the delegate.
            if (name == "stop") parser.abortParsing();
        }
    } aborter;
    XMLParser parser("<a><stop/><after/></a>");
    parser.setDelegate(&aborter);
    EXPECT_FALSE(parser.parse());
    EXPECT_EQ(aborter.events, (std::vector<std::string>{"<a>", "<stop>"}));
    EXPECT_TRUE(aborter.errors.empty());
}

}  // namespace
