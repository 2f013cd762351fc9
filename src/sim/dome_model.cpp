// dome_model.cpp - encoder, counter, home sensor, shutter and settings in time.
#include "sim/dome_model.h"

#include "protocol/frame.h"

#include <algorithm>
#include <cmath>

namespace rotunda::sim {
namespace {

using protocol::ShutterCode;

// Remainder in 0..modulus-1 for negative values too, where % alone would keep the sign:
// floorMod(-20, 360) is 340. The modulus must be positive.
long long floorMod(long long value, long long modulus) {
    long long r = value % modulus;
    return r < 0 ? r + modulus : r;
}

// Rounds up, so that a computed end is not earlier than the exact one. The negated test also turns
// NaN into 0.
std::chrono::nanoseconds secondsToNs(double seconds) {
    if (!(seconds > 0.0)) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<long long>(std::ceil(seconds * 1e9)));
}

}  // namespace

// The dome starts with both leaves closed and settled and the counter at 0, wherever startRaw
// lies. encoderTicks and ticksPerRev serve as moduli and degreesPerSecond sets a divisor, so none
// of them may be 0.
DomeModel::DomeModel(const Options& o, TimePoint now)
    : encoderTicks_(o.encoderTicks),
      homeRaw_(o.homeRaw),
      degreesPerSecond_(o.degreesPerSecond),
      leafSeconds_(o.shutterSeconds),
      firmware_(o.firmware),
      raw_(o.startRaw),
      ticksPerRev_(o.ticksPerRev),
      shutterLast_(now),
      shutterSettled_(now),
      parkTicks_(o.parkTicks),
      debounceMs_(o.debounceMs) {}

// Encoder ticks per second: 6 degrees per second with 720 ticks gives 12.
double DomeModel::tickRate() const { return degreesPerSecond_ * encoderTicks_ / 360.0; }

// Computed afresh from motionTotal_, so a retarget() under way moves the end without touching the
// start time.
TimePoint DomeModel::motionEnd() const {
    return motionStart_ + secondsToNs(static_cast<double>(motionTotal_) / tickRate());
}

// Moves the dome `ticks` encoder ticks in direction `dir` (+1 or -1). The
// counter follows tick for tick and wraps at the ticks-per-revolution setting;
// every time the encoder reaches the sensor position the net count since the
// sensor is kept as the last arrival and starts again from 0.
void DomeModel::step(long long ticks, int dir) {
    const long long e = encoderTicks_;
    while (ticks > 0) {
        // Ticks left to the sensor in the direction of travel: with the sensor at 10, the encoder
        // at 350 of 360 and dir +1, floorMod(-340, 360) gives 20.
        long long toSensor = dir > 0 ? floorMod(static_cast<long long>(homeRaw_) - raw_, e)
                                     : floorMod(static_cast<long long>(raw_) - homeRaw_, e);
        // When standing on the sensor the next arrival is a full turn away. A distance of 0 would
        // make n 0 and the loop would not end.
        if (toSensor == 0) toSensor = e;
        const long long n = std::min(ticks, toSensor);
        raw_ = static_cast<unsigned>(floorMod(raw_ + dir * n, e));
        // The counter wraps at the setting, not at the encoder's ticks, so the two drift apart
        // when these differ.
        counter_ = static_cast<unsigned>(floorMod(static_cast<long long>(counter_) + dir * n, ticksPerRev_));
        sinceSensor_ += dir * n;
        if (n == toSensor) {
            lastArrival_ = sinceSensor_;
            sinceSensor_ = 0;
        }
        ticks -= n;
    }
}

