/*
 * Maps file extensions to type identifiers and MIME types, and answers conformance questions over
 * a fixed hierarchy. typeTable lists each identifier with its direct parents; extensionTable pairs
 * lowercase extensions with an identifier and a MIME type. Lookups lowercase their input and scan
 * these tables linearly. An extension missing from the table becomes a "dyn." identifier, and a
 * MIME lookup then falls back to /etc/mime.types, parsed once into a static map. TypeConformsTo
 * follows parent links recursively, and ExtensionsConformingTo applies it to each table extension.
 */
#include "platform/types/TypeIdentifier.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "platform/core/Text.h"

namespace platform {
namespace {

// parents holds direct parents only, and a type may have several (public.image has public.data and
// public.content), so the hierarchy is a graph rather than a tree.
struct TypeInfo {
    const char* identifier;
    std::vector<const char*> parents;
};

// The type hierarchy we know of. Everything else is a dynamic type that
// conforms only to public.data.
const std::vector<TypeInfo>& typeTable() {
    // Built on the first call; C++ guarantees a single initialisation even when first calls are
    // concurrent. Entry order does not matter, since lookups compare whole identifiers.
    static const std::vector<TypeInfo> table = {
        {"public.item", {}},
        {"public.content", {}},
        {"public.data", {"public.item"}},
        {"public.composite-content", {"public.content"}},
        {"public.image", {"public.data", "public.content"}},
        {"public.jpeg", {"public.image"}},
        {"public.png", {"public.image"}},
        {"public.tiff", {"public.image"}},
        {"public.heif-standard", {"public.image"}},
        {"public.heic", {"public.heif-standard"}},
        {"public.heif", {"public.heif-standard"}},
        {"public.avif", {"public.image"}},
        {"public.jpeg-2000", {"public.image"}},
        {"com.compuserve.gif", {"public.image"}},
        {"com.microsoft.bmp", {"public.image"}},
        {"com.microsoft.ico", {"public.image"}},
        {"org.webmproject.webp", {"public.image"}},
        {"com.adobe.photoshop-image", {"public.image"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}},
        {"public.camera-raw-image", {"public.image"}},
        {"com.canon.cr2-raw-image", {"public.camera-raw-image"}},
        {"com.canon.cr3-raw-image", {"public.camera-raw-image"}},
        {"com.canon.crw-raw-image", {"public.camera-raw-image"}},
        {"com.nikon.raw-image", {"public.camera-raw-image"}},
        {"com.nikon.nrw-raw-image", {"public.camera-raw-image"}},
        {"com.sony.arw-raw-image", {"public.camera-raw-image"}},
        {"com.sony.sr2-raw-image", {"public.camera-raw-image"}},
        {"com.sony.srf-raw-image", {"public.camera-raw-image"}},
        {"com.adobe.raw-image", {"public.camera-raw-image"}},
        {"com.olympus.raw-image", {"public.camera-raw-image"}},
        {"com.panasonic.rw2-raw-image", {"public.camera-raw-image"}},
        {"com.panasonic.raw-image", {"public.camera-raw-image"}},
        {"com.fuji.raw-image", {"public.camera-raw-image"}},
        {"com.pentax.raw-image", {"public.camera-raw-image"}},
        {"com.samsung.raw-image", {"public.camera-raw-image"}},
        {"com.kodak.raw-image", {"public.camera-raw-image"}},
        {"com.leica.raw-image", {"public.camera-raw-image"}},
        {"com.hasselblad.3fr-raw-image", {"public.camera-raw-image"}},
        {"com.phaseone.raw-image", {"public.camera-raw-image"}},
        {"com.epson.raw-image", {"public.camera-raw-image"}},
        {"com.konicaminolta.raw-image", {"public.camera-raw-image"}},
        {"public.audiovisual-content", {"public.data", "public.content"}},
        {"public.movie", {"public.audiovisual-content"}},
        {"public.audio", {"public.audiovisual-content"}},
        {"public.mpeg-4", {"public.movie"}},
        {"com.apple.quicktime-movie", {"public.movie"}},
        {"public.mpeg-4-audio", {"public.audio"}},
        {"public.mp3", {"public.audio"}},
        {"com.microsoft.waveform-audio", {"public.audio"}},
        {"public.text", {"public.data", "public.content"}},
        {"public.plain-text", {"public.text"}},
        {"public.html", {"public.text"}},
        {"public.xml", {"public.text"}},
    };
    return table;
}

// extension is stored lowercase and compared with lowercased input; several extensions may share
// an identifier, as jpg, jpeg and jpe all give public.jpeg.
struct ExtensionInfo {
    const char* extension;
    const char* identifier;
    const char* mimeType;  // nullptr: take it from the system table
};

const std::vector<ExtensionInfo>& extensionTable() {
    // Every entry here carries a MIME type, so the system table answers only for extensions absent
    // from this list.
    static const std::vector<ExtensionInfo> table = {
        {"jpg", "public.jpeg", "image/jpeg"},
        {"jpeg", "public.jpeg", "image/jpeg"},
        {"jpe", "public.jpeg", "image/jpeg"},
        {"png", "public.png", "image/png"},
        {"tif", "public.tiff", "image/tiff"},
        {"tiff", "public.tiff", "image/tiff"},
        {"heic", "public.heic", "image/heic"},
        {"heif", "public.heif", "image/heif"},
        {"hif", "public.heif", "image/heif"},
        {"avif", "public.avif", "image/avif"},
        {"jp2", "public.jpeg-2000", "image/jp2"},
        {"gif", "com.compuserve.gif", "image/gif"},
        {"bmp", "com.microsoft.bmp", "image/bmp"},
        {"ico", "com.microsoft.ico", "image/vnd.microsoft.icon"},
        {"webp", "org.webmproject.webp", "image/webp"},
        {"psd", "com.adobe.photoshop-image", "image/vnd.adobe.photoshop"},
        {"pdf", "com.adobe.pdf", "application/pdf"},
        {"cr2", "com.canon.cr2-raw-image", "image/x-canon-cr2"},
        {"cr3", "com.canon.cr3-raw-image", "image/x-canon-cr3"},
        {"crw", "com.canon.crw-raw-image", "image/x-canon-crw"},
        {"nef", "com.nikon.raw-image", "image/x-nikon-nef"},
        {"nrw", "com.nikon.nrw-raw-image", "image/x-nikon-nrw"},
        {"arw", "com.sony.arw-raw-image", "image/x-sony-arw"},
        {"sr2", "com.sony.sr2-raw-image", "image/x-sony-sr2"},
        {"srf", "com.sony.srf-raw-image", "image/x-sony-srf"},
        {"dng", "com.adobe.raw-image", "image/x-adobe-dng"},
        {"orf", "com.olympus.raw-image", "image/x-olympus-orf"},
        {"rw2", "com.panasonic.rw2-raw-image", "image/x-panasonic-rw2"},
        {"raw", "com.panasonic.raw-image", "image/x-panasonic-raw"},
        {"raf", "com.fuji.raw-image", "image/x-fuji-raf"},
        {"pef", "com.pentax.raw-image", "image/x-pentax-pef"},
        {"srw", "com.samsung.raw-image", "image/x-samsung-srw"},
        {"dcr", "com.kodak.raw-image", "image/x-kodak-dcr"},
        {"kdc", "com.kodak.raw-image", "image/x-kodak-kdc"},
        {"rwl", "com.leica.raw-image", "image/x-leica-rwl"},
        {"3fr", "com.hasselblad.3fr-raw-image", "image/x-hasselblad-3fr"},
        {"iiq", "com.phaseone.raw-image", "image/x-phaseone-iiq"},
        {"erf", "com.epson.raw-image", "image/x-epson-erf"},
        {"mrw", "com.konicaminolta.raw-image", "image/x-minolta-mrw"},
        {"mp4", "public.mpeg-4", "video/mp4"},
        {"m4v", "public.mpeg-4", "video/x-m4v"},
        {"mov", "com.apple.quicktime-movie", "video/quicktime"},
        {"m4a", "public.mpeg-4-audio", "audio/mp4"},
        {"mp3", "public.mp3", "audio/mpeg"},
        {"wav", "com.microsoft.waveform-audio", "audio/wav"},
        {"txt", "public.plain-text", "text/plain"},
        {"html", "public.html", "text/html"},
        {"htm", "public.html", "text/html"},
        {"xml", "public.xml", "text/xml"},
    };
    return table;
}

std::string lowercase(const std::string& text) { return platform::LowercaseASCII(text); }

// Extensions to MIME types from the system table (media-types), read once.
const std::unordered_map<std::string, std::string>& systemMIMETypes() {
    // Runs once, on first use; if the file is missing or unreadable, getline fails at once and the
    // map stays empty, so lookups simply miss.
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> result;
        std::ifstream in("/etc/mime.types");
        std::string line;
        while (std::getline(in, line)) {
            // A line is a type followed by zero or more extensions; comment and blank lines are
            // skipped, and a first word without "/" is not taken as a type.
            if (line.empty() || line[0] == '#') continue;
            std::istringstream words(line);
            std::string type, extension;
            if (!(words >> type) || type.find('/') == std::string::npos) continue;
            while (words >> extension) result.emplace(lowercase(extension), type);  // first mention wins
        }
        return result;
    }();
    return table;
}

// The caller must lowercase first, because entries are stored lowercase and matched exactly.
const ExtensionInfo* findExtension(const std::string& lowered) {
    for (const auto& entry : extensionTable()) {
        if (lowered == entry.extension) return &entry;
    }
    return nullptr;
}

const TypeInfo* findType(const std::string& identifier) {
    for (const auto& entry : typeTable()) {
        if (identifier == entry.identifier) return &entry;
    }
    return nullptr;
}

}  // namespace

