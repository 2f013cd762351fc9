// Rotation, homing, the calibration sequence and sync, through the status reply.
#include "sim_fixture.h"

namespace simtest {
namespace {

Bytes ticksPerRev(unsigned n) { return frame(0x09, {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}); }
Bytes gotoTicks(unsigned dir, unsigned t) {
    return frame(0x05, {static_cast<std::uint8_t>(dir), static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)});
}
Bytes setPark(unsigned flag, unsigned t) {
    return frame(0x0B, {static_cast<std::uint8_t>(flag), static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)});
}
const Bytes kHome{0x01, 0x02, 0x04, 0xFA};
const Bytes kAbort{0x01, 0x02, 0x03, 0xFB};
const Bytes kSyncMode{0x01, 0x02, 0x08, 0xF6};

// ---------------------------------------------- status while turning, at rest

// A slow dome (about 2.8 ticks a second): a motion is started, watched until
// the counter has moved the right way, and aborted.
struct TurnCase {
    const char* name;
    Bytes command;
    std::uint8_t movingAz;
    unsigned firstCounter;  // the counter after the first tick of the motion
};

const TurnCase kTurnCases[] = {
    {"GotoIncreasing", gotoTicks(1, 300), 2, 1},
    {"GotoDecreasing", gotoTicks(2, 60), 2, 359},
    {"Homing", kHome, 3, 1},
};

class TurnTest : public SimFixture, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(TurnTest, ReportsTurningThenRestsAfterAbort) {
    const TurnCase& c = GetParam();
    Options o = fastOptions();
    o.degreesPerSecond = 1.0;
    o.startRaw = 500;
    boot(o);
    Status s;
    ASSERT_TRUE(client->status(s));
    EXPECT_EQ(s.az, 1) << "at rest after power-up";
    ack(c.command);
    ASSERT_TRUE(client->status(s));
    EXPECT_EQ(s.az, c.movingAz);
    ASSERT_TRUE(client->waitStatus(s, [](const Status& st) { return st.position != 0; }, 5000ms));
    EXPECT_EQ(s.az, c.movingAz);
    EXPECT_EQ(s.position, c.firstCounter);
    EXPECT_TRUE(sim->state().rotating);

    ack(kAbort);
    ASSERT_TRUE(client->status(s));
    EXPECT_EQ(s.az, 1);
    const State st = sim->state();
    EXPECT_FALSE(st.rotating);
    EXPECT_EQ(st.counter, s.position);
}

