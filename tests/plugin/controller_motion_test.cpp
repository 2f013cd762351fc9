// Motion and completion of CRotunda: goto by azimuth, park, unpark, sync,
// the six completion tests and the calibration finish.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "plugin/rotundaII.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

using fakes::Bytes;
using fakes::ScriptedSerialPort;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

const std::string kStatus = "01 02 07 F7";
const std::string kSyncMode = "01 02 08 F6";

// A healthy controller whose answers to single commands can be silenced.
struct Rig {
    ScriptedSerialPort port;
    fakes::HealthyController controller;
    // Keyed by the command byte. Looking up a command that is not in the map inserts false, so
    // commands are answered unless a test silences them.
    std::map<std::uint8_t, bool> silent;
    CRotunda rotunda;

    // `parkAz` is set before the link (-1: no park position).
    explicit Rig(bool connect = true, double parkAz = -1.0) {
        // Offset 2 of a request is its command byte, and the size is checked before it is read.
        // The lambda reads `silent` and `controller` through `this`, so changes a test makes later
        // take effect on the next request, and a Rig must not be copied or moved.
        port.responder = [this](const Bytes& request) {
            if (request.size() >= 3 && silent[request[2]]) return Bytes{};
            return controller(request);
        };
        rotunda.setSerial(&port);
        // Comes before Connect, because the link compares the controller's first status with the
        // park position to decide whether the dome is parked.
        rotunda.setParkAz(1, parkAz);
        if (connect) {
            EXPECT_EQ(rotunda.Connect("/dev/ttyTEST"), 0);
        } else {
            // An open line on which the controller counts as disconnected.
            port.writeFailsWhenClosed = false;
        }
        forget();
    }
    // Called at the end of the constructor too, so frames() starts empty and an exact comparison
    // covers just the test's own commands.
    void forget() {
        port.writes.clear();
        port.calls.clear();
    }
    std::vector<std::string> frames() const { return port.writtenFrames(); }
};

// --- goto and park ----------------------------------------------------------

TEST(Goto, ByAzimuthSendsTicksAndDirection) {
    struct Case {
        unsigned int ticksPerRev;
        // The azimuth at which the tick counter is 0; ticks are counted upwards from here.
        double homeAz;
        // Decides only the direction, 1 upwards or 2 downwards, whichever way is shorter. The tick
        // target does not depend on it.
        double currentAz;
        double azimuth;
        const char* frame;
    };
    // The target is the angle above home divided by the degrees per tick, rounded. From home 10 to
    // 100 is 90 degrees: 90 ticks (5A) at 360 a turn, and 250 (FA) at 1000. In the last row 350 is
    // tick 15E, and from 10 degrees the way down is 20 degrees against 340 up, so the direction is
    // 2.
    const Case cases[] = {
        {360, 10.0, 0.0, 100.0, "01 05 05 01 00 5A 9B"},   // direction 1, 90 ticks
        {360, 0.0, 0.0, 180.0, "01 05 05 01 00 B4 41"},
        {360, 0.0, 0.0, 359.7, "01 05 05 02 01 68 8B"},    // 360 ticks, the short way down
        {1000, 10.0, 0.0, 100.0, "01 05 05 01 00 FA FB"},
        {360, 0.0, 10.0, 350.0, "01 05 05 02 01 5E 95"},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.rotunda.setNbTicksPerRev(c.ticksPerRev);
        rig.rotunda.setHomeAz(c.homeAz);
        rig.rotunda.setCurrentAz(c.currentAz);
        rig.forget();
        EXPECT_EQ(rig.rotunda.Goto_Azimuth_RotundaII(c.azimuth), 0);
        EXPECT_EQ(rig.frames(), std::vector<std::string>{c.frame});
        EXPECT_FALSE(rig.rotunda.isParked());
    }
}

