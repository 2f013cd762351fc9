// driver_settings.h - what the host knows of the dome driver's stored
// settings, in one place: the keys of section "RotundaII" with their types
// and defaults, how the driver takes each stored text when it loads (which
// texts it cannot read and which values it refuses, and what applies
// then), and which controls of its settings dialog change which key.
//
// The facts themselves are the driver's (plugin/driver_profile.h); here
// they meet the host's settings store, so that `settings` can say what applies, every command that
// runs the driver can warn about a value it refused, and a dialog's OK does
// not overwrite a stored text the driver could not use with the default it
// used instead. Tests hold them against the real plug-in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dialog_object.h"
#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"

namespace rotunda::host::driver {

inline constexpr const char* kSection = profile::Section;

// The park azimuth that means "no park position is set".
inline constexpr double kNoParkPosition = profile::NoParkAzimuth;

struct SettingKey {
    const char* key;
    enum Type { Int, Real, Text } type;
    const char* fallback;               // the driver's default, as it reads
    std::vector<const char*> controls;  // dialog controls whose state OK stores here
    std::vector<const char*> alsoBy;    // other controls whose use stores this key
};

// The driver's keys in the order it reads them, "PortName" last.
const std::vector<SettingKey>& settingKeys();
const SettingKey* findSettingKey(std::string_view key);

// How the driver takes one stored setting when it loads.
struct LoadedSetting {
    const SettingKey* setting = nullptr;
    std::optional<std::string> stored;  // the text in the file; nothing when absent
    enum State { Absent, Taken, Unreadable, Refused } state = Absent;
    std::string applied;  // what the driver uses, as text
    std::string note;     // why it differs from the stored text, in words
    // The stored text is present and the driver uses it as it stands.
    bool storedAsApplied() const;
};

LoadedSetting loadSetting(const SettingKey& key, const IniDocument& doc);
std::vector<LoadedSetting> loadSettings(const IniDocument& doc);

// Whether `text` reads as the same value as `other` for the key's type.
bool sameValue(const SettingKey& key, const std::string& text, const std::string& other);

// One line for each stored setting the driver cannot read or refuses, for
// a warning, e.g. "NbTicksPerRev = 70000: refused by the driver: above
// 65535; 360 applies".
std::vector<std::string> settingWarnings(const IniDocument& doc);

// Whether the driver loaded "no park position" from these settings.
bool noParkPosition(const IniDocument& doc);

// The key whose value OK takes from `control`, or null when OK stores
// nothing of it (the buttons, the debounce list).
const SettingKey* keyStoredFrom(std::string_view control);
// The text OK stores for a control in this state: checked, for check
// boxes and radio buttons; `value`, for numeric fields.
std::string storedText(std::string_view control, bool checkable, bool checked, double value);

// The control whose state enables `control` in the driver's dialog, or
// null when none does.
const char* enablingControl(std::string_view control);

// What the driver's settings dialog needs of its description: every
// control it works with, of a usable kind, and its one exclusive pair.
DialogRequirements settingsDialogRequirements();
// A dialog environment for the driver's settings dialog: its OK and Cancel
// buttons and its requirements set, the rest as DialogEnvironment has it.
std::shared_ptr<DialogEnvironment> dialogEnvironment();

}  // namespace rotunda::host::driver

namespace rotunda::host {

// The meaning of a result code in words: the driver's own codes as a host
// that always gives a serial port words them, then the dialog object's.
std::string resultMeaning(int code);

}  // namespace rotunda::host
