// The settings file and the motions under trouble, as a user meets them
// with the built domectl, the built plug-in and the simulated controller:
//   * settings files that cannot be used, or hold values the driver cannot
//     take, against `settings`, `configure` and a command that links: the
//     exit code, what is said, and the file's bytes afterwards;
//   * configure killed at random moments, and two configures at once: the
//     file always holds one whole set;
//   * faults on the line during a motion: ridden through, or given up with
//     the dome stopped, as the simulator's frame log shows;
//   * park without a park position sends nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The files in a folder, by name.
std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class Safety : public ::testing::Test {
protected:
    e2e::TempDir dir;
    std::string settings = dir.file("settings.ini");

    e2e::Setup setup(const std::vector<std::string>& args) const {
        e2e::Setup s;
        s.argv = std::vector<std::string>{DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings} + args;
        s.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.file("config")}};
        return s;
    }
    e2e::Outcome domectl(const std::vector<std::string>& args) {
        const e2e::Outcome o = e2e::run(setup(args));
        EXPECT_FALSE(o.hung) << "domectl did not end: " << o.out << o.err;
        return o;
    }
};

// --- settings files ---------------------------------------------------------------------------

// A fast simulated dome for the commands that link.
const std::vector<std::string> kSim = {"--sim", "--sim-speed", "720", "--sim-no-pacing", "--sim-ticks", "360"};

struct Expect {
    int rc;
    std::vector<std::string> says;   // in standard output or error
    std::vector<std::string> holds;  // lines of the file afterwards; empty: its bytes are unchanged
    bool quiet = false;              // nothing at all on standard error
};

struct FileState {
    const char* name;
    std::string text;  // the file's bytes; a folder when null-named below
    bool folder = false;
    bool otherUsersFile = false;  // root's file of mode 0600, used by another user
    Expect settings, configure, link;
};

const std::string kGood = "[RotundaII]\nNbTicksPerRev = 1000\nPortName = /dev/ttyUSB7\n";

const std::vector<FileState>& fileStates() {
    static const std::vector<FileState> states = {
        {"another user's file",
         kGood,
         false,
         true,
         {1, {"cannot be used: Permission denied", "nothing was taken from it or written to it"}, {}},
         {1, {"cannot be used: Permission denied"}, {}},
         {1, {"cannot be used: Permission denied"}, {}}},
        {"a folder",
         "",
         true,
         false,
         {1, {"cannot be used: it is a folder"}, {}},
         {1, {"cannot be used: it is a folder"}, {}},
         {1, {"cannot be used: it is a folder"}, {}}},
        {"binary",
         "[RotundaII]\nNbTicksPerRev = 1000\n\x7F"
         "ELF\x02\x01\x01\0\0\0\xff\xfe\n"s,
         false,
         false,
         {1, {"it holds binary content (byte 0x7F at offset 33), not settings", "the last good copy is "}, {}},
         {1, {"it holds binary content"}, {}},
         {1, {"it holds binary content"}, {}}},
        {"not a number",
         "[RotundaII]\nHomeAzimuth = nan\nNbTicksPerRev = 1000\n",
         false,
         false,
         {0, {"HomeAzimuth = nan (unreadable: the default 0 applies)\n"}, {}},
         {0,
          {"warning: ", "HomeAzimuth = nan: unreadable: the default 0 applies", "parkPosition: 7"},
          {"HomeAzimuth = nan", "NbTicksPerRev = 1000", "ParkAzimuth = 7"}},
         {0, {"HomeAzimuth = nan: unreadable", "\"moving\""}, {}}},
        {"out of range",
         "[RotundaII]\nNbTicksPerRev = 70000\nDebounceTime = 3000\n",
         false,
         false,
         {0,
          {"NbTicksPerRev = 70000 (refused by the driver: above 65535; 360 applies)\n",
           "DebounceTime = 3000 (refused by the driver: above 2559 ms; 120 applies)\n"},
          {}},
         {0,
          {"NbTicksPerRev = 70000: refused by the driver: above 65535; 360 applies"},
          {"NbTicksPerRev = 70000", "DebounceTime = 3000", "ParkAzimuth = 7"}},
         {0, {"warning: ", "NbTicksPerRev = 70000: refused by the driver", "DebounceTime = 3000: refused"}, {}}},
        {"line ends of another system",
         "[RotundaII]\r\nNbTicksPerRev = 1000\r\nHomeAzimuth = 12.345\r\n",
         false,
         false,
         {0, {"NbTicksPerRev = 1000\n", "HomeAzimuth = 12.345\n"}, {}, true},
         {0, {"parkPosition: 7"}, {"NbTicksPerRev = 1000", "HomeAzimuth = 12.345", "ParkAzimuth = 7"}, true},
         {0, {"\"moving\""}, {}, true}},
    };
    return states;
}

