// One deadline per read: a reply whose rest arrives in several pieces
// within the read's timeout is read whole; one whose rest is not complete
// when the timeout runs out fails then, not later. The timeout is never
// restarted piece by piece.
//
//   * the driver's reply reader on the scripted port's virtual clock, where
//     the times are exact;
//   * the host's serial port on a pseudo-terminal, alone and under the
//     driver's reader, with short timeouts and pieces sent by a thread
//     playing the controller. The elapsed times asserted are behaviour
//     bounds (at least the timeout, less than twice it), generous enough
//     for a loaded machine.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/posix_serial_port.h"
#include "plugin/rotundaII.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"
#include "support/pty_pair.h"

namespace {

using fakes::Bytes;
using Clock = std::chrono::steady_clock;

// The status reply used throughout: 01 08 87 02 01 00 5A 01 68 and its
// checksum, 10 bytes; its rest (after start and length) is 8 bytes.
const Bytes reply = fakes::statusReply(2, 1, 90, 360);

struct Piece {
    std::uint64_t atMs;  // arrival, from the start of the read
    Bytes bytes;
};

Bytes slice(std::size_t from, std::size_t to) {
    return Bytes(reply.begin() + static_cast<std::ptrdiff_t>(from), reply.begin() + static_cast<std::ptrdiff_t>(to));
}

// ===========================================================================
// Driver level, virtual clock
// ===========================================================================

struct VirtualCase {
    const char* name;
    std::vector<Piece> pieces;
    int result;
    std::uint64_t endsAtMs;  // virtual time when the reader returns
};
// Shown by its name in test listings.
void PrintTo(const VirtualCase& c, std::ostream* out) { *out << c.name; }

// The reader waits up to 5000 ms for the start byte, 5000 ms for the
// length and 5000 ms for the whole rest, each from the moment it starts
// waiting for it.
const VirtualCase virtualCases[] = {
    {"all at once", {{0, reply}}, 0, 0},
    {"rest in three pieces within the timeout",
     {{0, slice(0, 2)}, {1000, slice(2, 4)}, {2500, slice(4, 7)}, {4999, slice(7, 10)}}, 0, 4999},
    {"rest byte by byte within the timeout",
     {{0, slice(0, 2)}, {600, slice(2, 3)}, {1200, slice(3, 4)}, {1800, slice(4, 5)}, {2400, slice(5, 6)},
      {3000, slice(6, 7)}, {3600, slice(7, 8)}, {4200, slice(8, 9)}, {4800, slice(9, 10)}},
     0, 4800},
    {"last piece of the rest at the deadline", {{0, slice(0, 2)}, {5000, slice(2, 10)}}, 0, 5000},
    {"rest in pieces that together outlast the timeout",
     {{0, slice(0, 2)}, {2000, slice(2, 5)}, {4000, slice(5, 8)}, {6000, slice(8, 10)}},
     rotunda::ResultShortReply, 5000},
    {"last byte of the rest just after the deadline", {{0, slice(0, 2)}, {100, slice(2, 9)}, {5001, slice(9, 10)}},
     rotunda::ResultShortReply, 5000},
    {"length late, rest in pieces within its own timeout",
     {{0, slice(0, 1)}, {4000, slice(1, 2)}, {5000, slice(2, 6)}, {8999, slice(6, 10)}}, 0, 8999},
    {"start byte late, then the rest in pieces",
     {{4999, slice(0, 2)}, {7000, slice(2, 6)}, {9999, slice(6, 10)}}, 0, 9999},
    {"rest outlasts its timeout after a late length",
     {{0, slice(0, 1)}, {4000, slice(1, 2)}, {6000, slice(2, 6)}, {9001, slice(6, 10)}},
     rotunda::ResultShortReply, 9000},
};

class VirtualDeadline : public ::testing::TestWithParam<VirtualCase> {};

TEST_P(VirtualDeadline, OneDeadlineForTheRest) {
    const VirtualCase& row = GetParam();
    fakes::ScriptedSerialPort port;
    for (const Piece& p : row.pieces) port.queueBytes(p.bytes, p.atMs);
    CRotunda c;
    c.setSerial(&port);
    unsigned char buffer[rotunda::FrameBufferSize];
    EXPECT_EQ(c.ReadResponse_RotundaII(buffer), row.result);
    EXPECT_EQ(port.nowMs, row.endsAtMs);
    // The rest is asked for in one read of its whole length, so that one
    // deadline covers all of its pieces.
    EXPECT_EQ(port.calls, (std::vector<std::string>{"read 1", "read 1", "read 8"}));
    if (row.result == 0) {
        EXPECT_EQ(Bytes(buffer, buffer + reply.size()), reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualDeadline, ::testing::ValuesIn(virtualCases),
                         [](const auto& info) { return fakes::caseName(info); });

// A status poll whose reply comes in pieces within the timeout succeeds
// at its first attempt; one whose rest comes too late fails that attempt
// after exactly one timeout and reconnects.
TEST(VirtualDeadlinePoll, StatusReplyInPieces) {
    struct Case {
        const char* name;
        std::uint64_t lastPieceMs;
        bool firstAttemptSucceeds;
    };
    const Case cases[] = {{"within the timeout", 4900, true}, {"after the timeout", 5100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ScriptedSerialPort port;
        fakes::HealthyController healthy;
        port.responder = healthy;
        CRotunda dome;
        dome.setSerial(&port);
        ASSERT_EQ(dome.Connect("/dev/virtual"), 0);
        port.responder = nullptr;
        port.calls.clear();

        // The request goes out at t0 on a purged line; its reply starts a
        // millisecond later and the times count from that first piece.
        const std::uint64_t t0 = port.nowMs + 1;
        port.queueBytes(slice(0, 2), t0);
        port.queueBytes(slice(2, 6), t0 + 2000);
        port.queueBytes(slice(6, 10), t0 + c.lastPieceMs);
        SH_Status shutter{};
        AZ_Status motor{};
        int position = 0, homeTicks = 0;
        const int r = dome.Status_RotundaII(shutter, motor, position, homeTicks);
        if (c.firstAttemptSucceeds) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(position, 90);
            EXPECT_EQ(homeTicks, 360);
            EXPECT_EQ(port.nowMs, t0 + c.lastPieceMs);
            EXPECT_EQ(port.opens, 1);  // no reconnection
        } else {
            // The first attempt gave up at t0 + 5000; the reconnection
            // followed (the controller then stays silent). The request
            // itself went out on a purged line.
            EXPECT_EQ(r, 206);
            ASSERT_GE(port.calls.size(), 7u);
            EXPECT_EQ(port.calls[0], "purge");
            EXPECT_EQ(port.calls[5], "read 8");
            EXPECT_EQ(port.calls[6], "purge");
            EXPECT_GT(port.opens, 1);
        }
    }
}

// ===========================================================================
// Host level, pseudo-terminal
// ===========================================================================

// A pseudo-terminal pair: the port under test opens the slave side, the
// test plays the controller on the master side.
using rotunda::test::PtyPair;

// Sends the pieces at their times from its own thread, timed from start().
class Controller {
public:
    Controller(int fd, std::vector<Piece> pieces) : fd_(fd), pieces_(std::move(pieces)) {}
    ~Controller() { join(); }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    void start(Clock::time_point t0) {
        thread_ = std::thread([this, t0] {
            for (const Piece& p : pieces_) {
                std::this_thread::sleep_until(t0 + std::chrono::milliseconds(p.atMs));
                if (::write(fd_, p.bytes.data(), p.bytes.size()) != static_cast<ssize_t>(p.bytes.size())) return;
            }
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    int fd_;
    std::vector<Piece> pieces_;
    std::thread thread_;
};

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct HostCase {
    const char* name;
    std::vector<Piece> pieces;
    std::uint64_t timeoutMs;
    bool complete;
};
// Shown by its name in test listings.
void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

const HostCase hostCases[] = {
    {"pieces at 0, 100 and 200 ms within 1300 ms", {{0, slice(0, 4)}, {100, slice(4, 7)}, {200, slice(7, 10)}}, 1300,
     true},
    {"pieces every 200 ms for a 500 ms timeout",
     {{0, slice(0, 2)}, {200, slice(2, 4)}, {400, slice(4, 6)}, {600, slice(6, 8)}, {800, slice(8, 10)}}, 500, false},
};

class HostDeadline : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostDeadline, SerialPortReadHasOneDeadline) {
    const HostCase& row = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
    rotunda::host::PosixSerialPort port;
    ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0) << port.lastError();

    Controller controller(pty.master(), row.pieces);
    Bytes in(reply.size());
    std::uint64_t got = 0;
    const auto t0 = Clock::now();
    controller.start(t0);
    const int r = port.read(in.data(), in.size(), got, row.timeoutMs);
    const double elapsed = msSince(t0);
    controller.join();

    const double timeout = static_cast<double>(row.timeoutMs);
    RecordProperty("elapsed_ms", std::to_string(elapsed));
    if (row.complete) {
        EXPECT_EQ(r, 0) << port.lastError();
        EXPECT_EQ(got, reply.size());
        EXPECT_EQ(in, reply);
    } else {
        EXPECT_EQ(r, rotunda::host::PosixSerialPort::TimedOut);
        EXPECT_LT(got, reply.size());
        EXPECT_GE(elapsed, timeout - 1.0);  // it did wait for the whole timeout
        // A timeout restarted by each piece would have read them all; a
        // second of slack for a loaded machine.
        EXPECT_LT(elapsed, timeout + 1000.0) << "the read went on long past its deadline";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostDeadline, ::testing::ValuesIn(hostCases),
                         [](const auto& info) { return fakes::caseName(info); });

// The host's port with every timeout the driver asks for divided by four,
// so that the driver's reader meets the real port in test time.
constexpr std::uint64_t kTimeScale = 4;

class ScaledTimeoutPort : public SerialPortInterface {
public:
    explicit ScaledTimeoutPort(rotunda::host::PosixSerialPort& port) : port_(port) {}
    int open(const char* name, const std::uint64_t& baud, const Parity& parity, void* reserved) override {
        return port_.open(name, baud, parity, reserved);
    }
    int close() override { return port_.close(); }
    bool isOpen() const override { return port_.isOpen(); }
    int flush() override { return port_.flush(); }
    int purge() override { return port_.purge(); }
    int bytesWaitingToBeRead(std::uint64_t& count) override { return port_.bytesWaitingToBeRead(count); }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead, const std::uint64_t& timeoutMs) override {
        timeouts.push_back(timeoutMs);
        return port_.read(destination, count, bytesRead, timeoutMs / kTimeScale);
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& written) override {
        return port_.write(source, count, written);
    }
    std::vector<std::uint64_t> timeouts;  // as the driver asked

private:
    rotunda::host::PosixSerialPort& port_;
};

struct DriverCase {
    const char* name;
    std::vector<Piece> pieces;
    int result;
};
// Shown by its name in test listings.
void PrintTo(const DriverCase& c, std::ostream* out) { *out << c.name; }

// The driver's 5000 ms become 1250 ms on the port: a second of slack for
// the reply that arrives in time.
const DriverCase driverCases[] = {
    {"rest at 100, 150 and 200 ms", {{0, slice(0, 2)}, {100, slice(2, 5)}, {150, slice(5, 8)}, {200, slice(8, 10)}},
     0},
    {"rest every 400 ms", {{0, slice(0, 2)}, {400, slice(2, 4)}, {800, slice(4, 6)}, {1200, slice(6, 8)},
                           {1600, slice(8, 10)}},
     rotunda::ResultShortReply},
};

class DriverOverPty : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverOverPty, ReplyReaderKeepsOneDeadlineForTheRest) {
    const DriverCase& row = GetParam();
    PtyPair pty;
    ASSERT_TRUE(pty.ok()) << "no pseudo-terminal available";
    rotunda::host::PosixSerialPort real;
    ScaledTimeoutPort port(real);
    ASSERT_EQ(port.open(pty.slave().c_str(), 19200, SerialPortInterface::ParityNone, nullptr), 0)
        << real.lastError();
    CRotunda dome;
    dome.setSerial(&port);

    Controller controller(pty.master(), row.pieces);
    unsigned char buffer[rotunda::FrameBufferSize];
    const auto t0 = Clock::now();
    controller.start(t0);
    const int r = dome.ReadResponse_RotundaII(buffer);
    const double elapsed = msSince(t0);
    controller.join();

    EXPECT_EQ(r, row.result) << real.lastError();
    EXPECT_EQ(port.timeouts, (std::vector<std::uint64_t>(3, rotunda::ReadTimeoutMs)));
    const double timeout = static_cast<double>(rotunda::ReadTimeoutMs / kTimeScale);
    RecordProperty("elapsed_ms", std::to_string(elapsed));
    if (row.result == 0) {
        EXPECT_EQ(Bytes(buffer, buffer + reply.size()), reply);
    } else {
        EXPECT_GE(elapsed, timeout - 1.0);
        EXPECT_LT(elapsed, 2.0 * timeout) << "the timeout was restarted by the pieces";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DriverOverPty, ::testing::ValuesIn(driverCases),
                         [](const auto& info) { return fakes::caseName(info); });

}  // namespace
