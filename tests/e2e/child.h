// child.h - runs the built programs as child processes: standard input
// from a file, standard output and error read through pipes (or standard
// output on a pseudo-terminal, as on a user's terminal), every wait bounded
// by a deadline so that a hung program fails its test instead of the run.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// A folder of the test's own, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "rotunda-e2e-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct Outcome {
    int rc = -1;          // exit status; 128 + N when killed by signal N; -1 when it had to be killed
    bool hung = false;    // did not end before the deadline
    std::string out, err;
};

struct Setup {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to or replacing the test's environment
    std::string input;                        // standard input
    bool terminal = false;                    // standard output on a pseudo-terminal
    // Runs the program as this user and group instead of the test's own
    // (only a test running as root can).
    std::optional<std::pair<uid_t, gid_t>> user;
};

class Child {
public:
    explicit Child(const Setup& setup) { start(setup); }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        closeFd(outFd_);
        closeFd(errFd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Reads the child's output until `ready` holds for standard output (true)
    // or the deadline passes or the output ends (false).
    bool waitFor(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds deadline) {
        const auto end = Clock::now() + deadline;
        while (!ready(out_)) {
            if (outFd_ < 0 && errFd_ < 0) return false;
            if (!pump(end)) return ready(out_);
        }
        return true;
    }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Reads everything until the child closes its output and has ended;
    // kills it if that takes longer than the deadline.
    Outcome finish(std::chrono::milliseconds deadline) {
        const auto end = Clock::now() + deadline;
        Outcome o;
        while (outFd_ >= 0 || errFd_ >= 0) {
            if (!pump(end)) {
                o.hung = true;
                ::kill(pid_, SIGKILL);
                break;
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (o.hung) {
            o.rc = -1;
        } else if (WIFEXITED(status)) {
            o.rc = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            o.rc = 128 + WTERMSIG(status);
        }
        closeFd(outFd_);
        closeFd(errFd_);
        o.out = out_;
        o.err = err_;
        return o;
    }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // One poll of both outputs; false when the deadline has passed.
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

    void start(const Setup& setup) {
        int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
        int master = -1, slave = -1;
        if (setup.terminal) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
                throw std::runtime_error("no pseudo-terminal");
            slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave");
            termios tio{};
            ::tcgetattr(slave, &tio);
            tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written, no \n -> \r\n
            ::tcsetattr(slave, TCSANOW, &tio);
        } else if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

        // Everything the child needs is made before fork.
        char inputName[] = "/tmp/rotunda-e2e-input-XXXXXX";
        const int inputFd = ::mkstemp(inputName);
        if (inputFd < 0) throw std::runtime_error("mkstemp failed");
        ::unlink(inputName);
        if (!setup.input.empty() &&
            ::write(inputFd, setup.input.data(), setup.input.size()) != static_cast<ssize_t>(setup.input.size()))
            throw std::runtime_error("cannot write the input");
        ::lseek(inputFd, 0, SEEK_SET);

        std::vector<std::string> envText;
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : setup.env) env[k] = v;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> envp, argv;
        for (std::string& s : envText) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = setup.argv;
        for (std::string& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(inputFd, STDIN_FILENO);
            if (setup.terminal) {
                ::setsid();
                ::ioctl(slave, TIOCSCTTY, 0);
                ::dup2(slave, STDOUT_FILENO);
            } else {
                ::dup2(outPipe[1], STDOUT_FILENO);
            }
            ::dup2(errPipe[1], STDERR_FILENO);
            if (setup.user &&
                (::setgroups(0, nullptr) != 0 || ::setgid(setup.user->second) != 0 || ::setuid(setup.user->first) != 0))
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(inputFd);
        if (setup.terminal) {
            ::close(slave);
            outFd_ = master;
        } else {
            ::close(outPipe[1]);
            outFd_ = outPipe[0];
        }
        ::close(errPipe[1]);
        errFd_ = errPipe[0];
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
};

// Runs a program to its end.
inline Outcome run(const Setup& setup, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    Child c(setup);
    return c.finish(deadline);
}

// The lines of a text.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

}  // namespace e2e
