// Serial port tests: against a pseudo-terminal pair (the port opens the
// slave side, the test plays the device on the master side), and against
// a scripted system-call seam for the interruptions a device rarely shows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/posix_serial_port.h"
#include "host/serial_sys.h"
#include "support/pty_pair.h"

using rotunda::host::PosixSerialPort;
using rotunda::host::SerialSys;

namespace {

// Lists /proc/self/fd and skips the dot entries. The listing includes the descriptor opendir
// itself uses, hence the minus one: with 0, 1 and 2 open it sees four entries and returns 3.
// Returns -1 if the folder cannot be opened.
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

// User plus system time of the whole process, all threads together, so a difference of two calls
// tells how much work was done in between.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the system time during a test does not disturb the
// measured waits.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A pseudo-terminal pair: the master plays the controller.
using rotunda::test::PtyPair;

// Every test gets its own terminal pair and an open port. A failed assertion in SetUp keeps the
// test body from running, so the bodies can rely on both.
class PtySerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
        ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0)
            << port.lastError();
    }
    // Declared before the port, so the port is destroyed first, while the pair still exists.
    PtyPair pty;
    PosixSerialPort port;
};

TEST_F(PtySerialTest, OpensRaw8N1WithoutFlowControlAtTheAskedRate) {
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.descriptor(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B19200));
    // CSIZE is a mask over several bits, so the masked value is compared with CS8 instead of
    // testing a single bit.
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity bit, one stop bit and no hardware flow control: with eight data bits, a character
    // takes ten bit times on the line.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // With these on, the terminal would take 0x11 and 0x13 as flow control and turn an incoming
    // 0x0D into 0x0A, which ruins binary frames.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    // ICANON would hold input back until a line end, ECHO would send replies back to the device,
    // and ISIG would turn some bytes into signals.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    const int flags = ::fcntl(port.descriptor(), F_GETFD);
    // Without close-on-exec, a program started by this process would inherit the descriptor and
    // keep the terminal open after the port closes.
    EXPECT_TRUE(flags & FD_CLOEXEC);
    // A pseudo-terminal has no low-latency mode: the port goes on without.
    EXPECT_FALSE(port.lowLatency());
    // rfind with position 0 can match at the start alone, so this checks a prefix and leaves the
    // rest of the text free.
    EXPECT_EQ(port.lowLatencyText().rfind("off: the device has no low-latency mode", 0), 0u) << port.lowLatencyText();
    EXPECT_TRUE(port.lastError().empty()) << port.lastError();
}

TEST_F(PtySerialTest, BinaryBytesPassBothWaysUnchanged) {
    // The length is given because the frame holds zero bytes, where a plain literal would end. It
    // also carries 0D, 0A, 11 and 13, which a terminal that is not in raw mode would translate or
    // swallow.
    const std::string frame{"\x01\x05\x05\x01\x00\x64\x00\x0d\x0a\x11\x13", 11};
    std::uint64_t written = 0;
    ASSERT_EQ(port.write(frame.data(), frame.size(), written), 0);
    EXPECT_EQ(written, frame.size());
    ASSERT_EQ(port.flush(), 0);
    EXPECT_EQ(pty.receive(frame.size()), frame);

    ASSERT_TRUE(pty.send(frame));
    std::string in(frame.size(), '\0');
    std::uint64_t got = 0;
    ASSERT_EQ(port.read(in.data(), in.size(), got, 1000), 0);
    EXPECT_EQ(got, frame.size());
    EXPECT_EQ(in, frame);
}

TEST_F(PtySerialTest, ReadTimesOutAtTheDeadlineWithoutSpinning) {
    char buffer[4];
    // Starts at 99 so that the zero checked below must have been stored by read().
    std::uint64_t got = 99;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    EXPECT_EQ(port.read(buffer, sizeof buffer, got, 300), PosixSerialPort::TimedOut);
    const double wall = secondsSince(t0);
    const double cpu = cpuSeconds() - cpu0;
    EXPECT_EQ(got, 0u);
    EXPECT_GE(wall, 0.29);  // it did wait for the whole timeout
    // For a wait of 0.3 s this allows 0.06 s of CPU. A loop that polls without sleeping would use
    // nearly the whole wall time.
    EXPECT_LT(cpu, 0.2 * wall) << "the read used " << cpu << " s of CPU in " << wall << " s";
}

