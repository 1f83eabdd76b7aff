#include "platform/media/PartialMovieFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Random.h"

namespace platform::media {
namespace {

constexpr std::string_view kPartialSuffix = ".partial.mp4";

std::filesystem::path folderOf(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// ".<name>.partial.mp4": the hidden name a movie is written under where it
// cannot be written unnamed.
bool isPartialName(const std::string& name) {
    return name.size() > 1 + kPartialSuffix.size() && name.front() == '.' &&
           name.compare(name.size() - kPartialSuffix.size(), kPartialSuffix.size(), kPartialSuffix) == 0;
}

std::filesystem::path partialPathFor(const std::filesystem::path& target, const std::string& tag = std::string()) {
    std::string name(".");
    name.append(target.stem().string());
    if (!tag.empty()) name.append(".").append(tag);
    name.append(kPartialSuffix);
    return folderOf(target) / name;
}

}  // namespace

PartialMovieFile::PartialMovieFile(std::filesystem::path target) : _target(std::move(target)) {
    const std::filesystem::path folder = folderOf(_target);
    removeAbandoned(folder);
    _file = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (_file >= 0) {
        // The writer reaches the unnamed file through its descriptor's link,
        // which needs /proc.
        _writePath = "/proc/self/fd/" + std::to_string(_file);
        struct stat status {};
        if (::stat(_writePath.c_str(), &status) == 0) {
            // Locked too: for the moment it has a hidden name before it
            // replaces a movie, no other export takes it for abandoned.
            ::flock(_file, LOCK_EX | LOCK_NB);
            _unnamed = true;
            return;
        }
        ::close(_file);
        _file = -1;
    }
    // A file system without unnamed files (or a folder that takes no file at
    // all, which the writer then reports): the hidden name, locked while it
    // is written so that no later export takes it for abandoned.
    _writePath = partialPathFor(_target).string();
    _file = ::open(_writePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (_file >= 0) ::flock(_file, LOCK_EX | LOCK_NB);
}

PartialMovieFile::~PartialMovieFile() {
    if (!_completed && !_unnamed) {
        std::error_code ignored;
        std::filesystem::remove(_writePath, ignored);
    }
    // An unnamed file that was never linked goes with its descriptor.
    if (_file >= 0) ::close(_file);
}

bool PartialMovieFile::complete(std::string& error, int& errorNumber) {
    auto failed = [&](int number) {
        errorNumber = number;
        error = "cannot move the movie to " + _target.string() + ": " + std::strerror(number);
        return false;
    };
    if (_unnamed) {
        if (::linkat(AT_FDCWD, _writePath.c_str(), AT_FDCWD, _target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            _completed = true;
            return true;
        }
        if (errno != EEXIST) return failed(errno);
        // A file at the target is replaced in one step: the movie is named
        // beside it (for the moment of a rename) and renamed over it.
        const std::filesystem::path named = partialPathFor(_target, std::to_string(platform::RandomUniform(1u << 31)));
        if (::linkat(AT_FDCWD, _writePath.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return failed(errno);
        if (::rename(named.c_str(), _target.c_str()) != 0) {
            const int number = errno;
            ::unlink(named.c_str());
            return failed(number);
        }
        _completed = true;
        return true;
    }
    if (::rename(_writePath.c_str(), _target.c_str()) != 0) return failed(errno);
    _completed = true;
    return true;
}

void PartialMovieFile::removeAbandoned(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!isPartialName(name)) continue;
        const int file = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (file < 0) continue;
        struct stat status {};
        // Its writer holds the lock while it lives, however it ends: a lock
        // that can be had means the file is abandoned.
        if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && ::flock(file, LOCK_EX | LOCK_NB) == 0)
            ::unlink(entry.path().c_str());
        ::close(file);
    }
}

}  // namespace platform::media
