// state_watch.h - the observatory's state as one snapshot, and its changes.
//
// StateWatch reads, every `period`, what the dome service's cache, the
// follower, the safety watch and the driver's gate say, and compares it
// with what it read before. A change makes a new snapshot with the next
// sequence number, wakes whoever waits for one (waitForChange), and is
// recorded in the event log when it is news of its own: a motion's start
// and end, the shutter's state, the link up or down, the dome's state lost
// and found again, the driver's settings dialog taken and given back. The
// follower and the safety watch record their changes in their own lines.
// Nothing here calls the driver or waits for it: every value comes from a
// cache, so a read of the watch costs a few short-held locks.
//
// A value the service cannot give is kept as its reason and since when
// there has been none (the first read that failed), never as the last
// value. A reason whose words change while its cause stays (the seconds
// since the last good poll) is no change: the snapshot gets the new words
// with the next change or heartbeat.
//
// The telescope: while following, as the follower last read it; while not,
// and when `readTelescope` is set, a thread of the watch reads the
// configured telescope every poll interval of the slaving settings, so
// that the operator sees where it looks before following begins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dome/dome_service.h"
#include "dome/event_log.h"
#include "dome/follower.h"
#include "dome/outcome.h"
#include "dome/safety_watch.h"
#include "dome/sources.h"
#include "host/driver_gate.h"

namespace rotunda::dome {

using WallTime = std::chrono::system_clock::time_point;

// A value, or why there is none and since when.
template <class T>
struct Known {
    std::optional<T> value;
    Failure kind = Failure::None;
    std::string error;
    WallTime since{};

    bool ok() const { return value.has_value(); }
    // The same value, or no value for the same cause since the same time.
    bool sameAs(const Known& o) const {
        if (value.has_value() != o.value.has_value()) return false;
        if (value) return *value == *o.value;
        return kind == o.kind && since == o.since;
    }
};

struct TimedText {
    std::string text;
    WallTime time{};
    bool operator==(const TimedText&) const = default;
};

struct TelescopeSeen {
    double azimuth = 0.0;
    double altitude = 0.0;
    bool operator==(const TelescopeSeen&) const = default;
};

struct SafetySeen {
    // "safe", "unsafe", "unreadable", "not read".
    std::string state;
    std::optional<WallTime> since;
    std::string reason;
    std::string action;  // what was done about it, "" for nothing
    bool operator==(const SafetySeen&) const = default;
};

struct DialogHeld {
    std::string holder;  // who holds the driver's settings dialog
    WallTime since{};
    bool operator==(const DialogHeld&) const = default;
};

struct ObservatorySnapshot {
    std::uint64_t seq = 0;  // grows by one per change
    WallTime time{};        // when it was read

    bool connected = false;
    Known<double> azimuth;
    Known<bool> slewing;
    Known<bool> atHome;
    Known<bool> atPark;
    bool shutterControl = false;  // without it there is no shutter state
    Known<ShutterState> shutter;
    DomeMotion motion;
    // The newest failure of the dome in the event log: a command, a
    // motion, the shutter or the link.
    std::optional<TimedText> lastError;

    bool telescopeConfigured = false;
    Known<TelescopeSeen> telescope;
    bool following = false;
    std::optional<double> followTarget;
    std::optional<double> tolerance;  // the slaving settings', when usable
    // Why the last follow ended, when it ended on an error.
    std::optional<TimedText> followEnded;

    // None: no safety monitor is watched.
    std::optional<SafetySeen> safety;
    // None: nobody holds the dialog.
    std::optional<DialogHeld> dialog;

    // Everything but the sequence number, the time and the words of a
    // lasting reason.
    bool sameState(const ObservatorySnapshot& o) const;
};

struct StateWatchConfig {
    std::chrono::milliseconds period{50};
    // Read the telescope while not following (see the header's comment).
    bool readTelescope = false;
    // Where the records of the changes go (the observatory's record, which
    // also writes the operator's line); empty: straight into the event log.
    std::function<void(EventRecord)> record;
};

class StateWatch {
public:
    // Every reference must outlive the watch; `follower`, `safety` may be
    // null (none). `slaving` gives the slaving settings, read again at
    // each telescope read.
    StateWatch(DomeService& service, host::DriverGate& gate, EventLog& events, const Follower* follower,
               const SafetyWatch* safety, std::function<SlavingSetup()> slaving,
               std::shared_ptr<const SourceMaker> sources, StateWatchConfig config = {});
    ~StateWatch();
    StateWatch(const StateWatch&) = delete;
    StateWatch& operator=(const StateWatch&) = delete;

    void start();
    // Ends the threads; a telescope read under way is waited for.
    void stop();
    // One look now (the tests step the watch so; the thread does it every
    // period).
    void look();

    ObservatorySnapshot snapshot() const;
    // Waits until the snapshot's sequence number is above `seq`, the
    // deadline passes or the watch stops; returns the sequence number then.
    std::uint64_t waitForChange(std::uint64_t seq, std::chrono::steady_clock::time_point deadline) const;

private:
    ObservatorySnapshot read(const ObservatorySnapshot& before);
    void recordChanges(const ObservatorySnapshot& was, const ObservatorySnapshot& now);
    void loop();
    void telescopeLoop();

    DomeService& service_;
    host::DriverGate& gate_;
    EventLog& events_;
    const Follower* follower_;
    const SafetyWatch* safety_;
    std::function<SlavingSetup()> slaving_;
    std::shared_ptr<const SourceMaker> sources_;
    StateWatchConfig config_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool looked_ = false;
    ObservatorySnapshot current_;
    // What the telescope thread read, under mutex_.
    bool scopeConfigured_ = false;
    Known<TelescopeSeen> scope_;
    std::optional<double> tolerance_;
    // When the last follow was seen ending, and why.
    bool wasFollowing_ = false;
    std::optional<TimedText> followEnded_;

    std::mutex lookMutex_;  // one look at a time
    std::thread thread_;
    std::thread telescopeThread_;
};

}  // namespace rotunda::dome
