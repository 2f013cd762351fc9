// domectl as a user runs it: the built program, with the stand-in dome
// plug-in (whose calls are logged) or with the real plug-in where no
// controller is needed (the settings dialog, port errors).
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/pty_pair.h"
#include "support/temp_folder.h"

namespace {

// Result of one finished run of the program. rc stays -1 unless a normal exit status was read, so
// no test that expects 0, 1, 2 or 3 can pass by accident.
struct Outcome {
    int rc = -1;
    std::string out, err;
};

// Every run inside one test shares the same temporary folder, and so the same settings file and
// call log. Tests use that to check that a later run sees what an earlier one stored, and they
// remove the log where only the calls of the next run should count.
class DomectlTest : public ::testing::Test {
protected:
    // Must stay the first member: the initialisers of settings and log call dir.file(), and
    // members are initialised in the order they are declared.
    rotunda::test::TempFolder dir;
    std::string settings = dir.file("settings.ini");
    std::string log = dir.file("calls.log");

    // The stand-in dome, configured through its settings section.
    void fakeDome(const std::string& extra = "") {
        // extra lands after the default keys and still inside [FakeDome], unless it opens a
        // section of its own. A key given again there, such as Steps, stands after the default of
        // 2, and the tests count on the later line taking effect.
        rotunda::test::writeFile(settings, "[FakeDome]\nLog = " + log + "\nSteps = 2\n" + extra);
    }

    // Runs the program to its end through the shell and gives back its exit code and both output
    // streams. Pass fake = false to leave out the --plugin option, either for the real plug-in or
    // when args brings its own.
    Outcome domectl(const std::string& args, const std::string& input = "", bool fake = true) {
        rotunda::test::writeFile(dir.file("stdin"), input);
        // The shell splits args into words because it is pasted in unquoted, so "goto 120" arrives
        // as two arguments. For the same reason neither args nor the folder's paths may hold
        // spaces or shell characters. Standard input always comes from a file, so a run never
        // waits for a keyboard, and neither output is a terminal.
        const std::string cmd = std::string(DOMECTL_FILE) + (fake ? " --plugin " ROTUNDA_FAKE_PLUGIN_FILE : "") +
                                " --settings " + settings + " " + args + " <" + dir.file("stdin") + " >" +
                                dir.file("stdout") + " 2>" + dir.file("stderr");
        Outcome r;
        const int status = std::system(cmd.c_str());
        // std::system returns a wait status, not the exit code: on Linux an exit with 2 comes back
        // as 512. If the shell could not be started or did not exit normally, rc is -1.
        r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = rotunda::test::readFile(dir.file("stdout"));
        r.err = rotunda::test::readFile(dir.file("stderr"));
        return r;
    }

    // The driver calls in the order they were logged. The lines for the plug-in's creation and
    // destruction are dropped, so that front() and back() are the first and last real calls,
    // typically the link and its end.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::istringstream in(rotunda::test::readFile(log));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("created", 0) != 0 && l != "destroyed") lines.push_back(l);
        }
        return lines;
    }
    // Compares whole lines, arguments included: "dapiGotoAzEl 10" does not count a logged
    // "dapiGotoAzEl 120". The log is read afresh on each call, so the count follows whatever the
    // last run left there.
    int count(const std::string& call) {
        int n = 0;
        for (const std::string& l : calls()) n += l == call;
        return n;
    }
};

// Counts newline characters, so text after the last newline is not counted. A check for 1
// therefore also demands that the single message ends its line.
int lines(const std::string& s) {
    int n = 0;
    for (const char c : s) n += c == '\n';
    return n;
}

