// The fifteen dome operations across the driver's states: not linked, a
// rotating dome, a roll-off roof, no shutter control, upper shutter only, and
// a controller whose every reply is wrong. Each row checks the result, the
// frames sent, the outputs and that the lock was taken once and released.
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/hxdome.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

namespace {

using Rig = fakes::DriverRig<HxDome>;
using fakes::request;

// prepare() turns these values into stored settings before the driver is made. NotLinked, Dome and
// Failing store nothing there; the test body sets the first and last apart, by skipping the link
// or by swapping the replies after it.
enum class Setup { NotLinked, Dome, RollOff, RollOffNoShutter, NoShutter, UpperOnly, Failing, NoPark, RollOffNoPark };

// The switch has no default, so a compiler that checks enum switches can report a missing state.
// The texts also become part of the generated test names.
const char* setupName(Setup s) {
    switch (s) {
        case Setup::NotLinked: return "not linked";
        case Setup::Dome: return "dome";
        case Setup::RollOff: return "roll-off roof";
        case Setup::RollOffNoShutter: return "roll-off roof without shutter control";
        case Setup::NoShutter: return "no shutter control";
        case Setup::UpperOnly: return "upper shutter only";
        case Setup::Failing: return "failing controller";
        case Setup::NoPark: return "no park position";
        case Setup::RollOffNoPark: return "roll-off roof without park position";
    }
    return "?";
}

// The order counts, because opName() uses the numeric value as an index. A new operation needs its
// text at the same place in that table, an entry in allOps and a case in run().
enum class Op {
    GetAzEl, Goto, Abort, Open, Close, Park, Unpark, FindHome,
    IsGoto, IsOpen, IsClose, IsPark, IsUnpark, IsFindHome, Sync,
};

// Used for the not-linked rows, where one rule covers the whole set: fifteen operations with two
// starting flags each give 30 rows.
const Op allOps[] = {Op::GetAzEl, Op::Goto, Op::Abort, Op::Open, Op::Close, Op::Park, Op::Unpark, Op::FindHome,
                     Op::IsGoto, Op::IsOpen, Op::IsClose, Op::IsPark, Op::IsUnpark, Op::IsFindHome, Op::Sync};

const char* opName(Op op) {
    static const char* names[] = {"GetAzEl", "Goto", "Abort", "Open", "Close", "Park", "Unpark", "FindHome",
                                  "IsGoto", "IsOpen", "IsClose", "IsPark", "IsUnpark", "IsFindHome", "Sync"};
    // There is no range check. IsGoto, for example, has the value 8 and picks names[8], so a text
    // inserted in the wrong place would mislabel the rows after it.
    return names[static_cast<int>(op)];
}

// The controller reports this position at every status poll; with 360
// ticks and home 0 it is azimuth 90, and the link leaves currentAz there.
constexpr int statusPosition = 90;
// A marker no row expects as a real azimuth or elevation. An output still holding it after the
// call was not written.
constexpr double untouched = -7.0;

// The outputs start from known values, so the test can tell a call that wrote nothing from one
// that wrote a plausible result.
struct Outputs {
    double azimuth = untouched, elevation = untouched;
    bool flag = false;
};

// Calls one operation and returns its raw result. Goto and Sync use fixed arguments, 100 and 45
// degrees; the expected frames carry a tick derived from the 100, while the elevation appears in
// none of them.
int run(DomeDriverInterface& d, Op op, Outputs& o) {
    switch (op) {
        case Op::GetAzEl: return d.dapiGetAzEl(&o.azimuth, &o.elevation);
        case Op::Goto: return d.dapiGotoAzEl(100.0, 45.0);
        case Op::Abort: return d.dapiAbort();
        case Op::Open: return d.dapiOpen();
        case Op::Close: return d.dapiClose();
        case Op::Park: return d.dapiPark();
        case Op::Unpark: return d.dapiUnpark();
        case Op::FindHome: return d.dapiFindHome();
        case Op::IsGoto: return d.dapiIsGotoComplete(&o.flag);
        case Op::IsOpen: return d.dapiIsOpenComplete(&o.flag);
        case Op::IsClose: return d.dapiIsCloseComplete(&o.flag);
        case Op::IsPark: return d.dapiIsParkComplete(&o.flag);
        case Op::IsUnpark: return d.dapiIsUnparkComplete(&o.flag);
        case Op::IsFindHome: return d.dapiIsFindHomeComplete(&o.flag);
        case Op::Sync: return d.dapiSync(100.0, 45.0);
    }
    // Reached only for a value outside the enum. No row expects -1, so such a call would fail the
    // result check.
    return -1;
}

// One expected call. The defaults describe an operation that sets neither flag nor position, so
// most rows can end after the frames.
struct Case {
    Setup setup;
    Op op;
    int result;
    std::vector<std::string> frames;
    // Successful completion queries start with the opposite of the expected flag, which proves
    // that the driver wrote it. Most failing ones start with the same value, which proves that it
    // was left alone.
    bool flagBefore = false;
    bool flagAfter = false;
    // Azimuth and elevation are expected separately because a failed GetAzEl treats them
    // differently: with wrong replies the azimuth keeps -7 while the elevation is still set to 0.
    double azimuth = untouched;
    double elevation = untouched;
};
// Shown by its names in test listings and failures, not as bytes.
[[maybe_unused]] void PrintTo(const Case& c, std::ostream* out) {
    *out << setupName(c.setup) << ": " << opName(c.op) << " -> " << c.result;
}

// The bytes are a start byte 01, a length that counts the command, data and checksum, then those
// parts. The checksum brings the sum after the start byte to zero: 02 + 07 = 09, so F7.
const std::string status = "01 02 07 F7";
const std::string abortAz = "01 02 03 FB";
const std::string abortShutter = "01 03 06 07 F0";
const std::string openShutter = "01 03 06 01 F6";
const std::string openUpper = "01 03 06 02 F5";
const std::string closeShutter = "01 03 06 03 F4";
const std::string findHome = "01 02 04 FA";
// Sync on a dome takes two frames, this one first. When it is answered wrongly the second is not
// sent, which is why the failing row lists this frame alone.
const std::string syncMode = "01 02 08 F6";
// Goto 100 degrees from 90: direction 1, tick 100.
const std::string goto100 = request(0x05, {0x01, 0x00, 100});
// Park at the stored 0 degrees from 90: direction 2, tick 0.
const std::string parkGoto = request(0x05, {0x02, 0x00, 0x00});
// Sync to 100 with home 0: 260 ticks to home, park-before-close flag 1.
const std::string syncPark = request(0x0B, {0x01, 0x01, 0x04});

std::vector<Case> cases() {
    std::vector<Case> c;
    // Not linked: 215 before anything else, outputs untouched.
    for (Op op : allOps) {
        c.push_back({Setup::NotLinked, op, 215, {}, true, true});
        c.push_back({Setup::NotLinked, op, 215, {}, false, false});
    }
    const std::vector<std::string> none;
    c.insert(c.end(), {
        // A rotating dome with shutter control. The healthy controller
        // reports shutter closed (0) and motion finished (1).
        {Setup::Dome, Op::GetAzEl, 0, {status}, false, false, 90.0, 0.0},
        {Setup::Dome, Op::Goto, 0, {goto100}},
        {Setup::Dome, Op::Abort, 0, {abortAz, abortShutter}},
        {Setup::Dome, Op::Open, 0, {openShutter}},
        {Setup::Dome, Op::Close, 0, {closeShutter}},
        {Setup::Dome, Op::Park, 0, {parkGoto}},
        {Setup::Dome, Op::Unpark, 0, none},
        {Setup::Dome, Op::FindHome, 0, {findHome}},
        {Setup::Dome, Op::IsGoto, 0, {status}, false, true},
        {Setup::Dome, Op::IsOpen, 0, {status}, true, false},
        {Setup::Dome, Op::IsClose, 0, {status}, false, true},
        // At rest at 90 degrees: not at the park position (0).
        {Setup::Dome, Op::IsPark, 0, {status}, true, false},
        {Setup::Dome, Op::IsUnpark, 0, none, false, true},  // the link found it away from its park position
        {Setup::Dome, Op::IsFindHome, 0, {status}, false, true},
        {Setup::Dome, Op::Sync, 0, {syncMode, syncPark}},

        // A roll-off roof: no azimuth motion at all, the roof follows the
        // shutter commands, park closes it.
        {Setup::RollOff, Op::GetAzEl, 0, none, false, false, 90.0, 0.0},
        {Setup::RollOff, Op::Goto, 0, none},
        {Setup::RollOff, Op::Abort, 0, {abortAz, abortShutter}},
        {Setup::RollOff, Op::Open, 0, {openShutter}},
        {Setup::RollOff, Op::Close, 0, {closeShutter}},
        {Setup::RollOff, Op::Park, 0, {closeShutter}},
        {Setup::RollOff, Op::Unpark, 0, none},
        {Setup::RollOff, Op::FindHome, 0, none},
        {Setup::RollOff, Op::IsGoto, 0, none, false, true},
        {Setup::RollOff, Op::IsOpen, 0, {status}, true, false},
        {Setup::RollOff, Op::IsClose, 0, {status}, false, true},
        {Setup::RollOff, Op::IsPark, 0, {status}, false, true},  // the roof reads closed
        {Setup::RollOff, Op::IsUnpark, 0, none, false, true},
        {Setup::RollOff, Op::IsFindHome, 0, none, false, true},
        {Setup::RollOff, Op::Sync, 0, none},

        // Park closes a roll-off roof even without shutter control.
        {Setup::RollOffNoShutter, Op::Park, 0, {closeShutter}},
        {Setup::RollOffNoShutter, Op::Open, 0, none},
        {Setup::RollOffNoShutter, Op::Close, 0, none},
        {Setup::RollOffNoShutter, Op::IsOpen, 0, none, false, true},
        {Setup::RollOffNoShutter, Op::IsClose, 0, none, false, true},
        {Setup::RollOffNoShutter, Op::IsPark, 0, {status}, false, true},

        // A dome without shutter control still rotates and parks.
        {Setup::NoShutter, Op::Open, 0, none},
        {Setup::NoShutter, Op::Close, 0, none},
        {Setup::NoShutter, Op::IsOpen, 0, none, false, true},
        {Setup::NoShutter, Op::IsClose, 0, none, false, true},
        {Setup::NoShutter, Op::Park, 0, {parkGoto}},
        {Setup::NoShutter, Op::Abort, 0, {abortAz, abortShutter}},
        {Setup::NoShutter, Op::Goto, 0, {goto100}},
        {Setup::NoShutter, Op::IsPark, 0, {status}, true, false},

        // No park position set (-1): park is refused and sends nothing;
        // the other motions are not affected. A roof has no azimuth to
        // park at and still closes.
        {Setup::NoPark, Op::Park, 206, none},
        {Setup::NoPark, Op::Goto, 0, {goto100}},
        {Setup::NoPark, Op::IsPark, 0, {status}, true, false},  // nowhere is parked
        {Setup::RollOffNoPark, Op::Park, 0, {closeShutter}},

        {Setup::UpperOnly, Op::Open, 0, {openUpper}},
        {Setup::UpperOnly, Op::Close, 0, {closeShutter}},

        // Every reply carries a wrong command byte: each command fails (2),
        // each status poll fails (206) at once. The host sees 206 and keeps
        // its outputs; abort and unpark still report 0.
        {Setup::Failing, Op::GetAzEl, 206, {status}, false, false, untouched, 0.0},
        {Setup::Failing, Op::Goto, 206, {goto100}},
        {Setup::Failing, Op::Abort, 0, {abortAz, abortShutter}},
        {Setup::Failing, Op::Open, 206, {openShutter}},
        {Setup::Failing, Op::Close, 206, {closeShutter}},
        {Setup::Failing, Op::Park, 206, {parkGoto}},
        {Setup::Failing, Op::Unpark, 0, none},
        {Setup::Failing, Op::FindHome, 206, {findHome}},
        {Setup::Failing, Op::IsGoto, 206, {status}, true, true},
        {Setup::Failing, Op::IsGoto, 206, {status}, false, false},
        {Setup::Failing, Op::IsOpen, 206, {status}, true, true},
        {Setup::Failing, Op::IsClose, 206, {status}, false, false},
        {Setup::Failing, Op::IsPark, 206, {status}, false, false},
        {Setup::Failing, Op::IsUnpark, 0, none, false, true},
        {Setup::Failing, Op::IsFindHome, 206, {status}, false, false},
        {Setup::Failing, Op::Sync, 206, {syncMode}},
    });
    return c;
}

// Must run before the driver is made and linked: the settings are loaded at construction, and the
// position has to be in place for the link to leave the azimuth at 90.
void prepare(Rig& rig, Setup s) {
    rig.controller.position = statusPosition;
    switch (s) {
        case Setup::RollOff: rig.ini->set("RollOffRoof", "1"); break;
        case Setup::RollOffNoShutter:
            rig.ini->set("RollOffRoof", "1");
            rig.ini->set("ShutterCtrl", "0");
            break;
        case Setup::NoShutter: rig.ini->set("ShutterCtrl", "0"); break;
        case Setup::UpperOnly: rig.ini->set("ShutterOpenUpperOnly", "1"); break;
        // -1 means that no park position is set. An empty store would not do here, since it gives
        // a park azimuth of 0.
        case Setup::NoPark: rig.ini->set("ParkAzimuth", "-1"); break;
        case Setup::RollOffNoPark:
            rig.ini->set("ParkAzimuth", "-1");
            rig.ini->set("RollOffRoof", "1");
            break;
        default: break;
    }
}

class DomeOperation : public ::testing::TestWithParam<Case> {};

TEST_P(DomeOperation, ResultFramesOutputsAndLock) {
    const Case& c = GetParam();
    Rig rig;
    prepare(rig, c.setup);
    HxDome& d = rig.make();
    // ASSERT leaves the test at once, so a broken link shows up as such and not as a string of
    // wrong results.
    if (c.setup != Setup::NotLinked) {
        ASSERT_EQ(rig.link(), 0);
    }
    // The bad replies are installed after the link because establishing it needs correct ones.
    if (c.setup == Setup::Failing) {
        rig.respond = [](const fakes::Bytes&) { return fakes::frame(0x99); };
    }
    // Linking takes the lock too, so the check below compares with this count and not with zero.
    const int locksBefore = rig.mutex->locks;

    Outputs o;
    o.flag = c.flagBefore;
    EXPECT_EQ(run(d, c.op, o), c.result);
    // Compares the complete list in order, so an extra, missing or swapped frame fails the row. An
    // empty list means that nothing may be sent.
    EXPECT_EQ(rig.frames(), c.frames);
    EXPECT_EQ(o.flag, c.flagAfter);
    EXPECT_DOUBLE_EQ(o.azimuth, c.azimuth);
    EXPECT_DOUBLE_EQ(o.elevation, c.elevation);
    // The exact count also holds for calls refused with 215. A depth of 1 shows that no operation
    // takes the lock again while holding it.
    EXPECT_EQ(rig.mutex->locks, locksBefore + 1);
    EXPECT_EQ(rig.mutex->maxDepth, 1);
    EXPECT_TRUE(rig.mutex->balanced());
}

// The index keeps names apart when state and operation repeat: the first two rows become
// not_linked_GetAzEl_0 and not_linked_GetAzEl_1. GoogleTest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(States, DomeOperation, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string n = std::string(setupName(info.param.setup)) + "_" + opName(info.param.op) + "_" +
                    std::to_string(info.index);
    // GoogleTest allows only letters, digits and underscores here, so "roll-off roof" becomes
    // roll_off_roof. The cast matters because isalnum is undefined for negative char values.
    for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Every kind of controller failure reaches the host as 206.
TEST(DomeOperation, ControllerCodesBecome206) {
    struct Fault {
        const char* name;
        std::function<void(Rig&)> apply;
    };
    // The numbers in the names are labels for the trace; the loop checks just the 206. In the last
    // row 02 + 85 is 87, so the checksum would have to be 79 and the 00 is refused.
    const Fault faults[] = {
        {"short write (1)", [](Rig& r) { r.port->writeFaults.push_back({0, 3, true}); }},
        {"silence (1)", [](Rig& r) { r.respond = [](const fakes::Bytes&) { return fakes::Bytes{}; }; }},
        {"wrong reply (2)", [](Rig& r) { r.respond = [](const fakes::Bytes&) { return fakes::ack(0x07); }; }},
        {"bad length (-2)", [](Rig& r) { r.respond = [](const fakes::Bytes&) { return fakes::Bytes{0x01, 0x01}; }; }},
        {"truncated (-3)", [](Rig& r) { r.respond = [](const fakes::Bytes&) { return fakes::Bytes{0x01, 0x02, 0x85}; }; }},
        {"bad checksum (-4)",
         [](Rig& r) { r.respond = [](const fakes::Bytes&) { return fakes::Bytes{0x01, 0x02, 0x85, 0x00}; }; }},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        // A new rig for each fault keeps a scripted reply or a lost connection from reaching the
        // next one.
        Rig rig;
        HxDome& d = rig.make();
        ASSERT_EQ(rig.link(), 0);
        f.apply(rig);
        EXPECT_EQ(d.dapiGotoAzEl(100.0, 0.0), 206);
        EXPECT_TRUE(rig.mutex->balanced());
    }
}

// A status poll that gives up leaves the controller disconnected; the
// unpark test then answers 3, which the host sees as 206.
TEST(DomeOperation, UnparkTestWhileTheControllerIsDisconnected) {
    Rig rig;
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    rig.respond = [](const fakes::Bytes&) { return fakes::Bytes{}; };
    // Set after the link, so that the first open succeeds and a later one would fail.
    rig.port->openResult = 1;
    bool flag = true;
    EXPECT_EQ(d.dapiIsGotoComplete(&flag), 206);
    // Connected and linked are separate states: the failed poll drops the first while the driver
    // still reports the second. The next call therefore passes the linked check and fails further
    // in.
    EXPECT_FALSE(d.rotunda().isConnected());
    EXPECT_TRUE(d.isLinked());
    EXPECT_EQ(d.dapiIsUnparkComplete(&flag), 206);
    // Still true from the start, so neither failed query wrote it. With a connected controller the
    // same query would answer 0 and clear it.
    EXPECT_TRUE(flag);
    EXPECT_EQ(d.dapiUnpark(), 0);
    EXPECT_TRUE(rig.mutex->balanced());
}

TEST(DomeOperation, RollOffRoofRemembersTheLastGoto) {
    Rig rig;
    rig.ini->set("RollOffRoof", "1");
    HxDome& d = rig.make();
    ASSERT_EQ(rig.link(), 0);
    double az = 0, el = 5;
    EXPECT_EQ(d.dapiGotoAzEl(123.4, 10.0), 0);
    EXPECT_EQ(d.dapiGetAzEl(&az, &el), 0);
    // The fraction shows that the requested angle itself is kept. At 360 ticks per turn, a value
    // passed through whole ticks could not come back as 123.4.
    EXPECT_DOUBLE_EQ(az, 123.4);
    EXPECT_DOUBLE_EQ(el, 0.0);
    EXPECT_TRUE(rig.port->writes.empty());
}

TEST(DomeOperation, GetAzElFollowsTheReportedTicks) {
    struct Case {
        int ticksPerRev;
        double home;
        int position;
        double azimuth;
    };
    // The azimuth is position * 360 / ticks + home, wrapped to one turn: 250 of 1000 ticks is 90,
    // plus home 10 gives 100; 355 + 10 = 365 becomes 5; a full 360 becomes 0.
    for (const Case& c : {Case{360, 0, 90, 90}, Case{360, 10, 355, 5}, Case{1000, 10, 250, 100},
                          Case{360, 0, 360, 0}}) {
        SCOPED_TRACE(c.position);
        Rig rig;
        rig.ini->set("NbTicksPerRev", std::to_string(c.ticksPerRev));
        rig.ini->set("HomeAzimuth", std::to_string(c.home));
        HxDome& d = rig.make();
        ASSERT_EQ(rig.link(), 0);
        // Changed after the link, so the right answer can come only from a new status poll and not
        // from the azimuth stored while linking.
        rig.controller.position = c.position;
        double az = untouched, el = untouched;
        EXPECT_EQ(d.dapiGetAzEl(&az, &el), 0);
        EXPECT_NEAR(az, c.azimuth, 1e-9);
        EXPECT_DOUBLE_EQ(el, 0.0);
    }
}

TEST(DomeOperation, WithoutAMutexTheOperationsStillRun) {
    Rig rig;
    Rig::Absent absent;
    absent.mutex = true;
    HxDome& d = rig.make(absent);
    // Called on both sides of the link, so the early 215 return and the normal path both run
    // without a mutex.
    EXPECT_EQ(d.dapiFindHome(), 215);
    ASSERT_EQ(rig.link(), 0);
    EXPECT_EQ(d.dapiFindHome(), 0);
    EXPECT_EQ(rig.frames(), std::vector<std::string>{findHome});
}

}  // namespace
