// The command lines of domectl and rotunda-sim as a user types them: what
// each one exits with, on which stream it answers, and what it says, in
// text and (domectl) in JSON. domectl runs with the stand-in dome plug-in,
// so nothing here needs a controller; a usage error must never link.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

enum class Program { Domectl, Sim };
enum class Stream { Out, Err };

// One command line and its expected answer. The message is searched for as a part of the stream,
// so an entry can pin the start of a long list of commands without repeating the rest.
struct Case {
    Program program;
    std::vector<std::string> args;
    // 0 for success and 2 for a usage error. Failures at run time exit with 1 and have tests of
    // their own below.
    int rc;
    Stream stream;      // where the message is
    std::string says;   // a part of it
};

class CommandLine : public ::testing::Test {
protected:
    // Declared before the two paths, because their initialisers call dir.file() and members are
    // initialised in order of declaration.
    e2e::TempDir dir;
    std::string settings = dir.file("settings.ini");
    std::string calls = dir.file("calls.log");

    // Tests that need other settings replace the whole file, so they must repeat the Log line if
    // they go on to read the call log.
    void SetUp() override { e2e::writeFile(settings, "[FakeDome]\nLog = " + calls + "\nSteps = 1\n"); }

    // Starts one program with the fixture's settings and returns its outcome. A run that exceeds
    // the deadline is reported here as a failure, but the outcome is still returned, so the
    // caller's own checks run as well.
    e2e::Outcome run(Program program, const std::vector<std::string>& args, const std::string& input = "") {
        e2e::Setup s;
        if (program == Program::Domectl) {
            s.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_FAKE_PLUGIN_FILE, "--settings", settings};
        } else {
            s.argv = {ROTUNDA_SIM_FILE};
        }
        // The arguments follow --plugin and --settings but still precede any command, so a test
        // can begin its list with a general option, as in "--json", "status".
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        // Home, configuration and temporary folders all lie inside the test's folder, which keeps
        // the settings of the user running the tests out of the result.
        s.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.file("config")}};
        s.input = input;
        e2e::Outcome o = e2e::run(s, 30s);
        EXPECT_FALSE(o.hung) << o.out << o.err;
        return o;
    }

    // Judges by the plug-in's call log, not by what domectl prints. The log outlives a run, so a
    // caller that asks about a single run has to delete it first.
    bool linked() const { return e2e::readFile(calls).find("establishLink") != std::string::npos; }
};

// The text for failure traces. It must begin with the program's name, because the JSON test cuts
// off the seven characters of "domectl".
std::string shown(const Case& c) {
    std::string s = c.program == Program::Domectl ? "domectl" : "rotunda-sim";
    for (const std::string& a : c.args) s += " " + a;
    return s;
}

// The leading space joins it to a program name, and the newline makes sure that nothing follows
// the version on its line. It is defined ahead of the table, which uses it during static
// initialisation.
const std::string kVersionLine = std::string(" ") + ROTUNDA_VERSION + "\n";