TEST(Goto, NotFiniteFailsAndSendsNothing) {
    struct Case {
        double azimuth;
        double homeAz;
    };
    // In the last row both numbers are finite, but their difference overflows to infinity.
    // Checking the arguments one by one would let it through, so the difference has to be checked
    // as well.
    const Case cases[] = {{kNaN, 0.0}, {kInf, 0.0}, {-kInf, 0.0}, {100.0, kNaN}, {100.0, kInf}, {kMax, -kMax}};
    for (const Case& c : cases) {
        Rig rig;
        rig.rotunda.setHomeAz(c.homeAz);
        const bool parked = rig.rotunda.isParked();
        EXPECT_EQ(rig.rotunda.Goto_Azimuth_RotundaII(c.azimuth), rotunda::ResultInvalidArgument);
        EXPECT_TRUE(rig.port.writes.empty());
        // A refused go-to must leave the parked state as it was, whatever that was after the link.
        EXPECT_EQ(rig.rotunda.isParked(), parked);
    }
}

TEST(Goto, HugeFiniteAzimuthsStillGoWithinOneTurn) {
    const double azimuths[] = {1e300, -1e300, kMax, -kMax, 1e15 + 0.5, 360.0 * 1e12 + 90.0};
    for (double az : azimuths) {
        Rig rig;
        EXPECT_EQ(rig.rotunda.Goto_Azimuth_RotundaII(az), 0) << az;
        ASSERT_EQ(rig.port.writes.size(), 1u);
        const Bytes& f = rig.port.writes[0];
        // Puts the target together again from offsets 4 and 5, high byte first. The limit below is
        // 360 and not 359, because rounding may give a whole turn, as 359.7 degrees does.
        const int ticks = (f[4] << 8) | f[5];
        EXPECT_LE(ticks, 360) << az;
    }
    // 360e12 + 90 is small enough for a double to hold exactly, so whole turns come off without
    // loss and the target must be tick 90 (5A).
    Rig rig;
    ASSERT_EQ(rig.rotunda.Goto_Azimuth_RotundaII(360.0 * 1e12 + 90.0), 0);
    EXPECT_EQ(rig.frames(), std::vector<std::string>{"01 05 05 02 00 5A 9A"});
}

TEST(Park, GoesToTheParkAzimuthWithoutMarkingParked) {
    struct Case {
        double parkAz;
        int result;
        std::vector<std::string> frames;
    };
    // Only exactly -1 means that no park azimuth is set. -1.5 is an ordinary angle: it folds to
    // 358.5, which rounds up to tick 359, 167 hex.
    const Case cases[] = {
        // No park azimuth set: there is nowhere to go, and nothing is sent
        // (not the goto to -1 degree, tick 359).
        {-1.0, rotunda::ResultInvalidArgument, {}},
        {-1.5, 0, {"01 05 05 02 01 67 8C"}},  // an azimuth below 0 like any other
        {90.0, 0, {"01 05 05 01 00 5A 9B"}},
        {kNaN, rotunda::ResultInvalidArgument, {}},
    };
    for (const Case& c : cases) {
        // Not connected, so the parked state is still the true that a new object starts with. That
        // is what a refused park has to leave in place.
        Rig rig(false);
        rig.rotunda.setParkAz(1, c.parkAz);
        EXPECT_EQ(rig.rotunda.Park_RotundaII(), c.result);
        EXPECT_EQ(rig.frames(), c.frames);
        // A good goto clears parked; only the park completion test sets it.
        EXPECT_EQ(rig.rotunda.isParked(), c.result != 0);
    }
}

// --- sync -------------------------------------------------------------------------

struct SyncCase {
    unsigned int ticksPerRev;
    double homeAz;
    // Goes out as the flag byte of the set-park frame, 01 or 00, since sync uses that command and
    // must carry the user's setting along.
    bool flag;
    double azimuth;
    const char* setPark;
    // The synced azimuth less the home azimuth, folded into 0 up to but not including 360: syncing
    // to 5 with home at 10 gives 355.
    double offset;
};
// Shown by its values in test listings and failures, not as bytes.
[[maybe_unused]] void PrintTo(const SyncCase& c, std::ostream* out) {
    *out << "sync to " << c.azimuth << " with " << c.ticksPerRev << " ticks, home " << c.homeAz << ", flag "
         << c.flag << " -> set park " << c.setPark << ", offset " << c.offset;
}

class Sync : public ::testing::TestWithParam<SyncCase> {};

