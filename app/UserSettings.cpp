/*
 * Reads each stored preference through its typed accessor: a missing or wrongly typed value gives
 * the default, a number is rounded and clamped to its range, and UserSettings::read gathers all of
 * them into one snapshot.
 */
#include "app/UserSettings.h"

#include <algorithm>
#include <cmath>

#include "app/AppEnvironment.h"

bool BooleanSetting::read(const platform::UserDefaults& store) const {
    const auto value = store.objectForKey(key);
    return value && value->is_boolean() ? value->get<bool>() : defaultValue;
}

int WholeNumberSetting::read(const platform::UserDefaults& store) const {
    const auto value = store.objectForKey(key);
    if (!value || !value->is_number()) return defaultValue;
    // Clamped as a double first: a huge number must not overflow the int.
    const double number = std::round(value->get<double>());
    // NaN or infinity reads as the default; otherwise, for SlideDuration, 2.5 rounds to 3 and 1e12
    // clamps to 60.
    if (!std::isfinite(number)) return defaultValue;
    return static_cast<int>(std::clamp(number, static_cast<double>(minimum), static_cast<double>(maximum)));
}

std::string settings::lastExportDirectory(const platform::UserDefaults& store) {
    const auto value = store.objectForKey("LastExportDirectory");
    // An empty text falls back like a missing one.
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
    return userMoviesDirectory();
}

// Each field is read once, so later changes to the store do not reach this snapshot.
UserSettings UserSettings::read(const platform::UserDefaults& store) {
    UserSettings snapshot;
    snapshot.slideDuration = settings::slideDuration.read(store);
    snapshot.zoomOnFaces = settings::zoomOnFaces.read(store);
    snapshot.playMusic = settings::playMusic.read(store);
    snapshot.showExportedInFinder = settings::showExportedInFinder.read(store);
    snapshot.openExportedInPlayer = settings::openExportedInPlayer.read(store);
    return snapshot;
}