// Example: "JPG" becomes "jpg" and gives "public.jpeg"; "xyz" gives "dyn.xyz", the lowercase
// extension itself after the prefix, and "" gives "dyn.".
std::string TypeIdentifierForExtension(const std::string& extension) {
    std::string lowered = lowercase(extension);
    if (const auto* entry = findExtension(lowered)) return entry->identifier;
    return "dyn." + lowered;
}

bool TypeConformsTo(const std::string& type, const std::string& supertype) {
    if (type == supertype) return true;
    // rfind at position 0 is a prefix test; a dyn. type conforms only to public.data and
    // public.item besides itself.
    if (type.rfind("dyn.", 0) == 0) return supertype == "public.data" || supertype == "public.item";
    const TypeInfo* info = findType(type);
    // An identifier that is neither in the table nor dyn. conforms to nothing but itself.
    if (!info) return false;
    // The hierarchy is a small acyclic table, so plain recursion ends.
    for (const char* parent : info->parents) {
        if (TypeConformsTo(parent, supertype)) return true;
    }
    return false;
}

// The built-in MIME type wins: "M4V" gives "video/x-m4v" whatever /etc/mime.types says; the system
// table answers only for other extensions.
std::optional<std::string> MIMETypeForExtension(const std::string& extension) {
    std::string lowered = lowercase(extension);
    if (const auto* entry = findExtension(lowered); entry && entry->mimeType) return std::string(entry->mimeType);
    const auto& system = systemMIMETypes();
    if (auto it = system.find(lowered); it != system.end()) return it->second;
    return std::nullopt;
}

// std::set drops duplicates and sorts, so the result is in lexicographic order.
std::vector<std::string> ExtensionsConformingTo(const std::string& supertype) {
    std::set<std::string> result;
    for (const auto& entry : extensionTable()) {
        if (TypeConformsTo(entry.identifier, supertype)) result.insert(entry.extension);
    }
    // Every dyn. type conforms to these two, so every extension named in /etc/mime.types is added
    // for them; any narrower supertype gets table extensions only.
    if (supertype == "public.data" || supertype == "public.item") {
        for (const auto& [extension, mime] : systemMIMETypes()) result.insert(extension);
    }
    return {result.begin(), result.end()};
}

}  // namespace platform
