// The driver's stored options as the dome's capabilities take them: the one
// reader every front end uses, against the texts the driver takes, refuses
// or cannot read, and as it follows a settings file that changes.
#include "dome/stored_options.h"

#include <gtest/gtest.h>

#include <string>

#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"
#include "support/temp_folder.h"

namespace {

using rotunda::dome::DomeOptions;
using rotunda::dome::readDomeOptions;
using rotunda::dome::StoredOptions;
using rotunda::host::parseIni;
namespace profile = rotunda::profile;

TEST(StoredOptions, AsTheDriverTakesThem) {
    const struct {
        const char* file;
        bool rollOffRoof, shutterControl;
        int ticks;
        double park;
        bool parkSet;
    } cases[] = {
        // Nothing stored: the driver's defaults.
        {"", profile::DefaultRollOffRoof != 0, profile::DefaultShutterCtrl != 0, profile::DefaultTicksPerRev,
         profile::DefaultParkAzimuth, true},
        {"[RotundaII]\nRollOffRoof = 1\nShutterCtrl = 0\nNbTicksPerRev = 1234\nParkAzimuth = 212.5\n", true, false,
         1234, 212.5, true},
        // No park position.
        {"[RotundaII]\nParkAzimuth = -1\n", false, true, 360, -1.0, false},
        // A count of 0 stands for 360; counts the controller cannot carry
        // are refused and 360 applies.
        {"[RotundaII]\nNbTicksPerRev = 0\n", false, true, 360, 0.0, true},
        {"[RotundaII]\nNbTicksPerRev = 70000\n", false, true, 360, 0.0, true},
        {"[RotundaII]\nNbTicksPerRev = -5\n", false, true, 360, 0.0, true},
        {"[RotundaII]\nNbTicksPerRev = 65535\n", false, true, 65535, 0.0, true},
        // Texts the driver cannot read leave it its defaults.
        {"[RotundaII]\nRollOffRoof = yes\nShutterCtrl = off\nNbTicksPerRev = many\nParkAzimuth = north\n", false,
         true, 360, 0.0, true},
        {"[RotundaII]\nParkAzimuth = nan\n", false, true, 360, 0.0, true},
        // Another section's keys are not the driver's.
        {"[Park]\nParkAzimuth = -1\nRollOffRoof = 1\n", false, true, 360, 0.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const DomeOptions o = readDomeOptions(parseIni(c.file));
        EXPECT_EQ(o.rollOffRoof, c.rollOffRoof);
        EXPECT_EQ(o.shutterControl, c.shutterControl);
        EXPECT_EQ(o.ticksPerRev, c.ticks);
        EXPECT_DOUBLE_EQ(o.parkAzimuth, c.park);
        EXPECT_EQ(o.parkPositionSet(), c.parkSet);
    }
}

TEST(StoredOptions, FollowTheFileAsItChanges) {
    rotunda::test::TempFolder dir("options");
    const std::string path = dir.file("settings.ini");
    rotunda::host::IniSettingsStore store(path);
    StoredOptions stored(store);
    EXPECT_TRUE(stored.get().parkPositionSet()) << "no file: the defaults";

    rotunda::test::writeFile(path, "[RotundaII]\nParkAzimuth = -1\nNbTicksPerRev = 400\n");
    EXPECT_FALSE(stored.get().parkPositionSet());
    EXPECT_EQ(stored.get().ticksPerRev, 400);

    // Written as the store writes: another inode, read again.
    ASSERT_EQ(store.store(profile::Section, profile::KeyParkAzimuth, "90"), rotunda::host::IniSettingsStore::Ok);
    EXPECT_DOUBLE_EQ(stored.get().parkAzimuth, 90.0);
    EXPECT_EQ(stored.get().ticksPerRev, 400);
}

}  // namespace
