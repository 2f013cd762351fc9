// child_process.h - a program under test in a child process of its own,
// started with posix_spawn: its arguments, environment, standard input,
// standard output on a pipe or a pseudo-terminal, standard error on a pipe
// or in a file; its output read while it runs, with deadlines; its end.
//
// Whatever can fail is done before the child starts, in this process, and
// throws std::runtime_error with the system's reason: a test never runs
// against a child that was not set up as asked.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/pty_pair.h"

extern char** environ;

namespace rotunda::test {

struct ChildSetup {
    std::vector<std::string> argv;           // argv[0] is the program's path
    std::map<std::string, std::string> env;  // added to or replacing this process's environment
    // Standard input: these bytes, or /dev/null when nothing is given.
    std::optional<std::string> input;
    // Standard output on a pseudo-terminal that is the child's controlling
    // terminal (as a user's shell gives it), instead of a pipe. The line
    // passes bytes as written (no \n -> \r\n).
    bool terminal = false;
    // Standard error into this file instead of a pipe (readable while the
    // child runs).
    std::optional<std::string> stderrFile;
    // Runs the program as this user and group instead of the test's own
    // (only a test running as root can), through setpriv.
    std::optional<std::pair<uid_t, gid_t>> user;
};

struct ChildOutcome {
    int rc = -1;              // exit status; 128 + N when ended by signal N; -1 when it had to be killed
    bool hung = false;        // did not end before the deadline, and was killed
    bool signalled = false;   // ended by a signal
    std::string out, err;     // err: the pipe's text (empty when it went to a file)
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    explicit ChildProcess(const ChildSetup& setup) { start(setup); }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        closeFd(outFd_);
        closeFd(errFd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The child's process id until finish() has reaped it, then -1.
    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Reads the child's output until `ready` holds for standard output
    // (true), or the deadline passes or the output ends (false).
    bool waitFor(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds deadline) {
        const auto end = Clock::now() + deadline;
        while (!ready(out_)) {
            if (outFd_ < 0 && errFd_ < 0) return false;
            if (!pump(end)) return ready(out_);
        }
        return true;
    }

    // Reads the child's output until it has ended, then what is left of
    // it; kills the child when it has not ended by the deadline.
    ChildOutcome finish(std::chrono::milliseconds deadline) {
        ChildOutcome o;
        if (pid_ <= 0) return o;
        const auto end = Clock::now() + deadline;
        int status = 0;
        bool ended = false;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                ended = true;
                break;
            }
            if (Clock::now() >= end) break;
            // Keep reading meanwhile, so that the child never blocks on a
            // full pipe.
            if (outFd_ >= 0 || errFd_ >= 0) {
                pump(std::min(end, Clock::now() + std::chrono::milliseconds(50)));
            } else {
                ::usleep(10000);
            }
        }
        if (!ended) {
            o.hung = true;
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            o.rc = -1;
        } else if (WIFEXITED(status)) {
            o.rc = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            o.rc = 128 + WTERMSIG(status);
            o.signalled = true;
        }
        pid_ = -1;
        // What was still in the pipes.
        drainAll(outFd_, out_);
        drainAll(errFd_, err_);
        o.out = out_;
        o.err = err_;
        return o;
    }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // One poll of the outputs; false when the deadline has passed.
    bool pump(Clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        const int rc = ::poll(fds, 2, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) return true;
        if (rc <= 0) return rc == 0 ? Clock::now() < end : false;
        drain(fds[0], outFd_, out_);
        drain(fds[1], errFd_, err_);
        return true;
    }

    static void drain(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // A pty master reads EIO once the last slave descriptor is gone.
            closeFd(fd);
        }
    }

    static void drainAll(int& fd, std::string& into) {
        while (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            const std::size_t before = into.size();
            drain(p, fd, into);
            if (into.size() == before) break;
        }
        closeFd(fd);
    }

    [[noreturn]] static void fail(const std::string& what) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    void start(const ChildSetup& setup) {
        if (setup.argv.empty()) throw std::runtime_error("no program to start");
        std::vector<std::string> args;
        if (setup.user) {
            args = {"/usr/bin/setpriv", "--reuid=" + std::to_string(setup.user->first),
                    "--regid=" + std::to_string(setup.user->second), "--clear-groups", "--"};
        }
        args.insert(args.end(), setup.argv.begin(), setup.argv.end());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        struct Cleanup {
            posix_spawn_file_actions_t& a;
            posix_spawnattr_t& b;
            std::vector<int> fds;
            ~Cleanup() {
                posix_spawn_file_actions_destroy(&a);
                posix_spawnattr_destroy(&b);
                for (int fd : fds)
                    if (fd >= 0) ::close(fd);
            }
        } cleanup{actions, attr, {}};

        // Standard input: a file of the given bytes, unlinked at once.
        if (setup.input) {
            char inputName[] = "/tmp/rotunda-child-input-XXXXXX";
            const int inputFd = ::mkstemp(inputName);
            if (inputFd < 0) fail("cannot make the input file");
            cleanup.fds.push_back(inputFd);
            ::unlink(inputName);
            if (!setup.input->empty() && ::write(inputFd, setup.input->data(), setup.input->size()) !=
                                             static_cast<ssize_t>(setup.input->size()))
                fail("cannot write the input");
            ::lseek(inputFd, 0, SEEK_SET);
            posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }

        // Standard output.
        std::optional<PtyPair> pty;
        int outRead = -1;
        if (setup.terminal) {
            pty.emplace(PtyPair::Master::AsOpened);
            if (!pty->ok()) fail("no pseudo-terminal");
            const int slave = pty->openSlave();
            if (slave < 0) fail("cannot open the pseudo-terminal's slave");
            cleanup.fds.push_back(slave);
            termios tio{};
            ::tcgetattr(slave, &tio);
            tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written, no \n -> \r\n
            ::tcsetattr(slave, TCSANOW, &tio);
            // A new session whose leader opens the terminal: it becomes the
            // child's controlling terminal.
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, pty->slave().c_str(), O_RDWR, 0);
        } else {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe failed");
            outRead = p[0];
            cleanup.fds.push_back(p[1]);
            posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
        }

        // Standard error.
        int errRead = -1;
        if (setup.stderrFile) {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.stderrFile->c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        } else {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe failed");
            errRead = p[0];
            cleanup.fds.push_back(p[1]);
            posix_spawn_file_actions_adddup2(&actions, p[1], STDERR_FILENO);
        }

        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : setup.env) env[k] = v;
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (std::string& s : envText) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (std::string& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
        if (rc != 0) {
            pid_ = -1;
            if (outRead >= 0) ::close(outRead);
            if (errRead >= 0) ::close(errRead);
            errno = rc;
            fail("cannot start " + args[0]);
        }
        // The child holds its ends now; this process keeps only the reading
        // ones (the cleanup closes the rest).
        if (setup.terminal) {
            outFd_ = ::dup(pty->master());
            if (outFd_ >= 0) ::fcntl(outFd_, F_SETFD, FD_CLOEXEC);
        } else {
            outFd_ = outRead;
        }
        errFd_ = errRead;
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
};

// The lines of a text.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

}  // namespace rotunda::test
