// What closes the dome on its own: the safety monitor, the client watchdog
// and the park policy, with `domectl serve --sim` (and the command line
// with its embedded simulator) against a fake Alpaca safety monitor served
// by the test on loopback; and the status line from serve's state file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dome/safety_watch.h"
#include "support/fake_alpaca.h"
#include "support/serve_process.h"

namespace servetest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rotunda::test::FakeAlpaca;

// A shutter on its way reports neither of these two values, so waiting for one of them waits for
// the end of the motion.
constexpr int kOpen = 0;
constexpr int kClosed = 1;

// Port 0 lets the system choose a free port, so tests that run side by side do not collide; the
// client is made from the started server, which knows the port.
const std::vector<std::string> kServeArgs{"--listen", "127.0.0.1:0", "--no-discovery"};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits for serve's log to show `part`, without any request to the server
// (the watchdog counts requests).
bool logShows(const ServeProcess& serve, const std::string& part, std::chrono::milliseconds limit = 10s) {
    // Searches the whole log from its start each time, so a line written before the call counts
    // too. Wait for a text that cannot have appeared earlier in the test.
    return eventually([&] { return has(serve.stderrText(), part); }, limit);
}

// A failed request gives -1, which equals neither open nor closed and so cannot pass for either in
// a check. This is a request to the dome and restarts the client watchdog's time.
int shutterOf(Client& http) {
    const Reply r = http.get("shutterstatus");
    return r.errorNumber() == 0 ? r.value().get<int>() : -1;
}

// Connects the dome and opens the shutter (once the monitor, if any, has
// been read safe).
void connectAndOpen(Client& http) {
    ASSERT_EQ(http.put("connected", "Connected=True").errorNumber(), 0);
    // The accepted request is not taken as proof of the link; the state is asked until it says
    // connected.
    ASSERT_TRUE(eventually([&] { return http.get("connected").value() == true; }));
    Reply open;
    // Opening is refused until the monitor has been read, so the request is repeated. open keeps
    // the last reply for the failure message.
    ASSERT_TRUE(eventually([&] {
        open = http.put("openshutter");
        return open.errorNumber() == 0;
    }, 5s)) << open.text();
    // The accepted request only starts the motion, so the tests go on when the shutter is seen
    // fully open.
    ASSERT_TRUE(eventually([&] { return shutterOf(http) == kOpen; }, 10s));
}

// Ends inside [Safety] with a newline, so a caller can append further [Safety] keys directly and
// other sections after them. The poll of 0.5 s keeps the tests short.
std::string monitorSettings(const FakeAlpaca& fake, const std::string& unsafeAfter) {
    return "[Safety]\nMonitor = " + fake.address("safetymonitor") + "\nPollInterval = 0.5\nUnsafeAfterUnreadable = " +
           unsafeAfter + "\n";
}

// Follows one whole cycle: safe and open, then unsafe, closed and refusing, then safe again. The
// last step must leave the shutter closed until a client asks for it.
TEST(SafetyMonitor, UnsafeClosesTheShutterRefusesOpeningAndSafeAgainOpensNothing) {
    FakeAlpaca fake;
    ServeProcess serve(fastSim(), kServeArgs, monitorSettings(fake, "1"));
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    connectAndOpen(http);

    fake.set("safetymonitor", "issafe", false);
    const auto t0 = Clock::now();
    ASSERT_TRUE(eventually([&] { return shutterOf(http) == kClosed; }, 10s)) << serve.stderrText();
    EXPECT_LT(Clock::now() - t0, 10s);
    // The log is copied after the shutter is seen closed, so the lines about the reason and the
    // closing must already be in it.
    const std::string log = serve.stderrText();
    EXPECT_TRUE(has(log, "safety: unsafe at ")) << log;
    EXPECT_TRUE(has(log, ": the safety monitor says unsafe")) << log;
    EXPECT_TRUE(has(log, "safety monitor: closing the shutter at ")) << log;

    // The refusal must carry the time and the reason. The "Z: " in the second search ties the end
    // of the UTC time to the monitor's words.
    const Reply refused = http.put("openshutter");
    EXPECT_EQ(refused.errorNumber(), kInvalidOperation) << refused.text();
    EXPECT_TRUE(has(refused.errorMessage(), "unsafe since ")) << refused.errorMessage();
    EXPECT_TRUE(has(refused.errorMessage(), "Z: the safety monitor says unsafe")) << refused.errorMessage();
    EXPECT_EQ(shutterOf(http), kClosed);
    // Slewing goes on with the shutter closed.
    EXPECT_EQ(http.put("slewtoazimuth", "Azimuth=40").errorNumber(), 0);

    fake.set("safetymonitor", "issafe", true);
    // Waits until serve has noticed the change. Without this, the pause below could pass before
    // the monitor was read safe, and a shutter still closed would prove nothing.
    ASSERT_TRUE(logShows(serve, "safety: safe again at ")) << serve.stderrText();
    EXPECT_TRUE(has(serve.stderrText(), "nothing opens by itself"));
    std::this_thread::sleep_for(1500ms);  // three polls of the monitor
    EXPECT_EQ(shutterOf(http), kClosed) << "nothing opens by itself";
    // The same request that was refused above is accepted now, so opening takes a client's
    // decision and not just a safe monitor.
    EXPECT_EQ(http.put("openshutter").errorNumber(), 0);
    EXPECT_TRUE(eventually([&] { return shutterOf(http) == kOpen; }, 10s));
    EXPECT_EQ(serve.stop().code, 0);
}

