// The settings dialog: obtaining and giving back the dialog object, filling
// the controls, the lock around the modal run, reading back after OK,
// applying to the controller and storing.
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

namespace {

using Rig = fakes::DriverRig<HxDome>;
using fakes::ScriptedDialog;

// Opens the dialog and returns the calls made before the modal run.
std::vector<std::string> fillCalls(Rig& rig) {
    // Stays 0 if the modal run is not reached; the returned list is then empty and a comparison
    // with expected calls fails.
    std::size_t mark = 0;
    // The script runs inside the modal run, after the controls are filled, so the count at that
    // moment is where filling ends. It refers to the local mark, so a rig needs a new script
    // before its dialog is run again.
    rig.dialog.script = [&](ScriptedDialog& d) { mark = d.calls.size(); };
    // Leaving without OK keeps the read-back and the storing out of the run, so the driver keeps
    // the settings it was made with.
    rig.dialog.pressOK = false;
    EXPECT_EQ(rig.driver->execModalSettingsDialog(), 0);
    return std::vector<std::string>(rig.dialog.calls.begin(),
                                    rig.dialog.calls.begin() + static_cast<std::ptrdiff_t>(mark));
}

// One starting state and the exact calls it must lead to. The list is compared as a whole, so an
// extra, missing or reordered call fails the case.
struct FillCase {
    const char* name;
    std::map<std::string, std::string> stored;
    bool linked;
    std::vector<std::string> calls;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

const FillCase fillCases[] = {
    {"shutter control, linked",
     {{"NbTicksPerRev", "1000"},
      {"HomeAzimuth", "12.5"},
      {"ParkAzimuth", "180"},
      {"ShutterOpenUpperOnly", "1"},
      {"ParkedCharging", "1"}},
     true,
     {"setChecked hasShutterCtrl 1",
      "setEnabled radioButtonShutterAnyAz 1",
      "setEnabled isRoolOffRoof 1",
      "setEnabled openUpperShutterOnly 1",
      "setEnabled groupBoxShutter 1",
      "setChecked openUpperShutterOnly 1",
      "setChecked radioButtonShutterPark 1",
      "setChecked isRoolOffRoof 0",
      "setEnabled ParkedCharging 1",
      "setChecked ParkedCharging 1",
      "setEnabled pushButton 1",
      "setEnabled comboBox 1",
      "setEnabled pushButton_2 1",
      "setCurrentIndex comboBox 10",
      "setPropertyInt ticksPerRev.value 1000",
      "setPropertyDouble homePosition.value 12.5",
      "setPropertyDouble parkPosition.value 180"}},
    {"shutter control, roll-off roof, any azimuth, not linked",
     {{"RollOffRoof", "1"}, {"ShutterOperAnyAz", "1"}, {"DebounceTime", "250"}},
     false,
     {"setChecked hasShutterCtrl 1",
      "setEnabled radioButtonShutterAnyAz 1",
      "setEnabled isRoolOffRoof 1",
      "setEnabled openUpperShutterOnly 1",
      "setEnabled groupBoxShutter 1",
      "setChecked openUpperShutterOnly 0",
      "setChecked radioButtonShutterPark 0",
      "setChecked isRoolOffRoof 1",
      "setEnabled ParkedCharging 1",
      "setChecked ParkedCharging 0",
      "setEnabled pushButton 0",
      "setEnabled comboBox 0",
      "setEnabled pushButton_2 0",
      "setCurrentIndex comboBox 23",
      "setPropertyInt ticksPerRev.value 360",
      "setPropertyDouble homePosition.value 0",
      "setPropertyDouble parkPosition.value 0"}},
    // Without shutter control the options are disabled and still show
    // what is stored.
    {"no shutter control, not linked",
     {{"ShutterCtrl", "0"}, {"ShutterOpenUpperOnly", "1"}, {"RollOffRoof", "1"}, {"ParkedCharging", "1"}},
     false,
     {"setChecked hasShutterCtrl 0",
      "setEnabled radioButtonShutterAnyAz 0",
      "setEnabled isRoolOffRoof 0",
      "setEnabled openUpperShutterOnly 0",
      "setEnabled groupBoxShutter 0",
      "setChecked openUpperShutterOnly 1",
      "setChecked radioButtonShutterPark 1",
      "setChecked isRoolOffRoof 1",
      "setEnabled ParkedCharging 0",
      "setChecked ParkedCharging 1",
      "setEnabled pushButton 0",
      "setEnabled comboBox 0",
      "setEnabled pushButton_2 0",
      "setCurrentIndex comboBox 10",
      "setPropertyInt ticksPerRev.value 360",
      "setPropertyDouble homePosition.value 0",
      "setPropertyDouble parkPosition.value 0"}},
    {"no shutter control, any azimuth, linked",
     {{"ShutterCtrl", "0"}, {"ShutterOperAnyAz", "1"}},
     true,
     {"setChecked hasShutterCtrl 0",
      "setEnabled radioButtonShutterAnyAz 0",
      "setEnabled isRoolOffRoof 0",
      "setEnabled openUpperShutterOnly 0",
      "setEnabled groupBoxShutter 0",
      "setChecked openUpperShutterOnly 0",
      "setChecked radioButtonShutterPark 0",
      "setChecked isRoolOffRoof 0",
      "setEnabled ParkedCharging 0",
      "setChecked ParkedCharging 0",
      "setEnabled pushButton 1",
      "setEnabled comboBox 1",
      "setEnabled pushButton_2 1",
      "setCurrentIndex comboBox 10",
      "setPropertyInt ticksPerRev.value 360",
      "setPropertyDouble homePosition.value 0",
      "setPropertyDouble parkPosition.value 0"}},
};

class Fill : public ::testing::TestWithParam<FillCase> {};

// Stored values go in before make, because the driver has to find them when it is set up. Linking
// comes after that and before the dialog opens, as the enabled state of three controls depends on
// it.
TEST_P(Fill, ControlsInOrder) {
    const auto& c = GetParam();
    Rig rig;
    for (auto& [k, v] : c.stored) rig.ini->set(k, v);
    rig.make();
    if (c.linked) {
        // Stops the case here, since without the link the expected calls for the linked state
        // could not match.
        ASSERT_EQ(rig.link(), 0);
    }
    EXPECT_EQ(fillCalls(rig), c.calls);
}

// The prefix registers this suite as Dialog/Fill, apart from the plain TEST(Fill, ...) below,
// which has a different fixture class; GoogleTest fails a suite that mixes fixture classes.
// Generated names must be unique, so no two cases may end up with the same name.
INSTANTIATE_TEST_SUITE_P(Dialog, Fill, ::testing::ValuesIn(fillCases),
                         [](const auto& info) { return fakes::caseName(info); });

// The list starts at 20 and goes up in steps of 10, so the index is (time - 20) / 10 with integer
// division.
TEST(Fill, DebounceListIndex) {
    struct Case {
        int debounce;
        int index;
    };
    // 129 gives 109 / 10 = 10, and 250 gives 230 / 10 = 23. Division truncates toward zero, so 15
    // gives -5 / 10 = 0, where 15 / 10 - 2 would give -1. 10 gives -1, which is passed to the list
    // as it is and not clamped.
    for (const Case& c : {Case{120, 10}, Case{20, 0}, Case{25, 0}, Case{15, 0}, Case{10, -1}, Case{250, 23},
                          Case{129, 10},
                          // A negative stored time is refused by the controller: its 120 stays.
                          Case{-15, 10}}) {
        SCOPED_TRACE(c.debounce);
        Rig rig;
        rig.ini->set("DebounceTime", std::to_string(c.debounce));
        rig.make();
        auto calls = fillCalls(rig);
        // Counts the matching calls; without it the loop would also pass if the index were not set
        // at all.
        int seen = 0;
        for (auto& call : calls) {
            // Searching backwards from position 0 can match just at the start, so this is a prefix
            // test.
            if (call.rfind("setCurrentIndex comboBox ", 0) == 0) {
                ++seen;
                EXPECT_EQ(call, "setCurrentIndex comboBox " + std::to_string(c.index));
            }
        }
        EXPECT_EQ(seen, 1);
    }
}

// --- obtaining the dialog ------------------------------------------------------

struct ObtainCase {
    const char* name;
    bool facade;
    // Anything but 0 counts as a refusal, whatever happened to the pointer.
    int createResult;
    // Set apart from createResult so that a refusal can still come with a written pointer, which
    // the driver must not use.
    bool handOut;
    bool exchange;
    int loadResult;
    // 211 is expected whenever no usable dialog is obtained, whereas a failing load hands its own
    // code through, as with 37.
    int result;
    // 101 asks for the dialog and 102 gives it back.
    std::vector<int> commands;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ObtainCase& c, std::ostream* out) { *out << c.name; }

const ObtainCase obtainCases[] = {
    {"no facade", false, 0, true, true, 0, 211, {}},
    {"facade refuses the dialog", true, 1, false, true, 0, 211, {101}},
    // A dialog object handed out with a refusal is still the host's: it
    // goes back with 102, unused.
    {"facade refuses but writes a pointer", true, 4, true, true, 0, 211, {101, 102}},
    {"no exchange interface", true, 0, true, false, 0, 211, {101, 102}},
    {"load fails", true, 0, true, true, 37, 37, {101, 102}},
};

class Obtain : public ::testing::TestWithParam<ObtainCase> {};

TEST_P(Obtain, FailsEarlyWithoutFillingOrLocking) {
    const auto& c = GetParam();
    Rig rig;
    rig.facade->createResult = c.createResult;
    rig.facade->handOutDialog = c.handOut;
    rig.dialog.provideExchange = c.exchange;
    rig.dialog.loadResult = c.loadResult;
    std::vector<int> commands;
    Rig::Absent absent;
    absent.facade = !c.facade;
    rig.make(absent, 2);
    if (c.facade) rig.facade->onCommand = [&](int code) { commands.push_back(code); };

    EXPECT_EQ(rig.driver->execModalSettingsDialog(), c.result);
    EXPECT_EQ(commands, c.commands);
    EXPECT_TRUE(rig.dialog.calls.empty());
    EXPECT_EQ(rig.dialog.execs, 0);
    EXPECT_EQ(rig.mutex->locks, 0);
    EXPECT_TRUE(rig.ini->writes.empty());
    if (c.facade && c.handOut) {
        EXPECT_TRUE(rig.facade->releasedTheDialog);
    }
    if (c.facade && c.handOut && c.createResult == 0) {
        EXPECT_EQ(rig.dialog.loadedFile, "rotundaII.ui");
        EXPECT_EQ(rig.dialog.loadedDeviceType, 5);
        EXPECT_EQ(rig.dialog.loadedInstance, 2);
    } else {
        EXPECT_EQ(rig.dialog.loads, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Dialog, Obtain, ::testing::ValuesIn(obtainCases),
                         [](const auto& info) { return fakes::caseName(info); });

TEST(Obtain, EventInterfaceIsTheDriversOwn) {
    Rig rig;
    HxDome& d = rig.make();
    rig.dialog.pressOK = false;
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    // The cast selects the base part of the driver, whose address can differ from that of the
    // whole object.
    EXPECT_EQ(rig.dialog.events, static_cast<HxGUIEventInterface*>(&d));
    EXPECT_EQ(rig.facade->commands, (std::vector<int>{101, 102}));
    EXPECT_TRUE(rig.facade->releasedTheDialog);
}

// --- the lock around the modal run ---------------------------------------------

struct LockCase {
    const char* name;
    bool ok;
    int execResult;
    bool throws;
    // Not compared when the run throws, because then there is no return value.
    int result;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

// The failing and the throwing run both have OK pressed, so when nothing is stored the cause is
// the failure and not a Cancel.
const LockCase lockCases[] = {
    {"OK", true, 0, false, 0},
    {"Cancel", false, 0, false, 0},
    {"run fails", true, 9, false, 9},
    {"run throws", true, 0, true, 0},
};

class ModalRun : public ::testing::TestWithParam<LockCase> {};

// Samples the lock depth at two moments, inside the run and when the dialog is given back, and
// then checks the totals.
TEST_P(ModalRun, HoldsTheLockOnlyDuringTheRunAndReleasesTheDialogAfter) {
    const auto& c = GetParam();
    Rig rig;
    rig.make();
    // -1 means not observed: if the script or the release did not happen, the comparisons with 1
    // and 0 below would fail.
    int depthInRun = -1;
    int depthAtRelease = -1;
    rig.facade->onCommand = [&](int code) {
        if (code == 102) depthAtRelease = rig.mutex->depth;
    };
    rig.dialog.pressOK = c.ok;
    rig.dialog.execResult = c.execResult;
    rig.dialog.script = [&](ScriptedDialog&) {
        depthInRun = rig.mutex->depth;
        if (c.throws) throw std::runtime_error("host dialog broke");
    };
    if (c.throws) {
        // The exception has to reach the caller, and the lock and the dialog must still be
        // released on the way out; the checks below apply to this case as well.
        EXPECT_THROW(rig.driver->execModalSettingsDialog(), std::runtime_error);
    } else {
        EXPECT_EQ(rig.driver->execModalSettingsDialog(), c.result);
    }
    EXPECT_EQ(depthInRun, 1);
    EXPECT_EQ(depthAtRelease, 0);
    // Counts from the creation of the rig, so setting up the driver, filling the controls and
    // storing must not take this mutex.
    EXPECT_EQ(rig.mutex->locks, 1);
    EXPECT_TRUE(rig.mutex->balanced());
    EXPECT_EQ(rig.facade->releases, 1);
    const bool stored = !rig.ini->writes.empty();
    EXPECT_EQ(stored, c.ok && c.execResult == 0 && !c.throws);
}

INSTANTIATE_TEST_SUITE_P(Dialog, ModalRun, ::testing::ValuesIn(lockCases),
                         [](const auto& info) { return fakes::caseName(info); });

// --- reading back after OK -------------------------------------------------------

struct Controls {
    // These values differ from the driver's defaults of 0, 0 and, for the ticks, 360, so a value
    // that was not taken over shows up.
    double home = 15.5, park = 200.0;
    bool anyAz = true;
    int ticks = 1200;
    bool shutter = true, upper = true, roof = true, charging = true;
};

struct ReadBackCase {
    const char* name;
    std::map<std::string, std::string> stored;
    Controls controls;
    // Result code returned by the write of each named key; the other writes succeed.
    std::map<std::string, int> failingWrites;
    int result;
    std::vector<std::string> writes;
    // Driver and controller afterwards.
    bool shutter, upper, roof, charging;
    // What the controller holds, which can differ from the number stored.
    int ticks;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

// Starts from the values with everything on, so a case spells out just what it changes.
Controls controls(std::function<void(Controls&)> change) {
    Controls c;
    change(c);
    return c;
}

const ReadBackCase readBackCases[] = {
    {"everything on",
     {},
     {},
     {},
     0,
     {"NbTicksPerRev=1200", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=1", "ShutterOpenUpperOnly=1",
      "RollOffRoof=1", "ShutterOperAnyAz=1", "ParkedCharging=1"},
     true, true, true, true, 1200},
    {"park position only, no options",
     {{"ParkedCharging", "1"}},
     controls([](Controls& c) {
         c.anyAz = false;
         c.upper = c.roof = c.charging = false;
     }),
     {},
     0,
     {"NbTicksPerRev=1200", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=1", "ShutterOpenUpperOnly=0",
      "RollOffRoof=0", "ShutterOperAnyAz=0", "ParkedCharging=0"},
     true, false, false, false, 1200},
    // Without shutter control the shutter options keep what was stored,
    // whatever their controls hold.
    {"shutter control unchecked keeps the earlier parked charging",
     {{"ParkedCharging", "1"}},
     controls([](Controls& c) {
         c.shutter = false;
         c.charging = false;
     }),
     {},
     0,
     {"NbTicksPerRev=1200", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=0", "ShutterOpenUpperOnly=0",
      "RollOffRoof=0", "ShutterOperAnyAz=0", "ParkedCharging=1"},
     false, false, false, true, 1200},
    {"shutter control unchecked does not take a checked parked charging",
     {},
     controls([](Controls& c) { c.shutter = false; }),
     {},
     0,
     {"NbTicksPerRev=1200", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=0", "ShutterOpenUpperOnly=0",
      "RollOffRoof=0", "ShutterOperAnyAz=0", "ParkedCharging=0"},
     false, false, false, false, 1200},
    {"shutter control unchecked keeps every stored option",
     {{"ShutterOpenUpperOnly", "1"}, {"RollOffRoof", "1"}, {"ShutterOperAnyAz", "1"}, {"ParkedCharging", "1"}},
     controls([](Controls& c) {
         c.shutter = false;
         c.upper = c.roof = c.charging = c.anyAz = false;
     }),
     {},
     0,
     {"NbTicksPerRev=1200", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=0", "ShutterOpenUpperOnly=1",
      "RollOffRoof=1", "ShutterOperAnyAz=1", "ParkedCharging=1"},
     false, true, true, true, 1200},
    {"ticks 0 stored as 0, controller takes 360",
     {},
     controls([](Controls& c) { c.ticks = 0; }),
     {},
     0,
     {"NbTicksPerRev=0", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=1", "ShutterOpenUpperOnly=1",
      "RollOffRoof=1", "ShutterOperAnyAz=1", "ParkedCharging=1"},
     true, true, true, true, 360},
    {"failed writes are ORed and the rest still written",
     {},
     {},
     {{"NbTicksPerRev", 1}, {"RollOffRoof", 4}, {"ParkedCharging", 8}, {"HomeAzimuth", 1}},
     13,
     {"NbTicksPerRev=1200", "HomeAzimuth=15.5", "ParkAzimuth=200", "ShutterCtrl=1", "ShutterOpenUpperOnly=1",
      "RollOffRoof=1", "ShutterOperAnyAz=1", "ParkedCharging=1"},
     true, true, true, true, 1200},
};

// Must be called from the dialog script. Filling happens before the run and would overwrite values
// set earlier.
void setControls(ScriptedDialog& d, const Controls& c) {
    d.setValueDouble("homePosition", c.home);
    d.setValueDouble("parkPosition", c.park);
    d.setCheckedState("radioButtonShutterAnyAz", c.anyAz);
    // The two radio buttons exclude each other, so the second is set to the opposite by hand.
    d.setCheckedState("radioButtonShutterPark", !c.anyAz);
    d.setValueInt("ticksPerRev", c.ticks);
    d.setCheckedState("hasShutterCtrl", c.shutter);
    d.setCheckedState("openUpperShutterOnly", c.upper);
    d.setCheckedState("isRoolOffRoof", c.roof);
    d.setCheckedState("ParkedCharging", c.charging);
}

class ReadBack : public ::testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBack, AppliesAndStoresAfterOK) {
    const auto& c = GetParam();
    Rig rig;
    for (auto& [k, v] : c.stored) rig.ini->set(k, v);
    for (auto& [k, r] : c.failingWrites) rig.ini->writeResults[k] = r;
    HxDome& d = rig.make();
    rig.dialog.script = [&](ScriptedDialog& dlg) { setControls(dlg, c.controls); };

    EXPECT_EQ(d.execModalSettingsDialog(), c.result);
    EXPECT_EQ(rig.ini->writes, c.writes);
    EXPECT_EQ(d.shutterControl(), c.shutter);
    EXPECT_EQ(d.upperShutterOnly(), c.upper);
    EXPECT_EQ(d.rollOffRoof(), c.roof);
    const CRotunda& r = d.rotunda();
    EXPECT_EQ(r.getParkedCharging(), c.charging);
    EXPECT_EQ(r.getNbTicksPerRev(), c.ticks);
    EXPECT_DOUBLE_EQ(r.getHomeAz(), c.controls.home);
    EXPECT_DOUBLE_EQ(r.getParkAz(), c.controls.park);
    // Not connected: the park flag is not taken over, nothing is sent.
    const auto anyAz = c.stored.find("ShutterOperAnyAz");
    EXPECT_EQ(r.getCloseShutterBeforePark(), anyAz == c.stored.end() || anyAz->second == "0");
    EXPECT_TRUE(rig.port->writes.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialog, ReadBack, ::testing::ValuesIn(readBackCases),
                         [](const auto& info) { return fakes::caseName(info); });

TEST(ReadBack, ReadsTheControlsInOrder) {
    Rig rig;
    HxDome& d = rig.make();
    std::size_t mark = 0;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        setControls(dlg, {});
        mark = dlg.calls.size();
    };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    // The shutter options, the radio buttons among them, only once the
    // shutter control box says they count.
    const std::vector<std::string> expected{
        "propertyDouble homePosition.value", "propertyDouble parkPosition.value",
        "propertyInt ticksPerRev.value",     "isChecked hasShutterCtrl",
        "isChecked radioButtonShutterAnyAz", "isChecked openUpperShutterOnly",
        "isChecked isRoolOffRoof",           "isChecked ParkedCharging"};
    EXPECT_EQ(rig.dialog.callsSince(mark), expected);
}

// While linked the new values reach the controller at once, in order:
// parked charging, park position (with the flag of the radio buttons),
// ticks per revolution.
TEST(ReadBack, LinkedPushesInOrder) {
    struct Case {
        bool anyAz;
        bool parkBeforeClose;
        // First payload byte of the park position frame: 1 when the shutter operates at the park
        // position only, 0 for any azimuth.
        std::uint8_t flag;
    };
    for (const Case& c : {Case{true, false, 0}, Case{false, true, 1}}) {
        SCOPED_TRACE(c.anyAz);
        Rig rig;
        HxDome& d = rig.make();
        ASSERT_EQ(rig.link(), 0);
        Controls controls;
        controls.anyAz = c.anyAz;
        controls.park = 90.0;
        controls.home = 0.0;
        // 720 is 0x02D0 and goes out high byte first as 02 D0. It also exposes a wrong order: with
        // 720 ticks already in force, 90 degrees would be tick 180 (0xB4) and not 90.
        controls.ticks = 720;
        rig.dialog.script = [&](ScriptedDialog& dlg) { setControls(dlg, controls); };
        EXPECT_EQ(d.execModalSettingsDialog(), 0);
        // Park 90 degrees with 360 ticks and home 0 is tick 90 (0x5A); the
        // park ticks are computed before the new count is taken over.
        const std::vector<std::string> expected{fakes::request(0x0D, {0x01, 0x00, 0x00}),
                                                fakes::request(0x0B, {c.flag, 0x00, 0x5A}),
                                                fakes::request(0x09, {0x02, 0xD0})};
        EXPECT_EQ(rig.frames(), expected);
        // Over a link the flag is taken over with the park position, unlike in the unlinked cases
        // above.
        EXPECT_EQ(d.rotunda().getCloseShutterBeforePark(), c.parkBeforeClose);
        EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 720);
    }
}

TEST(ReadBack, CancelChangesNothing) {
    Rig rig;
    // 500 is neither the default 360 nor the 1200 entered in the dialog, so finding it again shows
    // that the stored value survived.
    rig.ini->set("NbTicksPerRev", "500");
    HxDome& d = rig.make();
    rig.dialog.pressOK = false;
    rig.dialog.script = [&](ScriptedDialog& dlg) { setControls(dlg, {}); };
    // Taken before the dialog opens, so the loop below covers filling as well. Filling calls begin
    // with "set" and reading calls with "property" or "isChecked", which is how a read would be
    // noticed.
    const auto callsBefore = rig.dialog.calls.size();
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_TRUE(rig.ini->writes.empty());
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 500);
    EXPECT_DOUBLE_EQ(d.rotunda().getHomeAz(), 0.0);
    EXPECT_FALSE(d.upperShutterOnly());
    // Nothing is read back either.
    for (std::size_t i = callsBefore; i < rig.dialog.calls.size(); ++i)
        EXPECT_EQ(rig.dialog.calls[i].rfind("set", 0), 0u) << rig.dialog.calls[i];
}

// A missing store is no error: the result stays 0, and the values from the dialog, 1200 ticks and
// park at 200, still reach the controller.
TEST(ReadBack, WithoutAStoreAppliesButStoresNothing) {
    Rig rig;
    Rig::Absent absent;
    absent.ini = true;
    HxDome& d = rig.make(absent);
    rig.dialog.script = [&](ScriptedDialog& dlg) { setControls(dlg, {}); };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 1200);
    EXPECT_DOUBLE_EQ(d.rotunda().getParkAz(), 200.0);
}


// --- what a disabled control keeps ---------------------------------------------

// Without shutter control the shutter options are disabled; OK keeps what
// they hold stored, so a roll-off roof without shutter control stays a
// roof, and parking it closes it.
struct KeptCase {
    const char* name;
    std::map<std::string, std::string> stored;
    std::function<void(ScriptedDialog&)> user;
    std::map<std::string, std::string> after;  // the stored values OK leaves
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }

const std::map<std::string, std::string> kRoofWithoutShutter{{"ShutterCtrl", "0"}, {"RollOffRoof", "1"}};

const KeptCase keptCases[] = {
    {"roof without shutter control, OK unchanged", kRoofWithoutShutter, [](ScriptedDialog& d) { d.timer(); },
     {{"ShutterCtrl", "0"}, {"RollOffRoof", "1"}, {"ShutterOperAnyAz", "0"}, {"ShutterOpenUpperOnly", "0"}}},
    {"roof without shutter control, home position changed", kRoofWithoutShutter,
     [](ScriptedDialog& d) { d.setValueDouble("homePosition", 5.0); },
     {{"ShutterCtrl", "0"}, {"RollOffRoof", "1"}, {"HomeAzimuth", "5"}}},
    {"every option without shutter control",
     {{"ShutterCtrl", "0"},
      {"RollOffRoof", "1"},
      {"ShutterOpenUpperOnly", "1"},
      {"ShutterOperAnyAz", "1"},
      {"ParkedCharging", "1"}},
     [](ScriptedDialog& d) { d.timer(); },
     {{"ShutterCtrl", "0"},
      {"RollOffRoof", "1"},
      {"ShutterOpenUpperOnly", "1"},
      {"ShutterOperAnyAz", "1"},
      {"ParkedCharging", "1"}}},
    {"shutter control unchecked in the dialog", {{"RollOffRoof", "1"}, {"ShutterOperAnyAz", "1"}},
     [](ScriptedDialog& d) {
         d.setCheckedState("hasShutterCtrl", false);
         d.timer();
     },
     {{"ShutterCtrl", "0"}, {"RollOffRoof", "1"}, {"ShutterOperAnyAz", "1"}}},
    // Checking the box shows the options as they are stored; parked
    // charging stays disabled and keeps its value.
    {"shutter control checked in the dialog",
     {{"ShutterCtrl", "0"}, {"RollOffRoof", "1"}, {"ParkedCharging", "1"}},
     [](ScriptedDialog& d) {
         d.setCheckedState("hasShutterCtrl", true);
         d.timer();
     },
     {{"ShutterCtrl", "1"}, {"RollOffRoof", "1"}, {"ParkedCharging", "1"}}},
};

class DisabledControl : public ::testing::TestWithParam<KeptCase> {};

TEST_P(DisabledControl, KeepsItsStoredValueOnOK) {
    const KeptCase& c = GetParam();
    Rig rig;
    for (auto& [k, v] : c.stored) rig.ini->set(k, v);
    HxDome& d = rig.make();
    rig.dialog.script = c.user;
    ASSERT_EQ(d.execModalSettingsDialog(), 0);
    for (auto& [k, v] : c.after) EXPECT_EQ(rig.ini->get(k), v) << k;
    EXPECT_TRUE(d.rollOffRoof());

    // The roof parks by closing, and is parked once it reads closed.
    ASSERT_EQ(rig.link(), 0);
    EXPECT_EQ(d.dapiPark(), 0);
    EXPECT_EQ(rig.frames(), std::vector<std::string>{"01 03 06 03 F4"});
    struct Roof {
        int shutter;
        bool parked;
    };
    for (const Roof r : {Roof{3, false}, Roof{2, false}, Roof{4, false}, Roof{0, true}}) {
        rig.controller.shutter = r.shutter;
        bool complete = !r.parked;
        EXPECT_EQ(d.dapiIsParkComplete(&complete), 0);
        EXPECT_EQ(complete, r.parked) << "shutter status " << r.shutter;
    }
}

INSTANTIATE_TEST_SUITE_P(Dialog, DisabledControl, ::testing::ValuesIn(keptCases),
                         [](const auto& info) { return fakes::caseName(info); });

// --- OK while linked: what is sent, and what the controller did not take ------

struct LinkedOkCase {
    const char* name;
    int firmware;
    double park;           // the park field
    bool charging;         // the parked-charging box
    std::function<std::optional<fakes::Bytes>(const fakes::Bytes&)> reply;  // for OK's pushes
    std::map<std::string, int> failingWrites;
    std::vector<std::string> frames;
    int result;
    std::vector<std::string> messages;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const LinkedOkCase& c, std::ostream* out) { *out << c.name; }

const std::string kChargingOn90 = fakes::request(0x0D, {0x01, 0x00, 0x5A});
const std::string kChargingOff90 = fakes::request(0x0D, {0x00, 0x00, 0x5A});
const std::string kPark180 = fakes::request(0x0B, {0x01, 0x00, 0xB4});
const std::string kTicks720 = fakes::request(0x09, {0x02, 0xD0});

std::optional<fakes::Bytes> healthy(const fakes::Bytes&) { return std::nullopt; }
// The controller stays silent on (or answers with another reply) one command.
std::function<std::optional<fakes::Bytes>(const fakes::Bytes&)> silentOn(std::uint8_t command) {
    return [command](const fakes::Bytes& r) -> std::optional<fakes::Bytes> {
        if (r.size() > 2 && r[2] == command) return fakes::Bytes{};
        return std::nullopt;
    };
}
std::function<std::optional<fakes::Bytes>(const fakes::Bytes&)> wrongOn(std::uint8_t command) {
    return [command](const fakes::Bytes& r) -> std::optional<fakes::Bytes> {
        if (r.size() > 2 && r[2] == command) return fakes::ack(0x03);
        return std::nullopt;
    };
}

const LinkedOkCase linkedOkCases[] = {
    {"everything taken", 5, 180.0, true, healthy, {}, {kChargingOn90, kPark180, kTicks720}, 0, {}},
    // -1 is stored as "no park position" and not sent (as tick 359);
    // parked charging carries the park position it had.
    {"no park position", 5, -1.0, true, healthy, {}, {kChargingOn90, kTicks720}, 0, {}},
    {"firmware 3, parked charging on", 3, 180.0, true, healthy, {}, {kPark180, kTicks720}, 3017,
     {"Parked charging is not supported by this version of the firmware"}},
    // Off is what a firmware without parked charging does anyway.
    {"firmware 3, parked charging off", 3, 180.0, false, healthy, {}, {kPark180, kTicks720}, 0, {}},
    {"parked charging not answered", 5, 180.0, false, silentOn(0x0D), {}, {kChargingOff90, kPark180, kTicks720},
     206, {"The controller did not take the parked charging setting : Error 1"}},
    {"park position not answered", 5, 180.0, true, silentOn(0x0B), {}, {kChargingOn90, kPark180, kTicks720}, 206,
     {"The controller did not take the park position : Error 1"}},
    {"ticks answered with another reply", 5, 180.0, true, wrongOn(0x09), {}, {kChargingOn90, kPark180, kTicks720},
     206, {"The controller did not take the ticks per revolution : Error 2"}},
    {"two refused, one of them by the firmware", 3, 180.0, true, silentOn(0x0B), {}, {kPark180, kTicks720}, 206,
     {"Parked charging is not supported by this version of the firmware",
      "The controller did not take the park position : Error 1"}},
    // A store that failed is the first news; what was refused is still said.
    {"store failed too", 5, 180.0, true, silentOn(0x0B), {{"RollOffRoof", 4}}, {kChargingOn90, kPark180, kTicks720},
     4, {"The controller did not take the park position : Error 1"}},
};

class LinkedOK : public ::testing::TestWithParam<LinkedOkCase> {};

TEST_P(LinkedOK, SendsStoresAndSaysWhatTheControllerDidNotTake) {
    const LinkedOkCase& c = GetParam();
    Rig rig;
    rig.controller.firmware = c.firmware;
    rig.ini->set("ParkAzimuth", "90");
    for (auto& [k, r] : c.failingWrites) rig.ini->writeResults[k] = r;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    ASSERT_EQ(d.rotunda().getParkTicks(), 90);
    Controls controls;
    controls.anyAz = false;
    controls.park = c.park;
    controls.home = 0.0;
    controls.ticks = 720;
    controls.charging = c.charging;
    rig.dialog.script = [&](ScriptedDialog& dlg) {
        setControls(dlg, controls);
        rig.respond = c.reply;
    };
    EXPECT_EQ(d.execModalSettingsDialog(), c.result);
    EXPECT_EQ(rig.frames(), c.frames);
    std::vector<std::string> shown;
    for (const auto& m : rig.dialog.messages) {
        EXPECT_EQ(m.title, "Rotunda II settings");
        shown.push_back(m.text);
    }
    EXPECT_EQ(shown, c.messages);
    // Every value was stored all the same.
    EXPECT_EQ(rig.ini->writes.size(), 8u);
    EXPECT_EQ(rig.ini->get("ParkedCharging"), c.charging ? "1" : "0");
    if (c.failingWrites.empty()) {
        EXPECT_EQ(rig.ini->get("ParkAzimuth"), c.park == -1.0 ? "-1" : "180");
    }
    EXPECT_EQ(d.rotunda().getParkAz(), c.park);
    EXPECT_EQ(d.rotunda().getParkTicks(), c.park == -1.0 ? 90 : 180);
    // Each message carries the code a front end can read back.
    for (const std::string& m : shown) EXPECT_TRUE(rotunda::profile::resultInMessage(m).has_value()) << m;
}

INSTANTIATE_TEST_SUITE_P(Dialog, LinkedOK, ::testing::ValuesIn(linkedOkCases),
                         [](const auto& info) { return fakes::caseName(info); });

}  // namespace