void DomeModel::finishMotion() {
    if (motion_ == Motion::Goto) {
        az_ = AzStatus::Idle;
    } else if (motion_ == Motion::Home) {
        if (motionFails_) {
            az_ = AzStatus::HomeFailed;
        } else {
            // The net count is reduced to 16 bits. With 720 encoder ticks, homing from 10 ticks
            // past the sensor adds 710 to the 10 already counted and gives 720; a net count of -5
            // would read 65531.
            homeTicks_ = static_cast<unsigned>(floorMod(lastArrival_, 65536));
            counter_ = 0;
            az_ = AzStatus::AtHome;
        }
    }
    motion_ = Motion::None;
}

// A goto turns until the counter meets its target: when the counter is
// re-zeroed or wraps at a new setting under way, the rest of the way changes.
void DomeModel::retarget() {
    // Homing ends at an encoder position, so changes to the counter do not affect it.
    if (motion_ != Motion::Goto) return;
    const long long n = ticksPerRev_;
    const long long t = motionTarget_ % ticksPerRev_;
    const long long c = counter_;
    const long long rest = motionDir_ > 0 ? floorMod(t - c, n) : floorMod(c - t, n);
    // The ticks already done stay in the total because advance() measures from the original start.
    // A goto 100 ticks under way whose counter is re-zeroed, with target 300, gets a total of 400.
    motionTotal_ = motionDone_ + rest;
    if (rest == 0) finishMotion();
}

// The ticks due are worked out from the start of the motion, not from the previous call, so
// frequent calls lose no fractions of a tick.
void DomeModel::advance(TimePoint now) {
    if (motion_ != Motion::None) {
        long long due = motionTotal_;
        if (now < motionEnd()) {
            const double elapsed = std::chrono::duration<double>(now - motionStart_).count();
            // The lower bound keeps the dome from stepping back when the time is earlier than in
            // the last call or a product rounds down.
            due = std::clamp(static_cast<long long>(std::floor(elapsed * tickRate())), motionDone_, motionTotal_);
        }
        step(due - motionDone_, motionDir_);
        motionDone_ = due;
        if (motionDone_ >= motionTotal_) finishMotion();
    }
    advanceShutter(now);
}

std::optional<TimePoint> DomeModel::nextEvent() const {
    std::optional<TimePoint> next;
    if (motion_ != Motion::None) next = motionEnd();
    if (!shutterStopped_) {
        TimePoint t;
        bool pending = true;
        if (!shutterArrived_) {
            // The leaves move one after the other, so their distances add up: opening both from
            // closed at 5 seconds a leaf takes 10 seconds.
            const double left = (std::fabs(upperTarget_ - upper_) + std::fabs(lowerTarget_ - lower_)) * leafSeconds_;
            // The event is the settling, not the arrival, because shStatus() reports the motion
            // until the debounce time has passed.
            t = shutterLast_ + secondsToNs(left) + std::chrono::milliseconds(debounceMs_);
        } else if (shutterSettled_ > shutterLast_) {
            t = shutterSettled_;
        } else {
            pending = false;
        }
        if (pending && (!next || t < *next)) next = t;
    }
    return next;
}

void DomeModel::abortAzimuth(TimePoint now) {
    // Ticks due before the abort must still be counted, and a homing that has ended by now must
    // still zero the counter.
    advance(now);
    motion_ = Motion::None;
    az_ = AzStatus::Idle;
}

void DomeModel::findHome(TimePoint now, bool failHalfWay) {
    advance(now);
    // Homing always turns forward, even when the sensor is nearer the other way.
    const long long toSensor = floorMod(static_cast<long long>(homeRaw_) - raw_, encoderTicks_);
    motion_ = Motion::Home;
    motionDir_ = 1;
    // Integer halving: 7 ticks fail after 3, and a distance of 1 fails at once.
    motionTotal_ = failHalfWay ? toSensor / 2 : toSensor;
    motionDone_ = 0;
    motionFails_ = failHalfWay;
    motionStart_ = now;
    if (motionTotal_ == 0) {
        // Already on the sensor (or failing at once): nothing to turn.
        lastArrival_ = sinceSensor_;
        finishMotion();
    } else {
        az_ = AzStatus::Homing;
    }
}

