#pragma once
// A folder on a FUSE file system of the test's own: bindfs, run in the
// foreground as the test's child, mirrors a temporary folder at a mount point
// in another. Like USB sticks and network shares, such a folder cannot hold
// unnamed files (O_TMPFILE). The destructor unmounts it, waits for its
// bindfs to end (killing it, by its process id, if it does not) and removes
// both folders. Where FUSE cannot be had (no /dev/fuse, no bindfs, mounting
// refused), path() is empty and whyNot() says why, for GTEST_SKIP.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class FuseFolder {
public:
    FuseFolder() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            _whyNot = "no /dev/fuse";
            return;
        }
        if (::access("/usr/bin/bindfs", X_OK) != 0) {
            _whyNot = "bindfs is not installed (Debian package bindfs)";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "fuse-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            _whyNot = "no temporary folder";
            return;
        }
        _base = pattern;
        std::filesystem::create_directory(_base + "/source");
        std::filesystem::create_directory(_base + "/mount");
        const std::string source = _base + "/source", mount = _base + "/mount";
        _bindfs = ::fork();
        if (_bindfs == 0) {
            // Goes with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/bin/bindfs", "bindfs", "-f", "--no-allow-other", source.c_str(), mount.c_str(),
                    static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!mounted(mount)) {
            int status = 0;
            if (_bindfs < 0 || ::waitpid(_bindfs, &status, WNOHANG) == _bindfs) {
                _bindfs = -1;
                _whyNot = "bindfs could not mount a folder (FUSE refused here)";
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                _whyNot = "bindfs did not mount the folder within 10 s";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        _path = mount;
    }
    ~FuseFolder() {
        if (!_path.empty()) {
            const std::string unmount = "fusermount3 -u '" + _path + "' 2>/dev/null || umount '" + _path + "'";
            if (std::system(unmount.c_str()) != 0) std::system(("umount -l '" + _path + "'").c_str());
        }
        if (_bindfs > 0) {
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(_bindfs, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(_bindfs, SIGKILL);
                    ::waitpid(_bindfs, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!_base.empty() && (_path.empty() || !mounted(_path))) {
            std::error_code ignored;
            std::filesystem::remove_all(_base, ignored);
        }
    }
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;

    const std::string& path() const { return _path; }
    const std::string& whyNot() const { return _whyNot; }

private:
    static bool mounted(const std::string& path) {
        struct statfs status {};
        constexpr long kFuseMagic = 0x65735546;
        return ::statfs(path.c_str(), &status) == 0 && status.f_type == kFuseMagic;
    }

    std::string _base;
    std::string _path;
    std::string _whyNot;
    pid_t _bindfs = -1;
};

}  // namespace testsupport