TEST_F(Safety, SettingsFilesThatCannotBeUsedAreNeverReplaced) {
    const bool root = ::geteuid() == 0;
    // Another user must reach the folder to be refused for the file alone.
    ::chmod(dir.path().c_str(), 0777);
    for (const FileState& state : fileStates()) {
        const std::pair<const char*, std::vector<std::string>> commands[] = {
            {"settings", {"settings"}},
            {"configure", {"configure", "parkPosition=7"}},
            {"a command that links", kSim + std::vector<std::string>{"--json", "status"}},
        };
        for (const auto& [what, args] : commands) {
            SCOPED_TRACE(std::string(state.name) + ", " + what);
            const Expect& expect = std::string(what) == "settings"    ? state.settings
                                   : std::string(what) == "configure" ? state.configure
                                                                      : state.link;
            std::error_code ec;
            fs::remove_all(settings, ec);
            fs::remove(settings + ".bak", ec);
            fs::remove(settings + ".lock", ec);
            if (state.folder) {
                fs::create_directory(settings);
            } else {
                e2e::writeFile(settings, state.text);
            }
            if (std::string(state.name) == "binary") e2e::writeFile(settings + ".bak", kGood);
            e2e::Setup s = setup(args);
            if (state.otherUsersFile) {
                // One sudo run leaves such a file behind. Root reads any
                // file, so the command runs as nobody; a user other than
                // root is refused a file of mode 000 alike.
                ::chmod(settings.c_str(), root ? 0600 : 0000);
                if (root) s.user = std::make_pair(uid_t{65534}, gid_t{65534});
            }
            const std::set<std::string> before = filesIn(dir.path());
            const e2e::Outcome o = e2e::run(s);
            ASSERT_FALSE(o.hung);
            EXPECT_EQ(o.rc, expect.rc) << o.out << o.err;
            for (const std::string& part : expect.says)
                EXPECT_TRUE(contains(o.out + o.err, part)) << part << " in\n" << o.out << o.err;
            if (expect.quiet) {
                EXPECT_EQ(o.err, "");
            }
            if (state.folder) {
                EXPECT_TRUE(fs::is_directory(settings));
                EXPECT_TRUE(fs::is_empty(settings));
            } else if (expect.holds.empty()) {
                EXPECT_EQ(e2e::readFile(settings), state.text) << "the file was changed";
            } else {
                const std::string after = e2e::readFile(settings);
                // The line ends stay those the file had, on the lines added too.
                const bool crlf = contains(state.text, "\r\n");
                for (const std::string& line : expect.holds)
                    EXPECT_TRUE(contains(after, line + (crlf ? "\r\n" : "\n"))) << line << " in\n" << after;
                EXPECT_EQ(std::count(after.begin(), after.end(), '\r'),
                          crlf ? std::count(after.begin(), after.end(), '\n') : 0)
                    << after;
                // The file as it was is the last good copy.
                EXPECT_EQ(e2e::readFile(settings + ".bak"), state.text);
            }
            if (expect.rc != 0) {
                EXPECT_EQ(filesIn(dir.path()), before) << "nothing may be made beside it";
            }
            if (state.otherUsersFile) ::chmod(settings.c_str(), 0600);
        }
    }
}

