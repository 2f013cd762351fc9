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

// The real seam with its system calls counted.
struct CountingSys : SerialSys {
    int reads = 0, polls = 0, sleeps = 0, attributes = 0;
    ssize_t read(int fd, void* buffer, std::size_t count) override {
        ++reads;
        return SerialSys::read(fd, buffer, count);
    }
    int poll(pollfd* fds, nfds_t count, std::int64_t timeoutNs) override {
        ++polls;
        return SerialSys::poll(fds, count, timeoutNs);
    }
    int sleepFor(std::int64_t ns) override {
        ++sleeps;
        return SerialSys::sleepFor(ns);
    }
    int tcsetattr(int fd, int when, const termios* t) override {
        ++attributes;
        return SerialSys::tcsetattr(fd, when, t);
    }
};

// On a real terminal: a reply that waits whole is taken by one read and
// handed out across the driver's three (start byte, length, the rest),
// and one that comes in two pieces costs one read per piece, with no
// poll() and no change of the line settings.
TEST(PtySerial, OneReadPerPieceAndTheRestHandedOutFromTheBuffer) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // the first at once, the next 30 ms later
        int reads;
    };
    const std::string frame{"\x01\x08\x87\x02\x01\x00\x5a\x01\x68\x00", 10};
    for (const Case& c : {Case{"the reply waits whole", {frame}, 1},
                          Case{"the reply in two pieces", {frame.substr(0, 5), frame.substr(5)}, 2}}) {
        SCOPED_TRACE(c.name);
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        auto sys = std::make_shared<CountingSys>();
        PosixSerialPort port(sys);
        ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
        const int attributesOnOpen = sys->attributes;
        ASSERT_TRUE(pty.send(c.pieces[0]));
        pollfd p{port.descriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        std::thread device([&] {
            if (c.pieces.size() < 2) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ASSERT_TRUE(pty.send(c.pieces[1]));
        });
        std::uint8_t buffer[10] = {};
        std::uint64_t got = 0;
        EXPECT_EQ(port.read(buffer, 1, got, 5000), 0) << port.lastError();
        EXPECT_EQ(port.read(buffer + 1, 1, got, 5000), 0) << port.lastError();
        EXPECT_EQ(port.read(buffer + 2, 8, got, 5000), 0) << port.lastError();
        device.join();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), frame);
        // After the line-time sleep, the one read waits for the second piece.
        EXPECT_EQ(sys->reads, c.reads) << sys->polls << " polls, " << sys->sleeps << " sleeps";
        EXPECT_EQ(sys->polls, 0);
        EXPECT_EQ(sys->attributes, attributesOnOpen) << "a read changed the line settings";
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
        EXPECT_EQ(countOpenDescriptors(), before + 3);  // master + the port's two descriptors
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

