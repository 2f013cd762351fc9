// The whole stack as a user runs it: the built domectl loading the built
// plug-in, talking over a real pseudo-terminal to the simulated controller,
// either the one domectl runs itself (--sim) or a rotunda-sim process of
// its own. Each test has its own folder, settings file and simulator, so
// the tests run in parallel.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fast simulated dome with one tick per degree, so the driver's default
// geometry (360 ticks) matches it and azimuths come back exact.
const std::vector<std::string> kFastSim = {"--sim",        "--sim-speed",     "720",
                                           "--sim-shutter", "0.2",            "--sim-no-pacing",
                                           "--sim-ticks",   "360"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using e2e::storedValue;

class EndToEnd : public ::testing::Test {
protected:
    e2e::TempDir dir;
    std::string settings = dir.file("settings.ini");

    // The environment of every child: temporary files, the home folder and
    // the configuration folder all inside the test's own folder.
    std::map<std::string, std::string> env() const {
        return {{"TMPDIR", dir.path()}, {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.file("config")}};
    }

    e2e::Setup domectlSetup(const std::vector<std::string>& args, bool withSettings = true) const {
        e2e::Setup s;
        s.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE};
        if (withSettings) s.argv = s.argv + std::vector<std::string>{"--settings", settings};
        s.argv = s.argv + args;
        s.env = env();
        return s;
    }

    e2e::Outcome domectl(const std::vector<std::string>& args, const std::string& input = "",
                         bool withSettings = true) {
        e2e::Setup s = domectlSetup(args, withSettings);
        s.input = input;
        e2e::Outcome o = e2e::run(s);
        EXPECT_FALSE(o.hung) << "domectl did not end: " << o.out << o.err;
        return o;
    }

    // Every line of the output as JSON; a line that does not parse fails.
    static std::vector<Json> jsonLines(const std::string& out) {
        std::vector<Json> v;
        for (const std::string& l : e2e::lines(out)) {
            Json j = Json::parse(l, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not JSON: " << l;
            v.push_back(j);
        }
        return v;
    }

    // A --sim run leaves no simulator folder (link, pty) behind.
    void TearDown() override {
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_NE(entry.path().filename().string().rfind("domectl-sim-", 0), 0u)
                << "left behind: " << entry.path();
        }
    }
};

// rotunda-sim as a process of its own, ready once it prints its port.
class ExternalSim {
public:
    ExternalSim(const e2e::TempDir& dir, const std::vector<std::string>& args)
        : link_(dir.file("dome")), child_(setup(args)) {
        const bool ready = child_.waitFor([](const std::string& out) { return out.find('\n') != std::string::npos; },
                                          20s);
        if (!ready) throw std::runtime_error("rotunda-sim did not start: " + child_.err());
        path_ = child_.out().substr(0, child_.out().find('\n'));
    }
    const std::string& path() const { return path_; }
    // Stops it; its closing counts, from standard error.
    std::string stop() {
        child_.signal(SIGTERM);
        const e2e::Outcome o = child_.finish(20s);
        EXPECT_EQ(o.rc, 0) << o.err;
        return o.err;
    }

private:
    e2e::Setup setup(const std::vector<std::string>& args) const {
        e2e::Setup s;
        s.argv = std::vector<std::string>{ROTUNDA_SIM_FILE, "--link", link_} + args;
        return s;
    }
    std::string link_, path_;
    e2e::Child child_;
};

// Waits until `path` exists, watching its folder for it to appear.
bool waitForPath(const std::string& path, std::chrono::milliseconds deadline) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    ::inotify_add_watch(fd, fs::path(path).parent_path().c_str(), IN_CREATE | IN_MOVED_TO);
    const auto end = e2e::Clock::now() + deadline;
    bool found = false;
    while (!(found = fs::exists(path))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - e2e::Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            char buf[4096];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
        }
    }
    ::close(fd);
    return found;
}

// --- motions ---------------------------------------------------------------------------

