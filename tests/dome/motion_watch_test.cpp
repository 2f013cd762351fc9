// The one give-up policy of a motion: the rule that gives up a motion whose
// completion tests fail, and the stop that follows, against the scripted
// dome.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "dome/motion_watch.h"
#include "support/scripted_dome.h"

namespace {

using rotunda::dome::GiveUpRule;
using rotunda::dome::MotionWatch;
using rotunda::dome::Moving;
using rotunda::dome::StopPlan;
using rotunda::dome::StopSeen;
using servertest::ScriptedDome;
using Clock = MotionWatch::Clock;
using std::chrono::milliseconds;

// Tests that fail ('f') and pass ('p') one after the other, a millisecond
// apart: the motion is given up at the test `givenUpAt` (-1: never).
TEST(MotionWatch, GivesUpAfterTheFailedTestsInARow) {
    const struct {
        const char* tests;
        int givenUpAt;
    } cases[] = {
        {"fff", 2}, {"ff", -1}, {"ffpff", -1}, {"ffpfff", 5}, {"pfpfpf", -1}, {"fpfff", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tests);
        MotionWatch watch;
        watch.begin();
        const auto t0 = Clock::now();
        int givenUp = -1;
        for (int i = 0; c.tests[i] && givenUp < 0; ++i) {
            const auto at = t0 + milliseconds(i);
            if (c.tests[i] == 'p') {
                watch.passed();
            } else if (watch.failed(at, at)) {
                givenUp = i;
            }
        }
        EXPECT_EQ(givenUp, c.givenUpAt);
        if (givenUp >= 0) {
            EXPECT_TRUE(watch.tooMany());
        }
    }
}

// The time counts from the start of the first failed test in a row: a
// single test that hangs for the whole time gives the motion up, and a test
// that gets through starts the count afresh.
TEST(MotionWatch, GivesUpOnceTheTestsHaveFailedForItsTime) {
    const GiveUpRule rule{10, milliseconds(5000)};
    const auto t0 = Clock::now();
    MotionWatch watch(rule);
    watch.begin();
    EXPECT_FALSE(watch.failed(t0, t0 + milliseconds(1000)));
    EXPECT_FALSE(watch.failed(t0 + milliseconds(2000), t0 + milliseconds(4999)));
    EXPECT_TRUE(watch.failed(t0 + milliseconds(4999), t0 + milliseconds(5000)));
    EXPECT_FALSE(watch.tooMany()) << "given up by the time, not the count";
    EXPECT_EQ(watch.failing(t0 + milliseconds(5000)), milliseconds(5000));

    watch.passed();
    EXPECT_EQ(watch.failing(t0 + milliseconds(6000)), Clock::duration::zero());
    EXPECT_FALSE(watch.failed(t0 + milliseconds(6000), t0 + milliseconds(10999)));
    EXPECT_TRUE(watch.failed(t0 + milliseconds(16000), t0 + milliseconds(16000)));

    MotionWatch hung(rule);
    hung.begin();
    EXPECT_TRUE(hung.failed(t0, t0 + milliseconds(15000)));
    EXPECT_EQ(hung.failures(), 1);
}

// What a stop does and sees, for the plans of the poller (one look) and of
// the command line (the abort again, then looks until the dome is at rest).
struct StopCase {
    const char* name;
    // Arranges the dome before the stop: a motion under way, faults.
    void (*arrange)(ScriptedDome&);
    StopPlan plan;
    // What the stop sees.
    bool gotThrough, atRest;
    int failedInARow;
    // The driver calls it made.
    int aborts, gotoTests, reads, shutterTests;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

void slewing(ScriptedDome& d) {
    d.rotationPolls = 100;
    d.dapiGotoAzEl(200.0, 0.0);
}
void stuck(ScriptedDome& d) {
    slewing(d);
    d.failWith("dapiAbort", 206);
}
void silent(ScriptedDome& d) {
    slewing(d);
    d.failWith("dapiIsGotoComplete", 206);
}
void opening(ScriptedDome& d) { d.dapiOpen(); }

StopPlan plan(Moving what, int looks, bool abortAgain, bool readAlways) {
    StopPlan p;
    p.what = what;
    p.looks = looks;
    p.abortAgain = abortAgain;
    p.readAlways = readAlways;
    return p;
}

class StopAndLook : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopAndLook, SendsTheAbortAndLooksAsPlanned) {
    const StopCase& c = GetParam();
    ScriptedDome dome;
    dome.setLinked(true);
    c.arrange(dome);
    const int abortsBefore = dome.calls("dapiAbort");
    const StopSeen seen = MotionWatch().stopAndLook(dome, c.plan);
    EXPECT_EQ(seen.gotThrough, c.gotThrough);
    EXPECT_EQ(seen.atRest, c.atRest);
    EXPECT_EQ(seen.failedInARow, c.failedInARow);
    EXPECT_EQ(dome.calls("dapiAbort") - abortsBefore, c.aborts);
    EXPECT_EQ(dome.calls("dapiIsGotoComplete"), c.gotoTests);
    EXPECT_EQ(dome.calls("dapiGetAzEl"), c.reads);
    EXPECT_EQ(dome.calls("dapiIsOpenComplete") + dome.calls("dapiIsCloseComplete"), c.shutterTests);
    if (c.reads > 0 && !c.failedInARow) {
        EXPECT_DOUBLE_EQ(seen.azimuth, dome.modelAzimuth());
    }
    if (c.reads == 0) {
        EXPECT_TRUE(std::isnan(seen.azimuth));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, StopAndLook,
    ::testing::Values(
        StopCase{"one_look_at_a_dome_that_stops", slewing, plan(Moving::Dome, 1, false, true), true, true, 0, 1, 1, 1, 0},
        StopCase{"the_abort_again_then_at_rest", slewing, plan(Moving::Dome, 20, true, false), true, true, 0, 2, 2, 2, 0},
        StopCase{"one_look_at_a_dome_still_moving", stuck, plan(Moving::Dome, 1, false, true), true, false, 0, 1, 1, 1, 0},
        StopCase{"looks_at_a_dome_still_moving_end_at_their_count", stuck, plan(Moving::Dome, 4, true, false), true,
                 false, 0, 2, 5, 5, 0},
        StopCase{"failed_looks_end_at_the_rules_count", silent, plan(Moving::Dome, 20, true, false), false, false, 3,
                 1, 3, 0, 0},
        StopCase{"failed_looks_read_the_azimuth_when_told", silent, plan(Moving::Dome, 1, false, true), false, false,
                 1, 1, 1, 1, 0},
        StopCase{"a_shutter_between_its_ends_is_looked_at_once_more", opening, plan(Moving::Shutter, 20, true, false),
                 true, false, 0, 2, 0, 0, 4}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Every call of the stop goes through the caller's wrapper, named by its
// step, with the abort's failure in words.
TEST(StopAndLook, CallsGoThroughTheWrapperNamedByTheirStep) {
    ScriptedDome dome;
    dome.setLinked(true);
    stuck(dome);
    std::vector<std::string> steps;
    const StopSeen seen = MotionWatch().stopAndLook(
        dome, plan(Moving::Dome, 1, false, true),
        [&](const char* step, const std::function<int()>& call, std::string* failure) {
            steps.push_back(step);
            const int rc = call();
            if (rc != 0 && failure) *failure = std::string(step) + " failed";
            return rc;
        });
    EXPECT_EQ(steps, (std::vector<std::string>{"dapiAbort", "dapiIsGotoComplete", "dapiGetAzEl"}));
    EXPECT_EQ(seen.abort, 206);
    EXPECT_EQ(seen.abortFailure, "dapiAbort failed");
}

}  // namespace