TEST_P(Sync, SendsTicksToHomeAndSetsTheOffset) {
    const SyncCase& c = GetParam();
    Rig rig;
    rig.rotunda.setNbTicksPerRev(c.ticksPerRev);
    rig.rotunda.setHomeAz(c.homeAz);
    rig.rotunda.setParkAz(1, 45.0);
    rig.rotunda.setParkBeforeCloseShutter(c.flag);
    // Sync sends a set-park frame with a tick count of its own. The user's park azimuth and park
    // ticks are noted here because that borrowed command must not change them.
    const int parkTicks = rig.rotunda.getParkTicks();
    rig.forget();
    EXPECT_EQ(rig.rotunda.Sync_Dome(c.azimuth), 0);
    // The order matters to the comparison: the sync-mode command goes first, then the set-park
    // frame with the count.
    const std::vector<std::string> frames = {kSyncMode, c.setPark};
    EXPECT_EQ(rig.frames(), frames);
    EXPECT_DOUBLE_EQ(rig.rotunda.getSyncOffset(), c.offset);
    EXPECT_EQ(rig.rotunda.getParkAz(), 45.0);
    EXPECT_EQ(rig.rotunda.getParkTicks(), parkTicks);
    // Tick 0 now maps to the synced azimuth.
    double az = -1;
    ASSERT_EQ(rig.rotunda.TicksToAz(0, az), 0);
    // The double fmod folds negative angles too: -260 stays -260 after the first, becomes 100 with
    // 360 added, and stays 100 after the second.
    EXPECT_NEAR(az, std::fmod(std::fmod(c.azimuth, 360.0) + 360.0, 360.0), 1e-9);
}

// The count sent is the way up from the synced azimuth to home. From 100 to home at 10 that is 270
// degrees: 270 ticks (10E) at 360 a turn and 750 (2EE) at 1000. From 5 it is 5 ticks. Angles
// outside one turn fold first, so 730 behaves like 10 and -260 like 100.
const SyncCase syncCases[] = {
    {360, 10.0, true, 100.0, "01 05 0B 01 01 0E E0", 90.0},
    {360, 10.0, true, 10.0, "01 05 0B 01 01 68 86", 0.0},    // at home: a whole turn, not 0
    {360, 10.0, true, 5.0, "01 05 0B 01 00 05 EA", 355.0},
    {1000, 10.0, true, 100.0, "01 05 0B 01 02 EE FF", 90.0},  // 749.99997 rounds to 750
    {360, 10.0, false, 100.0, "01 05 0B 00 01 0E E1", 90.0},
    {360, 10.0, true, 730.0, "01 05 0B 01 01 68 86", 0.0},
    {360, 10.0, true, -260.0, "01 05 0B 01 01 0E E0", 90.0},
    // 359.1 / 0.36000001... is 997.49996: the single-precision step gives
    // 997 where an exact 0.36 would give 997.5 and so 998.
    {1000, 0.0, true, 0.9, "01 05 0B 01 03 E5 07", 0.9},
    // 358.5 ticks: a half rounds away from zero, to 359.
    {360, 0.0, true, 1.5, "01 05 0B 01 01 67 87", 1.5},
};

INSTANTIATE_TEST_SUITE_P(Controller, Sync, ::testing::ValuesIn(syncCases));

