// posix_serial_port.h - the host's serial port on a POSIX terminal device.
//
// PosixSerialPort opens a tty (a USB-serial adapter, a pseudo-terminal) in
// raw 8N1 mode without flow control and claims it exclusively: TIOCEXCL
// keeps other unprivileged programs from opening the device, and an
// flock(LOCK_EX | LOCK_NB) on the open descriptor makes a second program
// that uses the same convention (another domectl, for one) fail its open
// instead of talking over the first.
//
// A read has one deadline on the monotonic clock, however many pieces the
// bytes arrive in, and never spins. It lets the kernel wake it when the
// bytes it still misses are all there: the terminal's VMIN is set to the
// missing count, so poll() reports the descriptor readable only then (at
// once when they already wait). When the deadline passes, what came is
// still taken and reported. A line that brings a frame one character
// at a time would still wake the reader in the kernel for every character;
// so when the read begins right behind a character that just came (the
// middle of a frame) it first sleeps on a timer, with a fine timer slack,
// until half a character time before the last missing one is due. A
// hang-up (POLLHUP, POLLERR, a read of 0 bytes, EIO) ends a read at once
// with a failure, also during that sleep. The descriptor stays
// non-blocking; writes wait for POLLOUT within a bounded time and either
// write everything or fail.
//
// On open the port asks the serial driver for low-latency mode
// (ASYNC_LOW_LATENCY through TIOCGSERIAL/TIOCSSERIAL): a USB-serial
// adapter then hands on received bytes after about a millisecond instead
// of holding them for its latency timer (16 ms by default). Where the
// device has no such setting (a pseudo-terminal) the port carries on
// without it. Flags it changed are put back on close.
//
// Every system call goes through SerialSys, a thin seam that tests replace
// to inject EINTR, EAGAIN or short writes without a device.
//
// An optional LineObserver hears every byte the port writes and reads, as
// it goes over the line: a front end that cannot ask the driver (it is
// busy) can still follow what the driver says to the controller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "plugin/host_interfaces.h"

// The terminal's settings, kept by the port; only its source sees them.
struct termios;

namespace rotunda::host {

// The system calls the port makes (host/serial_sys.h).
class SerialSys;

// Hears the bytes of a port. Called on the thread that does the port's
// input and output (the driver's, one call at a time), right after each
// successful piece of a write or a read, with the bytes of that piece; the
// bytes of a read that then timed out were still received and are
// reported. It must not call back into the port.
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void sent(const std::uint8_t* bytes, std::size_t count) = 0;
    virtual void received(const std::uint8_t* bytes, std::size_t count) = 0;
    // The port opened, closed or discarded its queues: a frame begun
    // before does not go on.
    virtual void restarted() {}
};

class PosixSerialPort : public SerialPortInterface {
public:
    // On the real system calls.
    PosixSerialPort();
    // On these (tests script them).
    explicit PosixSerialPort(std::shared_ptr<SerialSys> sys);
    ~PosixSerialPort() override;

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity,
             void* reserved) override;
    int close() override;
    bool isOpen() const override;
    int flush() override;
    int purge() override;
    int bytesWaitingToBeRead(std::uint64_t& count) override;
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override;
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override;

    // Attaches the observer (null detaches it). The port holds it until
    // replaced; a call in progress on another thread may still reach the
    // old one once.
    void setObserver(std::shared_ptr<LineObserver> observer);
    std::shared_ptr<LineObserver> observer() const;

    // The longest a write waits for the device to take more bytes.
    void setWriteTimeoutMs(int milliseconds) { writeTimeoutMs_ = milliseconds; }

    // What went wrong last, in words ("/dev/ttyUSB0: Device or resource
    // busy"); empty after a success. Front ends show it next to a failed
    // link.
    const std::string& lastError() const { return lastError_; }
    const std::string& portName() const { return portName_; }
    // The descriptor, for tests; -1 while closed.
    int descriptor() const { return fd_; }

    // Whether the serial driver runs the open port in low-latency mode,
    // and the same in words for front ends: "on", or "off: " and why (the
    // device has no such mode, the driver refused it, the port is closed).
    bool lowLatency() const { return lowLatency_; }
    const std::string& lowLatencyText() const { return lowLatencyText_; }

    // Timer slack of the reading thread during the port's line-time
    // sleeps: the sleeps end within a few microseconds of the characters'
    // arrival instead of the default 50.
    static constexpr unsigned long kLineTimerSlackNs = 1000;

    // Result codes (all non-zero results are failures).
    enum Result {
        Ok = 0,
        NotOpen = 1,         // the port is not open
        OpenFailed = 2,      // the device could not be opened or set up
        Busy = 3,            // another program holds the device
        BadSettings = 4,     // unsupported baud rate or parity
        TimedOut = 5,        // the deadline passed before every byte came
        HungUp = 6,          // the other side went away (POLLHUP, EOF, EIO)
        IoError = 7,         // any other failing system call
        BadArgument = 8,     // null buffer or name
    };

private:
    int fail(int result, const std::string& what, int error = 0);
    int waitFor(short events, std::int64_t deadlineNs, short& revents);
    // Sets the terminal's VMIN to `count` (at most 255) unless it is so.
    int wakeAfter(std::uint64_t count);
    // Sleeps `ns` on the line-time timer with the fine timer slack.
    void sleepLineTime(std::int64_t ns);
    void askLowLatency(int fd);
    void restoreLowLatency();
    // Tells the observer, if any; without one this is one relaxed load.
    void notifySent(const unsigned char* bytes, std::size_t count);
    void notifyReceived(const unsigned char* bytes, std::size_t count);
    void notifyRestarted();
    std::shared_ptr<LineObserver> currentObserver() const;

    std::shared_ptr<SerialSys> sys_;
    int fd_ = -1;
    int writeTimeoutMs_ = 2000;
    std::int64_t byteNs_ = 0;  // line time of one character at the open rate
    std::unique_ptr<termios> line_;  // the line settings made on open
    unsigned char vmin_ = 1;         // the VMIN in force
    // When poll() last woke for arriving bytes; none before the first.
    std::int64_t lastArrivalNs_ = 0;
    bool arrivalSeen_ = false;
    bool lowLatency_ = false;
    bool restoreLowLatency_ = false;  // the port turned it on and puts it back on close
    std::string lowLatencyText_ = "off: the port is not open";
    std::string portName_;
    std::string lastError_;
    mutable std::mutex observerMutex_;
    std::shared_ptr<LineObserver> observer_;
    std::atomic<bool> observed_{false};
};

}  // namespace rotunda::host
