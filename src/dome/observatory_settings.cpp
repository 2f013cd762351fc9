// observatory_settings.cpp - the table of the observatory's own settings
// and their reader.
#include "dome/observatory_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace rotunda::dome {

using host::formatIniDouble;
using host::IniDocument;
using host::parseIniDouble;

namespace {

// tolower() is defined only for EOF and values an unsigned char can hold, so a byte above 127 goes
// through the cast first; as a plain char it could be negative.
std::string lowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Closes in from both ends. The second loop stops at b, so a text of nothing but spaces ends with
// b == e and gives an empty string.
std::string trimText(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string number(double v) { return formatIniDouble(v); }

}  // namespace

// Built on the first call and not changed afterwards, so the pointers findObservatoryKey() hands
// out stay valid. A default is kept as text because readKey() sends it through the same check as
// the file's text: it must parse and lie within its own row's range, or an absent key would read
// as Unreadable.
const std::vector<ObservatoryKey>& observatoryKeys() {
    using K = ObservatoryKey;
    static const std::vector<ObservatoryKey> keys = {
        {kSlavingSection, "Telescope", K::Address, "", "", 0, 0,
         "the Alpaca telescope the dome follows, host:port/N; none: slaving is not offered"},
        {kSlavingSection, "Tolerance", K::Real, "degrees", "2", 0.1, 45,
         "the dome turns only when the slit is off the telescope's line of sight by more than this"},
        {kSlavingSection, "DomeRadius", K::Real, "m", "0", 0, 100,
         "the dome's radius; needed (above 0) when any mount offset is not 0"},
        {kSlavingSection, "SlitWidth", K::Real, "degrees", "30", 1, 120,
         "the slit's width in degrees of azimuth, seen from the dome's centre at the horizon (a slit a quarter of "
         "the dome's diameter wide spans about 30); the live page draws the slit so wide"},
        {kSlavingSection, "MountNorth", K::Real, "m", "0", -100, 100,
         "the mount's axes' intersection north of the dome's centre (south: negative)"},
        {kSlavingSection, "MountEast", K::Real, "m", "0", -100, 100,
         "the mount's axes' intersection east of the dome's centre (west: negative)"},
        {kSlavingSection, "MountUp", K::Real, "m", "0", -100, 100,
         "the mount's axes' intersection above the dome's centre (below: negative)"},
        {kSlavingSection, "GemOffset", K::Real, "m", "0", 0, 10,
         "German equatorial mount: the optical axis's distance from the polar axis along the declination axis; 0 "
         "for other mounts"},
        {kSlavingSection, "Latitude", K::Real, "degrees", "", -90, 90,
         "the site's latitude (north positive); none: the telescope's sitelatitude"},
        {kSlavingSection, "PollInterval", K::Seconds, "s", "1", 0.2, 60, "how often the telescope is read"},
        {kSlavingSection, "GiveUpAfter", K::Seconds, "s", "10", 1, 3600,
         "slaving ends, with its reason, when the telescope cannot be read for this long"},
        {kSafetySection, "Monitor", K::Address, "", "", 0, 0,
         "the Alpaca safety monitor, host:port/N; none: no monitor is watched"},
        {kSafetySection, "PollInterval", K::Seconds, "s", "5", 0.5, 300, "how often issafe is read"},
        {kSafetySection, "UnsafeAfterUnreadable", K::Seconds, "s", "60", 1, 86400,
         "a monitor that cannot be read for this long counts as unsafe"},
        {kSafetySection, "ParkWhenUnsafe", K::Flag, "", "0", 0, 1,
         "1: park the dome too when it turns unsafe (the shutter is closed in any case)"},
        {kSafetySection, "ClientWatchdog", K::Seconds, "s", "0", 0, 86400,
         "with the shutter open and no request from any client for this long, the shutter is closed; 0: off"},
        {kParkSection, "CloseOnPark", K::Flag, "", "0", 0, 1,
         "1: close the shutter once the dome has reached its park position"},
        {kParkSection, "OpenOnUnpark", K::Flag, "", "0", 0, 1,
         "1: open the shutter once unpark has completed (refused while the monitor says unsafe)"},
    };
    return keys;
}

// Both names must match exactly, upper and lower case included. The section is needed because
// PollInterval stands in both Slaving and Safety, with different ranges. An unknown name gives
// nullptr.
const ObservatoryKey* findObservatoryKey(std::string_view section, std::string_view key) {
    for (const ObservatoryKey& k : observatoryKeys())
        if (section == k.section && key == k.key) return &k;
    return nullptr;
}

bool isObservatorySection(std::string_view section) {
    return section == kSlavingSection || section == kSafetySection || section == kParkSection;
}

std::optional<std::string> checkKeyText(const ObservatoryKey& key, std::string_view input) {
    const std::string text = trimText(input);
    switch (key.type) {
    case ObservatoryKey::Address: {
        if (text.empty()) return std::nullopt;  // none
        const auto parsed = parseDeviceAddress(text);
        if (!parsed.address) return parsed.error;
        return std::nullopt;
    }
    case ObservatoryKey::Flag: {
        const std::string l = lowerText(text);
        if (l == "0" || l == "1" || l == "true" || l == "false" || l == "on" || l == "off") return std::nullopt;
        return "not 0 or 1";
    }
    case ObservatoryKey::Real:
    case ObservatoryKey::Seconds: {
        // Only a key whose default is empty may be left blank, which among the numbers is
        // Latitude. A blank Tolerance goes on to the parser instead of quietly meaning its default
        // of 2.
        if (text.empty() && *key.fallback == '\0') return std::nullopt;  // none
        const auto v = parseIniDouble(text);
        if (!v) return "not a number";
        if (*v < key.min || *v > key.max)
            return "out of range: " + number(key.min) + " to " + number(key.max) +
                   (*key.unit ? std::string(" ") + key.unit : std::string());
        return std::nullopt;
    }
    }
    return std::nullopt;
}

// Checks the text first and converts it second, so the conversions below need no error path of
// their own. When the check fails, number and address keep their initial values, and a caller must
// look at readable before using them.
KeyReading readKey(const ObservatoryKey& key, const IniDocument& doc) {
    KeyReading r;
    const auto stored = doc.get(key.section, key.key);
    r.present = stored.has_value();
    // The default stands in only for a key that is not in the file. A text that is there but
    // unusable, such as Tolerance = abc, stays as it is and is refused below.
    r.text = stored.value_or(key.fallback);
    if (const auto why = checkKeyText(key, r.text)) {
        r.readable = false;
        r.why = std::string(key.section) + "." + key.key + " = " + r.text + ": " + *why;
        return r;
    }
    const std::string text = trimText(r.text);
    switch (key.type) {
    case ObservatoryKey::Address:
        if (!text.empty()) r.address = parseDeviceAddress(text).address;
        break;
    case ObservatoryKey::Flag: {
        const std::string l = lowerText(text);
        r.number = (l == "1" || l == "true" || l == "on") ? 1 : 0;
        break;
    }
    default:
        // NaN marks none, since 0 is a real latitude, the equator. The 0 in value_or() is not
        // reached: the same text has already been parsed by the check.
        r.number = text.empty() ? std::nan("") : parseIniDouble(text).value_or(0);
        break;
    }
    return r;
}

namespace {

// The shared path of the typed readers below. The name must have a row in observatoryKeys(),
// because the pointer is used without a test; renaming a key there means renaming it in
// readObservatorySettings() too. Convert is called only for a readable text, so an unreadable
// value stays at T{}.
template <class T, class Convert>
ObservatoryValue<T> take(const IniDocument& doc, const char* section, const char* keyName, Convert convert) {
    const ObservatoryKey* key = findObservatoryKey(section, keyName);
    const KeyReading r = readKey(*key, doc);
    ObservatoryValue<T> v;
    v.text = r.present ? r.text : std::string();
    if (!r.readable) {
        v.state = ObservatoryValue<T>::Unreadable;
        v.why = r.why;
        return v;
    }
    v.state = r.present ? ObservatoryValue<T>::Stored : ObservatoryValue<T>::Default;
    v.value = convert(r);
    return v;
}

// For number keys that have a default. Latitude, which can be none, is read with a conversion of
// its own, since here its NaN would come through as the value.
ObservatoryValue<double> real(const IniDocument& doc, const char* section, const char* key) {
    return take<double>(doc, section, key, [](const KeyReading& r) { return r.number; });
}

ObservatoryValue<bool> flag(const IniDocument& doc, const char* section, const char* key) {
    return take<bool>(doc, section, key, [](const KeyReading& r) { return r.number != 0; });
}

// Two layers: the outer state says whether the text could be read, the inner optional whether an
// address was given. No telescope at all is therefore a usable value that holds nothing.
ObservatoryValue<std::optional<DeviceAddress>> address(const IniDocument& doc, const char* section,
                                                                const char* key) {
    return take<std::optional<DeviceAddress>>(doc, section, key,
                                                       [](const KeyReading& r) { return r.address; });
}

template <class T>
void addUnreadable(std::vector<std::string>& out, const ObservatoryValue<T>& v) {
    if (!v.usable()) out.push_back(v.why);
}

}  // namespace

// The braces fill MountNumbers by position, so their order must follow its fields: radius, north,
// east, up, gemOffset. The loop tests the same five; a number added to one belongs in the other.
std::optional<MountNumbers> SlavingSettings::mount() const {
    for (const auto* v : {&domeRadius, &mountNorth, &mountEast, &mountUp, &gemOffset})
        if (!v->usable()) return std::nullopt;
    return MountNumbers{domeRadius.value, mountNorth.value, mountEast.value, mountUp.value, gemOffset.value};
}

std::vector<std::string> SlavingSettings::problems() const {
    std::vector<std::string> out;
    // A missing and an unreadable telescope are told apart, so at most one of these two lines adds
    // a reason. Both reasons contain Slaving.Telescope, and slavingSetup() finds them by that text
    // when a telescope is given from outside; rewording must keep it.
    if (telescope.usable() && !telescope.value) out.push_back("no telescope is set (Slaving.Telescope)");
    addUnreadable(out, telescope);
    for (const auto* v : {&tolerance, &domeRadius, &mountNorth, &mountEast, &mountUp, &gemOffset, &pollInterval,
                          &giveUpAfter})
        addUnreadable(out, *v);
    addUnreadable(out, latitude);
    if (const auto m = mount()) {
        // The most the offsets can add up to: the straight distance to the axes' intersection plus
        // the whole GEM offset, whichever way it points. North 0.3, east 0, up 0.4 and a GEM
        // offset of 0.2 give 0.5 + 0.2 = 0.7 m, which fits a radius of 2 but not one of 0.6.
        const double reach = std::sqrt(m->north * m->north + m->east * m->east + m->up * m->up) + std::fabs(m->gemOffset);
        // With every offset at 0 the radius does not matter, so the defaults pass, radius 0
        // included. The second branch tests reach > 0 for the same reason, since 0 >= 0 would
        // report them.
        if (reach > 0 && m->domeRadius <= 0)
            out.push_back("the mount offsets are set but Slaving.DomeRadius is not (it must be above 0)");
        else if (reach > 0 && reach >= m->domeRadius)
            out.push_back("the mount's offsets (" + number(reach) + " m from the centre) put it outside the dome (radius " +
                          number(m->domeRadius) + " m)");
    }
    return out;
}

std::vector<std::string> SafetySettings::monitorProblems() const {
    std::vector<std::string> out;
    addUnreadable(out, monitor);
    addUnreadable(out, pollInterval);
    addUnreadable(out, unsafeAfterUnreadable);
    addUnreadable(out, parkWhenUnsafe);
    return out;
}

std::vector<std::string> SafetySettings::watchdogProblems() const {
    std::vector<std::string> out;
    addUnreadable(out, clientWatchdog);
    return out;
}

std::vector<std::string> ParkSettings::problems() const {
    std::vector<std::string> out;
    addUnreadable(out, closeOnPark);
    addUnreadable(out, openOnUnpark);
    return out;
}

ObservatorySettings readObservatorySettings(const IniDocument& doc) {
    ObservatorySettings s;
    const char* sl = kSlavingSection;
    s.slaving.telescope = address(doc, sl, "Telescope");
    s.slaving.tolerance = real(doc, sl, "Tolerance");
    s.slaving.domeRadius = real(doc, sl, "DomeRadius");
    s.slaving.slitWidth = real(doc, sl, "SlitWidth");
    s.slaving.mountNorth = real(doc, sl, "MountNorth");
    s.slaving.mountEast = real(doc, sl, "MountEast");
    s.slaving.mountUp = real(doc, sl, "MountUp");
    s.slaving.gemOffset = real(doc, sl, "GemOffset");
    // Turns the NaN of readKey() back into an empty optional: an absent key gives none, while a
    // stored 0 gives latitude 0.
    s.slaving.latitude = take<std::optional<double>>(doc, sl, "Latitude", [](const KeyReading& r) {
        return std::isnan(r.number) ? std::nullopt : std::optional<double>(r.number);
    });
    s.slaving.pollInterval = real(doc, sl, "PollInterval");
    s.slaving.giveUpAfter = real(doc, sl, "GiveUpAfter");
    const char* sa = kSafetySection;
    s.safety.monitor = address(doc, sa, "Monitor");
    s.safety.pollInterval = real(doc, sa, "PollInterval");
    s.safety.unsafeAfterUnreadable = real(doc, sa, "UnsafeAfterUnreadable");
    s.safety.parkWhenUnsafe = flag(doc, sa, "ParkWhenUnsafe");
    s.safety.clientWatchdog = real(doc, sa, "ClientWatchdog");
    s.park.closeOnPark = flag(doc, kParkSection, "CloseOnPark");
    s.park.openOnUnpark = flag(doc, kParkSection, "OpenOnUnpark");
    return s;
}

namespace {

// The "(off)" holds because each Flag row's default is 0; a flag that is on by default would need
// its own wording.
std::string defaultText(const ObservatoryKey& k) {
    if (*k.fallback == '\0') return "none";
    if (k.type == ObservatoryKey::Flag) return std::string(k.fallback) + " (off)";
    return std::string(k.fallback) + (*k.unit ? std::string(" ") + k.unit : std::string());
}

std::string takesText(const ObservatoryKey& k) {
    switch (k.type) {
    case ObservatoryKey::Address: return "host:port/N";
    case ObservatoryKey::Flag: return "0 or 1";
    default: return number(k.min) + " to " + number(k.max) + " " + k.unit;
    }
}

}  // namespace

std::string observatoryKeysText() {
    std::string s = "The settings (section.key: takes; default - meaning):\n";
    for (const ObservatoryKey& k : observatoryKeys())
        s += std::string("  ") + k.section + "." + k.key + ": " + takesText(k) + "; " + defaultText(k) + " - " +
             k.meaning + "\n";
    return s;
}

// The meanings go into the cells as they are, so a vertical bar in one would split its row into an
// extra column.
std::string markdownObservatoryTable() {
    std::string s = "| Section | Key | Takes | Default | Meaning |\n|---|---|---|---|---|\n";
    for (const ObservatoryKey& k : observatoryKeys())
        s += std::string("| `") + k.section + "` | `" + k.key + "` | " + takesText(k) + " | " + defaultText(k) + " | " +
             k.meaning + " |\n";
    return s;
}

}  // namespace rotunda::dome
