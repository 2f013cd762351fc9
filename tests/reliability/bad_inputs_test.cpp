// Bad inputs and what each one leads to: a clear error or a defined clamp,
// nothing lost, no undefined behaviour (this suite also runs under the
// address and undefined-behaviour checkers), no hang.
//
//   * stored settings that are not a number, infinite, huge, negative or
//     not numbers at all, for every key read when the driver is made, read
//     through the host's real settings file; then link, goto, sync, park
//     and status against a scripted controller;
//   * a port name of 5,000 characters;
//   * azimuths that are not finite or far outside one turn, to goto and
//     sync;
//   * ticks per revolution of 0, negative and huge from the settings
//     dialog, through the scripted dialog and through the host's own
//     dialog object with the real description file;
//   * a description file without a control the dialog needs;
//   * plug-in paths that name no plug-in.
//
// Every row states the sound outcome and must meet it: none is skipped.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/host_services.h"
#include "host/ini_settings_store.h"
#include "host/plugin_loader.h"
#include "host/posix_serial_port.h"
#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"
#include "support/temp_folder.h"

namespace {

using fakes::Bytes;
using fakes::request;
using rotunda::host::IniSettingsStore;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A folder of its own for each test, removed afterwards.
class TempFolder : public rotunda::test::TempFolder {
public:
    TempFolder() : rotunda::test::TempFolder("bad") {}
};

using rotunda::test::writeFile;

using rotunda::test::readFile;

bool sameDouble(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

// The frames written with a given command byte, in order.
std::vector<Bytes> framesOf(const fakes::ScriptedSerialPort& port, std::uint8_t command) {
    std::vector<Bytes> out;
    for (const Bytes& w : port.writes)
        if (w.size() >= 4 && w[2] == command) out.push_back(w);
    return out;
}

int sixteenBit(const Bytes& frame, std::size_t at) { return (frame[at] << 8) | frame[at + 1]; }

// ===========================================================================
// 1. Stored settings
// ===========================================================================

enum class Field { Ticks, Home, UpperOnly, Park, ShutterCtrl, RollOff, ParkBeforeClose, Debounce, Charging };

double fieldValue(const HxDome& d, Field f) {
    const CRotunda& c = d.rotunda();
    switch (f) {
        case Field::Ticks: return c.getNbTicksPerRev();
        case Field::Home: return c.getHomeAz();
        case Field::UpperOnly: return d.upperShutterOnly() ? 1 : 0;
        case Field::Park: return c.getParkAz();
        case Field::ShutterCtrl: return d.shutterControl() ? 1 : 0;
        case Field::RollOff: return d.rollOffRoof() ? 1 : 0;
        case Field::ParkBeforeClose: return c.getCloseShutterBeforePark() ? 1 : 0;
        case Field::Debounce: return c.getDebounceTime();
        case Field::Charging: return c.getParkedCharging() ? 1 : 0;
    }
    return NaN;
}

struct StoredCase {
    const char* name;
    const char* key;
    std::vector<const char*> texts;  // each stored alone, all with this outcome
    Field field;
    double loaded;                   // the value the driver or controller holds
    int link;                        // establishLink's result
};

// Texts that are no int at all, or out of the range of one.
const std::vector<const char*> notAnInt = {"nan", "inf", "-inf", "1e300", "99999999999", "abc", "", "12abc"};
const std::vector<const char*> notANumber = {"abc", "", "12abc"};
const std::vector<const char*> notFinite = {"nan", "inf", "-inf", "1e999", "-1e999"};

const StoredCase storedCases[] = {
    {"ticks not an int", "NbTicksPerRev", notAnInt, Field::Ticks, 360, 0},
    {"ticks negative", "NbTicksPerRev", {"-5", "-2147483648"}, Field::Ticks, 360, 0},
    {"ticks zero", "NbTicksPerRev", {"0"}, Field::Ticks, 360, 0},
    // The ticks command carries 16 bits: a larger stored count is refused.
    {"ticks above 16 bits", "NbTicksPerRev", {"65536"}, Field::Ticks, 360, 0},
    {"ticks largest int", "NbTicksPerRev", {"2147483647"}, Field::Ticks, 360, 0},

    // A stored azimuth that is not finite is no value at all: the store
    // reads it as unreadable and the default applies, so the link works.
    {"home not finite", "HomeAzimuth", notFinite, Field::Home, 0, 0},
    {"home huge", "HomeAzimuth", {"1e300"}, Field::Home, 1e300, 0},
    {"home huge negative", "HomeAzimuth", {"-1e300"}, Field::Home, -1e300, 0},
    {"home eleven digits", "HomeAzimuth", {"99999999999"}, Field::Home, 99999999999.0, 0},
    {"home negative", "HomeAzimuth", {"-5"}, Field::Home, -5, 0},
    {"home not a number", "HomeAzimuth", notANumber, Field::Home, 0, 0},

    {"upper only not an int", "ShutterOpenUpperOnly", notAnInt, Field::UpperOnly, 0, 0},
    {"upper only negative", "ShutterOpenUpperOnly", {"-5"}, Field::UpperOnly, 1, 0},

    {"park not finite", "ParkAzimuth", notFinite, Field::Park, 0, 0},
    {"park huge", "ParkAzimuth", {"1e300"}, Field::Park, 1e300, 0},
    {"park eleven digits", "ParkAzimuth", {"99999999999"}, Field::Park, 99999999999.0, 0},
    {"park negative", "ParkAzimuth", {"-5"}, Field::Park, -5, 0},
    {"park minus one means none set", "ParkAzimuth", {"-1"}, Field::Park, -1, 0},
    {"park not a number", "ParkAzimuth", notANumber, Field::Park, 0, 0},

    {"shutter control not an int", "ShutterCtrl", notAnInt, Field::ShutterCtrl, 1, 0},
    {"shutter control negative", "ShutterCtrl", {"-5"}, Field::ShutterCtrl, 1, 0},

    {"roll-off roof not an int", "RollOffRoof", notAnInt, Field::RollOff, 0, 0},
    {"roll-off roof negative", "RollOffRoof", {"-5"}, Field::RollOff, 1, 0},

    {"any azimuth not an int", "ShutterOperAnyAz", notAnInt, Field::ParkBeforeClose, 1, 0},
    {"any azimuth negative", "ShutterOperAnyAz", {"-5"}, Field::ParkBeforeClose, 0, 0},

    {"debounce not an int", "DebounceTime", notAnInt, Field::Debounce, 120, 0},
    // The debounce byte carries 0 to 2559 ms: other stored times are refused.
    {"debounce slightly negative", "DebounceTime", {"-5"}, Field::Debounce, 120, 0},
    {"debounce negative", "DebounceTime", {"-100"}, Field::Debounce, 120, 0},
    {"debounce largest int", "DebounceTime", {"2147483647"}, Field::Debounce, 120, 0},
    {"debounce longest the wire holds", "DebounceTime", {"2559"}, Field::Debounce, 2559, 0},

    {"parked charging not an int", "ParkedCharging", notAnInt, Field::Charging, 0, 0},
    {"parked charging negative", "ParkedCharging", {"-5"}, Field::Charging, 1, 0},
};

// A driver made from one stored value in the host's real settings file,
// with a healthy scripted controller on its port.
class StoredValueRig {
public:
    StoredValueRig(const std::string& key, const std::string& text) {
        settingsPath = folder.file("settings.ini");
        fileText = "[RotundaII]\n" + key + " = " + text + "\n";
        writeFile(settingsPath, fileText);
        port = new fakes::ScriptedSerialPort;
        port->responder = [this](const Bytes& r) { return controller(r); };
        mutex = new fakes::CountingMutex;
        driver = std::make_unique<HxDome>("", 0, port, nullptr, nullptr, new IniSettingsStore(settingsPath), nullptr,
                                          mutex, nullptr);
    }

    TempFolder folder;
    std::string settingsPath, fileText;
    fakes::HealthyController controller;
    fakes::ScriptedSerialPort* port = nullptr;  // owned by the driver
    fakes::CountingMutex* mutex = nullptr;      // owned by the driver
    std::unique_ptr<HxDome> driver;
};

// What the controller was told during the link, against what the driver
// keeps; empty when both agree.
std::string wireDisagreement(const StoredValueRig& rig) {
    const CRotunda& c = rig.driver->rotunda();
    for (const Bytes& f : framesOf(*rig.port, rotunda::CmdSetTicksPerRev)) {
        if (sixteenBit(f, 3) != c.getNbTicksPerRev())
            return "ticks sent " + std::to_string(sixteenBit(f, 3)) + ", kept " + std::to_string(c.getNbTicksPerRev());
    }
    for (const Bytes& f : framesOf(*rig.port, rotunda::CmdSetDebounce)) {
        const long long ms = c.getDebounceTime();
        const long long sent = f[3] * 10LL;
        if (ms < sent || ms >= sent + 10)
            return "debounce sent as " + std::to_string(sent) + " ms, kept " + std::to_string(ms) + " ms";
    }
    return {};
}

struct StoredRow {
    const StoredCase* c;
    std::string text;
    std::string name;
};
// Shown by its name in test listings.
void PrintTo(const StoredRow& c, std::ostream* out) { *out << c.name; }

std::vector<StoredRow> storedRows() {
    std::vector<StoredRow> rows;
    for (const StoredCase& c : storedCases) {
        for (const char* t : c.texts) {
            std::string text = *t ? t : "empty";
            rows.push_back({&c, t, std::string(c.name) + " " + text});
        }
    }
    return rows;
}

class StoredValue : public ::testing::TestWithParam<StoredRow> {};

TEST_P(StoredValue, LoadsToItsDefinedValueAndTheDomeStillBehaves) {
    const StoredCase& row = *GetParam().c;
    StoredValueRig rig(row.key, GetParam().text);
    HxDome& d = *rig.driver;
    const CRotunda& c = d.rotunda();

    // Loading: the defined value, a positive count, nothing sent or stored.
    EXPECT_TRUE(sameDouble(fieldValue(d, row.field), row.loaded))
        << "loaded " << fieldValue(d, row.field) << ", expected " << row.loaded;
    EXPECT_GT(c.getNbTicksPerRev(), 0);
    EXPECT_TRUE(rig.port->writes.empty());
    EXPECT_EQ(rig.port->opens, 0);

    const int link = d.establishLink();
    EXPECT_EQ(link, row.link);
    EXPECT_EQ(d.isLinked(), link == 0);
    if (row.field == Field::Park && row.loaded == -1) {
        EXPECT_TRUE(framesOf(*rig.port, rotunda::CmdSetPark).empty());
    }

    const std::size_t linkWrites = rig.port->writes.size();
    double az = -1;
    double el = -1;
    bool complete = false;
    if (link != 0) {
        // Refused cleanly: the port is closed and every operation says so.
        EXPECT_FALSE(rig.port->isOpenNow());
        EXPECT_EQ(d.dapiGotoAzEl(100, 0), hxdome::ResultNotLinked);
        EXPECT_EQ(d.dapiSync(100, 0), hxdome::ResultNotLinked);
        EXPECT_EQ(d.dapiGetAzEl(&az, &el), hxdome::ResultNotLinked);
        EXPECT_EQ(d.dapiPark(), hxdome::ResultNotLinked);
        EXPECT_EQ(rig.port->writes.size(), linkWrites);
    } else {
        EXPECT_EQ(d.dapiGotoAzEl(100, 0), 0);
        const std::vector<Bytes> gotos = framesOf(*rig.port, rotunda::CmdGoto);
        if (d.rollOffRoof()) {
            EXPECT_TRUE(gotos.empty());  // a roof has no azimuth to drive
        } else {
            ASSERT_EQ(gotos.size(), 1u);
            EXPECT_TRUE(gotos[0][3] == 1 || gotos[0][3] == 2);
        }
        EXPECT_EQ(d.dapiSync(100, 0), 0);
        EXPECT_GE(c.getSyncOffset(), 0.0);
        EXPECT_LT(c.getSyncOffset(), 360.0);
        EXPECT_EQ(d.dapiGetAzEl(&az, &el), 0);
        EXPECT_TRUE(az >= 0.0 && az < 360.0) << az;
        EXPECT_EQ(el, 0.0);
        EXPECT_EQ(d.dapiIsGotoComplete(&complete), 0);
        if (row.field == Field::Park && row.loaded == -1 && !d.rollOffRoof()) {
            // No park position: refused, and no goto sent for it.
            const std::size_t before = framesOf(*rig.port, rotunda::CmdGoto).size();
            EXPECT_EQ(d.dapiPark(), hxdome::ResultControllerFailed);
            EXPECT_EQ(framesOf(*rig.port, rotunda::CmdGoto).size(), before);
        } else {
            EXPECT_EQ(d.dapiPark(), 0);
        }
        EXPECT_EQ(d.terminateLink(), 0);
    }
    EXPECT_TRUE(rig.mutex->balanced());
    // Nothing rewrote the settings file.
    EXPECT_EQ(readFile(rig.settingsPath), rig.fileText);

    const std::string disagreement = wireDisagreement(rig);
    EXPECT_EQ(disagreement, "");
}

INSTANTIATE_TEST_SUITE_P(EveryKey, StoredValue, ::testing::ValuesIn(storedRows()),
                         [](const auto& info) { return fakes::caseName(info); });

// ===========================================================================
// 2. A port name of 5,000 characters
// ===========================================================================

struct LongNameCase {
    const char* name;
    bool realPort;    // the host's own serial port, else the scripted one
    int openResult;   // the scripted port's open result
    int link;
};
// Shown by its name in test listings.
void PrintTo(const LongNameCase& c, std::ostream* out) { *out << c.name; }

const LongNameCase longNameCases[] = {
    {"scripted port that opens any name", false, 0, 0},
    {"scripted port that refuses", false, 1, 200},
    {"host serial port", true, 0, 200},
};

class LongPortName : public ::testing::TestWithParam<LongNameCase> {};

TEST_P(LongPortName, IsStoredWholeAndUsedTruncatedTo999) {
    const LongNameCase& row = GetParam();
    TempFolder folder;
    const std::string path = folder.file("settings.ini");
    const std::string longName = "/dev/" + std::string(4995, 'p');
    ASSERT_EQ(longName.size(), 5000u);

    SerialPortInterface* port = nullptr;
    fakes::ScriptedSerialPort* scripted = nullptr;
    rotunda::host::PosixSerialPort* real = nullptr;
    fakes::HealthyController controller;
    if (row.realPort) {
        port = real = new rotunda::host::PosixSerialPort;
    } else {
        port = scripted = new fakes::ScriptedSerialPort;
        scripted->openResult = row.openResult;
        scripted->responder = controller;
    }
    HxDome d("", 0, port, nullptr, nullptr, new IniSettingsStore(path), nullptr, nullptr, nullptr);

    d.setPortName(longName.c_str());
    // The store keeps every character.
    EXPECT_EQ(IniSettingsStore(path).load().get("RotundaII", "PortName"), longName);
    // The driver hands out and uses the first 999.
    rotunda::host::HostString shown;
    d.portName(shown);
    EXPECT_EQ(shown.str(), longName.substr(0, 999));

    EXPECT_EQ(d.establishLink(), row.link);
    EXPECT_EQ(d.isLinked(), row.link == 0);
    if (scripted) {
        ASSERT_EQ(scripted->opens, 1);
        EXPECT_EQ(scripted->calls.front(), "open " + longName.substr(0, 999) + " 19200 0");
        if (row.link != 0) {
            EXPECT_TRUE(scripted->writes.empty());
        }
    } else {
        EXPECT_FALSE(real->isOpen());
        EXPECT_NE(real->lastError(), "");
    }
    double az = 0, el = 0;
    if (row.link != 0) {
        EXPECT_EQ(d.dapiGetAzEl(&az, &el), hxdome::ResultNotLinked);
    }
    // The link left the stored name as it was.
    EXPECT_EQ(IniSettingsStore(path).load().get("RotundaII", "PortName"), longName);
}

INSTANTIATE_TEST_SUITE_P(Ports, LongPortName, ::testing::ValuesIn(longNameCases),
                         [](const auto& info) { return fakes::caseName(info); });

// ===========================================================================
// 3. Azimuths to goto and sync
// ===========================================================================

struct AzimuthCase {
    const char* name;
    double azimuth;
    bool rollOffRoof;
    int result;                  // of goto and of sync
    std::vector<std::string> gotoFrames;
    std::vector<std::string> syncFrames;
    double syncOffset;           // after the sync (0 when it fails)
};
// Shown by its name in test listings.
void PrintTo(const AzimuthCase& c, std::ostream* out) { *out << c.name; }

// With 360 ticks, home 0 and the dome at 0 after the link: -1e9 degrees is
// 80 degrees (-1e9 = -2777778 x 360 + 80) and 1e300 is a whole number of
// turns. The direction compares the requested azimuth as given with the
// current one, as for any azimuth.
const AzimuthCase azimuthCases[] = {
    {"NaN", NaN, false, 206, {}, {}, 0},
    {"plus infinity", Inf, false, 206, {}, {}, 0},
    {"minus infinity", -Inf, false, 206, {}, {}, 0},
    {"minus 1e9", -1e9, false, 0, {request(0x05, {0x01, 0x00, 0x50})},
     {request(0x08), request(0x0B, {0x01, 0x01, 0x18})}, 80},
    {"1e300", 1e300, false, 0, {request(0x05, {0x02, 0x00, 0x00})},
     {request(0x08), request(0x0B, {0x01, 0x01, 0x68})}, 0},
    {"roof NaN", NaN, true, 206, {}, {}, 0},
    {"roof plus infinity", Inf, true, 206, {}, {}, 0},
    {"roof minus 1e9", -1e9, true, 0, {}, {}, 0},
};

class Azimuth : public ::testing::TestWithParam<AzimuthCase> {};

TEST_P(Azimuth, GotoAndSyncRefuseOrNormalise) {
    const AzimuthCase& row = GetParam();
    fakes::DriverRig<HxDome> rig;
    rig.ini->set("RollOffRoof", row.rollOffRoof ? "1" : "0");
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);

    const int gotoResult = d.dapiGotoAzEl(row.azimuth, 0);
    EXPECT_EQ(rig.frames(), row.gotoFrames);
    rig.forgetTraffic();
    // A roof has no azimuth to sync: nothing is done.
    EXPECT_EQ(d.dapiSync(row.azimuth, 0), row.rollOffRoof ? 0 : row.result);
    EXPECT_EQ(rig.frames(), row.syncFrames);
    EXPECT_EQ(d.rotunda().getSyncOffset(), row.syncOffset);

    // Whatever came before, the dome reads an azimuth within one turn and
    // still moves.
    double az = -1, el = -1;
    const int read = d.dapiGetAzEl(&az, &el);
    EXPECT_EQ(d.dapiGotoAzEl(100, 0), 0);
    EXPECT_TRUE(rig.mutex->balanced());

    std::string faults;
    if (gotoResult != row.result) faults += "goto gave " + std::to_string(gotoResult) + "; ";
    if (read != 0 || !(az >= 0.0 && az < 360.0))
        faults += "the next read gave " + std::to_string(read) + " with azimuth " + std::to_string(az);
    EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Azimuth, ::testing::ValuesIn(azimuthCases),
                         [](const auto& info) { return fakes::caseName(info); });

// ===========================================================================
// 4. Ticks per revolution from the settings dialog
// ===========================================================================

struct DialogTicksCase {
    const char* name;
    int entered;
    bool linked;
    int controller;                    // nbTicksPerRev afterwards
    std::vector<std::string> pushed;   // ticks frames sent by OK
    std::string stored;                // "NbTicksPerRev" afterwards
    int loadedNextTime;                // by a driver made from that store
};
// Shown by its name in test listings.
void PrintTo(const DialogTicksCase& c, std::ostream* out) { *out << c.name; }

// The scripted dialog passes any int through, as a host without range
// checks on its fields would.
const DialogTicksCase dialogTicksCases[] = {
    {"zero linked", 0, true, 360, {request(0x09, {0x01, 0x68})}, "0", 360},
    {"zero offline", 0, false, 360, {}, "0", 360},
    {"negative linked", -5, true, 360, {}, "-5", 360},
    {"most negative offline", -2147483647 - 1, false, 360, {}, "-2147483648", 360},
    {"one linked", 1, true, 1, {request(0x09, {0x00, 0x01})}, "1", 1},
    {"largest 16 bit linked", 65535, true, 65535, {request(0x09, {0xFF, 0xFF})}, "65535", 65535},
    // Counts the 16-bit ticks command cannot carry are refused by the
    // controller (its count stays, nothing is pushed) and by the next driver
    // that reads them back; the store keeps what the dialog held.
    {"above 16 bits linked", 65536, true, 360, {}, "65536", 360},
    {"largest int linked", 2147483647, true, 360, {}, "2147483647", 360},
};

class DialogTicks : public ::testing::TestWithParam<DialogTicksCase> {};

TEST_P(DialogTicks, ControllerKeepsAPositiveCount) {
    const DialogTicksCase& row = GetParam();
    fakes::DriverRig<HxDome> rig;
    HxDome& d = rig.make();
    if (row.linked) {
        ASSERT_EQ(rig.link(), 0);
    }
    rig.dialog.script = [&](fakes::ScriptedDialog& dialog) { dialog.setValueInt("ticksPerRev", row.entered); };
    EXPECT_EQ(d.execModalSettingsDialog(), 0);

    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), row.controller);
    EXPECT_EQ(framesOf(*rig.port, rotunda::CmdSetTicksPerRev).size(), row.pushed.size());
    std::vector<std::string> pushed;
    for (const Bytes& f : framesOf(*rig.port, rotunda::CmdSetTicksPerRev)) pushed.push_back(fakes::hex(f));
    EXPECT_EQ(pushed, row.pushed);
    EXPECT_EQ(rig.ini->get("NbTicksPerRev"), row.stored);
    EXPECT_TRUE(rig.mutex->balanced());

    // What was stored, read by the next driver.
    fakes::DriverRig<HxDome> next;
    next.ini->set("NbTicksPerRev", row.stored);
    EXPECT_EQ(next.make().rotunda().getNbTicksPerRev(), row.loadedNextTime);

    bool sound = true;
    for (const Bytes& f : framesOf(*rig.port, rotunda::CmdSetTicksPerRev))
        sound = sound && sixteenBit(f, 3) == d.rotunda().getNbTicksPerRev();
    EXPECT_TRUE(sound);
}