// An unreadable monitor has two stages: opening is refused at the first failed read, but the
// shutter closes only when the failure has lasted UnsafeAfterUnreadable. Here that is 2 s, or
// about four polls of 0.5 s.
TEST(SafetyMonitor, AnUnreachableMonitorRefusesOpeningAtOnceAndCountsAsUnsafeAfterItsTime) {
    FakeAlpaca fake;
    ServeProcess serve(fastSim(), kServeArgs, monitorSettings(fake, "2"));
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    connectAndOpen(http);

    fake.refuse();
    const auto t0 = Clock::now();
    // The log is the signal that a read has failed. The checks of the first stage come straight
    // after it, as they must finish within the 2 s.
    ASSERT_TRUE(logShows(serve, "safety: the safety monitor cannot be read (")) << serve.stderrText();
    // Not yet its time: still open, but opening is refused with why.
    EXPECT_EQ(shutterOf(http), kOpen);
    const Reply early = http.put("openshutter");
    EXPECT_EQ(early.errorNumber(), kInvalidOperation);
    // The message names the failed reading, not yet "unsafe since"; that wording belongs to the
    // second stage below.
    EXPECT_TRUE(has(early.errorMessage(), "the safety monitor cannot be read since ")) << early.errorMessage();

    ASSERT_TRUE(eventually([&] { return shutterOf(http) == kClosed; }, 10s)) << serve.stderrText();
    // The limit lies 100 ms below the 2 s because t0 is taken after refuse(), so a failed read can
    // have come slightly before it.
    EXPECT_GE(Clock::now() - t0, 1900ms) << "counted as unsafe only after its time";
    const std::string log = serve.stderrText();
    EXPECT_TRUE(has(log, "safety: unsafe at ")) << log;
    const Reply refused = http.put("openshutter");
    EXPECT_EQ(refused.errorNumber(), kInvalidOperation);
    EXPECT_TRUE(has(refused.errorMessage(), "unsafe since ")) << refused.errorMessage();
    // Once it counts as unsafe, the refusal holds both parts: since when it is unsafe, and that
    // the cause is a monitor that cannot be read.
    EXPECT_TRUE(has(refused.errorMessage(), "the safety monitor cannot be read since ")) << refused.errorMessage();
    EXPECT_EQ(serve.stop().code, 0);
}

