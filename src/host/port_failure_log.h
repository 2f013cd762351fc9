// port_failure_log.h - the failures of the driver's serial port, counted.
//
// Two decorators stand between the driver and the host's POSIX port, each
// with one job: the line watch (line_watch.h) reads the bytes as frames
// (the trace, the first fault of a reply, the shutter's state); this one,
// outside it, counts every port call that failed and keeps its words, so
// that a front end can take a mark before a driver call and say afterwards
// what the port reported of that call. The port's own last error stays
// until its next open, so on its own it cannot tell an old failure from
// one of the call just made.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/line_watch.h"
#include "host/posix_serial_port.h"
#include "plugin/host_interfaces.h"

namespace rotunda::host {

class PortFailureLog final : public SerialPortInterface {
public:
    explicit PortFailureLog(std::unique_ptr<LineWatch> line) : line_(std::move(line)), port_(&line_->port()) {}

    PosixSerialPort& port() { return *port_; }
    LineWatch& line() { return *line_; }
    std::uint64_t failures() const { return failures_.load(); }
    // The first failure after the mark is the cause; what came after it
    // (a reconnection that could not open the port, say) is added.
    std::string reportSince(std::uint64_t mark) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t count = failures_.load();
        if (count > mark) {
            const std::uint64_t firstSeq = mark + 1;
            std::string first, last = last_;
            for (const auto& [seq, text] : recent_) {
                if (seq == firstSeq) first = text;
            }
            if (first.empty()) first = recent_.empty() ? last : recent_.front().second;
            if (last.empty() || last == first) return first;
            return first + "; then " + last;
        }
        const std::string& name = port_->portName();
        return name.empty() ? std::string() : "port " + name;
    }

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity, void* reserved) override {
        return note(line_->open(portName, baudRate, parity, reserved));
    }
    int close() override { return note(line_->close()); }
    bool isOpen() const override { return line_->isOpen(); }
    int flush() override { return note(line_->flush()); }
    int purge() override { return note(line_->purge()); }
    int bytesWaitingToBeRead(std::uint64_t& count) override { return note(line_->bytesWaitingToBeRead(count)); }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override {
        return note(line_->read(destination, count, bytesRead, timeoutMs));
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override {
        return note(line_->write(source, count, bytesWritten));
    }

private:
    int note(int result) {
        if (result != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = port_->lastError();
            if (last_.empty()) last_ = "port " + port_->portName() + ": result " + std::to_string(result);
            const std::uint64_t seq = failures_.fetch_add(1) + 1;
            recent_.emplace_back(seq, last_);
            if (recent_.size() > 16) recent_.pop_front();
        }
        return result;
    }

    // The line watch (frames, trace) sits between this and the port.
    std::unique_ptr<LineWatch> line_;
    PosixSerialPort* port_;
    std::atomic<std::uint64_t> failures_{0};
    mutable std::mutex mutex_;
    std::string last_;
    std::deque<std::pair<std::uint64_t, std::string>> recent_;
};

}  // namespace rotunda::host