struct Expect {
    std::size_t line;  // which JSON line of the output
    const char* key;
    Json value;        // numbers compare within half a degree
};

struct MotionCase {
    const char* name;
    bool pacing;                     // bytes at the wire speed of 19200 baud
    const char* script;              // shell input, one command a line
    std::vector<Expect> expect;
};

TEST_F(EndToEnd, MotionsCompleteWhereTheyWereSent) {
    const MotionCase cases[] = {
        {"goto", false, "goto 120\nstatus\n",
         {{0, "complete", true}, {0, "azimuth", 120.0}, {1, "moving", false}, {1, "azimuth", 120.0}}},
        {"goto across north", false, "goto 350\ngoto 10\nstatus\n",
         {{0, "azimuth", 350.0}, {1, "azimuth", 10.0}, {2, "azimuth", 10.0}}},
        {"goto at the wire speed", true, "goto 45\nstatus\n",
         {{0, "azimuth", 45.0}, {1, "azimuth", 45.0}}},
        {"shutter", false, "open\nstatus\nclose\nstatus\n",
         {{0, "complete", true},
          {1, "shutter", "open"},
          {1, "moving", false},
          {2, "complete", true},
          {3, "shutter", "closed"}}},
        // States, not the last motion's end: parked only at the park
        // position, at home only on the sensor after a homing.
        {"park and unpark", false, "goto 90\npark\nstatus\nunpark\ngoto 120\nstatus\n",
         {{1, "complete", true},
          {2, "parked", true},
          {2, "azimuth", 0.0},
          {3, "complete", true},
          {5, "parked", false},
          {5, "azimuth", 120.0},
          {5, "atHome", false}}},
        {"home", false, "goto 200\nhome\nstatus\n",
         {{1, "complete", true}, {2, "atHome", true}, {2, "parked", true}, {2, "azimuth", 0.0}}},
        {"home at a configured azimuth", false, "configure homePosition=30\ngoto 200\nhome\nstatus\n",
         {{2, "complete", true}, {3, "atHome", true}, {3, "parked", false}, {3, "azimuth", 30.0}}},
    };
    for (const MotionCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(settings);
        std::vector<std::string> args = kFastSim;
        if (c.pacing) args.erase(std::find(args.begin(), args.end(), "--sim-no-pacing"));
        const e2e::Outcome o = domectl(args + std::vector<std::string>{"--json", "shell"}, c.script);
        ASSERT_EQ(o.rc, 0) << o.out << o.err;
        const std::vector<Json> out = jsonLines(o.out);
        ASSERT_EQ(out.size(), e2e::lines(c.script).size()) << o.out;
        for (const Json& j : out) EXPECT_EQ(j.value("ok", false), true) << j.dump();
        for (const Expect& e : c.expect) {
            ASSERT_LT(e.line, out.size());
            const Json& got = out[e.line];
            ASSERT_TRUE(got.contains(e.key)) << e.key << " missing in " << got.dump();
            if (e.value.is_number()) {
                EXPECT_NEAR(got[e.key].get<double>(), e.value.get<double>(), 0.5) << e.key << " in " << got.dump();
            } else {
                EXPECT_EQ(got[e.key], e.value) << e.key << " in " << got.dump();
            }
        }
    }
}

TEST_F(EndToEnd, SyncShiftsWhereLaterGotosGo) {
    ExternalSim sim(dir, {"--encoder-ticks", "360", "--speed", "720", "--no-pacing"});
    const std::vector<std::string> port = {"--port", sim.path(), "--json"};
    const e2e::Outcome o = domectl(port + std::vector<std::string>{"shell"}, "sync 100\ngoto 150\nstatus\n");
    ASSERT_EQ(o.rc, 0) << o.out << o.err;
    const std::vector<Json> out = jsonLines(o.out);
    ASSERT_EQ(out.size(), 3u) << o.out;
    EXPECT_NEAR(out[0]["azimuth"].get<double>(), 100.0, 0.5);
    EXPECT_NEAR(out[1]["azimuth"].get<double>(), 150.0, 0.5);
    EXPECT_NEAR(out[2]["azimuth"].get<double>(), 150.0, 0.5);

    // A new driver knows nothing of the sync: it reads the controller's
    // counter, which the sync zeroed and the goto then moved by 50 degrees.
    const e2e::Outcome fresh = domectl(port + std::vector<std::string>{"status"});
    ASSERT_EQ(fresh.rc, 0) << fresh.err;
    const std::vector<Json> status = jsonLines(fresh.out);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NEAR(status[0]["azimuth"].get<double>(), 50.0, 0.5);
    EXPECT_NE(sim.stop().find("requests"), std::string::npos);
}

