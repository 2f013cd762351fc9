// Serial port tests: against a pseudo-terminal pair (the port opens the
// slave side, the test plays the device on the master side), and against
// a scripted system-call seam for the interruptions a device rarely shows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "posix_serial_port.h"

using rotunda::host::PosixSerialPort;
using rotunda::host::SerialSys;

namespace {

int countOpenDescriptors() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor
}

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A pseudo-terminal pair: the master plays the controller.
class PtyPair {
public:
    PtyPair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name) slave_ = name;
        // Keep the line raw on the master side too, so bytes pass unchanged.
        termios tio{};
        if (::tcgetattr(master_, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(master_, TCSANOW, &tio);
        }
    }
    ~PtyPair() { closeMaster(); }
    bool ok() const { return master_ >= 0 && !slave_.empty(); }
    const std::string& slave() const { return slave_; }
    int master() const { return master_; }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string receive(std::size_t count) const {
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::read(master_, out.data() + got, count - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string slave_;
};

class PtySerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
        ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0)
            << port.lastError();
    }
    PtyPair pty;
    PosixSerialPort port;
};

TEST_F(PtySerialTest, OpensRaw8N1WithoutFlowControlAtTheAskedRate) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.descriptor(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    const int flags = ::fcntl(port.descriptor(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST_F(PtySerialTest, BinaryBytesPassBothWaysUnchanged) {
    const std::string frame{"\x01\x05\x05\x01\x00\x64\x00\x0d\x0a\x11\x13", 11};
    std::uint64_t written = 0;
    ASSERT_EQ(port.write(frame.data(), frame.size(), written), 0);
    EXPECT_EQ(written, frame.size());
    ASSERT_EQ(port.flush(), 0);
    EXPECT_EQ(pty.receive(frame.size()), frame);

    pty.send(frame);
    std::string in(frame.size(), '\0');
    std::uint64_t got = 0;
    ASSERT_EQ(port.read(in.data(), in.size(), got, 1000), 0);
    EXPECT_EQ(got, frame.size());
    EXPECT_EQ(in, frame);
}

TEST_F(PtySerialTest, ReadTimesOutAtTheDeadlineWithoutSpinning) {
    char buffer[4];
    std::uint64_t got = 99;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer, got, 300), PosixSerialPort::TimedOut);
    const double wall = secondsSince(t0);
    const double cpu = cpuSeconds() - cpu0;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(wall, 0.29);  // it did wait for the whole timeout
    EXPECT_LT(cpu, 0.2 * wall) << "the read used " << cpu << " s of CPU in " << wall << " s";
}

TEST_F(PtySerialTest, ShortReadFailsAndReportsWhatCame) {
    pty.send("abc");
    char buffer[5] = {};
    std::uint64_t got = 0;
    EXPECT_NE(port.read(buffer, sizeof buffer, got, 200), 0);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

// Pieces that trickle in: the whole read has one deadline. Each gap here
// is shorter than the timeout, so a timeout restarted per piece would wait
// for all of them; one deadline gives up once its time is spent.
TEST_F(PtySerialTest, PiecesShareOneDeadline) {
    struct Case {
        const char* name;
        int gapMs;
        std::uint64_t timeoutMs;
        bool complete;
    };
    const Case cases[] = {
        {"pieces well within the deadline", 20, 2000, true},
        {"pieces that together outlast the deadline", 150, 400, false},
    };
    const std::string pieces[] = {"\x01\x08", "\x87\x10", "\x01\x02", "\x03\x04", "\x05"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(port.purge(), 0);
        std::thread device([&] {
            for (const std::string& p : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                if (::write(pty.master(), p.data(), p.size()) < 0) return;
            }
        });
        char buffer[9];
        std::uint64_t got = 0;
        const int rc = port.read(buffer, sizeof buffer, got, c.timeoutMs);
        device.join();
        if (c.complete) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, 9u);
        } else {
            EXPECT_EQ(rc, PosixSerialPort::TimedOut);
            EXPECT_LT(got, 9u);
        }
    }
}

