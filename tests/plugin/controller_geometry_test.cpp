// Azimuth/tick geometry of CRotunda: the worked conversions, directions,
// normalisation against a turn-by-turn reference, and inputs that are not
// finite or lie far outside one turn.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "plugin/rotundaII.h"
#include "support/fakes.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// An offline controller with the given geometry.
struct Geometry {
    // These defaults are the ones a fresh CRotunda has, so a Geometry left as it is changes
    // nothing.
    unsigned int ticksPerRev = 360;
    double homeAz = 0.0;
    double currentAz = 0.0;
};

// Works through plain setters and needs no serial port. The three values replace the old ones
// outright, so one object could be given several geometries in turn.
void apply(CRotunda& r, const Geometry& g) {
    r.setNbTicksPerRev(g.ticksPerRev);
    r.setHomeAz(g.homeAz);
    r.setCurrentAz(g.currentAz);
}

// The same bits, so that -0.0 and 0.0 differ.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Turn-by-turn normalisation, the reference for values within a few turns.
double stepNormalise(double az) {
    while (az < 0) az += 360.0;
    while (az >= 360.0) az -= 360.0;
    // The upward loop has to come first. For -1e-15 adding 360 rounds to exactly 360.0, and the
    // second loop then brings it to 0.0; the other way round 360.0 would be returned. A -0.0
    // passes both loops unchanged. An infinite or very large value would not leave the loops.
    return az;
}

// --- AzToTicks ---------------------------------------------------------------

struct AzCase {
    Geometry g;
    // Passed in as it stands, also outside 0 to 360.
    double azimuth;
    int ticks;
    // 1 or 2, the same direction values that the go-to command takes.
    unsigned int direction;
};
// Shown by its values in test listings and failures, not as bytes.
[[maybe_unused]] void PrintTo(const AzCase& c, std::ostream* out) {
    *out << "azimuth " << c.azimuth << " with " << c.g.ticksPerRev << " ticks, home " << c.g.homeAz << ", at "
         << c.g.currentAz << " -> tick " << c.ticks << ", direction " << c.direction;
}

class AzToTicks : public ::testing::TestWithParam<AzCase> {};

TEST_P(AzToTicks, TicksAndDirection) {
    const AzCase& c = GetParam();
    CRotunda r;
    apply(r, c.g);
    // Neither 99 nor -99 occurs in the table, so an output that was left unwritten cannot pass for
    // a result.
    unsigned int direction = 99;
    int ticks = -99;
    ASSERT_EQ(r.AzToTicks(c.azimuth, direction, ticks), 0);
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(direction, c.direction);
}

// Ticks are (azimuth - homeAz) * N / 360, rounded with halves going up, then wrapped into 0 to N:
// 5 - 10 = -5 becomes 355, and -0.5 becomes 0. Only values above N are brought down, so 720
// degrees gives 360 and not 0. The direction comes from the raw azimuth minus the current one: 1
// when it is above 0 and at most 180, or below -180, otherwise 2. Thus 361 from 0 goes in
// direction 2, although its tick is 1.
const AzCase azCases[] = {
    // homeAz 10, from 0.
    {{360, 10.0, 0.0}, 100.0, 90, 1},
    {{360, 10.0, 0.0}, 5.0, 355, 1},
    {{360, 10.0, 0.0}, 9.6, 0, 1},
    {{360, 10.0, 0.0}, 9.4, 359, 1},
    {{360, 10.0, 0.0}, 10.5, 1, 1},   // an exact half rounds up
    {{360, 10.0, 0.0}, 9.5, 0, 1},    // also for a negative difference
    // The wrap keeps N itself.
    {{360, 0.0, 0.0}, 359.7, 360, 2},
    {{360, 0.0, 0.0}, -1.0, 359, 2},
    {{360, 0.0, 0.0}, 360.0, 360, 2},
    {{360, 0.0, 0.0}, 720.0, 360, 2},
    {{360, 0.0, 0.0}, 361.0, 1, 2},
    {{360, 0.0, 0.0}, -360.0, 0, 1},
    {{360, 0.0, 0.0}, -720.0, 0, 1},
    {{360, 0.0, 0.0}, -0.0, 0, 2},
    {{1000, 10.0, 0.0}, 100.0, 250, 1},
    // Directions, homeAz 0.
    {{360, 0.0, 350.0}, 10.0, 10, 1},
    {{360, 0.0, 10.0}, 350.0, 350, 2},
    {{360, 0.0, 100.0}, 280.0, 280, 1},    // exactly 180 above
    {{360, 0.0, 280.0}, 100.0, 100, 2},    // exactly 180 below
    {{360, 0.0, 100.0}, 100.0, 100, 2},    // equal
    {{360, 0.0, 100.0}, 280.5, 281, 2},
    {{360, 0.0, 280.0}, 99.5, 100, 1},
    {{360, 0.0, kNaN}, 100.0, 100, 2},      // a NaN current azimuth falls to the second branch
    {{360, 0.0, 0.0}, 1e-300, 0, 1},
};

