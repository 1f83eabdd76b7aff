/*
 * Gives the process one shared bundle, which finds its resource folder once when it is built and
 * fills its information dictionary from the build-time constants. Every getter and setter takes
 * the one mutex, so the test setters can run while other threads read. pathForResource gets the
 * folder through the locking getter, then checks the file with the lock released. infoString reads
 * a key from the JSON dictionary and returns nothing when the key is missing or its value is not
 * text.
 */
#include "platform/core/Bundle.h"

#include <cstdlib>
#include <filesystem>

#include "platform/core/BundleInfo.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a missing or unreadable path return false instead of throwing.
bool isDirectory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// The build tree puts the executable a few folders below "resources"
// (build/app/ui/pellovani beside build/resources); an install puts it in
// prefix/bin beside prefix/share/pellovani/resources.
std::string locateResourceDirectory() {
    // An empty variable counts as unset, so the search below still runs.
    if (const char* fromEnvironment = std::getenv("PELLOVANI_RESOURCES"); fromEnvironment && *fromEnvironment) {
        return fromEnvironment;
    }
    std::error_code error;
    // If the /proc link can't be read, the folder search is skipped and the build-time default is
    // used.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path folder = executable.parent_path();
        // Looks in the executable's folder and at most three parents, and stops at the root; for
        // build/app/ui/x the third look, in build, finds build/resources.
        for (int level = 0; level < 4 && !folder.empty() && folder != folder.root_path(); ++level) {
            if (isDirectory(folder / "resources")) return (folder / "resources").string();
            if (isDirectory(folder / "share/pellovani/resources"))
                return (folder / "share/pellovani/resources").string();
            folder = folder.parent_path();
        }
    }
    return detail::kDefaultResourceDirectory;
}

}  // namespace

Bundle& Bundle::main() {
    // A function-local static is built once, on the first call, and C++ makes that first
    // construction thread-safe.
    static Bundle instance;
    return instance;
}

Bundle::Bundle()
    : _resourceDirectory(locateResourceDirectory()),
      _info({{"CFBundleName", detail::kBundleName},
             {"CFBundleShortVersionString", detail::kShortVersion},
             {"CFBundleVersion", detail::kBundleVersion},
             {"DRXBuildID", detail::kBuildID},
             {"AppSupportEmail", detail::kSupportEmail}}) {}

std::string Bundle::resourceDirectory() const {
    std::lock_guard lock(_mutex);
    return _resourceDirectory;
}

void Bundle::setResourceDirectory(std::string directory) {
    std::lock_guard lock(_mutex);
    _resourceDirectory = std::move(directory);
}

std::optional<std::string> Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // A resource name never leads out of the resources folder.
    if (name.empty() || name.find('/') != std::string::npos || type.find('/') != std::string::npos || name == "." ||
        name == "..") {
        return std::nullopt;
    }
    // An empty type gives the bare name; name "intro" with type "png" gives "intro.png".
    std::string file = type.empty() ? name : name + "." + type;
    // Goes through the locking getter, because this method holds no lock of its own.
    fs::path path = fs::path(resourceDirectory()) / file;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path.string();
}

nlohmann::json Bundle::infoDictionary() const {
    std::lock_guard lock(_mutex);
    return _info;
}

void Bundle::setInfoDictionary(nlohmann::json info) {
    std::lock_guard lock(_mutex);
    _info = std::move(info);
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
    std::lock_guard lock(_mutex);
    // A test may set any JSON value, so a dictionary that is not an object reads as having no
    // keys.
    if (!_info.is_object()) return std::nullopt;
    auto it = _info.find(key);
    if (it == _info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace platform