// Each entry has to satisfy more than its own columns. With code 2 it must print nothing on
// standard output and exactly one line on standard error, and with code 0 it must leave standard
// error empty. A domectl entry with code 2 is also run with --json in front, so it must remain a
// usage error in that form.
const std::vector<Case> kCases = {
    // The version and the help.
    {Program::Domectl, {"--version"}, 0, Stream::Out, "domectl" + kVersionLine},
    {Program::Sim, {"--version"}, 0, Stream::Out, "rotunda-sim" + kVersionLine},
    {Program::Domectl, {"--help"}, 0, Stream::Out, "usage: domectl [OPTIONS] COMMAND [ARGS]"},
    {Program::Domectl, {"-h"}, 0, Stream::Out, "  --timeout SECONDS"},
    {Program::Sim, {"--help"}, 0, Stream::Out, "--speed"},
    {Program::Domectl, {"goto", "--help"}, 0, Stream::Out, "usage: domectl [OPTIONS] goto AZ"},
    {Program::Domectl, {"help", "goto"}, 0, Stream::Out, "usage: domectl [OPTIONS] goto AZ"},
    {Program::Domectl, {"debounce", "--help"}, 0, Stream::Out, "MS: 20 to 250 ms in steps of 10"},
    {Program::Domectl, {"serve", "--help"}, 0, Stream::Out, "--discovery-port N"},
    // Commands that are not there.
    {Program::Domectl, {"foo"}, 2, Stream::Err, "error: unknown command 'foo'; the commands are: info, status, goto,"},
    {Program::Domectl, {"version"}, 2, Stream::Err, "(the version: domectl --version)"},
    {Program::Domectl, {}, 2, Stream::Err, "error: a command is needed; the commands are: info,"},
    {Program::Domectl, {"link"}, 2, Stream::Err, "'link' works only in the shell"},
    {Program::Domectl, {"help", "nope"}, 2, Stream::Err, "unknown command 'nope'"},
    // Options: unknown, without their value, twice, in bad company.
    {Program::Domectl, {"--bogus", "status"}, 2, Stream::Err, "error: unknown option '--bogus'"},
    {Program::Sim, {"--bogus"}, 2, Stream::Err, "--bogus"},
    {Program::Domectl, {"status", "--bogus"}, 2, Stream::Err, "unknown option '--bogus' for status"},
    {Program::Domectl, {"--json=1", "status"}, 2, Stream::Err, "--json takes no value"},
    {Program::Domectl, {"goto", "10", "--timeout"}, 2, Stream::Err,
     "--timeout needs a value: SECONDS, a positive number of seconds"},
    {Program::Domectl, {"--timeout", "1", "--timeout", "2", "goto", "1"}, 2, Stream::Err, "--timeout is given twice"},
    {Program::Domectl, {"--sim-speed", "3", "info"}, 2, Stream::Err, "--sim-speed needs --sim"},
    {Program::Domectl, {"--sim", "--port", "/dev/ttyUSB0", "info"}, 2, Stream::Err, "do not go together"},
    {Program::Domectl, {"ports", "--store"}, 2, Stream::Err, "--store needs --probe"},
    {Program::Domectl, {"serve", "--no-discovery", "--discovery-port", "1"}, 2, Stream::Err, "do not go together"},
    // Numbers are plain decimals within a range said in plain numbers.
    {Program::Domectl, {"--timeout", "-1", "goto", "10"}, 2, Stream::Err,
     "error: --timeout must be a positive number of seconds, not '-1'"},
    {Program::Domectl, {"--timeout", "abc", "goto", "10"}, 2, Stream::Err, "--timeout must be a positive number of seconds"},
    {Program::Domectl, {"--timeout=1e3", "goto", "10"}, 2, Stream::Err, "--timeout must be a positive number of seconds"},
    {Program::Domectl, {"--sim", "--sim-speed", "-1", "info"}, 2, Stream::Err,
     "--sim-speed must be a positive number of degrees per second, not '-1'"},
    {Program::Sim, {"--speed", "-1"}, 2, Stream::Err, "--speed must be a positive number of degrees per second, not '-1'"},
    {Program::Sim, {"--speed", "1e2"}, 2, Stream::Err, "--speed must be a positive number of degrees per second"},
    {Program::Domectl, {"--sim", "--sim-ticks", "0", "info"}, 2, Stream::Err,
     "--sim-ticks must be a whole number from 1 to 65535, not '0'"},
    {Program::Sim, {"--encoder-ticks", "0"}, 2, Stream::Err, "--encoder-ticks must be a whole number from 1 to 65535"},
    {Program::Domectl, {"--sim", "--sim-firmware", "300", "info"}, 2, Stream::Err,
     "--sim-firmware must be a whole number from 0 to 255, not '300'"},
    {Program::Sim, {"--firmware", "300"}, 2, Stream::Err, "--firmware must be a whole number from 0 to 255, not '300'"},
    {Program::Domectl, {"--sim", "--sim-shutter", "-0.5", "info"}, 2, Stream::Err,
     "--sim-shutter must be a number of seconds, 0 or more"},
    {Program::Sim, {"--shutter-time", "-0.5"}, 2, Stream::Err, "--shutter-time must be a number of seconds, 0 or more"},
    {Program::Domectl, {"serve", "--discovery-port", "70000"}, 2, Stream::Err,
     "--discovery-port must be a whole number from 0 to 65535, not '70000'"},
    // serve's own checks of where it listens.
    {Program::Domectl, {"serve", "--listen", "127.0.0.1:65536"}, 2, Stream::Err,
     "error: --listen 127.0.0.1:65536: port 65536 is not a number from 0 to 65535"},
    {Program::Domectl, {"serve", "--listen", "[::1"}, 2, Stream::Err, "error: --listen [::1: unclosed '[' in [::1"},
    {Program::Domectl, {"serve", "--listen", "::1"}, 2, Stream::Err,
     "error: --listen ::1: an IPv6 address is written [ADDR]:PORT, not ::1"},
    {Program::Sim, {"--fault", "bogus:rate=1"}, 2, Stream::Err, "unknown fault kind"},
    // Azimuths: plain decimal degrees from 0 up to 360.
    {Program::Domectl, {"goto", "abc"}, 2, Stream::Err,
     "error: 'abc' is not an azimuth: AZ must be plain decimal degrees from 0 up to, not including, 360"},
    {Program::Domectl, {"goto", "0x10"}, 2, Stream::Err, "'0x10' is not an azimuth"},
    {Program::Domectl, {"goto", "1e2"}, 2, Stream::Err, "'1e2' is not an azimuth"},
    {Program::Domectl, {"goto", "inf"}, 2, Stream::Err, "'inf' is not an azimuth"},
    {Program::Domectl, {"sync", "nan"}, 2, Stream::Err, "'nan' is not an azimuth"},
    {Program::Domectl, {"goto", "360"}, 2, Stream::Err, "'360' is not an azimuth"},
    {Program::Domectl, {"goto", "-0.5"}, 2, Stream::Err, "'-0.5' is not an azimuth"},
    {Program::Domectl, {"goto", "10,5"}, 2, Stream::Err, "'10,5' is not an azimuth"},
    {Program::Domectl, {"goto"}, 2, Stream::Err, "goto takes one azimuth AZ"},
    {Program::Domectl, {"goto", "359.99"}, 0, Stream::Out, "goto: complete"},
    {Program::Domectl, {"sync", "0"}, 0, Stream::Out, "sync: dome synchronised to 0.00"},
    // The debounce times are the entries of the dialog's list.
    {Program::Domectl, {"debounce", "55"}, 2, Stream::Err,
     "error: 55 ms is not in the settings dialog's debounce list: 20 to 250 ms in steps of 10"},
    {Program::Domectl, {"debounce", "300"}, 2, Stream::Err, "300 ms is not in the settings dialog's debounce list"},
    {Program::Domectl, {"debounce", "10000"}, 2, Stream::Err, "10000 ms is not in the settings dialog's debounce list"},
    {Program::Domectl, {"debounce", "x"}, 2, Stream::Err, "'x' is not a debounce time"},
    // Other arguments.
    {Program::Domectl, {"configure"}, 2, Stream::Err, "configure needs NAME=VALUE"},
    {Program::Domectl, {"configure", "foo"}, 2, Stream::Err, "'foo' is not NAME=VALUE"},
    {Program::Domectl, {"status", "extra"}, 2, Stream::Err, "status takes no argument, not 'extra'"},
    {Program::Domectl, {"port", "a", "b"}, 2, Stream::Err, "port takes at most one argument"},
    // domectl's own options may also follow the command.
    {Program::Domectl, {"status", "--no-wait"}, 0, Stream::Out, "azimuth:"},
};