TEST(SyncFailure, ACommandThatFailsKeepsTheOffset) {
    struct Case {
        std::uint8_t silentCommand;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {0x08, {kSyncMode}},                             // no set-park after a failed sync mode
        {0x0B, {kSyncMode, "01 05 0B 01 01 0E E0"}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.rotunda.setHomeAz(10.0);
        // Gives an offset of 40, which differs both from 0 and from the 90 that the second sync
        // would set, so an offset that was reset or stored too early would show.
        ASSERT_EQ(rig.rotunda.Sync_Dome(50.0), 0);
        rig.forget();
        // Silenced only after the first sync, which needs both commands answered.
        rig.silent[c.silentCommand] = true;
        EXPECT_EQ(rig.rotunda.Sync_Dome(100.0), rotunda::ResultNotWritten);
        EXPECT_EQ(rig.frames(), c.frames);
        EXPECT_DOUBLE_EQ(rig.rotunda.getSyncOffset(), 40.0);
    }
}

TEST(SyncFailure, NotFiniteFailsAndSendsNothing) {
    struct Case {
        double azimuth;
        double homeAz;
    };
    // Covers both operands and, in the last row, two finite numbers whose difference overflows.
    const Case cases[] = {{kNaN, 10.0}, {kInf, 10.0}, {-kInf, 10.0}, {100.0, kNaN}, {100.0, -kInf}, {kMax, -kMax}};
    for (const Case& c : cases) {
        Rig rig;
        rig.rotunda.setHomeAz(c.homeAz);
        EXPECT_EQ(rig.rotunda.Sync_Dome(c.azimuth), rotunda::ResultInvalidArgument);
        EXPECT_TRUE(rig.port.writes.empty());
        EXPECT_EQ(rig.rotunda.getSyncOffset(), 0.0);
    }
}

TEST(SyncFailure, ExtremeGeometryStaysWithinOneTurn) {
    struct Case {
        unsigned int ticksPerRev;
        double azimuth;
    };
    // 65535 is the largest count whose whole turn still fits the frame's two position bytes. With
    // one tick a turn, a tick is a full 360 degrees, so the rounding is at its coarsest.
    const Case cases[] = {{65535, 0.0}, {65535, 359.9}, {65535, 1e300}, {1, 0.0}, {1, 180.0}, {360, 1e300}, {360, -kMax}};
    for (const Case& c : cases) {
        Rig rig;
        rig.rotunda.setNbTicksPerRev(c.ticksPerRev);
        rig.forget();
        EXPECT_EQ(rig.rotunda.Sync_Dome(c.azimuth), 0);
        // Both commands must go out: extreme but finite input is folded and sent, not refused.
        ASSERT_EQ(rig.port.writes.size(), 2u);
        EXPECT_GE(rig.rotunda.getSyncOffset(), 0.0);
        EXPECT_LT(rig.rotunda.getSyncOffset(), 360.0);
    }
}

// --- completion tests ---------------------------------------------------------------

enum class Check { GoTo, Open, Close, Park, FindHome };

// Lets one table drive the five completion tests. `complete` is passed through by reference, so a
// test that leaves it alone can be seen. The closing -100 matches no expected result, so a Check
// without a branch here fails its row.
int run(CRotunda& r, Check t, bool& complete) {
    switch (t) {
        case Check::GoTo: return r.IsGoToComplete(complete);
        case Check::Open: return r.IsOpenComplete(complete);
        case Check::Close: return r.IsCloseComplete(complete);
        case Check::Park: return r.IsParkComplete(complete);
        case Check::FindHome: return r.IsFindHomeComplete(complete);
    }
    return -100;
}

const char* name(Check t) {
    switch (t) {
        case Check::GoTo: return "goto";
        case Check::Open: return "open";
        case Check::Close: return "close";
        case Check::Park: return "park";
        case Check::FindHome: return "find_home";
    }
    return "?";
}

struct CompletionCase {
    Check test;
    // The raw shutter and azimuth status codes that the controller puts in its reply.
    int shutter;
    int azimuth;
    bool complete;
    int result;
};
[[maybe_unused]] void PrintTo(const CompletionCase& c, std::ostream* out) {
    *out << name(c.test) << " with shutter " << c.shutter << ", azimuth " << c.azimuth << " -> complete "
         << c.complete << ", result " << c.result;
}

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, FlagAndResult) {
    const CompletionCase& c = GetParam();
    // Each row runs with the flag starting false and then true, so a function that forgets to
    // write it fails one of the two runs.
    const bool initial[] = {false, true};
    for (bool start : initial) {
        Rig rig(true, 0.0);  // parked at tick 0, where the controller reports the dome
        rig.controller.shutter = c.shutter;
        rig.controller.azimuth = c.azimuth;
        bool complete = start;
        EXPECT_EQ(run(rig.rotunda, c.test, complete), c.result);
        EXPECT_EQ(complete, c.complete);
        // One status poll and nothing else: asking about completion must not move the dome or
        // repeat the request.
        EXPECT_EQ(rig.frames(), std::vector<std::string>{kStatus});
    }
}

