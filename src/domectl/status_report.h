// status_report.h - the dome's state as `status` tells it, in the same
// words whether it was read from the driver or from a running server, and
// in the same words as text and JSON:
//
//   azimuth:  120.00
//   moving:   no
//   shutter:  open | closed | opening | closing | neither open nor closed |
//             not known (why) | none (no shutter control)
//   parked:   yes | no | no (no park position is set)
//   at home:  yes | no | not known
//   following: yes | no            (through a server)
//   safety:   what serve's safety watch last said
//
// These are states, not the answers of the driver's completion tests: a
// dome at 120 with its park position at 0 is not parked, whatever the last
// motion did.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "domectl/output.h"

namespace rotunda::domectl {

enum class ShutterWord { None, Open, Closed, Opening, Closing, Between, NotKnown };

// "open", "closed", "opening", "closing", "neither open nor closed", "not
// known", "none": the JSON value, and the text without its reasons.
const char* shutterWord(ShutterWord s);

// The controller's shutter byte (0 closed, 1 opening, 2 open, 3 closing, 4
// stopped between the end positions); any other is not known.
ShutterWord shutterFromStatusByte(unsigned byte);
// The Alpaca ShutterStatus number (0 open, 1 closed, 2 opening, 3 closing,
// 4 error: between the end positions or not to be told).
ShutterWord shutterFromAlpaca(int number);

// The controller's azimuth byte that means at rest on the home sensor.
inline constexpr unsigned kAzimuthAtHome = 4;

struct DomeStatus {
    double azimuth = std::numeric_limits<double>::quiet_NaN();
    bool moving = false;
    ShutterWord shutter = ShutterWord::NotKnown;
    std::string shutterWhy;   // why it is not known
    bool parkPositionSet = true;
    bool parked = false;
    // At rest at the park position, but unparked since it parked.
    bool unparkedAtPark = false;
    std::optional<bool> atHome;     // nothing: not known
    std::optional<bool> following;  // told through a server only
    std::optional<std::string> safety;
};

// The fields of `status`, in order.
std::vector<Field> statusFields(const DomeStatus& status);

// The live line's word for the shutter: "shutter opening", "shutter state
// not known", ...
std::string shutterLiveText(ShutterWord s);

}  // namespace rotunda::domectl
