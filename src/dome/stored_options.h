// stored_options.h - the driver's stored settings that decide the dome's
// capabilities and how its azimuth is told, read as the driver takes them:
// the one reader of them for every front end.
//
// The values come from the settings file, never from the driver, so that a
// capability read never waits for a serial exchange. Each is what the
// driver applies when it loads (host/driver_settings.h): a key that is
// absent, unreadable or refused gives the driver's default
// (plugin/driver_profile.h), a count of 0 ticks stands for 360.
#pragma once

#include <mutex>
#include <sys/types.h>
#include <ctime>

#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"

namespace rotunda::dome {

struct DomeOptions {
    bool rollOffRoof = profile::DefaultRollOffRoof != 0;
    bool shutterControl = profile::DefaultShutterCtrl != 0;
    // Encoder ticks per revolution: azimuths are given to a tenth of a
    // tick (and never coarser than 0.01 degree).
    int ticksPerRev = profile::DefaultTicksPerRev;
    // The stored park azimuth; NoParkAzimuth means that no park position
    // is set.
    double parkAzimuth = profile::DefaultParkAzimuth;
    bool parkPositionSet() const { return parkAzimuth != profile::NoParkAzimuth; }
    // The stored home azimuth: where the dome stands after finding home.
    double homeAzimuth = profile::DefaultHomeAzimuth;
};

// The options as the driver takes them from these settings.
DomeOptions readDomeOptions(const host::IniDocument& doc);

// The options of a settings file, parsed again only when the file has
// changed (another inode after an atomic write, or another size or
// modification time), so that the many capability reads of a client cost a
// stat() each. Safe to call from any thread.
class StoredOptions {
public:
    // `store` must outlive this reader.
    explicit StoredOptions(const host::IniSettingsStore& store) : store_(store) {}

    DomeOptions get();

private:
    struct Stamp {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        time_t seconds = 0;
        long nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

    const host::IniSettingsStore& store_;
    std::mutex mutex_;
    bool valid_ = false;
    Stamp stamp_;
    DomeOptions options_;
};

}  // namespace rotunda::dome