// No name function is given, so gtest numbers the cases and PrintTo supplies the values in its
// listings.
INSTANTIATE_TEST_SUITE_P(Controller, AzToTicks, ::testing::ValuesIn(azCases));

// --- TicksToAz ---------------------------------------------------------------

struct TickCase {
    unsigned int ticksPerRev;
    double homeAz;
    double syncOffset;   // reached through a sync at homeAz + syncOffset
    int ticks;
    double azimuth;
};
[[maybe_unused]] void PrintTo(const TickCase& c, std::ostream* out) {
    *out << "tick " << c.ticks << " with " << c.ticksPerRev << " ticks, home " << c.homeAz << ", offset "
         << c.syncOffset << " -> azimuth " << c.azimuth;
}

class TicksToAz : public ::testing::TestWithParam<TickCase> {};

// A connected controller is needed because Sync_Dome is refused without a serial port, and the
// sync is the way to a non-zero offset here. The geometry is set after the connect and before the
// sync, since the offset is worked out from the home azimuth.
TEST_P(TicksToAz, Azimuth) {
    const TickCase& c = GetParam();
    fakes::ScriptedSerialPort port;
    fakes::HealthyController controller;
    port.responder = controller;
    CRotunda r;
    r.setSerial(&port);
    ASSERT_EQ(r.Connect("/dev/ttyTEST"), 0);
    r.setNbTicksPerRev(c.ticksPerRev);
    r.setHomeAz(c.homeAz);
    if (c.syncOffset != 0.0) {
        ASSERT_EQ(r.Sync_Dome(c.homeAz + c.syncOffset), 0);
    }
    // Checks the starting point first: a wrong offset would otherwise look like a fault in the
    // conversion.
    ASSERT_DOUBLE_EQ(r.getSyncOffset(), c.syncOffset);
    double az = -1.0;
    ASSERT_EQ(r.TicksToAz(c.ticks, az), 0);
    EXPECT_NEAR(az, c.azimuth, 1e-9);
    EXPECT_GE(az, 0.0);
    EXPECT_LT(az, 360.0);
}

// The azimuth is ticks * 360 / N + homeAz + offset, brought into 0 up to but not including 360.
// With N = 1000 one tick is 0.36 degrees, so tick 1 from home 10 is 10.36. Ticks outside one turn
// are accepted: 65535 is 182 turns and 15 ticks, and -1 is 359.
const TickCase tickCases[] = {
    {360, 10.0, 0.0, 90, 100.0},
    {360, 10.0, 0.0, 355, 5.0},
    {360, 10.0, 0.0, 360, 10.0},
    {360, 10.0, 0.0, 0, 10.0},
    {360, 10.0, 90.0, 0, 100.0},
    {1000, 10.0, 0.0, 250, 100.0},
    {1000, 10.0, 0.0, 1, 10.36},
    {360, -10.0, 0.0, 0, 350.0},
    {360, -725.0, 0.0, 5, 0.0},
    {360, 0.0, 0.0, 65535, 15.0},
    {360, 0.0, 0.0, -1, 359.0},
    {360, 350.0, 20.0, 0, 10.0},
};

INSTANTIATE_TEST_SUITE_P(Controller, TicksToAz, ::testing::ValuesIn(tickCases));

// AzToTicks can return N itself for a whole turn, so TicksToAz must give N and 0 the same azimuth.
TEST(Geometry, TicksOfOneTurnEqualTicksOfZero) {
    const double homes[] = {0.0, 10.0, -10.0, 359.9, -359.9, 1234.5};
    const unsigned int turns[] = {1, 360, 1000, 65535};
    for (double home : homes)
        for (unsigned int n : turns) {
            CRotunda r;
            r.setNbTicksPerRev(n);
            r.setHomeAz(home);
            // Two different start values, so that outputs left unwritten would not compare as
            // equal.
            double zero = -1, full = -2;
            ASSERT_EQ(r.TicksToAz(0, zero), 0);
            ASSERT_EQ(r.TicksToAz(static_cast<int>(n), full), 0);
            EXPECT_DOUBLE_EQ(zero, full) << home << " " << n;
            EXPECT_GE(zero, 0.0);
            EXPECT_LT(zero, 360.0);
        }
}