TEST_F(PtySerialTest, ShortReadFailsAndReportsWhatCame) {
    ASSERT_TRUE(pty.send("abc"));
    char buffer[5] = {};
    std::uint64_t got = 0;
    EXPECT_NE(port.read(buffer, sizeof buffer, got, 200), 0);
    // A failed read still reports the bytes it took, and they are in the buffer, so the caller can
    // tell a cut reply from silence.
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

// Pieces that trickle in: the whole read has one deadline. Each gap here
// is shorter than the timeout, so a timeout restarted per piece would wait
// for all of them; one deadline gives up once its time is spent.
TEST_F(PtySerialTest, PiecesShareOneDeadline) {
    // Five pieces are sent. With a gap of 20 ms the last comes after about 100 ms, well within
    // 2000. With 150 ms they come at about 150, 300, 450, 600 and 750 ms, so a deadline of 400 ms
    // passes after two of them.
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
    // Sizes 2, 2, 2, 2 and 1 make the 9 bytes the read asks for. No piece holds a zero byte, so
    // the literals give the right lengths.
    const std::string pieces[] = {"\x01\x08", "\x87\x10", "\x01\x02", "\x03\x04", "\x05"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share the fixture's port, so each starts from an empty input queue.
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
        // The device goes on writing after the read has given up. It must be joined here, because
        // it uses the case and the pieces by reference and a joinable thread must not be
        // destroyed.
        device.join();
        if (c.complete) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, 9u);
        } else {
            EXPECT_EQ(rc, PosixSerialPort::TimedOut);
            // How many pieces beat the deadline depends on scheduling, so just the incomplete
            // count is checked.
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
        // Each case needs its own pair, since a closed master cannot be brought back; the
        // fixture's pair is left alone.
        PtyPair other;
        ASSERT_TRUE(other.ok());
        PosixSerialPort p;
        ASSERT_EQ(p.open(other.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0);
        // Stays without a thread in the first case. That is why the join below asks joinable()
        // first: joining an empty thread object throws.
        std::thread hangUp;
        if (c.hangUpAfterMs < 0) {
            other.closeMaster();
        } else {
            // The read is already waiting when the master closes, so this case shows that a
            // hang-up wakes a sleeping poll.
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
        // Half of the timeout leaves plenty of room for a slow machine and still tells a prompt
        // end from one that waited out the 5 s.
        EXPECT_LT(wall, 2.5) << "a hang-up must not wait for the 5 s timeout";
        // A second read also fails at once rather than looping.
        EXPECT_NE(p.read(buffer, sizeof buffer, got, 5000), 0);
        std::uint64_t written = 0;
        EXPECT_NE(p.write("x", 1, written), 0) << "writing to a hung-up line must fail";
    }
}

// The kernel's side of the read path on a real terminal: with VMIN at the
// missing count, poll() on the non-blocking descriptor reports input only
// once all of it waits, so a reply in two pieces wakes the read once.
TEST(PtySerial, PiecesOfOneReadWakeItOnce) {
    // Passes each poll on to the real system call and counts those that report an event. Timeouts
    // and errors return 0 or less and are not counted.
    struct CountingSys : SerialSys {
        int wakes = 0;
        int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
            const int rc = SerialSys::poll(fds, count, timeoutMs);
            if (rc > 0) ++wakes;
            return rc;
        }
    };
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // The test keeps its own share of the seam, so it can look at the counter after the port has
    // used it.
    auto sys = std::make_shared<CountingSys>();
    PosixSerialPort port(sys);
    ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
    // Three of the eight bytes come after 20 ms and the other five 50 ms later. The gap makes sure
    // that the read is asleep when the first piece arrives.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(pty.send("abc"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(pty.send("defgh"));
    });
    char buffer[8];
    std::uint64_t got = 0;
    const int rc = port.read(buffer, sizeof buffer, got, 2000);
    device.join();
    EXPECT_EQ(rc, 0) << port.lastError();
    EXPECT_EQ(std::string(buffer, got), "abcdefgh");
    // If the wait asked for fewer bytes than are missing, the first three would end a poll and the
    // rest a second one, which makes 2.
    EXPECT_EQ(sys->wakes, 1) << "the first piece ended the wait";
}

