// tap_sys.h - the serial port's system calls, passed through and recorded.
//
// The soak gives the host's PosixSerialPort this seam instead of the plain
// one: every call still reaches the real system call, and the bytes that
// leave and arrive are kept, so that each driver call can be matched with
// the requests it wrote and the bytes its reader took in. Only the one port
// uses it; the driver calls it from one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "host/posix_serial_port.h"
#include "host/serial_sys.h"

namespace rotunda::soak {

struct TapEvent {
    enum Kind : std::uint8_t { Write, Read, Purge, Open, Close } kind;
    std::vector<std::uint8_t> bytes;  // written or read
};

class TapSys : public host::SerialSys {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buffer, std::size_t count) override;
    ssize_t write(int fd, const void* buffer, std::size_t count) override;
    int tcflush(int fd, int queues) override;

    // The events since the last call.
    std::vector<TapEvent> take();

private:
    std::vector<TapEvent> events_;
};

// What one driver call did on the line: the request frames it wrote, in
// order, and for each the bytes its reader took in before the next request.
struct LineTrace {
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<std::vector<std::uint8_t>> consumed;  // parallel to requests
    std::uint64_t purges = 0;
};
LineTrace traceOf(const std::vector<TapEvent>& events);

}  // namespace rotunda::soak
