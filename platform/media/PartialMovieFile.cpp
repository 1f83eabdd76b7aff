#include "platform/media/PartialMovieFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Random.h"

namespace platform::media {
namespace {

// The mark of a partial movie of ours, followed by hexadecimal digits unique
// to its run. Hidden, and unlike any name a movie is given.
constexpr std::string_view kPartialPrefix = ".pellovani-partial-";
constexpr std::size_t kUniqueDigits = 16;
// Fewer digits only where the file system's names are that short.
constexpr std::size_t kFewestUniqueDigits = 8;
// New names drawn when one is taken (by chance, or by a clean-up at the
// moment it was made) before the file counts as impossible to make.
constexpr int kNameAttempts = 64;

std::string markedName(std::size_t digits) {
    const std::uint64_t unique = (std::uint64_t(platform::RandomUInt32()) << 32) | platform::RandomUInt32();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kPartialPrefix);
    for (std::size_t i = 0; i < digits; ++i) name.push_back(kHex[(unique >> (4 * i)) & 0xf]);
    return name;
}

// Whether the name in the folder still leads to the open file.
bool stillNamed(int file, int folder, const char* name) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(file, &opened) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool PartialMovieFile::isPartialName(std::string_view name) {
    if (name.size() < kPartialPrefix.size() + kFewestUniqueDigits ||
        name.size() > kPartialPrefix.size() + kUniqueDigits || name.substr(0, kPartialPrefix.size()) != kPartialPrefix)
        return false;
    for (const char c : name.substr(kPartialPrefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

PartialMovieFile::PartialMovieFile(std::filesystem::path target)
    : _target(std::move(target)), _targetName(_target.filename().string()) {
    const std::filesystem::path folder =
        _target.parent_path().empty() ? std::filesystem::path(".") : _target.parent_path();
    // Every name below is taken in this folder, so none depends on the length
    // of the folder's path.
    _folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!_folder) {
        fail(errno);
    } else if (_targetName.empty() || _targetName == "." || _targetName == "..") {
        fail(EISDIR);
    } else {
        removeAbandonedIn(_folder.get());
        if (!makeUnnamed()) makeNamed();
    }
}

void PartialMovieFile::fail(int number) {
    _errorNumber = number;
    _error = "cannot write " + _target.string() + ": " + std::strerror(number);
}

bool PartialMovieFile::makeUnnamed() {
    FileDescriptor file(::openat(_folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (!file) return false;
    // It is linked under its name at the end through its link in /proc.
    struct stat status {};
    // Locked too: for the moment it has a hidden name before it replaces a
    // movie, no clean-up takes it for abandoned.
    if (::stat(("/proc/self/fd/" + std::to_string(file.get())).c_str(), &status) != 0 ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    _file = std::move(file);
    _unnamed = true;
    return true;
}

std::size_t PartialMovieFile::uniqueDigits() const {
    const long longest = ::fpathconf(_folder.get(), _PC_NAME_MAX);
    if (longest <= 0 || kPartialPrefix.size() + kUniqueDigits <= std::size_t(longest)) return kUniqueDigits;
    if (std::size_t(longest) < kPartialPrefix.size() + kFewestUniqueDigits) return 0;
    return std::size_t(longest) - kPartialPrefix.size();
}

bool PartialMovieFile::makeNamed() {
    const std::size_t digits = uniqueDigits();
    if (digits == 0) {
        fail(ENAMETOOLONG);
        return false;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = markedName(digits);
        FileDescriptor file(
            ::openat(_folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!file) {
            if (errno == EEXIST) continue;
            fail(errno);
            return false;
        }
        // Locked before a byte is written, or not used at all: unlocked, any
        // other export would take it for abandoned.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            const int number = errno;
            // Held by a clean-up that found it in the moment before the lock:
            // that one removes it.
            if (number == EWOULDBLOCK) continue;
            ::unlinkat(_folder.get(), name.c_str(), 0);
            fail(number);
            return false;
        }
        // A clean-up that took it in that moment may have removed it already.
        if (!stillNamed(file.get(), _folder.get(), name.c_str())) continue;
        _file = std::move(file);
        _name = name;
        return true;
    }
    fail(EEXIST);
    return false;
}

PartialMovieFile::~PartialMovieFile() {
    if (!_completed && !_name.empty() && stillNamed(_file.get(), _folder.get(), _name.c_str()))
        ::unlinkat(_folder.get(), _name.c_str(), 0);
    // An unnamed file that was never linked goes with its descriptor.
}

bool PartialMovieFile::complete(std::string& error, int& errorNumber) {
    auto failed = [&](int number) {
        errorNumber = number;
        error = "cannot move the movie to " + _target.string() + ": " + std::strerror(number);
        return false;
    };
    if (!_file) return failed(_errorNumber ? _errorNumber : EBADF);
    if (_unnamed) {
        const std::string link = "/proc/self/fd/" + std::to_string(_file.get());
        if (::linkat(AT_FDCWD, link.c_str(), _folder.get(), _targetName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            _completed = true;
            return true;
        }
        if (errno != EEXIST) return failed(errno);
        // A file at the target is replaced in one step: the movie takes a
        // hidden name of ours beside it (still locked, so no clean-up takes
        // it), then is renamed over it.
        const std::size_t digits = uniqueDigits();
        if (digits == 0) return failed(ENAMETOOLONG);
        for (int attempt = 0; attempt < kNameAttempts && _name.empty(); ++attempt) {
            const std::string name = markedName(digits);
            if (::linkat(AT_FDCWD, link.c_str(), _folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                _name = name;
            else if (errno != EEXIST)
                return failed(errno);
        }
        if (_name.empty()) return failed(EEXIST);
    }
    if (::renameat(_folder.get(), _name.c_str(), _folder.get(), _targetName.c_str()) != 0) return failed(errno);
    _completed = true;
    return true;
}

void PartialMovieFile::removeAbandoned(const std::filesystem::path& folder) {
    const FileDescriptor opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (opened) removeAbandonedIn(opened.get());
}

void PartialMovieFile::removeAbandonedIn(int folder) {
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return;
    DIR* entries = ::fdopendir(listing.get());
    if (!entries) return;
    listing.release();  // the listing's now
    while (const dirent* entry = ::readdir(entries)) {
        if (!isPartialName(entry->d_name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) continue;
        const FileDescriptor file(::openat(folder, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file) continue;
        struct stat status {};
        // Its writer holds the lock while it lives, however it ends: a lock
        // that can be had means the file is abandoned.
        if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && stillNamed(file.get(), folder, entry->d_name))
            ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
}

}  // namespace platform::media