// --- normalisation -------------------------------------------------------------

// TicksToAz(0) normalises homeAz + 0.0 (syncOffset 0): compare it bit for
// bit with the turn-by-turn loop.
TEST(Geometry, NormalisationMatchesStepping) {
    std::vector<double> values = {0.0,    -0.0,    360.0,   -360.0, 720.0,   -720.0,  1080.0, 359.0,
                                  -1e-15, 1e-15,   -1e-300, 360.0 - 1e-13, -(360.0 - 1e-13),
                                  std::nextafter(360.0, 0.0), std::nextafter(-360.0, 0.0),
                                  std::nextafter(360.0, 1000.0), std::nextafter(0.0, -1.0),
                                  -359.99999999999994, 3 * 360.0 + 0.1, -3 * 360.0 - 0.1, 1800.0 - 1e-12};
    // A fixed seed gives the same sequence from the generator on each run, so a failing value can
    // be met again.
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> dist(-3600.0, 3600.0);
    for (int i = 0; i < 20000; ++i) values.push_back(dist(gen));
    // Whole turns and the nearest double on either side are where a wrap goes wrong first: a value
    // just below 0 can round up to 360 when a turn is added.
    for (int k = -10; k <= 10; ++k) {
        values.push_back(k * 360.0);
        values.push_back(std::nextafter(k * 360.0, -1e9));
        values.push_back(std::nextafter(k * 360.0, 1e9));
    }
    CRotunda r;
    for (double v : values) {
        r.setHomeAz(v);
        double az = -1.0;
        ASSERT_EQ(r.TicksToAz(0, az), 0);
        // Repeats the additions inside TicksToAz. They matter for -0.0, which becomes 0.0 when 0.0
        // is added; without them the bit comparison would fail on the sign.
        const double expected = stepNormalise(0.0 + v + 0.0);
        EXPECT_TRUE(sameBits(az, expected)) << std::hexfloat << v << " gives " << az << " expected " << expected;
        EXPECT_GE(az, 0.0);
        EXPECT_LT(az, 360.0);
    }
}

// The sync offset comes from the same normalisation, including the tiny
// negative difference that rounds up to a whole turn.
TEST(Geometry, SyncOffsetNormalisationMatchesStepping) {
    struct Case {
        double homeAz;
        double azimuth;
    };
    // Worked through: 825.5 - 100 = 725.5 gives 5.5, and -625.5 - 100 = -725.5 gives 354.5. The
    // pair 0.0 and -0.0 leaves -0.0 as the difference, and the sign has to survive, as the
    // comparison is by bits.
    const Case cases[] = {{100.0, 100.0 - 1e-15}, {0.0, -1e-15},  {0.0, -0.0},    {100.0, 100.0},
                          {100.0, 460.0},          {100.0, -260.0}, {100.0, 825.5}, {100.0, -625.5},
                          {0.0, std::nextafter(360.0, 0.0)},        {0.0, -360.0},  {-0.0, -0.0}};
    for (const Case& c : cases) {
        // Each case gets its own port and controller, so no offset is carried over from the sync
        // before it.
        fakes::ScriptedSerialPort port;
        port.responder = fakes::HealthyController{};
        CRotunda r;
        r.setSerial(&port);
        ASSERT_EQ(r.Connect("/dev/ttyTEST"), 0);
        r.setHomeAz(c.homeAz);
        ASSERT_EQ(r.Sync_Dome(c.azimuth), 0);
        const double expected = stepNormalise(c.azimuth - c.homeAz);
        EXPECT_TRUE(sameBits(r.getSyncOffset(), expected))
            << std::hexfloat << c.azimuth << " - " << c.homeAz << " gives " << r.getSyncOffset();
        EXPECT_GE(r.getSyncOffset(), 0.0);
        EXPECT_LT(r.getSyncOffset(), 360.0);
    }
}

// --- inputs that are not finite or very far away -----------------------------