// For each motion the log must read: link, the start call, the polls of that motion's own test,
// end of link. A command wired to another motion's completion test would finish here too, but with
// the wrong name in the log.
TEST_F(DomectlTest, MotionCommandsStartThenPollTheirOwnCompletionTest) {
    struct Case {
        const char* args;
        const char* start;
        const char* test;
    };
    const Case cases[] = {
        {"goto 120", "dapiGotoAzEl 120", "dapiIsGotoComplete"},
        {"park", "dapiPark", "dapiIsParkComplete"},
        {"unpark", "dapiUnpark", "dapiIsUnparkComplete"},
        {"home", "dapiFindHome", "dapiIsFindHomeComplete"},
        {"open", "dapiOpen", "dapiIsOpenComplete"},
        {"close", "dapiClose", "dapiIsCloseComplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        fakeDome();
        std::remove(log.c_str());
        const Outcome r = domectl(c.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.out.find(": complete"), std::string::npos) << r.out;
        EXPECT_EQ(lines(r.out), 1) << "only the result when the output is not a terminal";
        const std::vector<std::string> seen = calls();
        // An ASSERT, because the lines below index the vector and take its ends, which is
        // undefined on one that is too short.
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen.front(), "establishLink /dev/ttyUSB0");
        EXPECT_EQ(seen[1], c.start);
        // Follows from Steps = 2 in the default settings: the first poll says still moving, the
        // second says complete, and no further poll may follow.
        EXPECT_EQ(count(c.test), 2);  // polled until it reported complete
        EXPECT_EQ(seen.back(), "terminateLink");
    }
    // The result line gives the azimuth reached, with two decimals.
    EXPECT_NE(domectl("goto 120").out.find("azimuth 120.00"), std::string::npos);
}

// With a million steps the motion cannot complete by itself within the test, so the first run can
// only return because it does not wait, and the second only because its time limit ends it.
TEST_F(DomectlTest, NoWaitReturnsAfterTheStartAndTimeoutAborts) {
    fakeDome("Steps = 1000000\n");
    Outcome r = domectl("--no-wait goto 33");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(count("dapiIsGotoComplete"), 0);
    EXPECT_EQ(calls().back(), "terminateLink");

    // Without this the first run's calls could mix with those of the timed run, and the search for
    // the abort would no longer speak for one run alone.
    std::remove(log.c_str());
    r = domectl("--timeout 0.3 goto 33");
    // A time limit has its own exit code, 3, apart from 1 for a failure and 2 for a usage error.
    EXPECT_EQ(r.rc, 3);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The same form is used for error texts throughout, since the rest of the line varies
    // from run to run.
    EXPECT_EQ(r.err.rfind("error: goto timed out after 0.3 s; abort sent, the dome stopped at ", 0), 0u) << r.err;
    EXPECT_EQ(lines(r.err), 1);
    // The abort, then a status that shows the dome at rest.
    const std::vector<std::string> seen = calls();
    const auto abortAt = std::find(seen.begin(), seen.end(), "dapiAbort");
    ASSERT_NE(abortAt, seen.end());
    // The search starts at the abort, not at the beginning: the polls made before the time ran out
    // would otherwise satisfy it.
    EXPECT_NE(std::find(abortAt, seen.end(), "dapiIsGotoComplete"), seen.end());
    EXPECT_EQ(seen.back(), "terminateLink");
}

