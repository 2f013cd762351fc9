// Slaving end to end: `domectl serve --sim` following a fake Alpaca
// telescope through the slaved member, `domectl follow` in the foreground
// until Ctrl-C, the follower's settings from the [Slaving] section, and the
// stored options the dome follow builds sees.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "dome/observatory_setup.h"
#include "domectl/commands.h"
#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"
#include "support/child_process.h"
#include "support/fake_alpaca.h"
#include "support/scripted_dome.h"
#include "support/serve_process.h"
#include "support/temp_folder.h"

namespace servetest {
namespace {

using namespace std::chrono_literals;
// The error number slewtoazimuth, park and findhome are expected to give while the dome is slaved.
constexpr int kInvalidWhileSlaved = 0x409;
// The error number of the one read of slaved that reports a follow that ended by itself.
constexpr int kSlavingEnded = 0x513;

// Both times are in seconds, so the follower polls every 200 ms and gives up after one second
// without the telescope. That keeps the test that cuts the telescope off short. No tolerance is
// stored, so the default one applies.
std::string slavingSection(const std::string& telescope) {
    return "[Slaving]\nTelescope=" + telescope + "\nPollInterval=0.2\nGiveUpAfter=1\n";
}

// A reply without a number, such as an error, becomes -1, which no real azimuth can be.
// settledNear depends on this to keep waiting instead of taking the error for a position.
double azimuthOf(Client& http) {
    const Reply r = http.get("azimuth");
    return r.value().is_number() ? r.value().get<double>() : -1.0;
}

// Each test gets its own fake telescope and its own serve process, already connected but not yet
// slaved. Turning slaving on is the test's first step, so it can place the telescope beforehand.
class ServeFollowing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        // serve was told to listen on port 0, where the system picks a free port, so the client
        // can only be made once the process is up.
        http = serve.client();
        const Reply r = http.put("connected", "Connected=true");
        ASSERT_EQ(r.errorNumber(), 0) << r.text();
    }
    void TearDown() override {
        // The client lets go of its connection before serve is stopped. The exit code is checked
        // for every test, also when the test leaves the dome slaved, so a follow still running
        // must not spoil the shutdown.
        http.close();
        const ServeProcess::Exit e = serve.stop();
        EXPECT_EQ(e.code, 0) << e.err;
    }
    // Waits until the dome rests within two degrees of the azimuth. The difference is taken the
    // short way round: a dome at 359 with a target of 1 gives 358, which becomes 2 and passes.
    // Slewing must be false as well, or a dome merely passing the target would count as settled.
    bool settledNear(double azimuth) {
        return eventually([&] {
            const double now = azimuthOf(http);
            double off = std::fabs(now - azimuth);
            if (off > 180.0) off = 360.0 - off;
            return now >= 0 && off <= 2.0 && http.get("slewing").value() == Json(false);
        });
    }
    // This many more reads of the telescope by the follower.
    bool followerCycles(int n) {
        // Counting starts from the reads made so far, so earlier cycles do not help. Waiting for
        // cycles is how a test shows that the dome stayed put by decision: the follower had time
        // to see the new position and did not act on it.
        const int start = fake.requests("telescope", "slewing");
        return eventually([&] { return fake.requests("telescope", "slewing") >= start + n; }, 20s);
    }

    // Must stay declared before serve, whose initialiser asks it for its address. Members are
    // destroyed in reverse order, so the telescope also outlives the process that reads it.
    rotunda::test::FakeAlpaca fake;
    ServeProcess serve{fastSim(), {"--listen", "127.0.0.1:0", "--no-discovery"},
                       slavingSection(fake.address("telescope"))};
    // Holds no usable port until SetUp replaces it with the client of the running process.
    Client http{0};
};

TEST_F(ServeFollowing, TheDomeFollowsTheTelescopeAndStaysForChangesBelowTheTolerance) {
    EXPECT_EQ(http.get("canslave").value(), Json(true));
    fake.set("telescope", "azimuth", 200.0);
    ASSERT_EQ(http.put("slaved", "Slaved=true").errorNumber(), 0);
    EXPECT_EQ(http.get("slaved").value(), Json(true));
    ASSERT_TRUE(settledNear(200.0)) << azimuthOf(http);
    // The resting place itself is the reference, not 200, because settledNear accepts up to two
    // degrees of difference. The later check can then demand that the dome did not move by even
    // 0.01.
    const double there = azimuthOf(http);
    fake.set("telescope", "azimuth", 201.5);
    ASSERT_TRUE(followerCycles(5));
    EXPECT_NEAR(azimuthOf(http), there, 0.01) << "a change below the tolerance moved the dome";
    fake.set("telescope", "azimuth", 90.0);
    ASSERT_TRUE(settledNear(90.0)) << azimuthOf(http);
    // While slaved the motions are refused.
    for (const char* member : {"slewtoazimuth", "park", "findhome"}) {
        SCOPED_TRACE(member);
        // The slew carries a well-formed azimuth, so that its refusal speaks for the slaved state
        // and not for a missing parameter.
        const Reply r = http.put(member, std::string(member) == "slewtoazimuth" ? "Azimuth=10" : "");
        EXPECT_EQ(r.errorNumber(), kInvalidWhileSlaved) << r.text();
    }
}

