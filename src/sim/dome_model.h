// dome_model.h - the controller's dome: encoder, position counter, home
// sensor, shutter leaves, park and settings, advanced to a given time.
//
// The model is lazy and exact: motions are stored as a start time and a tick
// rate, and advance(now) moves the dome by the whole ticks due since then,
// stopping precisely at a goto's target or at the home sensor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sim/simulator.h"

namespace rotunda::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class DomeModel {
public:
    DomeModel(const Options& options, TimePoint now);

    // Moves the dome and the shutter up to `now` (never backwards).
    void advance(TimePoint now);
    // When the next change of state happens by itself (end of a motion, a
    // shutter arriving or settling); nothing when the dome is at rest.
    std::optional<TimePoint> nextEvent() const;

    // Commands; each advances to `now` first.
    void abortAzimuth(TimePoint now);
    void findHome(TimePoint now, bool failHalfWay);
    void gotoCounter(TimePoint now, unsigned direction, unsigned target);
    void shutter(TimePoint now, std::uint8_t subCode);
    void syncMode();
    void setTicksPerRev(TimePoint now, unsigned ticks);
    void setPark(TimePoint now, std::uint8_t flag, unsigned ticks);
    void setDebounce(unsigned units);
    void setParkedCharging(bool on, unsigned ticks);

    AzStatus azStatus() const { return az_; }
    ShStatus shStatus(TimePoint now) const;
    unsigned counter() const { return counter_; }
    unsigned homeTicks() const { return homeTicks_; }
    unsigned firmware() const { return firmware_; }

    // Fills the model's part of a snapshot (after advance).
    void fill(State& state, TimePoint now) const;

private:
    enum class Motion { None, Goto, Home };
    enum class Leaf { None, Upper, Lower };

    void step(long long ticks, int dir);
    void finishMotion();
    void retarget();
    double tickRate() const;
    TimePoint motionEnd() const;
    void advanceShutter(TimePoint now);
    Leaf movingLeaf(int& dir) const;
    bool parked() const;

    // Geometry and speed.
    unsigned encoderTicks_;
    unsigned homeRaw_;
    double degreesPerSecond_;
    double leafSeconds_;
    unsigned firmware_;

    // Dome position.
    unsigned raw_;
    unsigned counter_ = 0;
    unsigned ticksPerRev_;
    long long sinceSensor_ = 0;
    long long lastArrival_ = 0;
    unsigned homeTicks_ = 0;
    AzStatus az_ = AzStatus::Idle;

    // Azimuth motion in progress.
    Motion motion_ = Motion::None;
    int motionDir_ = 1;
    long long motionTotal_ = 0;
    long long motionDone_ = 0;
    unsigned motionTarget_ = 0;   // counter value a goto turns to
    bool motionFails_ = false;
    TimePoint motionStart_{};

    // Shutter: leaf positions 0 (closed) .. 1 (open) and the targets.
    double upper_ = 0.0, lower_ = 0.0;
    double upperTarget_ = 0.0, lowerTarget_ = 0.0;
    bool shutterOpening_ = false;  // the last command aimed at an open position
    bool shutterStopped_ = false;  // aborted between the end positions
    bool shutterArrived_ = true;
    TimePoint shutterLast_{};
    TimePoint shutterSettled_{};   // arrival + debounce time

    // Settings.
    unsigned parkTicks_;
    bool parkFlag_ = false;
    bool parkedCharging_ = false;
    unsigned debounceMs_;
    bool syncArmed_ = false;
    unsigned homeDistance_ = 0;
};

}  // namespace rotunda::sim