TEST(SafetyMonitor, UnsafeAtStartConnectsTheDomeKeepsItClosedAndParksWhenSoConfigured) {
    FakeAlpaca fake;
    // Set before serve starts, so the very first reading is unsafe and there is no safe period
    // before it.
    fake.set("safetymonitor", "issafe", false);
    // ParkWhenUnsafe lands in [Safety], the section that monitorSettings() leaves open at its end.
    ServeProcess serve(fastSim(), kServeArgs, monitorSettings(fake, "1") + "ParkWhenUnsafe = 1\n");
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    // Up to here no client has connected, so the link to the dome can only be serve's own doing.
    // Waiting on the log sends no request that could disturb this.
    ASSERT_TRUE(logShows(serve, "safety monitor: connected the dome to close the shutter")) << serve.stderrText();
    ASSERT_TRUE(logShows(serve, "safety monitor: parking the dome")) << serve.stderrText();
    Client http = serve.client();
    // The log tells that the park began; only the dome's own state tells that it ended.
    EXPECT_TRUE(eventually([&] { return http.get("atpark").value() == true; }, 10s));
    EXPECT_EQ(shutterOf(http), kClosed);
    const Reply refused = http.put("openshutter");
    EXPECT_EQ(refused.errorNumber(), kInvalidOperation);
    EXPECT_TRUE(has(refused.errorMessage(), "the safety monitor says unsafe")) << refused.errorMessage();
    EXPECT_EQ(serve.stop().code, 0);
}

TEST(SafetyMonitor, ParkingWhenUnsafeEndsFollowingFirst) {
    // A slaved dome refuses park to its clients; the monitor's park is no
    // client's: following ends, the dome parks and closes.
    FakeAlpaca fake;
    // The order of the text matters: ParkWhenUnsafe must stand before the [Slaving] header to
    // belong to [Safety]. The fake plays the telescope as well as the monitor.
    ServeProcess serve(fastSim(), kServeArgs,
                       monitorSettings(fake, "1") + "ParkWhenUnsafe = 1\n[Slaving]\nTelescope = " +
                           fake.address("telescope") + "\nPollInterval = 0.2\n");
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    connectAndOpen(http);
    ASSERT_EQ(http.put("slaved", "Slaved=True").errorNumber(), 0);
    // Makes sure that following really is on, since otherwise the park below would have nothing to
    // end.
    ASSERT_EQ(http.get("slaved").value(), true);

    fake.set("safetymonitor", "issafe", false);
    ASSERT_TRUE(logShows(serve, "safety monitor: parking the dome")) << serve.stderrText();
    EXPECT_TRUE(eventually([&] { return http.get("atpark").value() == true; }, 10s)) << serve.stderrText();
    EXPECT_TRUE(eventually([&] { return shutterOf(http) == kClosed; }, 10s));
    // Following must be over for good and not just paused for the park, and asking for it must not
    // return an error.
    const Reply slaved = http.get("slaved");
    EXPECT_EQ(slaved.errorNumber(), 0) << slaved.text();
    EXPECT_EQ(slaved.value(), false);
    // The absence of the failure line shows that the park was not first refused because of the
    // slaving; the other line gives the reason noted for it.
    const std::string log = serve.stderrText();
    EXPECT_FALSE(has(log, "the dome could NOT be parked")) << log;
    EXPECT_TRUE(has(log, "the safety monitor parks the dome")) << log;
    EXPECT_EQ(serve.stop().code, 0);
}