TEST_F(ServeFollowing, AnUnreachableTelescopeEndsSlavingAndTheNextReadSaysWhy) {
    ASSERT_EQ(http.put("slaved", "Slaved=true").errorNumber(), 0);
    // The test sets no telescope azimuth, so the dome is expected at the one the fake starts with.
    // Settling there first proves that the follow was working before the telescope goes away.
    ASSERT_TRUE(settledNear(180.0));
    fake.refuse();
    // Kept outside the lambda because the reason is given on one read only: asking again after the
    // wait would lose it. The wait also ends on a plain false, so a missing reason fails in the
    // checks below and not as a timeout.
    Reply ended;
    ASSERT_TRUE(eventually([&] {
        ended = http.get("slaved");
        return ended.errorNumber() != 0 || ended.value() == Json(false);
    })) << ended.text();
    EXPECT_EQ(ended.errorNumber(), kSlavingEnded) << ended.text();
    EXPECT_NE(ended.errorMessage().find("the telescope could not be read"), std::string::npos) << ended.text();
    // The error was used up by the read before, so this one is an ordinary false.
    EXPECT_EQ(http.get("slaved").value(), Json(false));
    const std::string log = serve.stderrText();
    // Once, with the time, as serve's other lines.
    const std::regex endedLine(R"(serve: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning \[server\] following telescope 0 at )"
                               R"(127\.0\.0\.1:\d+: )"
                               R"(ended at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z: the telescope could not be read for )");
    // Counts all matches in the log, since a line repeated at every poll would satisfy a simple
    // search.
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), endedLine), std::sregex_iterator()), 1) << log;
}

TEST_F(ServeFollowing, AbortEndsSlavingAndStopsTheDome) {
    ASSERT_EQ(http.put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(settledNear(180.0));
    // The way from 180 to 20 is 160 degrees, long enough for the abort to arrive while the dome is
    // still turning. The wait for slewing makes sure that it has set off.
    fake.set("telescope", "azimuth", 20.0);
    ASSERT_TRUE(eventually([&] { return http.get("slewing").value() == Json(true); }));
    const Reply aborted = http.put("abortslew");
    EXPECT_EQ(aborted.errorNumber(), 0) << aborted.text();
    EXPECT_EQ(http.get("slaved").value(), Json(false));
    ASSERT_TRUE(eventually([&] { return http.get("slewing").value() == Json(false); }));
    const double stopped = azimuthOf(http);
    EXPECT_GT(std::fabs(stopped - 20.0), 2.0) << "the dome went on to the telescope after the abort";
    // Three poll intervals of 200 ms. A follow that survived the abort would have sent the dome on
    // towards 20 by then.
    std::this_thread::sleep_for(600ms);
    EXPECT_NEAR(azimuthOf(http), stopped, 0.01) << "the follow moved the dome after the abort";
    // Accepted again, where a slaved dome would answer with kInvalidWhileSlaved.
    EXPECT_EQ(http.put("slewtoazimuth", "Azimuth=100").errorNumber(), 0);
}

// --- domectl follow ------------------------------------------------------------------------

struct FollowRun {
    // Starts domectl on the simulator as a child process, with its own settings file and frame
    // log. An empty settingsText stands for the short poll and give-up times, not for an empty
    // file.
    explicit FollowRun(rotunda::test::FakeAlpaca& fake, std::vector<std::string> args, bool terminal = true,
                       std::string settingsText = {}) {
        settings = dir.file("settings.ini");
        writeFile(settings, settingsText.empty() ? "[Slaving]\nPollInterval=0.2\nGiveUpAfter=1\n" : settingsText);
        log = dir.file("frames.log");
        rotunda::test::ChildSetup s;
        s.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings, "--sim", "--sim-ticks",
                  "360", "--sim-speed", "20", "--sim-no-pacing", "--sim-log", log};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        // Arguments that begin with --json must name the follow command themselves, since global
        // options go before it; otherwise it is added after them. The telescope's address comes
        // last either way, as in "--json follow --tolerance 1.5 ADDRESS".
        if (args.empty() || args.front() != "--json") s.argv.push_back("follow");
        s.argv.push_back(fake.address("telescope"));
        s.terminal = terminal;
        s.env["TMPDIR"] = dir.path();
        child = std::make_unique<rotunda::test::ChildProcess>(s);
    }
    // Declared before child, so that the process is gone before its folder is removed.
    TempDir dir;
    std::string settings, log;
    std::unique_ptr<rotunda::test::ChildProcess> child;
};