INSTANTIATE_TEST_SUITE_P(Table, DialogTicks, ::testing::ValuesIn(dialogTicksCases),
                         [](const auto& info) { return fakes::caseName(info); });

// Acts as the user of the host's dialog: sets one number and presses OK.
class SetValueAndAccept : public rotunda::host::DialogRunner {
public:
    SetValueAndAccept(std::string control, double value) : control_(std::move(control)), value_(value) {}
    void started(rotunda::host::DialogSession& dialog) override {
        result = dialog.userSetValue(control_, value_);
        dialog.finish(true);
    }
    void afterTimer(rotunda::host::DialogSession& dialog) override { dialog.finish(true); }
    int result = -1;

private:
    std::string control_;
    double value_;
};

struct HostDialogCase {
    const char* name;
    double entered;
    int userResult;   // of the user's edit
    int controller;   // nbTicksPerRev afterwards, as stored
};
// Shown by its name in test listings.
void PrintTo(const HostDialogCase& c, std::ostream* out) { *out << c.name; }

// The host's dialog refuses a user's value outside the field's range (1 to
// 65535 in the description file) or not whole, as the spin box would not
// take it: the field and so the controller keep the count shown.
const HostDialogCase hostDialogCases[] = {
    {"zero", 0, rotunda::host::DialogObject::BadValue, 360},
    {"negative", -5, rotunda::host::DialogObject::BadValue, 360},
    {"huge", 1e12, rotunda::host::DialogObject::BadValue, 360},
    {"not whole", 2.5, rotunda::host::DialogObject::BadValue, 360},
    {"not a number", NaN, rotunda::host::DialogObject::BadValue, 360},
    {"smallest", 1, 0, 1},
    {"largest", 65535, 0, 65535},
};

