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

#include "plugin/host_interfaces.h"
#include "protocol/frame.h"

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
        namespace protocol = rotunda::protocol;
        const std::uint8_t command = static_cast<const unsigned char*>(source)[2];
        protocol::Frame reply;
        if (command == protocol::code(protocol::Command::Init)) {
            reply = protocol::reply(protocol::Command::Init, {kFirmware});
        } else if (command == protocol::code(protocol::Command::Status)) {
            // At rest (azimuth state 1), shutter closed, 90 ticks, 360 per revolution.
            reply = protocol::reply(protocol::Command::Status,
                                    {0x00, 0x01, protocol::highByte(90), protocol::lowByte(90),
                                     protocol::highByte(360), protocol::lowByte(360)});
        } else {
            reply = protocol::buildFrame(protocol::replyCode(command));
        }
        std::memcpy(reply_, reply.data(), reply.size);
        have_ = reply.size;
        at_ = 0;
        return 0;
    }

    // Requests written since construction.
    std::uint64_t requests() const { return requests_; }

private:
    bool open_ = false;
    static constexpr std::uint8_t kFirmware = 5;
    unsigned char reply_[rotunda::protocol::MaxFrameSize] = {};
    std::uint64_t have_ = 0;
    std::uint64_t at_ = 0;
    std::uint64_t requests_ = 0;
};

}  // namespace rotunda::bench
