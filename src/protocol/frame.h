// frame.h - the Rotunda II controller's wire format, in one place: the
// frame layout, the command codes, the checksum, a frame builder and a
// resyncing frame parser. Header-only, the standard library only: the
// plug-in, the simulator, the host's line monitor and port probe, the soak,
// the benchmarks and the fuzz targets all speak it from here.
//
// A frame, request and reply alike:
//
//   offset      size        field
//   0           1           start byte, always 0x01
//   1           1           length n: the bytes after this one (command,
//                           payload, checksum); a valid frame has 2..14
//   2           1           command; a reply carries the request's code
//                           with bit 7 (0x80) set
//   3           n - 2       payload, 0..12 bytes
//   n + 1       1           checksum: bytes 1..n+1 sum to 0 modulo 256
//
// Requests and their payloads:
//
//   code  request               payload
//   0x03  abort azimuth         -
//   0x04  find home             -
//   0x05  goto                  direction (1 increasing, 2 decreasing),
//                               target ticks (16 bits, big-endian)
//   0x06  shutter               sub-code (ShutterCode)
//   0x07  status                -
//   0x08  sync mode             -
//   0x09  ticks per revolution  count (16 bits, big-endian)
//   0x0A  init                  -      reply: firmware version byte
//   0x0B  set park              flag (1: shutter only at the park
//                               position), park ticks (16 bits)
//   0x0C  debounce time         tens of milliseconds (one byte)
//   0x0D  parked charging       on/off, park ticks (16 bits)
//
// Every other reply repeats the command with bit 7 set and carries no
// payload. The status reply: 01 08 87 SH AZ PH PL HH HL C, that is the
// shutter state, the azimuth motor's state, the position in ticks and the
// home (revolution) count, each 16-bit field big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace rotunda::protocol {

inline constexpr std::uint8_t StartByte = 0x01;
inline constexpr std::uint8_t ReplyBit = 0x80;
inline constexpr std::uint8_t MinLength = 2;
inline constexpr std::uint8_t MaxLength = 14;
// The longest frame: start, length, and MaxLength bytes.
inline constexpr std::size_t MaxFrameSize = MaxLength + 2;
inline constexpr std::size_t MaxPayload = MaxLength - 2;

enum class Command : std::uint8_t {
    AbortAzimuth = 0x03,
    FindHome = 0x04,
    Goto = 0x05,
    Shutter = 0x06,
    Status = 0x07,
    SyncMode = 0x08,
    SetTicksPerRev = 0x09,
    Init = 0x0A,
    SetPark = 0x0B,
    SetDebounce = 0x0C,
    SetParkedCharging = 0x0D,
};

// Sub-codes of the shutter command.
enum class ShutterCode : std::uint8_t {
    Open = 0x01,
    OpenUpperOnly = 0x02,
    Close = 0x03,
    Exit = 0x04,
    Abort = 0x07,
};