// Azimuth codes 1 and 4 count as finished; shutter code 2 completes an open and 0 a close. Code 5
// is an error only for find-home, which returns 206 and clears the flag, while go-to and park just
// report not complete. The park rows rely on the dome being at tick 0, its park position, since
// the code alone is not enough there.
const CompletionCase completionCases[] = {
    // The azimuth tests read only the azimuth status.
    {Check::GoTo, 2, 0, false, 0}, {Check::GoTo, 2, 1, true, 0}, {Check::GoTo, 2, 2, false, 0},
    {Check::GoTo, 2, 3, false, 0}, {Check::GoTo, 2, 4, true, 0}, {Check::GoTo, 2, 5, false, 0},
    {Check::GoTo, 0, 1, true, 0},
    {Check::Park, 2, 0, false, 0}, {Check::Park, 2, 1, true, 0}, {Check::Park, 2, 2, false, 0},
    {Check::Park, 2, 3, false, 0}, {Check::Park, 2, 4, true, 0}, {Check::Park, 2, 5, false, 0},
    {Check::FindHome, 2, 0, false, 0}, {Check::FindHome, 2, 1, true, 0}, {Check::FindHome, 2, 2, false, 0},
    {Check::FindHome, 2, 3, false, 0}, {Check::FindHome, 2, 4, true, 0}, {Check::FindHome, 2, 5, false, 206},
    {Check::FindHome, 0, 255, false, 0},
    // The shutter tests read only the shutter status.
    {Check::Open, 0, 1, false, 0}, {Check::Open, 1, 1, false, 0}, {Check::Open, 2, 1, true, 0},
    {Check::Open, 3, 1, false, 0}, {Check::Open, 4, 1, false, 0}, {Check::Open, 5, 1, false, 0},
    {Check::Open, 2, 5, true, 0},
    {Check::Close, 0, 1, true, 0}, {Check::Close, 1, 1, false, 0}, {Check::Close, 2, 1, false, 0},
    {Check::Close, 3, 1, false, 0}, {Check::Close, 4, 1, false, 0}, {Check::Close, 5, 1, false, 0},
    {Check::Close, 0, 5, true, 0},
};

INSTANTIATE_TEST_SUITE_P(Controller, Completion, ::testing::ValuesIn(completionCases),
                         [](const auto& info) {
                             // Test, shutter and azimuth together make the name, so no two rows
                             // may repeat all three.
                             const auto& c = info.param;
                             return std::string(name(c.test)) + "_sh" + std::to_string(c.shutter) + "_az" +
                                    std::to_string(c.azimuth);
                         });

TEST(CompletionFailure, AFailedPollLeavesTheFlagAndTheState) {
    const Check tests[] = {Check::GoTo, Check::Open, Check::Close, Check::Park, Check::FindHome};
    const bool initial[] = {false, true};
    for (Check t : tests)
        for (bool start : initial) {
            Rig rig;
            // With calibration on and the azimuth code 1, a status that got through would finish
            // the calibration and replace the ticks. The silenced poll must therefore stop all of
            // that.
            rig.rotunda.setCalibrating(true);
            rig.controller.azimuth = 1;
            rig.silent[0x07] = true;
            const bool parked = rig.rotunda.isParked();
            bool complete = start;
            EXPECT_EQ(run(rig.rotunda, t, complete), 206) << name(t);
            // The flag keeps the caller's value here, unlike in the find-home error row above,
            // where a status did arrive and the flag is cleared. Callers must look at the result
            // before the flag.
            EXPECT_EQ(complete, start) << name(t);
            EXPECT_EQ(rig.rotunda.isParked(), parked);
            EXPECT_TRUE(rig.rotunda.isCalibrating());
            EXPECT_EQ(rig.rotunda.getNbTicksPerRev(), 360);
        }
}

// Parked means at rest at the park position, as the controller reports
// it: not any finished motion (an aborted park, a goto elsewhere).
struct ParkedCase {
    const char* name;
    unsigned int ticksPerRev;
    double parkAz;
    int azimuth;   // the controller's azimuth status
    int position;  // and its position in ticks
    bool complete;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const ParkedCase& c, std::ostream* out) { *out << c.name; }

class CompletionPark : public ::testing::TestWithParam<ParkedCase> {};