TEST(PtySerial, NoDescriptorLeaksAcrossOpenHangUpAndClose) {
    // The baseline for every count below; the test runner may hold descriptors of its own, so only
    // differences mean anything.
    const int before = countOpenDescriptors();
    {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        PosixSerialPort port;
        for (int i = 0; i < 3; ++i)  // reopening closes the old descriptor first
            ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0)
                << port.lastError();
        // Three opens still leave one port descriptor. If reopening kept the old ones, the count
        // would be two higher.
        EXPECT_EQ(countOpenDescriptors(), before + 2);  // master + one port descriptor
        pty.closeMaster();
        char b;
        std::uint64_t got = 0;
        // The hang-up makes the read fail, but the port still has to be closed by hand; the count
        // below shows that the close gave the descriptor back.
        EXPECT_NE(port.read(&b, 1, got, 5000), 0);
        EXPECT_EQ(port.close(), 0);
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(countOpenDescriptors(), before);
        // Failed opens leave nothing behind either.
        EXPECT_NE(port.open("/dev/null", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        EXPECT_NE(port.open("/nonexistent/tty", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        EXPECT_NE(port.open(pty.slave().c_str(), 12345, SerialPortInterface::ParityNone, nullptr), 0);
        // The three refused opens end at different points: a device that is no terminal, a missing
        // path, and a rate that is not known.
        EXPECT_EQ(countOpenDescriptors(), before);
    }
    EXPECT_EQ(countOpenDescriptors(), before);
}

TEST_F(PtySerialTest, PurgeDiscardsWhatWaits) {
    ASSERT_TRUE(pty.send("stale bytes"));
    // Let the bytes reach the slave's input queue before purging.
    pollfd p{port.descriptor(), POLLIN, 0};
    // Waits up to 2 s, since bytes written to the master may take a moment to reach the slave.
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    std::uint64_t waiting = 0;
    ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
    EXPECT_GT(waiting, 0u);
    ASSERT_EQ(port.purge(), 0);
    ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
    EXPECT_EQ(waiting, 0u);
    char b;
    std::uint64_t got = 0;
    // The byte count alone could be wrong, so a real read confirms that nothing is left.
    EXPECT_EQ(port.read(&b, 1, got, 50), PosixSerialPort::TimedOut);
    // The purge must drop old input without harming the port: a byte sent afterwards arrives, and
    // it is the new one.
    ASSERT_TRUE(pty.send("Z"));
    EXPECT_EQ(port.read(&b, 1, got, 1000), 0);
    EXPECT_EQ(b, 'Z');
}

TEST_F(PtySerialTest, ASecondOpenOfTheSamePortIsRefusedUntilTheFirstCloses) {
    PosixSerialPort second;
    EXPECT_EQ(second.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr),
              PosixSerialPort::Busy);
    // A refused open leaves the second object closed, so it holds nothing that could disturb the
    // first.
    EXPECT_FALSE(second.isOpen());
    EXPECT_NE(second.lastError().find("in use"), std::string::npos) << second.lastError();
    // The first one keeps working.
    ASSERT_TRUE(pty.send("k"));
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
    // Returns nonzero while the terminal is claimed. An unprivileged user learns it from the
    // refused open. A privileged one can open it all the same, so the flag is asked for with
    // TIOCGEXCL.
    auto exclusive = [&] {
        int fd = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == EBUSY) return 1;  // refused: claimed (unprivileged user)
        EXPECT_GE(fd, 0);
        // Starts at -1, so a failed ioctl cannot pass for a dropped claim in the second check.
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
    // Starts at 7 to show that a write on a closed port sets the count to 0 and does not leave the
    // caller's old value.
    std::uint64_t n = 7;
    char b = 0;
    EXPECT_EQ(port.write("x", 1, n), PosixSerialPort::NotOpen);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.read(&b, 1, n, 10), PosixSerialPort::NotOpen);
    EXPECT_NE(port.flush(), 0);
    EXPECT_NE(port.purge(), 0);
    EXPECT_NE(port.bytesWaitingToBeRead(n), 0);
    // A port that was never opened must answer like one that was closed.
    PosixSerialPort never;
    EXPECT_EQ(never.write("x", 1, n), PosixSerialPort::NotOpen);
}

// Open must refuse a rate it has no setting for and must not pick a near one.
TEST(PtySerial, OpenAcceptsKnownRatesAndRefusesOthers) {
    struct Case {
        std::uint64_t baud;
        // Held as an int so that the table can contain 7, a value outside the ones used for
        // parity; it is cast just before the call.
        int parity;
        int expected;
    };
    // 19201 is one away from a known rate. 1 << 40 does not fit in 32 bits and its low half is 0,
    // so cutting it short would change it unnoticed.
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
    // The cases share one terminal, so each port must release it in its destructor or the next
    // good rate would be refused as busy.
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
    // /dev/null can be opened but is not a terminal, so the failure comes from the steps after the
    // system's open.
    EXPECT_EQ(port.open("/dev/null", 19200, SerialPortInterface::ParityNone, nullptr), PosixSerialPort::OpenFailed);
    // A null path is reported as an error of its own and is not passed on to the system.
    EXPECT_EQ(port.open(nullptr, 19200, SerialPortInterface::ParityNone, nullptr), PosixSerialPort::BadArgument);
}

// --- scripted system calls -----------------------------------------------------

// A device behind a scripted seam, on a virtual clock: a poll that finds
// nothing in its script waits out its whole timeout; a read takes its next
// scripted step once a poll has reported input (before that, nothing is
// there: EAGAIN); a write takes its next step.
class ScriptedSys : public SerialSys {
public:
    // One answer of poll(). The cost is added to the clock whatever timeout the port asked for.
    struct PollStep {
        int rc;               // 1, 0 or -1
        int error;            // errno when rc is -1
        short revents;
        std::int64_t costMs;  // virtual time the poll takes
    };
    // One answer of read() or write(). A read gives out data and looks at rc just for failure; a
    // write uses rc as the number of bytes it takes.
    struct IoStep {
        ssize_t rc;       // bytes taken or given, or -1
        int error;        // errno when rc is -1
        std::string data; // the bytes a read delivers
    };

    std::deque<PollStep> polls;
    std::deque<IoStep> reads, writes;
    // With no write step left, true makes further writes fail with EAGAIN, as on a full output
    // queue; false lets them take everything.
    bool writesRefusedWhenUnscripted = false;

    // Virtual time in nanoseconds. It moves in poll() and waitLine() alone, so a test can predict
    // it exactly.
    std::int64_t nowNs = 0;
    bool inputReported = false;  // a poll said POLLIN since the last read step
    int lowLatencyErrno = ENOTTY;  // what asking for the serial flags fails with (0: it works)
    int serialFlagsValue = 0;
    int setSerialErrno = 0;        // what setting them fails with
    bool driverKeepsFlags = true;  // false: a set succeeds and changes nothing
    std::vector<int> flagsSet;
    // 50 us in nanoseconds, the usual timer slack of a Linux thread.
    long slack = 50'000;
    // The timeout the port passed to each poll, in order. From it a test sees how much of the
    // deadline the port believed was left.
    std::vector<int> pollTimeouts;
    std::vector<std::int64_t> lineWaits;
    int readCalls = 0;
    std::string written;
    // Goes up on open and down on close. Above 0 at the end means a leak, below 0 a descriptor
    // closed twice.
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
    // The error is 0 unless a test sets it, and fail(0) returns 0, so the lock is granted by
    // default.
    int flock(int, int) override { return fail(flockErrno); }
    int tcgetattr(int, termios* t) override {
        if (tcgetattrErrno) return fail(tcgetattrErrno);
        *t = attributes;
        // Reports 9600 whatever was set, like a device that accepts tcsetattr and keeps its own
        // speed. The port can notice that just by reading the attributes back.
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
        // Recorded so that a test can show that no line-time sleep took place.
        lineWaits.push_back(ns);
        nowNs += ns;
        return 0;
    }

    int serialFlags(int, int* flags) override {
        if (lowLatencyErrno) return fail(lowLatencyErrno);
        *flags = serialFlagsValue;
        return 0;
    }
    int setSerialFlags(int, int flags) override {
        // The error is checked first, so flagsSet lists the successful sets alone.
        if (setSerialErrno) return fail(setSerialErrno);
        flagsSet.push_back(flags);
        // When the driver does not keep the flags, the set reports success and the value stays as
        // it was, so a port that trusts the return value would be misled.
        if (driverKeepsFlags) serialFlagsValue = flags;
        return 0;
    }
    long timerSlackNs() override { return slack; }
    int setTimerSlackNs(unsigned long ns) override {
        slack = static_cast<long>(ns);
        return 0;
    }

    int poll(pollfd* fds, nfds_t, int timeoutMs) override {
        pollTimeouts.push_back(timeoutMs);
        // An empty script means silence: the clock jumps by the whole timeout and poll reports
        // nothing. Thanks to this, a test with a deadline ends without real waiting.
        if (polls.empty()) {
            nowNs += static_cast<std::int64_t>(timeoutMs) * 1'000'000;
            return 0;
        }
        const PollStep s = polls.front();
        polls.pop_front();
        nowNs += s.costMs * 1'000'000;
        fds[0].revents = s.revents;
        // Allows one read step. A read that follows a poll without POLLIN gets EAGAIN and leaves
        // the script as it is.
        if (s.rc > 0 && (s.revents & POLLIN)) inputReported = true;
        if (s.rc < 0) errno = s.error;
        return s.rc;
    }
    ssize_t read(int, void* buffer, std::size_t count) override {
        ++readCalls;
        // The script is kept when no input was reported, so a port that reads before it polls does
        // not use up a step too early.
        if (reads.empty() || !inputReported) return fail(EAGAIN);
        // One report pays for one step; the next step needs another poll that says POLLIN.
        inputReported = false;
        const IoStep s = reads.front();
        reads.pop_front();
        if (s.rc < 0) return fail(s.error);
        // Copies at most what the caller asked for. The step is already taken off the queue, so
        // data beyond that count is lost, and steps should not be longer than the read. Empty data
        // gives a return of 0.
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
        // A step cannot take more than it was offered. With rc 0 nothing is taken and no error is
        // set, which the port must treat as no progress.
        const std::size_t n = std::min(count, static_cast<std::size_t>(s.rc));
        written.append(static_cast<const char*>(buffer), n);
        return static_cast<ssize_t>(n);
    }

private:
    // Turns an error number into the system-call convention: 0 means success and leaves errno
    // alone, any other value goes into errno and gives -1.
    static int fail(int error) {
        if (error == 0) return 0;
        errno = error;
        return -1;
    }
    // All zero until the port sets its own; tcgetattr then returns what was set last.
    termios attributes{};
};

// A poll that finds input after costMs of virtual time. By default it costs nothing, so a table
// can ignore the clock.
ScriptedSys::PollStep readable(std::int64_t costMs = 0) { return {1, 0, POLLIN, costMs}; }
// A poll broken off by a signal after costMs. The cost matters: time spent in an interrupted wait
// still counts against the deadline.
ScriptedSys::PollStep interrupted(std::int64_t costMs = 0) { return {-1, EINTR, 0, costMs}; }
ScriptedSys::IoStep bytes(const std::string& data) { return {static_cast<ssize_t>(data.size()), 0, data}; }
ScriptedSys::IoStep failing(int error) { return {-1, error, {}}; }

// An open port on a fresh script. The sys member must come before the port, which is built from
// it. The constructor uses EXPECT because gtest's ASSERT macros return from the function, which a
// constructor does not allow.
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
    // In the case of data then hang-up, the first poll reports both at once. The two bytes must be
    // read before the hang-up ends the read, so the result is HungUp with 2 bytes. In the last
    // case the unscripted poll uses up the deadline and the 2 bytes are still reported.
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
        // The scripts are filled after the port has been opened, so the open finds empty queues
        // and cannot use up a step.
        s.sys->polls.assign(c.polls.begin(), c.polls.end());
        s.sys->reads.assign(c.reads.begin(), c.reads.end());
        char buffer[8] = {};
        std::uint64_t got = 0;
        EXPECT_EQ(s.port.read(buffer, c.count, got, 100), c.expected);
        EXPECT_EQ(got, c.expectedBytes);
        // Limits the polls as well as the result, because a port could return the right code after
        // polling a dead line many times.
        EXPECT_LE(static_cast<int>(s.sys->pollTimeouts.size()), c.maxPolls);
        if (c.expected == 0) {
            // All the successful cases spell the same text, so pieces that were lost, doubled or
            // put in the wrong order show up here.
            EXPECT_EQ(std::string(buffer, got), "abc");
        }
    }
}