// --- the settings dialog ------------------------------------------------------------------

TEST_F(EndToEnd, CalibrationStoresTheSimulatorsTrueCount) {
    for (const unsigned trueCount : {777u, 1234u, 5000u}) {
        SCOPED_TRACE(trueCount);
        fs::remove(settings);
        const e2e::Outcome o = domectl({"--sim", "--sim-speed", "720", "--sim-no-pacing", "--sim-ticks",
                                        std::to_string(trueCount), "--json", "calibrate"});
        ASSERT_EQ(o.rc, 0) << o.out << o.err;
        const std::vector<Json> out = jsonLines(o.out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["ticksPerRev"], trueCount);
        EXPECT_EQ(storedValue(settings, "NbTicksPerRev"), std::to_string(trueCount));
        // The simulator's port is for the run only: no port name is stored.
        EXPECT_EQ(storedValue(settings, "PortName"), std::nullopt);
    }
}

TEST_F(EndToEnd, DebounceDependsOnTheFirmware) {
    struct Case {
        unsigned firmware;
        int rc;
        const char* firmwareText;
        std::optional<std::string> stored;  // DebounceTime afterwards
        const char* error;                  // in standard error, "" for none
    };
    const Case cases[] = {
        {5, 0, "2.5", "50", ""},
        {4, 0, "2.4", "50", ""},
        {3, 1, "2.3", std::nullopt, "error 3017: the controller's firmware does not support this command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firmware);
        fs::remove(settings);
        const std::vector<std::string> sim = kFastSim + std::vector<std::string>{"--sim-firmware",
                                                                                 std::to_string(c.firmware), "--json"};
        const e2e::Outcome info = domectl(sim + std::vector<std::string>{"info"});
        ASSERT_EQ(info.rc, 0) << info.err;
        EXPECT_EQ(jsonLines(info.out).at(0)["firmware"], c.firmwareText);

        const e2e::Outcome o = domectl(sim + std::vector<std::string>{"debounce", "50"});
        EXPECT_EQ(o.rc, c.rc) << o.out << o.err;
        EXPECT_EQ(storedValue(settings, "DebounceTime"), c.stored);
        const std::vector<Json> out = jsonLines(o.out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["ok"], c.rc == 0);
        if (*c.error) {
            EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("This is not supported by this version of the firmware"), std::string::npos) << o.err;
            EXPECT_EQ(out[0]["error"]["result"], 3017);
        } else {
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(out[0]["debounceTime"], 50);
        }
    }
}

// --- faults on the line -------------------------------------------------------------------

TEST_F(EndToEnd, NoiseBeforeEveryReplyIsSkipped) {
    const std::string log = dir.file("frames.log");
    const e2e::Outcome o = domectl(kFastSim + std::vector<std::string>{"--sim-fault", "noise=1", "--sim-log", log,
                                                                      "--json", "shell"},
                                   "goto 120\nopen\nstatus\n");
    ASSERT_EQ(o.rc, 0) << o.out << o.err;
    const std::vector<Json> out = jsonLines(o.out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0]["azimuth"].get<double>(), 120.0, 0.5);
    EXPECT_EQ(out[2]["shutter"], "open");
    // The noise was really there, before the replies.
    EXPECT_NE(e2e::readFile(log).find("; noise 3"), std::string::npos);
}

