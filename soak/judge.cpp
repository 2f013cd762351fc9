// judge.cpp - verdicts on driver calls from the simulator's record.
#include "judge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>

namespace rotunda::soak {
namespace {

bool isIn(std::uint8_t code, std::initializer_list<std::uint8_t> codes) {
    for (std::uint8_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

// Gives the earliest exchange with this code, or null when the call sent none. The pointer aims
// into call.exchanges, so it holds only while that vector is left unchanged; judge also relies on
// this to recover an index.
const Exchange* first(const CallRecord& call, std::uint8_t code) {
    for (const Exchange& ex : call.exchanges) {
        if (ex.code() == code) return &ex;
    }
    return nullptr;
}

// Reads two bytes, high byte first: 01 2C gives 300. A frame too short for both bytes gives -1,
// which no tick count computed in checkAnswer equals, so a truncated request is reported as a
// mismatch and not read past its end.
int u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b.size() > at + 1 ? (b[at] << 8) | b[at + 1] : -1;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The exchanges a success of this call rests on; a null entry stands for
// one the call should have made but the simulator never received.
std::vector<const Exchange*> deciding(const CallRecord& call) {
    // Polls rest on their last status exchange, because earlier ones may be failed attempts of the
    // same call. Commands rest on the first request of each code they need. An empty list makes
    // judge return without a verdict on success or failure.
    switch (call.kind) {
        case CallKind::GetAzEl:
        case CallKind::IsGotoComplete:
        case CallKind::IsOpenComplete:
        case CallKind::IsCloseComplete:
        case CallKind::IsParkComplete:
        case CallKind::IsFindHomeComplete: return {lastStatus(call)};
        case CallKind::Goto:
        case CallKind::Park: return {first(call, kGoto)};
        case CallKind::Open:
        case CallKind::Close: return {first(call, kShutter)};
        case CallKind::FindHome: return {first(call, kHome)};
        case CallKind::Sync: return {first(call, kSyncMode), first(call, kSetPark)};
        case CallKind::Link: return {first(call, kInit), first(call, kTicks), first(call, kSetPark), lastStatus(call)};
        case CallKind::Unlink:
        case CallKind::IsUnparkComplete:
        case CallKind::Abort:
        case CallKind::Unpark: return {};
    }
    return {};
}

// Request codes each kind of call may send.
bool allowed(CallKind kind, std::uint8_t code) {
    switch (kind) {
        case CallKind::GetAzEl:
        case CallKind::IsGotoComplete:
        case CallKind::IsOpenComplete:
        case CallKind::IsCloseComplete:
        case CallKind::IsParkComplete:
        case CallKind::IsFindHomeComplete: return isIn(code, {kStatus, kInit, kCharging});
        case CallKind::Goto:
        case CallKind::Park: return code == kGoto;
        case CallKind::Open:
        case CallKind::Close: return code == kShutter;
        case CallKind::FindHome: return code == kHome;
        case CallKind::Sync: return isIn(code, {kSyncMode, kSetPark});
        case CallKind::Link: return isIn(code, {kInit, kTicks, kSetPark, kDebounce, kStatus, kCharging});
        case CallKind::Unlink: return code == kShutter;
        case CallKind::Abort: return isIn(code, {kAbort, kShutter});
        case CallKind::IsUnparkComplete:
        case CallKind::Unpark: return false;
    }
    return false;
}

// State 5, a homing that ended in an error, is deliberately not finished here; callers that care
// about it test for it themselves.
bool azimuthFinished(std::uint8_t az) { return az == 1 || az == 4; }

}  // namespace

const char* callName(CallKind kind) {
    // Indexed by the numeric value of the kind, so the order here has to follow the enumerators;
    // inserting or moving a kind means changing this table at the same place.
    static const char* const names[kCallKindCount] = {
        "establishLink", "terminateLink", "dapiGetAzEl", "dapiIsGotoComplete", "dapiIsOpenComplete",
        "dapiIsCloseComplete", "dapiIsParkComplete", "dapiIsFindHomeComplete", "dapiIsUnparkComplete",
        "dapiGotoAzEl", "dapiPark", "dapiOpen", "dapiClose", "dapiFindHome", "dapiSync", "dapiAbort",
        "dapiUnpark"};
    return names[static_cast<std::size_t>(kind)];
}

bool isStatusPoll(CallKind kind) {
    switch (kind) {
        case CallKind::GetAzEl:
        case CallKind::IsGotoComplete:
        case CallKind::IsOpenComplete:
        case CallKind::IsCloseComplete:
        case CallKind::IsParkComplete:
        case CallKind::IsFindHomeComplete: return true;
        default: return false;
    }
}

bool frameHolds(const std::vector<std::uint8_t>& frame) { return protocol::frameHolds(frame.data(), frame.size()); }

// Returns nullopt for a clean exchange, otherwise the first fault in this order: no reply at all,
// named damage, lateness, and last a reply logged as undamaged whose own bytes contradict that.
std::optional<std::string> exchangeFault(const Exchange& ex, const JudgeConfig& config) {
    switch (ex.outcome) {
        case Outcome::Silence: return "silence";
        case Outcome::HangUp: return "hang-up";
        case Outcome::Unanswered: return "unanswered";
        case Outcome::Reply: break;
    }
    switch (ex.damage) {
        case Damage::Checksum: return "checksum";
        case Damage::Command: return "reply code";
        case Damage::Length: return "length byte";
        case Damage::Short: return "cut-off reply";
        case Damage::None: break;
    }
    // A late reply is a fault only from the timeout on: with a timeout of 1000 ms, 999 ms late is
    // still clean and 1000 ms is not. boundMs draws the line at the same place.
    if (ex.late && ex.lateMs >= config.readTimeoutMs) return "reply past the read timeout";
    // The record itself: an undamaged reply must be a whole frame answering
    // the request.
    if (!frameHolds(ex.reply)) return "reply logged as undamaged is not a valid frame: " + hex(ex.reply);
    // Byte 2 is read only after frameHolds has accepted the reply, so these two checks must keep
    // their order.
    if (ex.reply[2] != protocol::replyCode(ex.code())) return "reply logged as undamaged answers another command";
    return std::nullopt;
}

// Extracts the frame from the bytes the driver read during one exchange, skipping whatever
// precedes the start byte. Returns an empty vector when there is no start byte, the length is out
// of range, or the bytes do not end exactly with the frame. The checksum is not tested here; judge
// compares the result with the logged reply.
std::vector<std::uint8_t> acceptedFrame(const std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] != protocol::StartByte) ++i;
    if (i + 1 >= bytes.size() || bytes[i + 1] < protocol::MinLength || bytes[i + 1] > protocol::MaxLength) return {};
    // The length byte counts neither itself nor the start byte: in 01 02 07 F7 the length 2 stands
    // for four bytes in all.
    const std::size_t size = bytes[i + 1] + 2u;
    if (bytes.size() - i != size) return {};
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
}

const Exchange* lastStatus(const CallRecord& call) {
    const Exchange* last = nullptr;
    for (const Exchange& ex : call.exchanges) {
        if (ex.code() == kStatus) last = &ex;
    }
    return last;
}

// Collects the faults met, then weighs them against the result. A success is false when a deciding
// exchange was missing, faulty or answered by another frame; a failure is unexplained when nothing
// went wrong on the line and the dome reported no homing error.
Verdict judge(const CallRecord& call, const JudgeConfig& config) {
    Verdict v;
    for (const Exchange& ex : call.exchanges) {
        // Counts faults in every exchange, deciding or not, since any of them may explain a
        // failure further down.
        if (exchangeFault(ex, config)) v.faultMet = true;
    }
    const std::vector<const Exchange*> needed = deciding(call);
    v.judged = !needed.empty();
    std::string weak;  // the first deciding exchange that is missing or faulty
    for (const Exchange* ex : needed) {
        if (!ex) {
            // A request that was never received also counts as a fault met, so a call that fails
            // because of it is not reported as unexplained.
            v.faultMet = true;
            if (weak.empty()) weak = "a deciding request never reached the controller";
        } else if (auto fault = exchangeFault(*ex, config)) {
            if (weak.empty()) weak = "deciding exchange " + hex(ex->request) + ": " + *fault;
        }
    }
    // Calls without deciding exchanges stop here with faultMet filled in and no judgement of their
    // result.
    if (!v.judged) return v;

    if (call.result == 0) {
        // A success must rest on the reply to its own request, not on a
        // frame left in the line by an earlier exchange (whatever its own
        // reply was: the driver may have read a stale frame instead of a
        // damaged one).
        if (call.consumed.size() == call.exchanges.size()) {
            // Consumed bytes are matched to exchanges by index, which holds only when both lists
            // have the same length; otherwise this comparison is skipped and the verdict rests on
            // the faults alone.
            for (const Exchange* ex : needed) {
                if (!ex) continue;
                // The needed pointers aim into call.exchanges, so the subtraction yields the
                // exchange's index and with it the matching consumed bytes.
                const auto k = static_cast<std::size_t>(ex - call.exchanges.data());
                const std::vector<std::uint8_t> took = acceptedFrame(call.consumed[k]);
                // For a silent exchange both sides are empty when nothing was read, so they
                // compare equal and the silence already in weak remains the reason.
                if (took != ex->reply) {
                    v.foreignFrame = true;
                    // The foreign frame becomes the main reason, and any fault found earlier is
                    // kept in brackets behind it.
                    weak = "answered " + hex(ex->request) + " with " + (took.empty() ? "no whole frame" : hex(took)) +
                           " instead of its reply " + hex(ex->reply) +
                           (weak.empty() ? std::string() : " (" + weak + ")");
                    break;
                }
            }
        }
        if (!weak.empty()) {
            v.falseSuccess = true;
            v.why = weak;
        }
        if (isStatusPoll(call.kind)) {
            // For a poll, one clean status exchange anywhere in the call is enough to clear
            // everyAttemptFaulted, even when the last one, on which the success rests, was faulty.
            bool anyClean = false;
            for (const Exchange& ex : call.exchanges) {
                if (ex.code() == kStatus && !exchangeFault(ex, config)) anyClean = true;
            }
            v.everyAttemptFaulted = !anyClean;
        } else {
            v.everyAttemptFaulted = v.falseSuccess;
        }
        return v;
    }

    // A failure is explained by a fault the call met, or by a reply that
    // says the dome failed (a homing that ended in an error).
    if (!v.faultMet && weak.empty()) {
        // Reached only when all exchanges were clean. State 5 in reply byte 4 is the one answer
        // that justifies a failure then, and only for the find-home poll.
        const Exchange* st = lastStatus(call);
        const bool homingFailed = call.kind == CallKind::IsFindHomeComplete && st && st->reply.size() > 4 &&
                                  st->reply[4] == 5;
        if (!homingFailed) {
            v.unexplainedFailure = true;
            v.why = "result " + std::to_string(call.result) + " with every exchange clean";
        }
    }
    return v;
}

// Adds up the longest time the recorded exchanges can account for: bytes in both directions,
// delays and waits. With 1 ms per byte and a 1000 ms timeout, a silent exchange with a four-byte
// request adds 1004 ms.
double boundMs(const CallRecord& call, const JudgeConfig& config, double wireMsPerByte, bool afterLeftovers) {
    const double timeout = config.readTimeoutMs;
    double total = 0.0;
    bool leftovers = afterLeftovers;
    for (const Exchange& ex : call.exchanges) {
        total += wireMsPerByte * static_cast<double>(ex.request.size() + ex.reply.size() + ex.noiseBytes);
        const bool pastDeadline = ex.late && ex.lateMs >= config.readTimeoutMs;
        // Lateness below the timeout is added as it is; beyond that the full timeout is added in
        // its place. With a 1000 ms timeout, 300 ms late adds 300 and 1500 ms late adds 1000.
        if (ex.late && !pastDeadline) total += ex.lateMs;
        const bool waits = ex.outcome == Outcome::Silence || ex.outcome == Outcome::Unanswered ||
                           ex.damage == Damage::Short || pastDeadline;
        if (waits) total += timeout;
        // Bytes a cut-short length byte left in the line can start a false
        // frame in the next reader, which may then wait out its timeout.
        if (leftovers) total += timeout;
        // Leftover bytes burden just the following exchange. For the first exchange,
        // afterLeftovers carries this state in from before the call.
        leftovers = ex.damage == Damage::Length;
    }
    return total;
}

double normaliseDegrees(double degrees) {
    // fmod keeps the sign of its argument, so -30 stays -30 and becomes 330 in the next step.
    double r = std::fmod(degrees, 360.0);
    if (r < 0.0) r += 360.0;
    // A tiny negative remainder such as -1e-20 rounds to exactly 360 when 360 is added; this
    // brings it back to 0 and keeps the result below 360.
    if (r >= 360.0) r -= 360.0;
    return r;
}

// Returns nullopt when nothing contradicts the model, otherwise a description of the first
// mismatch. Requests are checked even for failed calls, answers only for successful polls. The
// model has to describe the dome as it stood during the call, so updateModel belongs after this.
std::optional<std::string> checkAnswer(const CallRecord& call, const CallOutputs& out, const AnswerModel& model) {
    for (const Exchange& ex : call.exchanges) {
        if (!allowed(call.kind, ex.code())) return "unexpected request " + hex(ex.request);
    }
    const double n = model.ticksPerRev;
    // What was sent.
    if (call.kind == CallKind::Goto || call.kind == CallKind::Park) {
        if (const Exchange* g = first(call, kGoto)) {
            const double target = call.kind == CallKind::Park ? model.parkAz : out.argument;
            const double d = (target - model.homeAz) - model.syncOffset;
            // Rounds to the nearest tick, then wraps. With 720 ticks and home at 10, a target of
            // 100 gives 180, and a target of 0 gives -20, wrapped to 700. Exactly n is left alone
            // and not folded to 0.
            double ticks = std::floor(n * d / 360.0 + 0.5);
            while (ticks > n) ticks -= n;
            while (ticks < 0) ticks += n;
            if (u16(g->request, 4) != static_cast<int>(ticks))
                return "goto to " + std::to_string(target) + " sent " + hex(g->request);
        }
    }
    if (call.kind == CallKind::Sync) {
        if (const Exchange* p = first(call, kSetPark)) {
            const double a = normaliseDegrees(out.argument - model.homeAz);
            // The step is divided in single precision and then widened; a double division could
            // round to the neighbouring tick when the quotient lies close to a half.
            const double step = static_cast<double>(360.0f / static_cast<float>(model.ticksPerRev));
            // Ticks count down as the angle grows: with 720 ticks, home at 10 and a sync to 100,
            // the angle is 90, the step 0.5 and the result 540. An angle of 0 gives the full 720.
            double ticks = std::round((360.0 - a) / step);
            if (ticks > n) ticks = n;
            if (u16(p->request, 4) != static_cast<int>(ticks))
                return "sync to " + std::to_string(out.argument) + " sent " + hex(p->request);
        }
    }
    if (call.kind == CallKind::Open || call.kind == CallKind::Close) {
        if (const Exchange* s = first(call, kShutter)) {
            const std::uint8_t want = protocol::code(call.kind == CallKind::Open ? protocol::ShutterCode::Open
                                                                       : protocol::ShutterCode::Close);
            if (s->request.size() < 4 || s->request[3] != want) return "shutter command sent " + hex(s->request);
        }
    }
    // What was answered, for polls that succeeded.
    if (!isStatusPoll(call.kind) || call.result != 0) return std::nullopt;
    const Exchange* st = lastStatus(call);
    if (!st || st->reply.size() < 10) return std::nullopt;  // a false success, counted by the judge
    // Byte 3 carries the shutter state, byte 4 the azimuth state, and bytes 5 and 6 the tick
    // position.
    const std::uint8_t sh = st->reply[3];
    const std::uint8_t az = st->reply[4];
    const int ticks = u16(st->reply, 5);
    switch (call.kind) {
        case CallKind::GetAzEl: {
            // The inverse of the goto conversion: tick 180 of 720 with home at 10 and no sync
            // offset is azimuth 100.
            const double want = normaliseDegrees(ticks * 360.0 / n + model.homeAz + model.syncOffset);
            double diff = std::fabs(out.azimuth - want);
            // Takes the shorter way round, so values on either side of north compare as close. The
            // negated test below also rejects a NaN azimuth.
            diff = std::fmin(diff, 360.0 - diff);
            if (!(diff < 1e-9) || out.elevation != 0.0)
                return "azimuth " + std::to_string(out.azimuth) + " / elevation " + std::to_string(out.elevation) +
                       " for ticks " + std::to_string(ticks) + " (want " + std::to_string(want) + ")";
            break;
        }
        case CallKind::IsGotoComplete:
            if (out.complete != azimuthFinished(az)) return "complete " + std::to_string(out.complete) + " for AZ " + std::to_string(az);
            break;
        case CallKind::IsParkComplete: {
            // Parked: at rest within one tick of the park position.
            const double d = (model.parkAz - model.homeAz) - model.syncOffset;
            double park = std::floor(n * d / 360.0 + 0.5);
            while (park > n) park -= n;
            while (park < 0) park += n;
            // Distance is measured around the circle: tick 719 and park tick 0 of 720 are 719
            // apart directly but 1 apart across the seam, which counts as parked.
            double apart = std::fmod(std::fabs(ticks - park), n);
            apart = std::fmin(apart, n - apart);
            const bool parked = model.parkAz != -1.0 && azimuthFinished(az) && apart <= 1.0;
            if (out.complete != parked)
                return "complete " + std::to_string(out.complete) + " for AZ " + std::to_string(az) + " at tick " +
                       std::to_string(ticks);
            break;
        }
        case CallKind::IsFindHomeComplete:
            // The counterpart of the exemption in judge: state 5 excuses a failed find-home poll,
            // so a successful one must not rest on it.
            if (az == 5) return "homing error reported as success";
            if (out.complete != azimuthFinished(az)) return "complete " + std::to_string(out.complete) + " for AZ " + std::to_string(az);
            break;
        case CallKind::IsOpenComplete:
            if (out.complete != (sh == 2)) return "complete " + std::to_string(out.complete) + " for SH " + std::to_string(sh);
            break;
        case CallKind::IsCloseComplete:
            if (out.complete != (sh == 0)) return "complete " + std::to_string(out.complete) + " for SH " + std::to_string(sh);
            break;
        default: break;
    }
    return std::nullopt;
}

// Turns one exchange into the states a client may be shown around its time. A member left empty
// makes no claim, and nullopt means the exchange says nothing about the dome.
std::optional<TruthPoint> truthOf(const Exchange& ex, const AnswerModel& model) {
    TruthPoint p;
    p.time = ex.time;
    const std::uint8_t code = ex.code();
    if (code == kGoto || code == kHome) {
        // Taken: the dome turns (a goto to where it stands ends at once,
        // and the next status reply says so).
        p.slewing = {true};
        return p;
    }
    if (code == kShutter && ex.request.size() > 3) {
        const std::uint8_t sub = ex.request[3];
        if (sub == protocol::code(protocol::ShutterCode::Open) ||
            sub == protocol::code(protocol::ShutterCode::OpenUpperOnly)) {
            p.slewing = {true};
            // Shutter values here are those served to clients, not the controller's own: 0 open, 1
            // closed, 2 opening, 3 closing, 4 for the remaining states. The controller's 2
            // therefore becomes 0, and its 0 becomes 1.
            p.shutter = {2};
            return p;
        }
        if (sub == protocol::code(protocol::ShutterCode::Close)) {
            p.slewing = {true};
            p.shutter = {3};
            return p;
        }
        return std::nullopt;
    }
    if (code != kStatus || ex.outcome != Outcome::Reply || ex.damage != Damage::None || ex.reply.size() < 10 ||
        ex.reply[2] != protocol::replyCode(kStatus))
        return std::nullopt;
    const std::uint8_t sh = ex.reply[3];
    const std::uint8_t az = ex.reply[4];
    const bool shutterMoves = sh == 1 || sh == 3;
    if (az == 5) {
        // A failed homing: at rest, but not "finished" to the goto test.
        p.slewing = shutterMoves ? std::vector<bool>{true} : std::vector<bool>{true, false};
    } else {
        // Slewing covers the shutter as well, so a dome at rest in azimuth still counts as slewing
        // while its shutter moves.
        p.slewing = {!azimuthFinished(az) || shutterMoves};
    }
    switch (sh) {
        case 0: p.shutter = {1}; break;
        case 1: p.shutter = {2, 4}; break;
        case 2: p.shutter = {0}; break;
        case 3: p.shutter = {3, 4}; break;
        default: p.shutter = {4}; break;
    }
    const int ticks = u16(ex.reply, 5);
    p.azimuth = normaliseDegrees(ticks * 360.0 / model.ticksPerRev + model.homeAz + model.syncOffset);
    return p;
}

// Checks each served value against the truth points from boundS before the sample to skewS after
// it. With 2 s and 0.1 s, a sample at 10.0 is held against points from 8.0 to 10.1, and one
// admitting point is enough.
StateVerdict judgeServed(const std::vector<ServedSample>& served, const std::vector<TruthPoint>& truth, double boundS,
                         double skewS, int ticksPerRev) {
    StateVerdict v;
    // The fallback to 360 avoids a division by zero and makes a tick one degree.
    const double tick = 360.0 / (ticksPerRev > 0 ? ticksPerRev : 360);
    // One member of one sample: admitted by a point within the window?
    auto hold = [&](const ServedSample& s, const char* member, const std::string& value,
                    const std::function<std::optional<bool>(const TruthPoint&)>& admits) {
        bool spoken = false;
        for (const TruthPoint& p : truth) {
            if (p.time < s.time - boundS || p.time > s.time + skewS) continue;
            const std::optional<bool> a = admits(p);
            if (!a) continue;
            spoken = true;
            if (*a) {
                ++v.judged;
                return;
            }
        }
        // With no point in the window that speaks about this member, the value counts as unjudged,
        // neither right nor false.
        if (!spoken) {
            ++v.unjudged;
            return;
        }
        ++v.judged;
        ++v.falseStates;
        // Only the stored examples are capped at ten; the counters go on.
        if (v.examples.size() < 10) {
            char at[32];
            std::snprintf(at, sizeof at, "%.3f", s.time);
            v.examples.push_back(std::string(member) + " " + value + " served at " + at +
                                 " s, which no record within the bound admits");
        }
    };
    for (const ServedSample& s : served) {
        // Members are optional and judged one by one, so a single sample can add up to three to
        // the counters.
        if (s.slewing) {
            hold(s, "slewing", *s.slewing ? "true" : "false", [&](const TruthPoint& p) -> std::optional<bool> {
                if (p.slewing.empty()) return std::nullopt;
                return std::find(p.slewing.begin(), p.slewing.end(), *s.slewing) != p.slewing.end();
            });
        }
        if (s.shutter) {
            hold(s, "shutterstatus", std::to_string(*s.shutter), [&](const TruthPoint& p) -> std::optional<bool> {
                if (p.shutter.empty()) return std::nullopt;
                return std::find(p.shutter.begin(), p.shutter.end(), *s.shutter) != p.shutter.end();
            });
        }
        if (s.azimuth) {
            hold(s, "azimuth", std::to_string(*s.azimuth), [&](const TruthPoint& p) -> std::optional<bool> {
                if (!p.azimuth) return std::nullopt;
                double d = std::fabs(*s.azimuth - *p.azimuth);
                d = std::fmod(d, 360.0);
                d = std::fmin(d, 360.0 - d);
                // Allows one tick plus 0.01 degrees, which is 0.51 for 720 ticks. Served 359.8
                // against 0.1 differs by 0.3 across north and is admitted.
                return d <= tick + 0.01;
            });
        }
    }
    return v;
}

// Carries a successful call's effect into the model for later checks; a failed call changes
// nothing. A sync to 100 with home at 10 sets the offset to 90, so tick 0 then reads as 100. The
// offset is cleared when the FindHome command itself succeeds, not when its completion poll does.
void updateModel(const CallRecord& call, const CallOutputs& out, AnswerModel& model) {
    if (call.result != 0) return;
    if (call.kind == CallKind::Sync) model.syncOffset = normaliseDegrees(out.argument - model.homeAz);
    if (call.kind == CallKind::FindHome) model.syncOffset = 0.0;
}

}  // namespace rotunda::soak
