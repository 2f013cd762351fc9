// stored_options.cpp - the capability options from the settings file.
#include "dome/stored_options.h"

#include <sys/stat.h>

#include "host/driver_settings.h"

namespace rotunda::dome {

namespace {

// The text the driver applies for `key`: the stored one it takes, or its
// default.
std::string applied(const host::IniDocument& doc, const char* key) {
    // The key must be one that findSettingKey knows, since its result is dereferenced at once.
    return host::driver::loadSetting(*host::driver::findSettingKey(key), doc).applied;
}

int appliedInt(const host::IniDocument& doc, const char* key, int fallback) {
    return host::parseIniInt(applied(doc, key)).value_or(fallback);
}

}  // namespace

DomeOptions readDomeOptions(const host::IniDocument& doc) {
    DomeOptions o;
    // The stored number counts as a flag: 0 is off, and another value such as 1 or -1 is on.
    o.rollOffRoof = appliedInt(doc, profile::KeyRollOffRoof, profile::DefaultRollOffRoof) != 0;
    o.shutterControl = appliedInt(doc, profile::KeyShutterCtrl, profile::DefaultShutterCtrl) != 0;
    o.ticksPerRev = appliedInt(doc, profile::KeyTicksPerRev, profile::DefaultTicksPerRev);
    o.parkAzimuth =
        host::parseIniDouble(applied(doc, profile::KeyParkAzimuth)).value_or(profile::DefaultParkAzimuth);
    o.homeAzimuth =
        host::parseIniDouble(applied(doc, profile::KeyHomeAzimuth)).value_or(profile::DefaultHomeAzimuth);
    return o;
}

DomeOptions StoredOptions::get() {
    struct stat st {};
    const bool exists = ::stat(store_.path().c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // A missing file gives the default Stamp, equal to another default one, so a file that stays
    // absent is loaded once and not at each call.
    const Stamp now = exists ? Stamp{true, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec} : Stamp{};
    // The stamp was taken before the load. A file replaced between the two leaves the older stamp
    // behind, so the next call sees a difference and loads again.
    if (!valid_ || !(now == stamp_)) {
        options_ = readDomeOptions(store_.load());
        stamp_ = now;
        valid_ = true;
    }
    return options_;
}

}  // namespace rotunda::dome
