#include "platform/core/TemporaryDirectory.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/FileDescriptor.h"
#include "platform/core/Log.h"
#include "platform/core/Random.h"

namespace fs = std::filesystem;

namespace {

const char kTemporaryPrefix[] = "pellovani-";

// $TMPDIR when it is an absolute path, else /tmp; no trailing "/".
std::string temporaryBase() {
    std::string base = "/tmp";
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir == '/') base = tmpdir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

// Held for the life of the process: a lock on its temporary directory, which
// the kernel drops when the process ends, however it ends.
void holdTemporaryDirectoryLock(const std::string& path) {
    platform::FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The descriptor stays open on purpose when the lock was taken.
    if (directory && ::flock(directory.get(), LOCK_EX | LOCK_NB) == 0) directory.release();
}

std::string makePrivateTemporaryDirectory() {
    const std::string base = temporaryBase();
    for (const std::string& candidate : {base, std::string("/tmp")}) {
        std::string pattern = candidate + "/" + kTemporaryPrefix + std::to_string(::getpid()) + "-XXXXXX";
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
        holdTemporaryDirectoryLock(made);
        std::cout << "Temporary directory: " << made << std::endl;
        return made;
    }();
    return path;
}

namespace {

pid_t processIdOfName(const std::string& path) {
    const std::size_t start = path.rfind('/') + 1 + (sizeof kTemporaryPrefix - 1);
    long long pid = 0;
    for (std::size_t i = start; i < path.size() && path[i] >= '0' && path[i] <= '9' && pid < (1LL << 40); ++i)
        pid = pid * 10 + (path[i] - '0');
    return pid > 0 && pid < (1LL << 31) ? static_cast<pid_t>(pid) : 0;
}

bool processIsAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

bool isTemporaryDirectoryName(const std::string& name) {
    // "pellovani-", the decimal process id, "-", and mkdtemp's six letters or digits.
    const std::size_t prefix = sizeof kTemporaryPrefix - 1;
    if (name.compare(0, prefix, kTemporaryPrefix) != 0) return false;
    std::size_t i = prefix;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    if (i == prefix || i >= name.size() || name[i] != '-') return false;
    if (name.size() - (i + 1) != 6) return false;
    for (std::size_t k = i + 1; k < name.size(); ++k)
        if (!std::isalnum(static_cast<unsigned char>(name[k]))) return false;
    return true;
}

std::vector<std::string> removeStaleTemporaryDirectories() {
    std::vector<std::string> bases{temporaryBase()};
    if (bases.front() != "/tmp") bases.push_back("/tmp");
    return removeStaleTemporaryDirectories(bases);
}

std::vector<std::string> removeStaleTemporaryDirectories(const std::vector<std::string>& bases) {
    std::vector<std::string> removed;
    for (const std::string& base : bases) {
        DIR* folder = ::opendir(base.c_str());
        if (!folder) continue;
        std::vector<std::string> candidates;
        while (dirent* entry = ::readdir(folder))
            if (isTemporaryDirectoryName(entry->d_name)) candidates.push_back(base + "/" + entry->d_name);
        ::closedir(folder);
        for (const std::string& path : candidates) {
            struct stat status {};
            // lstat: a link named like ours is not ours.
            if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid())
                continue;
            const platform::FileDescriptor directory(
                ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!directory) continue;
            // A running process holds its folder's lock; a killed one holds
            // nothing. The process id in the name covers the moment between a
            // starting process's mkdtemp and its lock.
            const bool gone =
                ::flock(directory.get(), LOCK_EX | LOCK_NB) == 0 && !processIsAlive(processIdOfName(path));
            if (gone) {
                std::error_code ignored;
                fs::remove_all(path, ignored);
                removed.push_back(path);
            }
        }
    }
    return removed;
}

void ensureDirectory(const std::string& atPath) {
    struct stat status {};
    if (::stat(atPath.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return;
        std::error_code ignored;
        fs::remove(atPath, ignored);  // a file in the way goes; a failure shows when mkdir fails
    }
    if (::mkdir(atPath.c_str(), 0700) == 0) return;
    platform::Log("ERROR: failed to create a temporary directory \"" + atPath +
                  "\" with description: " + std::strerror(errno));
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
        struct stat status {};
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
