// sim_process.cpp - start, readiness and stop of a rotunda-sim child.
#include "sim_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

// Spawns a child with both output streams on pipes, treats its first output line as the port path,
// and samples its CPU time and context switches from outside. A successful start leaves the pid
// and two read ends in the object, and the samplers and stop work from those. A pid of -1 means no
// child is held: the samplers then give NaN and stop returns an empty string. A failed start
// leaves that same state, so it needs no cleanup by the caller.
extern char** environ;

namespace rotunda::bench {

namespace {

// Takes the descriptor by reference and resets it to -1, so closing twice cannot hit a number the
// process has since reused.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads whatever is left in the pipe until end of file (`ended`) or the
// deadline.
std::string drain(int fd, std::chrono::steady_clock::time_point deadline, bool& ended) {
    std::string text;
    ended = false;
    char buffer[512];
    while (fd >= 0) {
        // Recomputed on every pass, so interrupted calls and partial output cannot stretch the
        // total wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error counts as the end too, since nothing more can be had from the pipe.
        if (n <= 0) {
            ended = true;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds readyWithin, std::string& error) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the spawned program; the dup2 copies on
    // its standard streams stay open. The parent must close its own write ends after the spawn, or
    // end of file would never arrive.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must stay unchanged until the spawn
    // returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
        pid_ = -1;
        error = "cannot start " + program + ": " + std::strerror(rc);
        closeFd(outFd_);
        closeFd(errFd_);
        return false;
    }

    // Readiness: the first line on standard output is the port path.
    const auto deadline = std::chrono::steady_clock::now() + readyWithin;
    std::string line;
    char c = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = program + " did not print its port within " + std::to_string(readyWithin.count()) + " ms";
            break;
        }
        pollfd p{outFd_, POLLIN, 0};
        const int prc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (prc < 0 && errno == EINTR) continue;
        if (prc <= 0) continue;
        // Reading one byte at a time stops exactly at the newline and leaves later output in the
        // pipe.
        const ssize_t n = ::read(outFd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = program + " ended before it served a port";
            break;
        }
        if (c == '\n') {
            portPath_ = line;
            return true;
        }
        line.push_back(c);
    }
    // Stopping first reaps the child and collects its standard error, which often explains the
    // failure, to append to the message.
    const std::string said = stop();
    if (!said.empty()) error += ": " + said;
    return false;
}

double SimProcess::cpuSeconds() const {
    clockid_t clock{};
    timespec t{};
    if (pid_ <= 0 || ::clock_getcpuclockid(pid_, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return NAN;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double SimProcess::wakeUps() const {
    if (pid_ <= 0) return NAN;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return NAN;
    double total = 0.0;
    bool any = false;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/status").c_str(), "r");
        if (!f) continue;
        char line[128];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long n = 0;
            // The format must match from the start of the line, so the nonvoluntary_ctxt_switches
            // line is not counted.
            if (std::sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1) {
                total += static_cast<double>(n);
                any = true;
            }
        }
        std::fclose(f);
    }
    ::closedir(dir);
    return any ? total : NAN;
}

std::string SimProcess::stop() {
    std::string said;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        bool ended = false;
        said = drain(errFd_, std::chrono::steady_clock::now() + std::chrono::seconds(5), ended);
        // The pipe reaches end of file when the child exits. One that is
        // still there after the grace period is killed.
        int status = 0;
        // WNOHANG gives 0 while the child still runs. If it reaps the child here, the wait below
        // fails with ECHILD and its loop ends.
        if (::waitpid(pid_, &status, WNOHANG) == 0 && !ended) ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A reaped pid may be reused by the system, so forgetting it keeps a second stop, such as
        // the destructor's, from signalling another process.
        pid_ = -1;
    }
    closeFd(outFd_);
    closeFd(errFd_);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return said;
}

}  // namespace rotunda::bench