TEST_F(PtySerialTest, HangUpOfTheOtherSideEndsAReadAtOnce) {
    struct Case {
        const char* name;
        int hangUpAfterMs;  // -1: before the read starts
    };
    for (const Case c : {Case{"hung up before the read", -1}, Case{"hung up during the read", 50}}) {
        SCOPED_TRACE(c.name);
        PtyPair other;
        ASSERT_TRUE(other.ok());
        PosixSerialPort p;
        ASSERT_EQ(p.open(other.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0);
        std::thread hangUp;
        if (c.hangUpAfterMs < 0) {
            other.closeMaster();
        } else {
            hangUp = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.hangUpAfterMs));
                other.closeMaster();
            });
        }
        char buffer[8];
        std::uint64_t got = 0;
        const auto t0 = Clock::now();
        const int rc = p.read(buffer, sizeof buffer, got, 5000);
        const double wall = secondsSince(t0);
        if (hangUp.joinable()) hangUp.join();
        EXPECT_EQ(rc, PosixSerialPort::HungUp) << p.lastError();
        EXPECT_LT(wall, 2.5) << "a hang-up must not wait for the 5 s timeout";
        // A second read also fails at once rather than looping.
        EXPECT_NE(p.read(buffer, sizeof buffer, got, 5000), 0);
        std::uint64_t written = 0;
        EXPECT_NE(p.write("x", 1, written), 0) << "writing to a hung-up line must fail";
    }
}

TEST(PtySerial, NoDescriptorLeaksAcrossOpenHangUpAndClose) {
    const int before = countOpenDescriptors();
    {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        PosixSerialPort port;
        for (int i = 0; i < 3; ++i)  // reopening closes the old descriptor first
            ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0)
                << port.lastError();
        EXPECT_EQ(countOpenDescriptors(), before + 2);  // master + one port descriptor
        pty.closeMaster();
        char b;
        std::uint64_t got = 0;
        EXPECT_NE(port.read(&b, 1, got, 5000), 0);
        EXPECT_EQ(port.close(), 0);
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(countOpenDescriptors(), before);
        // Failed opens leave nothing behind either.
        EXPECT_NE(port.open("/dev/null", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        EXPECT_NE(port.open("/nonexistent/tty", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        EXPECT_NE(port.open(pty.slave().c_str(), 12345, SerialPortInterface::ParityNone, nullptr), 0);
        EXPECT_EQ(countOpenDescriptors(), before);
    }
    EXPECT_EQ(countOpenDescriptors(), before);
}

TEST_F(PtySerialTest, PurgeDiscardsWhatWaits) {
    pty.send("stale bytes");
    // Let the bytes reach the slave's input queue before purging.
    pollfd p{port.descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::uint64_t waiting = 0;
    ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
    EXPECT_GT(waiting, 0u);
    ASSERT_EQ(port.purge(), 0);
    ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
    EXPECT_EQ(waiting, 0u);
    char b;
    std::uint64_t got = 0;
    EXPECT_EQ(port.read(&b, 1, got, 50), PosixSerialPort::TimedOut);
    pty.send("Z");
    EXPECT_EQ(port.read(&b, 1, got, 1000), 0);
    EXPECT_EQ(b, 'Z');
}

TEST_F(PtySerialTest, ASecondOpenOfTheSamePortIsRefusedUntilTheFirstCloses) {
    PosixSerialPort second;
    EXPECT_EQ(second.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr),
              PosixSerialPort::Busy);
    EXPECT_FALSE(second.isOpen());
    EXPECT_NE(second.lastError().find("in use"), std::string::npos) << second.lastError();
    // The first one keeps working.
    pty.send("k");
    char b;
    std::uint64_t got = 0;
    EXPECT_EQ(port.read(&b, 1, got, 1000), 0);
    port.close();
    EXPECT_EQ(second.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0)
        << second.lastError();
}

// The exclusive claim lives on the terminal, not on our descriptor: it must
// be dropped on close, or an unprivileged reopen of a device whose other end
// stays open (the driver's reconnection) is refused as busy.
TEST_F(PtySerialTest, CloseDropsTheExclusiveClaim) {
    auto exclusive = [&] {
        int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == EBUSY) return 1;  // refused: claimed (unprivileged user)
        EXPECT_GE(fd, 0);
        int flag = -1;
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &flag), 0);
        ::close(fd);
        return flag;
    };
    EXPECT_NE(exclusive(), 0) << "an open port claims the terminal";
    port.close();
    EXPECT_EQ(exclusive(), 0) << "the claim outlived the close";
}

