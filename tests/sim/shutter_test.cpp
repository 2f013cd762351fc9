// The two-leaf shutter: states while moving and at the ends, travel times
// (as lower bounds) including the debounce time, abort and exit.
#include "sim_fixture.h"

namespace simtest {
namespace {

constexpr double kLeafSeconds = 0.3;
constexpr unsigned kDebounceUnits = 10;  // 100 ms, sent with the debounce command

Bytes shutterCommand(std::uint8_t sub) { return frame(0x06, {sub}); }

class ShutterFixture : public SimFixture {
protected:
    // The debounce is 0 at power-up and then set by command, so the travel times measured below
    // depend on the command having taken effect.
    void SetUp() override {
        Options o = fastOptions();
        o.shutterSeconds = kLeafSeconds;
        o.debounceMs = 0;
        boot(o);
        ack(frame(0x0C, {kDebounceUnits}));
    }

    // Runs one shutter command until the status shows `end`.
    void runTo(std::uint8_t sub, std::uint8_t end) {
        ack(shutterCommand(sub));
        Status s;
        // A failed ASSERT leaves runTo only; the calling test is marked as failed but carries on.
        ASSERT_TRUE(client->waitStatus(s, [&](const Status& st) { return st.sh == end; }, 5000ms))
            << "shutter stuck at " << int(s.sh);
    }

    Status s_;
};

struct ShutterCase {
    const char* name;
    std::vector<std::uint8_t> before;  // commands run to their end first
    std::uint8_t command;
    std::uint8_t moving;               // shutter status while it travels
    std::uint8_t end;                  // shutter status at the end
    double upper, lower;               // leaf positions at the end
    // The leaves travel one after the other, so two leaves take twice the time of one.
    double leaves;                     // leaf travels the command takes
};

// UpperOnlyFromOpen brings the lower leaf back down, yet it reports 1 (opening) on the way and 2
// at the end, like any move that leaves the upper leaf open.
const ShutterCase kShutterCases[] = {
    {"Open", {}, 0x01, 1, 2, 1.0, 1.0, 2},
    {"UpperOnly", {}, 0x02, 1, 2, 1.0, 0.0, 1},
    {"CloseFromOpen", {0x01}, 0x03, 3, 0, 0.0, 0.0, 2},
    {"UpperOnlyFromOpen", {0x01}, 0x02, 1, 2, 1.0, 0.0, 1},
    {"OpenFromUpperOnly", {0x02}, 0x01, 1, 2, 1.0, 1.0, 1},
    {"CloseFromUpperOnly", {0x02}, 0x03, 3, 0, 0.0, 0.0, 1},
};

// Close (03) ends at status 0; the opening commands 01 and 02 both end at 2.
std::uint8_t endOf(std::uint8_t sub) { return sub == 0x03 ? 0 : 2; }

class ShutterTest : public ShutterFixture, public ::testing::WithParamInterface<ShutterCase> {};

TEST_P(ShutterTest, TravelsAndSettles) {
    const ShutterCase& c = GetParam();
    for (std::uint8_t sub : c.before) runTo(sub, endOf(sub));

    // Taken before the command is sent, so the measured time can only be longer than the travel
    // itself, which suits a lower bound.
    const auto t0 = Clock::now();
    ack(shutterCommand(c.command));
    Status s;
    ASSERT_TRUE(client->status(s));
    // The moving state must be seen first: from an open shutter the start and end status are both
    // 2, and the wait below would otherwise succeed before any travel.
    EXPECT_EQ(s.sh, c.moving);
    ASSERT_TRUE(client->waitStatus(s, [&](const Status& st) { return st.sh == c.end; }, 5000ms))
        << "shutter stuck at " << int(s.sh);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // Open needs 2 * 0.3 + 10 * 0.010 = 0.7 s, a single leaf 0.4 s.
    EXPECT_GE(took, c.leaves * kLeafSeconds + kDebounceUnits * 0.010) << "faster than its leaves and debounce";
    const State st = sim->state();
    // Compared exactly, so a leaf must land on 0.0 or 1.0 with no rounding left over.
    EXPECT_EQ(st.upperLeaf, c.upper);
    EXPECT_EQ(st.lowerLeaf, c.lower);
    EXPECT_EQ(s.az, 1) << "the shutter does not move the dome";
}

INSTANTIATE_TEST_SUITE_P(Moves, ShutterTest, ::testing::ValuesIn(kShutterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShutterFixture, AbortBetweenTheEndsReportsStopped) {
    ack(shutterCommand(0x01));
    // The status cannot show how far a leaf has come, so the predicate ignores it and looks at the
    // simulator's state.
    ASSERT_TRUE(client->waitStatus(s_, [&](const Status&) { return sim->state().upperLeaf > 0.0; }, 5000ms));
    ack(shutterCommand(0x07));
    ASSERT_TRUE(client->status(s_));
    EXPECT_EQ(s_.sh, 4);
    const State st = sim->state();
    EXPECT_GT(st.upperLeaf + st.lowerLeaf, 0.0);
    EXPECT_LT(st.lowerLeaf, 1.0);
    EXPECT_EQ(sim->state().upperLeaf, st.upperLeaf) << "leaves stay where they stopped";

    // A stopped shutter must still accept a close and run it to the end.
    runTo(0x03, 0);
    EXPECT_EQ(sim->state().upperLeaf, 0.0);
}

// Status 4 is for a stop between the ends; at an end, abort leaves 2 or 0 standing.
TEST_F(ShutterFixture, AbortAtAnEndKeepsTheEndState) {
    runTo(0x01, 2);
    ack(shutterCommand(0x07));
    ASSERT_TRUE(client->status(s_));
    EXPECT_EQ(s_.sh, 2);
    runTo(0x03, 0);
    ack(shutterCommand(0x07));
    ASSERT_TRUE(client->status(s_));
    EXPECT_EQ(s_.sh, 0);
}

TEST_F(ShutterFixture, ExitLetsTheShutterFinish) {
    ack(shutterCommand(0x01));
    ack(shutterCommand(0x04));
    ASSERT_TRUE(client->status(s_));
    // Unlike abort, exit leaves the travel running: still 1 here, then 2.
    EXPECT_EQ(s_.sh, 1);
    ASSERT_TRUE(client->waitStatus(s_, [](const Status& st) { return st.sh == 2; }, 5000ms));
}

}  // namespace
}  // namespace simtest