TEST_F(EndToEnd, AHangUpDuringAGotoIsRiddenThroughAndTheNextWorks) {
    // The port hangs up during the goto's polls and comes back 300 ms
    // later: the polls that fail meanwhile do not end the goto.
    ExternalSim sim(dir, {"--encoder-ticks", "360", "--speed", "90", "--no-pacing", "--hangup-ms", "300", "--fault",
                          "hangup:after=7"});
    const std::vector<std::string> port = {"--port", sim.path(), "--json"};
    const e2e::Outcome during = domectl(port + std::vector<std::string>{"goto", "200"});
    ASSERT_EQ(during.rc, 0) << during.out << during.err;
    EXPECT_NEAR(jsonLines(during.out).at(0)["azimuth"].get<double>(), 200.0, 0.5);

    ASSERT_TRUE(waitForPath(sim.path(), 10s)) << "the port did not come back";
    const e2e::Outcome after = domectl(port + std::vector<std::string>{"goto", "120"});
    ASSERT_EQ(after.rc, 0) << after.err;
    EXPECT_NEAR(jsonLines(after.out).at(0)["azimuth"].get<double>(), 120.0, 0.5);
    EXPECT_NE(sim.stop().find("hangup 1"), std::string::npos);
}

TEST_F(EndToEnd, SilentControllerGives203) {
    // The driver waits its full reply time for the init: about five seconds.
    const e2e::Outcome o = domectl(kFastSim + std::vector<std::string>{"--sim-fault", "silence=1", "--json", "info"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err.rfind("error 203: the controller did not complete the connect sequence", 0), 0u) << o.err;
    EXPECT_EQ(e2e::lines(o.err).size(), 1u) << o.err;
    const std::vector<Json> out = jsonLines(o.out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["ok"], false);
    EXPECT_EQ(out[0]["error"]["result"], 203);
    // The cause, not only the code: the init went unanswered.
    EXPECT_EQ(out[0]["error"]["detail"], "the controller did not answer init within 5000 ms");
    EXPECT_EQ(out[0]["command"], "info");
}

// --- the demo, the settings file, the command line ------------------------------------------

TEST_F(EndToEnd, DemoRunsEveryStepAndComparesTheCalibration) {
    const char* steps[] = {"link", "info", "goto 120", "open", "close", "sync 90", "home", "calibrate", "park"};
    const std::vector<std::string> sim = {"--sim", "--sim-speed", "720", "--sim-shutter", "0.2", "--sim-no-pacing",
                                          "--sim-ticks", "1234"};
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        fs::remove(settings);
        const e2e::Outcome o = domectl(sim + (json ? std::vector<std::string>{"--json", "demo"}
                                                   : std::vector<std::string>{"demo"}));
        ASSERT_EQ(o.rc, 0) << o.out << o.err;
        EXPECT_EQ(storedValue(settings, "NbTicksPerRev"), "1234");
        if (json) {
            const std::vector<Json> out = jsonLines(o.out);
            ASSERT_FALSE(out.empty());
            const Json& summary = out.back();
            EXPECT_EQ(summary["command"], "demo");
            EXPECT_EQ(summary["ok"], true);
            ASSERT_EQ(summary["steps"].size(), std::size(steps));
            for (std::size_t i = 0; i < std::size(steps); ++i) {
                EXPECT_EQ(summary["steps"][i]["step"], steps[i]);
                EXPECT_EQ(summary["steps"][i]["result"], "ok");
                EXPECT_TRUE(summary["steps"][i]["elapsed"].is_number());  // one name for a time
            }
            EXPECT_TRUE(summary["elapsed"].is_number());
            EXPECT_EQ(summary["ticksPerRev"], 1234);
            EXPECT_EQ(summary["trueTicksPerRev"], 1234);
            // One result object per step before the summary.
            EXPECT_EQ(out.size(), std::size(steps) + 1);
        } else {
            const std::string& t = o.out;
            EXPECT_NE(t.find("demo summary"), std::string::npos) << t;
            for (const char* s : steps) {
                const auto at = t.find("\n  " + std::string(s) + " ");
                ASSERT_NE(at, std::string::npos) << s << " missing in the summary:\n" << t;
                const std::string row = t.substr(at + 1, t.find('\n', at + 1) - at - 1);
                EXPECT_NE(row.find(" ok "), std::string::npos) << row;
            }
            EXPECT_NE(t.find("ticks per revolution: measured 1234, simulator's true count 1234 (equal)"),
                      std::string::npos)
                << t;
            // Not a terminal: no progress line, no terminal controls.
            EXPECT_EQ(t.find('\r'), std::string::npos);
            EXPECT_EQ(t.find('\x1b'), std::string::npos);
        }
    }
}