TEST(ScriptedSerial, OneDeadlineForTheWholeRead) {
    // Pieces cost time: each later wait is given only what is left.
    Scripted s;
    // The first poll uses 60 of the 100 ms and leaves 40. The second uses 30 and leaves 10. The
    // script is then empty, so the third waits out those 10 ms and the read ends with two of three
    // bytes.
    s.sys->polls = {readable(60), readable(30)};
    s.sys->reads = {bytes("a"), bytes("b")};
    char buffer[3];
    std::uint64_t got = 0;
    EXPECT_EQ(s.port.read(buffer, 3, got, 100), PosixSerialPort::TimedOut);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(s.sys->pollTimeouts, (std::vector<int>{100, 40, 10}));
    // 60 + 30 + 10 ms: the read ends exactly at its deadline, neither early nor late.
    EXPECT_EQ(s.sys->nowNs, 100'000'000);
    // Bytes came within this read: no line-time sleep guesses at the rest.
    EXPECT_TRUE(s.sys->lineWaits.empty());
}

TEST(ScriptedSerial, InterruptionsDoNotRestartTheDeadline) {
    Scripted s;
    // Each interruption takes 10 ms, so ten of them use up the 100 ms. The script is far longer
    // than that, and a port that starts anew after EINTR would run through all 1000.
    for (int i = 0; i < 1000; ++i) s.sys->polls.push_back(interrupted(10));
    char b;
    std::uint64_t got = 0;
    EXPECT_EQ(s.port.read(&b, 1, got, 100), PosixSerialPort::TimedOut);
    // Ten interrupted polls and one more as a margin for a last look at the deadline.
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
    // A poll that reports room for output at once.
    const ScriptedSys::PollStep room{1, 0, POLLOUT, 0};
    // Each script must add up to the 5 bytes of the text or end in a failure. Short writes go 1 +
    // 1 + 2 + 1. For EAGAIN, 2 bytes go out, the poll reports room, and the unscripted write takes
    // the other 3. With no room, 2 go out and the empty poll script lets the time run out.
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
        // Starts at 99, so the cases that expect 0 show that the port stores the count even when
        // nothing was sent.
        std::uint64_t written = 99;
        EXPECT_EQ(s.port.write("hello", 5, written), c.expected);
        EXPECT_EQ(written, c.expectedWritten);
        // What went out must be the beginning of the text with nothing repeated or skipped. A
        // retry that resumes at the wrong place could give the right count and still fail here.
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
    // The errors strike at different steps of the open: the lock, reading the attributes, and the
    // check of the speed. Of the lock errors, EWOULDBLOCK alone means that another program holds
    // the port.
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
        // A failed open must already have closed its descriptor by itself, before anyone calls
        // close().
        EXPECT_EQ(sys->openFds, c.expected == 0 ? 1 : 0);
        if (c.expected != 0) {
            EXPECT_FALSE(port.lastError().empty());
        }
        // Called after failed opens too. If it closed the descriptor a second time, the count
        // below would be -1.
        port.close();
        EXPECT_EQ(sys->openFds, 0);
    }
}