// Direction 1 counts up and 2 counts down. With 360 ticks and the counter at 350, target 10 is 20
// ticks away in direction 1 and 340 in direction 2. A target equal to the counter finishes at once
// instead of making a full turn.
void DomeModel::gotoCounter(TimePoint now, unsigned direction, unsigned target) {
    advance(now);
    if (direction != 1 && direction != 2) return;  // not a direction: ignored
    const long long n = ticksPerRev_;
    const long long t = target % ticksPerRev_;
    const long long c = counter_;
    const long long distance = direction == 1 ? floorMod(t - c, n) : floorMod(c - t, n);
    motion_ = Motion::Goto;
    // Kept unreduced, so that retarget() can reduce it again by a changed setting.
    motionTarget_ = target;
    motionDir_ = direction == 1 ? 1 : -1;
    motionTotal_ = distance;
    motionDone_ = 0;
    motionFails_ = false;
    motionStart_ = now;
    if (distance == 0) {
        finishMotion();
    } else {
        az_ = AzStatus::Turning;
    }
}

// The leaf that moves next toward the targets: the lower leaf closes first,
// then the upper leaf moves, then the lower leaf opens.
DomeModel::Leaf DomeModel::movingLeaf(int& dir) const {
    // The exact comparisons work because advanceShutter() assigns the target itself on arrival.
    // dir is left unwritten when no leaf has to move.
    if (lower_ > lowerTarget_) { dir = -1; return Leaf::Lower; }
    if (upper_ != upperTarget_) { dir = upper_ < upperTarget_ ? 1 : -1; return Leaf::Upper; }
    if (lower_ < lowerTarget_) { dir = 1; return Leaf::Lower; }
    return Leaf::None;
}

void DomeModel::advanceShutter(TimePoint now) {
    if (now <= shutterLast_) return;
    if (shutterArrived_ || shutterStopped_) {
        shutterLast_ = now;
        return;
    }
    TimePoint t = shutterLast_;
    // Time left over from one leaf goes to the next. After 7 seconds at 5 a leaf, opening from
    // closed leaves the upper leaf at 1 and the lower at 0.4.
    for (;;) {
        int dir = 0;
        const Leaf leaf = movingLeaf(dir);
        if (leaf == Leaf::None) {
            shutterArrived_ = true;
            // Settling counts from the arrival time t, not from now, so a late call does not
            // lengthen it.
            shutterSettled_ = t + std::chrono::milliseconds(debounceMs_);
            break;
        }
        double& pos = leaf == Leaf::Upper ? upper_ : lower_;
        const double target = leaf == Leaf::Upper ? upperTarget_ : lowerTarget_;
        const auto need = secondsToNs(std::fabs(target - pos) * leafSeconds_);
        if (now - t >= need) {
            pos = target;
            t += need;
        } else {
            const double moved = std::chrono::duration<double>(now - t).count() / leafSeconds_;
            pos = std::clamp(pos + dir * moved, 0.0, 1.0);
            break;
        }
    }
    shutterLast_ = now;
}

void DomeModel::shutter(TimePoint now, std::uint8_t subCode) {
    advance(now);
    switch (static_cast<ShutterCode>(subCode)) {
        case ShutterCode::Open:
            upperTarget_ = 1.0;
            lowerTarget_ = 1.0;
            shutterOpening_ = true;
            break;
        case ShutterCode::OpenUpperOnly:
            upperTarget_ = 1.0;
            lowerTarget_ = 0.0;
            shutterOpening_ = true;
            break;
        case ShutterCode::Close:
            upperTarget_ = 0.0;
            lowerTarget_ = 0.0;
            shutterOpening_ = false;
            break;
        case ShutterCode::Abort:
            // With the targets pulled to the present positions no travel is left. The return skips
            // the lines below, which would start a new motion.
            upperTarget_ = upper_;
            lowerTarget_ = lower_;
            shutterStopped_ = true;
            shutterArrived_ = true;
            return;
        case ShutterCode::Exit:
        default:
            // The driver leaves; the shutter finishes what it was doing.
            return;
    }
    shutterStopped_ = false;
    shutterArrived_ = false;
    shutterLast_ = now;
    // A leaf already at its target arrives at once; settle from now.
    int dir = 0;
    // Closing a closed shutter therefore still reports Closing until the debounce time is over.
    if (movingLeaf(dir) == Leaf::None) {
        shutterArrived_ = true;
        shutterSettled_ = now + std::chrono::milliseconds(debounceMs_);
    }
}

