// frame.h - the controller's side of the serial framing.
//
// A frame, request or reply:
//
//   offset  size        field
//   0       1           start byte 0x01
//   1       1           length: bytes after this one (command, payload, checksum), 2..14
//   2       1           command (a reply carries the request's code + 0x80)
//   3       length - 2  payload
//   length+1 1          checksum: bytes 1..checksum sum to 0 modulo 256
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rotunda::sim {

inline constexpr std::uint8_t kStartByte = 0x01;
inline constexpr std::uint8_t kMinLength = 2;
inline constexpr std::uint8_t kMaxLength = 14;
inline constexpr std::uint8_t kReplyBit = 0x80;

// Command codes the controller serves.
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

// Negated 8-bit sum of the given bytes (length byte through last payload byte).
inline std::uint8_t checksumOf(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

// A whole frame for a command code and payload; the payload must be 0..12 bytes.
inline std::vector<std::uint8_t> buildFrame(std::uint8_t command, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 4);
    frame.push_back(kStartByte);
    frame.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    frame.push_back(command);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(checksumOf(std::span<const std::uint8_t>(frame).subspan(1)));
    return frame;
}

// Re-seals a frame whose bytes were changed: recomputes its checksum byte.
inline void resealFrame(std::vector<std::uint8_t>& frame) {
    if (frame.size() < 4) return;
    frame.back() = checksumOf(std::span<const std::uint8_t>(frame).subspan(1, frame.size() - 2));
}

// True when bytes 1..end of a complete frame sum to 0 modulo 256.
inline bool checksumHolds(std::span<const std::uint8_t> frame) {
    unsigned sum = 0;
    for (std::size_t i = 1; i < frame.size(); ++i) sum += frame[i];
    return (sum & 0xFFu) == 0;
}

}  // namespace rotunda::sim