// --- one dialog, one write ----------------------------------------------------------------------

// The three values both sets give, as the file holds them.
std::optional<std::vector<std::string>> threeValues(const std::string& text) {
    const auto v = e2e::storedValues(text);
    std::vector<std::string> out;
    for (const char* key : {"NbTicksPerRev", "HomeAzimuth", "ParkAzimuth"}) {
        const auto it = v.find(key);
        if (it == v.end()) return std::nullopt;
        out.push_back(it->second);
    }
    return out;
}

TEST_F(Safety, AKilledConfigureLeavesTheOldOrTheNewSet) {
    const std::string oldText = "[RotundaII]\nNbTicksPerRev = 1006\nHomeAzimuth = 6\nParkAzimuth = 7\n";
    const std::vector<std::string> oldSet = {"1006", "6", "7"}, newSet = {"1007", "7", "8"};
    std::mt19937 random(14);
    std::uniform_int_distribution<int> delayMs(0, 250);
    int olds = 0, news = 0;
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE(run);
        e2e::writeFile(settings, oldText);
        std::error_code ec;
        fs::remove(settings + ".bak", ec);
        e2e::Child c(setup({"configure", "ticksPerRev=1007", "homePosition=7", "parkPosition=8"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
        c.signal(SIGKILL);
        c.finish(10s);
        const auto got = threeValues(e2e::readFile(settings));
        ASSERT_TRUE(got.has_value()) << e2e::readFile(settings);
        EXPECT_TRUE(*got == oldSet || *got == newSet) << "a mix: " << (*got)[0] << "/" << (*got)[1] << "/" << (*got)[2];
        olds += *got == oldSet;
        news += *got == newSet;
        // A last good copy, when there is one, is the old set whole.
        if (fs::exists(settings + ".bak")) {
            EXPECT_EQ(threeValues(e2e::readFile(settings + ".bak")), oldSet);
        }
    }
    RecordProperty("old", olds);
    RecordProperty("new", news);
}

TEST_F(Safety, TwoConfiguresAtOnceStoreOneWholeSetEach) {
    const std::vector<std::string> setA = {"1001", "1", "1"}, setB = {"2002", "2", "2"};
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        e2e::writeFile(settings, "[RotundaII]\nNbTicksPerRev = 360\nHomeAzimuth = 0\nParkAzimuth = 0\n");
        e2e::Child a(setup({"configure", "ticksPerRev=1001", "homePosition=1", "parkPosition=1"}));
        e2e::Child b(setup({"configure", "parkPosition=2", "homePosition=2", "ticksPerRev=2002"}));
        const e2e::Outcome ra = a.finish(20s), rb = b.finish(20s);
        EXPECT_EQ(ra.rc, 0) << ra.err;
        EXPECT_EQ(rb.rc, 0) << rb.err;
        const auto got = threeValues(e2e::readFile(settings));
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == setA || *got == setB) << "a mix: " << (*got)[0] << "/" << (*got)[1] << "/" << (*got)[2];
    }
}