TEST_P(CompletionPark, OnlyAtRestAtTheParkPosition) {
    const ParkedCase& c = GetParam();
    Rig rig(true, c.parkAz);
    rig.rotunda.setNbTicksPerRev(c.ticksPerRev);
    // The good go-to clears parked, which matters for the row whose park position is tick 0, where
    // the link has just set it. The row without a park position is refused and relies on the link
    // having left parked false.
    ASSERT_EQ(rig.rotunda.Park_RotundaII(), c.parkAz == -1.0 ? rotunda::ResultInvalidArgument : 0);
    ASSERT_FALSE(rig.rotunda.isParked());
    // The controller's state is set after the park command, so the poll sees exactly these values.
    rig.controller.azimuth = c.azimuth;
    rig.controller.position = c.position;
    rig.forget();
    // Starts as the wrong answer, so the poll has to write the flag.
    bool complete = !c.complete;
    ASSERT_EQ(rig.rotunda.IsParkComplete(complete), 0);
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(rig.rotunda.isParked(), c.complete);
    EXPECT_EQ(rig.frames(), std::vector<std::string>{kStatus});
}

// One tick of difference is allowed, two are not, and the distance is measured around the circle:
// 359 and 0 are neighbours. 359.7 degrees rounds to tick 360, which is the same place as 0. The
// allowance is in ticks, not degrees: at 1000 a turn, 90 degrees is tick 250, so 251 passes and
// 248 does not.
const ParkedCase parkedCases[] = {
    {"arrived", 360, 90.0, 1, 90, true},
    {"arrived at the home sensor", 360, 90.0, 4, 90, true},
    {"still turning at the park position", 360, 90.0, 2, 90, false},
    {"aborted midway", 360, 90.0, 1, 20, false},
    {"one tick short", 360, 90.0, 1, 89, true},
    {"one tick over", 360, 90.0, 1, 91, true},
    {"two ticks short", 360, 90.0, 1, 88, false},
    {"one tick across north", 360, 0.0, 1, 359, true},
    {"park 359.7 is tick 360, reported as 0", 360, 359.7, 1, 0, true},
    {"1000 ticks, 0.36 degrees a tick", 1000, 90.0, 1, 251, true},
    {"1000 ticks, two ticks off", 1000, 90.0, 1, 248, false},
    // -1 is no park position: nothing is ever parked at it (not tick 359).
    {"no park position", 360, -1.0, 1, 359, false},
};

INSTANTIATE_TEST_SUITE_P(Controller, CompletionPark, ::testing::ValuesIn(parkedCases),
                         [](const auto& info) { return fakes::caseName(info); });

// The link decides parked from the controller's first status: neither
// the construction's "parked" nor what an earlier link left holds then.
struct LinkParkedCase {
    const char* name;
    double parkAz;
    int azimuth;
    int position;
    bool parked;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const LinkParkedCase& c, std::ostream* out) { *out << c.name; }

class LinkParked : public ::testing::TestWithParam<LinkParkedCase> {};

TEST_P(LinkParked, FromTheFirstStatus) {
    const LinkParkedCase& c = GetParam();
    // Runs each row with parked true and with parked false before the link. The outcome must be
    // the same, which shows that only the first status decides.
    for (bool wasParked : {false, true}) {
        Rig rig(false, c.parkAz);
        // Undoes what Rig(false) allowed, because here Connect opens the port itself and the
        // ordinary rule for a closed port should hold.
        rig.port.writeFailsWhenClosed = true;
        rig.controller.azimuth = c.azimuth;
        rig.controller.position = c.position;
        // An earlier link left the dome parked, or turned it away.
        if (!wasParked) rig.rotunda.Unpark();
        ASSERT_EQ(rig.rotunda.Connect("/dev/ttyTEST"), 0);
        EXPECT_EQ(rig.rotunda.isParked(), c.parked) << "parked before the link: " << wasParked;
        // Starts as the opposite of the expected answer, so IsUnparkComplete has to write it.
        bool complete = c.parked;
        ASSERT_EQ(rig.rotunda.IsUnparkComplete(complete), 0);
        EXPECT_EQ(complete, !c.parked);
    }
}

const LinkParkedCase linkParkedCases[] = {
    {"at the park position", 90.0, 1, 90, true},
    {"away from it", 90.0, 1, 180, false},
    {"turning through it", 90.0, 2, 90, false},
    {"no park position", -1.0, 1, 359, false},
};