// A failed completion test is a passing fault: the motion polls on. Only
// three failures in a row give it up, and then the dome is stopped.
TEST_F(DomectlTest, AMotionRidesThroughFailedPollsAndStopsTheDomeWhenItGivesUp) {
    // fault is extra text for the [FakeDome] section: FailOp names the call that fails and
    // FailTimes how often. Two failures stay below the limit and the motion completes with exit
    // code 0; three reach it and give exit code 1 with an abort.
    struct Case {
        const char* args;
        const char* fault;  // settings of the stand-in dome
        int rc;
        const char* err;  // the start of standard error, "" for none
        bool aborted;
    };
    const Case cases[] = {
        {"goto 120", "FailOp = dapiIsGotoComplete\nFailTimes = 2\n", 0, "", false},
        {"goto 120", "FailOp = dapiIsGotoComplete\nFailTimes = 3\n", 1,
         "error 206: a controller command or status poll failed (3 failed polls in a row over ", true},
        {"park", "FailOp = dapiIsParkComplete\nFailTimes = 2\n", 0, "", false},
        {"home", "FailOp = dapiIsFindHomeComplete\nFailTimes = 3\n", 1, "error 206: ", true},
        {"open", "FailOp = dapiIsOpenComplete\nFailTimes = 3\n", 1, "error 206: ", true},
        // The start's reply was lost: the dome may be moving all the same.
        {"goto 120", "FailOp = dapiGotoAzEl\n", 1, "error 206: a controller command or status poll failed; abort sent",
         true},
        // Every poll fails, also those after the abort.
        {"goto 120", "FailOp = dapiIs\n", 1, "error 206: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " with " + c.fault);
        fakeDome(c.fault);
        std::remove(log.c_str());
        const Outcome r = domectl(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        // Only whether an abort was sent is compared, not how many times.
        EXPECT_EQ(count("dapiAbort") > 0, c.aborted);
        if (c.aborted) {
            EXPECT_EQ(lines(r.err), 1) << r.err;
            // The expected ending depends on what can still be learned after the abort. If every
            // poll fails, nothing confirms the stop, and the message has to say that the dome may
            // still be moving. Otherwise it tells where the motion stopped: the shutter's state
            // for open, an azimuth for the rest.
            const bool allFail = std::string(c.fault) == "FailOp = dapiIs\n";
            const std::string stop = allFail
                                         ? "; abort sent, the controller did not confirm: the dome may still be moving"
                                     : std::string(c.args) == "open" ? "; abort sent, the shutter stopped "
                                                                     : "; abort sent, the dome stopped at ";
            EXPECT_NE(r.err.find(stop), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.out.find(": complete"), std::string::npos) << r.out;
        }
        // Holds for every row: the link is ended after a completed motion and after one that was
        // given up.
        EXPECT_EQ(calls().back(), "terminateLink");
    }
}

// The host's result code appears in the message while the exit code stays 1. It could not serve as
// the exit code itself: a process status keeps only 8 bits, so 3017 would arrive as 201.
TEST_F(DomectlTest, FailuresNameTheHostResultCodeOnOneLine) {
    struct Case {
        const char* settings;
        const char* args;
        const char* expected;  // the start of the error line
    };
    const Case cases[] = {
        {"LinkResult = 203\n", "status", "error 203: the controller did not complete the connect sequence"},
        {"LinkResult = 200\n", "goto 10", "error 200: the serial port could not be opened"},
        {"FailOp = dapiGotoAzEl\n", "goto 10", "error 206: a controller command or status poll failed"},
        {"FailOp = dapiIsParkComplete\n", "park", "error 206: a controller command or status poll failed"},
        {"FailOp = dapiGetAzEl\n", "status", "error 206: a controller command or status poll failed"},
        {"FailOp = dapiSync\n", "sync 12.5", "error 206: a controller command or status poll failed"},
        {"LinkResult = 3017\n", "info", "error 3017: the controller's firmware does not support this command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + std::string(" with ") + c.settings);
        fakeDome(c.settings);
        std::remove(log.c_str());
        const Outcome r = domectl(c.args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err.rfind(c.expected, 0), 0u) << r.err;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        // A failed command leaves standard output empty; in plain text mode the error goes to
        // standard error alone.
        EXPECT_TRUE(r.out.empty()) << r.out;
        // A link that was made is also ended.
        if (std::string(c.settings).rfind("LinkResult", 0) != 0) {
            // Rows with LinkResult are left out because their link was refused, so there is none
            // to end.
            EXPECT_EQ(calls().back(), "terminateLink");
        }
    }
}

TEST_F(DomectlTest, UsageErrorsExitWithTwo) {
    fakeDome();
    // The numeric rows probe the limits: an azimuth runs from 0 up to but not including 360, "nan"
    // is no number to turn to, and 1e999 is beyond the range of a double. 25 falls between two
    // debounce times and 5 is below the smallest. The rest are missing, malformed or surplus
    // arguments.
    const char* cases[] = {"",           "bogus",         "goto",          "goto abc",      "goto 360",
                           "goto -1",    "goto nan",      "sync 1e999",    "debounce 25",   "debounce 5",
                           "debounce x", "configure",     "configure foo", "configure =1", "--timeout -1 goto 5",
                           "--timeout x goto 5", "port a b", "status extra"};
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        // The check for a link below must see this run's calls only.
        std::remove(log.c_str());
        const Outcome r = domectl(args);
        EXPECT_EQ(r.rc, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ(count("establishLink /dev/ttyUSB0"), 0) << "nothing is linked for a usage error";
    }
    EXPECT_EQ(domectl("--help").rc, 0);
}

TEST_F(DomectlTest, JsonGivesOneObjectPerResult) {
    fakeDome();
    Outcome r = domectl("--json status");
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(lines(r.out), 1);
    // parse throws on text that is not one complete JSON value, which fails the test, so stray
    // output around the object would be noticed.
    nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["command"], "status");
    EXPECT_EQ(j["ok"], true);
    // States, not completion tests.
    for (const char* key : {"azimuth", "moving", "shutter", "parked", "parkPositionSet", "atHome"})
        EXPECT_TRUE(j.contains(key)) << key;
    for (const char* key : {"gotoComplete", "openComplete", "closeComplete", "parkComplete", "findHomeComplete"})
        EXPECT_FALSE(j.contains(key)) << key;

    r = domectl("--json goto 200");
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["complete"], true);
    EXPECT_DOUBLE_EQ(j["azimuth"].get<double>(), 200.0);

    // Rewrites the whole settings file, so this fault stays in force for the runs that follow. The
    // info run below succeeds with it because it does not start a goto.
    fakeDome("FailOp = dapiGotoAzEl\n");
    r = domectl("--json goto 200");
    EXPECT_EQ(r.rc, 1);
    // With --json the failure is an object on standard output too. Its error holds two numbers:
    // "code" equals the exit code, 1, and "result" is the host's result code, 206.
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["code"], 1);
    EXPECT_EQ(j["error"]["result"], 206);

    r = domectl("--json info");
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["plugin"], "Fake dome plug-in");
    EXPECT_EQ(j["firmware"], "2.5");
    EXPECT_DOUBLE_EQ(j["driverVersion"].get<double>(), 9.5);
    // This fake dome never opens the host's port: info says so.
    EXPECT_EQ(j["lowLatency"], "off: the port is not open");
}