// While another program holds the settings lock (another dialog between its
// fill and its OK), a configure waits for it, and then stores its own set.
TEST_F(Safety, AConfigureWaitsForTheLockAnotherProgramHolds) {
    e2e::writeFile(settings, "[RotundaII]\nNbTicksPerRev = 360\nHomeAzimuth = 0\nParkAzimuth = 0\n");
    const int lock = ::open((settings + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    e2e::Child c(setup({"configure", "ticksPerRev=1001", "homePosition=1", "parkPosition=1"}));
    // Long enough for its dialog to have been run and left, had it not waited.
    EXPECT_FALSE(c.waitFor([](const std::string& out) { return !out.empty(); }, 1500ms)) << c.out() << c.err();
    EXPECT_EQ(threeValues(e2e::readFile(settings)), (std::vector<std::string>{"360", "0", "0"}));
    ::close(lock);
    const e2e::Outcome o = c.finish(20s);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(threeValues(e2e::readFile(settings)), (std::vector<std::string>{"1001", "1", "1"}));
}

// --- motions under faults -------------------------------------------------------------------------

struct MotionFault {
    const char* name;
    std::vector<std::string> args;  // the simulator's speed and faults, the command
    int rc;
    std::vector<std::string> says;  // in standard error (or output, when it completes)
    bool aborted;                   // an abort follows the motion's start on the line
};
// Shown by its name in test listings.
void PrintTo(const MotionFault& f, std::ostream* out) { *out << f.name; }

// The link takes five exchanges and the goto the sixth, so "after:8" strikes
// the replies to the polls that follow the goto's first two. The dome turns
// at 90 degrees a second with one tick per degree, unless a row says.
const std::vector<std::string> kSlow = {"--sim-speed", "90", "--sim-ticks", "360"};
const MotionFault kMotionFaults[] = {
    {"one reply with a wrong code",
     kSlow + std::vector<std::string>{"--sim-fault", "command=after:8:1", "goto", "200"},
     0,
     {"goto: complete"},
     false},
    {"two replies with a wrong code",
     kSlow + std::vector<std::string>{"--sim-fault", "command=after:8:2", "goto", "200"},
     0,
     {"goto: complete"},
     false},
    {"replies with a bad checksum",
     kSlow + std::vector<std::string>{"--sim-fault", "checksum=after:8:2", "goto", "200"},
     0,
     {"goto: complete"},
     false},
    {"a reply cut off",
     kSlow + std::vector<std::string>{"--sim-fault", "short=after:8:1", "goto", "200"},
     0,
     {"goto: complete"},
     false},
    {"no reply at all",
     kSlow + std::vector<std::string>{"--sim-fault", "silence=after:8:1", "goto", "200"},
     0,
     {"goto: complete"},
     false},
    {"three failed polls, then the controller answers",
     kSlow + std::vector<std::string>{"--sim-fault", "command=after:8:3", "goto", "200"},
     1,
     {"error 206: a controller command or status poll failed (3 failed polls in a row over ",
      "; abort sent, the dome stopped at "},
     true},
    // Three replies missing make one poll fail after 15 s, beyond the 5 s a
    // motion may go on failing; that poll left the port closed, so the
    // abort goes again once a status gets through.
    {"one poll silent for 15 s",
     kSlow + std::vector<std::string>{"--sim-fault", "silence=after:8:3", "goto", "200"},
     1,
     {"(1 failed poll over 15.", "; abort sent, the dome stopped at "},
     true},
    {"failures that outlast the abort",
     kSlow + std::vector<std::string>{"--sim-fault", "command=after:8:1000", "goto", "200"},
     1,
     {"; abort sent, the controller did not confirm: the dome may still be moving"},
     true},
    {"the goto's own reply lost",
     kSlow + std::vector<std::string>{"--sim-fault", "command=after:5:1", "goto", "200"},
     1,
     {"error 206: a controller command or status poll failed; abort sent, the dome stopped at "},
     true},
    {"the shutter's polls fail",
     kSlow + std::vector<std::string>{"--sim-fault", "command=after:8:3", "open"},
     1,
     {"(3 failed polls in a row", "; abort sent; the shutter is neither open nor closed"},
     true},
    {"a calibration step fails once",
     {"--sim-speed", "720", "--sim-ticks", "1234", "--sim-fault", "command=after:11:1", "calibrate"},
     0,
     {"Error moving dome while calibrating : Error 206", "calibrate: complete, 1234 ticks per revolution stored"},
     false},
    {"a calibration that keeps failing",
     {"--sim-speed", "720", "--sim-fault", "command=after:11:1000", "calibrate"},
     1,
     {"(the calibration failed 3 times: ", "; abort sent, the controller did not confirm"},
     true},
    {"a time limit",
     {"--sim-speed", "20", "--sim-ticks", "360", "--timeout", "0.3", "goto", "200"},
     3,
     {"error: goto timed out after 0.3 s; abort sent, the dome stopped at "},
     true},
};

class MotionFaults : public Safety, public ::testing::WithParamInterface<MotionFault> {};

TEST_P(MotionFaults, AreRiddenThroughOrStopTheDome) {
    const MotionFault& f = GetParam();
    const std::string log = dir.file("frames.log");
    const e2e::Outcome o = domectl(std::vector<std::string>{"--sim", "--sim-no-pacing", "--sim-log", log} + f.args);
    EXPECT_EQ(o.rc, f.rc) << o.out << o.err;
    for (const std::string& part : f.says)
        EXPECT_TRUE(contains(o.out + o.err, part)) << part << " in\n" << o.out << o.err;
    const std::string frames = e2e::readFile(log);
    const std::string start = f.args.back() == "open"        ? "> 01 03 06 01 F6"
                              : f.args.back() == "calibrate" ? "> 01 02 04 FA"
                                                             : "> 01 05 05 ";
    const auto startAt = frames.find(start);
    ASSERT_NE(startAt, std::string::npos) << frames;
    const auto abortAt = frames.find("> 01 02 03 FB", startAt);
    EXPECT_EQ(abortAt != std::string::npos, f.aborted) << frames;
    if (!f.aborted || !contains(o.err, "the dome stopped at ")) return;
    // A stop that is reported was an abort the controller acknowledged.
    EXPECT_NE(frames.find("< 01 02 83 7B", abortAt), std::string::npos) << frames;

    // Where it says the dome stopped is where the controller last put it:
    // one tick per degree, home at 0.
    const std::string said = o.err.substr(o.err.find("the dome stopped at ") + 20);
    const double stoppedAt = std::stod(said);
    const auto lastStatus = frames.rfind("< 01 08 87 ");
    ASSERT_NE(lastStatus, std::string::npos);
    ASSERT_GT(lastStatus, abortAt);
    const std::string reply = frames.substr(lastStatus + 2, 29);  // "01 08 87 SH AZ PH PL ..."
    const int az = std::stoi(reply.substr(12, 2), nullptr, 16);
    const int ticks = std::stoi(reply.substr(15, 2), nullptr, 16) * 256 + std::stoi(reply.substr(18, 2), nullptr, 16);
    EXPECT_TRUE(az == 1 || az == 4) << "at rest: " << reply;
    EXPECT_NEAR(stoppedAt, ticks % 360, 0.5) << reply;
}

INSTANTIATE_TEST_SUITE_P(OnTheLine, MotionFaults, ::testing::ValuesIn(kMotionFaults), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// --- park ---------------------------------------------------------------------------------------

TEST_F(Safety, ParkWithoutAParkPositionSendsNothing) {
    const std::string log = dir.file("frames.log");
    e2e::writeFile(settings, "[RotundaII]\nParkAzimuth = -1\n");
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = kSim + std::vector<std::string>{"--sim-log", log};
        if (json) args.push_back("--json");
        args.push_back("park");
        const e2e::Outcome o = domectl(args);
        EXPECT_EQ(o.rc, 1) << o.out << o.err;
        EXPECT_EQ(o.err, "error: no park position is set (configure parkPosition=...)\n");
        if (json) {
            const Json j = Json::parse(o.out);
            EXPECT_EQ(j["ok"], false);
            EXPECT_EQ(j["command"], "park");
        }
        const std::string frames = e2e::readFile(log);
        EXPECT_TRUE(contains(frames, "> 01 02 0A F4")) << "it linked";
        EXPECT_FALSE(contains(frames, "> 01 05 05 ")) << "no goto:\n" << frames;
        EXPECT_FALSE(contains(frames, "> 01 02 03 FB")) << "nothing to abort:\n" << frames;
    }
    // With a park position it parks.
    e2e::writeFile(settings, "[RotundaII]\nParkAzimuth = 90\n");
    const e2e::Outcome o = domectl(kSim + std::vector<std::string>{"--json", "park"});
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_NEAR(Json::parse(o.out)["azimuth"].get<double>(), 90.0, 0.5);
}

}  // namespace
