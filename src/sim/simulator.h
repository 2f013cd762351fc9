// simulator.h - a simulated Rotunda II dome controller on a pseudo-terminal.
//
// The simulator opens a pty master, serves the controller's framed protocol on
// it from a thread of its own, and moves a dome model in real time: an encoder
// with its own count per revolution, the controller's position counter that
// wraps at the ticks-per-revolution setting, a home sensor, a two-leaf
// shutter, park position, parked charging and debounce time. Faults can be
// injected on the replies, at a rate or on a trigger, from one seed.
//
// Embedding: construct, start(), hand slavePath() to a serial port, stop() (or
// let the destructor stop it). No global state; every descriptor is closed by
// stop(); the thread is woken through a pipe, so stop() returns promptly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rotunda::sim {

// The kinds of fault the simulator can inject on a reply.
enum class FaultKind : std::uint8_t {
    Noise,         // bytes other than the start byte before the reply
    BadChecksum,   // the reply's checksum byte is wrong
    WrongCommand,  // a checksum-valid reply that carries another reply code
    BadLength,     // the length byte lies outside 2..14
    Truncated,     // the reply stops after its length byte or later, before its end
    Silence,       // no reply at all (the command still takes effect)
    Late,          // the reply leaves only after Options::lateMs
    HomeError,     // a homing stops half way with azimuth status 5 (homing replies only)
    HangUp,        // the port hangs up and comes back after Options::hangupMs
};
inline constexpr std::size_t kFaultKindCount = 9;

// Name used on the command line and in logs ("noise", "checksum", "command",
// "length", "short", "silence", "late", "home-error", "hangup").
std::string_view faultName(FaultKind kind);
// The kind of a name above; false when the name is unknown.
bool faultFromName(std::string_view name, FaultKind& kind);

// When a fault strikes. Both ways may be combined.
//  - Trigger: once `afterFrames` requests have been received (counted from the
//    moment the rule was set), the next `count` replies it applies to get it.
//    count 3 with afterFrames 0 means "the next three replies".
//  - Rate: every reply it applies to gets it with probability `rate` (0..1).
struct FaultRule {
    double rate = 0.0;
    std::uint64_t afterFrames = 0;
    std::uint32_t count = 0;

    bool active() const { return rate > 0.0 || count > 0; }
};

using FaultRules = std::array<FaultRule, kFaultKindCount>;

struct Options {
    // Controller.
    unsigned firmware = 5;             // version byte of the init reply
    unsigned ticksPerRev = 360;        // the controller's setting at power-up (1..65535)
    unsigned parkTicks = 0;            // stored park position at power-up
    unsigned debounceMs = 120;         // debounce time at power-up

    // Dome.
    unsigned encoderTicks = 1000;      // true encoder count of one revolution (1..65535)
    unsigned homeRaw = 0;              // raw encoder position of the home sensor
    unsigned startRaw = 0;             // raw encoder position at power-up
    double degreesPerSecond = 30.0;    // rotation speed, both directions
    double shutterSeconds = 3.0;       // travel time of one shutter leaf (upper or lower)

    // Line.
    bool pacing = true;                // bytes take their wire time in both directions
    unsigned baud = 19200;             // wire speed for pacing, 10 bits a byte (8N1)
    std::string link;                  // stable symlink to the slave side ("" for none)
    std::string logPath;               // frame log ("" for none)

    // A USB-serial adapter between the controller and the client. Its
    // latency timer holds the controller's bytes back: they go on to the
    // client at once when adapterLatencyMs have passed since the first
    // byte it holds, or when its buffer holds adapterBufferBytes. 0: no
    // adapter, every byte goes on as it leaves the wire. (The client's
    // bytes to the controller are not held, as on USB.)
    unsigned adapterLatencyMs = 0;     // 0..255; 16 is the usual default, 1 low latency
    unsigned adapterBufferBytes = 62;  // the payload of one 64-byte USB packet

