// domectl beside a running `domectl serve --sim`: the commands go through
// the server's API and say so, the dialog's commands refuse with the setup
// page's address, a second serve on the same settings refuses naming the
// first one's pid; and serve's log of the clients' commands.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "domectl/server_file.h"
#include "support/serve_process.h"

namespace servetest {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kServeArgs = {"--listen", "127.0.0.1:0", "--no-discovery"};

struct CliRun {
    int rc = -1;
    std::string out, err;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A domectl command on `settings`, without a simulator of its own.
CliRun domectl(const std::string& settings, const std::string& tmp, const std::vector<std::string>& args) {
    rotunda::test::ChildSetup setup;
    setup.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    std::filesystem::create_directories(tmp);
    setup.env["TMPDIR"] = tmp;
    rotunda::test::ChildProcess child(setup);
    const rotunda::test::ChildOutcome o = child.finish(60s);
    return {o.rc, o.out, o.err};
}

Json lastJson(const std::string& out) {
    const std::size_t end = out.find_last_not_of('\n');
    const std::size_t start = out.rfind('\n', end);
    return Json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1), nullptr, false);
}

class BesideServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        where = "127.0.0.1:" + std::to_string(serve.port);
    }
    CliRun run(const std::vector<std::string>& args) { return domectl(serve.settings, serve.dir.path() + "/cli", args); }

    // A slow dome, so that a motion can be stopped on its way.
    ServeProcess serve{fastSim(30.0), kServeArgs};
    std::string where;
};

TEST_F(BesideServer, TheServerFileNamesItsUrlAndPidWhileItRuns) {
    const auto record = rotunda::domectl::readServerFile(rotunda::domectl::serverFilePath(serve.settings));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, serve.pid());
    EXPECT_EQ(record->url, "http://" + where);
    EXPECT_TRUE(has(serve.notice, "Serving the dome on http://" + where));
    EXPECT_EQ(serve.stop().code, 0);
    EXPECT_FALSE(std::filesystem::exists(rotunda::domectl::serverFilePath(serve.settings)));
}