class HostDialogTicks : public ::testing::TestWithParam<HostDialogCase> {};

TEST_P(HostDialogTicks, StayWithinTheFieldsRange) {
    const HostDialogCase& row = GetParam();
    auto env = rotunda::host::driver::dialogEnvironment();
    env->uiFolder = std::filesystem::path(ROTUNDA_UI_PATH).parent_path().string();
    env->wait = [](std::chrono::milliseconds) {};
    std::vector<std::string> messages;
    env->messages = [&](const std::string& t, const std::string& m) { messages.push_back(t + ": " + m); };
    SetValueAndAccept user("ticksPerRev", row.entered);
    env->runner = &user;

    auto* port = new fakes::ScriptedSerialPort;
    fakes::HealthyController controller;
    port->responder = controller;
    auto* ini = new fakes::MemoryIniStore;
    HxDome d("", 0, port, new rotunda::host::HostFacade(env, "/tmp"), nullptr, ini, nullptr,
             new rotunda::host::HostMutex, nullptr);
    ASSERT_EQ(d.establishLink(), 0);

    EXPECT_EQ(d.execModalSettingsDialog(), 0) << env->lastError;
    EXPECT_EQ(user.result, row.userResult);
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), row.controller);
    EXPECT_EQ(ini->get("NbTicksPerRev"), std::to_string(row.controller));
    const std::vector<Bytes> pushed = framesOf(*port, rotunda::CmdSetTicksPerRev);
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(sixteenBit(pushed.back(), 3), row.controller);
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HostDialogTicks, ::testing::ValuesIn(hostDialogCases),
                         [](const auto& info) { return fakes::caseName(info); });