TEST_F(PtySerialTest, EveryOperationFailsOnAClosedPort) {
    ASSERT_EQ(port.close(), 0);
    EXPECT_EQ(port.close(), 0);  // closing twice is harmless
    std::uint64_t n = 7;
    char b = 0;
    EXPECT_EQ(port.write("x", 1, n), PosixSerialPort::NotOpen);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.read(&b, 1, n, 10), PosixSerialPort::NotOpen);
    EXPECT_NE(port.flush(), 0);
    EXPECT_NE(port.purge(), 0);
    EXPECT_NE(port.bytesWaitingToBeRead(n), 0);
    PosixSerialPort never;
    EXPECT_EQ(never.write("x", 1, n), PosixSerialPort::NotOpen);
}

TEST(PtySerial, OpenAcceptsKnownRatesAndRefusesOthers) {
    struct Case {
        std::uint64_t baud;
        int parity;
        int expected;
    };
    const Case cases[] = {
        {19200, SerialPortInterface::ParityNone, 0},
        {9600, SerialPortInterface::ParityNone, 0},
        {115200, SerialPortInterface::ParityEven, 0},
        {0, SerialPortInterface::ParityNone, PosixSerialPort::BadSettings},
        {12345, SerialPortInterface::ParityNone, PosixSerialPort::BadSettings},
        {19201, SerialPortInterface::ParityNone, PosixSerialPort::BadSettings},
        {1ull << 40, SerialPortInterface::ParityNone, PosixSerialPort::BadSettings},
        {19200, 7, PosixSerialPort::BadSettings},
    };
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + " parity " + std::to_string(c.parity));
        PosixSerialPort port;
        const auto parity = static_cast<SerialPortInterface::Parity>(c.parity);
        EXPECT_EQ(port.open(pty.slave().c_str(), c.baud, parity, nullptr), c.expected) << port.lastError();
        EXPECT_EQ(port.isOpen(), c.expected == 0);
    }
    PosixSerialPort port;
    EXPECT_EQ(port.open("/dev/null", 19200, SerialPortInterface::ParityNone, nullptr), PosixSerialPort::OpenFailed);
    EXPECT_EQ(port.open(nullptr, 19200, SerialPortInterface::ParityNone, nullptr), PosixSerialPort::BadArgument);
}

// --- scripted system calls -----------------------------------------------------

// A device behind a scripted seam, on a virtual clock: a poll that finds
// nothing in its script waits out its whole timeout; read and write take
// their next scripted step.
class ScriptedSys : public SerialSys {
public:
    struct PollStep {
        int rc;               // 1, 0 or -1
        int error;            // errno when rc is -1
        short revents;
        std::int64_t costMs;  // virtual time the poll takes
    };
    struct IoStep {
        ssize_t rc;       // bytes taken or given, or -1
        int error;        // errno when rc is -1
        std::string data; // the bytes a read delivers
    };

    std::deque<PollStep> polls;
    std::deque<IoStep> reads, writes;
    bool writesRefusedWhenUnscripted = false;

