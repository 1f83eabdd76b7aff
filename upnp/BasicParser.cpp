/*
 * Reads an XML document in one pass through an event-driven parser, matching the stack of open
 * element names against registered paths and calling the callbacks of the path that matches.
 * parseFromURL fetches the body with a time-out and a size cap and accepts only a 2xx reply with a
 * non-empty body, then hands it to parseFromData. parseFromData rejects text that is not UTF-8,
 * strips blank lines and passes the text to startParser, which resets the per-parse state and
 * attaches this object as the parser's delegate. The delegate methods push a name on each start,
 * add text to the matching asset's cache, and deliver that text on each end before popping. mMutex
 * is held only around the stack and the path list, never while a callback runs, so a callback may
 * register or clear paths without deadlocking.
 */
#include "upnp/BasicParser.h"

#include <algorithm>
#include <chrono>

#include "platform/core/Log.h"
#include "platform/net/URLLoader.h"
#include "upnp/UPnPExtentions.h"

namespace upnp {

namespace {

// A description that does not arrive within this time is not coming; the
// description thread must not hang on a device that accepted and went quiet.
constexpr std::chrono::seconds kDocumentTimeout{30};

// Example: {"*","device","serviceList","service"} matches the stack
// {"root","device","deviceList","device","serviceList","service"}. The stack is at least as long
// as the path, and its last three names equal the path after the "*". The lone path {"*"} matches
// any non-empty stack.
bool PathMatches(const std::vector<std::string>& path, const std::vector<std::string>& stack) {
    if (path == stack) return true;
    if (path.empty()) return false;
    if (path.front() == "*" && stack.size() >= path.size()) {
        const std::size_t tail = path.size() - 1;
        if (std::equal(path.begin() + 1, path.end(), stack.end() - static_cast<std::ptrdiff_t>(tail))) return true;
    }
    // A trailing "*" needs a stack of the same length, so it stands for exactly one element, and
    // it needs at least one fixed name before it.
    if (path.back() == "*" && stack.size() == path.size() && path.size() >= 2) {
        if (std::equal(path.begin(), path.end() - 1, stack.begin())) return true;
    }
    return false;
}

// '\n' is left out because it is the line separator that RemoveBlankLines splits on.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Example: "  \n<?xml?>\n\t\n<a/>" becomes "<?xml?>\n<a/>". An empty line also counts as blank,
// because all_of is true on an empty range.
std::string RemoveBlankLines(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const auto newline = text.find('\n', start);
        // The last segment has no line feed and is kept as it is, even when it is blank.
        if (newline == std::string_view::npos) {
            result.append(text.substr(start));
            break;
        }
        const auto line = text.substr(start, newline - start);
        if (!std::all_of(line.begin(), line.end(), IsBlank)) result.append(text.substr(start, newline - start + 1));
        start = newline + 1;
    }
    return result;
}

BasicParser::BasicParser(bool namespaceSupport) : mSupportNamespaces(namespaceSupport) {}

BasicParser::~BasicParser() {
    std::lock_guard lock(mMutex);
    mElementStack.clear();
    mAssets.clear();
}

// The path goes to the end of the list, so a path registered earlier wins when both match. The
// result is always 0. BasicParserAsset's constructor takes the text callback before the element
// callback, the reverse of this method's order.
std::int32_t BasicParser::addAsset(std::vector<std::string> path, BasicParserAsset::ElementCallback callfunction,
                                   BasicParserAsset::StringValueCallback setStringValueFunction) {
    auto asset =
        std::make_shared<BasicParserAsset>(std::move(path), std::move(setStringValueFunction), std::move(callfunction));
    std::lock_guard lock(mMutex);
    mAssets.push_back(std::move(asset));
    return 0;
}

void BasicParser::clearAllAssets() {
    std::lock_guard lock(mMutex);
    mAssets.clear();
}

std::shared_ptr<BasicParserAsset> BasicParser::getAssetForElementStack(const std::vector<std::string>& stack) {
    std::lock_guard lock(mMutex);
    for (const auto& asset : mAssets)
        if (PathMatches(asset->path(), stack)) return asset;
    return nullptr;
}

// The caller must hold mMutex. This matches against the live stack, unlike
// getAssetForElementStack, which takes a stack from the caller.
std::shared_ptr<BasicParserAsset> BasicParser::assetForStackLocked() const {
    for (const auto& asset : mAssets)
        if (PathMatches(asset->path(), mElementStack)) return asset;
    return nullptr;
}

// Text cached by an aborted or malformed parse must not be delivered at the start of the next one.
void BasicParser::resetForParse() {
    std::lock_guard lock(mMutex);
    mElementStack.clear();
    for (const auto& asset : mAssets) asset->stringCache().clear();
    elementAttributeDict.clear();
    currentElementName.clear();
}

std::int32_t BasicParser::parseFromData(std::string_view data) {
    if (!IsValidUTF8(data)) return -1;
    platform::XMLParser parser(RemoveBlankLines(data));
    return startParser(&parser);
}

std::int32_t BasicParser::parseFromURL(const std::string& url) {
    platform::URLRequest request;
    request.url = url;
    request.timeout = kDocumentTimeout;
    request.maxBodyBytes = kMaxDocumentBytes;
    platform::URLResponse response;
    platform::URLError error;
    if (!platform::URLLoader::sendSynchronousRequest(request, &response, &error)) {
        platform::Log("Cannot read the XML document at " + url + ": " + error.description);
        return -1;
    }
    if (response.statusCode < 200 || response.statusCode > 299) {
        platform::Log("Cannot read the XML document at " + url + ": HTTP status " +
                      std::to_string(response.statusCode));
        return -1;
    }
    if (response.body.empty()) return -1;
    return parseFromData(response.body);
}

std::int32_t BasicParser::startParser(platform::XMLParser* parser) {
    if (!parser) return -1;
    resetForParse();
    parser->setShouldProcessNamespaces(mSupportNamespaces);
    // The delegate is detached after parse() returns, so the parser keeps no pointer to this
    // object once startParser is done.
    parser->setDelegate(this);
    const bool ok = parser->parse();
    parser->setDelegate(nullptr);
    return ok ? 0 : -1;
}

void BasicParser::parserDidStartElement(platform::XMLParser&, const std::string& name,
                                        const platform::XMLAttributes& attributes) {
    std::shared_ptr<BasicParserAsset> asset;
    {
        std::lock_guard lock(mMutex);
        // The name is pushed before the lookup, so a path matches the element that is starting.
        mElementStack.push_back(name);
        asset = assetForStackLocked();
    }
    if (!asset) return;
    elementAttributeDict = attributes;
    // Each matching element collects its text from scratch.
    if (asset->stringValueFunction()) asset->stringCache().clear();
    if (asset->function()) asset->function()("ElementStart");
}

void BasicParser::parserFoundCharacters(platform::XMLParser&, std::string_view text) {
    std::shared_ptr<BasicParserAsset> asset;
    {
        std::lock_guard lock(mMutex);
        // Text goes only to the asset that matches the full open stack. Text inside an unmatched
        // child is dropped and is not added to a matched parent.
        asset = assetForStackLocked();
    }
    if (asset) asset->stringCache().append(text);
}

void BasicParser::parserDidEndElement(platform::XMLParser& parser, const std::string& name) {
    std::shared_ptr<BasicParserAsset> asset;
    {
        std::lock_guard lock(mMutex);
        // The lookup runs before the pop, so it still sees the ending element on the stack.
        asset = assetForStackLocked();
    }
    if (asset) {
        currentElementName = name;
        if (asset->stringValueFunction()) asset->stringValueFunction()(std::string(asset->stringCache()));
        if (asset->function()) asset->function()("ElementStop");
        elementAttributeDict.clear();
    }
    bool balanced;
    {
        std::lock_guard lock(mMutex);
        // An end tag whose name is not the top of the stack, or that comes with an empty stack,
        // aborts the parse, so startParser returns -1. The callbacks above have already run by
        // then.
        balanced = !mElementStack.empty() && mElementStack.back() == name;
        if (balanced) mElementStack.pop_back();
    }
    if (!balanced) {
        platform::Log("XML wrong formatted (!)");
        parser.abortParsing();
    }
}

// The error is only logged; the failure reaches the caller through parse()'s result.
void BasicParser::parserParseErrorOccurred(platform::XMLParser&, const platform::XMLError& error) {
    platform::Log("Parser Error " + std::to_string(error.code) + ", Description: " + error.description +
                  ", Line: " + std::to_string(error.line) + ", Column: " + std::to_string(error.column));
}

}  // namespace upnp
