// line_reference.h - a bare status poller on the simulator's pty, outside the
// host and the driver, as a yardstick for the stack's figures.
//
// It opens the port in raw mode itself, writes the status request, drains,
// and reads the 10-byte reply in the driver's three pieces (start byte,
// length byte, the remaining 8), each piece in one of three ways:
//   * EachByte: poll() for input and read what is there until the piece is
//     complete, as the host's port does (one wake-up per byte when the
//     bytes arrive paced);
//   * TopUp: poll() for input; when fewer bytes wait (FIONREAD) than the
//     piece needs, sleep for the wire time of the missing ones, then read;
//   * WholeFrame: sleep until the reply's last byte is due on the wire
//     (request and reply at the line's byte time), then read the pieces.
// Comparing them shows how much of the host's CPU time per poll comes from
// waking once per arriving byte, and what a port that waits out the
// missing bytes would save.
#pragma once

#include <string>

namespace rotunda::bench {

enum class ReadStyle { EachByte, TopUp, WholeFrame };

struct LineFigures {
    bool ok = false;
    std::string error;
    unsigned long polls = 0;
    unsigned long failures = 0;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;        // user + system of this process
    double voluntarySwitches = 0.0; // per poll
};

// Polls the controller on `port` for `seconds`; `byteSeconds` is the wire
// time of one byte (used by TopUp and WholeFrame).
LineFigures pollLine(const std::string& port, ReadStyle style, double seconds, double byteSeconds);

}  // namespace rotunda::bench