INSTANTIATE_TEST_SUITE_P(Controller, LinkParked, ::testing::ValuesIn(linkParkedCases),
                         [](const auto& info) { return fakes::caseName(info); });

TEST(CompletionUnpark, ReportsTheInverseOfParkedWithoutAnExchange) {
    struct Case {
        bool connect;
        std::function<void(CRotunda&)> before;
        bool start;
        int result;
        bool complete;
    };
    // Without a link the answer is 3 and the flag keeps the caller's value, even after an Unpark.
    // With a link the result is 0 and the flag is the opposite of parked. A good go-to counts as
    // leaving the park position just as Unpark does.
    const Case cases[] = {
        {false, {}, true, 3, true},
        {false, {}, false, 3, false},
        {false, [](CRotunda& r) { r.Unpark(); }, false, 3, false},
        {true, [](CRotunda& r) { ASSERT_EQ(r.setParkAz(1, 0.0), 0); bool c; ASSERT_EQ(r.IsParkComplete(c), 0); },
         true, 0, false},                                                // parked where the controller says
        {true, [](CRotunda& r) { EXPECT_EQ(r.Unpark(), 0); }, false, 0, true},
        {true, [](CRotunda& r) { ASSERT_EQ(r.Goto_Azimuth_RotundaII(1, 5), 0); }, false, 0, true},
    };
    for (const Case& c : cases) {
        Rig rig(c.connect);
        if (c.before) c.before(rig.rotunda);
        rig.forget();
        bool complete = c.start;
        EXPECT_EQ(rig.rotunda.IsUnparkComplete(complete), c.result);
        EXPECT_EQ(complete, c.complete);
        // Looks at all port calls, not only writes, so that a purge or a read would fail the test
        // too.
        EXPECT_TRUE(rig.port.calls.empty());
    }
}

// --- calibration finish -----------------------------------------------------------------

struct FinishCase {
    const char* name;
    bool connected;
    // The count for a turn that the controller reports in its status reply; 0 is taken as 360.
    int homeTicks;
    double homeAz;
    // NaN serves as the mark for no sync because any ordinary number could be a real azimuth. It
    // compares unequal even to itself, so the test has to use isnan.
    double syncTo;          // azimuth synced to before, or NaN for none
    bool flag;
    std::vector<std::string> frames;
    int ticksPerRev;
    double currentAz;
};
// Shown by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const FinishCase& c, std::ostream* out) { *out << c.name; }

