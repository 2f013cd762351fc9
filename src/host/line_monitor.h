// line_monitor.h - follows the controller's frames on the host's serial port.
//
// The host owns the serial port and sees every byte the driver exchanges
// with the dome controller. LineMonitor is a LineObserver that puts those
// bytes back together into frames (start byte 0x01, a length of 2 to 14,
// the command, its payload, a checksum that makes the bytes from the
// length on sum to 0) and keeps what a front end wants to show while the
// driver itself is busy: the last command sent, the last status reply,
// the last ticks-per-revolution count sent, and the most recent frames in
// both directions, numbered, so that a reader can take the ones it has not
// seen yet.
//
// The line may be noisy. Bytes outside a frame are skipped; a length
// outside 2 to 14 or a checksum that does not add up drops only the start
// byte it began with, and the search for the next frame resumes with the
// byte after it, so a frame right behind a broken one is still found.
//
// The port calls in on the driver's thread; readers may call from any
// thread. Nothing is allocated per byte or per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "posix_serial_port.h"

namespace rotunda::host {

// Command codes of the requests; replies carry the code + 0x80.
namespace wire {
constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kStop = 0x03;
constexpr std::uint8_t kHome = 0x04;
constexpr std::uint8_t kGoto = 0x05;
constexpr std::uint8_t kShutter = 0x06;
constexpr std::uint8_t kStatus = 0x07;
constexpr std::uint8_t kSyncMode = 0x08;
constexpr std::uint8_t kTicksPerRev = 0x09;
constexpr std::uint8_t kInit = 0x0A;
constexpr std::uint8_t kSetPark = 0x0B;
constexpr std::uint8_t kDebounce = 0x0C;
constexpr std::uint8_t kParkedCharging = 0x0D;
constexpr std::uint8_t kReplyBit = 0x80;
constexpr std::size_t kMaxFrame = 16;
}  // namespace wire

// One checksum-valid frame as it went over the line.
struct LineFrame {
    std::uint64_t seq = 0;       // 1 for the first frame the monitor saw
    bool sent = false;           // written by the host (a request)
    std::uint8_t size = 0;       // length byte + 2
    std::array<std::uint8_t, wire::kMaxFrame> bytes{};

    std::uint8_t length() const { return bytes[1]; }
    std::uint8_t command() const { return bytes[2]; }
    // Payload byte i (0 is the byte after the command); 0 past the end.
    std::uint8_t payload(std::size_t i) const { return 3 + i < static_cast<std::size_t>(size) - 1 ? bytes[3 + i] : 0; }
    // A 16-bit big-endian payload field at payload offset i.
    unsigned word(std::size_t i) const { return static_cast<unsigned>(payload(i)) << 8 | payload(i + 1); }
};

// A request, read for what the controller is told.
struct SentCommand {
    std::uint64_t seq = 0;
    std::uint8_t code = 0;
    unsigned direction = 0;  // goto: 1 towards increasing azimuth, 2 decreasing
    unsigned ticks = 0;      // goto target, ticks per revolution, park ticks
    unsigned flag = 0;       // set park: the flag byte; shutter: the sub-code
};

// A status reply: 01 08 87 SH AZ PH PL HH HL C.
struct StatusReply {
    std::uint64_t seq = 0;
    unsigned shutter = 0;    // SH
    unsigned azimuth = 0;    // AZ, the azimuth motor's state
    unsigned position = 0;   // the controller's position in ticks
    unsigned homeTicks = 0;  // the second count
};

// Reassembles frames from one direction's byte stream.
class FrameAssembler {
public:
    // Takes one byte; true when it completes a checksum-valid frame, which
    // is then in frame() until the next byte.
    bool push(std::uint8_t byte);
    const std::uint8_t* frame() const { return buffer_.data(); }
    std::size_t frameSize() const { return frameSize_; }
    // Drops a frame in progress.
    void reset() { count_ = 0; frameSize_ = 0; }
    // Bytes that belonged to no valid frame.
    std::uint64_t skipped() const { return skipped_; }
    // Frames dropped for a bad length or checksum.
    std::uint64_t broken() const { return broken_; }

private:
    void dropFirst();
    std::array<std::uint8_t, wire::kMaxFrame> buffer_{};
    std::size_t count_ = 0;
    std::size_t frameSize_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t broken_ = 0;
};

// Reads a frame's command (sent) or status (received) fields.
SentCommand readCommand(const LineFrame& frame);
std::optional<StatusReply> readStatus(const LineFrame& frame);

class LineMonitor : public LineObserver {
public:
    // The most recent frames kept for readers.
    static constexpr std::size_t kKeptFrames = 128;

    void sent(const std::uint8_t* bytes, std::size_t count) override;
    void received(const std::uint8_t* bytes, std::size_t count) override;
    void restarted() override;

    struct View {
        std::uint64_t lastSeq = 0;               // number of the latest frame, 0 before any
        std::optional<SentCommand> lastCommand;  // the last request other than a status request
        std::optional<StatusReply> lastStatus;
        std::optional<unsigned> ticksPerRevSent; // the count of the last 0x09 request
        std::uint64_t framesSent = 0, framesReceived = 0;
        std::uint64_t skippedBytes = 0, brokenFrames = 0;
    };
    View view() const;

    // Appends the kept frames numbered after `seq`, oldest first, to `out`;
    // returns how many frames after `seq` were no longer kept (0 when
    // none were missed).
    std::uint64_t framesAfter(std::uint64_t seq, std::vector<LineFrame>& out) const;

private:
    void feed(FrameAssembler& assembler, bool sent, const std::uint8_t* bytes, std::size_t count);  // under mutex_
    void take(const LineFrame& frame);  // under mutex_

    mutable std::mutex mutex_;
    FrameAssembler out_, in_;
    std::array<LineFrame, kKeptFrames> ring_{};
    View view_;
};

}  // namespace rotunda::host
