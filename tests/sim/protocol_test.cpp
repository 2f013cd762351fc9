// Replies of every command, the firmware gate, and how bad requests are met.
#include <functional>

#include "sim_fixture.h"

namespace simtest {
namespace {

// ------------------------------------------------------ every command's reply

struct ReplyCase {
    const char* name;
    Bytes request;
    Bytes reply;
    // Run on a state snapshot taken after the reply has been read, so a case checks what the
    // command did as well as what it answered.
    std::function<void(const State&)> effect;
};

// A slow dome and shutter, so that a motion just started is still under way
// when the snapshot is taken; settings at power-up differ from those sent.
Options replyOptions() {
    Options o;
    o.pacing = false;
    // At 1 degree a second a full turn takes six minutes, so the 180-tick goto and the homing
    // still show as rotating when the snapshot is taken.
    o.degreesPerSecond = 1.0;
    o.shutterSeconds = 60.0;
    // 1000 against the 360 sent, and a debounce of 0 against the 120 ms sent: with equal values
    // those rows would pass even if the command changed nothing.
    o.ticksPerRev = 1000;
    o.debounceMs = 0;
    // Off raw 0, so the Status row can tell the two positions apart: the counter starts at 0 while
    // the encoder already reads 250.
    o.startRaw = 250;
    return o;
}

// A reply carries the command code with the top bit set, and the bytes after the start byte sum to
// 0 modulo 256. Goto: 05+05+01+00+B4 is BF, so its checksum is 41; the reply has 02+85 = 87 and
// checksum 79. Numbers go high byte first: 01 68 is 360 ticks. Debounce goes in units of 10 ms: 0C
// is 120 ms. Only Status and Init answer with a payload.
const ReplyCase kReplyCases[] = {
    {"Abort", {0x01, 0x02, 0x03, 0xFB}, {0x01, 0x02, 0x83, 0x7B},
     [](const State& s) { EXPECT_EQ(s.az, AzStatus::Idle); EXPECT_FALSE(s.rotating); }},
    {"FindHome", {0x01, 0x02, 0x04, 0xFA}, {0x01, 0x02, 0x84, 0x7A},
     [](const State& s) { EXPECT_EQ(s.az, AzStatus::Homing); EXPECT_TRUE(s.rotating); }},
    {"Goto", {0x01, 0x05, 0x05, 0x01, 0x00, 0xB4, 0x41}, {0x01, 0x02, 0x85, 0x79},
     [](const State& s) { EXPECT_EQ(s.az, AzStatus::Turning); EXPECT_TRUE(s.rotating); }},
    {"ShutterOpen", {0x01, 0x03, 0x06, 0x01, 0xF6}, {0x01, 0x02, 0x86, 0x78},
     [](const State& s) { EXPECT_EQ(s.sh, ShStatus::Opening); }},
    {"ShutterUpperOnly", {0x01, 0x03, 0x06, 0x02, 0xF5}, {0x01, 0x02, 0x86, 0x78},
     [](const State& s) { EXPECT_EQ(s.sh, ShStatus::Opening); }},
    {"ShutterClose", {0x01, 0x03, 0x06, 0x03, 0xF4}, {0x01, 0x02, 0x86, 0x78},
     [](const State& s) { EXPECT_EQ(s.sh, ShStatus::Closed); EXPECT_EQ(s.upperLeaf, 0.0); }},
    {"ShutterExit", {0x01, 0x03, 0x06, 0x04, 0xF3}, {0x01, 0x02, 0x86, 0x78},
     [](const State& s) { EXPECT_EQ(s.sh, ShStatus::Closed); }},
    {"ShutterAbort", {0x01, 0x03, 0x06, 0x07, 0xF0}, {0x01, 0x02, 0x86, 0x78},
     [](const State& s) { EXPECT_EQ(s.sh, ShStatus::Closed); }},
    {"Status", {0x01, 0x02, 0x07, 0xF7}, {0x01, 0x08, 0x87, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x70},
     [](const State& s) { EXPECT_EQ(s.counter, 0u); EXPECT_EQ(s.rawPosition, 250u); }},
    {"SyncMode", {0x01, 0x02, 0x08, 0xF6}, {0x01, 0x02, 0x88, 0x76},
     [](const State& s) { EXPECT_TRUE(s.syncArmed); }},
    {"SetTicksPerRev", {0x01, 0x04, 0x09, 0x01, 0x68, 0x8A}, {0x01, 0x02, 0x89, 0x75},
     [](const State& s) { EXPECT_EQ(s.ticksPerRev, 360u); }},
    {"Init", {0x01, 0x02, 0x0A, 0xF4}, {0x01, 0x03, 0x8A, 0x05, 0x6E},
     [](const State& s) { EXPECT_EQ(s.firmware, 5u); }},
    {"SetPark", {0x01, 0x05, 0x0B, 0x01, 0x7F, 0xFF, 0x71}, {0x01, 0x02, 0x8B, 0x73},
     [](const State& s) { EXPECT_EQ(s.parkTicks, 32767u); EXPECT_TRUE(s.parkFlag); EXPECT_EQ(s.counter, 0u); }},
    {"SetDebounce", {0x01, 0x03, 0x0C, 0x0C, 0xE5}, {0x01, 0x02, 0x8C, 0x72},
     [](const State& s) { EXPECT_EQ(s.debounceMs, 120u); }},
    {"SetParkedCharging", {0x01, 0x05, 0x0D, 0x01, 0x00, 0x5A, 0x93}, {0x01, 0x02, 0x8D, 0x71},
     [](const State& s) { EXPECT_TRUE(s.parkedCharging); EXPECT_EQ(s.parkTicks, 90u); }},
};

class ReplyTest : public SimFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, RepliesWithItsCodeAndTakesEffect) {
    const ReplyCase& c = GetParam();
    boot(replyOptions());
    // The whole frame is compared. If no reply comes, exchange returns an empty vector and the
    // comparison fails once the read deadline has passed.
    EXPECT_EQ(client->exchange(c.request), c.reply);
    c.effect(sim->state());
    const Stats st = sim->stats();
    // Each case boots its own simulator, so the counts cover just this exchange. One frame out
    // also rules out a second reply, which exchange would not have read.
    EXPECT_EQ(st.framesIn, 1u);
    EXPECT_EQ(st.framesOut, 1u);
    EXPECT_EQ(st.discardedBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, ReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ firmware byte

class FirmwareTest : public SimFixture, public ::testing::WithParamInterface<unsigned> {};

TEST_P(FirmwareTest, InitReplyCarriesTheFirmwareByte) {
    Options o = fastOptions();
    o.firmware = GetParam();
    boot(o);
    const Bytes r = client->exchange({0x01, 0x02, 0x0A, 0xF4});
    // Must stop the test on a short reply, because the lines below index up to r[3].
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1], 0x03);
    EXPECT_EQ(r[2], 0x8A);
    EXPECT_EQ(r[3], GetParam());
    // The checksum changes with the firmware byte, so it is summed here instead of compared with a
    // fixed value; for firmware 5, 03+8A+05+6E is 100 hex.
    EXPECT_TRUE(sumsToZero(r));
}

// Both ends of the byte range, and the values on either side of the step at firmware 4.
INSTANTIATE_TEST_SUITE_P(Bytes, FirmwareTest, ::testing::Values(0u, 3u, 4u, 5u, 12u, 255u));

// Debounce and parked charging are answered from firmware 4 on; older
// firmware leaves them without a reply, so the next reply is the status.
struct GateCase {
    const char* name;
    unsigned firmware;
    Bytes request;
    bool answered;
};

const GateCase kGateCases[] = {
    {"Debounce_fw3", 3, {0x01, 0x03, 0x0C, 0x0C, 0xE5}, false},
    {"Charging_fw3", 3, {0x01, 0x05, 0x0D, 0x01, 0x00, 0x5A, 0x93}, false},
    {"Debounce_fw0", 0, {0x01, 0x03, 0x0C, 0x0C, 0xE5}, false},
    {"Debounce_fw4", 4, {0x01, 0x03, 0x0C, 0x0C, 0xE5}, true},
    {"Charging_fw4", 4, {0x01, 0x05, 0x0D, 0x01, 0x00, 0x5A, 0x93}, true},
    {"Debounce_fw5", 5, {0x01, 0x03, 0x0C, 0x0C, 0xE5}, true},
};

class FirmwareGateTest : public SimFixture, public ::testing::WithParamInterface<GateCase> {};

TEST_P(FirmwareGateTest, OlderFirmwareStaysSilent) {
    const GateCase& c = GetParam();
    Options o = fastOptions();
    o.firmware = c.firmware;
    // Neither the power-up default nor the 120 ms the command carries has to be known to be
    // different: 50 stays if the command is ignored and becomes 120 if it is taken.
    o.debounceMs = 50;
    boot(o);
    // Both requests go out before anything is read. Silence then shows as the status reply coming
    // first, with no need to wait for a timeout.
    ASSERT_TRUE(client->send(c.request));
    ASSERT_TRUE(client->send(frame(0x07)));
    const Bytes first = client->readFrame();
    ASSERT_GE(first.size(), 3u);
    if (c.answered) {
        // The acknowledgement must come first, for example 8C for command 0C, and the 10-byte
        // status reply after it, so replies keep the order of the requests.
        EXPECT_EQ(first[2], c.request[2] | 0x80);
        EXPECT_EQ(client->readFrame().size(), 10u);
    } else {
        EXPECT_EQ(first[2], 0x87) << "the gated command was answered";
    }
    const State s = sim->state();
    // A silent command must also have no effect: the setting may change only where a reply was
    // sent.
    if (c.request[2] == 0x0C) {
        EXPECT_EQ(s.debounceMs, c.answered ? 120u : 50u);
    }
    if (c.request[2] == 0x0D) {
        EXPECT_EQ(s.parkedCharging, c.answered);
    }
    // A gated command still counts as a well-formed frame that got no reply.
    EXPECT_EQ(sim->stats().unanswered, c.answered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Gate, FirmwareGateTest, ::testing::ValuesIn(kGateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- bad requests

// Each case writes bad bytes and then a good status request at once; the
// first reply must be the status reply (nothing answers the bad bytes), and
// a second status exchange must come clean (nothing is left over).
struct JunkCase {
    const char* name;
    Bytes junk;
    // Bytes thrown away while looking for a valid frame. A frame with good length and checksum
    // that gets no reply counts in `unanswered` instead, and none of its bytes count here.
    std::uint64_t discarded;
    std::uint64_t unanswered;
};

// Twelve payload bytes make the length byte 14, the longest accepted; the LengthFifteen case is
// one above it.
Bytes longUnknownFrame() { return frame(0x0E, Bytes(12, 0x55)); }

// In CutShortGoto the length 5 reaches into the status request that follows, and the checksum over
// those bytes fails. The simulator must search again from the byte after the false start, not skip
// the whole span, or the status request would be lost; just the 4 junk bytes are discarded.
// GotoPayloadTooShort has a correct checksum (04+05+01+00+F6 is 100 hex) but two payload bytes
// where goto takes three, so it is unanswered, not discarded.
const JunkCase kJunkCases[] = {
    {"NoiseBeforeStart", {0x00, 0xFF, 0x7E}, 3, 0},
    {"BadChecksum", {0x01, 0x02, 0x07, 0xF8}, 4, 0},
    {"LengthOne", {0x01, 0x01}, 2, 0},
    {"LengthZero", {0x01, 0x00}, 2, 0},
    {"LengthFifteen", {0x01, 0x0F}, 2, 0},
    {"LoneStartByte", {0x01}, 1, 0},
    {"CutShortGoto", {0x01, 0x05, 0x05, 0x01}, 4, 0},
    {"UnknownCommand", {0x01, 0x02, 0x0E, 0xF0}, 0, 1},
    {"LongestFrameUnknown", longUnknownFrame(), 0, 1},
    {"GotoPayloadTooShort", {0x01, 0x04, 0x05, 0x01, 0x00, 0xF6}, 0, 1},
    {"StatusWithPayload", frame(0x07, {0x00}), 0, 1},
};

class JunkTest : public SimFixture, public ::testing::WithParamInterface<JunkCase> {};

TEST_P(JunkTest, BadRequestsGetNoReply) {
    const JunkCase& c = GetParam();
    boot(fastOptions());
    Bytes bytes = c.junk;
    const Bytes status = frame(0x07);
    bytes.insert(bytes.end(), status.begin(), status.end());
    // One buffer, so the junk and the good request arrive back to back and the simulator has to
    // find the boundary from the bytes themselves.
    ASSERT_TRUE(client->send(bytes));
    const Bytes first = client->readFrame();
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first[2], 0x87);
    Status s;
    EXPECT_TRUE(client->status(s)) << "bytes left over after the bad request";
    const Stats st = sim->stats();
    EXPECT_EQ(st.discardedBytes, c.discarded);
    EXPECT_EQ(st.unanswered, c.unanswered);
    // The two status replies and nothing else.
    EXPECT_EQ(st.framesOut, 2u);
}

INSTANTIATE_TEST_SUITE_P(Requests, JunkTest, ::testing::ValuesIn(kJunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
