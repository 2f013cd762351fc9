// motion_watch.h - the one give-up policy of a motion, for every front end
// that moves the dome (the dome service's poller, domectl's motions).
//
// A failed completion test is taken as a passing fault: the motion is
// watched on and goes on once a test gets through. After `failedTests`
// failed tests in a row, or once they have failed for `failingFor` (from
// the start of the first failed one), the motion is given up: the abort
// goes out, the dome (or the shutter) is looked at, and what was seen is
// reported (stopAndLook), for the caller to tell in its own words.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "plugin/host_interfaces.h"

namespace rotunda::dome {

struct GiveUpRule {
    int failedTests = 3;
    std::chrono::milliseconds failingFor{5000};
};

// What moves: the dome's rotation, or the shutter.
enum class Moving { Dome, Shutter };

// How a stop looks at what it stopped.
struct StopPlan {
    Moving what = Moving::Dome;
    // Looks after the abort, at the most; the rule bounds them too: they end
    // after `failedTests` failed looks in a row, or `failingFor` after the
    // abort.
    int looks = 1;
    // The abort goes again after the first look that got through: a failed
    // test may have left the port closed, and the driver reports every
    // abort as done.
    bool abortAgain = false;
    // The dome's azimuth is read after a failed test too (else only after
    // one that got through).
    bool readAlways = false;
    // Between two looks; empty: none.
    std::function<void()> pause;
};

// What a stop saw.
struct StopSeen {
    // The (first) abort's result, and its failure in words.
    int abort = 0;
    std::string abortFailure;
    // Some look after the abort got through.
    bool gotThrough = false;
    // The looks that failed at the end, in a row.
    int failedInARow = 0;
    // The last look's completion test: its result, and its failure.
    int test = 0;
    std::string testFailure;
    // The last look that got through found the dome (the shutter) at rest;
    // the shutter at rest is open or closed.
    bool atRest = false;
    bool shutterOpen = false;
    // The last azimuth read (Dome): its result, its failure, and the
    // azimuth (NaN when it failed or was not read).
    int read = 0;
    std::string readFailure;
    double azimuth = std::numeric_limits<double>::quiet_NaN();
};

// A driver call as the caller makes it: named by its step; on failure
// `failure` (when given) gets the failure in words.
using DriverCall = std::function<int(const char* step, const std::function<int()>& call, std::string* failure)>;

// One motion's completion tests against the rule.
class MotionWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit MotionWatch(GiveUpRule rule = {});

    // A motion starts (or is watched afresh): no test has failed.
    void begin();
    // A completion test got through.
    void passed();
    // A completion test that began at `began` failed: true when the motion
    // is now to be given up.
    bool failed(Clock::time_point began, Clock::time_point now = Clock::now());
    // The failed tests in a row.
    int failures() const { return failures_; }
    // How long the tests have failed: from the start of the first failed
    // one in a row; zero while none has.
    Clock::duration failing(Clock::time_point now = Clock::now()) const;
    // Whether the count of failed tests gives it up (else the time does).
    bool tooMany() const { return failures_ >= rule_.failedTests; }
    const GiveUpRule& rule() const { return rule_; }

    // Sends the abort to `driver` and looks as `plan` says, each driver call
    // made through `call` (empty: directly).
    StopSeen stopAndLook(DomeDriverInterface& driver, const StopPlan& plan, const DriverCall& call = {}) const;

private:
    GiveUpRule rule_;
    int failures_ = 0;
    Clock::time_point failingSince_{};
};

}  // namespace rotunda::dome
