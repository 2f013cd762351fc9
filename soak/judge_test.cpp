// judge_test.cpp - the soak's reading of the simulator's log and its
// verdicts. A verdict that is too lenient hides a false success; one that is
// too strict makes the soak fail a sound driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame_log.h"
#include "judge.h"
#include "tap_sys.h"

namespace rotunda::soak {
namespace {

// A frame "01 len code payload checksum" as the log writes it.
std::string frame(std::uint8_t code, const std::vector<std::uint8_t>& payload = {}) {
    // The length byte counts the code, the payload and the checksum but not the start byte or
    // itself, hence the plus 2. A request with no payload has length 2, and a status reply with
    // its six payload bytes has length 8.
    std::vector<std::uint8_t> b = {0x01, static_cast<std::uint8_t>(payload.size() + 2), code};
    b.insert(b.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    // The sum starts at index 1 because the start byte stays out of the checksum. For code 7 the
    // bytes 02 and 07 add up to 09, so the checksum is 0x100 - 0x09 = F7 and the frame reads 01 02
    // 07 F7.
    for (std::size_t i = 1; i < b.size(); ++i) sum += b[i];
    // When the sum is already a multiple of 256 the difference is 0x100, and the cast brings it
    // back to 00, which is the right checksum for that case.
    b.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string s;
    char buf[4];
    for (std::uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X", x);
        if (!s.empty()) s += ' ';
        s += buf;
    }
    return s;
}

// All requests built here carry the same time stamp, so a test that depends on times has to set
// them on the exchanges afterwards.
std::string req(std::uint8_t code, const std::vector<std::uint8_t>& payload = {}) {
    return "   1.000000 > " + frame(code, payload);
}
// Takes the request's code and sets the top bit to make the reply's, so rep(7) is code 87. The
// checksum is computed over the bytes as given, so the frame stays well formed even when the notes
// say " ; checksum" or " ; short". In those rows it is the note, not the bytes, that tells the
// judge of the damage.
std::string rep(std::uint8_t code, const std::vector<std::uint8_t>& payload = {}, const std::string& notes = "") {
    return "   1.001000 < " + frame(static_cast<std::uint8_t>(code | 0x80), payload) + notes;
}
// The request quoted in the text is a fixed status poll, yet the tables also use this line after a
// goto or a debounce push. It stands for silence on whichever request is waiting.
const std::string kSilence = "   1.002000 # silence: no reply to 01 02 07 F7";
const std::string kHangUp = "   1.002000 # hang-up, port back in 300 ms";

// Status reply payload: SH AZ position homeTicks.
std::vector<std::uint8_t> status(std::uint8_t sh, std::uint8_t az, std::uint8_t hi = 0, std::uint8_t lo = 90) {
    // Position and home ticks are sent high byte first. The last two bytes are fixed at 0x0168 =
    // 360 ticks, and the defaults give a position of 90; hi 1 with lo 0x5E gives 256 + 94 = 350.
    return {sh, az, hi, lo, 0x01, 0x68};
}

// Turns log lines into a call the way the soak would see it. The two expectations catch a mistyped
// table row: a line the assembler can't place, or a last request left without an outcome, fails
// here instead of skewing the verdict. The consumed bytes stay empty, so the judge has to go by
// the log alone unless a test fills them in.
CallRecord record(CallKind kind, int result, const std::vector<std::string>& lines) {
    ExchangeAssembler a;
    for (const std::string& l : lines) a.feed(l);
    EXPECT_EQ(a.strayLines(), 0u);
    EXPECT_FALSE(a.pending());
    CallRecord rec;
    rec.kind = kind;
    rec.result = result;
    rec.exchanges = a.take();
    return rec;
}

// One log is read through three exchanges: a late and noisy reply, a cut-off reply and a hang-up.
// The first must give up its three noise bytes 7F 80 FE and keep the frame behind them. The second
// announces 8 bytes after the length but has 7, as its checksum was not sent.
TEST(FrameLog, RepliesLoseTheirNoiseAndKeepTheirNotes) {
    ExchangeAssembler a;
    a.feed("   0.000000 # serving on /dev/pts/7");
    a.feed("  12.500000 > 01 02 04 FA");
    a.feed("  12.500000 # homing will fail");
    a.feed("  12.500100 < 7F 80 FE 01 02 84 7A ; noise 3 ; late 1500 ms");
    a.feed("  13.000000 > 01 02 07 F7");
    a.feed("  13.000100 < 01 08 87 00 01 00 5A 01 68 ; short");
    a.feed("  14.000000 > 01 02 07 F7");
    // The third request has no outcome yet. The hang-up line fed next closes that exchange and
    // also counts as the first of the two port events checked below.
    EXPECT_TRUE(a.pending());
    a.feed(kHangUp);
    a.feed("  15.000000 # port back at /dev/pts/8");
    const std::vector<Exchange> ex = a.take();
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_EQ(ex[0].code(), 0x04);
    EXPECT_TRUE(ex[0].homeError);
    EXPECT_EQ(ex[0].noiseBytes, 3u);
    EXPECT_EQ(ex[0].reply, (std::vector<std::uint8_t>{0x01, 0x02, 0x84, 0x7A}));
    EXPECT_TRUE(ex[0].late);
    EXPECT_EQ(ex[0].lateMs, 1500u);
    EXPECT_DOUBLE_EQ(ex[0].time, 12.5);
    EXPECT_EQ(ex[1].damage, Damage::Short);
    EXPECT_EQ(ex[2].outcome, Outcome::HangUp);
    const std::vector<PortEvent> ev = a.takePortEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_FALSE(ev[0].back);
    EXPECT_TRUE(ev[1].back);
    EXPECT_EQ(a.strayLines(), 0u);
}

// Five of the six lines are strays: free text, a request with half a byte, a reply with no request
// before it, an unknown remark, and a reply with an unknown note. The well-formed request is the
// one that is accepted, so the last line fails on its note and not for want of a request.
TEST(FrameLog, LinesOfAnotherShapeAreCountedNotGuessed) {
    ExchangeAssembler a;
    for (const char* line : {"garbage", "  1.0 > 01 0", "  1.0 < 01 02 85 79", "  1.0 # write failed: EIO",
                             "  1.0 > 01 02 05 F9", "  1.0 < 01 02 85 79 ; sparkles"})
        a.feed(line);
    EXPECT_EQ(a.strayLines(), 5u);
}

// The rows below are filled in by position, and the expected flags stand in another order here
// than in Verdict, where faultMet comes before falseSuccess. Reordering these fields would change
// the meaning of the rows without a compile error, as all four are bool.
struct JudgeCase {
    const char* name;
    CallKind kind;
    int result;
    std::vector<std::string> lines;
    bool falseSuccess;
    bool everyAttemptFaulted;
    bool faultMet;
    bool unexplained;
};

TEST(Judge, TableOfCalls) {
    // What counts as an attempt differs by call. The poll that ended on a bad length had a clean
    // first attempt, so it is a false success without every attempt being faulted. A sync or a
    // link is one attempt made of several exchanges, so a single bad deciding one sets both flags.
    // The debounce push (0x0C) does not decide a link, the ticks push (9) does. A failed poll that
    // sent nothing is explained by the absent exchange, so it meets a fault but is not an
    // unexplained failure.
    const JudgeCase cases[] = {
        {"clean poll", CallKind::GetAzEl, 0, {req(7), rep(7, status(0, 1))}, false, false, false, false},
        {"poll on a bad checksum", CallKind::GetAzEl, 0, {req(7), rep(7, status(0, 1), " ; checksum")}, true, true,
         true, false},
        {"poll that retried past silence", CallKind::IsGotoComplete, 0,
         {req(7), kSilence, req(0x0A), rep(0x0A, {5}), req(0x0D, {0, 0, 0}), rep(0x0D), req(7), rep(7, status(0, 1))},
         false, false, true, false},
        {"poll that ended on a bad length", CallKind::GetAzEl, 0,
         {req(7), rep(7, status(0, 1)), req(7), rep(7, status(0, 1), " ; length")}, true, false, true, false},
        {"poll with no request at all", CallKind::GetAzEl, 0, {}, true, true, true, false},
        {"failed poll with no request", CallKind::GetAzEl, 206, {}, false, false, true, false},
        {"goto on a resealed wrong reply code", CallKind::Goto, 0, {req(5, {1, 0, 90}), rep(6, {}, " ; command")},
         true, true, true, false},
        {"goto on a reply past the timeout", CallKind::Goto, 0, {req(5, {1, 0, 90}), rep(5, {}, " ; late 6000 ms")},
         true, true, true, false},
        {"goto on a noisy reply in time", CallKind::Goto, 0,
         {req(5, {1, 0, 90}), "   1.1 < 33 44 " + frame(0x85) + " ; noise 2 ; late 100 ms"}, false, false, false,
         false},
        {"goto through a hang-up", CallKind::Goto, 0, {req(5, {1, 0, 90}), kHangUp}, true, true, true, false},
        {"goto that failed on a clean line", CallKind::Goto, 206, {req(5, {1, 0, 90}), rep(5)}, false, false, false,
         true},
        {"goto that failed on silence", CallKind::Goto, 206, {req(5, {1, 0, 90}), kSilence}, false, false, true, false},
        {"sync without its set-park request", CallKind::Sync, 0, {req(8), rep(8)}, true, true, true, false},
        {"sync whose second reply is cut off", CallKind::Sync, 0,
         {req(8), rep(8), req(0x0B, {1, 1, 0x0E}), rep(0x0B, {}, " ; short")}, true, true, true, false},
        {"abort reports 0 by design", CallKind::Abort, 0, {req(3), kSilence, req(6, {7}), rep(6)}, false, false, true,
         false},
        {"link past a silent debounce push", CallKind::Link, 0,
         {req(0x0A), rep(0x0A, {5}), req(9, {1, 0x68}), rep(9), req(0x0B, {1, 0, 0}), rep(0x0B), req(0x0C, {12}),
          kSilence, req(7), rep(7, status(0, 1))},
         false, false, true, false},
        {"link on a damaged ticks push", CallKind::Link, 0,
         {req(0x0A), rep(0x0A, {5}), req(9, {1, 0x68}), rep(9, {}, " ; checksum"), req(0x0B, {1, 0, 0}), rep(0x0B),
          req(7), rep(7, status(0, 1))},
         true, true, true, false},
        {"homing error is a reason to fail", CallKind::IsFindHomeComplete, 206, {req(7), rep(7, status(0, 5))}, false,
         false, false, false},
        {"find-home test failing on a sound reply", CallKind::IsFindHomeComplete, 206, {req(7), rep(7, status(0, 3))},
         false, false, false, true},
    };
    // The default read timeout of 5000 ms is what makes the reply 6000 ms late a fault and the one
    // 100 ms late clean.
    const JudgeConfig config;
    for (const JudgeCase& c : cases) {
        // Names the row in a failure message. The checks are EXPECT and not ASSERT, so one bad row
        // does not hide the rows after it.
        SCOPED_TRACE(c.name);
        const Verdict v = judge(record(c.kind, c.result, c.lines), config);
        EXPECT_EQ(v.falseSuccess, c.falseSuccess);
        EXPECT_EQ(v.everyAttemptFaulted, c.everyAttemptFaulted);
        EXPECT_EQ(v.faultMet, c.faultMet);
        EXPECT_EQ(v.unexplainedFailure, c.unexplained);
    }
}

TEST(Judge, AReplyLoggedAsSoundMustBeAValidFrameForItsRequest) {
    const JudgeConfig config;
    // Undamaged by the log, but the bytes fail the checksum: the record is
    // not trusted, and a success on it counts as false.
    const CallRecord bad = record(CallKind::Goto, 0, {req(5, {1, 0, 90}), "   1.0 < 01 02 85 78"});
    // The bytes 02 + 85 + 78 sum to FF and not to 100; the right checksum would be 79.
    EXPECT_TRUE(judge(bad, config).falseSuccess);
    // This reply is a well-formed frame with no damage noted, but its code is 86 where a goto (5)
    // needs 85. The judge has to compare the reply's code with the request, not just check the
    // frame.
    const CallRecord other = record(CallKind::Goto, 0, {req(5, {1, 0, 90}), rep(6)});
    EXPECT_TRUE(judge(other, config).falseSuccess);
}

// A row pairs the exchanges of a successful call with what the driver answered. The flag wrong
// says whether checkAnswer must object, given the model as it stood for that call.
struct AnswerCase {
    const char* name;
    CallKind kind;
    std::vector<std::string> lines;
    CallOutputs out;
    AnswerModel model;
    bool wrong;
};

TEST(Answers, TableOfAnswers) {
    auto outs = [](double az, bool complete, double arg = 0.0) {
        CallOutputs o;
        o.azimuth = az;
        o.complete = complete;
        o.argument = arg;
        return o;
    };
    const AnswerModel plain{};
    // Filled in by position: 360 ticks per turn, home at 0, a sync offset of 10 degrees, and the
    // park azimuth left at 0.
    const AnswerModel synced{360, 0.0, 10.0};
    // With 360 ticks per turn a tick is one degree, so the rows can be worked by hand. Under the
    // synced model a goto to 110 has to send 110 - 10 = 100 ticks, and 350 ticks are served as 350
    // + 10 = 360, which wraps to 0. The last row gives the right azimuth for its reply and is
    // still wrong, because a poll has no business sending a goto.
    const AnswerCase cases[] = {
        {"azimuth from the ticks", CallKind::GetAzEl, {req(7), rep(7, status(0, 1, 0, 90))}, outs(90.0, false), plain,
         false},
        {"azimuth with the sync offset", CallKind::GetAzEl, {req(7), rep(7, status(0, 1, 1, 0x5E))}, outs(0.0, false),
         synced, false},  // 350 ticks + 10
        {"azimuth of an older reply", CallKind::GetAzEl, {req(7), rep(7, status(0, 1, 0, 90))}, outs(89.0, false),
         plain, true},
        {"goto finished", CallKind::IsGotoComplete, {req(7), rep(7, status(0, 4))}, outs(0, true), plain, false},
        {"goto reported finished while turning", CallKind::IsGotoComplete, {req(7), rep(7, status(0, 2))},
         outs(0, true), plain, true},
        {"open reported while opening", CallKind::IsOpenComplete, {req(7), rep(7, status(1, 1))}, outs(0, true), plain,
         true},
        {"closed", CallKind::IsCloseComplete, {req(7), rep(7, status(0, 1))}, outs(0, true), plain, false},
        {"goto sends its ticks", CallKind::Goto, {req(5, {1, 0, 100}), rep(5)}, outs(0, false, 110.0), synced, false},
        {"goto sends other ticks", CallKind::Goto, {req(5, {1, 0, 110}), rep(5)}, outs(0, false, 110.0), synced,
         true},
        {"sync sends the distance to home", CallKind::Sync, {req(8), rep(8), req(0x0B, {1, 1, 0x0E}), rep(0x0B)},
         outs(0, false, 90.0), plain, false},  // 270 ticks
        {"a poll that sends a goto", CallKind::GetAzEl, {req(5, {1, 0, 1}), rep(5), req(7), rep(7, status(0, 1, 0, 90))},
         outs(90.0, false), plain, true},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is 0 for all rows, since an answer is held against the reply it rests on when
        // the call succeeded.
        const CallRecord rec = record(c.kind, 0, c.lines);
        EXPECT_EQ(checkAnswer(rec, c.out, c.model).has_value(), c.wrong);
    }
}

// The offset must move on success alone. The failed sync (206) leaves it at 0, the same sync with
// result 0 sets it to 250.5, and a successful homing clears it. These records hold no exchanges,
// so kind, result and argument are enough for the update.
TEST(Answers, ModelFollowsTheDriversResults) {
    AnswerModel m;
    CallOutputs out;
    out.argument = 250.5;
    CallRecord sync;
    sync.kind = CallKind::Sync;
    sync.result = 206;
    updateModel(sync, out, m);
    EXPECT_EQ(m.syncOffset, 0.0);
    sync.result = 0;
    updateModel(sync, out, m);
    EXPECT_EQ(m.syncOffset, 250.5);
    CallRecord home;
    home.kind = CallKind::FindHome;
    home.result = 0;
    updateModel(home, out, m);
    EXPECT_EQ(m.syncOffset, 0.0);
}

TEST(Bounds, EveryWaitTheReaderMayMakeIsAllowedForOnce) {
    const JudgeConfig config;
    // A prompt, whole reply without pacing costs nothing by the timeouts, so the bound is 0. The
    // cases below add one cost at a time to this goto.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 0, {req(5, {1, 0, 9}), rep(5)}), config, 0.0, false), 0.0);
    // The goto request is 7 bytes (start, length, code, three of payload, checksum) and its reply
    // 4, so 11 bytes at 0.5 ms each give 5.5 ms.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 0, {req(5, {1, 0, 9}), rep(5)}), config, 0.5, false),
                     0.5 * 11);
    // With no reply the reader waits out one whole timeout.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 1, {req(5, {1, 0, 9}), kSilence}), config, 0.0, false), 5000.0);
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 0, {req(5, {1, 0, 9}), rep(5, {}, " ; late 700 ms")}), config,
                         0.0, false),
                     700.0);
    // The two costs add up: the reply starts 700 ms late, and the reader then waits a full 5000 ms
    // for the bytes that were cut off.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 0, {req(5, {1, 0, 9}), rep(5, {}, " ; short ; late 700 ms")}),
                             config, 0.0, false),
                     5700.0);
    // Past the timeout the reader gives up at the timeout.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 1, {req(5, {1, 0, 9}), rep(5, {}, " ; late 9000 ms")}), config,
                         0.0, false),
                     5000.0);
    // A bad length byte leaves bytes behind for the next reader.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::GetAzEl, 206,
                                    {req(7), rep(7, status(0, 1), " ; length"), req(0x0A), rep(0x0A, {5})}),
                             config, 0.0, false),
                     5000.0);
    // The same goto that had a bound of 0 above. Bytes left in the line by an earlier call can
    // cost this one a read timeout, though its own exchange is clean.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::Goto, 0, {req(5, {1, 0, 9}), rep(5)}), config, 0.0, true), 5000.0);
    // A hang-up is seen at once.
    EXPECT_DOUBLE_EQ(boundMs(record(CallKind::GetAzEl, 206, {req(7), kHangUp}), config, 0.0, false), 0.0);
}

}  // namespace
}  // namespace rotunda::soak