INSTANTIATE_TEST_SUITE_P(Motions, TurnTest, ::testing::ValuesIn(kTurnCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --------------------------------------------------------- goto to a target

struct GotoCase {
    const char* name;
    unsigned ticksPerRev;
    unsigned dir;
    unsigned target;
    unsigned counter;  // where the counter ends
    unsigned raw;      // where the encoder ends (1000 ticks a turn, from raw 0)
};

const GotoCase kGotoCases[] = {
    {"Increasing", 360, 1, 90, 90, 90},
    {"DecreasingTheLongWay", 360, 2, 90, 90, 730},
    {"DecreasingNearlyATurn", 1000, 2, 1, 1, 1},
    {"TargetWrapsAtTheSetting", 360, 1, 400, 40, 40},
    {"AlreadyThere", 360, 1, 0, 0, 0},
    {"WideSetting", 32767, 1, 10, 10, 10},
    {"CounterWrapsBeforeTheEncoder", 100, 2, 50, 50, 950},
};

class GotoTest : public SimFixture, public ::testing::WithParamInterface<GotoCase> {};

TEST_P(GotoTest, StopsWhenTheCounterReachesTheTarget) {
    const GotoCase& c = GetParam();
    boot(fastOptions());
    ack(ticksPerRev(c.ticksPerRev));
    ack(gotoTicks(c.dir, c.target));
    const Status s = waitAtRest();
    EXPECT_EQ(s.az, 1);
    EXPECT_EQ(s.position, c.counter);
    const State st = sim->state();
    EXPECT_EQ(st.rawPosition, c.raw);
    EXPECT_FALSE(st.rotating);
}

INSTANTIATE_TEST_SUITE_P(Targets, GotoTest, ::testing::ValuesIn(kGotoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ homing

struct HomeCase {
    const char* name;
    unsigned encoderTicks;
    unsigned homeRaw;
    unsigned startRaw;
    unsigned homeTicks;  // net ticks from power-up (or the sensor) to the sensor
};

const HomeCase kHomeCases[] = {
    {"OnTheSensor", 1000, 0, 0, 0},
    {"ThreeQuarters", 1000, 0, 250, 750},
    {"SensorAhead", 1000, 900, 100, 800},
    {"OneTickPast", 1234, 5, 6, 1233},
};

class HomeTest : public SimFixture, public ::testing::WithParamInterface<HomeCase> {};

TEST_P(HomeTest, TurnsUpToTheSensorAndZeroesTheCounter) {
    const HomeCase& c = GetParam();
    Options o = fastOptions();
    o.encoderTicks = c.encoderTicks;
    o.homeRaw = c.homeRaw;
    o.startRaw = c.startRaw;
    boot(o);
    ack(kHome);
    const Status s = waitAtRest();
    EXPECT_EQ(s.az, 4);
    EXPECT_EQ(s.position, 0u);
    EXPECT_EQ(s.homeTicks, c.homeTicks);
    EXPECT_EQ(sim->state().rawPosition, c.homeRaw);
}

INSTANTIATE_TEST_SUITE_P(Sensor, HomeTest, ::testing::ValuesIn(kHomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimFixture, HomingFromAMovedCounterEndsAtZero) {
    boot(fastOptions());
    ack(gotoTicks(1, 123));
    ASSERT_EQ(waitAtRest().position, 123u);
    ack(kHome);
    const Status s = waitAtRest();
    EXPECT_EQ(s.az, 4);
    EXPECT_EQ(s.position, 0u);
    EXPECT_EQ(s.homeTicks, 1000u) << "from the sensor round to it again";
}

// ------------------------------------------------------------- calibration

// The driver's calibration frames, byte for byte: ticks per revolution
// 32767; home; sync mode, set park 32767, goto direction 1 to tick 10; home
// again, whose homeTicks must be the true count of one revolution; then the
// finish: the new count, sync mode, set park 32767, goto direction 2 to tick 1.
struct CalibrationCase {
    const char* name;
    unsigned encoderTicks;
    unsigned homeRaw;
    unsigned startRaw;
};

const CalibrationCase kCalibrationCases[] = {
    {"FromTheSensor", 1234, 0, 0},
    {"FromAnywhere", 1234, 100, 700},
    {"SensorAtTheEnd", 360, 359, 5},
    {"FineEncoder", 40000, 39999, 0},
    {"CoarseEncoder", 8, 3, 4},
};

class CalibrationTest : public SimFixture, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(CalibrationTest, SecondHomingMeasuresTheTrueCount) {
    const CalibrationCase& c = GetParam();
    Options o = fastOptions();
    o.encoderTicks = c.encoderTicks;
    o.homeRaw = c.homeRaw;
    o.startRaw = c.startRaw;
    boot(o);

    ack({0x01, 0x04, 0x09, 0x7F, 0xFF, 0x75});
    ack({0x01, 0x02, 0x04, 0xFA});
    Status s = waitAtRest();
    ASSERT_EQ(s.az, 4);

    ack({0x01, 0x02, 0x08, 0xF6});
    ack({0x01, 0x05, 0x0B, 0x00, 0x7F, 0xFF, 0x72});
    ack({0x01, 0x05, 0x05, 0x01, 0x00, 0x0A, 0xEB});
    s = waitAtRest();
    ASSERT_EQ(s.az, 1);
    ASSERT_EQ(s.position, 10u);

    ack({0x01, 0x02, 0x04, 0xFA});
    s = waitAtRest();
    ASSERT_EQ(s.az, 4);
    EXPECT_EQ(s.homeTicks, c.encoderTicks);
    EXPECT_EQ(s.position, 0u);

    ack(ticksPerRev(s.homeTicks));
    ack({0x01, 0x02, 0x08, 0xF6});
    ack({0x01, 0x05, 0x0B, 0x00, 0x7F, 0xFF, 0x72});
    ack({0x01, 0x05, 0x05, 0x02, 0x00, 0x01, 0xF3});
    s = waitAtRest();
    EXPECT_EQ(s.az, 1);
    EXPECT_EQ(s.position, 1u);
    const State st = sim->state();
    EXPECT_EQ(st.ticksPerRev, c.encoderTicks);
    EXPECT_EQ(st.rawPosition, (c.homeRaw + 1) % c.encoderTicks) << "one tick past home, the long way round";
}

INSTANTIATE_TEST_SUITE_P(Encoders, CalibrationTest, ::testing::ValuesIn(kCalibrationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------------- sync

// The dome stands at counter 100 (raw 100). With sync mode first, set park
// re-zeroes the counter there and keeps its ticks as the distance to home;
// without, it only stores the park position. A goto to tick 10 then shows
// where the counter's zero lies.
struct SyncCase {
    const char* name;
    bool syncMode;
    unsigned counterAfter;
    unsigned parkTicks;
    unsigned homeDistance;
    unsigned rawAfterGoto;
};

const SyncCase kSyncCases[] = {
    {"SyncModeRezeroes", true, 0, 0, 260, 110},
    {"PlainSetParkStores", false, 100, 260, 0, 370},
};

class SyncTest : public SimFixture, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, SetParkAfterSyncMode) {
    const SyncCase& c = GetParam();
    boot(fastOptions());
    ack(gotoTicks(1, 100));
    ASSERT_EQ(waitAtRest().position, 100u);
    if (c.syncMode) ack(kSyncMode);
    ack(setPark(1, 260));
    Status s;
    ASSERT_TRUE(client->status(s));
    EXPECT_EQ(s.position, c.counterAfter);
    State st = sim->state();
    EXPECT_EQ(st.parkTicks, c.parkTicks);
    EXPECT_EQ(st.homeDistance, c.homeDistance);
    EXPECT_TRUE(st.parkFlag);
    EXPECT_FALSE(st.syncArmed);

    // Sync mode is used up: the next set park only stores.
    ack(setPark(0, 77));
    st = sim->state();
    EXPECT_EQ(st.parkTicks, 77u);
    EXPECT_EQ(st.counter, c.counterAfter);

    ack(gotoTicks(1, 10));
    s = waitAtRest();
    EXPECT_EQ(s.position, 10u);
    EXPECT_EQ(sim->state().rawPosition, c.rawAfterGoto);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncTest, ::testing::ValuesIn(kSyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A goto turns until the counter meets its target, so a sync under way
// (counter re-zeroed) lengthens the rest of the way.
TEST_F(SimFixture, SyncDuringAGotoStillStopsAtTheTarget) {
    Options o = fastOptions();
    o.degreesPerSecond = 360.0;  // 1000 ticks a second
    boot(o);
    ack(gotoTicks(1, 300));
    Status s;
    ASSERT_TRUE(client->waitStatus(s, [](const Status& st) { return st.position >= 20; }, 3000ms));
    ack(kSyncMode);
    ack(setPark(0, 0));
    s = waitAtRest();
    EXPECT_EQ(s.az, 1);
    EXPECT_EQ(s.position, 300u);
    EXPECT_GE(sim->state().rawPosition, 320u);
}

// ------------------------------------------------------------------- parked

TEST_F(SimFixture, ParkedAndChargingFollowTheParkPosition) {
    boot(fastOptions());
    ack(frame(0x0D, {0x01, 0x00, 0x32}));  // charging on, park at 50
    State st = sim->state();
    EXPECT_FALSE(st.parked);
    EXPECT_FALSE(st.charging);
    ack(gotoTicks(1, 50));
    waitAtRest();
    st = sim->state();
    EXPECT_TRUE(st.parked);
    EXPECT_TRUE(st.charging);
    ack(gotoTicks(1, 60));
    waitAtRest();
    st = sim->state();
    EXPECT_FALSE(st.parked);
    EXPECT_FALSE(st.charging);
    EXPECT_TRUE(st.parkedCharging);
}

}  // namespace
}  // namespace simtest