TEST_F(CommandLine, EachLineGivesItsExitCodeAndMessage) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(shown(c));
        // An earlier entry such as "goto 359.99" may have left a link in the log, and a usage
        // error that never loads the plug-in would not clear it.
        std::remove(calls.c_str());
        const e2e::Outcome o = run(c.program, c.args);
        EXPECT_EQ(o.rc, c.rc) << o.out << o.err;
        // Only the expected stream is searched, so the right words on the wrong stream fail. The
        // failure message shows both.
        const std::string& where = c.stream == Stream::Out ? o.out : o.err;
        EXPECT_NE(where.find(c.says), std::string::npos) << "out: " << o.out << "\nerr: " << o.err;
        if (c.rc == 2) {
            EXPECT_TRUE(o.out.empty()) << o.out;
            EXPECT_EQ(e2e::lines(o.err).size(), 1u) << "a usage error is one line: " << o.err;
            // Asked of domectl alone, since rotunda-sim is started without the plug-in and has no
            // call log.
            if (c.program == Program::Domectl) {
                EXPECT_FALSE(linked()) << "nothing is linked for a usage error";
            }
        }
        if (c.rc == 0 && c.stream == Stream::Out) {
            EXPECT_TRUE(o.err.empty()) << o.err;
        }
    }
}

