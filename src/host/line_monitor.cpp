// line_monitor.cpp - frames out of the serial port's byte streams.
#include "host/line_monitor.h"

#include <algorithm>

namespace rotunda::host {

// --- reading frames ----------------------------------------------------------

SentCommand readCommand(const LineFrame& f) {
    SentCommand c;
    c.seq = f.seq;
    c.code = f.command();
    // A field that the frame is too short to hold reads as 0, because payload() and word() return
    // 0 past the end. Codes not listed here keep the zero defaults.
    switch (c.code) {
        // With payload 01 12 34, direction becomes 1 and ticks 0x1234, which is 4660.
        case protocol::code(protocol::Command::Goto):
            c.direction = f.payload(0);
            c.ticks = f.word(1);
            break;
        case protocol::code(protocol::Command::SetTicksPerRev): c.ticks = f.word(0); break;
        case protocol::code(protocol::Command::SetPark):
            c.flag = f.payload(0);
            c.ticks = f.word(1);
            break;
        case protocol::code(protocol::Command::SetParkedCharging):
            c.flag = f.payload(0);
            c.ticks = f.word(1);
            break;
        case protocol::code(protocol::Command::Shutter):
        case protocol::code(protocol::Command::SetDebounce): c.flag = f.payload(0); break;
        default: break;
    }
    return c;
}

std::optional<StatusReply> readStatus(const LineFrame& f) {
    // Length 8 means a frame of 10 bytes, so the six payload bytes read below end just before the
    // checksum.
    if (f.command() != protocol::replyCode(protocol::Command::Status) || f.length() < 8) return std::nullopt;
    StatusReply s;
    s.seq = f.seq;
    s.shutter = f.payload(0);
    s.azimuth = f.payload(1);
    s.position = f.word(2);
    s.homeTicks = f.word(4);
    return s;
}

// --- the monitor -------------------------------------------------------------

void LineMonitor::sent(const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    feed(out_, true, bytes, count);
}

void LineMonitor::received(const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    feed(in_, false, bytes, count);
}

void LineMonitor::restarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Half a frame from before the restart must not join the bytes that follow it. The view and
    // the ring stay, so numbering carries on and readers keep their place.
    out_.reset();
    in_.reset();
}

void LineMonitor::feed(FrameAssembler& assembler, bool sent, const std::uint8_t* bytes, std::size_t count) {
    if (!bytes) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (!assembler.push(bytes[i])) continue;
        LineFrame f;
        // Both directions share one numbering, so the numbers give the order in which frames were
        // completed.
        f.seq = view_.lastSeq + 1;
        f.sent = sent;
        f.size = static_cast<std::uint8_t>(assembler.frameSize());
        std::copy(assembler.frame(), assembler.frame() + f.size, f.bytes.begin());
        take(f);
    }
    // The assemblers hold the running totals, so these are assigned rather than added, even when
    // no frame was completed.
    view_.skippedBytes = out_.skipped() + in_.skipped();
    view_.brokenFrames = out_.broken() + in_.broken();
}

void LineMonitor::take(const LineFrame& f) {
    view_.lastSeq = f.seq;
    // With 128 slots, frame 129 overwrites frame 1 in slot 1.
    ring_[f.seq % kKeptFrames] = f;
    if (f.sent) {
        ++view_.framesSent;
        const SentCommand c = readCommand(f);
        if (c.code != protocol::code(protocol::Command::Status)) view_.lastCommand = c;
        if (c.code == protocol::code(protocol::Command::SetTicksPerRev)) view_.ticksPerRevSent = c.ticks;
    } else {
        ++view_.framesReceived;
        if (auto s = readStatus(f)) view_.lastStatus = *s;
    }
}

LineMonitor::View LineMonitor::view() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return view_;
}

std::uint64_t LineMonitor::framesAfter(std::uint64_t seq, std::vector<LineFrame>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t last = view_.lastSeq;
    if (seq >= last) return 0;
    // With last 300 the oldest kept is 173; a reader at 100 gets 173 to 300 and is told that 72
    // were missed. The test keeps the unsigned subtraction from wrapping while fewer than 128
    // frames exist.
    const std::uint64_t oldestKept = last >= kKeptFrames ? last - kKeptFrames + 1 : 1;
    const std::uint64_t first = std::max(seq + 1, oldestKept);
    for (std::uint64_t s = first; s <= last; ++s) out.push_back(ring_[s % kKeptFrames]);
    return first - (seq + 1);
}

}  // namespace rotunda::host
