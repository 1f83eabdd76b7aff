#pragma once
// The process-wide values and file operations the whole slideshow maker shares:
// the application's name, the private temporary directory that holds every
// slide clip and TV movie (and that the HTTP server serves; declared in
// platform/core/TemporaryDirectory.h), and the default user settings.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The private temporary directory and its helpers live in the platform layer,
// where the casting manager takes them too.
#include "platform/core/TemporaryDirectory.h"

// "CFBundleName" of the main bundle when it is text, else "Pellovani".
// Computed once per process.
const std::string& applicationName();
// The rule behind applicationName(), for a given information dictionary.
std::string applicationNameFromInfo(const nlohmann::json& info);

// Registers the six default user settings with the standard store.
void registerDefaults();
// The defaults registerDefaults() registers.
nlohmann::json defaultSettings();
// The user's movies folder: XDG_VIDEOS_DIR of user-dirs.dirs, else ~/Videos.
std::string userMoviesDirectory();