// What the port read ahead goes with the kernel's queue: a reply that
// came after its read gave up cannot answer the next request.
TEST_F(PtySerialTest, PurgeDiscardsWhatWasReadAhead) {
    ASSERT_TRUE(pty.send("stale reply"));
    pollfd p{port.descriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char b = 0;
    std::uint64_t got = 0;
    ASSERT_EQ(port.read(&b, 1, got, 1000), 0);  // takes all that waits, hands out one
    EXPECT_EQ(b, 's');
    std::uint64_t waiting = 0;
    ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
    EXPECT_EQ(waiting, 10u) << "the bytes read ahead count as waiting";
    ASSERT_EQ(port.purge(), 0);
    ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
    EXPECT_EQ(waiting, 0u);
    ASSERT_TRUE(pty.send("Z"));
    EXPECT_EQ(port.read(&b, 1, got, 1000), 0);
    EXPECT_EQ(b, 'Z');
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

// Line time of one character at 19200 baud 8N1, as the port computes it.
constexpr std::int64_t kByteNs = 10 * 1'000'000'000LL / 19200;
// Milliseconds to nanoseconds: ms(2.5) is 2'500'000.
constexpr std::int64_t ms(double m) { return static_cast<std::int64_t>(m * 1e6); }

// A device behind a scripted seam, on a virtual clock: a poll that finds
// nothing in its script waits out its whole timeout; a read of the
// non-blocking descriptor takes its next scripted step once a poll has
// reported input (before that, nothing is there: EAGAIN); a read of the
// blocking one takes its next step after the step's cost, or waits out
// VTIME and returns 0 when none is left; a write takes its next step.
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
        std::int64_t costMs = 0;  // virtual time a blocking read waits first
    };

    std::deque<PollStep> polls;
    std::deque<IoStep> reads, writes;
    // With no write step left, true makes further writes fail with EAGAIN, as on a full output
    // queue; false lets them take everything.
    bool writesRefusedWhenUnscripted = false;

    std::int64_t nowNs = 0;
    bool inputReported = false;  // a poll said POLLIN since the last read step
    int lowLatencyErrno = ENOTTY;  // what asking for the serial flags fails with (0: it works)
    int serialFlagsValue = 0;
    int setSerialErrno = 0;        // what setting them fails with
    bool driverKeepsFlags = true;  // false: a set succeeds and changes nothing
    std::vector<int> flagsSet;
    long slack = 50'000;
    std::vector<std::int64_t> pollTimeouts;  // in ns
    std::vector<std::int64_t> lineWaits;
    int readCalls = 0;
    int blockingReads = 0;
    static constexpr int kPort = 42, kWait = 43;  // the port's two descriptors
    std::string written;
    int openFds = 0;
    int flockErrno = 0, tcgetattrErrno = 0;
    bool ignoreSpeed = false;

    int open(const char*, int) override { return openFds++ == 0 ? kPort : kWait; }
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
    // Line-time sleeps pass scripted time only; they are not polls of the script.
    int sleepFor(std::int64_t ns) override {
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

    int poll(pollfd* fds, nfds_t, std::int64_t timeoutNs) override {
        pollTimeouts.push_back(timeoutNs);
        if (polls.empty()) {
            nowNs += timeoutNs;
            return 0;
        }
        const PollStep s = polls.front();
        polls.pop_front();
        nowNs += s.costMs * 1'000'000;
        fds[0].revents = s.revents;
        if (s.rc > 0 && (s.revents & POLLIN)) inputReported = true;
        if (s.rc < 0) errno = s.error;
        return s.rc;
    }
    ssize_t read(int fd, void* buffer, std::size_t count) override {
        ++readCalls;
        if (fd == kWait) {
            ++blockingReads;
            if (reads.empty()) {
                nowNs += attributes.c_cc[VTIME] * 100'000'000LL;
                return 0;
            }
            nowNs += reads.front().costMs * 1'000'000;
        } else if (reads.empty() || !inputReported) {
            return fail(EAGAIN);
        }
        inputReported = false;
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

// The same outcomes where the read waits in one blocking read per piece
// (a timeout long enough for the wait time set on open).
TEST(ScriptedSerial, BlockingReadOutcomes) {
    struct Case {
        const char* name;
        std::vector<ScriptedSys::IoStep> reads;
        std::uint64_t count;
        int expected;
        std::uint64_t expectedBytes;
        int blockingReads;  // the read must not go on reading past a failure
        std::uint64_t timeoutMs = 5000;
    };
    auto after = [](std::int64_t ms, ScriptedSys::IoStep step) {
        step.costMs = ms;
        return step;
    };
    const Case cases[] = {
        {"EINTR is waited again", {failing(EINTR), failing(EINTR), bytes("abc")}, 3, 0, 3, 3},
        {"EAGAIN is waited again", {failing(EAGAIN), bytes("abc")}, 3, 0, 3, 2},
        {"pieces fill one read", {after(5, bytes("a")), after(40, bytes("bc"))}, 3, 0, 3, 2},
        {"a read of 0 bytes at once is a hang-up", {bytes("")}, 3, PosixSerialPort::HungUp, 0, 1},
        {"a read of 0 bytes after its wait time is silence", {after(4000, bytes("")), after(500, bytes("abc"))}, 3, 0,
         3, 2, 10000},
        {"EIO ends the read", {bytes("a"), failing(EIO)}, 3, PosixSerialPort::HungUp, 1, 2},
        {"other read errors end it", {failing(EBADF)}, 3, PosixSerialPort::IoError, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.sys->reads.assign(c.reads.begin(), c.reads.end());
        char buffer[8] = {};
        std::uint64_t got = 0;
        EXPECT_EQ(s.port.read(buffer, c.count, got, c.timeoutMs), c.expected) << s.port.lastError();
        EXPECT_EQ(got, c.expectedBytes);
        EXPECT_EQ(s.sys->blockingReads, c.blockingReads);
        EXPECT_TRUE(s.sys->pollTimeouts.empty()) << "a poll() where one read waits";
        if (c.expected == 0) {
            EXPECT_EQ(std::string(buffer, got), "abc");
        }
    }
}

TEST(ScriptedSerial, OneDeadlineForTheWholeRead) {
    // Pieces cost time: each later wait is given only what is left, and
    // the read ends at its deadline, not a millisecond after.
    struct Case {
        const char* name;
        std::uint64_t timeoutMs;
        std::vector<std::int64_t> pollTimeoutsNs;
        int blockingReads;
    };
    const std::int64_t sleep = 2 * kByteNs;  // after the first byte, for the two still missing
    const Case cases[] = {
        // Too short for a VTIME wait: poll() to the deadline.
        {"100 ms", 100, {ms(100), ms(40) - sleep, ms(10) - sleep}, 0},
        // A VTIME wait while it ends before the deadline (4 s of 5), then
        // poll() for the rest.
        {"5000 ms", 5000, {ms(5000 - 4000 - 90) - sleep}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        if (c.blockingReads == 0) {
            s.sys->polls = {readable(60), readable(30)};
            s.sys->reads = {bytes("a"), bytes("b")};
        } else {
            ScriptedSys::IoStep a = bytes("a"), b = bytes("b");
            a.costMs = 60;
            b.costMs = 30;
            s.sys->reads = {a, b};
        }
        char buffer[3];
        std::uint64_t got = 0;
        EXPECT_EQ(s.port.read(buffer, 3, got, c.timeoutMs), PosixSerialPort::TimedOut);
        EXPECT_EQ(got, 2u);
        EXPECT_EQ(s.sys->pollTimeouts, c.pollTimeoutsNs);
        EXPECT_EQ(s.sys->blockingReads, c.blockingReads);
        EXPECT_EQ(s.sys->nowNs, ms(static_cast<double>(c.timeoutMs)));
    }
}

TEST(ScriptedSerial, InterruptionsDoNotRestartTheDeadline) {
    Scripted s;
    for (int i = 0; i < 1000; ++i) s.sys->polls.push_back(interrupted(10));
    char b;
    std::uint64_t got = 0;
    EXPECT_EQ(s.port.read(&b, 1, got, 100), PosixSerialPort::TimedOut);
    EXPECT_LE(s.sys->pollTimeouts.size(), 11u) << "each EINTR restarted the wait";
    EXPECT_EQ(s.sys->nowNs, ms(100));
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
        EXPECT_EQ(sys->openFds, c.expected == 0 ? 2 : 0);  // the port's two descriptors
        if (c.expected != 0) {
            EXPECT_FALSE(port.lastError().empty());
        }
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
// Bytes arrive at given times. The port's first descriptor is
// non-blocking: a read takes what has arrived, or fails with EAGAIN (EIO
// once hung up). Its second is blocking, VMIN 0 and VTIME as set: a read
// takes what has arrived, or sleeps until the next arrival, a hang-up or
// the end of VTIME. poll() reports input once a byte waits, or a hang-up;
// a line-time sleep is a plain timer. Wake-ups are counted as
// the kernel makes them: a wait is woken by every arrival while it
// sleeps, by a hang-up and by its timer. Every system call is counted.
// A controller may answer each write: its reply's first byte arrives one
// turnaround after the request's last byte has left the line (at 19200
// baud from the write on), the others one character time apart.
class VirtualLine : public SerialSys {
public:
    struct Arrival {
        std::int64_t atNs;
        std::uint8_t byte;
    };
    std::deque<Arrival> input;
    std::int64_t hangUpAtNs = -1;
    std::int64_t nowNs = 0;
    long slack = 50'000;
    int wakes = 0, calls = 0, lineSleeps = 0, blockingReads = 0, attributeChanges = 0, slackChanges = 0, flushes = 0;
    int writes = 0, drains = 0, reads = 0;
    std::vector<int> flushedQueues;  // TCIFLUSH, TCIOFLUSH of each tcflush
    std::vector<long> slackOfEachSleep;
    // The controller: the reply to every write (none while empty), and
    // when its first byte arrives after the request's end.
    std::string reply;
    std::int64_t turnaroundNs = 0;
    std::int64_t sentUntilNs = 0;  // when the bytes written have left the line
    std::int64_t replyEndNs = 0;   // when the latest reply's last byte arrives
    static constexpr int kPort = 42, kWait = 43;

    void arrive(std::int64_t atNs, const std::string& bytes) {
        for (char c : bytes) input.push_back({atNs, static_cast<std::uint8_t>(c)});
    }

    bool secondOpenFails = false;  // no blocking descriptor (no /proc, say)

    int open(const char*, int) override {
        if (opened_++ == 0) return kPort;
        if (secondOpenFails) {
            errno = ENOENT;
            return -1;
        }
        return kWait;
    }
    int close(int) override { return 0; }
    int flock(int, int) override { return 0; }
    int tcgetattr(int, termios* t) override {
        *t = attributes_;
        return 0;
    }
    int tcsetattr(int, int, const termios* t) override {
        ++calls;
        ++attributeChanges;
        attributes_ = *t;
        return 0;
    }
    int claimExclusive(int) override { return 0; }
    int releaseExclusive(int) override { return 0; }
    ssize_t write(int, const void*, std::size_t count) override {
        ++calls;
        ++writes;
        sentUntilNs = std::max(sentUntilNs, nowNs) + static_cast<std::int64_t>(count) * kByteNs;
        for (std::size_t i = 0; i < reply.size(); ++i) {
            replyEndNs = sentUntilNs + turnaroundNs + static_cast<std::int64_t>(i) * kByteNs;
            input.push_back({replyEndNs, static_cast<std::uint8_t>(reply[i])});
        }
        return static_cast<ssize_t>(count);
    }
    // Waits until the bytes written have left the line.
    int tcdrain(int) override {
        ++calls;
        ++drains;
        if (sentUntilNs > nowNs) {
            ++wakes;
            nowNs = sentUntilNs;
        }
        return 0;
    }
    int tcflush(int, int queues) override {
        ++calls;
        ++flushes;
        flushedQueues.push_back(queues);
        while (!input.empty() && input.front().atNs <= nowNs) input.pop_front();
        return 0;
    }
    int bytesAvailable(int, int* n) override {
        ++calls;
        *n = static_cast<int>(waiting());
        return 0;
    }
    int serialFlags(int, int*) override {
        errno = ENOTTY;
        return -1;
    }
    long timerSlackNs() override {
        ++calls;
        return slack;
    }
    int setTimerSlackNs(unsigned long ns) override {
        ++calls;
        ++slackChanges;
        slack = static_cast<long>(ns);
        return 0;
    }
    std::int64_t monotonicNs() override { return nowNs; }

    ssize_t read(int fd, void* buffer, std::size_t count) override {
        ++calls;
        ++reads;
        if (fd == kWait && waiting() == 0 && !hungUp()) {
            ++blockingReads;
            const std::int64_t timer = nowNs + attributes_.c_cc[VTIME] * 100'000'000LL;
            std::int64_t wake = timer;
            if (!input.empty()) wake = std::min(wake, input.front().atNs);
            if (hangUpAtNs >= 0) wake = std::min(wake, hangUpAtNs);
            ++wakes;
            nowNs = std::max(nowNs, wake);
        }
        std::size_t n = 0;
        auto* out = static_cast<std::uint8_t*>(buffer);
        while (n < count && !input.empty() && input.front().atNs <= nowNs) {
            out[n++] = input.front().byte;
            input.pop_front();
        }
        if (n > 0) return static_cast<ssize_t>(n);
        if (hungUp()) {
            errno = EIO;
            return -1;
        }
        if (fd == kWait) return 0;  // VTIME ran out
        errno = EAGAIN;
        return -1;
    }
    int poll(pollfd* fds, nfds_t, std::int64_t timeoutNs) override {
        ++calls;
        std::int64_t wake = nowNs + timeoutNs;
        short revents = 0;
        if (!input.empty() && input.front().atNs < wake) {
            wake = std::max(nowNs, input.front().atNs);
            revents = POLLIN;
        }
        if (hangUpAtNs >= 0 && hangUpAtNs <= wake) {
            if (hangUpAtNs < wake) revents = 0;
            wake = std::max(nowNs, hangUpAtNs);
            revents |= POLLHUP;
        }
        if (wake > nowNs) ++wakes;
        nowNs = wake;
        fds[0].revents = revents;
        return revents == 0 ? 0 : 1;
    }
    std::int64_t timerLateNs = 0;  // how much later than asked a line-time sleep ends

    // A timer: a hang-up does not end it.
    int sleepFor(std::int64_t ns) override {
        ++calls;
        ++lineSleeps;
        ++wakes;
        slackOfEachSleep.push_back(slack);
        nowNs += ns + timerLateNs;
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
    int opened_ = 0;
};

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
    int wakeUps;                  // of all the reads together
    int calls;                    // system calls of all the reads together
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

// The driver reads a reply as start byte, length byte, and the rest. Each
// read returns when its last byte is there (the rest: when it is due on
// the wire), never after its own deadline, with one blocking read per
// awaited byte and one line-time sleep and read for a rest that is on its
// way. (The calls of the first read include the timer slack, set once.)
const LineCase lineCases[] = {
    {"paced characters: a wait each for start and length, one sleep for the rest",
     paced(ms(3), 10), -1,
     {{1, 5000, 0, 1, ms(3)}, {1, 5000, 0, 1, ms(3) + kByteNs}, {8, 5000, 0, 8, ms(3) + 9 * kByteNs}},
     3, 2 + 4},
    {"a controller whose clock runs 2 % fast: the rest when it is due", [] {
         // Multiplies before it divides, and the expected times are written the same way, so the
         // integer rounding agrees to the nanosecond. The tenth byte comes about 94 us earlier
         // than at the nominal rate.
         std::vector<std::pair<std::int64_t, int>> a;
         for (int i = 0; i < 10; ++i) a.emplace_back(ms(3) + i * kByteNs * 98 / 100, 1);
         return a;
     }(), -1,
     {{1, 5000, 0, 1, ms(3)}, {1, 5000, 0, 1, ms(3) + kByteNs * 98 / 100},
      {8, 5000, 0, 8, ms(3) + kByteNs * 98 / 100 + 8 * kByteNs}},
     3, 2 + 4},
    {"a controller whose clock runs 2 % slow: the last byte waited for", [] {
         std::vector<std::pair<std::int64_t, int>> a;
         for (int i = 0; i < 10; ++i) a.emplace_back(ms(3) + i * kByteNs * 102 / 100, 1);
         return a;
     }(), -1,
     {{1, 5000, 0, 1, ms(3)}, {1, 5000, 0, 1, ms(3) + kByteNs * 102 / 100},
      {8, 5000, 0, 8, ms(3) + 9 * kByteNs * 102 / 100}},
     4, 2 + 5},
    {"packets of two (an adapter at 1 ms)",
     {{ms(1.52), 2}, {ms(2.56), 2}, {ms(3.60), 2}, {ms(4.65), 2}, {ms(5.69), 2}}, -1,
     {{1, 5000, 0, 1, ms(1.52)}, {1, 5000, 0, 1, ms(1.52)}, {8, 5000, 0, 8, ms(5.69)}},
     3, 2 + 4},
    {"one packet (an adapter at 16 ms): one read for all three", {{ms(16.5), 10}}, -1,
     {{1, 5000, 0, 1, ms(16.5)}, {1, 5000, 0, 1, ms(16.5)}, {8, 5000, 0, 8, ms(16.5)}},
     1, 2 + 1},
    {"a pause in the rest",
     {{ms(1), 1}, {ms(1) + kByteNs, 1}, {ms(1) + 2 * kByteNs, 3}, {ms(40), 5}}, -1,
     {{1, 5000, 0, 1, ms(1)}, {1, 5000, 0, 1, ms(1) + kByteNs}, {8, 5000, 0, 8, ms(40)}},
     4, 2 + 5},
    {"the rest outlasts its deadline", paced(ms(2), 10), -1,
     {{1, 5000, 0, 1, ms(2)}, {1, 5000, 0, 1, ms(2) + kByteNs}, {8, 3, PosixSerialPort::TimedOut, 5,
                                                                ms(2) + kByteNs + ms(3)}},
     3, 2 + 4},
    // The read after the sleep finds the line gone.
    {"a hang-up during the line-time sleep", paced(ms(1), 4), ms(2.5),
     {{1, 5000, 0, 1, ms(1)}, {1, 5000, 0, 1, ms(1) + kByteNs}, {8, 5000, PosixSerialPort::HungUp, 2, ms(1) + 9 * kByteNs}},
     3, 2 + 5},
    {"a late start byte", {{ms(900), 1}}, -1,
     {{1, 5000, 0, 1, ms(900)}}, 1, 2 + 1},
    // 4 s of VTIME, the last second in poll(), and a last look.
    {"silence fails at the deadline", {}, -1,
     {{1, 5000, PosixSerialPort::TimedOut, 0, ms(5000)}}, 2, 2 + 3},
    {"part of the count by the deadline is still delivered", {{ms(1), 3}}, -1,
     {{8, 10, PosixSerialPort::TimedOut, 3, ms(10)}}, 3, 2 + 5},
    {"a read that begins a while after the last byte", {{ms(1), 1}, {ms(1) + 5 * kByteNs, 8}}, -1,
     {{1, 5000, 0, 1, ms(1)}, {8, 5000, 0, 8, ms(1) + 5 * kByteNs, ms(1) + 3 * kByteNs}}, 2, 2 + 2},
};

class LineReads : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReads, EachReadEndsWhenItsBytesAreThere) {
    const LineCase& c = GetParam();
    auto line = std::make_shared<VirtualLine>();
    std::uint8_t value = 0;
    for (const auto& [at, n] : c.arrivals) {
        for (int i = 0; i < n; ++i) line->input.push_back({at, value++});
    }
    line->hangUpAtNs = c.hangUpAtNs;
    PosixSerialPort port(line);
    ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
    line->calls = 0;

    std::uint8_t expected = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
        const LineRead& r = c.reads[i];
        SCOPED_TRACE("read " + std::to_string(i + 1) + " of " + std::to_string(r.count));
        std::uint8_t buffer[16] = {};
        std::uint64_t got = 0;
        if (r.startsAtNs > 0) line->nowNs = r.startsAtNs;
        EXPECT_EQ(port.read(buffer, r.count, got, r.timeoutMs), r.result) << port.lastError();
        EXPECT_EQ(got, r.bytes);
        EXPECT_EQ(line->nowNs, r.endsAtNs) << "late by " << (line->nowNs - r.endsAtNs) / 1000 << " us";
        for (std::uint64_t b = 0; b < got; ++b) EXPECT_EQ(buffer[b], expected++) << "byte " << b;
    }
    EXPECT_EQ(line->wakes, c.wakeUps) << line->blockingReads << " blocking reads, " << line->lineSleeps
                                      << " line-time sleeps";
    EXPECT_EQ(line->calls, c.calls);
    EXPECT_EQ(line->attributeChanges, 1) << "the line settings changed after the open";
    // Sleeps run with the fine slack, set once.
    for (long slack : line->slackOfEachSleep) EXPECT_EQ(slack, static_cast<long>(PosixSerialPort::kLineTimerSlackNs));
    EXPECT_EQ(line->slackChanges, 1);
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

// --- requests and their replies ------------------------------------------------

// What one status poll as the driver makes it cost: purge, write, flush,
// then the start byte, the length byte and the rest.
struct Poll {
    bool ok = false;
    std::int64_t lateNs = 0;  // its end after the reply's last byte arrived
    int calls = 0, wakes = 0, lineSleeps = 0, reads = 0, drains = 0;
};

const std::string kStatusReply{"\x01\x08\x87\x02\x01\x00\x5a\x01\x68\x00", 10};

Poll statusPoll(PosixSerialPort& port, VirtualLine& line) {
    Poll p;
    const VirtualLine before = line;
    std::uint64_t written = 0, got = 0;
    std::uint8_t buffer[10] = {};
    p.ok = port.purge() == 0 && port.write("\x01\x02\x07\xf7", 4, written) == 0 && port.flush() == 0 &&
           port.read(buffer, 1, got, 5000) == 0 && got == 1 && port.read(buffer + 1, 1, got, 5000) == 0 && got == 1 &&
           port.read(buffer + 2, 8, got, 5000) == 0 && got == 8 &&
           std::string(reinterpret_cast<char*>(buffer), 10) == line.reply;
    p.lateNs = line.nowNs - line.replyEndNs;
    p.calls = line.calls - before.calls;
    p.wakes = line.wakes - before.wakes;
    p.lineSleeps = line.lineSleeps - before.lineSleeps;
    p.reads = line.reads - before.reads;
    p.drains = line.drains - before.drains;
    return p;
}

// The controller's turnaround from a poll on: the first poll's value
// holds until the next one's poll.
struct TurnaroundCase {
    const char* name;
    std::vector<std::pair<int, std::int64_t>> turnarounds;  // (from poll, turnaround)
    std::int64_t scatterNs;  // each reply up to this much later, at random
    int polls;
    std::int64_t maxLateNs;  // no poll ends later than this after its last byte
    int settledFrom;         // from this poll on: polls of six calls and two wake-ups
    int onTimeFrom;          // and from this poll on within the scatter and 10 us
};
void PrintTo(const TurnaroundCase& c, std::ostream* out) { *out << c.name; }

const TurnaroundCase turnaroundCases[] = {
    {"a steady controller", {{0, ms(0.6)}}, 0, 300, 10'000, 1, 1},
    {"a controller whose replies scatter by 100 us", {{0, ms(0.6)}}, 100'000, 600, 110'000, 1, 1},
    // The early guesses fall back to the blocking read, so no byte is
    // late while the guess catches up, within a few polls; it overshoots
    // by less than half a character and comes back within a few hundred.
    {"a controller that becomes 2 ms slower", {{0, ms(0.6)}, {50, ms(2.6)}}, 0, 450, kByteNs / 2, 70, 400},
    // The first reply of the faster controller is partly there when the
    // guess wakes: its rest comes up to a character late. Then the guess
    // follows it.
    {"a controller that becomes 2 ms faster", {{0, ms(2.6)}, {50, ms(0.6)}}, 0, 450, kByteNs, 52, 400},
};

class Turnarounds : public ::testing::TestWithParam<TurnaroundCase> {};

// The port learns the controller's turnaround from its replies: a poll
// then sleeps until the reply's length byte is due and takes it with the
// start byte in one read, sleeps until the rest is due and reads once:
// purge, write, sleep, read, sleep, read, and no drain. A guess that
// comes early falls back to the blocking read (one more call and wake-up
// in about one poll of 32), so a reply is never late by more than the
// guess's error.
TEST_P(Turnarounds, APollSleepsTwiceAndReadsTwiceOnceTheTurnaroundIsLearned) {
    const TurnaroundCase& c = GetParam();
    auto line = std::make_shared<VirtualLine>();
    line->reply = kStatusReply;
    PosixSerialPort port(line);
    ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
    const int attributesOnOpen = line->attributeChanges;
    std::uint32_t random = 12345;
    std::size_t next = 0;
    int settled = 0, costlier = 0;
    for (int i = 0; i < c.polls; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        if (next < c.turnarounds.size() && c.turnarounds[next].first == i) line->turnaroundNs = c.turnarounds[next++].second;
        const std::int64_t base = c.turnarounds[next - 1].second;
        random = random * 1103515245u + 12345u;
        line->turnaroundNs = base + (c.scatterNs > 0 ? static_cast<std::int64_t>(random >> 8) % c.scatterNs : 0);
        line->nowNs += ms(1);  // the caller's own time between polls
        const Poll p = statusPoll(port, *line);
        ASSERT_TRUE(p.ok) << port.lastError();
        EXPECT_EQ(p.drains, 0) << "flush() drained";
        EXPECT_GE(p.lateNs, 0);
        EXPECT_LE(p.lateNs, c.maxLateNs) << "late by " << p.lateNs / 1000 << " us";
        if (i >= c.onTimeFrom) {
            EXPECT_LE(p.lateNs, c.scatterNs + 10'000) << "late by " << p.lateNs / 1000 << " us";
        }
        if (i >= c.settledFrom) {
            ++settled;
            if (p.calls == 6) {
                EXPECT_EQ(p.wakes, 2);
                EXPECT_EQ(p.lineSleeps, 2);
                EXPECT_EQ(p.reads, 2);
            } else {
                // An early guess: the blocking read after it waits.
                ++costlier;
                EXPECT_EQ(p.calls, 7);
                EXPECT_EQ(p.wakes, 3);
            }
        }
    }
    EXPECT_LE(costlier, settled / 16) << costlier << " of " << settled << " polls cost more than six calls";
    EXPECT_EQ(line->attributeChanges, attributesOnOpen) << "a read changed the line settings";
    EXPECT_EQ(line->slackChanges, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Turnarounds, ::testing::ValuesIn(turnaroundCases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// Once the turnaround is learned, a reply that breaks it is still read
// as it comes, each read within its one deadline, and the next poll is
// guessed as before.
TEST(LearnedTurnaround, AReplyThatBreaksItIsReadAsItComesWithinTheDeadline) {
    struct Read {
        int result;
        std::uint64_t bytes;
        std::int64_t endsAfterRequestNs;  // when it returns, after the request's end
    };
    struct Case {
        const char* name;
        std::int64_t turnaroundNs;  // of the surprising reply
        std::size_t replyBytes;     // how many of its bytes come
        std::vector<Read> reads;    // start byte, length byte, rest (as far as the driver goes)
    };
    const Case cases[] = {
        {"a reply 3 s late", ms(3000), 10,
         {{0, 1, ms(3000)}, {0, 1, ms(3000) + kByteNs}, {0, 8, ms(3000) + 9 * kByteNs}}},
        {"a reply just within the deadline", ms(4999.9), 10,
         {{0, 1, ms(4999.9)}, {0, 1, ms(4999.9) + kByteNs}, {0, 8, ms(4999.9) + 9 * kByteNs}}},
        {"silence fails at the deadline", 0, 0, {{PosixSerialPort::TimedOut, 0, ms(5000)}}},
        // Guessed right: the start byte is read with the length byte, half
        // a character after it came.
        {"a reply that stops after five bytes", ms(0.6), 5,
         {{0, 1, ms(0.6) + kByteNs * 3 / 2},
          {0, 1, ms(0.6) + kByteNs * 3 / 2},
          {PosixSerialPort::TimedOut, 3, ms(0.6) + kByteNs * 3 / 2 + ms(5000)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<VirtualLine>();
        line->reply = kStatusReply;
        line->turnaroundNs = ms(0.6);
        PosixSerialPort port(line);
        ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(statusPoll(port, *line).ok);
        ASSERT_EQ(statusPoll(port, *line).calls, 6) << "learned";

        line->reply = kStatusReply.substr(0, c.replyBytes);
        line->turnaroundNs = c.turnaroundNs;
        line->nowNs += ms(1);
        std::uint64_t written = 0;
        ASSERT_EQ(port.purge(), 0);
        ASSERT_EQ(port.write("\x01\x02\x07\xf7", 4, written), 0);
        ASSERT_EQ(port.flush(), 0);
        const std::int64_t requestEnd = line->sentUntilNs;
        std::uint8_t buffer[10] = {};
        std::size_t at = 0;
        const std::uint64_t counts[] = {1, 1, 8};
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            std::uint64_t got = 0;
            EXPECT_EQ(port.read(buffer + at, counts[i], got, 5000), c.reads[i].result) << port.lastError();
            EXPECT_EQ(got, c.reads[i].bytes);
            // The learned turnaround sits a few microseconds after the
            // replies' arrival: no later, and never before it.
            EXPECT_GE(line->nowNs - requestEnd, c.reads[i].endsAfterRequestNs);
            EXPECT_LE(line->nowNs - requestEnd, c.reads[i].endsAfterRequestNs + 10'000)
                << "late by " << (line->nowNs - requestEnd - c.reads[i].endsAfterRequestNs) / 1000 << " us";
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + at), got), kStatusReply.substr(at, got));
            at += got;
        }

        // The controller answers as before: the guess still holds.
        line->reply = kStatusReply;
        line->turnaroundNs = ms(0.6);
        line->nowNs += ms(100);
        const Poll p = statusPoll(port, *line);
        ASSERT_TRUE(p.ok) << port.lastError();
        EXPECT_EQ(p.calls, 6);
        EXPECT_LE(p.lateNs, 10'000);
    }
}

// The first reply after the port opens is what the turnaround is first
// learned from. One that came late (the controller busy once, a fault)
// must not hold back every reply after it: a guess that finds all its
// bytes there cannot tell how long they have been there, so a turnaround
// that long is not slept out but waited for, and the next reply shows the
// real one.
TEST(LearnedTurnaround, ALateFirstReplyDoesNotHoldBackTheRepliesAfterIt) {
    const struct {
        const char* name;
        std::int64_t firstTurnaroundNs;
        int onTimeFrom;          // the poll from which none is late
        std::int64_t lateAtMostNs;  // by more than this
    } cases[] = {
        {"a first reply 500 ms late", ms(500), 1, 10'000},
        {"a first reply 30 ms late", ms(30), 1, 10'000},
        // Within a few characters: the guess finds part of the reply there
        // and follows it to within half a character at once (and the rest
        // of the way by steps, over a few hundred polls).
        {"a first reply 2 ms late", ms(2.6), 2, kByteNs / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<VirtualLine>();
        line->reply = kStatusReply;
        PosixSerialPort port(line);
        ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
        line->turnaroundNs = c.firstTurnaroundNs;
        ASSERT_TRUE(statusPoll(port, *line).ok) << port.lastError();
        line->turnaroundNs = ms(0.6);
        int sixCalls = 0;
        for (int i = 1; i <= 100; ++i) {
            SCOPED_TRACE("poll " + std::to_string(i));
            line->nowNs += ms(1);
            const Poll p = statusPoll(port, *line);
            ASSERT_TRUE(p.ok) << port.lastError();
            if (i >= c.onTimeFrom) {
                EXPECT_LE(p.lateNs, c.lateAtMostNs) << "late by " << p.lateNs / 1000 << " us";
            }
            if (p.calls == 6) ++sixCalls;
        }
        // And the guessing took up again: most polls are six calls.
        EXPECT_GE(sixCalls, 90);
    }
}

// flush() does not block in a drain: what follows keeps the drain's
// guarantee by the line's clock. A read's timeout counts from the
// request's end, a purge before then discards only the input (the request
// still goes), a close before then drains for real.
TEST(FlushByTheLinesClock, WhatFollowsAFlushWaitsForTheRequestsEnd) {
    enum class Then { Read, Purge, Close };
    struct Case {
        const char* name;
        Then then;
        std::int64_t afterWriteNs;  // when, after the write
        int queues;                 // what a purge discards
        int drains;                 // real drains
    };
    const std::int64_t requestNs = 4 * kByteNs;
    const Case cases[] = {
        {"a read right away waits for its timeout from the request's end", Then::Read, 0, 0, 0},
        {"a read after the request's end counts from its own start", Then::Read, requestNs + ms(1), 0, 0},
        {"a purge while the request is on its way keeps it", Then::Purge, requestNs / 2, TCIFLUSH, 0},
        {"a purge after the request's end discards both queues", Then::Purge, requestNs, TCIOFLUSH, 0},
        {"a close while the request is on its way drains it", Then::Close, requestNs / 2, 0, 1},
        {"a close after the request's end does not wait", Then::Close, requestNs, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<VirtualLine>();  // nobody answers
        PosixSerialPort port(line);
        ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        line->nowNs = ms(10);
        std::uint64_t written = 0;
        ASSERT_EQ(port.write("\x01\x02\x07\xf7", 4, written), 0);
        const int callsBefore = line->calls;
        ASSERT_EQ(port.flush(), 0);
        EXPECT_EQ(line->calls, callsBefore) << "flush() made a system call";
        const std::int64_t requestEnd = ms(10) + requestNs;
        line->nowNs = ms(10) + c.afterWriteNs;
        switch (c.then) {
            case Then::Read: {
                const std::int64_t start = line->nowNs;
                char b = 0;
                std::uint64_t got = 0;
                EXPECT_EQ(port.read(&b, 1, got, 100), PosixSerialPort::TimedOut);
                EXPECT_EQ(line->nowNs, std::max(start, requestEnd) + ms(100));
                break;
            }
            case Then::Purge:
                ASSERT_EQ(port.purge(), 0);
                EXPECT_EQ(line->flushedQueues, std::vector<int>{c.queues});
                break;
            case Then::Close:
                ASSERT_EQ(port.close(), 0);
                EXPECT_EQ(line->nowNs, std::max(line->nowNs, requestEnd));
                break;
        }
        EXPECT_EQ(line->drains, c.drains);
    }
}

// Without its blocking descriptor the port still reads the reply, each
// read ending when its bytes are there and within its deadline: it waits
// in poll() and reads what came.
TEST(LineReadsWithoutWaitDescriptor, ThePortWaitsInPollInstead) {
    auto line = std::make_shared<VirtualLine>();
    line->secondOpenFails = true;
    for (int i = 0; i < 10; ++i) line->input.push_back({ms(3) + i * kByteNs, std::uint8_t(i)});
    PosixSerialPort port(line);
    ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();
    std::uint8_t buffer[10] = {};
    std::uint64_t got = 0;
    ASSERT_EQ(port.read(buffer, 1, got, 5000), 0) << port.lastError();
    EXPECT_EQ(line->nowNs, ms(3));
    ASSERT_EQ(port.read(buffer + 1, 1, got, 5000), 0) << port.lastError();
    EXPECT_EQ(line->nowNs, ms(3) + kByteNs);
    ASSERT_EQ(port.read(buffer + 2, 8, got, 5000), 0) << port.lastError();
    EXPECT_EQ(line->nowNs, ms(3) + 9 * kByteNs);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer[i], i);
    EXPECT_EQ(line->blockingReads, 0);
    EXPECT_EQ(port.read(buffer, 1, got, 300), PosixSerialPort::TimedOut);
    EXPECT_EQ(line->nowNs, ms(3) + 9 * kByteNs + ms(300));
}

// A timer that wakes the thread late would end every rest that late; the
// port sets its sleep earlier by what it has seen, so that after a few
// polls the rest is read when its last byte is due, and never before it
// is there.
TEST(LineReadsLateTimer, TheSleepIsSetEarlierByTheTimersLateness) {
    struct Case {
        const char* name;
        std::int64_t lateNs;
    };
    for (const Case& c : {Case{"a timer on time", 0}, Case{"a timer 40 us late", 40'000},
                          Case{"a timer later than a quarter character", 200'000}}) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<VirtualLine>();
        line->timerLateNs = c.lateNs;
        PosixSerialPort port(line);
        ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        std::vector<std::int64_t> lateness;  // of each poll's rest, after its last byte's arrival
        for (int poll = 0; poll < 40; ++poll) {
            const std::int64_t first = line->nowNs + ms(1);
            for (int i = 0; i < 10; ++i) line->input.push_back({first + i * kByteNs, std::uint8_t(i)});
            std::uint8_t buffer[10];
            std::uint64_t got = 0;
            ASSERT_EQ(port.read(buffer, 1, got, 5000), 0);
            ASSERT_EQ(port.read(buffer + 1, 1, got, 5000), 0);
            ASSERT_EQ(port.read(buffer + 2, 8, got, 5000), 0);
            for (int i = 0; i < 10; ++i) ASSERT_EQ(buffer[i], i);
            lateness.push_back(line->nowNs - (first + 9 * kByteNs));
        }
        for (std::int64_t late : lateness) EXPECT_GE(late, 0) << "the rest was handed out before it came";
        EXPECT_EQ(lateness.front(), c.lateNs);
        // Made up for to within a per cent after 40 polls (the estimate is
        // smoothed), up to a quarter character, the most it makes up for.
        EXPECT_LE(lateness.back(), c.lateNs - std::min<std::int64_t>(c.lateNs, kByteNs / 4) * 99 / 100);
    }
}

// What the port read ahead is handed out before anything is read again,
// and a purge discards it with the kernel's queue in one call.
TEST(LineReadsAhead, PurgeDiscardsTheBytesReadAhead) {
    struct Case {
        const char* name;
        bool purge;
        std::string next;  // what the next one-byte read returns
    };
    for (const Case& c : {Case{"without a purge the rest is handed out", false, "b"},
                          Case{"a purge discards it", true, "Z"}}) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<VirtualLine>();
        line->arrive(ms(1), "abcdefgh");  // a reply that came whole after its read gave up
        line->arrive(ms(50), "Z");        // the next request's reply
        PosixSerialPort port(line);
        ASSERT_EQ(port.open("/dev/virtual", 19200, SerialPortInterface::ParityNone, nullptr), 0);
        char b = 0;
        std::uint64_t got = 0;
        ASSERT_EQ(port.read(&b, 1, got, 5000), 0);
        EXPECT_EQ(b, 'a');
        EXPECT_TRUE(line->input.front().byte == 'Z') << "all that waited was read ahead";
        std::uint64_t waiting = 0;
        ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
        EXPECT_EQ(waiting, 7u);
        const int calls = line->calls;
        if (c.purge) {
            ASSERT_EQ(port.purge(), 0);
            EXPECT_EQ(line->calls - calls, 1) << "a purge is one call";
            ASSERT_EQ(port.bytesWaitingToBeRead(waiting), 0);
            EXPECT_EQ(waiting, 0u);
        }
        ASSERT_EQ(port.read(&b, 1, got, 5000), 0);
        EXPECT_EQ(std::string(1, b), c.next);
    }
}

}  // namespace
