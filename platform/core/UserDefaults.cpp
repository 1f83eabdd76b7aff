#include "platform/core/UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/FileDescriptor.h"
#include "platform/core/Log.h"

namespace platform {
namespace {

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

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults instance(standardFilePath());
    return instance;
}

UserDefaults::UserDefaults(std::string filePath) : _filePath(std::move(filePath)) {
    std::ifstream in(_filePath, std::ios::binary);
    if (!in) return;  // nothing stored yet
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto parsed = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
        _stored = std::move(parsed);
        return;
    }
    // Keep the unreadable file for the user instead of overwriting it on the next save.
    std::string aside = _filePath + ".unreadable";
    std::error_code error;
    std::filesystem::rename(_filePath, aside, error);
    LogF("Settings file %s is not a JSON object; moved aside to %s", _filePath.c_str(), aside.c_str());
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
    return saveLocked();
}

bool UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(_mutex);
    _stored.erase(key);
    return saveLocked();
}

// Writes a temporary file beside the target and renames it over the target, so
// a reader or a crash sees either the old or the new settings, never half of them.
bool UserDefaults::saveLocked() const {
    // Texts are bytes here (a path need not be UTF-8); JSON must be UTF-8, so
    // an invalid sequence is written as U+FFFD instead of failing the save
    // (or, by default, throwing out of it). The value in memory stays as set.
    const std::string text = _stored.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::filesystem::path target(_filePath);
    std::error_code error;
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
    std::string temporary = _filePath + ".XXXXXX";
    platform::FileDescriptor file(::mkstemp(temporary.data()));
    if (!file) {
        LogF("Cannot save settings to %s: %s", _filePath.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = writeAll(file.get(), text) && ::fsync(file.get()) == 0;
    ok = (file.close() == 0) && ok;
    if (ok && ::rename(temporary.c_str(), _filePath.c_str()) != 0) ok = false;
    if (!ok) {
        LogF("Cannot save settings to %s: %s", _filePath.c_str(), std::strerror(errno));
        ::unlink(temporary.c_str());
    }
    return ok;
}

}  // namespace platform
