// setup_progress.cpp - a calibration's step and the dome's position, from its frames.
#include "setup_progress.h"

#include <cmath>
#include <cstdio>

namespace rotunda::setup {

namespace {

// take() looks for this exact count to arm the sequence. A home command sent while Starting is
// ignored until the count has gone out.
constexpr unsigned kCalibrationCount = 32767;  // the count sent before measuring
constexpr unsigned kMoveTarget = 10;           // the move's tick position
constexpr unsigned kReturnTarget = 1;          // the goto that ends the sequence

std::string formatDegrees(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

}  // namespace

// These strings leave through json() as "step" and as the entries of "steps", so renaming one
// changes that output.
const char* CalibrationProgress::stepName(Step step) {
    switch (step) {
        case Step::Starting: return "starting";
        case Step::FirstHoming: return "first-homing";
        case Step::Moving: return "moving";
        case Step::SecondHoming: return "second-homing";
        case Step::Finishing: return "finishing";
        case Step::Stopped: return "stopped";
    }
    return "starting";
}

// Assigning a fresh object drops the position, the measured count and the step list of an earlier
// run, so it has to come before the two inputs are stored. Starting is pushed directly because
// enter() records changes of step only.
void CalibrationProgress::begin(unsigned ticksBefore, double homeAzimuth) {
    *this = CalibrationProgress{};
    ticksBefore_ = ticksBefore;
    homeAzimuth_ = homeAzimuth;
    steps_.push_back(Step::Starting);
}

// Repeated frames of one step add nothing to the list, so steps_ holds one entry for each
// transition.
void CalibrationProgress::enter(Step step) {
    if (step == step_) return;
    step_ = step;
    steps_.push_back(step);
}

void CalibrationProgress::take(const host::LineFrame& f) {
    namespace w = host::wire;
    // Received frames update the position and never the step. This branch returns before the
    // Stopped test, so the position keeps following the dome after a stop.
    if (!f.sent) {
        if (auto s = host::readStatus(f)) position_ = s->position;
        return;
    }
    // Stopped is final: commands sent later cannot revive the sequence, which takes another
    // begin().
    if (step_ == Step::Stopped) return;
    const host::SentCommand c = host::readCommand(f);
    switch (c.code) {
        case w::kStop: enter(Step::Stopped); break;
        case w::kTicksPerRev:
            if (step_ == Step::Starting && c.ticks == kCalibrationCount) {
                countPushed_ = true;
            } else if (step_ == Step::SecondHoming) {
                // The count of 0 is replaced by 360 before it is sent.
                measured_ = c.ticks;
                // Any count sent during the second homing is taken as the result, and azimuth()
                // uses it as its divisor from here on.
                enter(Step::Finishing);
            }
            break;
        case w::kHome:
            // One command advances at most one step: after entering FirstHoming here, the test for
            // Moving below fails.
            if (step_ == Step::Starting && countPushed_) enter(Step::FirstHoming);
            if (step_ == Step::Moving) enter(Step::SecondHoming);
            break;
        case w::kGoto:
            if (step_ == Step::FirstHoming && c.direction == 1 && c.ticks == kMoveTarget) enter(Step::Moving);
            // The closing goto also ends the homing when no count was seen. measured_ then stays
            // empty and azimuth() falls back to ticksBefore_.
            if (step_ == Step::SecondHoming && c.direction == 2 && c.ticks == kReturnTarget) enter(Step::Finishing);
            break;
        default: break;
    }
}

// Gives an estimate only from Moving to Finishing, when the position counts from the home sensor.
// The ticks are scaled to degrees and added to the home azimuth: position 90 of 360 ticks with
// home at 300 gives 390, which wraps to 30.
std::optional<double> CalibrationProgress::azimuth() const {
    if (!position_) return std::nullopt;
    unsigned n = 0;
    switch (step_) {
        case Step::Moving:
        case Step::SecondHoming: n = ticksBefore_; break;
        case Step::Finishing: n = measured_.value_or(ticksBefore_); break;
        default: return std::nullopt;
    }
    // Without this a count of 0 would divide by zero, and a home azimuth that is not finite would
    // reach the JSON.
    if (n == 0 || !std::isfinite(homeAzimuth_)) return std::nullopt;
    double az = std::fmod(static_cast<double>(*position_) * 360.0 / n + homeAzimuth_, 360.0);
    // fmod keeps the sign of its dividend, so a sum of -10 stays -10 and becomes 350 here.
    if (az < 0) az += 360.0;
    // Adding 360 to a tiny negative value can round to exactly 360, which must read as 0.
    if (az >= 360.0) az -= 360.0;
    return az;
}

nlohmann::json CalibrationProgress::json() const {
    std::string text;
    switch (step_) {
        case Step::Starting: text = "Starting"; break;
        case Step::FirstHoming: text = "Step 1 of 3: turning to the home sensor"; break;
        case Step::Moving: text = "Step 2 of 3: moving off the home sensor to tick 10"; break;
        case Step::SecondHoming: text = "Step 3 of 3: homing again, counting the ticks of one revolution"; break;
        case Step::Finishing:
            text = measured_ ? "Finishing: the controller counted " + std::to_string(*measured_) + " ticks per revolution"
                             : "Finishing";
            break;
        case Step::Stopped: text = "Stopped: the dome's motion was stopped"; break;
    }
    const auto az = azimuth();
    std::string where;
    if (position_) where = "controller position " + std::to_string(*position_) + " ticks";
    if (az) {
        // Must pick the same divisor as azimuth(), or the text would name a count the estimate was
        // not made with.
        const unsigned n = step_ == Step::Finishing && measured_ ? *measured_ : ticksBefore_;
        where += ", estimated azimuth " + formatDegrees(*az) + "\u00b0 (with " + std::to_string(n) +
                 " ticks per revolution)";
    } else if (step_ == Step::FirstHoming) {
        where += std::string(position_ ? "; " : "") +
                 "turning to the home sensor: the azimuth is not known until the dome reaches the home sensor";
    }
    nlohmann::json steps = nlohmann::json::array();
    for (Step s : steps_) steps.push_back(stepName(s));
    nlohmann::json j = {{"step", stepName(step_)},
                        {"stepText", text},
                        {"where", where},
                        {"steps", std::move(steps)},
                        {"missedFrames", missed_}};
    // Unknown values are written as null, so the three keys are present in every reply.
    j["positionTicks"] = position_ ? nlohmann::json(*position_) : nlohmann::json(nullptr);
    j["azimuth"] = az ? nlohmann::json(*az) : nlohmann::json(nullptr);
    j["measuredTicks"] = measured_ ? nlohmann::json(*measured_) : nlohmann::json(nullptr);
    return j;
}

}  // namespace rotunda::setup
