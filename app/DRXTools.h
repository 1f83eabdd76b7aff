#pragma once
// Class-level tools shared by the import and the casting bridge: which files
// count as importable images, XML escaping, and a short label for a duration.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class DRXTools {
public:
    DRXTools() = delete;

    // Escapes & " ' > < and line feed, carriage return and tab for embedding
    // in XML text or attributes; none for none.
    static std::optional<std::string> stringByReplacingXmlSpecialCharactersInString(
        const std::optional<std::string>& text);

    // "59 sec", "1 min", "1.5 min", "11 hour", "2 hours", ...; none for 0 or less.
    static std::optional<std::string> timeLabelForTimeIntervalInSeconds(std::int32_t seconds);

    // The type identifiers the image reader can read, then "public.camera-raw-image".
    static std::vector<std::string> supportedImportFileTypes();

    // Decided by the file name's extension; false when nothing (or no plain
    // file) stands at the path.
    static bool isImageFile(const std::string& path);
};