// With --json every usage error is also one object on standard output,
// with the exit code and the same message as the error line.
TEST_F(CommandLine, WithJsonEveryUsageErrorIsAnErrorObject) {
    for (const Case& c : kCases) {
        if (c.program != Program::Domectl || c.rc != 2) continue;
        std::vector<std::string> args = c.args;
        // Works on a copy of the arguments and puts --json at the very front, where it is read as
        // a general option even if the entry has no command at all.
        args.insert(args.begin(), "--json");
        // For the entry "foo", shown() gives "domectl foo"; without its first seven characters the
        // trace reads "domectl --json ... foo".
        SCOPED_TRACE("domectl --json ..." + shown(c).substr(7));
        const e2e::Outcome o = run(Program::Domectl, args);
        EXPECT_EQ(o.rc, 2);
        const std::vector<std::string> out = e2e::lines(o.out);
        ASSERT_EQ(out.size(), 1u) << o.out;
        // With exceptions switched off, bad JSON comes back as a discarded value, so the next
        // check can show the offending line instead of ending the test with a parse error.
        const Json j = Json::parse(out[0], nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << out[0];
        EXPECT_EQ(j["ok"], false);
        ASSERT_TRUE(j.contains("command"));
        // The name may be null, as some of these lines, such as the empty one, contain no command
        // to report.
        EXPECT_TRUE(j["command"].is_string() || j["command"].is_null()) << j.dump();
        ASSERT_TRUE(j["error"].is_object()) << j.dump();
        EXPECT_EQ(j["error"]["code"], 2);
        // Has to stop the test on failure, because the cut in the next check counts on this
        // seven-character prefix.
        ASSERT_EQ(o.err.rfind("error: ", 0), 0u) << o.err;
        // Removes the prefix and the final newline, 7 + 1 = 8 characters. For "error: abc" with
        // its newline the size is 11, so 3 characters remain from position 7: "abc".
        EXPECT_EQ(j["error"]["message"], o.err.substr(7, o.err.size() - 8));
    }
}

// Every result, whatever the command, has the same shape: "command" and
// "ok" first, "target" a text, times in "elapsed", failures in "error".
TEST_F(CommandLine, JsonFieldsKeepOneNameAndTypeAcrossCommands) {
    // Covers commands that wait for a motion and, in the last entry, one that does not, so both
    // shapes of a result pass through the same checks.
    const std::vector<std::vector<std::string>> commands = {
        {"goto", "120"}, {"park"}, {"unpark"}, {"home"}, {"open"}, {"close"}, {"--no-wait", "goto", "30"}};
    for (const auto& args : commands) {
        std::vector<std::string> withJson = args;
        withJson.insert(withJson.begin(), "--json");
        SCOPED_TRACE(args.back());
        const e2e::Outcome o = run(Program::Domectl, withJson);
        ASSERT_EQ(o.rc, 0) << o.err;
        // The ordered variant keeps the keys as they were printed. The plain Json type sorts them
        // by name, which would make the check of the first key meaningless.
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(o.out);
        ASSERT_GE(j.size(), 2u);
        EXPECT_EQ(j.begin().key(), "command");
        // Reading a missing key of a non-const object yields null, so an absent "ok" fails this
        // type check too.
        EXPECT_TRUE(j["ok"].is_boolean());
        ASSERT_TRUE(j.contains("target")) << j.dump();
        EXPECT_TRUE(j["target"].is_string()) << j.dump();
        // A result that reports on completion must also give its time, under the one name
        // "elapsed" and not as "seconds".
        if (j.contains("complete")) {
            EXPECT_TRUE(j["elapsed"].is_number()) << j.dump();
            EXPECT_FALSE(j.contains("seconds"));
        }
    }
    // A plug-in that cannot be loaded is a failure object too.
    e2e::Setup broken;
    broken.argv = {DOMECTL_FILE, "--plugin", dir.file("none.so"), "--settings", settings, "--json", "status"};
    const e2e::Outcome noPlugin = e2e::run(broken, 30s);
    // 1 and not 2: the command line itself is correct, and the failure comes from carrying it out.
    EXPECT_EQ(noPlugin.rc, 1);
    const Json p = Json::parse(noPlugin.out);
    EXPECT_EQ(p["command"], "status");
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["error"]["code"], 1);
    EXPECT_TRUE(p["error"]["message"].is_string());

    // So is a server that cannot listen (192.0.2.1 is no address of this machine).
    const e2e::Outcome noListen = run(Program::Domectl, {"--json", "serve", "--listen", "192.0.2.1:0", "--no-discovery"});
    EXPECT_EQ(noListen.rc, 1) << noListen.err;
    // Even for the long-running serve command, a failure to start has to leave a single JSON line
    // and then end the program.
    const std::vector<std::string> lines = e2e::lines(noListen.out);
    ASSERT_EQ(lines.size(), 1u) << noListen.out;
    const Json l = Json::parse(lines[0], nullptr, false);
    EXPECT_EQ(l["command"], "serve");
    EXPECT_EQ(l["ok"], false);
    EXPECT_EQ(l["error"]["code"], 1);
    EXPECT_NE(l["error"]["message"].get<std::string>().find("cannot listen on 192.0.2.1"), std::string::npos) << l.dump();
    // The JSON object does not replace the readable message: standard error carries it as well.
    EXPECT_NE(noListen.err.find("serve: cannot listen on 192.0.2.1"), std::string::npos) << noListen.err;

    // From here on the plug-in fails the named operation, so the goto below is well formed and
    // fails only when the dome is told to move.
    e2e::writeFile(settings, "[FakeDome]\nLog = " + calls + "\nFailOp = dapiGotoAzEl\n");
    const e2e::Outcome failed = run(Program::Domectl, {"--json", "goto", "10"});
    EXPECT_EQ(failed.rc, 1);
    const Json f = Json::parse(failed.out);
    EXPECT_EQ(f["error"]["code"], 1);
    // Two separate numbers: "code" repeats the exit status of 1, while "result" holds the number
    // 206 that goes with the message.
    EXPECT_EQ(f["error"]["result"], 206);
    EXPECT_EQ(f["error"]["message"], "a controller command or status poll failed");
}