TEST_F(EndToEnd, SimulatorRunsLeaveTheUsersSettingsAlone) {
    const std::string folder = dir.file("config/rotunda");
    fs::create_directories(folder);
    const std::string user = folder + "/settings.ini";
    const std::string mine = "[RotundaII]\nPortName = /dev/ttyUSB7\nNbTicksPerRev = 720\nHomeAzimuth = 15\n";
    e2e::writeFile(user, mine);

    const e2e::Outcome o = domectl({"--sim", "--sim-speed", "720", "--sim-no-pacing", "--sim-ticks", "1234",
                                    "calibrate"},
                                   "", false);
    ASSERT_EQ(o.rc, 0) << o.out << o.err;
    EXPECT_EQ(e2e::readFile(user), mine);
    const std::string simFile = folder + "/settings-sim.ini";
    ASSERT_TRUE(fs::exists(simFile));
    EXPECT_EQ(storedValue(simFile, "NbTicksPerRev"), "1234");
    EXPECT_EQ(storedValue(simFile, "PortName"), std::nullopt);

    // Without --sim the real dome's settings are the ones in use.
    const e2e::Outcome shown = domectl({"--json", "settings"}, "", false);
    ASSERT_EQ(shown.rc, 0);
    const Json s = jsonLines(shown.out).at(0)["settings"];
    EXPECT_EQ(s["PortName"], "/dev/ttyUSB7");
    EXPECT_EQ(s["NbTicksPerRev"], 720);
}

TEST_F(EndToEnd, BadSimulatorOptionsAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--sim", "--port", "/dev/ttyUSB0", "info"},  // the simulator's port is not stored
        {"--sim-speed", "90", "info"},                // a simulator knob without --sim
        {"--sim", "--sim-fault", "bogus=0.5", "info"},
        {"--sim", "--sim-fault", "noise=1.5", "info"},
        {"--sim", "--sim-fault", "noise", "info"},
        {"--sim", "--sim-fault", "hangup=after:x", "info"},
        {"--sim", "--sim-ticks", "0", "info"},
        {"--sim", "--sim-speed", "-3", "info"},
        {"--sim", "demo", "now"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const e2e::Outcome o = domectl(args);
        EXPECT_EQ(o.rc, 2) << o.out << o.err;
        EXPECT_FALSE(o.err.empty());
        EXPECT_FALSE(fs::exists(settings));
    }
}

// --- on a terminal --------------------------------------------------------------------------

