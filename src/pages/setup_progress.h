// setup_progress.h - which step of a calibration runs, told from the line.
//
// While the settings dialog runs, the driver is busy and cannot be asked
// how far its calibration has got. The frames it exchanges with the
// controller tell it instead, and CalibrationProgress reads them, from the
// click on the calibrate button on:
//
//   first homing    find home (0x04) after the 32767 ticks-per-revolution
//                   count was sent (0x09 7F FF);
//   move            goto in direction 1 to tick 10 (0x05 01 00 0A);
//   second homing   find home again, after the move;
//   finishing       the count the controller measured sent back as the
//                   ticks per revolution (0x09), or, when the driver sends
//                   none, its goto in direction 2 to tick 1;
//   stopped         the azimuth motion was stopped (0x03), as Cancel does.
//
// With the status replies it also tells where the dome is: the controller's
// position in ticks, and an estimated azimuth from the geometry the host
// knows: the home azimuth field, and the ticks per revolution the driver
// used before the calibration (the last count it sent, or the field's). The
// home commands make the controller count from the home position, so from
// the move on the position means degrees from home. During the first
// homing it does not: the controller then counts a revolution as 32767
// ticks from wherever the dome stood, so no azimuth is given, only that
// the dome turns to the home sensor. Once the measured count is known, it
// is the one used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/line_monitor.h"

namespace rotunda::pages {

class CalibrationProgress {
public:
    enum class Step { Starting, FirstHoming, Moving, SecondHoming, Finishing, Stopped };
    static const char* stepName(Step step);

    // A calibration starts: `ticksBefore` is the count the controller used
    // until now (0 when not known), `homeAzimuth` the home field's value.
    void begin(unsigned ticksBefore, double homeAzimuth);
    // The home field may change while the sequence runs.
    void setHomeAzimuth(double degrees) { homeAzimuth_ = degrees; }
    // Takes the frames in the order they went over the line.
    void take(const host::LineFrame& frame);
    // Frames that went by unseen (the monitor no longer kept them).
    void missed(std::uint64_t count) { missed_ += count; }

    Step step() const { return step_; }
    // The steps entered so far, in order (the first is always Starting).
    const std::vector<Step>& steps() const { return steps_; }
    std::optional<unsigned> position() const { return position_; }
    // The estimated azimuth in [0, 360), when it can be told.
    std::optional<double> azimuth() const;
    std::optional<unsigned> measured() const { return measured_; }

    // For the snapshot: step, its text ("Step 2 of 4: ..."), its number
    // and the number of steps, the plan (every step with its title, in
    // order, for the page's list), the position, the azimuth and a line
    // saying what they are.
    nlohmann::json json() const;

private:
    void enter(Step step);

    Step step_ = Step::Starting;
    std::vector<Step> steps_;
    bool countPushed_ = false;  // the 32767 count went out
    unsigned ticksBefore_ = 0;
    double homeAzimuth_ = 0.0;
    std::optional<unsigned> position_;
    std::optional<unsigned> measured_;
    std::uint64_t missed_ = 0;
};

}  // namespace rotunda::pages