TEST(Geometry, NonFiniteInputsAreRefusedAndOutputsKept) {
    struct Case {
        double azimuth;
        double homeAz;
    };
    // In the last two pairs both numbers are finite, but their difference overflows to infinity.
    // Checking the inputs one by one would let them through; the difference itself has to be
    // checked.
    const Case cases[] = {{kNaN, 0.0}, {kInf, 0.0},  {-kInf, 0.0}, {10.0, kNaN},
                          {10.0, kInf}, {10.0, -kInf}, {kMax, -kMax}, {-kMax, kMax}};
    for (const Case& c : cases) {
        CRotunda r;
        r.setHomeAz(c.homeAz);
        // Any value would do, as long as it is still there after the refusal. A caller may rely on
        // its old direction and ticks.
        unsigned int direction = 77;
        int ticks = 77;
        EXPECT_EQ(r.AzToTicks(c.azimuth, direction, ticks), rotunda::ResultInvalidArgument) << c.azimuth << " " << c.homeAz;
        EXPECT_EQ(direction, 77u);
        EXPECT_EQ(ticks, 77);
    }
    const double homes[] = {kNaN, kInf, -kInf};
    for (double home : homes) {
        CRotunda r;
        r.setHomeAz(home);
        double az = 123.0;
        EXPECT_EQ(r.TicksToAz(10, az), rotunda::ResultInvalidArgument);
        EXPECT_EQ(az, 123.0);
    }
}

TEST(Geometry, HugeFiniteValuesStayWithinOneTurn) {
    // Many of these lie far beyond what an int can hold once turned into ticks, so the wrap has to
    // happen in floating point, before the conversion to int.
    const double azimuths[] = {1e9, -1e9, 1e18, -1e18, 1e300, -1e300, kMax, -kMax, 4294967296.5, -2147483648.0 * 360};
    const unsigned int turns[] = {1, 360, 1000, 65535};
    for (unsigned int n : turns)
        for (double a : azimuths) {
            CRotunda r;
            r.setNbTicksPerRev(n);
            unsigned int direction = 0;
            int ticks = -1;
            ASSERT_EQ(r.AzToTicks(a, direction, ticks), 0) << a;
            EXPECT_GE(ticks, 0);
            // The upper bound is included here, since a whole turn may stay N, while the azimuth
            // checked further down must stay below 360.
            EXPECT_LE(ticks, static_cast<int>(n));
            EXPECT_TRUE(direction == 1 || direction == 2);
        }
    const double homes[] = {1e300, -1e300, kMax, -kMax, 1e18};
    // The ends of the int range check that multiplying ticks by 360 is not done in int, where it
    // would overflow.
    const int tickValues[] = {0, 1, INT_MAX, INT_MIN};
    for (double home : homes)
        for (int t : tickValues) {
            CRotunda r;
            r.setHomeAz(home);
            double az = -1.0;
            ASSERT_EQ(r.TicksToAz(t, az), 0);
            EXPECT_GE(az, 0.0);
            EXPECT_LT(az, 360.0);
        }
}

// A wrap by fmod must agree with stepping by whole turns where stepping is
// still feasible: several turns either side, every tick count.
TEST(Geometry, TickWrapMatchesSteppingOverSeveralTurns) {
    const unsigned int turns[] = {1, 7, 360};
    for (unsigned int n : turns) {
        CRotunda r;
        r.setNbTicksPerRev(n);
        const int nn = static_cast<int>(n);
        for (int raw = -5 * nn; raw <= 5 * nn; ++raw) {
            // Stops at n on the way down and at 0 or more on the way up, as AzToTicks does. With n
            // = 7, raw 14 gives 7, raw 15 gives 1 and raw -7 gives 0.
            int expected = raw;
            while (expected > nn) expected -= nn;
            while (expected < 0) expected += nn;
            // Azimuth of exactly `raw` ticks (homeAz 0): raw * 360 / n.
            const double az = raw * 360.0 / n;
            unsigned int direction = 0;
            int ticks = -1;
            ASSERT_EQ(r.AzToTicks(az, direction, ticks), 0);
            // For n = 7 the azimuth is not an exact double, but rounding to the nearest tick
            // absorbs an error that small.
            EXPECT_EQ(ticks, expected) << "n " << n << " raw " << raw;
        }
    }
}

// --- setters while not connected -----------------------------------------------

TEST(ControllerState, FreshObject) {
    // The state before any setter or connect. The park azimuth starts at -1 while the park ticks
    // start at 0, so the ticks alone do not tell whether a park position was set.
    CRotunda r;
    EXPECT_FALSE(r.isConnected());
    EXPECT_TRUE(r.isParked());
    EXPECT_TRUE(r.getCloseShutterBeforePark());
    EXPECT_FALSE(r.isCalibrating());
    EXPECT_EQ(r.getNbTicksPerRev(), 360);
    EXPECT_EQ(r.getDebounceTime(), 120);
    EXPECT_EQ(r.getHomeAz(), 0.0);
    EXPECT_EQ(r.getSyncOffset(), 0.0);
    EXPECT_EQ(r.getParkTicks(), 0);
    EXPECT_EQ(r.getParkAz(), -1.0);
    EXPECT_EQ(r.getCurrentAz(), 0.0);
    EXPECT_TRUE(r.getPortName().empty());
    EXPECT_FALSE(r.getParkedCharging());
    char text[8];
    // Filled with X so that the loop below proves all eight characters were cleared, not just the
    // first.
    std::memset(text, 'X', sizeof text);
    r.getFirmwareVersion(text, sizeof text);
    for (char c : text) EXPECT_EQ(c, '\0');
}

