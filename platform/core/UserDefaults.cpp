#include "platform/core/UserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/FileDescriptor.h"
#include "platform/core/Log.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string standardFilePath() {
    if (const char* file = std::getenv("PELLOVANI_SETTINGS_FILE"); file && *file) return file;
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::string(home) + "/.config";
    } else {
        base = "/tmp";
    }
    return base + "/pellovani/settings.json";
}

bool writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// The file's bytes; none, with errno set, when it cannot be read. A file that
// is not there (nor can be: a file stands where a folder must) reads as empty
// with `missing` set.
std::optional<std::string> readWhole(const std::string& path, bool& missing) {
    missing = false;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        missing = true;
        return std::string();
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // EIO, EISDIR, ...
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// The file a write to `path` must replace: `path` itself, or the file its
// chain of symlinks ends at (which need not exist yet). Replacing the link
// would cut it from the user's own copy. None, with errno set, for a loop.
std::optional<std::string> linkTarget(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        std::string target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<size_t>(length) >= target.size()) continue;  // grew meanwhile: read it again
        target.resize(static_cast<size_t>(length));
        path = target.front() == '/' ? target : (fs::path(path).parent_path() / target).string();
    }
    errno = ELOOP;
    return std::nullopt;
}

// Renames without ever replacing a file at `to`; -1 with EEXIST when one is there.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // A file system without it: a second name, then the first one goes.
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str());
    if (errno == EEXIST) return -1;
    // Nor links (some FUSE and FAT mounts): checked, then renamed; the caller
    // holds the settings lock, so no save of ours comes in between.
    struct stat status {};
    if (::lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

// Moves an unreadable settings file aside under a name no earlier copy has;
// the name, or none with errno set.
std::optional<std::string> moveAside(const std::string& target) {
    for (int n = 1; n <= 1000; ++n) {
        const std::string aside = n == 1 ? target + ".unreadable" : target + "." + std::to_string(n) + ".unreadable";
        if (renameNoReplace(target, aside) == 0) return aside;
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

// An exclusive flock on "<file>.lock", held until the descriptor goes. Where
// no lock file can be had (a read-only folder) the caller goes on without
// one: its own write there fails and says why.
FileDescriptor lockSettings(const std::string& filePath) {
    const std::string lockPath = filePath + ".lock";
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) lock.reset(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!lock) return lock;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return FileDescriptor();
    }
    return lock;
}

// What the settings file holds now: its object (empty when there is no
// file), or why it cannot be read. A file that is not a JSON object is moved
// aside when `moveAsideMalformed` (the caller holds the settings lock), so that
// the next save cannot lose it; otherwise it reads as `malformed`.
struct Reading {
    nlohmann::json object = nlohmann::json::object();
    std::optional<UserDefaults::Problem> failure;
    bool malformed = false;
};

Reading readSettings(const std::string& filePath, bool moveAsideMalformed) {
    Reading reading;
    bool missing = false;
    const std::optional<std::string> text = readWhole(filePath, missing);
    if (!text) {
        reading.failure = UserDefaults::Problem{true, filePath, std::strerror(errno)};
        return reading;
    }
    if (missing) return reading;
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        reading.object = std::move(parsed);
        return reading;
    }
    if (!moveAsideMalformed) {
        reading.malformed = true;
        return reading;
    }
    const std::optional<std::string> target = linkTarget(filePath);
    const std::optional<std::string> aside = target ? moveAside(*target) : std::nullopt;
    if (!aside) {
        reading.failure = UserDefaults::Problem{
            true, filePath,
            std::string("it is not a settings file, and it cannot be moved aside: ") + std::strerror(errno)};
        return reading;
    }
    LogF("Settings file %s is not a JSON object; moved aside to %s", filePath.c_str(), aside->c_str());
    return reading;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(standardFilePath());
    return instance;
}

UserDefaults::UserDefaults(std::string filePath) : _filePath(std::move(filePath)) {
    Reading reading = readSettings(_filePath, false);
    if (reading.malformed) {
        // Moved aside under the lock: another process may be doing the same,
        // or may have saved good settings in its place meanwhile.
        FileDescriptor lock = lockSettings(_filePath);
        reading = readSettings(_filePath, true);
    }
    std::lock_guard guard(_mutex);
    if (reading.failure) {
        // Left as it is: what the user has there is not ours to replace.
        _detached = true;
        setProblemLocked(*reading.failure);
        return;
    }
    _stored = std::move(reading.object);
}

