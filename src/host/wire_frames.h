// wire_frames.h - the controller's frames as the host reads them for
// people: names of the requests, a request builder, hex text, and a frame
// decoder that, unlike the line monitor's, keeps what went wrong.
//
// The frame layout is that of protocol/frame.h.
//
// FrameDecoder reads one direction's bytes the way the driver's reply
// reader does: bytes before a start byte are outside any frame; after the
// start byte comes the length, and a length outside 2 to 14 ends that
// frame there; then the rest of the frame, whose checksum decides whether
// it is good. A pause of the line (a read that timed out, the port closed
// or purged) cuts a frame in progress. Nothing is allocated per byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/line_monitor.h"

namespace rotunda::host::frames {

// "init", "status", "goto", ...; for a reply code the request it answers.
std::string commandName(std::uint8_t code);
// A request or reply in words: "goto direction 1 to tick 180",
// "init reply: firmware 2.5", "status reply: shutter 0, azimuth 1, ...".
std::string describe(const std::uint8_t* frame, std::size_t size, bool sent);

// A whole frame for a command and its payload (0 to 12 bytes).
std::vector<std::uint8_t> build(std::uint8_t command, const std::vector<std::uint8_t>& payload = {});
// True when the bytes from the length on sum to 0 modulo 256.
bool checksumHolds(const std::uint8_t* frame, std::size_t size);
// The firmware text of an init reply's version byte, as the driver words
// it ("2.5" for 5).
std::string firmwareText(std::uint8_t versionByte);

// "01 02 0A F4".
std::string hex(const std::uint8_t* bytes, std::size_t count);

// What the decoder found.
struct Piece {
    enum Kind {
        Frame,        // a frame whose checksum holds
        BadChecksum,  // a complete frame whose checksum does not hold
        BadLength,    // a start byte and a length outside 2 to 14
        Cut,          // a frame that stopped before its end
        Outside,      // bytes outside any frame
    };
    Kind kind = Frame;
    std::array<std::uint8_t, protocol::MaxFrameSize> bytes{};
    std::size_t size = 0;      // bytes kept (for Outside, at most 16 of them)
    std::size_t count = 0;     // bytes in all (Outside may have more than it keeps)
    std::size_t expected = 0;  // Cut: the size the frame announced
};

class FrameDecoder {
public:
    // Takes one byte; returns true when it completes a piece, which is then
    // in piece() until the next call. Bytes outside frames are completed
    // by the next start byte or by cut().
    bool push(std::uint8_t byte);
    // The line paused: what was in progress ends here. True when that
    // completes a piece.
    bool cut();
    const Piece& piece() const { return piece_; }
    // A frame (or bytes outside one) is in progress.
    bool inProgress() const { return count_ > 0 || outside_.count > 0; }

private:
    bool finishOutside();
    std::array<std::uint8_t, protocol::MaxFrameSize> frame_{};
    std::size_t count_ = 0;
    Piece outside_;
    Piece piece_;
};

}  // namespace rotunda::host::frames