TEST_F(CommandLine, PipedShellExitsWithTheFirstFailure) {
    struct ShellCase {
        const char* failOp;
        const char* input;
        int rc;
    };
    // The exit code is that of the first failure, neither the last nor the highest. With
    // dapiGetAzEl failing, "status" gives 1 and the later usage error, worth 2, does not replace
    // it. In the second entry a 2 survives the status that succeeds after it. Input may also
    // simply end without quit.
    const ShellCase cases[] = {
        {"", "status\nquit\n", 0},
        {"", "goto abc\nstatus\nquit\n", 2},  // a usage error, then a command that works
        {"", "status\nbogus\nstatus\n", 2},
        {"", "help\nhelp goto\ngoto --help\nlink\nunlink\n# a comment\n\nquit\n", 0},
        {"", "serve\n", 2},                   // not a command of the shell
        {"", "--json status\n", 2},           // domectl's own options belong to the command line
        {"dapiGetAzEl", "status\ngoto abc\n", 1},
        {"dapiGetAzEl", "sync 10\nquit\nstatus\n", 0},  // nothing after quit
    };
    for (const ShellCase& c : cases) {
        SCOPED_TRACE(c.input);
        // Written anew for every case, so that a failing operation set for one case does not carry
        // over to the next.
        e2e::writeFile(settings, "[FakeDome]\nLog = " + calls + "\nSteps = 1\nFailOp = " + c.failOp + "\n");
        const e2e::Outcome o = run(Program::Domectl, {"shell"}, c.input);
        EXPECT_EQ(o.rc, c.rc) << o.out << o.err;
    }
}