// ===========================================================================
// 5. A description file without a control the dialog needs
// ===========================================================================

std::string realDescription() { return readFile(ROTUNDA_UI_PATH); }

// The description with one control renamed, so that its name is gone.
std::string withoutControl(const std::string& control) {
    std::string ui = realDescription();
    const std::string attribute = "name=\"" + control + "\"";
    const std::size_t at = ui.find(attribute);
    if (at == std::string::npos) return {};
    ui.replace(at, attribute.size(), "name=\"" + control + "_gone\"");
    return ui;
}

const char* const dialogControls[] = {
    "hasShutterCtrl", "groupBoxShutter", "openUpperShutterOnly", "isRoolOffRoof", "radioButtonShutterAnyAz",
    "radioButtonShutterPark", "ParkedCharging", "pushButton", "comboBox", "pushButton_2", "ticksPerRev",
    "homePosition", "parkPosition", "pushButtonOK", "pushButtonCancel",
};

TEST(DialogDescription, TheRealFileIsAccepted) {
    rotunda::host::DialogObject dialog(rotunda::host::driver::dialogEnvironment(), nullptr);
    EXPECT_EQ(dialog.loadFromText(realDescription()), 0) << dialog.lastError();
}

class MissingControl : public ::testing::TestWithParam<const char*> {};