TEST_F(BesideServer, CommandsGoThroughTheServerAndSaySo) {
    // Not linked yet: the state is not known, and status says why.
    CliRun r = run({"--json", "status"});
    EXPECT_EQ(r.rc, 1) << r.err;
    Json j = lastJson(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["server"], "http://" + where);
    EXPECT_TRUE(has(r.err, "not linked")) << r.err;

    // A motion links the server's controller, waits and reports as a
    // direct one does.
    r = run({"goto", "40"});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "goto: complete, azimuth 40.00 after ")) << r.out;
    EXPECT_TRUE(has(r.out, "(via the server at " + where + ")")) << r.out;

    r = run({"--json", "status"});
    ASSERT_EQ(r.rc, 0) << r.err;
    j = lastJson(r.out);
    EXPECT_EQ(j["command"], "status");
    EXPECT_NEAR(j["azimuth"].get<double>(), 40.0, 0.5);
    EXPECT_EQ(j["moving"], false);
    EXPECT_EQ(j["shutter"], "closed");
    EXPECT_EQ(j["parked"], false);
    EXPECT_EQ(j["following"], false);
    EXPECT_EQ(j["server"], "http://" + where);

    r = run({"--json", "open"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(lastJson(r.out)["complete"], true);
    EXPECT_EQ(lastJson(run({"--json", "status"}).out)["shutter"], "open");

    r = run({"--json", "sync", "100"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NEAR(lastJson(r.out)["azimuth"].get<double>(), 100.0, 0.5);

    // --server names one explicitly, from settings that know of none.
    const std::string other = serve.dir.file("other.ini");
    r = domectl(other, serve.dir.path() + "/cli", {"--server", "http://" + where, "--json", "goto", "120"});
    ASSERT_EQ(r.rc, 0) << r.err;
    j = lastJson(r.out);
    EXPECT_EQ(j["complete"], true);
    EXPECT_NEAR(j["azimuth"].get<double>(), 120.0, 0.5);
    EXPECT_EQ(j["server"], "http://" + where);
    EXPECT_FALSE(std::filesystem::exists(other)) << "nothing of the driver's was loaded for it";
}

// A motion cut short (--timeout here, Ctrl-C alike) is stopped through the
// server, and the error says what the server saw after the abort; abort
// itself goes through too.
TEST_F(BesideServer, AMotionCutShortIsAbortedThroughTheServer) {
    ASSERT_EQ(run({"goto", "10"}).rc, 0);
    CliRun r = run({"--json", "--timeout", "0.5", "goto", "150"});
    EXPECT_EQ(r.rc, 3) << r.out << r.err;
    const Json j = lastJson(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["stop"]["stopped"], true) << j.dump();
    EXPECT_TRUE(has(r.err, "goto timed out after 0.5 s; abort sent, the dome stopped at ")) << r.err;
    const double stoppedAt = j["error"]["stop"]["azimuth"].get<double>();
    EXPECT_GT(stoppedAt, 10.5);
    EXPECT_LT(stoppedAt, 149.5);
    // At rest where it stopped.
    EXPECT_NEAR(lastJson(run({"--json", "status"}).out)["azimuth"].get<double>(), stoppedAt, 0.6);

    // Started without waiting, then aborted: not where it was sent.
    ASSERT_EQ(run({"--no-wait", "goto", "170"}).rc, 0);
    r = run({"abort"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "abort: done (via the server at " + where + ")\n");
    const Json s = lastJson(run({"--json", "status"}).out);
    EXPECT_EQ(s["moving"], false);
    EXPECT_LT(s["azimuth"].get<double>(), 169.0);
}

// The commands that need the driver's dialog or a link of their own say how
// instead, and send nothing.
TEST_F(BesideServer, TheDialogsCommandsReferToTheSetupPage) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"configure", "home-position=10"}, "configure needs the driver's settings dialog, which the server holds"},
        {{"calibrate"}, "calibrate needs the driver's settings dialog"},
        {{"debounce", "50"}, "debounce needs the driver's settings dialog"},
        {{"info"}, "info needs a link of its own to the controller"},
        {{"follow", "scope.local:11111"}, "it follows the telescope stored in its settings"},
    };
    const std::string before = readFile(serve.settings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CliRun r = run(c.args);
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_TRUE(has(r.err, "domectl serve (pid " + std::to_string(serve.pid()) + ") holds the controller's port"))
            << r.err;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        if (c.args.front() != "info" && c.args.front() != "follow") {
            EXPECT_TRUE(has(r.err, "setup page at http://" + where + "/setup")) << r.err;
        }
    }
    EXPECT_EQ(readFile(serve.settings), before);
}

TEST_F(BesideServer, ASecondServeOnTheSameSettingsRefusesNamingTheFirst) {
    ServeProcess second{fastSim(), kServeArgs};
    second.settings = serve.settings;
    EXPECT_FALSE(second.start());
    const ServeProcess::Exit e = second.finish();
    EXPECT_EQ(e.code, 1) << e.err;
    EXPECT_TRUE(has(e.err, "another domectl serve (pid " + std::to_string(serve.pid()) + ") serves the settings " +
                               serve.settings))
        << e.err;
    // The first one is untouched.
    const auto record = rotunda::domectl::readServerFile(rotunda::domectl::serverFilePath(serve.settings));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, serve.pid());
}