ShStatus DomeModel::shStatus(TimePoint now) const {
    // After an abort the leaf positions decide: an upper leaf fully open with the lower one at
    // either end counts as Open.
    if (shutterStopped_) {
        if (upper_ == 0.0 && lower_ == 0.0) return ShStatus::Closed;
        if (upper_ == 1.0 && (lower_ == 0.0 || lower_ == 1.0)) return ShStatus::Open;
        return ShStatus::Stopped;
    }
    if (!shutterArrived_ || now < shutterSettled_) {
        return shutterOpening_ ? ShStatus::Opening : ShStatus::Closing;
    }
    return shutterOpening_ ? ShStatus::Open : ShStatus::Closed;
}

// Arms the next setPark() alone, which then syncs instead of storing a park position.
void DomeModel::syncMode() { syncArmed_ = true; }

void DomeModel::setTicksPerRev(TimePoint now, unsigned ticks) {
    if (ticks == 0) return;
    advance(now);  // a counter cannot wrap at 0: the setting is kept
    ticksPerRev_ = ticks;
    // Brings the counter into the new range before retarget() uses it: 500 becomes 140 at a
    // setting of 360.
    counter_ %= ticksPerRev_;
    retarget();
}

void DomeModel::setPark(TimePoint now, std::uint8_t flag, unsigned ticks) {
    advance(now);
    parkFlag_ = flag != 0;
    if (syncArmed_) {
        // Sync: the present position becomes counter 0; the ticks are the
        // distance from here forward to home.
        counter_ = 0;
        homeDistance_ = ticks;
        syncArmed_ = false;
        // A running goto has to measure its remaining way from the new zero.
        retarget();
    } else {
        parkTicks_ = ticks;
    }
}

// One unit is 10 ms, so 5 gives 50. A settling time already fixed by an arrival does not change.
void DomeModel::setDebounce(unsigned units) { debounceMs_ = units * 10; }

void DomeModel::setParkedCharging(bool on, unsigned ticks) {
    parkedCharging_ = on;
    parkTicks_ = ticks;
}

// Judged by the counter alone, however the dome got there; passing the park position in motion
// does not count.
bool DomeModel::parked() const {
    return motion_ == Motion::None && counter_ == parkTicks_ % ticksPerRev_;
}

// Moves nothing itself: without an advance() to the same time the positions would be older than
// the shutter status.
void DomeModel::fill(State& s, TimePoint now) const {
    s.encoderTicks = encoderTicks_;
    s.rawPosition = raw_;
    s.counter = counter_;
    s.ticksPerRev = ticksPerRev_;
    s.homeTicks = homeTicks_;
    s.sinceSensor = sinceSensor_;
    s.az = az_;
    s.sh = shStatus(now);
    s.rotating = motion_ != Motion::None;
    s.upperLeaf = upper_;
    s.lowerLeaf = lower_;
    s.parkTicks = parkTicks_;
    s.parkFlag = parkFlag_;
    s.parked = parked();
    s.parkedCharging = parkedCharging_;
    s.charging = parkedCharging_ && parked();
    s.debounceMs = debounceMs_;
    s.syncArmed = syncArmed_;
    s.homeDistance = homeDistance_;
    s.firmware = firmware_;
}

}  // namespace rotunda::sim
