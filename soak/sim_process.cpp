// sim_process.cpp - the simulator's child process and its control socket.
//
// Requests are single bytes; every request gets one fixed-size answer:
//   'S' stats      -> sim::Stats
//   'U' port up?   -> 1 byte, sent once the port is up
//   'F' faults off -> 1 byte
//   'H' hang-up    -> 1 byte
//   'B' kind count -> 1 byte (a burst of one fault kind)
//   'Q' quit       -> sim::Stats, then the child exits
// A child whose parent goes away reads end-of-file and stops as after 'Q'.
#include "sim_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace rotunda::soak {
namespace {

// Repeats after a partial or an interrupted write, so true means that every byte went out. On
// false some of them may have gone.
bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// End of file counts as failure, also in the middle of an answer; data may then be partly filled.
bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void childMain(int sock, const sim::Options& options) {
    // The soak's own signals (a ctest timeout, a ^C) stop the soak; the child
    // ends when its socket closes.
    ::signal(SIGINT, SIG_IGN);
    sim::Simulator simulator(options);
    std::string error;
    // start() comes between reading the clock and sending the value, so the value's arrival also
    // tells the parent that the simulator is running.
    const std::int64_t start = monotonicNs();
    if (!simulator.start(&error)) {
        // A negative value where the start time belongs tells spawn() that a length and the error
        // text follow.
        const std::int64_t failed = -1;
        writeAll(sock, &failed, sizeof failed);
        const std::uint32_t len = static_cast<std::uint32_t>(error.size());
        writeAll(sock, &len, sizeof len);
        writeAll(sock, error.data(), error.size());
        ::_exit(1);
    }
    writeAll(sock, &start, sizeof start);
    // The child keeps its own copy of the rules because a burst needs the random rate of its kind.
    // 'F' clears the copy along with the simulator's rules, so a later burst does not bring a rate
    // back.
    sim::FaultRules rules = options.faults;

    for (;;) {
        char c = 0;
        if (!readAll(sock, &c, 1)) c = 'Q';
        const char ok = 1;
        switch (c) {
            case 'S': {
                const sim::Stats s = simulator.stats();
                writeAll(sock, &s, sizeof s);
                break;
            }
            case 'U':
                // The library has no event for the port's return: look at its
                // state every few milliseconds until it is back.
                while (!simulator.state().portUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                writeAll(sock, &ok, 1);
                break;
            case 'F':
                rules = sim::FaultRules{};
                simulator.setFaults(rules);
                writeAll(sock, &ok, 1);
                break;
            case 'H': {
                sim::FaultRule once;
                once.count = 1;
                simulator.setFault(sim::FaultKind::HangUp, once);
                writeAll(sock, &ok, 1);
                break;
            }
            case 'B': {
                std::uint8_t arg[2] = {0, 0};
                // Both argument bytes are read before the kind is checked, and a refusal is
                // answered too: otherwise the next request would start in the middle of this one,
                // or the parent would wait for its byte.
                if (!readAll(sock, arg, 2) || arg[0] >= sim::kFaultKindCount) {
                    writeAll(sock, "", 1);
                    break;
                }
                // A copy is changed, not the entry in rules, so the rate stays and the next burst
                // starts from the same settings.
                sim::FaultRule rule = rules[arg[0]];
                rule.afterFrames = 0;
                rule.count = arg[1];
                simulator.setFault(static_cast<sim::FaultKind>(arg[0]), rule);
                writeAll(sock, &ok, 1);
                break;
            }
            default: {
                // The counters are taken before stop() but sent after it: once the parent has
                // them, the simulator has stopped.
                const sim::Stats s = simulator.stats();
                simulator.stop();
                writeAll(sock, &s, sizeof s);
                ::close(sock);
                ::_exit(0);
            }
        }
    }
}

}  // namespace

std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::unique_ptr<SimProcess> SimProcess::spawn(const sim::Options& options, std::string& error) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    // Text still in a stdio buffer would be copied into the child by fork() and could be written
    // twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    // The child must drop the parent's end: while it held a copy, its own reads would not see
    // end-of-file when the parent goes away. childMain() does not return, so what follows is the
    // parent's path.
    if (pid == 0) {
        ::close(fds[0]);
        childMain(fds[1], options);
    }
    ::close(fds[1]);
    std::unique_ptr<SimProcess> p(new SimProcess);
    p->pid_ = pid;
    p->socket_ = fds[0];
    std::int64_t start = 0;
    if (!readAll(p->socket_, &start, sizeof start) || start < 0) {
        std::uint32_t len = 0;
        std::string why;
        // The length is checked before it sizes the string, and a text that does not arrive whole
        // is dropped.
        if (start < 0 && readAll(p->socket_, &len, sizeof len) && len < 4096) {
            why.resize(len);
            if (!readAll(p->socket_, why.data(), len)) why.clear();
        }
        error = "simulator did not start" + (why.empty() ? std::string() : ": " + why);
        // The child is reaped here, so the destructor's stop() must find nothing left to do.
        p->stopped_ = true;
        ::close(p->socket_);
        p->socket_ = -1;
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    p->startNs_ = start;
    p->port_ = options.link;
    return p;
}

SimProcess::~SimProcess() { stop(); }

bool SimProcess::command(char c, void* answer, std::size_t size) {
    if (socket_ < 0) return false;
    return writeAll(socket_, &c, 1) && readAll(socket_, answer, size);
}

sim::Stats SimProcess::stats() {
    sim::Stats s{};
    if (!command('S', &s, sizeof s)) return last_;
    last_ = s;
    return s;
}

bool SimProcess::waitPortUp() {
    char ok = 0;
    return command('U', &ok, 1) && ok == 1;
}

bool SimProcess::faultsOff() {
    char ok = 0;
    return command('F', &ok, 1) && ok == 1;
}

bool SimProcess::armHangUp() {
    char ok = 0;
    return command('H', &ok, 1) && ok == 1;
}

bool SimProcess::burst(sim::FaultKind kind, unsigned count) {
    // The count travels as one byte, so 256 or more is refused rather than cut.
    if (socket_ < 0 || count > 255) return false;
    const char request[3] = {'B', static_cast<char>(kind), static_cast<char>(count)};
    char ok = 0;
    return writeAll(socket_, request, sizeof request) && readAll(socket_, &ok, 1) && ok == 1;
}

sim::Stats SimProcess::stop() {
    if (stopped_) return last_;
    stopped_ = true;
    sim::Stats s{};
    if (command('Q', &s, sizeof s)) last_ = s;
    // Closing the socket before waiting matters when 'Q' did not get through: the child then reads
    // end-of-file and exits, and waitpid() can return.
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return last_;
}

}  // namespace rotunda::soak
