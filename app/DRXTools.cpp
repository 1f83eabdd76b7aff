#include "app/DRXTools.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <sys/stat.h>

#include "platform/core/Text.h"
#include "platform/types/TypeIdentifier.h"

namespace {

std::string format(const char* pattern, auto value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

std::string hoursLabel(int hours) {
    // Singular for 1, 11, 21, ... hours: the rule looks at the last digit only.
    return format(hours % 10 == 1 ? "%d hour" : "%d hours", hours);
}

}  // namespace

std::optional<std::string> DRXTools::stringByReplacingXmlSpecialCharactersInString(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return platform::EscapeXml(*text);
}

std::optional<std::string> DRXTools::timeLabelForTimeIntervalInSeconds(std::int32_t seconds) {
    if (seconds <= 0) return std::nullopt;
    if (seconds <= 59) return format("%d sec", seconds);
    if (seconds <= 3599) {
        if (seconds % 60 == 0) return format("%d min", seconds / 60);
        return format("%.1f min", static_cast<double>(static_cast<float>(seconds) / 60.0f));
    }
    if (seconds % 3600 == 0) return hoursLabel(seconds / 3600);
    float hours = static_cast<float>(seconds) / 3600.0f;
    int wholeHours = static_cast<int>(hours);
    float fraction = hours - static_cast<float>(wholeHours);
    if (static_cast<double>(fraction) >= 0.1) return format("%.1f hours", static_cast<double>(hours));
    return hoursLabel(wholeHours);
}

std::vector<std::string> DRXTools::supportedImportFileTypes() {
    // The containers that platform::ImageSource decodes, in its order.
    return {"public.jpeg",       "public.png",  "public.tiff", "org.webmproject.webp",   "com.compuserve.gif",
            "com.microsoft.bmp", "public.heic", "public.heif", "public.camera-raw-image"};
}

bool DRXTools::isImageFile(const std::string& path) {
    // Only plain files: a FIFO or device named "*.jpg" would block or never end
    // when the thumbnail step reads it.
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // Linux files carry no type code, so a file without an extension has no type.
    std::string extension = std::filesystem::path(path).extension().string();
    if (extension.size() < 2) return false;
    std::string type = platform::TypeIdentifierForExtension(extension.substr(1));
    for (const auto& supported : supportedImportFileTypes()) {
        if (platform::TypeConformsTo(type, supported)) return true;
    }
    return false;
}
