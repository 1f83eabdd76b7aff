#pragma once
// The text of one SOAP in-argument. Plain text is XML-escaped when the
// request envelope is built; text that its caller has already escaped (the
// casting bridge escapes its DIDL-Lite metadata itself) is marked as such and
// goes into the envelope byte for byte, so it is never escaped twice.
#include <string>
#include <string_view>
#include <utility>

namespace upnp {

class SoapArgument {
public:
    SoapArgument() = default;
    SoapArgument(std::string text) : mText(std::move(text)) {}
    SoapArgument(std::string_view text) : mText(text) {}
    SoapArgument(const char* text) : mText(text ? text : "") {}

    // XML character data that is already escaped; sent as it is.
    static SoapArgument preEscaped(std::string xml) {
        SoapArgument argument(std::move(xml));
        argument.mPreEscaped = true;
        return argument;
    }

    const std::string& text() const { return mText; }
    bool isPreEscaped() const { return mPreEscaped; }
    // The bytes that stand between the argument's start and end tags.
    std::string xmlText() const;
    const std::string& description() const { return mText; }

    bool operator==(const SoapArgument&) const = default;

private:
    std::string mText;
    bool mPreEscaped = false;
};

}  // namespace upnp
