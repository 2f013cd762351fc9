// The controller's exchanges allocate nothing: every frame lives in a
// 16-byte buffer on the stack. Counted with a replaced global operator new
// against a port that itself never allocates.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin/host_interfaces.h"
#include "plugin/rotundaII.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Answers every request from fixed buffers: init, status, or a plain
// acknowledgement; silent after `silenceAfter` writes when set.
class StaticPort : public SerialPortInterface {
public:
    long silenceAfter = -1;
    int open(const char*, const std::uint64_t&, const Parity&, void*) override { return 0; }
    int close() override { return 0; }
    bool isOpen() const override { return true; }
    int flush() override { return 0; }
    int purge() override {
        have = at = 0;
        return 0;
    }
    int bytesWaitingToBeRead(std::uint64_t& count) override {
        count = have - at;
        return 0;
    }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead, const std::uint64_t&) override {
        bytesRead = 0;
        while (bytesRead < count && at < have) static_cast<unsigned char*>(destination)[bytesRead++] = reply[at++];
        return bytesRead == count ? 0 : 1;
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& written) override {
        written = count;
        ++writes;
        if (silenceAfter >= 0 && writes > silenceAfter) return 0;
        const auto* in = static_cast<const unsigned char*>(source);
        static const unsigned char init[] = {0x01, 0x03, 0x8A, 0x05, 0x6E};
        static const unsigned char status[] = {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x5A, 0x01, 0x68, 0xAD};
        unsigned char ack[] = {0x01, 0x02, static_cast<unsigned char>(in[2] | 0x80), 0x00};
        ack[3] = static_cast<unsigned char>(0x100 - ((ack[1] + ack[2]) & 0xFF));
        const unsigned char* src = in[2] == 0x0A ? init : in[2] == 0x07 ? status : ack;
        std::size_t n = in[2] == 0x0A ? sizeof init : in[2] == 0x07 ? sizeof status : sizeof ack;
        std::memcpy(reply, src, n);
        have = n;
        at = 0;
        return 0;
    }
    long writes = 0;

private:
    unsigned char reply[16] = {};
    std::size_t have = 0, at = 0;
};

TEST(ControllerAllocations, NonePerExchange) {
    StaticPort port;
    CRotunda r;
    r.setSerial(&port);
    // The counter sees the controller's own allocations: a port name too
    // long for the string's inner buffer is stored on the heap.
    const long atConnect = allocations.load();
    ASSERT_EQ(r.Connect("/dev/serial/by-id/usb-dome-controller-port0"), 0);
    ASSERT_GT(allocations.load(), atConnect);
    const long before = allocations.load();
    SH_Status sh;
    AZ_Status az;
    int pos = 0, home = 0;
    bool done = false;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(r.Status_RotundaII(sh, az, pos, home), 0);
        ASSERT_EQ(r.IsGoToComplete(done), 0);
        ASSERT_EQ(r.Goto_Azimuth_RotundaII(123.4), 0);
        ASSERT_EQ(r.Sync_Dome(42.0), 0);
        ASSERT_EQ(r.setDebounceTime(130), 0);
        ASSERT_EQ(r.Open_Shutter_RotundaII(), 0);
    }
    EXPECT_EQ(pos, 90);
    EXPECT_TRUE(done);
    EXPECT_EQ(allocations.load() - before, 0);
}

TEST(ControllerAllocations, NoneWhilePollingAndReconnecting) {
    StaticPort port;
    CRotunda r;
    r.setSerial(&port);
    ASSERT_EQ(r.Connect("/dev/ttyA"), 0);
    port.silenceAfter = port.writes;   // the controller goes quiet
    const long before = allocations.load();
    SH_Status sh;
    AZ_Status az;
    int pos = 0, home = 0;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(r.Status_RotundaII(sh, az, pos, home), 206);
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_GT(port.writes, 100 * 3);
}

}  // namespace
