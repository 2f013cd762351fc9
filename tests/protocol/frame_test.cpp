// The wire format's builder, checksum and parser against frames written out
// by hand, byte for byte, as the controller's documentation gives them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/frame.h"

namespace {

using namespace rotunda::protocol;
using Bytes = std::vector<std::uint8_t>;

// Copies just the bytes the frame's begin() and end() span, so comparing the result with a
// hand-written list checks the length as well as the content.
Bytes bytesOf(const Frame& f) { return Bytes(f.begin(), f.end()); }

struct BuiltCase {
    const char* name;
    Frame built;
    Bytes expected;
};

// GoogleTest finds this through argument-dependent lookup and shows the row's name when it prints
// a parameter, so it must stay in the namespace of BuiltCase.
void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class Built : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(Built, MatchesTheFrameWrittenByHand) {
    const BuiltCase& c = GetParam();
    EXPECT_EQ(bytesOf(c.built), c.expected);
    // Also ties the builder to the checker: a frame that matches the hand-written bytes must be
    // accepted by frameHolds too.
    EXPECT_TRUE(frameHolds(c.built.data(), c.built.size));
}

// The length byte counts what follows it, checksum included, and the checksum brings the sum from
// the length byte on to zero modulo 256. For goto, 05+05+02+00+01 = 0x0D, so the last byte is
// 0xF3. The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, Built,
    ::testing::Values(
        BuiltCase{"status", request(Command::Status), {0x01, 0x02, 0x07, 0xF7}},
        BuiltCase{"init", request(Command::Init), {0x01, 0x02, 0x0A, 0xF4}},
        BuiltCase{"find_home", request(Command::FindHome), {0x01, 0x02, 0x04, 0xFA}},
        BuiltCase{"goto", request(Command::Goto, {0x02, 0x00, 0x01}), {0x01, 0x05, 0x05, 0x02, 0x00, 0x01, 0xF3}},
        BuiltCase{"ticks_32767", request(Command::SetTicksPerRev, {highByte(32767), lowByte(32767)}),
                  {0x01, 0x04, 0x09, 0x7F, 0xFF, 0x75}},
        BuiltCase{"shutter_close", request(Command::Shutter, {code(ShutterCode::Close)}),
                  {0x01, 0x03, 0x06, 0x03, 0xF4}},
        BuiltCase{"debounce_120ms", request(Command::SetDebounce, {0x0C}), {0x01, 0x03, 0x0C, 0x0C, 0xE5}},
        BuiltCase{"init_reply", reply(Command::Init, {0x05}), {0x01, 0x03, 0x8A, 0x05, 0x6E}},
        BuiltCase{"status_reply", reply(Command::Status, {0x00, 0x01, 0x00, 0x5A, 0x01, 0x68}),
                  {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x5A, 0x01, 0x68, 0xAD}},
        BuiltCase{"find_home_reply", reply(Command::FindHome), {0x01, 0x02, 0x84, 0x7A}}),
    [](const ::testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

TEST(Frame, APayloadLongerThanTheFormatAllowsIsCutAtTwelveBytes) {
    const Bytes payload(20, 0x11);
    const Frame f = buildFrame(0x07, std::span<const std::uint8_t>(payload));
    // Twelve payload bytes plus command and checksum give length 14; the start and length bytes
    // make 16 in all. The checksum must cover the cut payload, or frameHolds would fail below.
    EXPECT_EQ(f.size, MaxFrameSize);
    EXPECT_EQ(f.bytes[1], MaxLength);
    EXPECT_TRUE(frameHolds(f.data(), f.size));
}

TEST(Frame, HoldsOnlyForAWholeWellFormedFrame) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool holds;
    };
    // Apart from the checksum row and the two-byte one, the bad rows still sum to zero from the
    // length byte on, so another rule has to reject them. Length 3, for instance, asks for five
    // bytes where four are given: 03+07+F6 = 0x100.
    const Case cases[] = {
        {"good", {0x01, 0x02, 0x07, 0xF7}, true},
        {"bad checksum", {0x01, 0x02, 0x07, 0xF6}, false},
        {"no start byte", {0x02, 0x02, 0x07, 0xF7}, false},
        {"length 1", {0x01, 0x01, 0xFF}, false},
        {"length 15", {0x01, 0x0F, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEA},
         false},
        {"length does not match the bytes", {0x01, 0x03, 0x07, 0xF6}, false},
        {"too short", {0x01, 0x02}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(frameHolds(c.bytes.data(), c.bytes.size()), c.holds) << c.what;
}

// Feeds bytes one at a time; the frames completed, in order.
std::vector<Bytes> parseAll(FrameParser& p, const Bytes& bytes) {
    std::vector<Bytes> out;
    for (std::uint8_t b : bytes) {
        // A frame is copied out as soon as push reports it, before the next byte goes into the
        // parser.
        if (p.push(b)) out.emplace_back(p.frame(), p.frame() + p.frameSize());
    }
    return out;
}

TEST(FrameParser, FindsAFrameBehindNoiseABadLengthAndABadChecksum) {
    FrameParser p;
    const Bytes line = {
        0x55, 0xAA,                    // noise
        0x01, 0x20,                    // a start byte with a length outside 2..14
        0x01, 0x02, 0x07, 0xF6,        // a checksum that does not add up
        0x01, 0x02, 0x84, 0x7A,        // a good reply
        0x01, 0x03, 0x8A, 0x05, 0x6E,  // and another right behind it
    };
    const std::vector<Bytes> frames = parseAll(p, line);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Bytes{0x01, 0x02, 0x84, 0x7A}));
    EXPECT_EQ(frames[1], (Bytes{0x01, 0x03, 0x8A, 0x05, 0x6E}));
    // The bad length and the bad checksum count as broken; the two noise bytes do not.
    EXPECT_EQ(p.broken(), 2u);
    // Every byte before the good reply belonged to no frame.
    EXPECT_EQ(p.skipped(), 8u);
}

TEST(FrameParser, AStartByteInsideABrokenFrameBeginsTheNextOne) {
    FrameParser p;
    // 01 05 ... is cut short by a good frame whose start byte sits where the
    // broken one's payload would be.
    const Bytes line = {0x01, 0x05, 0x01, 0x02, 0x07, 0xF7, 0x00};
    const std::vector<Bytes> frames = parseAll(p, line);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{0x01, 0x02, 0x07, 0xF7}));
}

TEST(FrameParser, ResetDropsAFrameInProgress) {
    FrameParser p;
    parseAll(p, {0x01, 0x02, 0x07});
    p.reset();
    // Without the reset this byte would complete 01 02 07 F7. The stray byte must not spoil the
    // whole frame that follows either.
    EXPECT_TRUE(parseAll(p, {0xF7}).empty());
    EXPECT_EQ(parseAll(p, {0x01, 0x02, 0x07, 0xF7}).size(), 1u);
}

TEST(Codes, RepliesCarryTheRequestsCodeWithBitSeven) {
    EXPECT_EQ(code(Command::Goto), 0x05);
    EXPECT_EQ(replyCode(Command::Goto), 0x85);
    EXPECT_EQ(requestCode(0x87), 0x07);
    // The high byte comes first: 0x7F, 0xFF reads as 0x7FFF.
    EXPECT_EQ(word(Bytes{0x7F, 0xFF}.data()), 32767u);
}

}  // namespace
