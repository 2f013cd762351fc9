// wire_frames.cpp - frames in words and a decoder that keeps the faults.
#include "host/wire_frames.h"

#include <cstdio>
#include <span>

namespace rotunda::host::frames {

namespace {

// Reads a big-endian 16-bit field: bytes 00 B4 give 180. Nothing is checked here, so the caller
// must know that both f[at] and f[at + 1] lie inside the frame.
unsigned word(const std::uint8_t* f, std::size_t at) { return static_cast<unsigned>(f[at]) << 8 | f[at + 1]; }

std::string shutterSubCode(std::uint8_t s) {
    switch (s) {
        case protocol::code(protocol::ShutterCode::Open): return "open";
        case protocol::code(protocol::ShutterCode::OpenUpperOnly): return "open the upper shutter only";
        case protocol::code(protocol::ShutterCode::Close): return "close";
        case protocol::code(protocol::ShutterCode::Exit): return "exit";
        case protocol::code(protocol::ShutterCode::Abort): return "stop";
        default: return "sub-code " + std::to_string(s);
    }
}

}  // namespace

std::string commandName(std::uint8_t code) {
    // Dropping the reply bit gives a request and its reply the same name. The complement is
    // computed as an int, so the final mask brings it back to one byte.
    switch (code & ~protocol::ReplyBit & 0xFF) {
        case protocol::code(protocol::Command::AbortAzimuth): return "stop";
        case protocol::code(protocol::Command::FindHome): return "find home";
        case protocol::code(protocol::Command::Goto): return "goto";
        case protocol::code(protocol::Command::Shutter): return "shutter";
        case protocol::code(protocol::Command::Status): return "status";
        case protocol::code(protocol::Command::SyncMode): return "sync mode";
        case protocol::code(protocol::Command::SetTicksPerRev): return "ticks per revolution";
        case protocol::code(protocol::Command::Init): return "init";
        case protocol::code(protocol::Command::SetPark): return "set park";
        case protocol::code(protocol::Command::SetDebounce): return "debounce time";
        case protocol::code(protocol::Command::SetParkedCharging): return "parked charging";
        default: {
            char b[16];
            std::snprintf(b, sizeof b, "command 0x%02X", code & 0x7F);
            return b;
        }
    }
}

// Four bytes are the least a frame can have: start, length, code and checksum. The payload is what
// remains, from f[3] on. Neither the length byte nor the checksum is tested here, so a damaged
// frame is worded like a good one.
std::string describe(const std::uint8_t* f, std::size_t size, bool sent) {
    if (size < 4) return {};
    const std::uint8_t code = f[2];
    const std::size_t payload = size - 4;
    const std::string name = commandName(code);
    if (sent) {
        if (code & protocol::ReplyBit) return "a reply code in a request";
        switch (code) {
            case protocol::code(protocol::Command::Goto):
                // Direction in f[3] and the tick in f[4] and f[5] need three payload bytes; with
                // fewer, the break leads to the bare command name.
                if (payload >= 3)
                    return "goto direction " + std::to_string(f[3]) + " to tick " + std::to_string(word(f, 4));
                break;
            case protocol::code(protocol::Command::Shutter):
                if (payload >= 1) return "shutter: " + shutterSubCode(f[3]);
                break;
            case protocol::code(protocol::Command::SetTicksPerRev):
                if (payload >= 2) return "ticks per revolution " + std::to_string(word(f, 3));
                break;
            case protocol::code(protocol::Command::SetPark):
                if (payload >= 3) return "set park flag " + std::to_string(f[3]) + ", tick " + std::to_string(word(f, 4));
                break;
            case protocol::code(protocol::Command::SetDebounce):
                // The byte counts tens of milliseconds, so 12 reads as 120 ms.
                if (payload >= 1) return "debounce time " + std::to_string(f[3] * 10) + " ms";
                break;
            case protocol::code(protocol::Command::SetParkedCharging):
                if (payload >= 3)
                    return std::string("parked charging ") + (f[3] ? "on" : "off") + ", park tick " +
                           std::to_string(word(f, 4));
                break;
            default: break;
        }
        return name;
    }
    if (!(code & protocol::ReplyBit)) return "a request code in a reply";
    if (code == protocol::replyCode(protocol::Command::Init) && payload >= 1) return "init reply: firmware " + firmwareText(f[3]);
    // Six payload bytes reach up to f[8], the low byte of the home ticks. A shorter status reply
    // falls through to the plain wording below.
    if (code == protocol::replyCode(protocol::Command::Status) && payload >= 6)
        return "status reply: shutter " + std::to_string(f[3]) + ", azimuth " + std::to_string(f[4]) + ", position " +
               std::to_string(word(f, 5)) + ", home ticks " + std::to_string(word(f, 7));
    return name + " reply";
}

std::vector<std::uint8_t> build(std::uint8_t command, const std::vector<std::uint8_t>& payload) {
    const protocol::Frame f = protocol::buildFrame(command, std::span<const std::uint8_t>(payload));
    return {f.begin(), f.end()};
}

// The size test comes first, so a buffer too short to be a frame is answered false without its
// bytes being read.
bool checksumHolds(const std::uint8_t* f, std::size_t size) { return size >= 4 && protocol::checksumHolds(f, size); }

std::string firmwareText(std::uint8_t versionByte) { return "2." + std::to_string(versionByte); }

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xF];
    }
    return s;
}

