// driver_settings.cpp - the driver's stored settings as the host mirrors them.
#include "host/driver_settings.h"

#include <cstring>

namespace rotunda::host::driver {

// Builds one table of the driver's setting keys from the plug-in's profile and uses it to work out
// what the driver applies for a stored text and what its dialog stores for a control. The table is
// made on the first call and never changes, so the pointers the lookups return stay valid while
// the program runs. loadSetting is the centre: settingWarnings and noParkPosition judge its
// result, and LoadedSetting::storedAsApplied compares that result with the file through sameValue.
const std::vector<SettingKey>& settingKeys() {
    static const std::vector<SettingKey> keys = [] {
        std::vector<SettingKey> out;
        for (const profile::Setting& s : profile::Settings) {
            // The cast carries the number over unchecked, so Int, Real and Text must keep the
            // values the profile gives its own types.
            SettingKey k{s.key, static_cast<SettingKey::Type>(s.type), s.fallback, {}, {}};
            // Null entries are unused slots of the profile's lists; dropping them lets later code
            // compare each name without a null test.
            for (const char* c : s.controls)
                if (c) k.controls.push_back(c);
            for (const char* c : s.alsoBy)
                if (c) k.alsoBy.push_back(c);
            out.push_back(std::move(k));
        }
        return out;
    }();
    return keys;
}

const SettingKey* findSettingKey(std::string_view key) {
    for (const SettingKey& k : settingKeys()) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

// Taken alone is not enough: the driver can accept a text and still use another value. The
// comparison is by value, so a different spelling of the same number counts as applied. An absent
// setting gives false.
bool LoadedSetting::storedAsApplied() const {
    return stored && state == Taken && setting && sameValue(*setting, *stored, applied);
}

bool sameValue(const SettingKey& key, const std::string& text, const std::string& other) {
    switch (key.type) {
        case SettingKey::Int: {
            // Both texts must parse: two identical unreadable texts are not the same value here.
            const auto a = parseIniInt(text), b = parseIniInt(other);
            return a && b && *a == *b;
        }
        case SettingKey::Real: {
            const auto a = parseIniDouble(text), b = parseIniDouble(other);
            // Compares bits rather than using ==, so 0.0 and -0.0 count as different, while a NaN
            // equals a NaN with the same bits.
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
    // An absent key returns with this default and the state still Absent, which keeps it out of
    // the warnings.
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
    // Assumes success; the two lambdas above replace the state when the text cannot be read or the
    // value is refused.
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
            // Only the note is used here, so a real number that parses stays Taken whatever
            // takeReal remarks.
            s.note = profile::takeReal(*profile::findSetting(key.key), *v).note;
            break;
        }
        case SettingKey::Int: {
            const auto v = parseIniInt(*s.stored);
            if (!v) {
                unreadable();
                break;
            }
            s.applied = std::to_string(*v);
            const profile::Taking t = profile::takeInt(*profile::findSetting(key.key), *v);
            // With the header's example, "70000" parses and becomes s.applied, the refusal then
            // changes the state, and the check after the switch puts "360" back.
            if (t.refused) {
                refused(t.why);
            } else {
                // A non-empty t.applied means the driver accepts the number but works with
                // another. The state stays Taken, and storedAsApplied turns false if the two
                // values differ.
                if (!t.applied.empty()) s.applied = t.applied;
                s.note = t.note;
            }
            break;
        }
    }
    // Both failure paths meet here, so s.applied never keeps a value the driver did not take.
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
        // These two states arise only when a text was stored, so *s.stored is valid below. A Taken
        // setting gives no line even when it has a note.
        if (s.state == LoadedSetting::Unreadable || s.state == LoadedSetting::Refused)
            out.push_back(std::string(s.setting->key) + " = " + *s.stored + ": " + s.note);
    }
    return out;
}

bool noParkPosition(const IniDocument& doc) {
    const SettingKey* park = findSettingKey(profile::KeyParkAzimuth);
    // Judges the applied text, not the stored one, so an absent or unreadable park azimuth is
    // decided by its default. The key must be in the profile's table, as the pointer is used
    // unchecked.
    const LoadedSetting s = loadSetting(*park, doc);
    const auto v = parseIniDouble(s.applied);
    return v && *v == kNoParkPosition;
}

const SettingKey* keyStoredFrom(std::string_view control) {
    for (const SettingKey& k : settingKeys()) {
        // Looks only at the controls whose state is stored, not at alsoBy, whose controls affect a
        // key without supplying its text.
        for (const char* c : k.controls) {
            if (control == c) return &k;
        }
    }
    return nullptr;
}

std::string storedText(std::string_view control, bool checkable, bool checked, double value) {
    const SettingKey* key = keyStoredFrom(control);
    // An empty result means that OK stores nothing for this control.
    if (!key) return {};
    if (key->type == SettingKey::Real) return formatIniDouble(value);
    if (checkable) {
        // Some controls state the opposite of their key: a checked one that is stored inverted
        // gives "0".
        const bool on = profile::storedInverted(control) ? !checked : checked;
        return on ? "1" : "0";
    }
    // The cast drops the fraction toward zero, so 12.9 is stored as "12".
    return std::to_string(static_cast<long long>(value));
}

const char* enablingControl(std::string_view control) { return profile::enablingControl(control); }

DialogRequirements settingsDialogRequirements() {
    DialogRequirements r;
    for (const profile::RequiredControl& c : profile::RequiredControls) {
        ControlNeed need;
        need.name = c.name;
        switch (c.kind) {
            case profile::ControlKind::Any: need.kind = ControlNeed::Any; break;
            case profile::ControlKind::Checkable: need.kind = ControlNeed::Checkable; break;
            case profile::ControlKind::Button: need.kind = ControlNeed::Button; break;
            case profile::ControlKind::List: need.kind = ControlNeed::List; break;
            case profile::ControlKind::Number: need.kind = ControlNeed::Number; break;
        }
        r.controls.push_back(std::move(need));
    }
    r.exclusivePairs.emplace_back(profile::ExclusivePair[0], profile::ExclusivePair[1]);
    return r;
}

std::shared_ptr<DialogEnvironment> dialogEnvironment() {
    auto env = std::make_shared<DialogEnvironment>();
    env->acceptButton = profile::CtlOK;
    env->rejectButton = profile::CtlCancel;
    // Each call gives a fresh environment; the timer period and the UI folder are left for the
    // runtime to fill in.
    env->required = settingsDialogRequirements();
    return env;
}

}  // namespace rotunda::host::driver

namespace rotunda::host {

// The driver's meaning wins when a number is known to both, so a dialog code is worded below only
// if resultBrief has nothing for it.
std::string resultMeaning(int code) {
    // The driver's own codes in its words; then the host's dialog object's.
    if (const char* meaning = profile::resultBrief(code)) return meaning;
    switch (code) {
        case DialogObject::UiMissing: return "the dialog description file could not be read";
        case DialogObject::UiMalformed: return "the dialog description is not a valid UI description";
        case DialogObject::UiIncomplete: return "the dialog description lacks a control the driver needs";
        case DialogObject::NotLoaded: return "the dialog was run without a loaded description";
        case DialogObject::NoRunner: return "nobody was there to run the dialog";
        case DialogObject::NotStored: return "the settings could not be written to the settings file";
        default: return "unknown result code";
    }
}

}  // namespace rotunda::host
