// The private folders of `domectl --sim`: named after their process, and
// removed by a later run once that process is gone, as after a kill -9.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "child.h"
#include "domectl/sim_folders.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid that no process has any more.
long deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// A folder as a simulator leaves it: its port link inside.
std::string simFolder(const std::string& root, const std::string& name, bool pastTime = false) {
    const std::string path = root + "/" + name;
    fs::create_directory(path);
    fs::create_symlink("/dev/pts/9999", path + "/dome");
    if (pastTime) {
        // Made an hour ago: a process that started since cannot have made it.
        const timeval hourAgo{::time(nullptr) - 3600, 0};
        const timeval times[2] = {hourAgo, hourAgo};
        ::utimes(path.c_str(), times);
    }
    return path;
}

TEST(SimFolders, ANewFolderIsNamedAfterItsProcess) {
    EXPECT_EQ(rotunda::domectl::simFolderPattern("/tmp"),
              "/tmp/domectl-sim-" + std::to_string(::getpid()) + "-XXXXXX");
}

TEST(SimFolders, OnlyTheFoldersOfProcessesThatAreGoneAreRemoved) {
    e2e::TempDir root;
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool pastTime;
        bool removed;
    };
    const Case cases[] = {
        {"domectl-sim-" + std::to_string(deadPid()) + "-aB3dE9", false, true},  // its process is gone
        {"domectl-sim-" + me + "-Xy12Zq", false, false},                          // this process runs
        {"domectl-sim-" + me + "-OldOne", true, true},  // this pid, but given again after the folder was made
        {"domectl-sim-Qw3Er5", false, false},           // no pid in the name: not known whose
        {"domectl-sim-1x-Qw3Er5", false, false},        // not a pid
        {"other-" + std::to_string(deadPid()) + "-aB3dE9", false, false},
    };
    for (const Case& c : cases) simFolder(root.path(), c.name, c.pastTime);
    // A folder with something the simulator never puts there stays.
    const std::string odd = simFolder(root.path(), "domectl-sim-" + std::to_string(deadPid()) + "-SubDir");
    fs::create_directory(odd + "/mine");
    // The target of a link is never touched.
    const std::string target = root.file("target");
    e2e::writeFile(target, "keep");
    const std::string linked = root.path() + "/domectl-sim-" + std::to_string(deadPid()) + "-Linked";
    fs::create_directory(linked);
    fs::create_symlink(target, linked + "/dome");

    const auto removed = rotunda::domectl::removeOrphanedSimFolders(root.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!fs::exists(root.path() + "/" + c.name), c.removed);
    }
    EXPECT_TRUE(fs::exists(odd + "/mine"));
    EXPECT_FALSE(fs::exists(linked));
    EXPECT_EQ(e2e::readFile(target), "keep");
    EXPECT_EQ(removed.size(), 3u);
}

// As a user meets it: a --sim run that was killed outright left its
// folder; the next --sim run removes it, and leaves its own behind no more.
TEST(SimFolders, AKilledRunsFolderGoesWithTheNextRun) {
    e2e::TempDir dir;
    const std::vector<std::string> base = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings",
                                           dir.file("settings.ini"), "--sim", "--sim-no-pacing", "--sim-ticks", "360",
                                           "--sim-speed", "5"};
    e2e::Setup slow;
    slow.argv = base;
    slow.argv.insert(slow.argv.end(), {"goto", "300"});
    slow.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}};
    std::string left;
    {
        e2e::Child c(slow);
        // The run is under way once its folder is there.
        const auto end = e2e::Clock::now() + 20s;
        while (left.empty() && e2e::Clock::now() < end) {
            for (const auto& e : fs::directory_iterator(dir.path())) {
                if (e.path().filename().string().rfind("domectl-sim-", 0) == 0) left = e.path().string();
            }
            if (left.empty()) ::usleep(10000);
        }
        ASSERT_FALSE(left.empty());
        c.signal(SIGKILL);
        c.finish(10s);
    }
    ASSERT_TRUE(fs::exists(left)) << "a killed run cannot tidy up";

    e2e::Setup next;
    next.argv = base;
    next.argv.push_back("status");
    next.env = slow.env;
    const e2e::Outcome o = e2e::run(next, 30s);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_FALSE(fs::exists(left));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("domectl-sim-", 0), 0u) << e.path();
}

}  // namespace
