// driver_settings.cpp - the driver's stored settings as the host mirrors them.
#include "driver_settings.h"

#include <cstring>

namespace rotunda::host::driver {

namespace {

// The driver's limits on load: the ticks per revolution travel in a 16-bit
// field (0 stands for 360), the debounce time in one byte of tens of
// milliseconds. Outside them it keeps what it had, the default.
constexpr long long kMaxTicksPerRev = 65535;
constexpr long long kMaxDebounceMs = 2559;

}  // namespace

const std::vector<SettingKey>& settingKeys() {
    static const std::vector<SettingKey> keys = {
        // The calibration's button leads to a new count that OK stores.
        {"NbTicksPerRev", SettingKey::Int, "360", {"ticksPerRev"}, {"pushButton"}},
        {"HomeAzimuth", SettingKey::Real, "0", {"homePosition"}, {}},
        {"ShutterOpenUpperOnly", SettingKey::Int, "0", {"openUpperShutterOnly"}, {}},
        {"ParkAzimuth", SettingKey::Real, "0", {"parkPosition"}, {}},
        {"ShutterCtrl", SettingKey::Int, "1", {"hasShutterCtrl"}, {}},
        {"RollOffRoof", SettingKey::Int, "0", {"isRoolOffRoof"}, {}},
        {"ShutterOperAnyAz", SettingKey::Int, "0", {"radioButtonShutterAnyAz", "radioButtonShutterPark"}, {}},
        // Stored by the debounce button once the controller took the time.
        {"DebounceTime", SettingKey::Int, "120", {}, {"comboBox", "pushButton_2"}},
        {"ParkedCharging", SettingKey::Int, "0", {"ParkedCharging"}, {}},
        {"PortName", SettingKey::Text, "/dev/ttyUSB0", {}, {}},
    };
    return keys;
}

const SettingKey* findSettingKey(std::string_view key) {
    for (const SettingKey& k : settingKeys()) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

bool LoadedSetting::storedAsApplied() const {
    return stored && state == Taken && setting && sameValue(*setting, *stored, applied);
}

bool sameValue(const SettingKey& key, const std::string& text, const std::string& other) {
    switch (key.type) {
        case SettingKey::Int: {
            const auto a = parseIniInt(text), b = parseIniInt(other);
            return a && b && *a == *b;
        }
        case SettingKey::Real: {
            const auto a = parseIniDouble(text), b = parseIniDouble(other);
            return a && b && std::memcmp(&*a, &*b, sizeof(double)) == 0;
        }
        case SettingKey::Text: return text == other;
    }
    return false;
}

LoadedSetting loadSetting(const SettingKey& key, const IniDocument& doc) {
    LoadedSetting s;
    s.setting = &key;
    s.stored = doc.get(kSection, key.key);
    s.applied = key.fallback;
    if (!s.stored) return s;
    const std::string fallback = key.fallback;
    auto unreadable = [&] {
        s.state = LoadedSetting::Unreadable;
        s.note = "unreadable: the default " + fallback + " applies";
    };
    auto refused = [&](const std::string& why) {
        s.state = LoadedSetting::Refused;
        s.note = "refused by the driver: " + why + "; " + fallback + " applies";
    };
    s.state = LoadedSetting::Taken;
    switch (key.type) {
        case SettingKey::Text: s.applied = *s.stored; break;
        case SettingKey::Real: {
            const auto v = parseIniDouble(*s.stored);
            if (!v) {
                unreadable();
                break;
            }
            s.applied = formatIniDouble(*v);
            if (std::strcmp(key.key, "ParkAzimuth") == 0 && *v == kNoParkPosition) s.note = "no park position";
            break;
        }
        case SettingKey::Int: {
            const auto v = parseIniInt(*s.stored);
            if (!v) {
                unreadable();
                break;
            }
            s.applied = std::to_string(*v);
            if (std::strcmp(key.key, "NbTicksPerRev") == 0) {
                if (*v < 0) {
                    refused("below 0");
                } else if (*v > kMaxTicksPerRev) {
                    refused("above " + std::to_string(kMaxTicksPerRev));
                } else if (*v == 0) {
                    s.applied = "360";
                    s.note = "0 stands for 360";
                }
            } else if (std::strcmp(key.key, "DebounceTime") == 0) {
                if (*v < 0) {
                    refused("below 0 ms");
                } else if (*v > kMaxDebounceMs) {
                    refused("above " + std::to_string(kMaxDebounceMs) + " ms");
                }
            }
            break;
        }
    }
    if (s.state != LoadedSetting::Taken) s.applied = fallback;
    return s;
}

std::vector<LoadedSetting> loadSettings(const IniDocument& doc) {
    std::vector<LoadedSetting> out;
    for (const SettingKey& k : settingKeys()) out.push_back(loadSetting(k, doc));
    return out;
}

std::vector<std::string> settingWarnings(const IniDocument& doc) {
    std::vector<std::string> out;
    for (const LoadedSetting& s : loadSettings(doc)) {
        if (s.state == LoadedSetting::Unreadable || s.state == LoadedSetting::Refused)
            out.push_back(std::string(s.setting->key) + " = " + *s.stored + ": " + s.note);
    }
    return out;
}

bool noParkPosition(const IniDocument& doc) {
    const SettingKey* park = findSettingKey("ParkAzimuth");
    const LoadedSetting s = loadSetting(*park, doc);
    const auto v = parseIniDouble(s.applied);
    return v && *v == kNoParkPosition;
}

const SettingKey* keyStoredFrom(std::string_view control) {
    for (const SettingKey& k : settingKeys()) {
        for (const char* c : k.controls) {
            if (control == c) return &k;
        }
    }
    return nullptr;
}

std::string storedText(std::string_view control, bool checkable, bool checked, double value) {
    const SettingKey* key = keyStoredFrom(control);
    if (!key) return {};
    if (key->type == SettingKey::Real) return formatIniDouble(value);
    if (checkable) {
        // "radioButtonShutterPark" is the inverse of the stored "any azimuth".
        const bool on = control == "radioButtonShutterPark" ? !checked : checked;
        return on ? "1" : "0";
    }
    return std::to_string(static_cast<long long>(value));
}

const char* enablingControl(std::string_view control) {
    // The driver's timer enables the shutter options while
    // "hasShutterCtrl" is checked.
    static const char* const shutterOptions[] = {"openUpperShutterOnly",    "isRoolOffRoof",          "groupBoxShutter",
                                                 "radioButtonShutterAnyAz", "radioButtonShutterPark", "ParkedCharging"};
    for (const char* c : shutterOptions) {
        if (control == c) return "hasShutterCtrl";
    }
    return nullptr;
}

}  // namespace rotunda::host::driver
