// line_watch.h - the host's view of what goes over the serial line.
//
// LineWatch stands between the driver and the host's POSIX serial port: it
// passes every call on unchanged and reads the bytes of each write and read
// as frames. With it the host
//   * traces the line (`--trace`): every frame in hex on a trace sink, with
//     the time, its direction and what it says, and what went wrong;
//   * names the first cause of a failure: after a request, the first fault
//     of its reply (a bad checksum, a bad length, a reply that stopped, a
//     reply to another request, no reply at all, a failing port) is kept
//     until a good reply comes, so that a failed link or poll can say "the
//     controller's reply to init had a bad checksum" instead of what the
//     port saw last (often a short wait for the line to fall quiet);
//   * knows the shutter's state from the last status reply.
// The port's own observer slot stays free for other listeners (the setup
// page's line monitor).
//
// The driver's calls come on one thread at a time; the readers may call
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "host/posix_serial_port.h"
#include "host/wire_frames.h"
#include "plugin/host_interfaces.h"

namespace rotunda::host {

// Trace lines, each with the local time to the millisecond, written whole
// under a lock so that lines from several threads never mix.
class TraceSink {
public:
    explicit TraceSink(std::ostream& out) : out_(out) {}
    void line(const std::string& text);
    // "02:13:45.123"
    static std::string timestamp(std::chrono::system_clock::time_point t);

private:
    std::mutex mutex_;
    std::ostream& out_;
};

// The host's logger service, writing the driver's log lines to a trace.
class TraceLogger : public LoggerInterface {
public:
    explicit TraceLogger(std::shared_ptr<TraceSink> sink) : sink_(std::move(sink)) {}
    int out(const char* text) override;
    void packetsRetriesFailuresChanged(const int& packets, const int& retries, const int& failures) override;

private:
    std::shared_ptr<TraceSink> sink_;
};

class LineWatch : public SerialPortInterface {
public:
    // `trace` may be null: no trace, the diagnostics still work.
    LineWatch(std::unique_ptr<PosixSerialPort> port, std::shared_ptr<TraceSink> trace);
    ~LineWatch() override;

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity, void* reserved) override;
    int close() override;
    bool isOpen() const override;
    int flush() override;
    int purge() override;
    int bytesWaitingToBeRead(std::uint64_t& count) override;
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead, const std::uint64_t& timeoutMs) override;
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override;

    PosixSerialPort& port() { return *port_; }

    // Forgets the faults seen so far: a command starts.
    void mark();
    // The first fault since the last good reply (or the mark), in words,
    // with how many followed; empty when there was none.
    std::string firstFault() const;
    // The shutter byte of the last status reply, when one came.
    std::optional<unsigned> shutterStatus() const;
    // The azimuth motor's byte of the last status reply (4: at rest on the
    // home sensor after a homing), when one came.
    std::optional<unsigned> azimuthStatus() const;

private:
    void fault(const std::string& what);   // under mutex_
    void take(const frames::Piece& p, bool sent, std::chrono::system_clock::time_point t);  // under mutex_
    void readTimedOut(std::uint64_t timeoutMs);                                               // under mutex_
    void note(const std::string& text);                                                      // a trace line

    std::unique_ptr<PosixSerialPort> port_;
    std::shared_ptr<TraceSink> trace_;

    mutable std::mutex mutex_;
    frames::FrameDecoder out_, in_;
    // The request waiting for its reply (size 0: none).
    std::array<std::uint8_t, protocol::MaxFrameSize> request_{};
    std::size_t requestSize_ = 0;
    std::string firstFault_;
    std::size_t faults_ = 0;
    std::size_t strayBytes_ = 0;   // bytes outside frames while a reply was awaited
    std::optional<unsigned> shutter_;
    std::optional<unsigned> azimuth_;
};

}  // namespace rotunda::host
