#include "app/AppEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Bundle.h"
#include "platform/core/Log.h"
#include "platform/core/Random.h"
#include "platform/core/UserDefaults.h"

namespace fs = std::filesystem;

std::string applicationNameFromInfo(const nlohmann::json& info) {
    if (!info.is_object()) return "Pellovani";
    auto it = info.find("CFBundleName");
    if (it == info.end() || !it->is_string()) return "Pellovani";
    return it->get<std::string>();  // also when empty
}

const std::string& applicationName() {
    static const std::string name = applicationNameFromInfo(platform::Bundle::main().infoDictionary());
    return name;
}

namespace {

std::string makePrivateTemporaryDirectory() {
    std::string base = "/tmp";
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir == '/') base = tmpdir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const std::string& candidate : {base, std::string("/tmp")}) {
        std::string pattern = candidate + "/pellovani-XXXXXX";
        // mkdtemp makes the folder with mode 0700 under a name no one else can
        // have taken: the folder is emptied at exit and served to the network,
        // so it must not be shared with other users or processes.
        if (::mkdtemp(pattern.data())) return pattern;
        platform::Log("ERROR: failed to create a temporary directory \"" + pattern +
                      "\" with description: " + std::strerror(errno));
    }
    // Nothing could be made: a name of our own, which ensureDirectory tries to make.
    return base + "/pellovani-" + std::to_string(::getpid());
}

}  // namespace

const std::string& temporaryDirectoryPath() {
    static const std::string path = [] {
        std::string made = makePrivateTemporaryDirectory();
        ensureDirectory(made);
        std::cout << "Temporary directory: " << made << std::endl;
        return made;
    }();
    return path;
}

void ensureDirectory(const std::string& atPath) {
    struct stat status{};
    if (::stat(atPath.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return;
        std::error_code ignored;
        fs::remove(atPath, ignored);  // a file in the way goes; a failure shows when mkdir fails
    }
    if (::mkdir(atPath.c_str(), 0700) == 0) return;
    platform::Log("ERROR: failed to create a temporary directory \"" + atPath + "\" with description: " +
                  std::strerror(errno));
}

std::string uniqueTemporaryFilePath(const std::string& withExtension) {
    const std::string& directory = temporaryDirectoryPath();
    for (;;) {
        std::string candidate = directory + "/" + std::to_string(platform::RandomUInt32());
        if (!withExtension.empty()) candidate += "." + withExtension;
        // lstat: a dangling symbolic link is an entry too, and writing through it
        // would create a file elsewhere. Only an entry that is there counts as
        // taken: when the folder itself is gone or unreadable no name would ever
        // be free, and the caller's write reports the failure instead.
        struct stat status{};
        if (::lstat(candidate.c_str(), &status) != 0) return candidate;
    }
}

void cleanTemporaryDirectory() {
    std::error_code error;
    fs::directory_iterator entries(temporaryDirectoryPath(), error);
    if (error) return;
    for (const auto& entry : entries) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);  // a symbolic link goes, not what it points at
    }
}

std::string userMoviesDirectory() {
    std::string home;
    if (const char* value = std::getenv("HOME"); value && *value) home = value;
    std::string configHome = home + "/.config";
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && *value == '/') configHome = value;

    // user-dirs.dirs holds shell assignments such as XDG_VIDEOS_DIR="$HOME/Videos".
    std::ifstream dirs(configHome + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_VIDEOS_DIR=\"";
    while (std::getline(dirs, line)) {
        if (line.rfind(key, 0) != 0) continue;
        auto end = line.rfind('"');
        if (end == std::string::npos || end < key.size()) break;
        std::string value = line.substr(key.size(), end - key.size());
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
        break;
    }
    return home.empty() ? std::string("/tmp") : home + "/Videos";
}

nlohmann::json defaultSettings() {
    return nlohmann::json{
        {"SlideDuration", 8},
        {"ZoomOnFaces", true},
        {"PlayMusic", true},
        {"ShowExportedInFinder", true},
        {"OpenExportedInPlayer", false},
        {"LastExportDirectory", userMoviesDirectory()},
    };
}

void registerDefaults() { platform::UserDefaults::standard().registerDefaults(defaultSettings()); }
