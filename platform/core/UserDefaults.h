#pragma once
// The user settings store: a JSON file under $XDG_CONFIG_HOME/pellovani/
// (~/.config/pellovani/settings.json), with registered defaults kept in memory
// and answering only where the user has set nothing. Thread-safe.
//
// The file is the user's, so no save loses what is in it:
// - A save writes only the keys this store changed (a removal counts), over
//   what is in the file at that moment, under a lock (flock on
//   "settings.json.lock" beside it): two windows or two processes on one file
//   keep each other's changes.
// - Saves are atomic: a temporary file in the folder of the file written, then
//   renamed over it. A settings file that is a symlink is written through to
//   its target, and stays a link.
// - A file that is not a JSON object is moved aside under a name of its own
//   ("settings.json.unreadable", then "settings.json.2.unreadable", ...), never
//   over an earlier copy.
// - A file that cannot be read (its permissions, an I/O error) is left as it
//   is: the store keeps its changes in memory for the session and never
//   writes the file.
// problem() says what keeps the settings from being read or saved.
#include <map>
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

    // Stores the value and saves the file; returns false when the save failed
    // (or the file is not written at all, see above): the value is answered
    // all the same, and the next save tries it again.
    bool setObject(const std::string& key, const nlohmann::json& value);
    bool removeObject(const std::string& key);

    // What keeps the settings from being read or saved.
    struct Problem {
        // The file could not be read: it is left as it is and never written
        // this session. Otherwise the last save failed.
        bool cannotRead = false;
        std::string path;    // the file (or, for a save, the folder) concerned
        std::string reason;  // the system's words (strerror) or ours
    };
    // None while the file reads and saves.
    std::optional<Problem> problem() const;

    const std::string& filePath() const { return _filePath; }

private:
    bool saveLocked();
    void setProblemLocked(Problem problem);
    std::string _filePath;
    mutable std::mutex _mutex;  // guards the fields below
    nlohmann::json _stored = nlohmann::json::object();
    nlohmann::json _defaults = nlohmann::json::object();
    // The keys this store changed and has not saved yet: the value set, or
    // none for a removal.
    std::map<std::string, std::optional<nlohmann::json>> _unsaved;
    bool _detached = false;  // the file could not be read: it is never written
    std::optional<Problem> _problem;
};

}  // namespace platform
