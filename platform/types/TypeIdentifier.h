#pragma once
// Uniform type identifiers for file extensions, with conformance, and the MIME
// type of an extension (from /etc/mime.types plus a table of image and
// camera-raw types).
#include <optional>
#include <string>
#include <vector>

namespace platform {

// "public.jpeg" for "jpg"/"JPG", "public.camera-raw-image" family for raw
// formats, "dyn.<ext>" for unknown extensions. Case-insensitive.
std::string TypeIdentifierForExtension(const std::string& extension);
// True when type equals or (transitively) conforms to supertype, e.g.
// "public.jpeg" conforms to "public.image" and "public.data".
bool TypeConformsTo(const std::string& type, const std::string& supertype);
// "image/jpeg" for "jpg"; nullopt when unknown. Case-insensitive.
std::optional<std::string> MIMETypeForExtension(const std::string& extension);
// Every known extension whose type conforms to the supertype.
std::vector<std::string> ExtensionsConformingTo(const std::string& supertype);

}  // namespace platform
