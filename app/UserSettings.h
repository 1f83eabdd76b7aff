#pragma once
// The user's preferences as the application reads them. The settings file is
// the user's to edit, so every key is read through one accessor that knows its
// type, its default and the range Preferences offers: a value of another type
// reads as the default, a number out of range as the nearer end of the range.
// What Preferences shows is therefore exactly what a run uses.
//
// A run reads them once, as a UserSettings snapshot taken when it starts;
// whatever Preferences changes meanwhile applies to the next run.
#include <string>

#include "platform/core/UserDefaults.h"

// A yes/no preference.
struct BooleanSetting {
    const char* key;
    bool defaultValue;
    bool read(const platform::UserDefaults& store = platform::UserDefaults::standard()) const;
};

// A whole-number preference with the range its control offers.
struct WholeNumberSetting {
    const char* key;
    int defaultValue;
    int minimum;
    int maximum;
    // Any number counts, rounded to a whole one, then kept within the range.
    int read(const platform::UserDefaults& store = platform::UserDefaults::standard()) const;
};

namespace settings {

// Seconds each picture is shown. Two leaves a moment of the picture alone
// between the one-second cross-fades on either side of it; every slide is
// drawn over the blank video, which lasts sixty.
inline constexpr WholeNumberSetting slideDuration{"SlideDuration", 8, 2, 60};
// Aim the motion at the faces found in a picture.
inline constexpr BooleanSetting zoomOnFaces{"ZoomOnFaces", true};
// Music under the movie, or silence.
inline constexpr BooleanSetting playMusic{"PlayMusic", true};
// After an export: select the movie in the file manager.
inline constexpr BooleanSetting showExportedInFinder{"ShowExportedInFinder", true};
// After an export: open the movie in the default player.
inline constexpr BooleanSetting openExportedInPlayer{"OpenExportedInPlayer", false};

// The folder the save panel starts in: the text stored under
// "LastExportDirectory", else (nothing stored, empty, or not a text) the
// user's movies folder.
std::string lastExportDirectory(const platform::UserDefaults& store = platform::UserDefaults::standard());

}  // namespace settings

// The preferences a run uses, read once when it starts.
struct UserSettings {
    int slideDuration = settings::slideDuration.defaultValue;
    bool zoomOnFaces = settings::zoomOnFaces.defaultValue;
    bool playMusic = settings::playMusic.defaultValue;
    bool showExportedInFinder = settings::showExportedInFinder.defaultValue;
    bool openExportedInPlayer = settings::openExportedInPlayer.defaultValue;

    static UserSettings read(const platform::UserDefaults& store = platform::UserDefaults::standard());
};
