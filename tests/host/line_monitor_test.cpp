// The line monitor: frames put back together from byte streams cut
// anywhere, with noise, broken lengths and bad checksums; what it reads out
// of requests and status replies; the frames a reader takes by number; and
// the serial port telling its observer every byte it writes and reads, over
// a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/line_monitor.h"
#include "host/posix_serial_port.h"
#include "support/pty_pair.h"

using namespace rotunda::host;
namespace protocol = rotunda::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// "01 02 07 F7" -> bytes.
Bytes hex(const std::string& text) {
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (char ch : text) {
        const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        // Anything but 0-9 and A-F is skipped, which lets the spaces through but also drops
        // lowercase digits. The two digits of a byte need not be adjacent.
        if (d < 0) continue;
        v = v * 16 + static_cast<unsigned>(d);
        // A byte is complete at its second digit: "F7" gives 15, then 15 * 16 + 7 = 247. A single
        // digit left at the end is dropped.
        if (++digits == 2) {
            out.push_back(static_cast<std::uint8_t>(v));
            v = 0;
            digits = 0;
        }
    }
    return out;
}

std::string text(const LineFrame& f) {
    std::string out;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (std::size_t i = 0; i < f.size; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", f.bytes[i]);
        out += b;
    }
    return out;
}

// Sequence numbers start at 1, so asking for what follows 0 yields every frame still kept. The
// prefix shows the direction, ">" for sent and "<" for received.
std::vector<std::string> framesOf(const LineMonitor& m) {
    std::vector<LineFrame> frames;
    m.framesAfter(0, frames);
    std::vector<std::string> out;
    for (const LineFrame& f : frames) out.push_back((f.sent ? "> " : "< ") + text(f));
    return out;
}

// Byte-exact frames of the protocol.
const char* const kStatusRequest = "01 02 07 F7";
// A frame is the start byte 01, a length that counts what follows it, a code, the fields and a
// checksum that brings the sum from the length on to a multiple of 256. Here 5 + 5 + 1 + 0 + 180 +
// 65 = 256. Two-byte numbers come high byte first.
const char* const kGoto180 = "01 05 05 01 00 B4 41";       // direction 1, tick 180
const char* const kTicks360 = "01 04 09 01 68 8A";         // 360 ticks per revolution
const char* const kPark32767 = "01 05 0B 01 7F FF 71";     // flag 1, 32767 ticks
const char* const kStatusReply = "01 08 87 02 04 01 2C 03 E8 53";  // open, at rest, 300, 1000

TEST(FrameReassembly, FindsTheFramesInStreamsCutAnywhere) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // the stream as the reads or writes deliver it
        std::vector<std::string> frames;  // what is found, in order
        std::uint64_t broken;             // frames dropped for length or checksum
    };
    // After a broken frame the search resumes just behind its start byte, which explains the
    // counts. In the bad-checksum case the frame itself is one; the 01 inside it, followed by a
    // length of 00, is the second. With "01 01" the second 01 takes the request's own 01 for its
    // length and breaks too, before the request is found. Lengths 2 and 14 pass, 1 and 15 do not.
    // A frame still waiting for bytes is not counted as broken.
    const Case cases[] = {
        {"one frame in one piece", {kGoto180}, {kGoto180}, 0},
        {"a frame byte by byte", {"01", "05", "05", "01", "00", "B4", "41"}, {kGoto180}, 0},
        {"start and length, then the rest, as the driver reads", {"01", "08", "87 02 04 01 2C 03 E8 53"},
         {kStatusReply}, 0},
        {"two frames in one piece", {std::string(kTicks360) + " " + kPark32767}, {kTicks360, kPark32767}, 0},
        {"a frame cut across two pieces", {"01 05 0B 01", "7F FF 71 01 02 07", "F7"}, {kPark32767, kStatusRequest}, 0},
        {"noise before the start byte", {"00 FF 7E", kGoto180}, {kGoto180}, 0},
        {"a bad checksum is dropped (and the 01 inside it tried), the next frame kept",
         {"01 05 05 01 00 B4 42", kStatusRequest},
         {kStatusRequest}, 2},
        {"a length of 1 is no frame, nor is it with the next start", {"01 01", kStatusRequest}, {kStatusRequest}, 2},
        {"a length of 15 is no frame", {"01 0F 07 F7", kStatusRequest}, {kStatusRequest}, 1},
        {"a frame inside a broken one is found", {"01 05 05 01 02 07 F7"}, {kStatusRequest}, 1},
        {"the longest frame is accepted", {"01 0E 07 00 00 00 00 00 00 00 00 00 00 00 00 EB"},
         {"01 0E 07 00 00 00 00 00 00 00 00 00 00 00 00 EB"}, 0},
        {"a frame that stops is no frame", {"01 05 05 01 00"}, {}, 0},
        {"nothing but noise", {"FF FF 00 7F 80"}, {}, 0},
    };
    for (const Case& c : cases) {
        // A fresh monitor for each case, so that no half frame or count carries over.
        LineMonitor m;
        for (const std::string& piece : c.pieces) {
            const Bytes b = hex(piece);
            m.sent(b.data(), b.size());
        }
        std::vector<std::string> expected;
        for (const std::string& f : c.frames) expected.push_back("> " + f);
        EXPECT_EQ(framesOf(m), expected) << c.what;
        EXPECT_EQ(m.view().brokenFrames, c.broken) << c.what;
    }
}

