/*
 * Derives the application's name from the main bundle's information dictionary, finds the user's
 * movies folder from the XDG user-dirs file, and builds the default settings that registerDefaults
 * hands to the standard user-defaults store, with the movies folder as the default
 * LastExportDirectory.
 */
#include "app/AppEnvironment.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/UserSettings.h"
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
    // A function-local static: the bundle is read on the first call only, and every later call
    // returns the same string.
    static const std::string name = applicationNameFromInfo(platform::Bundle::main().infoDictionary());
    return name;
}

std::string userMoviesDirectory() {
    std::string home;
    if (const char* value = std::getenv("HOME"); value && *value) home = value;
    std::string configHome = home + "/.config";
    // Only an absolute XDG_CONFIG_HOME replaces the HOME-based folder; a relative one is ignored.
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && *value == '/') configHome = value;

    // user-dirs.dirs holds shell assignments such as XDG_VIDEOS_DIR="$HOME/Videos".
    std::ifstream dirs(configHome + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_VIDEOS_DIR=\"";
    while (std::getline(dirs, line)) {
        if (line.rfind(key, 0) != 0) continue;
        auto end = line.rfind('"');
        // A line whose only quote is the opening one leaves end at key.size() - 1, so the search
        // stops there.
        if (end == std::string::npos || end < key.size()) break;
        std::string value = line.substr(key.size(), end - key.size());
        // With HOME set to /home/u, "$HOME/Videos" becomes "/home/u/Videos"; substr(5) drops the
        // five characters of "$HOME".
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        if (!value.empty() && value[0] == '/') return value;
        // The first XDG_VIDEOS_DIR line decides: an empty or relative value falls through to the
        // default below.
        break;
    }
    return home.empty() ? std::string("/tmp") : home + "/Videos";
}

nlohmann::json defaultSettings() {
    using namespace settings;
    return nlohmann::json{
        {slideDuration.key, slideDuration.defaultValue},
        {zoomOnFaces.key, zoomOnFaces.defaultValue},
        {playMusic.key, playMusic.defaultValue},
        {showExportedInFinder.key, showExportedInFinder.defaultValue},
        {openExportedInPlayer.key, openExportedInPlayer.defaultValue},
        {"LastExportDirectory", userMoviesDirectory()},
    };
}

void registerDefaults() { platform::UserDefaults::standard().registerDefaults(defaultSettings()); }
