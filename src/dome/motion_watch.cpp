// motion_watch.cpp - a motion's completion tests, its give-up and its stop.
#include "dome/motion_watch.h"

namespace rotunda::dome {

// With a limit of 0, tooMany() would be true before any test had failed; raised to 1, the first
// failure gives the motion up.
MotionWatch::MotionWatch(GiveUpRule rule) : rule_(rule) {
    if (rule_.failedTests < 1) rule_.failedTests = 1;
}

void MotionWatch::begin() { failures_ = 0; }

void MotionWatch::passed() { failures_ = 0; }

bool MotionWatch::failed(Clock::time_point began, Clock::time_point now) {
    // Only the first failure of a run sets the start time, so later ones measure from it. With the
    // default rule the third failure gives up, or an earlier one ending 5 s or more after the
    // first began.
    if (failures_++ == 0) failingSince_ = began;
    return tooMany() || failing(now) >= rule_.failingFor;
}

MotionWatch::Clock::duration MotionWatch::failing(Clock::time_point now) const {
    if (failures_ == 0) return Clock::duration::zero();
    return now - failingSince_;
}

StopSeen MotionWatch::stopAndLook(DomeDriverInterface& driver, const StopPlan& plan, const DriverCall& given) const {
    // Calling an empty std::function throws, so a direct call stands in; it leaves the failure
    // text empty.
    const DriverCall call = given ? given : [](const char*, const std::function<int()>& c, std::string*) { return c(); };
    StopSeen seen;
    seen.abort = call("dapiAbort", [&] { return driver.dapiAbort(); }, &seen.abortFailure);
    const auto aborted = Clock::now();
    bool sentAgain = false;
    int looks = 0;
    for (;;) {
        bool atRest = false;
        bool open = false;
        std::string failure;
        int rc = 0;
        if (plan.what == Moving::Shutter) {
            bool closed = false;
            rc = call("dapiIsOpenComplete", [&] { return driver.dapiIsOpenComplete(&open); }, &failure);
            // Asked only if the first query succeeded, so that rc keeps the first failure.
            if (rc == 0) rc = call("dapiIsCloseComplete", [&] { return driver.dapiIsCloseComplete(&closed); }, &failure);
            atRest = open || closed;
        } else {
            rc = call("dapiIsGotoComplete", [&] { return driver.dapiIsGotoComplete(&atRest); }, &failure);
            if (rc == 0 || plan.readAlways) {
                double azimuth = 0.0;
                double elevation = 0.0;
                // A failure text from an earlier look must not stay beside a later good read.
                seen.readFailure.clear();
                seen.read = call("dapiGetAzEl", [&] { return driver.dapiGetAzEl(&azimuth, &elevation); },
                                 &seen.readFailure);
                seen.azimuth = seen.read == 0 ? azimuth : std::numeric_limits<double>::quiet_NaN();
            }
        }
        seen.test = rc;
        seen.testFailure = failure;
        if (rc == 0) {
            seen.gotThrough = true;
            seen.failedInARow = 0;
            seen.atRest = atRest;
            seen.shutterOpen = open;
            if (plan.abortAgain && !sentAgain) {
                call("dapiAbort", [&] { return driver.dapiAbort(); }, nullptr);
                sentAgain = true;
                // Goes straight to a fresh look, skipping the pause and the look count: with looks
                // = 1, a test that succeeds first time is followed by a second one. sentAgain
                // limits this to once.
                continue;
            }
            // At rest, the stop is seen. Between its end positions the
            // driver cannot tell a stopped shutter from a moving one: no use
            // looking again.
            if (atRest || plan.what == Moving::Shutter) break;
        } else {
            ++seen.failedInARow;
        }
        // The limits are checked after a look, so at least one is made, and a slow driver call can
        // run past failingFor. The pause comes only when another look follows.
        if (seen.failedInARow >= rule_.failedTests || Clock::now() - aborted >= rule_.failingFor ||
            ++looks >= plan.looks)
            break;
        if (plan.pause) plan.pause();
    }
    return seen;
}

}  // namespace rotunda::dome
