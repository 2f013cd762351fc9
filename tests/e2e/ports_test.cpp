// `domectl ports --probe` over a folder of links, as udev's /dev/serial
// would hold them: one to a simulated controller, one to a pseudo-terminal
// nobody answers on, and one to a port another program has open. The
// probe must find the controller, report the silent one, and never send a
// byte to the port in use.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "support/pty_pair.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pseudo-terminal whose master the test holds: what the far end sees.
class Pty {
public:
    Pty() : pty_(rotunda::test::PtyPair::Master::AsOpened) {
        if (!pty_.ok()) throw std::runtime_error("no pty");
        // Hold the slave open once, so that the line exists while nobody uses it.
        hold_ = pty_.openSlave();
    }
    ~Pty() {
        if (hold_ >= 0) ::close(hold_);
    }
    const std::string& slave() const { return pty_.slave(); }
    // What arrived on the line so far.
    std::string received() { return pty_.receive(4096, std::chrono::milliseconds(0)); }

private:
    rotunda::test::PtyPair pty_;
    int hold_ = -1;
};

// Another program with the port open: `sleep` with the port as its input.
class PortUser {
public:
    explicit PortUser(const std::string& port) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, port.c_str(), O_RDWR | O_NOCTTY, 0);
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
        if (::posix_spawn(&pid_, "/bin/sleep", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // It holds the port once its descriptor shows in /proc.
        const auto end = e2e::Clock::now() + 5s;
        while (pid_ > 0 && e2e::Clock::now() < end) {
            std::error_code ec;
            const fs::path to = fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/0", ec);
            if (!ec && to == port) break;
            ::usleep(10000);
        }
    }
    ~PortUser() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// rotunda-sim serving the link `link`.
class Simulator {
public:
    explicit Simulator(const std::string& link, const std::string& firmware = "5") : child_(setup(link, firmware)) {
        if (!child_.waitFor([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
            throw std::runtime_error("rotunda-sim did not start: " + child_.err());
    }

private:
    static e2e::Setup setup(const std::string& link, const std::string& firmware) {
        e2e::Setup s;
        s.argv = {ROTUNDA_SIM_FILE, "--link", link, "--no-pacing", "--firmware", firmware};
        return s;
    }
    e2e::Child child_;
};

class PortsCommand : public ::testing::Test {
protected:
    e2e::TempDir dir;
    std::string folder = dir.file("serial");
    std::string settings = dir.file("settings.ini");

    void SetUp() override { fs::create_directories(folder); }

    e2e::Outcome domectl(const std::vector<std::string>& args) {
        e2e::Setup s;
        s.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", settings};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}};
        const e2e::Outcome o = e2e::run(s, 60s);
        EXPECT_FALSE(o.hung) << o.out << o.err;
        return o;
    }

    static const Json* port(const Json& result, const std::string& name) {
        for (const Json& p : result["ports"]) {
            if (p["name"] == name) return &p;
        }
        return nullptr;
    }
};

TEST_F(PortsCommand, TheProbeFindsTheControllerAndLeavesThePortInUseAlone) {
    Simulator sim(folder + "/controller");
    Pty silent, busy;
    fs::create_symlink(silent.slave(), folder + "/silent");
    fs::create_symlink(busy.slave(), folder + "/busy");
    PortUser user(busy.slave());
    ASSERT_GT(user.pid(), 0);

    // Without a probe nothing is sent; the one in use is marked.
    const e2e::Outcome listed = domectl({"ports", "--dir", folder});
    ASSERT_EQ(listed.rc, 0) << listed.err;
    EXPECT_NE(listed.out.find(folder + "/busy  [in use]"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("in use:  by pid " + std::to_string(user.pid()) + " (sleep)"), std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find(folder + "/controller  [in use]"), std::string::npos)
        << "the simulator provides its pty, it does not use it: " << listed.out;
    EXPECT_EQ(silent.received(), "");

    const e2e::Outcome o = domectl({"--json", "ports", "--dir", folder, "--probe", "--probe-ms", "1000"});
    ASSERT_EQ(o.rc, 0) << o.err;
    // It says what it is about to do before it does it.
    EXPECT_EQ(o.err.rfind("probing: the controller's init request (01 02 0A F4, 19200 baud) goes to every port", 0),
              0u)
        << o.err;
    const Json j = Json::parse(o.out);
    ASSERT_EQ(j["ports"].size(), 3u) << j.dump(2);

    const Json* controller = port(j, folder + "/controller");
    ASSERT_TRUE(controller);
    EXPECT_EQ((*controller)["inUse"], false);
    EXPECT_EQ((*controller)["probe"]["result"], "controller");
    EXPECT_EQ((*controller)["probe"]["firmware"], "2.5");

    const Json* quiet = port(j, folder + "/silent");
    ASSERT_TRUE(quiet);
    EXPECT_EQ((*quiet)["probe"]["result"], "silent");
    EXPECT_EQ((*quiet)["probe"]["detail"], "no answer within 1000 ms");
    EXPECT_EQ(silent.received(), std::string("\x01\x02\x0A\xF4", 4)) << "exactly the init request";

    const Json* used = port(j, folder + "/busy");
    ASSERT_TRUE(used);
    EXPECT_EQ((*used)["inUse"], true);
    EXPECT_EQ((*used)["inUseBy"], "pid " + std::to_string(user.pid()) + " (sleep)");
    EXPECT_EQ((*used)["probe"]["result"], "in use");
    EXPECT_EQ(busy.received(), "") << "nothing is ever sent to a port in use";

    // --store takes the one that answered, by the name it was found under.
    const e2e::Outcome stored = domectl({"ports", "--dir", folder, "--probe", "--probe-ms", "1000", "--store"});
    ASSERT_EQ(stored.rc, 0) << stored.err;
    EXPECT_NE(stored.out.find("stored: " + folder + "/controller\n"), std::string::npos) << stored.out;
    EXPECT_NE(e2e::readFile(settings).find("PortName = " + folder + "/controller\n"), std::string::npos);
    EXPECT_EQ(busy.received(), "");
    // The listing marks the stored port from now on.
    EXPECT_NE(domectl({"ports", "--dir", folder}).out.find(folder + "/controller  [stored]"), std::string::npos);
}

TEST_F(PortsCommand, StoreIsRefusedUnlessExactlyOnePortAnswered) {
    e2e::writeFile(settings, "[RotundaII]\nPortName = /dev/ttyUSB9\n");
    Pty silent;
    fs::create_symlink(silent.slave(), folder + "/silent");
    e2e::Outcome o = domectl({"ports", "--dir", folder, "--probe", "--probe-ms", "1000", "--store"});
    EXPECT_EQ(o.rc, 1);
    EXPECT_NE(o.err.find("error: no port answered as this controller does: nothing stored"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("stored port: /dev/ttyUSB9 (not among these)"), std::string::npos) << o.out;

    Simulator one(folder + "/one"), two(folder + "/two", "4");
    o = domectl({"--json", "ports", "--dir", folder, "--probe", "--probe-ms", "1000", "--store"});
    EXPECT_EQ(o.rc, 1);
    const Json j = Json::parse(o.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["code"], 1);
    EXPECT_EQ(j["error"]["message"], "2 ports answered as this controller does (" + folder + "/one, " + folder +
                                         "/two): nothing stored; store one with domectl port DEVICE");
    EXPECT_EQ(port(j, folder + "/two")->at("probe")["firmware"], "2.4");
    EXPECT_NE(e2e::readFile(settings).find("PortName = /dev/ttyUSB9\n"), std::string::npos) << "left as it was";
}

}  // namespace