TEST_P(MissingControl, IsRefusedByTheHostAndTheDriverPassesTheRefusalOn) {
    const std::string control = GetParam();
    const std::string ui = withoutControl(control);
    ASSERT_FALSE(ui.empty()) << control << " is not in the description file";

    rotunda::host::DialogObject dialog(rotunda::host::driver::dialogEnvironment(), nullptr);
    EXPECT_EQ(dialog.loadFromText(ui), rotunda::host::DialogObject::UiIncomplete);
    EXPECT_NE(dialog.lastError().find("\"" + control + "\""), std::string::npos) << dialog.lastError();
    EXPECT_EQ(dialog.exchangeInterface(), nullptr);

    // The whole way: the driver asks the host's facade for its dialog.
    TempFolder folder;
    writeFile(folder.file("rotundaII.ui"), ui);
    auto env = rotunda::host::driver::dialogEnvironment();
    env->uiFolder = folder.path();
    SetValueAndAccept user("ticksPerRev", 1000);
    env->runner = &user;
    auto* ini = new fakes::MemoryIniStore;
    auto* mutex = new fakes::CountingMutex;
    HxDome d("", 0, new fakes::ScriptedSerialPort, new rotunda::host::HostFacade(env, folder.path()), nullptr, ini,
             nullptr, mutex, nullptr);
    EXPECT_EQ(d.execModalSettingsDialog(), rotunda::host::DialogObject::UiIncomplete);
    EXPECT_EQ(user.result, -1);  // the dialog never ran
    EXPECT_TRUE(ini->writes.empty());
    EXPECT_EQ(d.rotunda().getNbTicksPerRev(), 360);
    EXPECT_TRUE(mutex->balanced());
    EXPECT_NE(env->lastError.find(control), std::string::npos) << env->lastError;
}

