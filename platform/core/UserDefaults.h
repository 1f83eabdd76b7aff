#pragma once
// The user settings store: a JSON file under $XDG_CONFIG_HOME/pellovani/
// (~/.config/pellovani/settings.json), with registered defaults kept in memory
// and answering only where the user has set nothing. Saves are atomic
// (write to a temporary file, then rename). Thread-safe.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class UserDefaults {
public:
    // The process-wide store. Its file is $PELLOVANI_SETTINGS_FILE when set
    // (tests), else the XDG location above.
    static UserDefaults& standard();

    explicit UserDefaults(std::string filePath);

    // Merges the given object into the registered defaults (not saved).
    void registerDefaults(const nlohmann::json& defaults);

    // The stored value, else the registered default, else nullopt.
    std::optional<nlohmann::json> objectForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;           // false when absent or not convertible
    long long integerForKey(const std::string& key) const;   // 0 when absent
    double doubleForKey(const std::string& key) const;       // 0 when absent
    std::string stringForKey(const std::string& key) const;  // "" when absent or not text

    // Stores the value and saves the file; returns false when the save failed.
    bool setObject(const std::string& key, const nlohmann::json& value);
    bool removeObject(const std::string& key);

    const std::string& filePath() const { return _filePath; }

private:
    bool saveLocked() const;
    std::string _filePath;
    mutable std::mutex _mutex;  // guards _stored and _defaults
    nlohmann::json _stored = nlohmann::json::object();
    nlohmann::json _defaults = nlohmann::json::object();
};

}  // namespace platform
