// memory_port.h - a serial port in memory that plays a healthy controller.
//
// Each write of a request prepares its reply in a fixed buffer at once, so
// that the next reads find it: the init reply (firmware byte 5), the status
// reply (at rest, 90 ticks), or the plain acknowledgement of any other
// command. Nothing is allocated, nothing waits: a benchmark over this port
// measures the driver's own code and nothing else.
#pragma once

#include <cstdint>
#include <cstring>

#include "host_interfaces.h"

namespace rotunda::bench {

class MemoryPort : public SerialPortInterface {
public:
    int open(const char*, const std::uint64_t&, const Parity&, void*) override {
        open_ = true;
        return 0;
    }
    int close() override {
        open_ = false;
        return 0;
    }
    bool isOpen() const override { return open_; }
    int flush() override { return 0; }
    int purge() override {
        have_ = at_ = 0;
        return 0;
    }
    int bytesWaitingToBeRead(std::uint64_t& count) override {
        count = have_ - at_;
        return 0;
    }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead, const std::uint64_t&) override {
        bytesRead = 0;
        auto* out = static_cast<unsigned char*>(destination);
        while (bytesRead < count && at_ < have_) out[bytesRead++] = reply_[at_++];
        return bytesRead == count ? 0 : 1;
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override {
        bytesWritten = 0;
        if (!open_ || count < 3) return 1;
        bytesWritten = count;
        ++requests_;
        const std::uint8_t command = static_cast<const unsigned char*>(source)[2];
        static constexpr unsigned char init[] = {0x01, 0x03, 0x8A, 0x05, 0x6E};
        static constexpr unsigned char status[] = {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x5A, 0x01, 0x68, 0xAD};
        if (command == 0x0A) {
            std::memcpy(reply_, init, sizeof init);
            have_ = sizeof init;
        } else if (command == 0x07) {
            std::memcpy(reply_, status, sizeof status);
            have_ = sizeof status;
        } else {
            reply_[0] = 0x01;
            reply_[1] = 0x02;
            reply_[2] = static_cast<unsigned char>(command | 0x80);
            reply_[3] = static_cast<unsigned char>(0x100 - ((reply_[1] + reply_[2]) & 0xFF));
            have_ = 4;
        }
        at_ = 0;
        return 0;
    }

    // Requests written since construction.
    std::uint64_t requests() const { return requests_; }

private:
    bool open_ = false;
    unsigned char reply_[16] = {};
    std::uint64_t have_ = 0;
    std::uint64_t at_ = 0;
    std::uint64_t requests_ = 0;
};

}  // namespace rotunda::bench