TEST(FollowCommand, FollowsWithALiveLineUntilCtrlCWhichStopsTheDome) {
    rotunda::test::FakeAlpaca fake;
    fake.set("telescope", "azimuth", 300.0);
    FollowRun run(fake, {});
    // The live line shows the goto under way.
    ASSERT_TRUE(run.child->waitFor(
        [](const std::string& out) { return out.find("goto 300.00") != std::string::npos; }, 30s));
    run.child->signal(SIGINT);
    const rotunda::test::ChildOutcome o = run.child->finish(30s);
    // An interrupted follow has its own exit code, 4, apart from the 1 of a follow that lost its
    // telescope.
    EXPECT_EQ(o.rc, 4) << o.out << o.err;
    EXPECT_NE(o.out.find("\rfollow: telescope az 300.00 alt 45.00, target 300.00, dome "), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("follow interrupted after 1 goto in "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("the dome was stopped"), std::string::npos) << o.err;
    const std::string frames = readFile(run.log);
    // The log holds the frames as hex bytes, the third being the command: 05 for the goto, 03 for
    // the abort. The first goto is compared with the last abort, so an abort sent earlier, before
    // any motion, cannot pass for the one Ctrl-C caused.
    const auto gotoAt = frames.find("> 01 05 05 ");
    const auto abortAt = frames.rfind("> 01 02 03 FB");
    ASSERT_NE(gotoAt, std::string::npos) << frames;
    ASSERT_NE(abortAt, std::string::npos) << "no abort on the line" << frames;
    EXPECT_LT(gotoAt, abortAt);
    EXPECT_EQ(frames.find("> 01 05 05 ", abortAt), std::string::npos) << "a goto after the abort";
}

TEST(FollowCommand, EndsWithTheReasonWhenTheTelescopeIsLost) {
    rotunda::test::FakeAlpaca fake;
    FollowRun run(fake, {"--json", "follow", "--tolerance", "1.5"}, false);
    // Two reads show that the follow is under way, so what comes next is a telescope lost and not
    // one that never answered.
    ASSERT_TRUE(eventually([&] { return fake.requests("telescope", "slewing") >= 2; }));
    fake.refuse();
    const rotunda::test::ChildOutcome o = run.child->finish(30s);
    EXPECT_EQ(o.rc, 1) << o.out << o.err;
    // Other output may come before the result, so the text is cut at the last brace ahead of the
    // last "command". This needs that key to stand before any nested object, such as error.
    // Parsing does not throw; bad text gives a value that is no object, and the next check prints
    // the output.
    const Json j = Json::parse(o.out.substr(o.out.rfind('{', o.out.rfind("\"command\"")), std::string::npos),
                               nullptr, false);
    ASSERT_TRUE(j.is_object()) << o.out;
    EXPECT_EQ(j["command"], "follow");
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["code"], 1);
    const std::string message = j["error"].value("message", "");
    EXPECT_NE(message.find("the telescope could not be read"), std::string::npos) << message;
    EXPECT_NE(message.find("the dome was stopped"), std::string::npos) << message;
    EXPECT_NE(o.err.find("tolerance 1.5 degrees"), std::string::npos) << o.err;
}

// --- the follower's settings ------------------------------------------------------------------

