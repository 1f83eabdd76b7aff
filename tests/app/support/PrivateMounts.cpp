#include "app/support/PrivateMounts.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <sys/stat.h>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testmounts {
namespace {

// Runs during static initialisation, while the program has one thread: a
// mount namespace is a property of each thread, and threads made later take
// the one of the thread that makes them.
bool enterPrivateMountNamespace() {
    if (::geteuid() != 0) return false;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here reaches the machine's namespace.
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool gPrivate = enterPrivateMountNamespace();

}  // namespace

bool available() { return gPrivate; }

bool mountSmallDisk(const std::string& path, std::size_t bytes) {
    if (!gPrivate) return false;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool fill(const std::string& path, std::size_t leftBytes) {
    std::ofstream filler(path + "/.filler", std::ios::binary);
    std::vector<char> block(4096, 'x');
    for (;;) {
        struct statvfs status {};
        if (::statvfs(path.c_str(), &status) != 0) return false;
        const std::size_t free = std::size_t(status.f_bavail) * status.f_frsize;
        if (free <= leftBytes) return true;
        const std::size_t chunk = std::min(block.size(), free - leftBytes);
        if (!filler.write(block.data(), std::streamsize(chunk)) || !filler.flush()) return true;
    }
}

bool makeReadOnly(const std::string& path) {
    return ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void unmount(const std::string& path) { ::umount2(path.c_str(), MNT_DETACH); }

bool makeUnwritableFolder(const std::string& folder, const std::function<void()>& fillFirst,
                          std::vector<std::string>& mounted) {
    if (mountSmallDisk(folder, 1 << 20)) {
        mounted.push_back(folder);
        fillFirst();
        return makeReadOnly(folder);
    }
    // Root writes where permissions say no: only a read-only mount stops it.
    if (::geteuid() == 0) return false;
    fillFirst();
    return ::chmod(folder.c_str(), 0555) == 0;
}

}  // namespace testmounts
