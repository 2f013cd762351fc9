// line_monitor.h - follows the controller's frames on the host's serial port.
//
// The host owns the serial port and sees every byte the driver exchanges
// with the dome controller. LineMonitor is a LineObserver that puts those
// bytes back together into frames (protocol/frame.h) and keeps what a front end wants to show while the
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

#include "host/posix_serial_port.h"
#include "protocol/frame.h"

namespace rotunda::host {

// One checksum-valid frame as it went over the line.
struct LineFrame {
    std::uint64_t seq = 0;       // 1 for the first frame the monitor saw
    bool sent = false;           // written by the host (a request)
    std::uint8_t size = 0;       // length byte + 2
    std::array<std::uint8_t, protocol::MaxFrameSize> bytes{};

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

// Reassembles frames from one direction's byte stream (see protocol/frame.h).
using FrameAssembler = protocol::FrameParser;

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