TEST(ControllerState, TicksPerRevolutionCounts) {
    struct Case {
        unsigned int count;
        int stored;
    };
    const Case cases[] = {
        {0, 360},
        {1, 1},
        {1000, 1000},
        {65535, 65535},
        // Refused, the previous count stays: the ticks command carries 16 bits.
        {65536, 500},
        {static_cast<unsigned>(INT_MAX), 500},
        {static_cast<unsigned>(INT_MAX) + 1u, 500},
        {UINT_MAX, 500},
    };
    for (const Case& c : cases) {
        CRotunda r;
        // 500 differs from the default of 360, so a refused count, which keeps 500, can be told
        // from a count of 0, which stores 360.
        r.setNbTicksPerRev(500);
        r.setNbTicksPerRev(c.count);
        EXPECT_EQ(r.getNbTicksPerRev(), c.stored) << c.count;
    }
}

// The debounce time travels as one byte of tens of milliseconds: a time
// that byte cannot carry is refused, connected or not, and nothing is sent.
TEST(ControllerState, DebounceTimesTheWireCannotCarryAreRefused) {
    for (bool connected : {false, true}) {
        fakes::ScriptedSerialPort port;
        port.responder = fakes::HealthyController{};
        CRotunda r;
        r.setSerial(&port);
        if (connected) {
            ASSERT_EQ(r.Connect("/dev/ttyTest"), 0);
        }
        // Taken after the connect, whose own requests are in the log already.
        const std::size_t before = port.writes.size();
        // 2560 is the first time refused from above: it is 256 tens, one more than a byte holds.
        for (int ms : {-1, -100, 2560, 3000, INT_MAX, INT_MIN}) {
            EXPECT_EQ(r.setDebounceTime(ms), rotunda::ResultInvalidArgument) << ms;
            EXPECT_EQ(r.getDebounceTime(), 120) << ms;
        }
        EXPECT_EQ(port.writes.size(), before);
        EXPECT_EQ(r.setDebounceTime(0), 0);
        EXPECT_EQ(r.setDebounceTime(2559), 0);
        // The time is kept to the millisecond, although the wire carries 255 tens, which is 2550.
        EXPECT_EQ(r.getDebounceTime(), 2559);
    }
}

TEST(ControllerState, OfflineSettersStoreAndSendNothing) {
    fakes::ScriptedSerialPort port;
    // With writes accepted and a controller ready to answer, a setter that did send would meet no
    // obstacle and would show up in the port's log.
    port.writeFailsWhenClosed = false;
    port.responder = fakes::HealthyController{};
    CRotunda r;
    r.setSerial(&port);
    // A fresh object has this flag set, so it is cleared first; otherwise a flag stored too early
    // by setParkAz could not be seen.
    r.setParkBeforeCloseShutter(false);
    const double parks[] = {90.0, -1.0, 720.5, kNaN};
    // Stored as given, without a range check or normalisation, even -1, 720.5 and NaN.
    for (double p : parks) {
        EXPECT_EQ(r.setParkAz(1, p), 0);
        // NaN is not equal to itself, so EXPECT_EQ would fail on a value that was stored
        // correctly.
        if (std::isnan(p))
            EXPECT_TRUE(std::isnan(r.getParkAz()));
        else
            EXPECT_EQ(r.getParkAz(), p);
        EXPECT_FALSE(r.getCloseShutterBeforePark());   // the flag waits for a connection
        // The azimuth is not turned into ticks while offline, not even for a plain 90 degrees.
        EXPECT_EQ(r.getParkTicks(), 0);
    }
    EXPECT_EQ(r.setDebounceTime(250), 0);
    EXPECT_EQ(r.getDebounceTime(), 250);
    EXPECT_EQ(r.setParkedCharging(true), 0);
    EXPECT_TRUE(r.getParkedCharging());
    r.setNbTicksPerRev(720);
    EXPECT_EQ(r.getNbTicksPerRev(), 720);
    r.setCalibrating(true);
    EXPECT_TRUE(r.isCalibrating());
    EXPECT_TRUE(port.writes.empty());
    // The writes alone would miss a read, a flush or an attempt to open the port, so the whole
    // call log has to be empty.
    EXPECT_TRUE(port.calls.empty());
}

}  // namespace