// --- the decoder ------------------------------------------------------------------

bool FrameDecoder::finishOutside() {
    // The test uses the count of stray bytes, and with none piece_ keeps its earlier content.
    // Otherwise the run is copied out before outside_ is cleared for the next one.
    if (outside_.count == 0) return false;
    piece_ = outside_;
    piece_.kind = Piece::Outside;
    outside_ = Piece{};
    return true;
}

// count_ is the state: 0 means outside a frame, anything else is the number of frame bytes held. A
// start byte value inside a frame is ordinary data.
bool FrameDecoder::push(std::uint8_t byte) {
    if (count_ == 0) {
        if (byte != protocol::StartByte) {
            // Bytes beyond the array's room are only counted: 20 stray bytes give size 16 and
            // count 20.
            if (outside_.size < outside_.bytes.size()) outside_.bytes[outside_.size++] = byte;
            ++outside_.count;
            return false;
        }
        frame_[count_++] = byte;
        // The start byte is already stored, so the new frame goes on while the stray run before it
        // is reported.
        return finishOutside();
    }
    frame_[count_++] = byte;
    // Refusing a bad length at the second byte also keeps later writes inside frame_, since the
    // largest length, 14, makes 16 bytes.
    if (count_ == 2 && (byte < protocol::MinLength || byte > protocol::MaxLength)) {
        piece_ = Piece{};
        piece_.kind = Piece::BadLength;
        piece_.bytes[0] = frame_[0];
        piece_.bytes[1] = frame_[1];
        piece_.size = piece_.count = 2;
        count_ = 0;
        return true;
    }
    // The length excludes the start byte and itself, hence the 2: length 3 ends the frame at five
    // bytes. Until two bytes are in, frame_[1] may still be an earlier frame's.
    if (count_ < 2 || count_ < static_cast<std::size_t>(frame_[1]) + 2) return false;
    piece_ = Piece{};
    piece_.kind = checksumHolds(frame_.data(), count_) ? Piece::Frame : Piece::BadChecksum;
    // The whole array is copied, so bytes past size may be left from an earlier frame and mean
    // nothing.
    piece_.bytes = frame_;
    piece_.size = piece_.count = count_;
    count_ = 0;
    return true;
}

bool FrameDecoder::cut() {
    if (count_ > 0) {
        piece_ = Piece{};
        piece_.kind = Piece::Cut;
        piece_.bytes = frame_;
        piece_.size = piece_.count = count_;
        // A frame cut after its start byte has announced no size, so expected is 0. Cut after
        // three bytes with length 6, it gives count 3 and expected 8.
        piece_.expected = count_ >= 2 ? static_cast<std::size_t>(frame_[1]) + 2 : 0;
        count_ = 0;
        // Bytes outside a frame before it were completed by its start byte.
        return true;
    }
    return finishOutside();
}

}  // namespace rotunda::host::frames