    std::int64_t nowNs = 0;
    std::vector<int> pollTimeouts;
    std::vector<std::int64_t> lineWaits;
    int readCalls = 0;
    std::string written;
    int openFds = 0;
    int flockErrno = 0, tcgetattrErrno = 0;
    bool ignoreSpeed = false;

    int open(const char*, int) override {
        ++openFds;
        return 42;
    }
    int close(int) override {
        --openFds;
        return 0;
    }
    int flock(int, int) override { return fail(flockErrno); }
    int tcgetattr(int, termios* t) override {
        if (tcgetattrErrno) return fail(tcgetattrErrno);
        *t = attributes;
        if (ignoreSpeed) ::cfsetospeed(t, B9600);
        return 0;
    }
    int tcsetattr(int, int, const termios* t) override {
        attributes = *t;
        return 0;
    }
    int claimExclusive(int) override { return 0; }
    int tcdrain(int) override { return 0; }
    int tcflush(int, int) override { return 0; }
    int bytesAvailable(int, int* n) override {
        *n = 0;
        return 0;
    }
    std::int64_t monotonicNs() override { return nowNs; }
    // Line waits pass scripted time only; they are not polls of the script.
    int waitLine(int, std::int64_t ns) override {
        lineWaits.push_back(ns);
        nowNs += ns;
        return 0;
    }

    int poll(pollfd* fds, nfds_t, int timeoutMs) override {
        pollTimeouts.push_back(timeoutMs);
        if (polls.empty()) {
            nowNs += static_cast<std::int64_t>(timeoutMs) * 1'000'000;
            return 0;
        }
        const PollStep s = polls.front();
        polls.pop_front();
        nowNs += s.costMs * 1'000'000;
        fds[0].revents = s.revents;
        if (s.rc < 0) errno = s.error;
        return s.rc;
    }
    ssize_t read(int, void* buffer, std::size_t count) override {
        ++readCalls;
        if (reads.empty()) return fail(EAGAIN);
        const IoStep s = reads.front();
        reads.pop_front();
        if (s.rc < 0) return fail(s.error);
        const std::size_t n = std::min(count, s.data.size());
        std::memcpy(buffer, s.data.data(), n);
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int, const void* buffer, std::size_t count) override {
        if (writes.empty()) {
            if (writesRefusedWhenUnscripted) return fail(EAGAIN);
            written.append(static_cast<const char*>(buffer), count);
            return static_cast<ssize_t>(count);
        }
        const IoStep s = writes.front();
        writes.pop_front();
        if (s.rc < 0) return fail(s.error);
        const std::size_t n = std::min(count, static_cast<std::size_t>(s.rc));
        written.append(static_cast<const char*>(buffer), n);
        return static_cast<ssize_t>(n);
    }

private:
    static int fail(int error) {
        if (error == 0) return 0;
        errno = error;
        return -1;
    }
    termios attributes{};
};

ScriptedSys::PollStep readable(std::int64_t costMs = 0) { return {1, 0, POLLIN, costMs}; }
ScriptedSys::PollStep interrupted(std::int64_t costMs = 0) { return {-1, EINTR, 0, costMs}; }
ScriptedSys::IoStep bytes(const std::string& data) { return {static_cast<ssize_t>(data.size()), 0, data}; }
ScriptedSys::IoStep failing(int error) { return {-1, error, {}}; }

struct Scripted {
    std::shared_ptr<ScriptedSys> sys = std::make_shared<ScriptedSys>();
    PosixSerialPort port{sys};
    Scripted() { EXPECT_EQ(port.open("/dev/scripted", 19200, SerialPortInterface::ParityNone, nullptr), 0); }
};

