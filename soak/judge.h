// judge.h - what the simulator's record says about one driver call.
//
// A call is judged from the exchanges the simulator logged while it ran:
//
//   * An exchange is clean when its reply went out whole and undamaged, in
//     time for the driver's read. Noise before a reply and a reply that is
//     late but within the read timeout are not faults to a reader that
//     hunts for the start byte; every other fault the simulator makes
//     (checksum, reply code, length byte, a cut-off reply, silence, a
//     hang-up, a reply past the timeout) is one the frame format or the
//     timeout detects.
//   * A call that reports success rests on certain exchanges: a status poll
//     on the status attempt it ended on (earlier attempts may fail, that is
//     what the retries are for); a command on its one exchange; a sync on
//     both of its exchanges; a link on the init, the two settings pushes and
//     the final status attempt. A success whose deciding exchange is missing
//     or was not clean is a false success.
//   * Some calls report success by design whatever their exchanges did
//     (abort, unpark, terminating the link); they are counted, not judged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_log.h"
#include "protocol/frame.h"

namespace rotunda::soak {

enum class CallKind : std::uint8_t {
    Link,             // establishLink
    Unlink,           // terminateLink
    GetAzEl,
    IsGotoComplete,
    IsOpenComplete,
    IsCloseComplete,
    IsParkComplete,
    IsFindHomeComplete,
    IsUnparkComplete,
    Goto,
    Park,
    Open,
    Close,
    FindHome,
    Sync,
    Abort,
    Unpark,
};
inline constexpr std::size_t kCallKindCount = 17;
const char* callName(CallKind kind);

// Calls whose one exchange is a status poll.
bool isStatusPoll(CallKind kind);

// Request codes.
inline constexpr std::uint8_t kAbort = protocol::code(protocol::Command::AbortAzimuth),
                              kHome = protocol::code(protocol::Command::FindHome),
                              kGoto = protocol::code(protocol::Command::Goto),
                              kShutter = protocol::code(protocol::Command::Shutter),
                              kStatus = protocol::code(protocol::Command::Status),
                              kSyncMode = protocol::code(protocol::Command::SyncMode),
                              kTicks = protocol::code(protocol::Command::SetTicksPerRev),
                              kInit = protocol::code(protocol::Command::Init),
                              kSetPark = protocol::code(protocol::Command::SetPark),
                              kDebounce = protocol::code(protocol::Command::SetDebounce),
                              kCharging = protocol::code(protocol::Command::SetParkedCharging);

struct JudgeConfig {
    unsigned readTimeoutMs = 5000;  // the driver's fixed reply timeout
};

// Whether a reply's bytes are a well-formed frame: start byte, a length of
// 2..14 that matches the bytes, and bytes 1..end summing to 0 mod 256.
bool frameHolds(const std::vector<std::uint8_t>& frame);

// Why an exchange is not clean, or nullopt when it is.
std::optional<std::string> exchangeFault(const Exchange& ex, const JudgeConfig& config);

struct CallRecord {
    CallKind kind = CallKind::GetAzEl;
    int result = 0;
    std::vector<Exchange> exchanges;
    // When known: for each exchange, the bytes the driver's reader took in
    // after writing its request (hunted bytes, then the frame it parsed).
    std::vector<std::vector<std::uint8_t>> consumed;
    double elapsedMs = 0.0;
};

struct Verdict {
    bool judged = false;          // the call claims success on its exchanges
    bool faultMet = false;        // some exchange of the call was not clean (or a deciding one is missing)
    bool falseSuccess = false;    // returned 0 although a deciding exchange was missing or not clean
    bool everyAttemptFaulted = false;  // returned 0 although no attempt at all was clean
    bool unexplainedFailure = false;   // failed although every exchange it made was clean
    bool foreignFrame = false;    // returned 0 on a frame that is not the reply to its own request
    std::string why;              // for a false success or an unexplained failure
};

Verdict judge(const CallRecord& call, const JudgeConfig& config);

// The frame a reader that took in exactly `bytes` parsed: after the hunted
// bytes, a start byte, a length of 2..14 and that many bytes ending the
// input; empty otherwise.
std::vector<std::uint8_t> acceptedFrame(const std::vector<std::uint8_t>& bytes);

// The last status exchange of a call, if any.
const Exchange* lastStatus(const CallRecord& call);

// The longest the call may take by the timeouts: for each exchange logged,
// its wire time and, when the reader had to wait, one read timeout (plus a
// late reply's delay); `afterLeftovers` tells that the exchange before this
// call's first one left bytes in the line, which can cost this call one more
// read timeout. `wireMsPerByte` is 0 without pacing.
double boundMs(const CallRecord& call, const JudgeConfig& config, double wireMsPerByte, bool afterLeftovers);

// What a driver that uses the replies it reads must answer. The soak keeps
// the driver's azimuth offset the way the driver's results say it changed
// (a successful sync sets it, a successful homing clears it) and checks the
// answers of successful status polls against the reply they rested on.
struct AnswerModel {
    int ticksPerRev = 360;
    double homeAz = 0.0;
    double syncOffset = 0.0;
    double parkAz = 0.0;  // where a park goes
};

struct CallOutputs {
    double azimuth = 0.0;
    double elevation = 0.0;
    bool complete = false;
    double argument = 0.0;  // the azimuth given to a goto or sync
};

// Nullopt when the answer fits the reply, else what is wrong.
std::optional<std::string> checkAnswer(const CallRecord& call, const CallOutputs& out, const AnswerModel& model);
// Updates the model after a call.
void updateModel(const CallRecord& call, const CallOutputs& out, AnswerModel& model);

double normaliseDegrees(double degrees);

// ---- The served state against the controller's record ----------------
//
// A front end (the dome service) serves the dome's state from its own
// reads. It may lag the controller by a bound (its stale time and a poll);
// a served value is a *false state* when the controller's record within
// that bound before it says otherwise. The record says what the controller
// was doing in two ways: the status replies it sent whole (its state when
// it answered), and the commands it took in (a goto or homing it took
// turns the dome, an open or close moves the shutter), taken or not
// answered alike: the controller acts on a request before it answers.

// What the record says at one moment (simulator seconds): the values each
// member may truthfully have then (empty: it says nothing of that member).
struct TruthPoint {
    double time = 0.0;
    std::vector<bool> slewing;
    std::vector<int> shutter;       // Alpaca's numbers: 0 open, 1 closed, 2 opening, 3 closing, 4 error
    std::optional<double> azimuth;  // in the driver's degrees
};

// What one exchange of the record says; nullopt when it says nothing
// (another command, a damaged status reply). `model` converts positions
// into the driver's azimuth as it stood for that exchange.
std::optional<TruthPoint> truthOf(const Exchange& ex, const AnswerModel& model);

// What a front end served at one moment (simulator seconds); a member it
// answered with an error is absent.
struct ServedSample {
    double time = 0.0;
    std::optional<bool> slewing;
    std::optional<int> shutter;
    std::optional<double> azimuth;
};

struct StateVerdict {
    std::uint64_t judged = 0;    // served values held against the record
    std::uint64_t unjudged = 0;  // served values the record says nothing of within the bound
    std::uint64_t falseStates = 0;
    std::vector<std::string> examples;  // the first false states, in words
};

// Holds every served value against the record points from `boundS` before
// it to `skewS` after it (the two clocks are read one after the other). An
// azimuth is admitted within one tick (of `ticksPerRev`) and its rounding.
StateVerdict judgeServed(const std::vector<ServedSample>& served, const std::vector<TruthPoint>& truth, double boundS,
                         double skewS, int ticksPerRev);

}  // namespace rotunda::soak
