// The shell on a terminal, keys as a user presses them: Tab completes a
// command, Ctrl-C at an idle prompt gives a fresh prompt and runs nothing,
// Up brings back the last command, and the history outlives the run. And
// the live line of a motion on a terminal.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.h"

namespace {

using namespace std::chrono_literals;

class Terminal {
public:
    // A terminal of `columns` columns (its window size, as TIOCGWINSZ reads it).
    Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env, unsigned short columns = 100) {
        std::vector<std::string> a = args, e = env;
        std::vector<char*> argv, envp;
        for (std::string& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : e) envp.push_back(s.data());
        envp.push_back(nullptr);
        winsize size{24, columns, 0, 0};
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // Reads until the screen so far holds `text` `times` times.
    bool waitFor(const std::string& text, int times = 1, std::chrono::milliseconds deadline = 15s) {
        const auto end = e2e::Clock::now() + deadline;
        while (count(text) < times) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - e2e::Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char b[4096];
            const ssize_t n = ::read(master_, b, sizeof b);
            if (n <= 0) return count(text) >= times;
            screen_.append(b, static_cast<std::size_t>(n));
        }
        return true;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + 1)) ++n;
        return n;
    }
    // Waits (bounded) for the program to end; -1 when it had to be killed.
    int exitCode() {
        const auto end = e2e::Clock::now() + 15s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (e2e::Clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            waitFor("\x01never", 1, 50ms);  // keeps reading what it writes
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& screen() const { return screen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

TEST(ShellOnATerminal, EditsCompletesInterruptsAndRemembers) {
    e2e::TempDir dir;
    const std::string calls = dir.file("calls.log");
    e2e::writeFile(dir.file("settings.ini"), "[FakeDome]\nLog = " + calls + "\nSteps = 1\n");
    const std::vector<std::string> args = {DOMECTL_FILE, "--plugin", ROTUNDA_FAKE_PLUGIN_FILE, "--settings",
                                           dir.file("settings.ini"), "shell"};
    const std::vector<std::string> env = {"TERM=xterm", "HOME=" + dir.path(), "XDG_STATE_HOME=" + dir.file("state"),
                                          "PATH=/usr/bin:/bin"};
    const auto statusRuns = [&] {
        int n = 0;
        for (const std::string& l : e2e::lines(e2e::readFile(calls))) n += l == "dapiGetAzEl";
        return n;
    };
    {
        Terminal t(args, env);
        ASSERT_TRUE(t.waitFor("domectl> ")) << t.screen();
        // Tab completes the one command that begins so.
        t.type("stat\t\r");
        ASSERT_TRUE(t.waitFor("at home:")) << t.screen();
        ASSERT_TRUE(t.waitFor("domectl> ", 2)) << t.screen();
        EXPECT_EQ(statusRuns(), 1);
        // Ctrl-C with a half-typed line: a fresh prompt, nothing runs.
        t.type("bogus");
        ASSERT_TRUE(t.waitFor("bogus"));
        t.type("\x03");
        ASSERT_TRUE(t.waitFor("domectl> ", 3)) << t.screen();
        EXPECT_EQ(t.screen().find("unknown command"), std::string::npos) << t.screen();
        // Ctrl-C twice more does not end the shell.
        t.type("\x03");
        ASSERT_TRUE(t.waitFor("domectl> ", 4)) << t.screen();
        t.type("\x03");
        ASSERT_TRUE(t.waitFor("domectl> ", 5)) << t.screen();
        // Up brings the last command back.
        t.type("\x1b[A\r");
        ASSERT_TRUE(t.waitFor("at home:", 2)) << t.screen();
        ASSERT_TRUE(t.waitFor("domectl> ", 6)) << t.screen();
        EXPECT_EQ(statusRuns(), 2);
        t.type("quit\r");
        EXPECT_EQ(t.exitCode(), 0) << t.screen();
    }
    const std::string history = e2e::readFile(dir.file("state/rotunda/domectl-history"));
    EXPECT_NE(history.find("status"), std::string::npos) << history;
    // The next shell starts with it: Up at once gives the last command.
    {
        Terminal t(args, env);
        ASSERT_TRUE(t.waitFor("domectl> ")) << t.screen();
        t.type("\x1b[A\r");
        ASSERT_TRUE(t.waitFor("at home:")) << t.screen();
        ASSERT_TRUE(t.waitFor("domectl> ", 2)) << t.screen();
        t.type("\x04");  // Ctrl-D leaves as quit does
        EXPECT_EQ(t.exitCode(), 0) << t.screen();
    }
    EXPECT_EQ(statusRuns(), 3);
}

// The live line a motion shows on a terminal, with the real plug-in and the
// embedded simulator: the shutter's own state while it opens or closes
// (never an azimuth target), the azimuth and target while the dome turns,
// and, with no shutter control, that there was nothing to do.
TEST(MotionOnATerminal, TheLiveLineShowsWhatMoves) {
    e2e::TempDir dir;
    const std::string settings = dir.file("settings.ini");
    const std::vector<std::string> env = {"TERM=xterm", "HOME=" + dir.path(), "TMPDIR=" + dir.path(),
                                          "PATH=/usr/bin:/bin"};
    auto run = [&](const std::string& ini, const std::vector<std::string>& command) {
        e2e::writeFile(settings, ini);
        std::vector<std::string> args = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings,
                                         "--sim", "--sim-no-pacing", "--sim-shutter", "1", "--sim-speed", "90"};
        args.insert(args.end(), command.begin(), command.end());
        Terminal t(args, env);
        EXPECT_EQ(t.exitCode(), 0) << t.screen();  // reads all it writes meanwhile
        return t.screen();
    };
    struct Case {
        const char* ini;
        std::vector<std::string> command;
        std::vector<std::string> shows;
        std::vector<std::string> never;
    };
    const Case cases[] = {
        {"[RotundaII]\n", {"open"}, {"\ropen: shutter opening, ", "open: complete"},
         {"target", "azimuth 0.00, ", "status 1"}},
        {"[RotundaII]\n", {"close"}, {"close: complete"}, {"target"}},
        {"[RotundaII]\n", {"goto", "90"}, {"\rgoto: azimuth ", ", target 90.00, ", "goto: complete, azimuth 90.00"}, {}},
        {"[RotundaII]\nShutterCtrl = 0\n", {"open"}, {"open: no shutter control is configured: nothing to do"},
         {"complete", " s\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini + c.command.front());
        const std::string screen = run(c.ini, c.command);
        for (const std::string& part : c.shows) EXPECT_NE(screen.find(part), std::string::npos) << part << " in " << screen;
        for (const std::string& part : c.never) EXPECT_EQ(screen.find(part), std::string::npos) << part << " in " << screen;
    }
}

// On a terminal narrower than the live line, the line is cut to the width:
// it never wraps into a stack of lines, however narrow the terminal.
TEST(MotionOnATerminal, TheLiveLineIsCutToANarrowTerminal) {
    e2e::TempDir dir;
    const std::vector<std::string> env = {"TERM=xterm", "HOME=" + dir.path(), "TMPDIR=" + dir.path(),
                                          "PATH=/usr/bin:/bin"};
    for (const unsigned short columns : {30, 12}) {
        SCOPED_TRACE(columns);
        e2e::writeFile(dir.file("settings.ini"), "[RotundaII]\n");
        Terminal t({DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", dir.file("settings.ini"), "--sim",
                    "--sim-no-pacing", "--sim-speed", "60", "goto", "270"},
                   env, columns);
        EXPECT_EQ(t.exitCode(), 0) << t.screen();
        // Each live line: from a carriage return to the clearing of the
        // line's rest.
        const std::string& screen = t.screen();
        int live = 0;
        std::size_t longest = 0;
        for (std::size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
            const std::size_t end = screen.find("\x1b[K", at);
            if (end == std::string::npos) break;
            const std::string line = screen.substr(at + 1, end - at - 1);
            if (line.rfind("goto", 0) != 0) continue;
            ++live;
            longest = std::max(longest, line.size());
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
        EXPECT_GT(live, 2) << screen;
        // One column is left free, so the cursor never wraps.
        EXPECT_EQ(longest, columns - 1u) << screen;
        EXPECT_NE(screen.find("goto: complete, azimuth 270.00"), std::string::npos) << screen;
    }
}

// status --watch redraws its screen in place (the cursor goes back up over
// the screen before), and Ctrl-C ends it.
TEST(StatusOnATerminal, WatchRedrawsInPlaceUntilCtrlC) {
    e2e::TempDir dir;
    const std::vector<std::string> env = {"TERM=xterm", "HOME=" + dir.path(), "TMPDIR=" + dir.path(),
                                          "PATH=/usr/bin:/bin"};
    e2e::writeFile(dir.file("settings.ini"), "[RotundaII]\n");
    Terminal t({DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", dir.file("settings.ini"), "--sim",
                "--sim-no-pacing", "status", "--watch"},
               env);
    ASSERT_TRUE(t.waitFor("status at ", 2)) << t.screen();
    ASSERT_TRUE(t.waitFor("at home:", 2)) << t.screen();
    // Back up over the six lines of the screen before, and cleared.
    EXPECT_NE(t.screen().find("\r\x1b[6A\x1b[J"), std::string::npos) << t.screen();
    t.type("\x03");
    EXPECT_EQ(t.exitCode(), 0) << t.screen();
}

}  // namespace