class CalibrationFinish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(CalibrationFinish, ReplacesTheTurnAndParksTheCounter) {
    const FinishCase& c = GetParam();
    Rig rig(c.connected);
    // 2000 is in none of the expected results, so the count seen at the end must have come from
    // the calibration.
    rig.rotunda.setNbTicksPerRev(2000);
    rig.rotunda.setHomeAz(c.homeAz);
    // The sync runs before calibration is switched on and while the turn is still 2000 ticks. Its
    // offset is kept in degrees, so it stays valid when the ticks per turn change.
    if (!std::isnan(c.syncTo)) {
        ASSERT_EQ(rig.rotunda.Sync_Dome(c.syncTo), 0);
    }
    rig.rotunda.setParkBeforeCloseShutter(c.flag);
    rig.rotunda.setCalibrating(true);
    rig.controller.azimuth = 4;
    rig.controller.homeTicks = c.homeTicks;
    // A position that must not survive: the finish puts the counter at a new place, and the
    // current azimuth expected below does not come from tick 77.
    rig.controller.position = 77;
    rig.forget();
    bool complete = false;
    EXPECT_EQ(rig.rotunda.IsFindHomeComplete(complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(rig.rotunda.isCalibrating());
    EXPECT_EQ(rig.rotunda.getNbTicksPerRev(), c.ticksPerRev);
    // The azimuth of tick 1 under the new count, that is the home azimuth, the sync offset and one
    // tick, folded into one turn. With 360 ticks after a sync to 100 it is 101; with 1000 ticks it
    // is 100.36.
    EXPECT_NEAR(rig.rotunda.getCurrentAz(), c.currentAz, 1e-9);
    EXPECT_EQ(rig.frames(), c.frames);
}

// Loads the count 32767 through set-park, after sync mode, as the sync command does with its own
// count. The flag byte is still the user's, so the flag_off row expects 00 and another checksum.
const std::string kPark32767Flag1 = "01 05 0B 01 7F FF 71";
// A go-to to tick 1 in direction 2; tick 1 is also where the current azimuth is expected
// afterwards.
const std::string kGotoDown1 = "01 05 05 02 00 01 F3";

// The frames follow in a fixed order: poll, new ticks, sync mode, set-park, go-to. Without a link
// the ticks command is left out, but the new count is still stored: 10 + 0.36 gives 10.36. In the
// third row 359.5 plus one tick is 360.5, which folds to 0.5.
const FinishCase finishCases[] = {
    {"reported_0_means_360", true, 0, 10.0, 100.0, true,
     {kStatus, "01 04 09 01 68 8A", kSyncMode, kPark32767Flag1, kGotoDown1}, 360, 101.0},
    {"reported_1000", true, 1000, 10.0, 100.0, true,
     {kStatus, "01 04 09 03 E8 08", kSyncMode, kPark32767Flag1, kGotoDown1}, 1000, 100.36},
    {"normalised_past_a_turn", true, 0, 350.0, 359.5, true,
     {kStatus, "01 04 09 01 68 8A", kSyncMode, kPark32767Flag1, kGotoDown1}, 360, 0.5},
    {"flag_off", true, 360, 0.0, kNaN, false,
     {kStatus, "01 04 09 01 68 8A", kSyncMode, "01 05 0B 00 7F FF 72", kGotoDown1}, 360, 1.0},
    // Not connected: everything but the ticks command.
    {"not_connected", false, 1000, 10.0, kNaN, true, {kStatus, kSyncMode, kPark32767Flag1, kGotoDown1}, 1000, 10.36},
};

INSTANTIATE_TEST_SUITE_P(Controller, CalibrationFinish, ::testing::ValuesIn(finishCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalibrationFinishEdges, CommandFailuresAreIgnored) {
    Rig rig;
    rig.rotunda.setCalibrating(true);
    rig.controller.azimuth = 1;
    rig.controller.homeTicks = 500;
    // Silences the four commands of the finish but not the status poll, without which the finish
    // would not begin.
    rig.silent[0x09] = rig.silent[0x08] = rig.silent[0x0B] = rig.silent[0x05] = true;
    bool complete = false;
    EXPECT_EQ(rig.rotunda.IsFindHomeComplete(complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_FALSE(rig.rotunda.isCalibrating());
    // The reported count is kept although the ticks command went unanswered.
    // SetTicksPerCount_RotundaII called on its own stores a count only when it is acknowledged.
    EXPECT_EQ(rig.rotunda.getNbTicksPerRev(), 500);
    EXPECT_NEAR(rig.rotunda.getCurrentAz(), 360.0 / 500, 1e-12);
    // The poll and all four commands: each is sent even though the one before it failed.
    EXPECT_EQ(rig.frames().size(), 5u);
}

TEST(CalibrationFinishEdges, OnlyWhenCalibratingAndFinished) {
    struct Case {
        bool calibrating;
        int azimuth;
        int result;
        bool complete;
        bool stillCalibrating;
    };
    const Case cases[] = {
        {false, 1, 0, true, false},
        {false, 4, 0, true, false},
        {true, 2, 0, false, true},
        {true, 5, 206, false, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.rotunda.setCalibrating(c.calibrating);
        rig.controller.azimuth = c.azimuth;
        // A reported count of 1000 that must not be taken over: in each row either no calibration
        // is running or the find-home has not finished well, so the turn stays at 360.
        rig.controller.homeTicks = 1000;
        rig.controller.position = 90;
        bool complete = !c.complete;
        EXPECT_EQ(rig.rotunda.IsFindHomeComplete(complete), c.result);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(rig.rotunda.isCalibrating(), c.stillCalibrating);
        EXPECT_EQ(rig.rotunda.getNbTicksPerRev(), 360);
        // The poll still updates the current azimuth, even in the row that returns 206. At one
        // degree a tick with home at 0, position 90 is 90 degrees.
        EXPECT_EQ(rig.rotunda.getCurrentAz(), 90.0);
        EXPECT_EQ(rig.frames(), std::vector<std::string>{kStatus});
    }
}

}  // namespace