TEST_F(DomectlTest, ThePortIsSetThroughTheDriverBeforeLinking) {
    // Pseudo-terminals, because a port name is accepted only if it is a terminal device. Both
    // pairs must live to the end of the test, since their paths are used until then.
    const rotunda::test::PtyPair first, second;
    ASSERT_FALSE(first.path().empty());
    fakeDome();
    Outcome r = domectl("--port " + first.path() + " status");
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::vector<std::string> seen = calls();
    ASSERT_GE(seen.size(), 2u);
    // The order matters: a link made before the name is set would go to the port stored earlier.
    EXPECT_EQ(seen[0], "setPortName " + first.path());
    EXPECT_EQ(seen[1], "establishLink " + first.path());

    std::remove(log.c_str());
    r = domectl("port " + second.path());
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "port: " + second.path() + " (stored)\n");
    // The whole list is compared, so one extra call of any kind, such as a link, would fail here.
    EXPECT_EQ(calls(), std::vector<std::string>{"setPortName " + second.path()});  // no link for this
    // Without an argument the command prints the stored port. This is a new process, so the name
    // can only have come from the settings file.
    EXPECT_EQ(domectl("port").out, "port: " + second.path() + "\n");
    EXPECT_NE(domectl("settings").out.find("PortName = " + second.path() + "\n"), std::string::npos);
}