TEST(ClientWatchdog, ClosesAfterItsTimeWithoutRequestsAndRequestsKeepItOpen) {
    // No monitor is configured, so the watchdog is the only thing here that can close the shutter.
    ServeProcess serve(fastSim(), kServeArgs, "[Safety]\nClientWatchdog = 1.5\n");
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    connectAndOpen(http);

    // A client that keeps asking keeps the shutter open past the time.
    const auto keepUntil = Clock::now() + 3500ms;
    // The loop lasts 3.5 s, more than twice the 1.5 s limit, with a request about every 300 ms. A
    // watchdog that counted from the connection or the opening would close the shutter within it.
    while (Clock::now() < keepUntil) {
        ASSERT_EQ(http.get("azimuth").errorNumber(), 0);
        std::this_thread::sleep_for(300ms);
    }
    // The last dome request before the silence, so the time of the silence is taken after it.
    EXPECT_EQ(shutterOf(http), kOpen);
    EXPECT_FALSE(has(serve.stderrText(), "client watchdog")) << serve.stderrText();

    // Setup pages and the management API are no client of the dome.
    const auto lastRequest = Clock::now();
    const auto browseUntil = lastRequest + 2500ms;
    // Ends early once the watchdog has spoken. From here the log is the only thing watched,
    // because asking for the shutter would itself count as a client's request.
    while (Clock::now() < browseUntil && !has(serve.stderrText(), "client watchdog")) {
        Client(serve.port).getPath("/management/v1/configureddevices");
        Client(serve.port).getPath("/setup");
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(logShows(serve, "client watchdog: closing the shutter at ")) << serve.stderrText();
    EXPECT_GE(Clock::now() - lastRequest, 1500ms);
    EXPECT_TRUE(has(serve.stderrText(), "no client request since ")) << serve.stderrText();
    // The shutter may be asked for again now: the closing has already been logged, so this request
    // no longer delays it.
    EXPECT_TRUE(eventually([&] { return shutterOf(http) == kClosed; }, 10s));
    EXPECT_EQ(serve.stop().code, 0);
}

TEST(ParkPolicy, AnAlpacaParkWithCloseOnParkEndsParkedAndClosedClosingOnlyAtThePark) {
    ServeProcess serve(fastSim(), kServeArgs, "[Park]\nCloseOnPark = 1\n");
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    connectAndOpen(http);
    // Takes the dome to azimuth 150 and waits for it to stop, so the turn to the park position is
    // a motion of its own whose order against the closing can be seen.
    ASSERT_EQ(http.put("slewtoazimuth", "Azimuth=150").errorNumber(), 0);
    ASSERT_TRUE(eventually([&] { return http.get("slewing").value() == false; }, 10s));

    ASSERT_EQ(http.put("park").errorNumber(), 0);
    bool parkedAndClosed = false;
    const auto deadline = Clock::now() + 15s;
    // Samples both states about every 50 ms during the park, because the end state alone would not
    // show which motion came first.
    while (!parkedAndClosed && Clock::now() < deadline) {
        // The shutter first: once it is seen other than open, the dome must
        // already be at its park position.
        const int shutter = shutterOf(http);
        // Read after the shutter on purpose. The other way round, the dome could arrive between
        // the two requests: not parked, then shutter closing, which would look like a wrong order
        // where there was none.
        const bool atPark = http.get("atpark").value() == true;
        // Anything but open counts as moved, a shutter on its way included.
        if (shutter != kOpen) {
            ASSERT_TRUE(atPark) << "the shutter moved before the dome was parked";
        }
        parkedAndClosed = atPark && shutter == kClosed;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(parkedAndClosed) << serve.stderrText();
    EXPECT_TRUE(has(serve.stderrText(), "close on park: closing the shutter at ")) << serve.stderrText();
    EXPECT_EQ(serve.stop().code, 0);
}

// The command line with its embedded simulator, one shell session.
struct CommandRun {
    // Holds -1 until a child's result replaces it.
    int rc = -1;
    std::string out, err;
};

// Runs domectl as a child for at most 60 s. Without a shell in between, the command is passed as
// one argument and needs no quoting; input, when there is some, is fed to its standard input.
CommandRun domectl(const std::string& settings, const std::string& tmp, const std::string& command,
                   const std::string& input = "", bool sim = true) {
    rotunda::test::ChildSetup setup;
    setup.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings};
    // Without a simulator: the stored port (serve's, or none).
    if (sim)
        for (const std::string& a : fastSim()) setup.argv.push_back(a);
    setup.argv.push_back(command);
    if (!input.empty()) setup.input = input;
    // The child gets a temporary folder of its own through TMPDIR, so its files do not mix with
    // those of other runs. The folder must exist before the child starts.
    std::filesystem::create_directories(tmp);
    setup.env["TMPDIR"] = tmp;
    rotunda::test::ChildProcess child(setup);
    const rotunda::test::ChildOutcome o = child.finish(60s);
    return {o.rc, o.out, o.err};
}

// Each case runs a short session through "shell" and reads the text it leaves. The monitor is
// shared by all cases and set anew for each, so a case does not depend on the one before it.
TEST(ParkPolicy, OnTheCommandLine) {
    FakeAlpaca fake;
    struct Case {
        const char* name;
        std::string settings;
        // What the fake monitor answers during the case; it has no effect in the rows whose
        // settings name no monitor.
        bool safe;
        std::string input;
        int rc;
        std::vector<std::string> out;  // in this order
        // Part of the error output; an empty text means that it is not checked.
        std::string err;
    };
    const std::string monitor = "[Safety]\nMonitor = " + fake.address("safetymonitor") + "\n";
    // The row with the unsafe monitor still expects "unpark: complete": only the follow-up is
    // refused, yet the session ends with 1. The last row has no policy and shows that park by
    // itself moves no shutter.
    const Case cases[] = {
        {"close on park ends closed", "[Park]\nCloseOnPark = 1\n", true, "open\ngoto 120\npark\nstatus\n", 0,
         {"open: complete", "park: complete", "park: closing the shutter (Park.CloseOnPark)", "close: complete",
          "shutter: closed", "parked:  yes"},
         ""},
        {"open on unpark ends open", "[Park]\nOpenOnUnpark = 1\n" + monitor, true, "park\nunpark\nstatus\n", 0,
         {"park: complete", "unpark: complete", "unpark: opening the shutter (Park.OpenOnUnpark)", "open: complete",
          "shutter: open", "parked:  no (unparked, at the park position)"},
         ""},
        {"open on unpark refused while unsafe", "[Park]\nOpenOnUnpark = 1\n" + monitor, false, "unpark\nstatus\n", 1,
         {"unpark: complete", "shutter: closed"},
         "unparked; the shutter was not opened (Park.OpenOnUnpark): the safety monitor " +
             fake.address("safetymonitor") + " says unsafe"},
        {"no policy: park leaves the shutter alone", "", true, "open\npark\nstatus\n", 0,
         {"park: complete", "shutter: open", "parked:  yes"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no settings or simulator files carry over.
        TempDir dir;
        writeFile(dir.file("settings.ini"), c.settings);
        fake.set("safetymonitor", "issafe", c.safe);
        const CommandRun r = domectl(dir.file("settings.ini"), dir.path() + "/tmp", "shell", c.input);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        // Each part is searched from the end of the one before, which enforces the order. If
        // "park: complete", 14 characters long, is found at 10, the next search starts at 24. A
        // missing part leaves the offset where it was, so the later ones are still looked for.
        std::size_t at = 0;
        for (const std::string& part : c.out) {
            const std::size_t found = r.out.find(part, at);
            EXPECT_NE(found, std::string::npos) << "'" << part << "' after offset " << at << " in:\n" << r.out;
            if (found != std::string::npos) at = found + part.size();
        }
        if (!c.err.empty()) {
            EXPECT_TRUE(has(r.err, c.err)) << r.err;
        }
        // The policy's own message must not appear when the key is not set. The plain "open"
        // commands in these sessions do not print it, so they do not disturb the check.
        if (c.settings.find("OpenOnUnpark") == std::string::npos) {
            EXPECT_FALSE(has(r.out, "opening the shutter")) << r.out;
        }
        if (c.settings.find("CloseOnPark") == std::string::npos) {
            EXPECT_FALSE(has(r.out, "closing the shutter")) << r.out;
        }
    }
}

// With --json a park and its close (an unpark and its open, or its refusal)
// are one outcome: one object, the follow-up under "then".
TEST(ParkPolicy, WithJsonAMotionAndItsFollowUpAreOneObject) {
    FakeAlpaca fake;
    const std::string monitor = "[Safety]\nMonitor = " + fake.address("safetymonitor") + "\n";
    // One row is one run of a single command, so everything printed belongs to that command and
    // its follow-up.
    struct Case {
        const char* name;
        std::string settings;
        bool safe;
        const char* command;
        int rc;
        bool ok;
        const char* then;       // the follow-up's command
        const char* errorPart;  // in the whole's error message, when not ok
    };
    // In the refused row the entry under "then" is named "unpark", not "open", as no opening was
    // started. The whole is then not ok and the exit code is 1, although the unpark was carried
    // out.
    const Case cases[] = {
        {"park, then close", "[Park]\nCloseOnPark = 1\n", true, "park", 0, true, "close", ""},
        {"unpark, then open", "[Park]\nOpenOnUnpark = 1\n" + monitor, true, "unpark", 0, true, "open", ""},
        {"unpark, then the open refused", "[Park]\nOpenOnUnpark = 1\n" + monitor, false, "unpark", 1, false,
         "unpark", "the shutter was not opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("settings.ini"), c.settings);
        fake.set("safetymonitor", "issafe", c.safe);
        rotunda::test::ChildSetup setup;
        // Built here rather than with domectl() above, which has no parameter for --json.
        setup.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", dir.file("settings.ini"), "--json"};
        for (const std::string& a : fastSim()) setup.argv.push_back(a);
        setup.argv.push_back(c.command);
        std::filesystem::create_directories(dir.path() + "/tmp");
        setup.env["TMPDIR"] = dir.path() + "/tmp";
        rotunda::test::ChildProcess child(setup);
        const rotunda::test::ChildOutcome o = child.finish(60s);
        EXPECT_EQ(o.rc, c.rc) << o.out << o.err;
        // Every line that is not empty counts as an object, so a follow-up printed as a second
        // object of its own would make the count 2 and fail.
        std::vector<std::string> objects;
        std::istringstream lines(o.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) objects.push_back(line);
        ASSERT_EQ(objects.size(), 1u) << o.out;
        const nlohmann::json j = nlohmann::json::parse(objects.front());
        // value() with a default turns a missing key into a failed comparison instead of an
        // exception.
        EXPECT_EQ(j.value("command", ""), c.command) << j.dump();
        // The default is the opposite of what is expected, so a missing "ok" fails in the good
        // rows and in the refused one alike.
        EXPECT_EQ(j.value("ok", !c.ok), c.ok) << j.dump();
        // Checked before it is used, because [] with a missing key on a const json object is
        // undefined.
        ASSERT_TRUE(j.contains("then")) << j.dump();
        ASSERT_EQ(j["then"].size(), 1u) << j.dump();
        EXPECT_EQ(j["then"][0].value("command", ""), c.then) << j.dump();
        if (!c.ok) {
            ASSERT_TRUE(j.contains("error")) << j.dump();
            EXPECT_TRUE(has(j["error"].value("message", ""), c.errorPart)) << j.dump();
        }
    }
}

// The status line from the state file: the server's word when fresh,
// never a stale or a stopped server's word as current.
TEST(SafetyStatusLine, FromTheStateFile) {
    namespace A = rotunda::dome;
    // One clock reading serves both for the times written and for the time of asking, so the ages
    // are exact however slowly the test runs.
    const auto now = std::chrono::system_clock::now();
    const double t = std::chrono::duration<double>(now.time_since_epoch()).count();
    auto state = [](double written, bool running, const std::string& line) {
        nlohmann::json j;
        j["written"] = written;
        j["running"] = running;
        j["line"] = line;
        return j.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        // Given apart from the text, so that a missing file and a file with useless content lead
        // to different words.
        bool present;
        std::string starts;
        std::string contains;
    };
    const std::string unsafe = "unsafe since 2027-01-01T02:14:05.120Z, the shutter seen closed at 2027-01-01T02:14:20.004Z";
    // One second old is fresh and repeated as it stands; 12 s is too old already, and 180 s is
    // told as 3 min. A stopped server is not believed even after one second. The row with
    // "yesterday" is valid JSON with the wrong type and is treated like text that is no JSON.
    const Case cases[] = {
        {"fresh", state(t - 1, true, unsafe), true, unsafe, ""},
        {"three minutes old", state(t - 180, true, unsafe), true, "unknown, the server's last word is 3 min old",
         "it said: " + unsafe},
        {"just past fresh", state(t - 12, true, "safe since 2027-01-01T01:00:00.000Z"), true,
         "unknown, the server's last word is 12 s old", ""},
        {"stopped", state(t - 1, false, unsafe), true, "unknown, the server stopped at ", "its last word: " + unsafe},
        {"no file", "", false, "unknown: no server has written its state", ""},
        {"not a state", "{\"written\": \"yesterday\"}", true, "unknown: the server's state file cannot be read", ""},
        {"not json", "garbage", true, "unknown: the server's state file cannot be read", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = A::safetyStatusLine(c.text, c.present, now);
        // A search allowed to match only at position 0, so this asks whether the line starts with
        // the text. An old "unsafe" must not open the line as if it were current.
        EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
        if (!c.contains.empty()) {
            EXPECT_TRUE(has(line, c.contains)) << line;
        }
    }
}

// The text of status's "safety:" line, "" when it has none.
std::string safetyLine(const std::string& out) {
    const std::size_t at = out.find("safety:");
    if (at == std::string::npos) return {};
    // Skips the 7 characters of "safety:" and the spaces after it. In "safety:  safe since" at
    // offset 0 the text starts at 9 and runs to the end of the line.
    const std::size_t from = out.find_first_not_of(' ', at + 7);
    return out.substr(from, out.find('\n', from) - from);
}

// Takes one state file through its life: fresh safe, fresh unsafe, stopped and stale. Each step
// builds on the server state left by the one before, so their order cannot be changed.
TEST(SafetyStatusLine, DomectlStatusTellsServesWordFreshStoppedAndStale) {
    FakeAlpaca fake;
    ServeProcess serve(fastSim(), kServeArgs, monitorSettings(fake, "1"));
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    ASSERT_TRUE(logShows(serve, "the safety monitor says safe")) << serve.stderrText();
    // Beside the server status goes through it; the safety line is serve's
    // word.
    Client client = serve.client();
    ASSERT_EQ(client.put("connected", "Connected=true").errorNumber(), 0);
    const std::string tmp = serve.dir.path() + "/status-tmp";
    CommandRun r;
    // Every try runs the whole program again; r keeps the last run for the checks and messages
    // that follow.
    ASSERT_TRUE(eventually([&] {
        r = domectl(serve.settings, tmp, "status");
        return has(safetyLine(r.out), "safe since ");
    }, 10s)) << r.out << r.err;
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(has(r.out, "the server at 127.0.0.1:")) << r.out;

    // Told even when the dome's state cannot be read (the server is not
    // linked).
    ASSERT_EQ(client.put("connected", "Connected=false").errorNumber(), 0);
    // Run without the simulator's options, so it uses the port stored in serve's settings. The
    // command fails, yet the safety line must still be on its standard output and the reason on
    // the error output.
    r = domectl(serve.settings, tmp, "status", "", false);
    EXPECT_NE(r.rc, 0);
    EXPECT_TRUE(has(r.out, "safety: safe since ")) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "not linked")) << r.err;
    // Links the dome again, as the steps below ask for its status as a working dome.
    ASSERT_EQ(client.put("connected", "Connected=true").errorNumber(), 0);

    fake.set("safetymonitor", "issafe", false);
    ASSERT_TRUE(logShows(serve, "safety: unsafe at ")) << serve.stderrText();
    // The log line and the state file are separate outputs, so status is asked again until the
    // file's word has changed too.
    ASSERT_TRUE(eventually([&] {
        r = domectl(serve.settings, tmp, "status");
        return has(safetyLine(r.out), "unsafe since ");
    }, 10s)) << r.out << r.err;

    EXPECT_EQ(serve.stop().code, 0);
    r = domectl(serve.settings, tmp, "status");
    // The last word is still "unsafe", but it must come after the news that the server has
    // stopped, not as the current state.
    EXPECT_EQ(safetyLine(r.out).rfind("unknown, the server stopped at ", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "its last word: unsafe since ")) << r.out;

    // A server that ended without its last word (killed): its state goes
    // stale, and status says how old it is.
    const std::string path = rotunda::dome::safetyStatePath(serve.settings);
    // Makes the file look like one left by a killed server: running again, and written 180 s
    // earlier. The few seconds since the stop add to that, and the age still reads as 3 min.
    nlohmann::json j = nlohmann::json::parse(readFile(path));
    j["running"] = true;
    j["written"] = j["written"].get<double>() - 180;
    writeFile(path, j.dump());
    r = domectl(serve.settings, tmp, "status");
    EXPECT_EQ(safetyLine(r.out).rfind("unknown, the server's last word is 3 min old", 0), 0u) << r.out;

    // No safety configured: no safety line.
    writeFile(serve.settings, "");
    // The state file still lies beside the settings, so this shows that the settings decide
    // whether there is a safety line at all.
    r = domectl(serve.settings, tmp, "status");
    EXPECT_FALSE(has(r.out, "safety:")) << r.out;
}

}  // namespace
}  // namespace servetest
