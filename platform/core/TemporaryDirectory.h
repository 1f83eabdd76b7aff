#pragma once
// The process's private temporary directory: it holds every slide clip and TV
// movie, and the HTTP server serves it. Used by the application and by the
// casting manager below it.
#include <string>
#include <vector>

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
