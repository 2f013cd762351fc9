// The drain after a damaged reply, on the scripted port's virtual clock:
// the reader discards what comes until the line has been quiet for
// QuietLineMs, and returns then, not after a full read timeout. A drain
// that waited out ReadTimeoutMs instead still leaves the line clean, so
// only the clock shows it: every poll after a damaged reply would cost
// five seconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "plugin/rotundaII.h"
#include "support/fake_dialog.h"
#include "support/fakes.h"

using fakes::Bytes;
using fakes::ScriptedSerialPort;

namespace {

constexpr std::uint64_t kQuiet = rotunda::QuietLineMs;

// The status reply 01 08 87 ... with its checksum byte spoilt.
Bytes spoiltStatus() {
    Bytes b = fakes::statusReply(2, 1, 90, 360);
    b.back() = static_cast<std::uint8_t>(b.back() + 1);
    return b;
}

struct DrainCase {
    const char* name;
    Bytes damaged;                                     // arrives at 0 ms, read by the reader
    std::vector<std::pair<std::uint64_t, Bytes>> after;  // what follows it, at these times
    int result;
    std::uint64_t endsAtMs;       // when the reader returns
    std::size_t leftForNextRead;  // bytes that stay in the port
};
// Shown by its name in test listings.
void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

// `n` single bytes, one a millisecond from `firstMs`.
std::vector<std::pair<std::uint64_t, Bytes>> trickle(std::uint64_t firstMs, std::size_t n) {
    std::vector<std::pair<std::uint64_t, Bytes>> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back({firstMs + i, Bytes{0x55}});
    return v;
}

const DrainCase drainCases[] = {
    {"bad checksum, the line already quiet", spoiltStatus(), {}, rotunda::ResultBadChecksum, kQuiet, 0},
    {"bad checksum, a stale reply behind it", spoiltStatus(), {{12, fakes::statusReply(0, 1, 7, 0)}},
     rotunda::ResultBadChecksum, 12 + kQuiet, 0},
    {"bad length, its rest trickling in", {0x01, 0x0F}, trickle(1, 15), rotunda::ResultBadLength, 15 + kQuiet, 0},
    {"a byte just inside the quiet window is drained", spoiltStatus(), {{kQuiet - 1, Bytes{0x55}}},
     rotunda::ResultBadChecksum, 2 * kQuiet - 1, 0},
    {"a byte after the quiet window is left for the next read", spoiltStatus(), {{kQuiet + 1, Bytes{0x01}}},
     rotunda::ResultBadChecksum, kQuiet, 1},
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(Drain, EndsWhenTheLineHasBeenQuietForItsWindow) {
    const DrainCase& c = GetParam();
    ScriptedSerialPort port;
    port.queueBytes(c.damaged, 0);
    for (const auto& [at, bytes] : c.after) port.queueBytes(bytes, at);
    CRotunda r;
    r.setSerial(&port);
    unsigned char buffer[rotunda::FrameBufferSize];
    EXPECT_EQ(r.ReadResponse_RotundaII(buffer), c.result);
    EXPECT_EQ(port.nowMs, c.endsAtMs) << "the drain did not end one quiet window after the last byte";
    EXPECT_EQ(port.pending(), c.leftForNextRead);
}

INSTANTIATE_TEST_SUITE_P(Table, Drain, ::testing::ValuesIn(drainCases),
                         [](const auto& info) { return fakes::caseName(info); });

// A status poll whose first reply is damaged costs the quiet window and a
// second exchange, not a read timeout.
TEST(DrainInAPoll, ADamagedStatusReplyCostsTheQuietWindowOnly) {
    ScriptedSerialPort port;
    fakes::HealthyController healthy;
    port.responder = healthy;
    CRotunda dome;
    dome.setSerial(&port);
    ASSERT_EQ(dome.Connect("/dev/virtual"), 0);

    bool spoil = true;
    port.responder = [&](const Bytes& request) {
        Bytes reply = healthy(request);
        if (spoil && request.size() > 2 && request[2] == 0x07) {
            spoil = false;
            reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
        }
        return reply;
    };
    const std::uint64_t t0 = port.nowMs;
    SH_Status shutter{};
    AZ_Status motor{};
    int position = -1, homeTicks = -1;
    EXPECT_EQ(dome.Status_RotundaII(shutter, motor, position, homeTicks), 0);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(port.nowMs - t0, kQuiet) << "the poll waited for more than the quiet window";
    EXPECT_LT(port.nowMs - t0, rotunda::ReadTimeoutMs);
}

}  // namespace