TEST(FrameReassembly, AFrameBegunBeforeARestartDoesNotGoOn) {
    // The tail of the goto and the status request make, together with the
    // stale start, no valid frame; after the restart the request is found.
    LineMonitor m;
    const Bytes head = hex("01 05 05");
    // The 01 00 in front is a start with a length of zero, too short for a frame, so the search
    // has to go on to the request's own 01.
    const Bytes rest = hex(std::string("01 00 ") + kStatusRequest);
    m.sent(head.data(), head.size());
    m.restarted();
    m.sent(rest.data(), rest.size());
    EXPECT_EQ(framesOf(m), std::vector<std::string>{std::string("> ") + kStatusRequest});
}

TEST(LineMonitorReading, KeepsTheLastCommandStatusAndCountSent) {
    LineMonitor m;
    auto send = [&](const char* f) {
        const Bytes b = hex(f);
        m.sent(b.data(), b.size());
    };
    auto receive = [&](const char* f) {
        const Bytes b = hex(f);
        m.received(b.data(), b.size());
    };
    EXPECT_FALSE(m.view().lastCommand);
    send(kTicks360);
    // An acknowledgement without fields: its code is the command's with the top bit set, 09
    // becoming 89 and 05 becoming 85.
    receive("01 02 89 75");
    send(kGoto180);
    receive("01 02 85 79");
    send(kStatusRequest);
    receive(kStatusReply);

    const LineMonitor::View v = m.view();
    EXPECT_EQ(v.framesSent, 3u);
    EXPECT_EQ(v.framesReceived, 3u);
    // Both directions share one numbering: three sent and three received make six.
    EXPECT_EQ(v.lastSeq, 6u);
    // A status request is no command worth showing: the goto stays the last.
    ASSERT_TRUE(v.lastCommand);
    EXPECT_EQ(v.lastCommand->code, protocol::code(protocol::Command::Goto));
    EXPECT_EQ(v.lastCommand->direction, 1u);
    EXPECT_EQ(v.lastCommand->ticks, 180u);
    ASSERT_TRUE(v.ticksPerRevSent);
    // 01 68 is 256 + 104 = 360. The count is kept apart from the last command, so the goto sent
    // later does not displace it.
    EXPECT_EQ(*v.ticksPerRevSent, 360u);
    ASSERT_TRUE(v.lastStatus);
    EXPECT_EQ(v.lastStatus->shutter, 2u);
    EXPECT_EQ(v.lastStatus->azimuth, 4u);
    // 01 2C is 256 + 44 = 300, and 03 E8 below is 3 * 256 + 232 = 1000.
    EXPECT_EQ(v.lastStatus->position, 300u);
    EXPECT_EQ(v.lastStatus->homeTicks, 1000u);
    // The reply was the sixth frame on the line, counting both directions.
    EXPECT_EQ(v.lastStatus->seq, 6u);
}