TEST(SlavingSetup, FromTheSlavingSectionWithWhatTheCommandLineGives) {
    using rotunda::dome::readObservatorySettings;
    using rotunda::dome::slavingSetup;
    const auto given = rotunda::dome::parseDeviceAddress("10.0.0.9:11111/2").address;
    // configured says that a telescope was stored or given, even when its address cannot be read.
    // settings is filled only when the follow can start; otherwise problem names the key at fault.
    // An address from the command line replaces the stored one, so an unreadable stored address
    // then does no harm.
    const struct {
        const char* name;
        const char* ini;
        bool withTelescope;
        bool configured;
        const char* problem;  // "" when the follow can start
    } cases[] = {
        {"nothing stored", "", false, false, ""},
        {"nothing stored, one given", "", true, true, ""},
        {"stored", "[Slaving]\nTelescope=scope:11111\n", false, true, ""},
        {"unreadable stored, none given", "[Slaving]\nTelescope=scope:x\n", false, true, "Slaving.Telescope"},
        {"unreadable stored, one given", "[Slaving]\nTelescope=scope:x\n", true, true, ""},
        {"unreadable tolerance", "[Slaving]\nTelescope=scope:11111\nTolerance=wide\n", false, true,
         "Slaving.Tolerance"},
        {"offsets without a radius", "[Slaving]\nTelescope=scope:11111\nMountNorth=0.5\n", false, true,
         "DomeRadius"},
        {"negative GEM offset", "[Slaving]\nTelescope=scope:11111\nDomeRadius=3\nGemOffset=-0.3\n", false, true,
         "GemOffset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const rotunda::host::IniDocument doc = rotunda::host::parseIni(c.ini);
        const auto setup = slavingSetup(readObservatorySettings(doc).slaving,
                                        c.withTelescope ? given : std::nullopt);
        EXPECT_EQ(setup.configured, c.configured);
        if (!c.configured) continue;
        if (std::string(c.problem).empty()) {
            ASSERT_TRUE(setup.settings) << setup.problem;
        } else {
            EXPECT_FALSE(setup.settings);
            EXPECT_NE(setup.problem.find(c.problem), std::string::npos) << setup.problem;
        }
    }
    // The numbers as the follower takes them.
    const rotunda::host::IniDocument doc = rotunda::host::parseIni("[Slaving]\nTelescope=scope:11111/1\nTolerance=1.5\nDomeRadius=3\nMountNorth=0.4\nGemOffset=0.2\n"
              "Latitude=-33.5\nPollInterval=0.5\nGiveUpAfter=20\n");
    // The last argument is the command line's tolerance, 4.0, set against a stored 1.5 to show
    // which one wins.
    const auto setup = slavingSetup(readObservatorySettings(doc).slaving, std::nullopt, 4.0);
    ASSERT_TRUE(setup.settings) << setup.problem;
    const auto& s = *setup.settings;
    EXPECT_EQ(s.telescope.text(), "scope:11111/1");
    EXPECT_EQ(s.tolerance, 4.0) << "the command line's tolerance stands instead of the stored one";
    EXPECT_EQ(s.geometry.domeRadius, 3.0);
    EXPECT_EQ(s.geometry.north, 0.4);
    EXPECT_EQ(s.geometry.axisOffset, 0.2);
    ASSERT_TRUE(s.latitude);
    EXPECT_EQ(*s.latitude, -33.5);
    // The stored seconds become milliseconds: 0.5 gives 500 and 20 gives 20000.
    EXPECT_EQ(s.pollInterval, 500ms);
    EXPECT_EQ(s.giveUpAfter, 20000ms);
}

// follow reads the driver's stored options through the one reader serve
// uses: the park azimuth too (no park position, then one), and the ticks
// that set the azimuth's decimals.
TEST(FollowObservatory, SeesTheStoredOptionsAsServeDoes) {
    rotunda::test::TempFolder dir("follow-options");
    const std::string path = dir.file("settings.ini");
    rotunda::test::writeFile(path, "[RotundaII]\nParkAzimuth = -1\nNbTicksPerRev = 4000\n");
    rotunda::host::IniSettingsStore store(path);
    servertest::ScriptedDome driver;
    driver.setLinked(true);
    driver.setAzimuth(12.3456);
    rotunda::host::DriverHandles handles;
    // Only the dome is filled in. Without a settings dialog there is nothing to store a park
    // position with, hence canSetPark is false below.
    handles.dome = &driver;
    rotunda::domectl::CommandOptions options;
    options.pollPeriod = 0ms;
    rotunda::dome::SlavingSetup setup;
    setup.configured = true;
    std::string why;
    const auto observatory =
        rotunda::domectl::followObservatory(handles, &store, options, setup, [](const std::string&) {}, why);
    ASSERT_TRUE(observatory) << why;
    rotunda::dome::DomeService& dome = observatory->service();
    EXPECT_FALSE(dome.canPark()) << "no park position is stored";
    EXPECT_FALSE(dome.canSetPark()) << "follow has no settings dialog to store one with";
    // The azimuth is read from the service's last poll, so one is made by hand before asking for
    // it.
    dome.pollOnce();
    const auto azimuth = dome.azimuth();
    ASSERT_TRUE(azimuth.ok()) << azimuth.message;
    // One tick of 4000 is 360 / 4000 = 0.09 degrees and a tenth of it 0.009, which takes three
    // decimals to show. The driver's 12.3456 is therefore given as 12.346.
    EXPECT_DOUBLE_EQ(azimuth.value, 12.346) << "a tenth of a tick of 4000: three decimals";

    // Stored after the observatory was built: canPark must follow the settings file as it is now,
    // not as it was at the start.
    ASSERT_EQ(store.store(rotunda::profile::Section, rotunda::profile::KeyParkAzimuth, "215"),
              rotunda::host::IniSettingsStore::Ok);
    EXPECT_TRUE(dome.canPark());
}

}  // namespace
}  // namespace servetest