TEST(ScriptedSerial, LowLatencyIsAskedForOnOpenAndPutBackOnClose) {
    // Flag values used by the scripted driver; a flag other than the low-latency one is there to
    // show that the port changes a single bit and keeps the rest.
    constexpr int kLow = 1 << 13;   // ASYNC_LOW_LATENCY
    constexpr int kOther = 1 << 6;  // another flag of the port, left alone
    struct Case {
        const char* name;
        int getErrno;       // asking for the flags fails with this (0: it works)
        int flags;          // the port's flags before the open
        int setErrno;       // setting them fails with this
        bool driverKeeps;   // the driver keeps what was set
        bool on;            // low latency while open
        const char* text;   // the start of the text while open
        int flagsAfterClose;
    };
    // The second case goes from 64 to 64 + 8192 = 8256 while open and back to 64. The third starts
    // at 8256 and must stay there: the port takes back just what it turned on itself. In the last
    // case the set succeeds but the value stays 64, so the port has to read it again to know.
    const Case cases[] = {
        {"a device without the mode (a pty)", ENOTTY, 0, 0, true, false, "off: the device has no low-latency mode", 0},
        {"turned on, and off again on close", 0, kOther, 0, true, true, "on", kOther},
        {"on already, and left on", 0, kOther | kLow, 0, true, true, "on (it was on already)", kOther | kLow},
        {"the driver refuses it", 0, kOther, EPERM, true, false, "off: the serial driver refused it", kOther},
        {"the driver does not keep it", 0, kOther, 0, false, false, "off: the serial driver does not keep it", kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sys = std::make_shared<ScriptedSys>();
        sys->lowLatencyErrno = c.getErrno;
        sys->serialFlagsValue = c.flags;
        sys->setSerialErrno = c.setErrno;
        sys->driverKeepsFlags = c.driverKeeps;
        PosixSerialPort port(sys);
        // Before the first open the mode is reported as off.
        EXPECT_FALSE(port.lowLatency());
        // Whatever the mode, the port opens and works.
        ASSERT_EQ(port.open("/dev/scripted", 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
        EXPECT_EQ(port.lowLatency(), c.on);
        EXPECT_EQ(port.lowLatencyText().rfind(c.text, 0), 0u) << port.lowLatencyText();
        EXPECT_TRUE(port.lastError().empty()) << "no low-latency mode is no failure";
        port.close();
        EXPECT_FALSE(port.lowLatency());
        EXPECT_EQ(port.lowLatencyText(), "off: the port is not open");
        // The other flag must have survived both the open and the close.
        EXPECT_EQ(sys->serialFlagsValue, c.flagsAfterClose);
    }
}

// --- the read path on a virtual line ---------------------------------------------

// A terminal on a virtual clock that moves only while the port waits.
// Bytes arrive at given times; poll() reports input once VMIN bytes wait
// (as a terminal in raw mode with VTIME 0 does), or a hang-up; waitLine
// sleeps unless a hang-up comes first. Wake-ups are counted as the kernel
// makes them: a poll that sleeps is woken by every arrival while it waits,
// whether or not VMIN is met yet; a line-time sleep is woken once.
class VirtualLine : public SerialSys {
public:
    struct Arrival {
        std::int64_t atNs;
        std::uint8_t byte;
    };
    // Must be in order of time, because read() and poll() look from the front and stop at the
    // first byte that is still to come.
    std::deque<Arrival> input;
    // Virtual time of the hang-up, or -1 for a line that stays up.
    std::int64_t hangUpAtNs = -1;
    std::int64_t nowNs = 0;
    // Follows the VMIN the port sets through tcsetattr; poll() uses it to decide when input counts
    // as ready.
    cc_t vmin = 1;
    long slack = 50'000;
    int pollWakes = 0, lineSleeps = 0;
    // The VMIN in force at each poll, which shows how many bytes the port asked the terminal to
    // wait for.
    std::vector<cc_t> vminOfEachPoll;
    std::vector<long> slackOfEachSleep;

    // Adds the bytes at the end with one common time, as one packet. Later calls must not use an
    // earlier time.
    void arrive(std::int64_t atNs, const std::string& bytes) {
        for (char c : bytes) input.push_back({atNs, static_cast<std::uint8_t>(c)});
    }
    int wakeUps() const { return pollWakes + lineSleeps; }

    int open(const char*, int) override { return 42; }
    int close(int) override { return 0; }
    int flock(int, int) override { return 0; }
    int tcgetattr(int, termios* t) override {
        *t = attributes_;
        return 0;
    }
    int tcsetattr(int, int, const termios* t) override {
        attributes_ = *t;
        vmin = t->c_cc[VMIN];
        return 0;
    }
    int claimExclusive(int) override { return 0; }
    int releaseExclusive(int) override { return 0; }
    int tcdrain(int) override { return 0; }
    int tcflush(int, int) override { return 0; }
    int bytesAvailable(int, int* n) override {
        *n = static_cast<int>(waiting());
        return 0;
    }
    // Answers like a pseudo-terminal, which has no serial flags, so the timing tests run without
    // the low-latency mode.
    int serialFlags(int, int*) override {
        errno = ENOTTY;
        return -1;
    }
    long timerSlackNs() override { return slack; }
    int setTimerSlackNs(unsigned long ns) override {
        slack = static_cast<long>(ns);
        return 0;
    }
    std::int64_t monotonicNs() override { return nowNs; }

    ssize_t read(int, void* buffer, std::size_t count) override {
        std::size_t n = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        // Hands out what has arrived by now, up to count, without regard to VMIN. A port can
        // therefore still collect a part when its deadline has passed.
        while (n < count && !input.empty() && input.front().atNs <= nowNs) {
            out[n++] = input.front().byte;
            input.pop_front();
        }
        if (n > 0) return static_cast<ssize_t>(n);
        // Reached once no arrived byte is left, so data that came before a hang-up is delivered
        // before the error.
        errno = hungUp() ? EIO : EAGAIN;
        return -1;
    }
    int poll(pollfd* fds, nfds_t, int timeoutMs) override {
        vminOfEachPoll.push_back(vmin);
        std::int64_t wake = nowNs + static_cast<std::int64_t>(timeoutMs) * 1'000'000;
        short revents = 0;
        // A VMIN of 0 is treated as 1, so that need - 1 below is a valid index.
        const std::size_t need = vmin == 0 ? 1 : vmin;
        // The byte at need - 1 is the one that completes the count. With need 8 and bytes one
        // character apart, the poll ends at the eighth and not at the first. A byte due exactly at
        // the deadline comes too late for this poll.
        if (input.size() >= need && input[need - 1].atNs < wake) {
            // The byte may have been waiting already; the maximum keeps the clock from running
            // backwards.
            wake = std::max(nowNs, input[need - 1].atNs);
            revents = POLLIN;
        }
        // A hang-up before the count is complete takes the place of the input report. If both fall
        // on the same instant, poll reports both.
        if (hangUpAtNs >= 0 && hangUpAtNs <= wake) {
            if (hangUpAtNs < wake) revents = 0;
            wake = std::max(nowNs, hangUpAtNs);
            revents |= POLLHUP;
        }
        // Bytes with the same time are one packet and count as one wake-up, so the time of the
        // last counted arrival is remembered.
        std::int64_t lastTime = nowNs;
        for (const Arrival& a : input) {
            // Bytes that were there before the poll began do not wake it, and those after its end
            // are not its concern.
            if (a.atNs > nowNs && a.atNs <= wake && a.atNs != lastTime) {
                ++pollWakes;
                lastTime = a.atNs;
            }
        }
        // The hang-up wakes the sleeper once more, unless it came together with the last arrival
        // counted above or before the poll.
        if ((revents & POLLHUP) && hangUpAtNs > nowNs && hangUpAtNs != lastTime) ++pollWakes;
        nowNs = wake;
        fds[0].revents = revents;
        return revents == 0 ? 0 : 1;
    }
    int waitLine(int, std::int64_t ns) override {
        // Counted once however many bytes arrive meanwhile. This is what makes a sleep cheaper
        // than a poll when characters trickle in.
        ++lineSleeps;
        // Notes the slack at the moment of sleeping, since the port changes it for the sleep and
        // puts it back afterwards.
        slackOfEachSleep.push_back(slack);
        const std::int64_t end = nowNs + ns;
        // A hang-up cuts the sleep short and gives 1; a sleep that runs its full time gives 0.
        if (hangUpAtNs >= 0 && hangUpAtNs < end) {
            nowNs = std::max(nowNs, hangUpAtNs);
            return 1;
        }
        nowNs = end;
        return 0;
    }

private:
    bool hungUp() const { return hangUpAtNs >= 0 && nowNs >= hangUpAtNs; }
    std::size_t waiting() const {
        std::size_t n = 0;
        while (n < input.size() && input[n].atNs <= nowNs) ++n;
        return n;
    }
    termios attributes_{};
};

// Line time of one character at 19200 baud 8N1, as the port computes it.
constexpr std::int64_t kByteNs = 10 * 1'000'000'000LL / 19200;

struct LineRead {
    std::uint64_t count;
    std::uint64_t timeoutMs;
    int result;
    std::uint64_t bytes;         // bytes the read delivers
    std::int64_t endsAtNs;       // virtual time when it returns
    // Moves the clock forward before the read, to play a caller that did other work in between.
    std::int64_t startsAtNs = 0; // when the caller asks (0: right after the read before)
};
struct LineCase {
    const char* name;
    std::vector<std::pair<std::int64_t, int>> arrivals;  // (time, how many bytes then)
    std::int64_t hangUpAtNs;
    std::vector<LineRead> reads;  // in order, one right after the other
    // Ten paced characters would wake a port that just polls ten times, once per arrival. A limit
    // of 4 leaves room for the start byte, the length byte, one sleep and one last poll.
    int maxWakeUps;               // of all the reads together
};
// Shown by its name in test listings.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

// Arrivals of `n` bytes one character time apart, the first at `firstNs`.
std::vector<std::pair<std::int64_t, int>> paced(std::int64_t firstNs, int n) {
    // With kByteNs at 520833 ns, paced(ms(3), 10) puts the first byte at 3 ms and the tenth nine
    // character times later, at about 7.69 ms.
    std::vector<std::pair<std::int64_t, int>> a;
    for (int i = 0; i < n; ++i) a.emplace_back(firstNs + i * kByteNs, 1);
    return a;
}

// Milliseconds to nanoseconds: ms(2.5) is 2'500'000.
constexpr std::int64_t ms(double m) { return static_cast<std::int64_t>(m * 1e6); }

// The driver reads a reply as start byte, length byte, and the rest. Each
// read must return when its last byte has arrived, not later, with few
// wake-ups, and never after its own deadline.
const LineCase lineCases[] = {
    {"paced characters, the rest after one line-time sleep",
     paced(ms(3), 10), -1,
     {{1, 5000, 0, 1, ms(3)}, {1, 5000, 0, 1, ms(3) + kByteNs}, {8, 5000, 0, 8, ms(3) + 9 * kByteNs}},
     4},
    {"a controller whose clock runs 2 % fast", [] {
         // Multiplies before it divides, and the expected times are written the same way, so the
         // integer rounding agrees to the nanosecond. The tenth byte comes about 94 us earlier
         // than at the nominal rate.
         std::vector<std::pair<std::int64_t, int>> a;
         for (int i = 0; i < 10; ++i) a.emplace_back(ms(3) + i * kByteNs * 98 / 100, 1);
         return a;
     }(), -1,
     {{1, 5000, 0, 1, ms(3)}, {1, 5000, 0, 1, ms(3) + kByteNs * 98 / 100},
      {8, 5000, 0, 8, ms(3) + 9 * kByteNs * 98 / 100}},
     4},
    {"packets of two (an adapter at 1 ms)",
     {{ms(1.52), 2}, {ms(2.56), 2}, {ms(3.60), 2}, {ms(4.65), 2}, {ms(5.69), 2}}, -1,
     {{1, 5000, 0, 1, ms(1.52)}, {1, 5000, 0, 1, ms(1.52)}, {8, 5000, 0, 8, ms(5.69)}},
     6},
    {"one packet (an adapter at 16 ms)", {{ms(16.5), 10}}, -1,
     {{1, 5000, 0, 1, ms(16.5)}, {1, 5000, 0, 1, ms(16.5)}, {8, 5000, 0, 8, ms(16.5)}},
     1},
    {"a pause in the rest",
     {{ms(1), 1}, {ms(1) + kByteNs, 1}, {ms(1) + 2 * kByteNs, 3}, {ms(40), 5}}, -1,
     {{1, 5000, 0, 1, ms(1)}, {1, 5000, 0, 1, ms(1) + kByteNs}, {8, 5000, 0, 8, ms(40)}},
     5},
    {"the rest outlasts its deadline", paced(ms(2), 10), -1,
     {{1, 5000, 0, 1, ms(2)}, {1, 5000, 0, 1, ms(2) + kByteNs}, {8, 3, PosixSerialPort::TimedOut, 5,
                                                                ms(2) + kByteNs + ms(3)}},
     4},
    {"a hang-up during the line-time sleep", paced(ms(1), 4), ms(2.5),
     {{1, 5000, 0, 1, ms(1)}, {1, 5000, 0, 1, ms(1) + kByteNs}, {8, 5000, PosixSerialPort::HungUp, 1, ms(2.5)}},
     4},
    {"a late start byte", {{ms(900), 1}}, -1,
     {{1, 5000, 0, 1, ms(900)}}, 1},
    {"silence", {}, -1,
     {{1, 5000, PosixSerialPort::TimedOut, 0, ms(5000)}}, 0},
    {"part of the count by the deadline is still delivered", {{ms(1), 3}}, -1,
     {{8, 10, PosixSerialPort::TimedOut, 3, ms(10)}}, 1},
    {"a read that begins a while after the last byte", {{ms(1), 1}, {ms(1) + 5 * kByteNs, 8}}, -1,
     {{1, 5000, 0, 1, ms(1)}, {8, 5000, 0, 8, ms(1) + 5 * kByteNs, ms(1) + 3 * kByteNs}}, 2},
};

class LineReads : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReads, EachReadEndsWhenItsBytesAreThere) {
    const LineCase& c = GetParam();
    auto line = std::make_shared<VirtualLine>();
    // Numbers the bytes 0, 1, 2 and so on across all arrivals, so that each one can be recognised
    // when it is read.
    std::uint8_t value = 0;
    for (const auto& [at, n] : c.arrivals) {
        for (int i = 0; i < n; ++i) line->input.push_back({at, value++});
    }
    line->hangUpAtNs = c.hangUpAtNs;
    PosixSerialPort port(line);
    ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();

    // Runs on across the reads: a byte that is lost or read twice between two reads makes every
    // later comparison fail.
    std::uint8_t expected = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const LineRead& r = c.reads[i];
        SCOPED_TRACE("read " + std::to_string(i + 1) + " of " + std::to_string(r.count));
        std::uint8_t buffer[16] = {};
        std::uint64_t got = 0;
        if (r.startsAtNs > 0) line->nowNs = r.startsAtNs;
        EXPECT_EQ(port.read(buffer, r.count, got, r.timeoutMs), r.result) << port.lastError();
        EXPECT_EQ(got, r.bytes);
        // Equality is possible because virtual time moves just while the port waits. A sleep that
        // is too long shows up as a late end, one that is too short as more wake-ups.
        EXPECT_EQ(line->nowNs, r.endsAtNs) << "late by " << (line->nowNs - r.endsAtNs) / 1000 << " us";
        for (std::uint64_t b = 0; b < got; ++b) EXPECT_EQ(buffer[b], expected++) << "byte " << b;
    }
    // The limit covers all reads of the case together, since what one read saves another could
    // spend.
    EXPECT_LE(line->wakeUps(), c.maxWakeUps) << line->pollWakes << " poll wake-ups, " << line->lineSleeps
                                             << " line-time sleeps";
    // Sleeps run with the fine slack, and the thread's own is back after.
    for (long slack : line->slackOfEachSleep) EXPECT_EQ(slack, static_cast<long>(PosixSerialPort::kLineTimerSlackNs));
    // The slack belongs to the thread that calls read(), so the port must hand it back as it found
    // it, also after a timeout or a hang-up.
    EXPECT_EQ(line->slack, 50'000);
}

INSTANTIATE_TEST_SUITE_P(Table, LineReads, ::testing::ValuesIn(lineCases),
                         [](const auto& info) {
                             std::string name;
                             // gtest allows letters, digits and underscores in such names, so
                             // everything else becomes an underscore. The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A read waits in the kernel for the whole missing count: one poll, which
// packets that bring part of it do not end.
TEST(LineReadsVmin, TheWaitAsksForTheMissingCount) {
    // Two bytes at 1 ms, six at 30 ms and two at 60 ms make up the ten asked for, so the read may
    // not end before the third packet.
    auto line = std::make_shared<VirtualLine>();
    line->arrive(ms(1), "ab");
    line->arrive(ms(30), "cdefgh");
    line->arrive(ms(60), "ij");
    PosixSerialPort port(line);
    ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0);
    char buffer[10];
    std::uint64_t got = 0;
    ASSERT_EQ(port.read(buffer, 10, got, 5000), 0) << port.lastError();
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    EXPECT_EQ(line->nowNs, ms(60));
    // A single entry of 10 means one poll for the whole count; a port that polled again after each
    // packet would list several.
    EXPECT_EQ(line->vminOfEachPoll, (std::vector<cc_t>{10}));
    // The next single-byte read asks for one again.
    line->arrive(ms(70), "k");
    ASSERT_EQ(port.read(buffer, 1, got, 5000), 0);
    // If VMIN had stayed at 10, the poll would not report the lone byte and the read would sit out
    // its 5 s.
    EXPECT_EQ(line->vminOfEachPoll.back(), 1);
    EXPECT_EQ(line->nowNs, ms(70));
}

}  // namespace