// Fields a command does not carry must read as zero. The one-byte argument of the shutter and
// debounce commands arrives in flag, as does the byte in front of the park ticks, while the byte
// in front of the goto ticks is the direction.
TEST(LineMonitorReading, ReadsTheFieldsOfEachCommand) {
    struct Case {
        const char* frame;
        std::uint8_t code;
        unsigned direction, ticks, flag;
    };
    const Case cases[] = {
        {"01 02 04 FA", protocol::code(protocol::Command::FindHome), 0, 0, 0},
        {"01 05 05 02 00 01 F3", protocol::code(protocol::Command::Goto), 2, 1, 0},
        {"01 05 05 01 00 0A EB", protocol::code(protocol::Command::Goto), 1, 10, 0},
        {"01 04 09 7F FF 75", protocol::code(protocol::Command::SetTicksPerRev), 0, 32767, 0},
        {kPark32767, protocol::code(protocol::Command::SetPark), 0, 32767, 1},
        {"01 03 06 03 F4", protocol::code(protocol::Command::Shutter), 0, 0, 3},
        {"01 03 0C 0C E5", protocol::code(protocol::Command::SetDebounce), 0, 0, 12},
        {"01 02 08 F6", protocol::code(protocol::Command::SyncMode), 0, 0, 0},
    };
    for (const Case& c : cases) {
        LineMonitor m;
        const Bytes b = hex(c.frame);
        m.sent(b.data(), b.size());
        const auto cmd = m.view().lastCommand;
        // Ends the test here if no command was read, since the lines below dereference it.
        ASSERT_TRUE(cmd) << c.frame;
        EXPECT_EQ(cmd->code, c.code) << c.frame;
        EXPECT_EQ(cmd->direction, c.direction) << c.frame;
        EXPECT_EQ(cmd->ticks, c.ticks) << c.frame;
        EXPECT_EQ(cmd->flag, c.flag) << c.frame;
    }
}

TEST(LineMonitorReading, OnlyAFullStatusReplyCountsAsStatus) {
    struct Case {
        const char* frame;
        bool status;
    };
    // All three are valid frames, so each must count as received; only the status may differ. The
    // last is the full reply with its code lowered by one and its checksum raised by one, 53 to
    // 54, which leaves the sum unchanged and the code as the only reason for refusal.
    const Case cases[] = {
        {kStatusReply, true},
        {"01 02 87 77", false},           // the status code without its fields
        {"01 08 86 02 04 01 2C 03 E8 54", false},  // another reply's code
    };
    for (const Case& c : cases) {
        LineMonitor m;
        const Bytes b = hex(c.frame);
        m.received(b.data(), b.size());
        EXPECT_EQ(m.view().framesReceived, 1u) << c.frame;
        EXPECT_EQ(m.view().lastStatus.has_value(), c.status) << c.frame;
    }
}

TEST(LineMonitorReading, AReaderTakesTheFramesItHasNotSeenAndLearnsWhatItMissed) {
    LineMonitor m;
    const Bytes b = hex(kStatusRequest);
    // 72 frames more than the monitor keeps, so numbers 1 to 72 have been pushed out by the end.
    const std::uint64_t total = LineMonitor::kKeptFrames + 72;
    for (std::uint64_t i = 0; i < total; ++i) m.sent(b.data(), b.size());
    std::vector<LineFrame> frames;
    // The return value is how many of the frames asked for are already gone; the oldest one left
    // is therefore number 73.
    EXPECT_EQ(m.framesAfter(0, frames), 72u);
    ASSERT_EQ(frames.size(), LineMonitor::kKeptFrames);
    EXPECT_EQ(frames.front().seq, 73u);
    EXPECT_EQ(frames.back().seq, total);
    // Emptied before each call, so that the size checked afterwards is that of this call alone.
    frames.clear();
    // A reader two frames behind gets just those two, total - 1 and total, and has missed none.
    EXPECT_EQ(m.framesAfter(total - 2, frames), 0u);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].seq, total - 1);
    frames.clear();
    // A reader that is up to date gets nothing, and that is not reported as a loss.
    EXPECT_EQ(m.framesAfter(total, frames), 0u);
    EXPECT_TRUE(frames.empty());
}

// --- the port's observer ------------------------------------------------------

using Pty = rotunda::test::PtyPair;

// Joins the bytes of all calls into one run for each direction, so the tests do not depend on how
// the port cuts its writes and reads into notifications.
struct Recorder : LineObserver {
    Bytes out, in;
    int restarts = 0;
    void sent(const std::uint8_t* b, std::size_t n) override { out.insert(out.end(), b, b + n); }
    void received(const std::uint8_t* b, std::size_t n) override { in.insert(in.end(), b, b + n); }
    void restarted() override { ++restarts; }
};

