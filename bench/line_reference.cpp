// line_reference.cpp - the bare status pollers.
#include "line_reference.h"

#include "protocol/frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace rotunda::bench {

namespace {

// Reads the same clock that sleepUntil waits on, so a time computed from it can be handed over as
// an absolute deadline. These clock reads are not added to the system call count.
std::int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The system calls of the measured polls, counted at each call.
thread_local unsigned long syscalls = 0;

// Waits for an absolute time, so going back to sleep after a signal does not lengthen the wait,
// and a time already past returns at once. Each retry counts as another system call.
void sleepUntil(std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    do {
        ++syscalls;
    } while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR);
}

// Returns user plus system time of the calling thread alone and hands back its voluntary context
// switches through the reference. Both are running totals, so a caller needs the difference of two
// calls.
double cpuSeconds(long& voluntary) {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    voluntary = u.ru_nvcsw;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Reads `count` bytes, waiting in poll() up to the deadline; with `topUp`
// it sleeps for the wire time of the bytes still missing once some input
// is there.
bool readAll(int fd, unsigned char* out, std::size_t count, std::int64_t deadlineNs, bool topUp,
             std::int64_t byteNs) {
    std::size_t got = 0;
    while (got < count) {
        const std::int64_t left = deadlineNs - nowNs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        ++syscalls;
        // Rounds up to whole milliseconds: 2,300,000 ns left waits 3 ms. Rounding down would turn
        // the last fraction into a zero timeout and spin until the deadline.
        const int rc = ::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
        if (rc < 0 && errno == EINTR) continue;
        // A timeout goes back to the deadline test, which alone decides when to give up.
        if (rc <= 0) continue;
        // Hang-up or error with no input left ends the read; input that arrived before a hang-up
        // is still taken.
        if (!(p.revents & POLLIN)) return false;
        if (topUp) {
            int waiting = 0;
            ++syscalls;
            if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= 0 &&
                static_cast<std::size_t>(waiting) < count - got) {
                // With 8 bytes wanted, 3 waiting and byteNs 500,000, it sleeps 2.5 ms for the
                // other 5, so that one read can then take them all. The next line caps the sleep
                // at the deadline.
                const std::int64_t until = nowNs() + static_cast<std::int64_t>(count - got - static_cast<std::size_t>(waiting)) * byteNs;
                sleepUntil(until < deadlineNs ? until : deadlineNs);
            }
        }
        ++syscalls;
        const ssize_t n = ::read(fd, out + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return false;
    }
    return true;
}

// One blocking read of the whole reply: the kernel returns it once VMIN
// bytes are there.
bool readBlocking(int fd, unsigned char* out, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        ++syscalls;
        const ssize_t n = ::read(fd, out + got, count - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;  // VTIME ran out, or the line went away
    }
    return true;
}

}  // namespace