// With no shutter control the driver does nothing for open and close: the
// command says so, and still succeeds as the driver does.
TEST_F(CommandLine, OpenAndCloseWithoutShutterControlSayThereIsNothingToDo) {
    e2e::writeFile(settings, "[FakeDome]\nLog = " + calls + "\n[RotundaII]\nShutterCtrl = 0\n");
    for (const char* command : {"open", "close"}) {
        SCOPED_TRACE(command);
        // Without this, the log lines of "open" would still be there when "close" is checked.
        std::remove(calls.c_str());
        e2e::Outcome o = run(Program::Domectl, {command});
        EXPECT_EQ(o.rc, 0) << o.err;
        // Compares the whole output, so an additional line such as a completion message would
        // fail.
        EXPECT_EQ(o.out, std::string(command) + ": no shutter control is configured: nothing to do\n");
        const std::string log = e2e::readFile(calls);
        // The driver is still called, dapiOpen or dapiClose depending on the command's first
        // letter: domectl reports that there is nothing to do but does not skip the operation.
        EXPECT_NE(log.find(std::string("dapi") + (command[0] == 'o' ? "Open" : "Close")), std::string::npos) << log;
        EXPECT_EQ(log.find("Complete"), std::string::npos) << "no wait for a motion that is not there";

        o = run(Program::Domectl, {"--json", command});
        const Json j = Json::parse(o.out);
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["nothingToDo"], true);
        EXPECT_EQ(j["message"], "no shutter control is configured: nothing to do");
    }
    // With the shutter controlled (or the setting unreadable, so that the
    // driver's default applies) open waits for its motion as before.
    for (const char* value : {"1", "banana"}) {
        SCOPED_TRACE(value);
        e2e::writeFile(settings, "[FakeDome]\nLog = " + calls + "\nSteps = 1\n[RotundaII]\nShutterCtrl = " +
                                     std::string(value) + "\n");
        const e2e::Outcome o = run(Program::Domectl, {"open"});
        // rfind with position 0 can match only at the very start, so this checks how the output
        // begins and leaves the rest open.
        EXPECT_EQ(o.out.rfind("open: complete", 0), 0u) << o.out;
    }
}

TEST_F(CommandLine, SettingsMarkWhatIsUnreadable) {
    // One key that is present but not a number, one that is valid, and, by omission, ParkAzimuth,
    // which the file does not contain. The checks below tell these three states apart.
    e2e::writeFile(settings, "[RotundaII]\nNbTicksPerRev = banana\nHomeAzimuth = 12.5\n");
    const e2e::Outcome o = run(Program::Domectl, {"--json", "settings"});
    ASSERT_EQ(o.rc, 0) << o.err;
    const Json j = Json::parse(o.out);
    EXPECT_EQ(j["unreadable"], Json::array({"NbTicksPerRev"}));
    EXPECT_EQ(j["settings"]["NbTicksPerRev"], "banana") << "the stored text is shown as it is";
    // A readable value appears as a JSON number, unlike the unreadable one, which stays a string.
    EXPECT_EQ(j["settings"]["HomeAzimuth"], 12.5);
    const Json defaults = j["defaults"];
    EXPECT_NE(std::find(defaults.begin(), defaults.end(), "ParkAzimuth"), defaults.end());
    // A key counts as a default only when the file lacks it. NbTicksPerRev is there, if
    // unreadable, so it belongs in "unreadable" and not in this list.
    EXPECT_EQ(std::find(defaults.begin(), defaults.end(), "NbTicksPerRev"), defaults.end());
}

// --trace shows the driver's log lines, timed, through the host's logger.
TEST_F(CommandLine, TraceShowsTheDriversLogLines) {
    e2e::writeFile(settings, "[FakeDome]\nLog = " + calls + "\nLogLine = hello from the driver\n");
    e2e::Outcome o = run(Program::Domectl, {"--trace", "status"});
    ASSERT_EQ(o.rc, 0) << o.err;
    const std::vector<std::string> err = e2e::lines(o.err);
    // Exactly one line: tracing may add the plug-in's log line to standard error but nothing else.
    ASSERT_EQ(err.size(), 1u) << o.err;
    // "2027-01-01T22:30:00.123Z driver: ..."
    ASSERT_GE(err[0].size(), 24u);
    // The date takes positions 0 to 9, so T stands at 10. The time of day fills 11 to 18, the
    // point is at 19, the milliseconds are at 20 to 22, and the fixed text begins with Z at 23.
    EXPECT_EQ(err[0][10], 'T');
    EXPECT_EQ(err[0][19], '.');
    EXPECT_EQ(err[0].substr(23), "Z driver: hello from the driver");
    // The settings still contain the log line, so the silence now is due to the missing option
    // alone.
    o = run(Program::Domectl, {"status"});
    EXPECT_TRUE(o.err.empty()) << "without --trace the log lines are not shown: " << o.err;
}

}  // namespace
