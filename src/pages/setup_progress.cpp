// setup_progress.cpp - a calibration's step and the dome's position, from its frames.
#include "pages/setup_progress.h"

#include "plugin/driver_profile.h"

#include <cmath>
#include <cstdio>

namespace rotunda::pages {

namespace {

constexpr unsigned kCalibrationCount = profile::CalibrationTicks;  // the count sent before measuring
constexpr unsigned kMoveTarget = profile::CalMoveTicks;            // the move's tick position
constexpr unsigned kReturnTarget = profile::CalReturnTicks;        // the goto that ends the sequence

// The steps of the sequence as the page lists them, in their order;
// starting and stopped are not steps of their own.
struct StepPlan {
    CalibrationProgress::Step step;
    const char* title;  // for the list
    const char* doing;  // while it runs
};
// The order of the rows is the numbering: stepNumber() returns the row's index plus 1, and json()
// goes back to the row with kPlan[number - 1]. A row added or moved renumbers the steps on the
// page, and kStepCount follows by itself.
const StepPlan kPlan[] = {
    {CalibrationProgress::Step::FirstHoming, "Turn to the home sensor", "turning to the home sensor"},
    {CalibrationProgress::Step::Moving, "Move off it, to tick 10", "moving off the home sensor to tick 10"},
    {CalibrationProgress::Step::SecondHoming, "Home again, counting the ticks of one revolution",
     "homing again, counting the ticks of one revolution"},
    {CalibrationProgress::Step::Finishing, "Take the count as the new ticks per revolution", "finishing"},
};
constexpr int kStepCount = static_cast<int>(sizeof kPlan / sizeof kPlan[0]);

// The step's number from 1, or 0 when it is not one of the plan's.
int stepNumber(CalibrationProgress::Step step) {
    for (int i = 0; i < kStepCount; ++i) {
        if (kPlan[i].step == step) return i + 1;
    }
    return 0;
}

std::string formatDegrees(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

}  // namespace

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

// The assignment from a fresh object clears what an earlier calibration left: position, measured
// count, missed frames and countPushed_. Starting is pushed directly because enter() returns early
// for the step that is already current.
void CalibrationProgress::begin(unsigned ticksBefore, double homeAzimuth) {
    *this = CalibrationProgress{};
    ticksBefore_ = ticksBefore;
    homeAzimuth_ = homeAzimuth;
    steps_.push_back(Step::Starting);
}

void CalibrationProgress::enter(Step step) {
    if (step == step_) return;
    step_ = step;
    steps_.push_back(step);
}

// Received frames only update the position, even after a stop. Sent frames drive the steps, and
// each command counts only in the step that expects it, so a goto or a find home at another moment
// changes nothing.
void CalibrationProgress::take(const host::LineFrame& f) {
    using protocol::Command;
    if (!f.sent) {
        if (auto s = host::readStatus(f)) position_ = s->position;
        return;
    }
    // Stopped is final for this run: later commands cannot revive it, and only begin() starts
    // again.
    if (step_ == Step::Stopped) return;
    const host::SentCommand c = host::readCommand(f);
    switch (c.code) {
        case protocol::code(Command::AbortAzimuth): enter(Step::Stopped); break;
        case protocol::code(Command::SetTicksPerRev):
            // The flag is needed because the find home that follows looks the same with or without
            // a calibration. Only one sent after the calibration count opens the first homing.
            if (step_ == Step::Starting && c.ticks == kCalibrationCount) {
                countPushed_ = true;
            } else if (step_ == Step::SecondHoming) {
                // The count of 0 is replaced by 360 before it is sent.
                measured_ = c.ticks;
                enter(Step::Finishing);
            }
            break;
        // One command stands for two steps, told apart by the current one. The two tests cannot
        // both hold in one call, since the first leaves the step at FirstHoming, not Moving.
        case protocol::code(Command::FindHome):
            if (step_ == Step::Starting && countPushed_) enter(Step::FirstHoming);
            if (step_ == Step::Moving) enter(Step::SecondHoming);
            break;
        case protocol::code(Command::Goto):
            if (step_ == Step::FirstHoming && c.direction == profile::CalMoveDirection && c.ticks == kMoveTarget) enter(Step::Moving);
            // On this path measured_ stays empty, so azimuth() goes on with the count from before
            // the calibration.
            if (step_ == Step::SecondHoming && c.direction == profile::CalReturnDirection && c.ticks == kReturnTarget) enter(Step::Finishing);
            break;
        default: break;
    }
}

// Turns ticks from home into degrees and adds the home azimuth. With 360 ticks per revolution,
// position 90 and home at 300, the sum is 390 and the result 30. Starting, FirstHoming and Stopped
// give no azimuth.
std::optional<double> CalibrationProgress::azimuth() const {
    if (!position_) return std::nullopt;
    unsigned n = 0;
    switch (step_) {
        case Step::Moving:
        case Step::SecondHoming: n = ticksBefore_; break;
        case Step::Finishing: n = measured_.value_or(ticksBefore_); break;
        default: return std::nullopt;
    }
    // A count of 0 means that it is not known, and it would be the divisor below.
    if (n == 0 || !std::isfinite(homeAzimuth_)) return std::nullopt;
    double az = std::fmod(static_cast<double>(*position_) * 360.0 / n + homeAzimuth_, 360.0);
    // fmod keeps the sign of its first argument, so a negative home azimuth can leave -30 here,
    // which becomes 330. A tiny negative value can round to exactly 360 in the addition, and the
    // next line turns that into 0.
    if (az < 0) az += 360.0;
    if (az >= 360.0) az -= 360.0;
    return az;
}

nlohmann::json CalibrationProgress::json() const {
    std::string text;
    const int number = stepNumber(step_);
    if (number > 0) {
        text = "Step " + std::to_string(number) + " of " + std::to_string(kStepCount) + ": " + kPlan[number - 1].doing;
        if (step_ == Step::Finishing && measured_)
            text += " with the controller's count of " + std::to_string(*measured_) + " ticks per revolution";
    } else if (step_ == Step::Stopped) {
        text = "Stopped: the dome's motion was stopped";
    } else {
        text = "Starting";
    }
    const auto az = azimuth();
    std::string where;
    if (position_) where = "controller position " + std::to_string(*position_) + " ticks";
    if (az) {
        // This must pick the same count as azimuth() does, or the text would name a count the
        // estimate was not made with.
        const unsigned n = step_ == Step::Finishing && measured_ ? *measured_ : ticksBefore_;
        where += ", estimated azimuth " + formatDegrees(*az) + "\u00b0 (with " + std::to_string(n) +
                 " ticks per revolution)";
    } else if (step_ == Step::FirstHoming) {
        where += std::string(position_ ? "; " : "") +
                 "turning to the home sensor: the azimuth is not known until the dome reaches the home sensor";
    }
    nlohmann::json steps = nlohmann::json::array();
    for (Step s : steps_) steps.push_back(stepName(s));
    nlohmann::json plan = nlohmann::json::array();
    for (const StepPlan& p : kPlan) plan.push_back({{"step", stepName(p.step)}, {"text", p.title}});
    nlohmann::json j = {{"step", stepName(step_)},
                        {"stepText", text},
                        {"stepNumber", number},
                        {"stepCount", kStepCount},
                        {"plan", std::move(plan)},
                        {"where", where},
                        {"steps", std::move(steps)},
                        {"missedFrames", missed_}};
    // Values not known are sent as null, so the three keys are present in every snapshot.
    j["positionTicks"] = position_ ? nlohmann::json(*position_) : nlohmann::json(nullptr);
    j["azimuth"] = az ? nlohmann::json(*az) : nlohmann::json(nullptr);
    j["measuredTicks"] = measured_ ? nlohmann::json(*measured_) : nlohmann::json(nullptr);
    return j;
}

}  // namespace rotunda::pages