// Opens the port raw at 19200 baud, runs the warm-up, then polls until `seconds` have passed. If
// the port can't be opened or is no terminal, it returns early with `error` set.
LineFigures pollLine(const std::string& port, ReadStyle style, double seconds, double byteSeconds, int warmUpPolls) {
    LineFigures f;
    // The naive poller and the floor read one blocking read of the reply.
    const bool naive = style == ReadStyle::Naive || style == ReadStyle::Floor;
    // The floor's sleep ends at its deadline to the microsecond, as the
    // stack's port and the simulator have it (this thread only).
    if (style == ReadStyle::Floor) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (naive ? 0 : O_NONBLOCK));
    if (fd < 0) {
        f.error = port + ": " + std::strerror(errno);
        return f;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        f.error = "not a terminal";
        ::close(fd);
        return f;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // For the blocking styles a read returns at ten bytes, the whole reply, or after a gap of one
    // second (VTIME counts tenths), timed from the first byte on. The other styles wait in poll(),
    // so one byte is enough.
    tio.c_cc[VMIN] = naive ? 10 : 1;
    tio.c_cc[VTIME] = naive ? 10 : 0;
    ::cfsetispeed(&tio, B19200);
    ::cfsetospeed(&tio, B19200);
    ::tcsetattr(fd, TCSANOW, &tio);
    ::tcflush(fd, TCIOFLUSH);

    namespace protocol = rotunda::protocol;
    static constexpr protocol::Frame statusRequest = protocol::request(protocol::Command::Status);
    const unsigned char* request = statusRequest.data();
    constexpr std::size_t requestSize = statusRequest.size;
    // The status reply: start, length, command, six bytes of payload, checksum.
    constexpr std::size_t replySize = protocol::StatusReplyLength + 2;
    const std::int64_t byteNs = static_cast<std::int64_t>(byteSeconds * 1e9);
    // Wire time of the request and the ten reply bytes back to back, without any delay before the
    // answer; the reads that follow a sleep of this length still wait for what is late.
    const std::int64_t frameNs = static_cast<std::int64_t>(requestSize + 10) * byteNs;
    // One exchange: false for a short write, a reply that doesn't arrive whole, a bad frame or the
    // reply code of another command.
    auto poll1 = [&]() {
        unsigned char reply[replySize];
        const std::int64_t sent = nowNs();
        ++syscalls;
        if (::write(fd, request, requestSize) != static_cast<ssize_t>(requestSize)) return false;
        ++syscalls;
        ::tcdrain(fd);
        if (style == ReadStyle::Floor) sleepUntil(sent + frameNs);
        if (naive) {
            if (!readBlocking(fd, reply, sizeof reply)) return false;
            return protocol::frameHolds(reply, sizeof reply) && reply[2] == protocol::replyCode(protocol::Command::Status);
        }
        if (style == ReadStyle::WholeFrame) sleepUntil(sent + frameNs);
        const bool topUp = style == ReadStyle::TopUp;
        // One second shared by all three reads below, counted from after the WholeFrame sleep.
        const std::int64_t deadline = nowNs() + 1'000'000'000;
        // Top-up acts only in the last call: the first two want a single byte, which is already
        // waiting once poll() reports input.
        if (!readAll(fd, reply, 1, deadline, topUp, byteNs) || !readAll(fd, reply + 1, 1, deadline, topUp, byteNs) ||
            !readAll(fd, reply + 2, sizeof reply - 2, deadline, topUp, byteNs))
            return false;
        return protocol::frameHolds(reply, sizeof reply) && reply[2] == protocol::replyCode(protocol::Command::Status);
    };

    for (int i = 0; i < warmUpPolls; ++i) poll1();
    long switchesStart = 0, switchesEnd = 0;
    // Totals are taken after the warm-up, so its calls, switches and CPU time stay out of the
    // figures.
    const unsigned long syscallsStart = syscalls;
    const double cpuStart = cpuSeconds(switchesStart);
    const std::int64_t start = nowNs();
    const std::int64_t budget = static_cast<std::int64_t>(seconds * 1e9);
    std::int64_t last = start;
    // The budget is tested between polls, so the last one may run past it; wallSeconds holds the
    // time really taken.
    while (last - start < budget) {
        if (!poll1()) {
            ++f.failures;
            // Dropping leftover bytes keeps the rest of a failed reply from being read as the
            // start of the next.
            ++syscalls;
            ::tcflush(fd, TCIOFLUSH);
        }
        // Failed polls count here too, so `failures` is a part of `polls`.
        ++f.polls;
        last = nowNs();
    }
    f.wallSeconds = static_cast<double>(last - start) * 1e-9;
    // This call also fills switchesEnd, so it must come before the switches per poll are worked
    // out.
    f.cpuSeconds = cpuSeconds(switchesEnd) - cpuStart;
    f.syscalls = syscalls - syscallsStart;
    f.voluntarySwitches = static_cast<double>(switchesEnd - switchesStart) / static_cast<double>(f.polls ? f.polls : 1);
    ::close(fd);
    f.ok = true;
    return f;
}

}  // namespace rotunda::bench