namespace rotunda::soak {
namespace {

// The result of parseHex is used unchecked, so the text must be valid hex; the tests pass
// literals, or literals joined with a space.
std::vector<std::uint8_t> bytes(const std::string& text) { return *parseHex(text); }

TEST(LineTrace, RequestsAndTheBytesEachReaderTookIn) {
    // Read is what the port got from the system, Taken is what the driver's reader asked for and
    // received. The first reply arrives in one read and is taken in three steps, so the trace has
    // to join the pieces. Writes that follow each other with nothing between them form one
    // request, and the purge, close and open in the middle must not start one.
    const std::vector<TapEvent> events = {
        {TapEvent::Write, bytes("01 02 07 F7")},
        {TapEvent::Read, bytes("5A 01 F0")},
        {TapEvent::Taken, bytes("5A")},
        {TapEvent::Taken, bytes("01")},
        {TapEvent::Taken, bytes("F0")},  // a bad length: the reader gives up
        {TapEvent::Purge, {}},
        {TapEvent::Close, {}},
        {TapEvent::Open, {}},
        {TapEvent::Purge, {}},
        {TapEvent::Write, bytes("01 02")},  // one request in two writes
        {TapEvent::Write, bytes("0A F4")},
        {TapEvent::Read, bytes("01 03")},
        {TapEvent::Taken, bytes("01")},
        {TapEvent::Taken, bytes("03")},
        {TapEvent::Read, bytes("8A 05 6E")},
        {TapEvent::Taken, bytes("8A 05 6E")},
    };
    const LineTrace t = traceOf(events);
    ASSERT_EQ(t.requests.size(), 2u);
    EXPECT_EQ(t.requests[0], bytes("01 02 07 F7"));
    EXPECT_EQ(t.requests[1], bytes("01 02 0A F4"));
    EXPECT_EQ(t.consumed[0], bytes("5A 01 F0"));
    EXPECT_EQ(t.consumed[1], bytes("01 03 8A 05 6E"));
    EXPECT_EQ(t.purges, 2u);
    // All bytes read had been taken by the time of each purge, so nothing was thrown away.
    EXPECT_EQ(t.discarded, 0u);
    // After the hunted 5A comes a start byte with length F0 = 240, far above the limit of 14, so
    // no frame was accepted.
    EXPECT_TRUE(acceptedFrame(t.consumed[0]).empty());
    EXPECT_EQ(acceptedFrame(t.consumed[1]), bytes("01 03 8A 05 6E"));
    // The two bytes 33 44 are hunted past, and the frame starts at the first 01.
    EXPECT_EQ(acceptedFrame(bytes("33 44 01 02 85 79")), bytes("01 02 85 79"));
    // Length 2 promises two bytes after it, but one follows.
    EXPECT_TRUE(acceptedFrame(bytes("01 02 85")).empty());
    // Length 1 is below the minimum of 2, which a code and a checksum need, even though one byte
    // does follow.
    EXPECT_TRUE(acceptedFrame(bytes("01 01 85")).empty());
}

// The port reads ahead: a late reply that came with a request's own reply
// is read from the system with it, but the driver takes only its reply,
// and the next purge discards the rest. The rest is not the bytes its
// reader took, nor the next request's.
TEST(LineTrace, BytesReadAheadAndPurgedAreNoReadersBytes) {
    // A complete status reply of ten bytes: 08 + 87 + 01 + 5A + 16 sum to 100, so the checksum
    // holds. The late frame is a sound reply too, but to request 5, so it would pass as a frame if
    // it were counted among the reader's bytes.
    const std::string own = "01 08 87 00 01 00 5A 00 00 16";
    const std::string late = "01 02 85 79";
    const std::vector<TapEvent> events = {
        {TapEvent::Write, bytes("01 02 07 F7")},
        {TapEvent::Read, bytes(own + " " + late)},
        {TapEvent::Taken, bytes("01 08")},
        {TapEvent::Taken, bytes("87 00 01 00 5A 00 00 16")},
        {TapEvent::Purge, {}},
        {TapEvent::Write, bytes("01 02 07 F7")},
        {TapEvent::Read, bytes(own)},
        {TapEvent::Taken, bytes(own)},
    };
    const LineTrace t = traceOf(events);
    ASSERT_EQ(t.consumed.size(), 2u);
    EXPECT_EQ(t.consumed[0], bytes(own));
    // A frame is accepted when it ends the input, so four more bytes after this one would keep it
    // from being recognised as the call's own reply.
    EXPECT_EQ(acceptedFrame(t.consumed[0]), bytes(own)) << "its own reply, not a foreign frame";
    EXPECT_EQ(t.consumed[1], bytes(own));
    // Fourteen bytes were read before the purge and ten taken, which leaves the four of the late
    // reply.
    EXPECT_EQ(t.discarded, 4u);
}

TEST(Judge, ASuccessOnAFrameLeftFromAnEarlierExchangeIsFalse) {
    const JudgeConfig config;
    // The logged reply gives position 91, while the reader is made to take in a frame with
    // position 90. Both are sound replies to a status poll, so code and checksum can't tell them
    // apart; the judge has to compare the bytes with the reply logged for this exchange.
    CallRecord rec = record(CallKind::GetAzEl, 0, {req(7), rep(7, status(0, 2, 0, 91))});
    // The reader took in the previous poll's reply, not this one's.
    rec.consumed = {*parseHex(frame(0x87, status(0, 2, 0, 90)))};
    Verdict v = judge(rec, config);
    EXPECT_TRUE(v.falseSuccess);
    EXPECT_TRUE(v.foreignFrame);
    // The leading 7F is noise the reader hunted past. The frame behind it is the logged one, so
    // the success stands.
    rec.consumed = {*parseHex("7F " + frame(0x87, status(0, 2, 0, 91)))};
    v = judge(rec, config);
    EXPECT_FALSE(v.falseSuccess);
    EXPECT_FALSE(v.foreignFrame);
    // Its own reply was damaged, and it took an older frame instead: false
    // either way, and the record says which.
    CallRecord damaged = record(CallKind::GetAzEl, 0, {req(7), rep(7, status(0, 2, 0, 91), " ; checksum")});
    damaged.consumed = {*parseHex(frame(0x87, status(0, 2, 0, 90)))};
    v = judge(damaged, config);
    EXPECT_TRUE(v.falseSuccess);
    EXPECT_TRUE(v.foreignFrame);
    // Here the reader took in the very reply that was logged as damaged. The success is still
    // false, but the frame belongs to its own request and is not foreign.
    damaged.consumed = {damaged.exchanges[0].reply};
    v = judge(damaged, config);
    EXPECT_TRUE(v.falseSuccess);
    EXPECT_FALSE(v.foreignFrame);
}

// The driver's reported state against the controller's record: a state is
// held against the record from `window` before it; a reply of an earlier
// time (a late reply taken for the call's own) reports a false state.
TEST(ServedState, TableOfStatesAgainstTheRecord) {
    // Builds one exchange and then sets its time, because the log lines from req and rep carry
    // fixed stamps that would put all points at the same moment.
    auto exchange = [](double time, const std::vector<std::string>& lines) {
        ExchangeAssembler a;
        for (const std::string& l : lines) a.feed(l);
        std::vector<Exchange> ex = a.take();
        EXPECT_EQ(ex.size(), 1u);
        ex.at(0).time = time;
        return ex.at(0);
    };
    const AnswerModel model;  // 360 ticks, home at 0
    std::vector<TruthPoint> truth;
    for (const Exchange& ex : {exchange(1.0, {req(7), rep(7, status(0, 1, 0, 90))}),           // closed, at rest at 90
                               exchange(2.0, {req(5, {1, 0, 200}), rep(5)}),                    // a goto taken
                               exchange(2.5, {req(7), rep(7, status(0, 1, 0, 200), " ; checksum")}),  // says nothing
                               exchange(6.0, {req(7), rep(7, status(2, 1, 0, 200))})}) {       // open, at rest at 200
        // Three of the four exchanges yield a point, at 1.0, 2.0 and 6.0 seconds. The goto yields
        // one though it is no status reply, since a goto taken in turns the dome.
        if (auto p = truthOf(ex, model)) truth.push_back(*p);
    }
    ASSERT_EQ(truth.size(), 3u) << "a damaged reply tells no state";

    struct Case {
        const char* name;
        ServedSample sample;
        double window;
        bool judged;
        bool isFalse;
    };
    // Each of the three helpers sets one member and leaves the others absent, so a sample holds
    // one value and the counts checked below are 0 or 1.
    auto az = [](double t, double a) { ServedSample s; s.time = t; s.azimuth = a; return s; };
    auto sh = [](double t, int v) { ServedSample s; s.time = t; s.shutter = v; return s; };
    auto slew = [](double t, bool v) { ServedSample s; s.time = t; s.slewing = v; return s; };
    // With a window of 0.1 and a skew of 0.05, a sample at 6.02 is held against 5.92 to 6.07,
    // which holds just the point at 6.0 with azimuth 200. A window of 6.0 reaches back to 0.02 and
    // takes in the point at 1.0, so azimuth 90 is admitted again. A tick is one degree here: 200.9
    // passes and 202 does not. No point lies between 3.9 and 4.05, so the last value is unjudged
    // and not false.
    const std::vector<Case> cases = {
        {"azimuth of the reply of its time", az(6.02, 200.0), 0.1, true, false},
        {"azimuth of an earlier reply, taken late", az(6.02, 90.0), 0.1, true, true},
        {"an earlier azimuth within a wide window", az(6.02, 90.0), 6.0, true, false},
        {"azimuth within one tick", az(6.02, 200.9), 0.1, true, false},
        {"azimuth two ticks off", az(6.02, 202.0), 0.1, true, true},
        {"the shutter as last replied", sh(6.02, 0), 0.1, true, false},
        {"the shutter closed when the reply says open", sh(6.02, 1), 0.1, true, true},
        {"turning just after a goto was taken", slew(2.05, true), 0.1, true, false},
        {"at rest just after a goto was taken", slew(2.05, false), 0.1, true, true},
        {"nothing recorded in the window", az(4.0, 123.0), 0.1, false, false},
    };
    for (const Case& c : cases) {
        const StateVerdict v = judgeServed({c.sample}, truth, c.window, 0.05, model.ticksPerRev);
        EXPECT_EQ(v.judged, c.judged ? 1u : 0u) << c.name;
        EXPECT_EQ(v.unjudged, c.judged ? 0u : 1u) << c.name;
        EXPECT_EQ(v.falseStates, c.isFalse ? 1u : 0u) << c.name;
        // A false state must also leave its example in words, and a good or unjudged value must
        // leave none.
        EXPECT_EQ(v.examples.size(), c.isFalse ? 1u : 0u) << c.name;
    }
}

}  // namespace
}  // namespace rotunda::soak
