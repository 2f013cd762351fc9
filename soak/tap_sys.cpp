// tap_sys.cpp - recording pass-through of the serial port's system calls.
#include "tap_sys.h"

#include <algorithm>

namespace rotunda::soak {

// A failed open leaves no event, so an Open in the trace means that a descriptor was really handed
// out.
int TapSys::open(const char* path, int flags) {
    const int fd = SerialSys::open(path, flags);
    if (fd >= 0) events_.push_back({TapEvent::Open, {}});
    return fd;
}

// Recorded before the system call and whatever it returns, since traceOf ends the line's state at
// this event even if the close reports an error.
int TapSys::close(int fd) {
    events_.push_back({TapEvent::Close, {}});
    return SerialSys::close(fd);
}

// Records the n bytes that arrived, not the count asked for; an end of file (0) or an error (-1)
// adds no event.
ssize_t TapSys::read(int fd, void* buffer, std::size_t count) {
    const ssize_t n = SerialSys::read(fd, buffer, count);
    if (n > 0) {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        events_.push_back({TapEvent::Read, std::vector<std::uint8_t>(p, p + n)});
    }
    return n;
}

ssize_t TapSys::write(int fd, const void* buffer, std::size_t count) {
    const ssize_t n = SerialSys::write(fd, buffer, count);
    if (n > 0) {
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        events_.push_back({TapEvent::Write, std::vector<std::uint8_t>(p, p + n)});
    }
    return n;
}

void TapSys::taken(const void* bytes, std::size_t count) {
    if (count == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    events_.push_back({TapEvent::Taken, std::vector<std::uint8_t>(p, p + count)});
}

int TapPort::read(void* destination, std::uint64_t count, std::uint64_t& bytesRead, const std::uint64_t& timeoutMs) {
    bytesRead = 0;
    const int result = port_->read(destination, count, bytesRead, timeoutMs);
    // Recorded whatever the result, so bytes handed over before a failure still count. The lower
    // of the two sizes keeps the copy inside the destination, and the zero set above means a port
    // that leaves bytesRead alone records nothing.
    tap_->taken(destination, static_cast<std::size_t>(std::min(bytesRead, count)));
    return result;
}

int TapSys::tcflush(int fd, int queues) {
    events_.push_back({TapEvent::Purge, {}});
    return SerialSys::tcflush(fd, queues);
}

std::vector<TapEvent> TapSys::take() {
    std::vector<TapEvent> out;
    out.swap(events_);
    return out;
}

LineTrace traceOf(const std::vector<TapEvent>& events) {
    LineTrace t;
    std::vector<std::uint8_t> pending;  // written bytes not yet a whole frame
    std::uint64_t held = 0;             // read from the system, not yet taken
    for (const TapEvent& e : events) {
        switch (e.kind) {
            case TapEvent::Write:
                // Writes are joined first because a frame may span several: 01 03 0A, then 0B 0C,
                // completes at 3 + 2 = 5 bytes and only then becomes a request.
                pending.insert(pending.end(), e.bytes.begin(), e.bytes.end());
                // A request is a whole frame: 01, length, and length more bytes.
                while (pending.size() >= 2 && pending.size() >= pending[1] + 2u) {
                    const std::size_t size = pending[1] + 2u;
                    t.requests.emplace_back(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
                    // Opens the new request's empty slot, which keeps consumed parallel to
                    // requests and receives the Taken bytes that follow.
                    t.consumed.emplace_back();
                    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
                }
                break;
            case TapEvent::Read: held += e.bytes.size(); break;
            case TapEvent::Taken:
                // held is unsigned: taking 5 with 3 held gives 0 instead of wrapping round.
                held -= std::min<std::uint64_t>(held, e.bytes.size());
                if (!t.consumed.empty()) t.consumed.back().insert(t.consumed.back().end(), e.bytes.begin(), e.bytes.end());
                break;
            case TapEvent::Purge:
                ++t.purges;
                t.discarded += held;
                held = 0;
                break;
            case TapEvent::Open:
            case TapEvent::Close:
                pending.clear();
                t.discarded += held;
                held = 0;
                break;
        }
    }
    return t;
}

}  // namespace rotunda::soak