INSTANTIATE_TEST_SUITE_P(EveryControl, MissingControl, ::testing::ValuesIn(dialogControls),
                         [](const auto& info) { return std::string(info.param); });

struct BrokenFileCase {
    const char* name;
    std::optional<std::string> text;  // none: no file at all
    int result;
};

TEST(DialogDescription, MissingOrMalformedFilesAreRefused) {
    const BrokenFileCase cases[] = {
        {"no file", std::nullopt, rotunda::host::DialogObject::UiMissing},
        {"empty file", std::string(), rotunda::host::DialogObject::UiMalformed},
        {"cut in half", realDescription().substr(0, realDescription().size() / 2),
         rotunda::host::DialogObject::UiMalformed},
        {"not XML", std::string("ticksPerRev = 360\n"), rotunda::host::DialogObject::UiMalformed},
    };
    for (const BrokenFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        if (c.text) writeFile(folder.file("rotundaII.ui"), *c.text);
        auto env = rotunda::host::driver::dialogEnvironment();
        env->uiFolder = folder.path();
        rotunda::host::DialogObject dialog(env, nullptr);
        EXPECT_EQ(dialog.loadUserInterface("rotundaII.ui", hx::DeviceTypeDome, 0), c.result);
        EXPECT_NE(dialog.lastError(), "");
        EXPECT_EQ(dialog.exchangeInterface(), nullptr);
        bool ok = true;
        EXPECT_NE(dialog.exec(ok), 0);
        EXPECT_FALSE(ok);
    }
}

