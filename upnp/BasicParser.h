#pragma once
// Base of every XML reader of the control point. It drives the event-driven
// parser, keeps the stack of open element names and calls the callbacks of
// the registered element paths; nothing builds a document tree.
//
// Paths match the element stack exactly, or with "*" first (one or more outer
// elements of any name), or with "*" last (exactly one element of any name).
// The first registered path that matches wins.
//
// One object runs one parse at a time; paths may be registered or cleared
// from other threads. Every parse starts from a clean state, so a malformed
// document does not disturb the parses after it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/XMLParser.h"
#include "upnp/BasicParserAsset.h"

namespace upnp {

class BasicParser : private platform::XMLParserDelegate {
public:
    // With namespace support elements are reported by their local names.
    explicit BasicParser(bool namespaceSupport = false);
    ~BasicParser() override;
    BasicParser(const BasicParser&) = delete;
    BasicParser& operator=(const BasicParser&) = delete;

    std::int32_t addAsset(std::vector<std::string> path, BasicParserAsset::ElementCallback callfunction,
                          BasicParserAsset::StringValueCallback setStringValueFunction);
    void clearAllAssets();
    std::shared_ptr<BasicParserAsset> getAssetForElementStack(const std::vector<std::string>& stack);

    // 0 on success, -1 on failure (not UTF-8, not well-formed, aborted).
    std::int32_t parseFromData(std::string_view data);
    // Fetches the document with a GET (http only, 2xx only, size-capped, with
    // a total time-out) and parses it. 0 on success, -1 on failure.
    std::int32_t parseFromURL(const std::string& url);
    // Runs the given parser with this object as its delegate; -1 when absent.
    std::int32_t startParser(platform::XMLParser* parser);

    // The largest description document accepted by parseFromURL.
    static constexpr std::size_t kMaxDocumentBytes = 8u << 20;

protected:
    const bool mSupportNamespaces;
    // Guards mElementStack and mAssets.
    std::mutex mMutex;
    std::vector<std::string> mElementStack;
    std::vector<std::shared_ptr<BasicParserAsset>> mAssets;

    // Attributes of the most recently started element that matched a path;
    // cleared when such an element ends. Read from callbacks only.
    platform::XMLAttributes elementAttributeDict;
    // Name of the most recently ended element that matched a path.
    std::string currentElementName;

private:
    std::shared_ptr<BasicParserAsset> assetForStackLocked() const;
    void resetForParse();

    void parserDidStartElement(platform::XMLParser& parser, const std::string& name,
                               const platform::XMLAttributes& attributes) override;
    void parserDidEndElement(platform::XMLParser& parser, const std::string& name) override;
    void parserFoundCharacters(platform::XMLParser& parser, std::string_view text) override;
    void parserParseErrorOccurred(platform::XMLParser& parser, const platform::XMLError& error) override;
};

// Removes every line that holds nothing but white space, with its line feed
// (a document may begin with blank lines before its XML declaration).
std::string RemoveBlankLines(std::string_view text);

}  // namespace upnp
