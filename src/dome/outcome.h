// outcome.h - what a request to the dome service came to: done, or a
// failure of one kind, with its reason in words and the time it was found.
//
// The kinds are the dome's own; a front end names them in its protocol's
// terms (alpaca/alpaca_errors.h gives each its Alpaca error number).
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace rotunda::dome {

enum class Failure {
    None,
    // This dome cannot do it at all (no shutter control, a roll-off roof's
    // azimuth, a park without a park position, a member no front end
    // offers).
    NotImplemented,
    // A value outside the range the request takes.
    InvalidValue,
    // The dome is not connected.
    NotConnected,
    // Refused while the dome follows the telescope.
    InvalidWhileSlaved,
    // Not now: the driver is busy or held by its settings dialog, the
    // safety monitor says unsafe, the service stops.
    InvalidOperation,
    // The dome's state is not known: the status polls fail or have not
    // been good for a while (the message says why and since when).
    StateUnknown,
    // The last motion did not finish: it was given up (the message says
    // why, and what the stop found).
    MotionFailed,
    // The request is still in the driver, or still queued for it, when its
    // budget ran out: its outcome is not known yet.
    NotConfirmed,
    // Following the telescope ended on an error (the message says which,
    // and when); told once.
    SlavingEnded,
    // The driver (or the host) failed with the result code `driverResult`.
    DriverResult,
};

// The kind in words, "not connected", for a log line of a front end that
// has no name of its own for it.
const char* failureName(Failure kind);

// The outcome of one request: ok, or a failure with its message.
struct Outcome {
    using WallClock = std::chrono::system_clock;

    Failure kind = Failure::None;
    // DriverResult: the host result code.
    int driverResult = 0;
    std::string message;
    // When the failure was found.
    WallClock::time_point when{};

    bool ok() const { return kind == Failure::None; }
    static Outcome failure(Failure kind, std::string text);
    // A failed driver call: DriverResult with its result code.
    static Outcome driverFailure(int hostResult, std::string text);
};

// An outcome with a value, meaningful only when ok().
template <typename T>
struct Result : Outcome {
    T value{};

    Result() = default;
    Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    Result(Outcome failed) : Outcome(std::move(failed)) {}  // NOLINT
};

// What a host result code means, e.g. "a controller command or status poll
// failed" for 206.
std::string hostResultMeaning(int hostResult);
// The message of a failed driver call: "driver error 206: a controller
// command or status poll failed".
std::string hostResultMessage(int hostResult);

}  // namespace rotunda::dome
