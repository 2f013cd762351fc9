// tap_sys.h - the serial port's system calls, passed through and recorded,
// and what the port hands to the driver.
//
// The soak gives the host's PosixSerialPort this seam instead of the plain
// one: every call still reaches the real system call, and the bytes that
// leave and arrive are kept. The port reads ahead (a read of the system
// takes whatever has arrived, and the port hands it out as the driver asks;
// a purge discards what it still holds), so the bytes the driver's reader
// took in are recorded where the port hands them over (TapPort), not where
// the system hands them to the port. Each driver call is then matched with
// the requests it wrote and the bytes its reader took. Only the one port
// uses it; the driver calls it from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/posix_serial_port.h"
#include "host/serial_sys.h"
#include "plugin/host_interfaces.h"

namespace rotunda::soak {

struct TapEvent {
    // Read: bytes the system handed to the port; Taken: bytes the port
    // handed to the driver.
    enum Kind : std::uint8_t { Write, Read, Taken, Purge, Open, Close } kind;
    std::vector<std::uint8_t> bytes;  // written, read or taken
};

class TapSys : public host::SerialSys {
public:
    int open(const char* path, int flags) override;
    int close(int fd) override;
    ssize_t read(int fd, void* buffer, std::size_t count) override;
    ssize_t write(int fd, const void* buffer, std::size_t count) override;
    int tcflush(int fd, int queues) override;

    // Bytes the port handed to the driver (TapPort records them).
    void taken(const void* bytes, std::size_t count);
    // The events since the last call.
    std::vector<TapEvent> take();

private:
    std::vector<TapEvent> events_;
};

// The port as the driver sees it: every call passed on to the host's port,
// and the bytes each read hands to the driver recorded in the tap.
class TapPort final : public SerialPortInterface {
public:
    TapPort(std::unique_ptr<host::PosixSerialPort> port, std::shared_ptr<TapSys> tap)
        : port_(std::move(port)), tap_(std::move(tap)) {}

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity, void* reserved) override {
        return port_->open(portName, baudRate, parity, reserved);
    }
    int close() override { return port_->close(); }
    bool isOpen() const override { return port_->isOpen(); }
    int flush() override { return port_->flush(); }
    int purge() override { return port_->purge(); }
    int bytesWaitingToBeRead(std::uint64_t& count) override { return port_->bytesWaitingToBeRead(count); }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override;
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override {
        return port_->write(source, count, bytesWritten);
    }

private:
    std::unique_ptr<host::PosixSerialPort> port_;
    std::shared_ptr<TapSys> tap_;
};

// What one driver call did on the line: the request frames it wrote, in
// order, and for each the bytes its reader took in before the next request
// (what the port handed over; what it read ahead and a purge discarded
// was never taken).
struct LineTrace {
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<std::vector<std::uint8_t>> consumed;  // parallel to requests
    std::uint64_t purges = 0;
    // Bytes the port read from the system but no reader took.
    std::uint64_t discarded = 0;
};
LineTrace traceOf(const std::vector<TapEvent>& events);

}  // namespace rotunda::soak
