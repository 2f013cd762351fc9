// observatory_settings.h - the observatory's own settings for slaving the
// dome to a telescope, for the safety monitor and the client watchdog, and
// for what park and unpark do with the shutter. They live in the same
// settings file as the driver's, in sections of their own ("Slaving",
// "Safety", "Park"), never in the driver's "RotundaII" section, and are
// read and written through the host's INI store (so writes are atomic,
// with the ".bak" copy).
//
// Each value is read with its state: Default (the key is absent: the
// default applies), Stored (the file's text, read), or Unreadable (the
// file's text cannot be used: not a number, out of range, not an address;
// `why` says so). An unreadable value is never replaced by its default: a
// feature that needs it refuses to start and says why (problems()).
//
// The keys, their units, defaults and ranges are in observatoryKeys(), the
// one table the reader, `settings`, `set` and the README's table are made
// from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dome/device_address.h"
#include "host/ini_settings_store.h"

namespace rotunda::dome {

struct ObservatoryKey {
    const char* section;   // "Slaving"
    const char* key;       // "Tolerance"
    enum Type { Address, Real, Seconds, Flag } type;
    const char* unit;      // "degrees", "m", "s"; "" for addresses and flags
    const char* fallback;  // the default as text; "" for "none"
    double min = 0, max = 0;  // Real, Seconds: the range, inclusive
    const char* meaning;
};

inline constexpr const char* kSlavingSection = "Slaving";
inline constexpr const char* kSafetySection = "Safety";
inline constexpr const char* kParkSection = "Park";

const std::vector<ObservatoryKey>& observatoryKeys();
const ObservatoryKey* findObservatoryKey(std::string_view section, std::string_view key);
// Whether `section` is one of the observatory's own.
bool isObservatorySection(std::string_view section);

// One value as read.
template <class T>
struct ObservatoryValue {
    enum State { Default, Stored, Unreadable } state = Default;
    T value{};             // the default or the stored value; meaningless when Unreadable
    std::string text;      // the stored text (Stored, Unreadable)
    std::string why;       // Unreadable: "Slaving.Tolerance = abc: not a number"
    bool usable() const { return state != Unreadable; }
};

// The text of one key read as its type: the value, or why it cannot be
// (without the key's name).
struct KeyReading {
    bool present = false;
    bool readable = true;
    std::string text;
    std::string why;
    std::optional<DeviceAddress> address;  // Address
    double number = 0;                             // Real, Seconds, Flag (0 or 1)
};
KeyReading readKey(const ObservatoryKey& key, const host::IniDocument& doc);
// Whether `text` is a value the key takes; the reason when it is not.
std::optional<std::string> checkKeyText(const ObservatoryKey& key, std::string_view text);

// The numbers of the dome and the mount that slaving aims with, in metres
// (north, east, up from the dome's centre to the intersection of the
// mount's axes).
struct MountNumbers {
    double domeRadius = 0;
    double north = 0, east = 0, up = 0;
    double gemOffset = 0;  // optical axis from the polar axis along the declination axis; 0: not a GEM
};

struct SlavingSettings {
    ObservatoryValue<std::optional<DeviceAddress>> telescope;
    ObservatoryValue<double> tolerance;     // degrees
    ObservatoryValue<double> domeRadius;    // m; 0: not given
    // Degrees of azimuth at the horizon; shown, not used to aim (an
    // unreadable width keeps no follow from starting).
    ObservatoryValue<double> slitWidth;
    ObservatoryValue<double> mountNorth, mountEast, mountUp, gemOffset;  // m
    ObservatoryValue<std::optional<double>> latitude;  // degrees; none: the telescope's sitelatitude
    ObservatoryValue<double> pollInterval;  // s
    ObservatoryValue<double> giveUpAfter;   // s

    // The geometry, when every number of it is usable.
    std::optional<MountNumbers> mount() const;
    // Why slaving cannot start with these settings, one reason a line
    // (empty: it can): no telescope, any unreadable value, offsets without
    // a dome radius, a mount outside the dome.
    std::vector<std::string> problems() const;
};

struct SafetySettings {
    ObservatoryValue<std::optional<DeviceAddress>> monitor;
    ObservatoryValue<double> pollInterval;           // s
    ObservatoryValue<double> unsafeAfterUnreadable;  // s
    ObservatoryValue<bool> parkWhenUnsafe;
    ObservatoryValue<double> clientWatchdog;         // s; 0: off

    // Why the safety monitor cannot be watched (empty: it can, or none is
    // configured and nothing is unreadable).
    std::vector<std::string> monitorProblems() const;
    // Why the client watchdog cannot run.
    std::vector<std::string> watchdogProblems() const;
};

struct ParkSettings {
    ObservatoryValue<bool> closeOnPark;
    ObservatoryValue<bool> openOnUnpark;
    std::vector<std::string> problems() const;
};

struct ObservatorySettings {
    SlavingSettings slaving;
    SafetySettings safety;
    ParkSettings park;
};

ObservatorySettings readObservatorySettings(const host::IniDocument& doc);

// The keys for `set --help`, and as the README's table in Markdown.
std::string observatoryKeysText();
std::string markdownObservatoryTable();

}  // namespace rotunda::dome
