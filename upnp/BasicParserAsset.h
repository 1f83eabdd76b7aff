#pragma once
// One element path registered with a BasicParser, with the callbacks to run
// when an element at that path starts or ends, and the text collected for it.
#include <functional>
#include <string>
#include <vector>

namespace upnp {

class BasicParserAsset {
public:
    // Given "ElementStart" when a matching element starts, "ElementStop" when it ends.
    using ElementCallback = std::function<void(const std::string& event)>;
    // Given the element's collected text when a matching element ends.
    using StringValueCallback = std::function<void(const std::string& text)>;

    // Either callback may be empty. Whatever a callback captures must outlive
    // the parses that can call it.
    BasicParserAsset(std::vector<std::string> path, StringValueCallback setStringValueFunction,
                     ElementCallback callFunction);
    BasicParserAsset() = delete;

    const std::vector<std::string>& path() const { return mPath; }
    void setPath(std::vector<std::string> path) { mPath = std::move(path); }
    const ElementCallback& function() const { return mFunction; }
    const StringValueCallback& stringValueFunction() const { return mStringValueFunction; }
    std::string& stringCache() { return mStringCache; }
    void setStringCache(std::string text) { mStringCache = std::move(text); }

private:
    std::vector<std::string> mPath;
    ElementCallback mFunction;
    StringValueCallback mStringValueFunction;
    std::string mStringCache;
};

}  // namespace upnp