void UserDefaults::registerDefaults(const nlohmann::json& defaults) {
    if (!defaults.is_object()) return;
    std::lock_guard lock(_mutex);
    for (auto it = defaults.begin(); it != defaults.end(); ++it) _defaults[it.key()] = it.value();
}

std::optional<nlohmann::json> UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(_mutex);
    if (auto it = _stored.find(key); it != _stored.end()) return *it;
    if (auto it = _defaults.find(key); it != _defaults.end()) return *it;
    return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        return text == "YES" || text == "yes" || text == "true" || text == "1";
    }
    return false;
}

long long UserDefaults::integerForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_number()) return static_cast<long long>(value->get<double>());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_string()) return std::strtoll(value->get_ref<const std::string&>().c_str(), nullptr, 10);
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value) return 0;
    if (value->is_number()) return value->get<double>();
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_string()) return std::strtod(value->get_ref<const std::string&>().c_str(), nullptr);
    return 0;
}

std::string UserDefaults::stringForKey(const std::string& key) const {
    auto value = objectForKey(key);
    if (!value || !value->is_string()) return "";
    return value->get<std::string>();
}

bool UserDefaults::setObject(const std::string& key, const nlohmann::json& value) {
    std::lock_guard lock(_mutex);
    _stored[key] = value;
    _unsaved[key] = value;
    return saveLocked();
}

bool UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(_mutex);
    _stored.erase(key);
    _unsaved[key] = std::nullopt;
    return saveLocked();
}

std::optional<UserDefaults::Problem> UserDefaults::problem() const {
    std::lock_guard lock(_mutex);
    return _problem;
}

void UserDefaults::setProblemLocked(Problem problem) {
    // Logged when it is news, not at every change the user makes meanwhile.
    if (!_problem || _problem->cannotRead != problem.cannotRead || _problem->path != problem.path ||
        _problem->reason != problem.reason) {
        LogF("Cannot %s settings %s: %s", problem.cannotRead ? "read" : "save", problem.path.c_str(),
             problem.reason.c_str());
    }
    _problem = std::move(problem);
}

// Under the settings lock: reads the file as it is now, lays this store's
// changes over it, and writes the result to a temporary file in the target's
// folder, renamed over the target, so a reader or a crash sees either the old
// or the new settings, never half of them.
bool UserDefaults::saveLocked() {
    if (_detached) return false;  // the problem was told when the file could not be read
    std::error_code error;
    const fs::path settingsPath(_filePath);
    if (settingsPath.has_parent_path()) fs::create_directories(settingsPath.parent_path(), error);
    FileDescriptor lock = lockSettings(_filePath);

    const std::optional<std::string> target = linkTarget(_filePath);
    if (!target) {
        setProblemLocked({false, _filePath, std::strerror(errno)});
        return false;
    }
    Reading now = readSettings(_filePath, true);
    if (now.failure) {
        // Become unreadable since: left as it is, as at the start.
        setProblemLocked(*now.failure);
        return false;
    }
    nlohmann::json merged = std::move(now.object);
    for (const auto& [key, value] : _unsaved) {
        if (value)
            merged[key] = *value;
        else
            merged.erase(key);
    }
    // Texts are bytes here (a path need not be UTF-8); JSON must be UTF-8, so
    // an invalid sequence is written as U+FFFD instead of failing the save
    // (or, by default, throwing out of it). The value in memory stays as set.
    const std::string text = merged.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const fs::path targetPath(*target);
    if (targetPath.has_parent_path()) fs::create_directories(targetPath.parent_path(), error);
    std::string temporary = *target + ".XXXXXX";
    FileDescriptor file(::mkstemp(temporary.data()));
    if (!file) {
        const std::string folder = targetPath.has_parent_path() ? targetPath.parent_path().string() : ".";
        setProblemLocked({false, folder, std::strerror(errno)});
        return false;
    }
    int failure = 0;
    if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0) failure = errno;
    if (file.close() != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), target->c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        setProblemLocked({false, *target, std::strerror(failure)});
        return false;
    }
    // What the file holds now, other stores' changes with it.
    _stored = std::move(merged);
    _unsaved.clear();
    _problem.reset();
    return true;
}

}  // namespace platform