// --port given to a command that does not link: one that loads the driver
// (configure) stores it as a link would; those that need no plug-in refuse
// it rather than drop it, and store nothing.
TEST_F(DomectlTest, APortGivenToACommandThatDoesNotLinkIsStoredOrRefused) {
    const rotunda::test::PtyPair port;
    ASSERT_FALSE(port.path().empty());
    // fake chooses the plug-in for the row. The configure row needs the real one, because it sets
    // a control of that plug-in's dialog; "home-position" there reaches the same control that
    // other tests call homePosition.
    struct Case {
        std::string args;
        bool fake;
        int rc;
        const char* says;           // in standard error; null: nothing
        std::vector<std::string> stored;  // lines the settings file then holds
    };
    const Case cases[] = {
        {"--port " + port.path() + " settings", true, 2, "--port is stored by the commands that load the plug-in", {}},
        {"set Slaving.Tolerance=1.5 --port " + port.path(), true, 2, "set needs none and would not store it", {}},
        {"--port " + port.path() + " configure home-position=5", false, 0, nullptr,
         {"PortName = " + port.path(), "HomeAzimuth = 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Each row starts from the same stored port, so that a refusal can be proved by the file
        // being unchanged and a store by the new name replacing ttyUSB7.
        rotunda::test::writeFile(settings, "[RotundaII]\nPortName = /dev/ttyUSB7\n");
        const std::string before = rotunda::test::readFile(settings);
        const Outcome r = domectl(c.args, "", c.fake);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        const std::string after = rotunda::test::readFile(settings);
        if (c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(after, before);
        }
        for (const std::string& line : c.stored) EXPECT_NE(after.find(line + "\n"), std::string::npos) << line << " in " << after;
    }
}

// A name that cannot be a port never replaces the stored one: not with
// --port before a command, not with the port command.
TEST_F(DomectlTest, ANameThatIsNoPortIsRefusedAndTheStoredPortKept) {
    // The port already stored, a usable one: were it linked to in place of the refused name, the
    // log would show it.
    const rotunda::test::PtyPair good;
    // The file and the folder have to exist, or the reason given would be a missing name and not
    // the wrong kind of file.
    rotunda::test::writeFile(dir.file("plain-file"), "");
    std::filesystem::create_directories(dir.file("a-folder"));
    struct Case {
        std::string port;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("no-such-tty"), "cannot be used: No such file or directory"},
        {dir.file("plain-file"), "is a regular file, not a terminal device"},
        {dir.file("a-folder"), "is a folder, not a terminal device"},
        {"/dev/null", "is not a terminal device"},
    };
    for (const Case& c : cases) {
        for (const std::string& command : {"--port " + c.port + " status", "port " + c.port}) {
            SCOPED_TRACE(command);
            // The extra text opens its own section here, so PortName belongs to [RotundaII] while
            // Log and Steps stay in [FakeDome].
            fakeDome("[RotundaII]\nPortName = " + good.path() + "\n");
            const std::string before = rotunda::test::readFile(settings);
            std::remove(log.c_str());
            const Outcome r = domectl(command);
            EXPECT_EQ(r.rc, 2) << r.err;
            // Compared in full, so the message must be the only thing on standard error, for both
            // ways of giving the port.
            EXPECT_EQ(r.err, "error: the port " + c.port + " " + c.why + "; the stored port was kept\n");
            EXPECT_EQ(rotunda::test::readFile(settings), before);
            EXPECT_EQ(count("setPortName " + c.port), 0);
            EXPECT_EQ(count("establishLink " + good.path()), 0) << "nothing linked either";
        }
    }
}

// The commands come from standard input, one to a line. The blank line and the comment are passed
// over, and the unknown command is reported without ending the session: the sync after it still
// reaches the dome over the same link.
TEST_F(DomectlTest, TheShellKeepsOneLinkAcrossCommands) {
    fakeDome();
    const Outcome r = domectl("shell", "goto 10\nstatus\n\n# a comment\nbogus\nsync 20\nquit\ngoto 50\n");
    EXPECT_EQ(count("establishLink /dev/ttyUSB0"), 1);
    EXPECT_EQ(count("terminateLink"), 1);
    EXPECT_EQ(count("dapiGotoAzEl 10"), 1);
    EXPECT_EQ(count("dapiSync 20"), 1);
    EXPECT_EQ(count("dapiGotoAzEl 50"), 0) << "nothing runs after quit";
    EXPECT_NE(r.err.find("unknown command 'bogus'"), std::string::npos) << r.err;
    EXPECT_EQ(calls().back(), "terminateLink");
}

TEST_F(DomectlTest, APlugInThatIsNotOneIsNamedAsSuch) {
    rotunda::test::writeFile(dir.file("fake.so"), "not a library");
    // fake is false so that the only --plugin on the command line is the one under test.
    const Outcome r = domectl("--plugin " + dir.file("fake.so") + " status", "", false);
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("is not a loadable shared library"), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err), 1);
}