TEST(ScriptedSerial, ReadOutcomes) {
    struct Case {
        const char* name;
        std::vector<ScriptedSys::PollStep> polls;
        std::vector<ScriptedSys::IoStep> reads;
        std::uint64_t count;
        int expected;
        std::uint64_t expectedBytes;
        int maxPolls;  // the read must not go on polling past a failure
    };
    const Case cases[] = {
        {"EINTR in poll is retried", {interrupted(), interrupted(), readable()}, {bytes("abc")}, 3, 0, 3, 3},
        {"EAGAIN after a wake-up is retried", {readable(), readable()}, {failing(EAGAIN), bytes("abc")}, 3, 0, 3, 2},
        {"EINTR in read is retried", {readable(), readable()}, {failing(EINTR), bytes("abc")}, 3, 0, 3, 2},
        {"pieces fill one read", {readable(), readable(), readable()}, {bytes("a"), bytes("b"), bytes("c")}, 3, 0, 3, 3},
        {"POLLHUP ends the read", {{1, 0, POLLHUP, 0}}, {}, 3, PosixSerialPort::HungUp, 0, 1},
        {"POLLERR ends the read", {{1, 0, POLLERR, 0}}, {}, 3, PosixSerialPort::HungUp, 0, 1},
        {"a read of 0 bytes ends the read", {readable()}, {bytes("")}, 3, PosixSerialPort::HungUp, 0, 1},
        {"EIO ends the read", {readable()}, {failing(EIO)}, 3, PosixSerialPort::HungUp, 0, 1},
        {"other read errors end it", {readable()}, {failing(EBADF)}, 3, PosixSerialPort::IoError, 0, 1},
        {"poll errors end it", {{-1, ENOMEM, 0, 0}}, {}, 3, PosixSerialPort::IoError, 0, 1},
        {"data then hang-up", {{1, 0, POLLIN | POLLHUP, 0}, {1, 0, POLLHUP, 0}}, {bytes("ab")}, 4,
         PosixSerialPort::HungUp, 2, 2},
        {"partial then silence times out", {readable()}, {bytes("ab")}, 4, PosixSerialPort::TimedOut, 2, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.sys->polls.assign(c.polls.begin(), c.polls.end());
        s.sys->reads.assign(c.reads.begin(), c.reads.end());
        char buffer[8] = {};
        std::uint64_t got = 0;
        EXPECT_EQ(s.port.read(buffer, c.count, got, 100), c.expected);
        EXPECT_EQ(got, c.expectedBytes);
        EXPECT_LE(static_cast<int>(s.sys->pollTimeouts.size()), c.maxPolls);
        if (c.expected == 0) {
            EXPECT_EQ(std::string(buffer, got), "abc");
        }
    }
}

TEST(ScriptedSerial, OneDeadlineForTheWholeRead) {
    // Pieces cost time: each later poll is given only what is left.
    Scripted s;
    s.sys->polls = {readable(60), readable(30)};
    s.sys->reads = {bytes("a"), bytes("b")};
    char buffer[3];
    std::uint64_t got = 0;
    EXPECT_EQ(s.port.read(buffer, 3, got, 100), PosixSerialPort::TimedOut);
    EXPECT_EQ(got, 2u);
    // After each piece the port sleeps out the line time of the characters
    // still missing (two, then one, at 19200 baud 8N1), and those sleeps
    // count against the same deadline.
    const std::int64_t byteNs = 10 * 1'000'000'000LL / 19200;
    ASSERT_EQ(s.sys->lineWaits.size(), 2u);
    EXPECT_EQ(s.sys->lineWaits[0], 2 * byteNs);
    EXPECT_EQ(s.sys->lineWaits[1], byteNs);
    ASSERT_GE(s.sys->pollTimeouts.size(), 3u);
    EXPECT_EQ(s.sys->pollTimeouts[0], 100);
    EXPECT_EQ(s.sys->pollTimeouts[1], 39);  // 100 - 60 - 1.04, rounded up
    EXPECT_EQ(s.sys->pollTimeouts[2], 9);   // 100 - 91.04 - 0.52, rounded up
    EXPECT_GE(s.sys->nowNs, 100'000'000);
    EXPECT_LT(s.sys->nowNs, 101'000'000);
}

TEST(ScriptedSerial, InterruptionsDoNotRestartTheDeadline) {
    Scripted s;
    for (int i = 0; i < 1000; ++i) s.sys->polls.push_back(interrupted(10));
    char b;
    std::uint64_t got = 0;
    EXPECT_EQ(s.port.read(&b, 1, got, 100), PosixSerialPort::TimedOut);
    EXPECT_LE(s.sys->pollTimeouts.size(), 11u) << "each EINTR restarted the wait";
}

TEST(ScriptedSerial, WriteOutcomes) {
    struct Case {
        const char* name;
        std::vector<ScriptedSys::IoStep> writes;
        std::vector<ScriptedSys::PollStep> polls;
        bool refuseUnscripted;
        int expected;
        std::uint64_t expectedWritten;
    };
    const ScriptedSys::PollStep room{1, 0, POLLOUT, 0};
    const Case cases[] = {
        {"short writes are completed", {{1, 0, {}}, {1, 0, {}}, {2, 0, {}}, {1, 0, {}}}, {}, false, 0, 5},
        {"EINTR is retried", {failing(EINTR), failing(EINTR)}, {}, false, 0, 5},
        {"EAGAIN waits for room", {{2, 0, {}}, failing(EAGAIN)}, {room}, false, 0, 5},
        {"a write of nothing waits for room", {{0, 0, {}}}, {room}, false, 0, 5},
        {"no room within the bound fails", {{2, 0, {}}}, {}, true, PosixSerialPort::TimedOut, 2},
        {"hang-up while waiting fails", {failing(EAGAIN)}, {{1, 0, POLLHUP, 0}}, false, PosixSerialPort::HungUp, 0},
        {"EIO fails", {{3, 0, {}}, failing(EIO)}, {}, false, PosixSerialPort::HungUp, 3},
        {"other errors fail", {failing(EBADF)}, {}, false, PosixSerialPort::IoError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.sys->writes.assign(c.writes.begin(), c.writes.end());
        s.sys->polls.assign(c.polls.begin(), c.polls.end());
        s.sys->writesRefusedWhenUnscripted = c.refuseUnscripted;
        std::uint64_t written = 99;
        EXPECT_EQ(s.port.write("hello", 5, written), c.expected);
        EXPECT_EQ(written, c.expectedWritten);
        EXPECT_EQ(s.sys->written, std::string("hello").substr(0, c.expectedWritten));
    }
}

TEST(ScriptedSerial, FailedOpensCloseTheirDescriptor) {
    struct Case {
        const char* name;
        int flockErrno, tcgetattrErrno;
        bool ignoreSpeed;
        int expected;
    };
    const Case cases[] = {
        {"held by another program", EWOULDBLOCK, 0, false, PosixSerialPort::Busy},
        {"lock fails otherwise", ENOLCK, 0, false, PosixSerialPort::OpenFailed},
        {"not a terminal", 0, ENOTTY, false, PosixSerialPort::OpenFailed},
        {"device keeps another speed", 0, 0, true, PosixSerialPort::BadSettings},
        {"all well", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sys = std::make_shared<ScriptedSys>();
        sys->flockErrno = c.flockErrno;
        sys->tcgetattrErrno = c.tcgetattrErrno;
        sys->ignoreSpeed = c.ignoreSpeed;
        PosixSerialPort port(sys);
        EXPECT_EQ(port.open("/dev/scripted", 19200, SerialPortInterface::ParityNone, nullptr), c.expected);
        EXPECT_EQ(port.isOpen(), c.expected == 0);
        EXPECT_EQ(sys->openFds, c.expected == 0 ? 1 : 0);
        if (c.expected != 0) {
            EXPECT_FALSE(port.lastError().empty());
        }
        port.close();
        EXPECT_EQ(sys->openFds, 0);
    }
}

}  // namespace