    // Faults.
    std::uint32_t seed = 1;
    FaultRules faults{};
    unsigned noiseBytes = 3;           // bytes of noise before a reply
    unsigned lateMs = 6000;            // delay of a late reply
    // Every lateLongEvery-th late reply is late by lateLongMs instead (0:
    // none): late replies within and past a reader's timeout, mixed.
    unsigned lateLongMs = 0;
    unsigned lateLongEvery = 0;
    unsigned hangupMs = 1000;          // how long the port stays away after a hang-up
};

struct Stats {
    std::uint64_t framesIn = 0;        // well-formed requests received
    std::uint64_t framesOut = 0;       // replies queued for the line (faulty ones included)
    std::uint64_t repliesDone = 0;     // replies whose last byte has been written
    std::uint64_t bytesIn = 0;         // every byte read from the line
    std::uint64_t bytesOut = 0;        // every byte written to the line (noise included)
    std::uint64_t discardedBytes = 0;  // input bytes dropped while hunting for a frame
    std::uint64_t unanswered = 0;      // well-formed requests left without a reply on purpose
    std::uint64_t portsOpened = 0;     // ptys opened (1 + hang-ups recovered)
    std::array<std::uint64_t, kFaultKindCount> faults{};

    std::uint64_t fault(FaultKind kind) const { return faults[static_cast<std::size_t>(kind)]; }
};

// What the status reply's azimuth byte says (see src/sim/README.md).
enum class AzStatus : std::uint8_t {
    Idle = 1,        // at rest after power-up, a goto or an abort
    Turning = 2,     // a goto is turning the dome
    Homing = 3,      // a homing is turning the dome
    AtHome = 4,      // at rest on the home sensor after a homing
    HomeFailed = 5,  // the last homing failed
};

// What the status reply's shutter byte says.
enum class ShStatus : std::uint8_t {
    Closed = 0,
    Opening = 1,
    Open = 2,        // fully open or upper leaf open
    Closing = 3,
    Stopped = 4,     // stopped between the end positions
};

// A snapshot of the controller and dome, for tests and front ends.
struct State {
    unsigned encoderTicks = 0;
    unsigned rawPosition = 0;      // encoder position, 0..encoderTicks-1
    unsigned counter = 0;          // controller position counter, 0..ticksPerRev-1
    unsigned ticksPerRev = 0;      // controller setting
    unsigned homeTicks = 0;        // last measured ticks between leaving and reaching the sensor
    long long sinceSensor = 0;     // net encoder ticks since the dome was last on the sensor
    AzStatus az = AzStatus::Idle;
    ShStatus sh = ShStatus::Closed;
    bool rotating = false;
    double upperLeaf = 0.0;        // 0 closed .. 1 open
    double lowerLeaf = 0.0;
    unsigned parkTicks = 0;
    bool parkFlag = false;         // the flag of the last set-park command
    bool parked = false;           // at rest with the counter on the park position
    bool parkedCharging = false;   // parked charging switched on
    bool charging = false;         // parked and parked charging on
    unsigned debounceMs = 0;
    bool syncArmed = false;        // sync mode waits for its set-park command
    unsigned homeDistance = 0;     // ticks to home carried by the last sync
    unsigned firmware = 0;
    bool portUp = false;           // false while a hang-up keeps the port away
    std::string slavePath;         // current pts name
};

class Simulator {
public:
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pty (and the link and log when asked for), starts the thread and
    // returns once the thread serves the port. False with a message in `error`
    // when the options are invalid or the pty, link or log cannot be made.
    bool start(std::string* error = nullptr);
    // Stops the thread, closes every descriptor and removes the link. Idempotent.
    void stop();
    bool running() const;

    // The --link path when one was given, else the pts name of the slave side.
    std::string slavePath() const;

    Stats stats() const;
    State state() const;

    // Replaces the fault rules at run time; triggers count from this call.
    void setFaults(const FaultRules& rules);
    void setFault(FaultKind kind, const FaultRule& rule);

    const Options& options() const { return options_; }

private:
    struct Impl;
    Options options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rotunda::sim