TEST_F(EndToEnd, OnATerminalAGotoShowsItsProgressThenItsResult) {
    e2e::Setup s = domectlSetup({"--sim", "--sim-ticks", "360", "--sim-speed", "90", "--sim-no-pacing", "goto", "300"});
    s.terminal = true;
    const e2e::Outcome o = e2e::run(s);
    ASSERT_EQ(o.rc, 0) << o.out << o.err;
    // Progress lines overwrite each other; the result replaces the last.
    EXPECT_NE(o.out.find("\rgoto: azimuth "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(", target 300.00, "), std::string::npos) << o.out;
    const auto last = o.out.rfind("\r\x1b[K");
    ASSERT_NE(last, std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(last + 4).rfind("goto: complete, azimuth 300.00 after ", 0), 0u) << o.out;
}

TEST_F(EndToEnd, InterruptDuringAWaitAbortsTheMotionAndCleansUp) {
    const std::string log = dir.file("frames.log");
    e2e::Setup s = domectlSetup(
        {"--sim", "--sim-ticks", "360", "--sim-speed", "10", "--sim-no-pacing", "--sim-log", log, "goto", "300"});
    s.terminal = true;
    e2e::Child c(s);
    // The first progress line says the goto is under way.
    ASSERT_TRUE(c.waitFor([](const std::string& out) { return out.find("\x1b[K") != std::string::npos; }, 30s))
        << c.out() << c.err();
    c.signal(SIGINT);
    const e2e::Outcome o = c.finish(30s);
    EXPECT_EQ(o.rc, 4) << o.out << o.err;
    EXPECT_NE(o.err.find("goto interrupted; abort sent, the dome stopped at "), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("complete"), std::string::npos) << o.out;

    // On the line: the goto, then the abort, then the exit of the unlink.
    const std::string frames = e2e::readFile(log);
    const auto gotoAt = frames.find("> 01 05 05 ");
    const auto abortAt = frames.find("> 01 02 03 FB");
    const auto exitAt = frames.find("> 01 03 06 04 F3");
    ASSERT_NE(gotoAt, std::string::npos) << frames;
    ASSERT_NE(abortAt, std::string::npos) << frames;
    ASSERT_NE(exitAt, std::string::npos) << frames;
    EXPECT_LT(gotoAt, abortAt);
    EXPECT_LT(abortAt, exitAt);
    // TearDown checks that the simulator's folder is gone.
}

// --- what the driver sends and keeps, on the simulator's frame log ---------------------------

struct KeptOnTheLineCase {
    const char* name;
    const char* settings;   // the file before the run
    const char* script;     // shell input
    std::vector<const char*> sent;     // requests that must be on the line
    std::vector<const char*> notSent;  // request beginnings that must not
    std::map<std::string, std::string> stored;  // values the file holds after
};

TEST_F(EndToEnd, TheDriverSendsAndKeepsWhatItShould) {
    const KeptOnTheLineCase cases[] = {
        // -1 is "no park position": OK while linked does not send it as
        // tick 359; the park position pushed by the link is the only one.
        {"no park position while linked", "[RotundaII]\nParkAzimuth = 90\n",
         "link\nconfigure parkPosition=-1\nquit\n",
         {"> 01 05 0B 01 00 5A 95", "> 01 05 0D 00 00 5A 94"},
         {"> 01 05 0B 01 01 67"},
         {{"ParkAzimuth", "-1"}}},
        // A roll-off roof without shutter control stays one through an OK
        // that changes another value, and park closes it.
        {"roll-off roof without shutter control", "[RotundaII]\nRollOffRoof = 1\nShutterCtrl = 0\n",
         "configure homePosition=5\npark\nquit\n",
         {"> 01 03 06 03 F4"},
         {"> 01 05 05 "},
         {{"RollOffRoof", "1"}, {"ShutterCtrl", "0"}, {"HomeAzimuth", "5"}}},
    };
    for (const KeptOnTheLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::writeFile(settings, c.settings);
        const std::string log = dir.file("frames.log");
        std::filesystem::remove(log);
        const e2e::Outcome o =
            domectl(std::vector<std::string>{"--sim", "--sim-ticks", "360", "--sim-no-pacing", "--sim-log", log, "shell"},
                    c.script);
        ASSERT_EQ(o.rc, 0) << o.out << o.err;
        const std::string frames = e2e::readFile(log);
        for (const char* f : c.sent) EXPECT_NE(frames.find(f), std::string::npos) << f << "\n" << frames;
        for (const char* f : c.notSent) EXPECT_EQ(frames.find(f), std::string::npos) << f << "\n" << frames;
        for (const auto& [key, value] : c.stored) EXPECT_EQ(storedValue(settings, key), value) << key;
    }
}

}  // namespace