// The real plug-in's settings dialog, as configure drives it.
TEST_F(DomectlTest, ConfigureSetsDialogControlsAndStoresThemWithOK) {
    struct Case {
        const char* args;
        int rc;
        std::vector<std::string> stored;  // lines the settings file holds afterwards
    };
    // The rows build on each other, because the settings file is not reset between them. The first
    // stores 720 ticks and azimuth 10, and the refused rows later look for exactly those values to
    // show that nothing was overwritten. Moving or removing a row can break the ones after it.
    const Case cases[] = {
        {"configure homePosition=10 hasShutterCtrl=0 ticksPerRev=720",
         0,
         {"HomeAzimuth = 10", "ShutterCtrl = 0", "NbTicksPerRev = 720", "ShutterOpenUpperOnly = 0"}},
        // The shutter options follow "hasShutterCtrl" at the driver's next timer event.
        {"configure hasShutterCtrl=1 openUpperShutterOnly=1 radioButtonShutterAnyAz=1",
         0,
         {"ShutterCtrl = 1", "ShutterOpenUpperOnly = 1", "ShutterOperAnyAz = 1", "HomeAzimuth = 10"}},
        {"configure radioButtonShutterPark=1 parkPosition=-1", 0, {"ShutterOperAnyAz = 0", "ParkAzimuth = -1"}},
        {"configure ticksPerRev=0", 2, {"NbTicksPerRev = 720"}},
        {"configure homePosition=abc", 2, {"HomeAzimuth = 10"}},
        {"configure noSuchControl=1", 2, {"NbTicksPerRev = 720"}},
        {"configure pushButton=1", 2, {"NbTicksPerRev = 720"}},
        // The debounce list is not stored by OK: its own command sets it.
        {"configure comboBox=3", 2, {"NbTicksPerRev = 720"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = domectl(c.args, "", false);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        if (c.rc != 0) {
            EXPECT_EQ(lines(r.err), 1) << r.err;
        }
        const std::string file = rotunda::test::readFile(settings);
        // Every listed line must be present, but other lines are allowed, so a row names only the
        // settings it is about.
        for (const std::string& line : c.stored) EXPECT_NE(file.find(line + "\n"), std::string::npos) << file;
    }
}

// The order of configure's values does not matter, and what it reports is
// what the file holds: a value for a control that is disabled once all
// are applied is a usage error that names it, and nothing is stored.
TEST_F(DomectlTest, ConfigureIsOrderFreeAndReportsOnlyWhatWasStored) {
    // The two starting files differ only in ShutterCtrl. Rows point at them, and the same text
    // serves as the expected content when nothing may be stored.
    const std::string withShutter = "[RotundaII]\nShutterCtrl = 1\nShutterOpenUpperOnly = 0\nHomeAzimuth = 5\n";
    const std::string withoutShutter = "[RotundaII]\nShutterCtrl = 0\nShutterOpenUpperOnly = 0\nHomeAzimuth = 5\n";
    struct Case {
        const std::string* file;
        const char* args;
        int rc;
        const char* says;                // the start of standard output, or standard error on failure
        std::vector<std::string> holds;  // lines afterwards; empty: the file is unchanged
    };
    const Case cases[] = {
        {&withShutter,
         "configure hasShutterCtrl=0 openUpperShutterOnly=1",
         2,
         "error: \"openUpperShutterOnly\" is disabled in the dialog while \"hasShutterCtrl\" is off; nothing was "
         "stored",
         {}},
        {&withShutter,
         "configure openUpperShutterOnly=1 hasShutterCtrl=0",
         2,
         "error: \"openUpperShutterOnly\" is disabled in the dialog while \"hasShutterCtrl\" is off; nothing was "
         "stored",
         {}},
        {&withoutShutter,
         "configure openUpperShutterOnly=1 hasShutterCtrl=1",
         0,
         "openUpperShutterOnly: true\nhasShutterCtrl:       true\n",
         {"ShutterCtrl = 1", "ShutterOpenUpperOnly = 1"}},
        {&withoutShutter,
         "configure hasShutterCtrl=1 openUpperShutterOnly=1 homePosition=7",
         0,
         "hasShutterCtrl:",
         {"ShutterCtrl = 1", "ShutterOpenUpperOnly = 1", "HomeAzimuth = 7"}},
        // Parked charging is enabled only by a dialog that opens with shutter control.
        {&withoutShutter,
         "configure ParkedCharging=1 hasShutterCtrl=1",
         2,
         "error: \"ParkedCharging\" is disabled in the dialog: the driver enables it only when the dialog opens with "
         "\"hasShutterCtrl\" on (store hasShutterCtrl=1 first, then ParkedCharging); nothing was stored",
         {}},
        // Two values that cannot both hold.
        {&withShutter,
         "configure radioButtonShutterAnyAz=1 radioButtonShutterPark=1",
         2,
         "error: \"radioButtonShutterAnyAz=1\" does not hold together with the other values given",
         {}},
        // A field takes its decimals; what is reported is what was stored.
        {&withShutter, "configure homePosition=12.345", 0, "homePosition: 12.35\n", {"HomeAzimuth = 12.35"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // Unlike in the previous test, every row starts from its own file, so the rows that expect
        // success do not depend on one another.
        rotunda::test::writeFile(settings, *c.file);
        const Outcome r = domectl(c.args, "", false);
        EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
        // One column serves both outcomes: the report on standard output after success, the error
        // on standard error otherwise.
        EXPECT_EQ((c.rc == 0 ? r.out : r.err).rfind(c.says, 0), 0u) << r.out << r.err;
        const std::string after = rotunda::test::readFile(settings);
        if (c.holds.empty()) {
            // Compares the complete text, so even a rewrite that kept the values but changed the
            // layout would fail.
            EXPECT_EQ(after, *c.file);
        } else {
            for (const std::string& line : c.holds)
                EXPECT_NE(after.find(line + "\n"), std::string::npos) << line << " in\n" << after;
        }
        if (c.rc != 0) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
    // The settings say where the last good copy is, and it is the file
    // from before the last change.
    const Outcome shown = domectl("settings", "", false);
    EXPECT_NE(shown.out.find("# last good copy: " + settings + ".bak\n"), std::string::npos) << shown.out;
    // Relies on the last row above: it starts from withShutter and stores 12.35, so the copy holds
    // the text from before that store. A row added at the end must also start from withShutter and
    // succeed, or this has to change with it.
    EXPECT_EQ(rotunda::test::readFile(settings + ".bak"), withShutter);
}

// A stored port that went away is the driver's to report.
TEST_F(DomectlTest, TheRealPlugInReportsAPortThatCannotBeOpened) {
    // The name goes straight into the file, past the check made when a port is given on the
    // command line. That is why the result is the driver's error 200 with exit code 1, and not a
    // usage error with exit code 2.
    rotunda::test::writeFile(settings, "[RotundaII]\nPortName = " + dir.file("no-such-tty") + "\n");
    for (const char* command : {"status", "goto 10", "calibrate", "debounce 50", "info"}) {
        SCOPED_TRACE(command);
        const Outcome r = domectl(command, "", false);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.err.rfind("error 200: the serial port could not be opened (", 0), 0u) << r.err;
        // The system's own reason has to be passed on, not just the result code.
        EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1);
    }
}

}  // namespace

// The hook a front end uses to point the driver at a port of its own.
#include "domectl/commands.h"
#include "host/host_runtime.h"

namespace {

// Runs the session inside the test process, because portOverride is a function set on the session
// object and cannot be given on a command line. The port used for the link is the same in both
// cases; only what the settings file keeps differs.
TEST(PortOverride, ChoosesThePortForOneRunOrStoresIt) {
    using namespace rotunda::host;
    using namespace rotunda::domectl;
    struct Case {
        bool persist;
        bool stored;  // whether the settings file keeps the port afterwards
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(c.persist ? "stored" : "for this run");
        rotunda::test::TempFolder dir;
        const std::string log = dir.file("calls.log");
        rotunda::test::writeFile(dir.file("settings.ini"), "[FakeDome]\nLog = " + log + "\n[RotundaII]\nPortName = /dev/ttyUSB3\n");
        RuntimeOptions options;
        options.pluginPath = ROTUNDA_FAKE_PLUGIN_FILE;
        options.settingsPath = dir.file("settings.ini");
        std::string error;
        auto runtime = HostRuntime::create(options, error);
        ASSERT_TRUE(runtime) << error;
        std::ostringstream out, err;
        // Declared after runtime, out and err, which it is built on, so it is destroyed before
        // them.
        auto session = makeSession(*runtime, CommandOptions{}, out, err);
        // The lambda holds c by reference, which is fine only because the session ends with this
        // pass of the loop, before c does.
        session->portOverride = [&] { return std::optional<PortChoice>(PortChoice{"/dev/pts/77", c.persist}); };
        // Does nothing, so the polls of the goto follow one another without real delays.
        session->wait = [](std::chrono::milliseconds) {};
        ASSERT_EQ(session->run({"goto", "90"}), 0) << err.str();
        EXPECT_NE(rotunda::test::readFile(log).find("establishLink /dev/pts/77\n"), std::string::npos);
        // Read while the session and the runtime still exist, so a port to be kept must already be
        // in the file when run() returns, not only at shutdown.
        const std::string file = rotunda::test::readFile(dir.file("settings.ini"));
        EXPECT_EQ(file.find("PortName = /dev/pts/77") != std::string::npos, c.stored) << file;
        // Together with the line above, exactly one of the two names may be in the file: the new
        // port replaces the old one or leaves it untouched.
        EXPECT_EQ(file.find("PortName = /dev/ttyUSB3") != std::string::npos, !c.stored) << file;
    }
}

}  // namespace