// The byte of a command code, and of the reply that answers it.
constexpr std::uint8_t code(Command c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t code(ShutterCode c) { return static_cast<std::uint8_t>(c); }
constexpr std::uint8_t replyCode(Command c) { return static_cast<std::uint8_t>(code(c) | ReplyBit); }
constexpr std::uint8_t replyCode(std::uint8_t requestCode) { return static_cast<std::uint8_t>(requestCode | ReplyBit); }
// The request code a reply code answers.
constexpr std::uint8_t requestCode(std::uint8_t replyCode) { return static_cast<std::uint8_t>(replyCode & ~ReplyBit); }

// The status reply's length byte, and the offsets of its fields.
inline constexpr std::uint8_t StatusReplyLength = 8;
inline constexpr std::size_t StatusShutterAt = 3;
inline constexpr std::size_t StatusAzimuthAt = 4;
inline constexpr std::size_t StatusPositionAt = 5;
inline constexpr std::size_t StatusHomeTicksAt = 7;

// The checksum byte for these bytes (the length byte through the last
// payload byte): the negated 8-bit sum, so that all of them and it sum to
// 0 modulo 256.
constexpr std::uint8_t checksumOf(const std::uint8_t* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}
constexpr std::uint8_t checksumOf(std::span<const std::uint8_t> bytes) {
    return checksumOf(bytes.data(), bytes.size());
}

// True when bytes 1..size-1 of a frame sum to 0 modulo 256.
constexpr bool checksumHolds(const std::uint8_t* frame, std::size_t size) {
    unsigned sum = 0;
    for (std::size_t i = 1; i < size; ++i) sum += frame[i];
    return (sum & 0xFFu) == 0;
}
constexpr bool checksumHolds(std::span<const std::uint8_t> frame) { return checksumHolds(frame.data(), frame.size()); }

// True for a whole, well-formed frame: the start byte, a length of 2..14
// that matches the bytes, and a checksum that holds.
constexpr bool frameHolds(const std::uint8_t* frame, std::size_t size) {
    if (size < MinLength + 2u || frame[0] != StartByte) return false;
    const std::size_t length = frame[1];
    if (length < MinLength || length > MaxLength || size != length + 2) return false;
    return checksumHolds(frame, size);
}

// A 16-bit field as it travels: high byte first.
constexpr std::uint8_t highByte(unsigned value) { return static_cast<std::uint8_t>((value >> 8) & 0xFFu); }
constexpr std::uint8_t lowByte(unsigned value) { return static_cast<std::uint8_t>(value & 0xFFu); }
constexpr unsigned word(const std::uint8_t* at) { return static_cast<unsigned>(at[0]) << 8 | at[1]; }

// One frame in a fixed buffer: no allocation.
struct Frame {
    std::array<std::uint8_t, MaxFrameSize> bytes{};
    std::size_t size = 0;

    const std::uint8_t* data() const { return bytes.data(); }
    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* begin() const { return bytes.data(); }
    const std::uint8_t* end() const { return bytes.data() + size; }
    std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
};

// A whole frame for a command byte and its payload. A payload longer than
// MaxPayload is cut there.
constexpr Frame buildFrame(std::uint8_t command, std::span<const std::uint8_t> payload) {
    Frame f;
    const std::size_t n = payload.size() < MaxPayload ? payload.size() : MaxPayload;
    f.bytes[0] = StartByte;
    f.bytes[1] = static_cast<std::uint8_t>(n + 2);
    f.bytes[2] = command;
    for (std::size_t i = 0; i < n; ++i) f.bytes[3 + i] = payload[i];
    f.bytes[3 + n] = checksumOf(f.bytes.data() + 1, n + 2);
    f.size = n + 4;
    return f;
}
constexpr Frame buildFrame(std::uint8_t command, std::initializer_list<std::uint8_t> payload = {}) {
    return buildFrame(command, std::span<const std::uint8_t>(payload.begin(), payload.size()));
}
// A request.
constexpr Frame request(Command c, std::initializer_list<std::uint8_t> payload = {}) {
    return buildFrame(code(c), payload);
}
// The reply to a request.
constexpr Frame reply(Command c, std::initializer_list<std::uint8_t> payload = {}) {
    return buildFrame(replyCode(c), payload);
}

// Reassembles frames from one direction's byte stream, resyncing on noise.
// Bytes before a start byte are skipped. A length outside 2..14, or a
// checksum that does not add up, drops only the start byte the frame began
// with: the search for the next frame resumes with the byte after it, so a
// frame right behind a broken one is still found. Nothing is allocated.
class FrameParser {
public:
    // Takes one byte; true when it completes a checksum-valid frame, which
    // is then in frame() until the next byte.
    bool push(std::uint8_t byte) {
        frameSize_ = 0;
        buffer_[count_++] = byte;
        while (count_ > 0) {
            if (buffer_[0] != StartByte) {
                dropFirst();
                continue;
            }
            if (count_ < 2) return false;
            const std::size_t length = buffer_[1];
            if (length < MinLength || length > MaxLength) {
                ++broken_;
                dropFirst();
                continue;
            }
            const std::size_t size = length + 2;
            if (count_ < size) return false;
            if (!checksumHolds(buffer_.data(), size)) {
                ++broken_;
                dropFirst();
                continue;
            }
            // A byte at a time, a complete frame fills the buffer exactly.
            frameSize_ = size;
            count_ = 0;
            return true;
        }
        return false;
    }
    const std::uint8_t* frame() const { return buffer_.data(); }
    std::size_t frameSize() const { return frameSize_; }
    // Drops a frame in progress.
    void reset() {
        count_ = 0;
        frameSize_ = 0;
    }
    // Bytes that belonged to no valid frame.
    std::uint64_t skipped() const { return skipped_; }
    // Frames dropped for a bad length or checksum.
    std::uint64_t broken() const { return broken_; }

private:
    void dropFirst() {
        // The bytes after the dropped one may hold the next frame's start.
        for (std::size_t i = 1; i < count_; ++i) buffer_[i - 1] = buffer_[i];
        --count_;
        ++skipped_;
    }

    std::array<std::uint8_t, MaxFrameSize> buffer_{};
    std::size_t count_ = 0;
    std::size_t frameSize_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t broken_ = 0;
};

}  // namespace rotunda::protocol
