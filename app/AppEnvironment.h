#pragma once
// The process-wide values and file operations the whole slideshow maker shares:
// the application's name, the private temporary directory that holds every
// slide clip and TV movie (and that the HTTP server serves), and the default
// user settings.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// "CFBundleName" of the main bundle when it is text, else "Pellovani".
// Computed once per process.
const std::string& applicationName();
// The rule behind applicationName(), for a given information dictionary.
std::string applicationNameFromInfo(const nlohmann::json& info);

// A directory private to this process (mode 0700, made with mkdtemp under
// $TMPDIR, default /tmp, named "pellovani-<process id>-XXXXXX"), without a
// trailing "/". Made once per process, on first use, which also writes
// "Temporary directory: <path>" on standard output. The process holds a lock
// on it while it lives, by which later runs tell it from one left behind.
const std::string& temporaryDirectoryPath();

// Whether a folder name has the form of our temporary directories.
bool isTemporaryDirectoryName(const std::string& name);
// Removes the temporary directories that runs killed before their clean-up
// left under $TMPDIR (and /tmp): only folders named like ours, owned by this
// user, whose process is gone (no one holds their lock). Returns their paths.
std::vector<std::string> removeStaleTemporaryDirectories();
// The same in the given folders only.
std::vector<std::string> removeStaleTemporaryDirectories(const std::vector<std::string>& inFolders);

// Makes sure a directory stands at the path: a plain file in the way is
// removed; missing parents are not created. A failure is written to the
// platform log, not reported to the caller.
void ensureDirectory(const std::string& atPath);

// A path directly in the temporary directory, named by a random unsigned 32-bit
// number in decimal and the extension, at which nothing exists yet. The file is
// not created; the name is checked, not reserved.
std::string uniqueTemporaryFilePath(const std::string& withExtension);

// Removes everything inside the temporary directory; the directory stays.
// Failures are ignored.
void cleanTemporaryDirectory();

// Registers the six default user settings with the standard store.
void registerDefaults();
// The defaults registerDefaults() registers.
nlohmann::json defaultSettings();
// The user's movies folder: XDG_VIDEOS_DIR of user-dirs.dirs, else ~/Videos.
std::string userMoviesDirectory();
