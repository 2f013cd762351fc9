// The embedded simulator's option parsing and its files.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domectl/sim_embed.h"
#include "support/temp_folder.h"

namespace {

using rotunda::sim::FaultKind;
using rotunda::sim::FaultRules;
namespace fs = std::filesystem;

// Tests the embedded simulator in two layers. The first tests call plain functions: the fault
// option parser, the copying of knobs into simulator options, and the choice of a settings path.
// The fixture at the end starts a real simulator, with TMPDIR pointing into a folder of the test's
// own, so that a folder left behind shows up there. Fault rules are an array indexed by the
// numeric value of the fault kind, which is how expectations find the rule to compare.
const rotunda::sim::FaultRule& ruleOf(const FaultRules& rules, FaultKind kind) {
    return rules[static_cast<std::size_t>(kind)];
}

TEST(SimFaultOption, AcceptedFormsGiveTheirRule) {
    struct Case {
        const char* text;
        FaultKind kind;
        double rate;
        std::uint64_t after;
        std::uint32_t count;
    };
    // The forms differ in the fields they set. A plain number sets the rate and leaves both
    // counters at 0. "next:3" gives count 3 with no frames to pass first, and "after:7" without a
    // count means one fault, hence 7 and 1, while "after:4:2" gives 4 and 2.
    const Case cases[] = {
        {"noise=0.25", FaultKind::Noise, 0.25, 0, 0},
        {"checksum=1", FaultKind::BadChecksum, 1.0, 0, 0},
        {"command=0", FaultKind::WrongCommand, 0.0, 0, 0},
        {"silence=next:3", FaultKind::Silence, 0.0, 0, 3},
        {"hangup=after:7", FaultKind::HangUp, 0.0, 7, 1},
        {"short=after:4:2", FaultKind::Truncated, 0.0, 4, 2},
        {"home-error=after:0", FaultKind::HomeError, 0.0, 0, 1},
        {"length=.5", FaultKind::BadLength, 0.5, 0, 0},
        {"late=next:4294967295", FaultKind::Late, 0.0, 0, 4294967295u},
        // rotunda-sim's own forms
        {"noise:rate=0.5", FaultKind::Noise, 0.5, 0, 0},
        {"silence:next=2", FaultKind::Silence, 0.0, 0, 2},
        {"hangup:after=7", FaultKind::HangUp, 0.0, 7, 1},
        {"short:after=4,count=3", FaultKind::Truncated, 0.0, 4, 3},
        {"late:rate=0.25,after=2,count=1", FaultKind::Late, 0.25, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh, value-initialised rules for each case, so that an active rule of another kind can
        // only come from this parse.
        FaultRules rules{};
        std::string error;
        ASSERT_TRUE(rotunda::domectl::parseSimFault(c.text, rules, error)) << error;
        const auto& r = ruleOf(rules, c.kind);
        EXPECT_DOUBLE_EQ(r.rate, c.rate);
        EXPECT_EQ(r.afterFrames, c.after);
        EXPECT_EQ(r.count, c.count);
        // Only the named kind changed.
        for (std::size_t k = 0; k < rules.size(); ++k) {
            if (k != static_cast<std::size_t>(c.kind)) {
                EXPECT_FALSE(rules[k].active()) << k;
            }
        }
    }
}

TEST(SimFaultOption, RefusedFormsLeaveTheRulesAlone) {
    // Many entries sit just past an accepted one: 4294967296 is one more than the largest count
    // taken above, and "next:0" is refused although "after:0" is accepted. Kind names are
    // case-sensitive, and trailing text after a number or a comma is refused.
    const char* cases[] = {
        "noise",          "=0.5",          "bogus=0.5",       "noise=",          "noise=1.5",
        "noise=-0.1",     "noise=abc",     "noise=0.5x",      "noise=nan",       "noise=inf",
        "noise=next:0",   "noise=next:",   "noise=next:-1",   "noise=after:",    "noise=after:x",
        "noise=after:3:0", "noise=after:3:", "noise=next:4294967296", "Noise=0.5", "noise=after:1:2:3",
        "noise:",         "noise:rate",    "noise:rate=2",    "noise:next=0",    "noise:after=x",
        "noise:every=3",  "noise:rate=0.5,", "bogus:rate=0.5", "noise:next=1,,after=2",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        FaultRules rules{};
        // A marker value that no entry in the list contains: if the parser stored 0.5 from
        // "noise=0.5x" before noticing the x, the rate would no longer be 0.125.
        rules[static_cast<std::size_t>(FaultKind::Noise)].rate = 0.125;
        std::string error;
        EXPECT_FALSE(rotunda::domectl::parseSimFault(text, rules, error));
        EXPECT_FALSE(error.empty());
        EXPECT_DOUBLE_EQ(ruleOf(rules, FaultKind::Noise).rate, 0.125);
        // Catches a half-applied list such as "noise:next=1,,after=2", whose first item is valid
        // alone and would leave a count of 1.
        EXPECT_EQ(ruleOf(rules, FaultKind::Noise).count, 0u);
    }
}

TEST(SimKnobs, OnlyGivenKnobsChangeTheOptions) {
    rotunda::domectl::SimKnobs knobs;
    rotunda::sim::Options o;
    o.degreesPerSecond = 40.0;  // the demo's own default survives an unset knob
    std::string error;
    ASSERT_TRUE(rotunda::domectl::simOptions(knobs, o, error));
    // Compared with a fresh Options instead of literals, so that a changed simulator default does
    // not break this test.
    const rotunda::sim::Options defaults;
    EXPECT_DOUBLE_EQ(o.degreesPerSecond, 40.0);
    EXPECT_EQ(o.encoderTicks, defaults.encoderTicks);
    EXPECT_EQ(o.firmware, defaults.firmware);
    EXPECT_TRUE(o.pacing);
    EXPECT_EQ(o.adapterLatencyMs, 0u);

    // The same options object is filled again, so values kept by the first call, such as the speed
    // of 40, must now give way to the knobs.
    knobs.degreesPerSecond = 90.0;
    knobs.shutterSeconds = 0.5;
    knobs.encoderTicks = 1234;
    knobs.firmware = 3;
    knobs.noPacing = true;
    knobs.seed = 9;
    knobs.hangupMs = 250;
    knobs.adapterLatencyMs = 16;
    knobs.logPath = "/tmp/x.log";
    knobs.faults = {"noise=0.5", "hangup=after:3"};
    ASSERT_TRUE(rotunda::domectl::simOptions(knobs, o, error)) << error;
    EXPECT_DOUBLE_EQ(o.degreesPerSecond, 90.0);
    EXPECT_DOUBLE_EQ(o.shutterSeconds, 0.5);
    EXPECT_EQ(o.encoderTicks, 1234u);
    EXPECT_EQ(o.firmware, 3u);
    // The knob has the opposite sense of the option: noPacing true must arrive as pacing false.
    EXPECT_FALSE(o.pacing);
    EXPECT_EQ(o.seed, 9u);
    EXPECT_EQ(o.hangupMs, 250u);
    EXPECT_EQ(o.adapterLatencyMs, 16u);
    EXPECT_EQ(o.logPath, "/tmp/x.log");
    EXPECT_DOUBLE_EQ(ruleOf(o.faults, FaultKind::Noise).rate, 0.5);
    EXPECT_EQ(ruleOf(o.faults, FaultKind::HangUp).afterFrames, 3u);

    // The other knobs keep the values just accepted, so only the rate of 2 can cause the refusal,
    // and the error has to quote the faulty text.
    knobs.faults = {"noise=2"};
    EXPECT_FALSE(rotunda::domectl::simOptions(knobs, o, error));
    EXPECT_NE(error.find("noise=2"), std::string::npos);
}

TEST(SimSettingsPath, SitsBesideTheUsersFile) {
    struct Case {
        const char* user;
        const char* sim;
    };
    // Only the directory of the user's path is kept. The file name is replaced whatever it was, so
    // dome.ini also becomes settings-sim.ini, and a bare name stays without a directory.
    const Case cases[] = {
        {"/home/u/.config/rotunda/settings.ini", "/home/u/.config/rotunda/settings-sim.ini"},
        {"/etc/dome.ini", "/etc/settings-sim.ini"},
        {"settings.ini", "settings-sim.ini"},
    };
    for (const Case& c : cases) EXPECT_EQ(rotunda::domectl::simSettingsPath(c.user), c.sim) << c.user;
}

// The simulator's folders go into TMPDIR: each test has its own, so that
// tests running at the same time cannot see each other's.
class EmbeddedSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is created before TMPDIR is changed to point at it.
        folder_.emplace("sim-embed");
        root = folder_->path();
        ::setenv("TMPDIR", root.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TMPDIR");
        // The simulators are locals of the test bodies and are gone by now, so nothing is still
        // using the folder when it is removed.
        folder_.reset();
    }
    // Optional, so that creation waits for SetUp and TearDown decides when the folder goes.
    std::optional<rotunda::test::TempFolder> folder_;
    fs::path root;
};

TEST_F(EmbeddedSimulator, ServesThroughALinkAndRemovesItsFolder) {
    std::string error;
    rotunda::sim::Options o;
    o.link = "/nonexistent/ignored";  // replaced by the private folder's link
    auto sim = rotunda::domectl::EmbeddedSimulator::start(o, error);
    ASSERT_TRUE(sim) << error;
    // Copied into a string because the check after sim.reset() still needs it.
    const std::string folder = sim->folder();
    const std::string link = sim->portPath();
    EXPECT_EQ(fs::path(link).parent_path(), fs::path(folder));
    EXPECT_EQ(fs::path(folder).parent_path(), root);
    ASSERT_TRUE(fs::is_symlink(link));
    // The link has to lead to the terminal device this very simulator opened, and the next check
    // makes sure it does not dangle.
    EXPECT_EQ(fs::read_symlink(link).string(), sim->simulator().state().slavePath);
    EXPECT_TRUE(fs::exists(fs::read_symlink(link)));
    EXPECT_EQ(sim->trueTicks(), o.encoderTicks);
    sim.reset();
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(EmbeddedSimulator, AFailedStartLeavesNoFolder) {
    rotunda::sim::Options o;
    o.encoderTicks = 0;  // refused by the simulator
    std::string error;
    EXPECT_FALSE(rotunda::domectl::EmbeddedSimulator::start(o, error));
    EXPECT_FALSE(error.empty());
    // Looks at the parent folder, as a failed start returns no simulator that could be asked for
    // its folder name.
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