TEST(SerialPortObserver, HearsEveryByteWrittenAndReadIncludingThoseOfAReadThatTimedOut) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port;
    auto recorder = std::make_shared<Recorder>();
    port.setObserver(recorder);
    EXPECT_EQ(port.observer(), recorder);
    const std::uint64_t baud = 115200;
    const SerialPortInterface::Parity parity = SerialPortInterface::ParityNone;
    ASSERT_EQ(port.open(pty.slave().c_str(), baud, parity, nullptr), 0) << port.lastError();
    // Opening the port counts as a restart, which lets a monitor drop a frame begun on an earlier
    // connection. The observer has to be set before open() to hear it.
    EXPECT_EQ(recorder->restarts, 1);

    const Bytes request = hex(kStatusRequest);
    std::uint64_t written = 0;
    const std::uint64_t size = request.size();
    ASSERT_EQ(port.write(request.data(), size, written), 0);
    EXPECT_EQ(pty.receiveBytes(request.size()), request);
    EXPECT_EQ(recorder->out, request);

    const Bytes reply = hex(kStatusReply);
    ASSERT_TRUE(pty.send(reply));
    std::uint8_t buffer[16] = {};
    std::uint64_t got = 0;
    const std::uint64_t timeout = 2000;
    // Asks for exactly the ten bytes of the reply, so nothing is left on the line to upset the
    // next read.
    ASSERT_EQ(port.read(buffer, reply.size(), got, timeout), 0);
    EXPECT_EQ(recorder->in, reply);

    // Three bytes of five, then the deadline: the three still went by.
    ASSERT_TRUE(pty.send(hex("01 02 04")));
    const std::uint64_t shortTimeout = 50;
    EXPECT_EQ(port.read(buffer, 5, got, shortTimeout), PosixSerialPort::TimedOut);
    // A read that times out still reports how many bytes it placed in the buffer.
    EXPECT_EQ(got, 3u);
    // The recorder never clears, so the three bytes are expected behind the ten of the reply.
    Bytes expected = reply;
    for (std::uint8_t b : hex("01 02 04")) expected.push_back(b);
    EXPECT_EQ(recorder->in, expected);

    // Detached, it hears no more.
    port.setObserver(nullptr);
    ASSERT_EQ(port.write(request.data(), size, written), 0);
    pty.receiveBytes(request.size());
    // Still the four bytes of the first request, although the second write succeeded.
    EXPECT_EQ(recorder->out, request);
    port.close();
    // Still the one from open(); nothing after the detaching reached the recorder.
    EXPECT_EQ(recorder->restarts, 1);
}

TEST(SerialPortObserver, AMonitorOnThePortSeesTheExchangeAsFrames) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PosixSerialPort port;
    auto monitor = std::make_shared<LineMonitor>();
    port.setObserver(monitor);
    const std::uint64_t baud = 9600;
    const SerialPortInterface::Parity parity = SerialPortInterface::ParityNone;
    ASSERT_EQ(port.open(pty.slave().c_str(), baud, parity, nullptr), 0) << port.lastError();
    const Bytes request = hex(kStatusRequest);
    std::uint64_t written = 0;
    const std::uint64_t size = request.size();
    ASSERT_EQ(port.write(request.data(), size, written), 0);
    pty.receiveBytes(request.size());
    // Noise, then the reply, read as the driver reads: start, length, rest.
    Bytes line = hex("00 FF");
    for (std::uint8_t b : hex(kStatusReply)) line.push_back(b);
    ASSERT_TRUE(pty.send(line));
    std::uint8_t buffer[16] = {};
    std::uint64_t got = 0;
    const std::uint64_t timeout = 2000;
    // 1 + 1 + 1 + 1 + 8 = 12 bytes: two of noise, the start, the length 08 and the eight bytes it
    // announces. The monitor thus gets the reply in three pieces and has to join them.
    for (std::uint64_t count : {1u, 1u, 1u, 1u, 8u}) ASSERT_EQ(port.read(buffer, count, got, timeout), 0);
    const LineMonitor::View v = monitor->view();
    EXPECT_EQ(v.framesSent, 1u);
    EXPECT_EQ(v.framesReceived, 1u);
    // The 00 and FF in front of the start byte; bytes that belong to a frame are not counted as
    // skipped.
    EXPECT_EQ(v.skippedBytes, 2u);
    ASSERT_TRUE(v.lastStatus);
    EXPECT_EQ(v.lastStatus->position, 300u);
}

}  // namespace