// ===========================================================================
// 6. Plug-in paths that name no plug-in
// ===========================================================================

// A shared library this process has loaded that is no plug-in: the C++
// or maths runtime, found among the loaded objects.
std::string libraryWithoutEntryPoints() {
    std::string found;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libstdc++.so") != std::string::npos || name.find("libm.so") != std::string::npos) {
                *static_cast<std::string*>(out) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

struct NotAPluginCase {
    const char* name;
    // Makes the path inside the folder; returns it.
    std::string (*make)(const TempFolder&);
    const char* says;  // part of the error
};
// Shown by its name in test listings.
void PrintTo(const NotAPluginCase& c, std::ostream* out) { *out << c.name; }

const NotAPluginCase notAPluginCases[] = {
    {"empty path", [](const TempFolder&) { return std::string(); }, "no plug-in named"},
    {"missing file", [](const TempFolder& f) { return f.file("librotundaII.so"); }, "No such file"},
    {"a folder", [](const TempFolder& f) { return f.path(); }, "not a regular file"},
    {"empty file",
     [](const TempFolder& f) {
         writeFile(f.file("empty.so"), "");
         return f.file("empty.so");
     },
     "is not a loadable shared library"},
    {"text file",
     [](const TempFolder& f) {
         writeFile(f.file("notes.so"), "[RotundaII]\nPortName = /dev/ttyUSB0\n");
         return f.file("notes.so");
     },
     "is not a loadable shared library"},
    {"plug-in cut after its file header",
     [](const TempFolder& f) {
         writeFile(f.file("header.so"), readFile(ROTUNDA_PLUGIN_PATH).substr(0, 64));
         return f.file("header.so");
     },
     "is not a loadable shared library"},
    {"plug-in cut after its first page",
     [](const TempFolder& f) {
         writeFile(f.file("half.so"), readFile(ROTUNDA_PLUGIN_PATH).substr(0, 4096));
         return f.file("half.so");
     },
     "is not a loadable shared library"},
    {"library without entry points", [](const TempFolder&) { return libraryWithoutEntryPoints(); },
     "does not export hxPlugInName2 and hxPlugInFactory2"},
};

// How a load went in the child process that tried it.
enum LoadOutcome { ClearError = 0, Loaded = 10, UnclearError = 11, ServicesKept = 12 };

int tryLoad(const std::string& path, const char* says) {
    bool portGone = false;
    HostServices services;
    auto port = std::make_unique<fakes::ScriptedSerialPort>();
    port->destroyed = &portGone;
    services.serial = std::move(port);
    services.mutex = std::make_unique<rotunda::host::HostMutex>();
    std::string error;
    auto plugin = rotunda::host::LoadedPlugin::load(path, std::move(services), error);
    std::fprintf(stderr, "loader: %s\n", error.c_str());
    if (plugin) return Loaded;
    if (error.find(says) == std::string::npos) return UnclearError;
    if (!path.empty() && error.find(path) == std::string::npos) return UnclearError;
    // The services given were not handed to any driver and are gone.
    if (!portGone) return ServicesKept;
    return ClearError;
}

class NotAPlugin : public ::testing::TestWithParam<NotAPluginCase> {};

// Each load runs in a child process, so that a loader that brings the
// process down shows as this row's outcome and not as a lost suite.
TEST_P(NotAPlugin, LoaderGivesAClearError) {
    const NotAPluginCase& row = GetParam();
    TempFolder folder;
    const std::string path = row.make(folder);
    if (std::string(row.name) == "library without entry points") {
        ASSERT_FALSE(path.empty());
    }

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A crash is this row's outcome, reported by the parent: no
        // handler of the address checker's is to turn it into a report.
        std::signal(SIGBUS, SIG_DFL);
        std::signal(SIGSEGV, SIG_DFL);
        ::_exit(tryLoad(path, row.says));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
        FAIL() << "the loader killed the process with signal " << WTERMSIG(status);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ClearError) << "10: loaded, 11: the error does not say \"" << row.says
                                               << "\" and the path, 12: the services were kept";
}

INSTANTIATE_TEST_SUITE_P(Table, NotAPlugin, ::testing::ValuesIn(notAPluginCases),
                         [](const auto& info) { return fakes::caseName(info); });

// The real plug-in beside them loads, so the rows above fail for their
// own reason and not for one the loader would give any file.
TEST(NotAPluginControl, TheBuiltPlugInLoads) {
    HostServices services;
    services.serial = std::make_unique<fakes::ScriptedSerialPort>();
    std::string error;
    auto plugin = rotunda::host::LoadedPlugin::load(ROTUNDA_PLUGIN_PATH, std::move(services), error);
    ASSERT_TRUE(plugin != nullptr) << error;
    EXPECT_EQ(plugin->name(), "HxDome rotundaII");
}

}  // namespace