// A server killed outright leaves its file; its pid is gone, so it counts
// for nothing: the next serve starts, and commands link directly again.
TEST(ServerFile, OfAServerThatIsGoneCountsForNothing) {
    ServeProcess first{fastSim(), kServeArgs};
    ASSERT_TRUE(first.start()) << first.stderrText();
    const std::string file = rotunda::domectl::serverFilePath(first.settings);
    first.stop(SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(rotunda::domectl::runningServer(first.settings));

    std::vector<std::string> status = fastSim();
    status.push_back("status");
    const CliRun r = domectl(first.settings, first.dir.path() + "/cli", status);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(has(r.out, "via the server")) << r.out;

    ServeProcess next{fastSim(), kServeArgs};
    next.settings = first.settings;
    ASSERT_TRUE(next.start()) << next.stderrText();
    EXPECT_EQ(rotunda::domectl::readServerFile(file)->pid, next.pid());
}

// Every client's command is one line of serve's log: what it asked, who
// asked (address and ClientID), how it ended and how long it took. The
// level decides which lines are written; debug adds the reads.
TEST(ServeLog, EachClientCommandIsOneLine) {
    struct Request {
        const char* method;
        const char* member;
        const char* form;
    };
    const Request requests[] = {
        {"PUT", "connected", "Connected=true&ClientID=5&ClientTransactionID=1"},
        {"GET", "azimuth", "ClientID=5"},
        {"PUT", "slewtoazimuth", "Azimuth=abc&ClientID=6"},
        {"PUT", "slewtoazimuth", "Azimuth=400&ClientID=6"},
        {"PUT", "abortslew", "ClientID=7"},
    };
    struct Line {
        const char* text;
        bool debug, info, warning, error;  // written at these levels
    };
    const Line lines[] = {
        {"info [command] PUT connected Connected=true [client 127.0.0.1 (ClientID 5); connected; ok; ", true, true,
         false, false},
        {"info [command] GET azimuth [client 127.0.0.1 (ClientID 5); azimuth; ok; ", true, false, false, false},
        {"warning [command] PUT slewtoazimuth Azimuth=abc [client 127.0.0.1 (ClientID 6); slewtoazimuth; HTTP 400: "
         "parameter Azimuth=abc is not a number; ",
         true, true, true, false},
        {"warning [command] PUT slewtoazimuth Azimuth=400 [client 127.0.0.1 (ClientID 6); slewtoazimuth; error 0x401: ",
         true, true, true, false},
        {"info [command] PUT abortslew [client 127.0.0.1 (ClientID 7); abortslew; ok; ", true, true, false, false},
    };
    for (const char* level : {"debug", "info", "warning", "error"}) {
        SCOPED_TRACE(level);
        std::vector<std::string> args = kServeArgs;
        args.insert(args.end(), {"--log-level", level});
        ServeProcess serve(fastSim(), args);
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        Client client = serve.client();
        for (const Request& q : requests) {
            if (std::string(q.method) == "GET") {
                client.get(q.member, q.form);
            } else {
                client.put(q.member, q.form);
            }
        }
        const ServeProcess::Exit e = serve.stop();
        ASSERT_EQ(e.code, 0) << e.err;
        for (const Line& l : lines) {
            const bool shown = std::string(level) == "debug"     ? l.debug
                               : std::string(level) == "info"    ? l.info
                               : std::string(level) == "warning" ? l.warning
                                                                 : l.error;
            EXPECT_EQ(has(e.err, l.text), shown) << l.text << " in\n" << e.err;
        }
        // One line each, dated.
        for (const std::string& line : rotunda::test::lines(e.err)) {
            if (has(line, "[command]")) {
                EXPECT_EQ(line.rfind("serve: 20", 0), 0u) << line;
                EXPECT_TRUE(has(line, " ms]")) << line;
            }
        }
    }
}

// In the journal's form each line begins with its priority and leaves the
// time to the journal.
TEST(ServeLog, TheJournalsFormCarriesThePriority) {
    std::vector<std::string> args = kServeArgs;
    args.insert(args.end(), {"--log-format", "journal"});
    ServeProcess serve(fastSim(), args);
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client client = serve.client();
    client.put("connected", "Connected=true&ClientID=5");
    client.put("slewtoazimuth", "Azimuth=400&ClientID=5");
    const ServeProcess::Exit e = serve.stop();
    EXPECT_TRUE(has(e.err, "\n<6>[command] PUT connected Connected=true [client 127.0.0.1 (ClientID 5);")) << e.err;
    EXPECT_TRUE(has(e.err, "\n<4>[command] PUT slewtoazimuth Azimuth=400 [")) << e.err;
    EXPECT_FALSE(has(e.err, "serve: 20")) << e.err;
}

}  // namespace
}  // namespace servetest
