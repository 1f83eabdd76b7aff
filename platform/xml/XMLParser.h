#pragma once
// Event-driven XML reading over expat, shaped by what the UPnP parsers need:
// element starts with attributes, character data in pieces, element ends, and
// errors with line and column.
//
// Documents come from devices on the network, so no document type declaration
// is accepted: a DOCTYPE (and with it every entity declaration) ends the parse
// with an error, which rules out entity expansion attacks outright.
//
// Namespace processing is done without expat's namespace mode: element names
// are reported by their local part (prefix dropped) and xmlns attributes are
// left out. A sloppy device that uses a prefix it never bound therefore still
// parses, where a strict namespace-aware parser would fail the document.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class XMLParser;

using XMLAttributes = std::map<std::string, std::string>;

struct XMLError {
    long code = 0;
    std::string description;
    long line = 0;
    long column = 0;
};

class XMLParserDelegate {
public:
    virtual ~XMLParserDelegate() = default;
    virtual void parserDidStartDocument(XMLParser&) {}
    virtual void parserDidEndDocument(XMLParser&) {}
    virtual void parserDidStartElement(XMLParser& parser, const std::string& name, const XMLAttributes& attributes) = 0;
    virtual void parserDidEndElement(XMLParser& parser, const std::string& name) = 0;
    // Character data may arrive in several pieces for one text node.
    virtual void parserFoundCharacters(XMLParser& parser, std::string_view text) = 0;
    virtual void parserParseErrorOccurred(XMLParser& parser, const XMLError& error) = 0;
};

class XMLParser {
public:
    // Error codes of our own, beside expat's (which are small positive numbers).
    static constexpr long kDoctypeRefused = 1001;
    static constexpr long kAborted = 1002;
    static constexpr long kTooDeep = 1003;
    // No UPnP document comes near this; a deeper one is an attack on memory
    // (every open element is kept on the reader's stack).
    static constexpr int kMaxDepth = 256;

    // The data is read as UTF-8 whatever the document declares.
    explicit XMLParser(std::string data);
    ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    void setShouldProcessNamespaces(bool process);
    bool shouldProcessNamespaces() const;
    void setDelegate(XMLParserDelegate* delegate);
    XMLParserDelegate* delegate() const;

    // The document is handed to expat in slices of this many bytes (1 MiB
    // unless set); events do not depend on it, which tests check by feeding
    // tiny slices.
    void setSliceBytes(std::size_t bytes);

    // Runs the whole document through the delegate. True on success; false on
    // an XML error (reported to the delegate first) or when aborted.
    bool parse();
    // From a delegate callback: stop after the current event; parse() fails.
    void abortParsing();

    long lineNumber() const;
    long columnNumber() const;
    const std::optional<XMLError>& parserError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace platform
