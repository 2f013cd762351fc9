// line_reference.h - bare status pollers on the simulator's pty, outside
// the host and the driver, to measure the stack against.
//
// Each opens the port in raw mode itself, writes the status request,
// drains, and reads the 10-byte reply:
//   * Naive: the way a short script does it: a blocking descriptor with
//     VMIN 10 (VTIME 1 s) and one read() per reply. The kernel returns the
//     read when the tenth byte is there, woken by each byte on the way.
//     This is the poller the stack is measured against, side by side on
//     the same line.
//   * Floor: what a poller that knows the reply's length costs at least:
//     the same blocking descriptor, the request written and drained, a
//     sleep to the moment the request's and the reply's wire time have
//     passed since the write, then one read() (which waits for the bytes
//     still on their way, if the sleep ended early). The stack is measured
//     against it beside the naive poller.
// and, as a yardstick of what waking costs, in the driver's three pieces
// (start byte, length byte, the other 8), each piece in one of three ways:
//   * EachByte: poll() for input and read what is there until the piece is
//     complete (one wake-up per byte when the bytes arrive paced);
//   * TopUp: poll() for input; when fewer bytes wait (FIONREAD) than the
//     piece needs, sleep for the wire time of the missing ones, then read;
//   * WholeFrame: sleep until the reply's last byte is due on the wire
//     (request and reply at the line's byte time), then read the pieces.
#pragma once

#include <string>

namespace rotunda::bench {

enum class ReadStyle { Naive, Floor, EachByte, TopUp, WholeFrame };

struct LineFigures {
    bool ok = false;
    std::string error;
    unsigned long polls = 0;
    unsigned long failures = 0;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;        // user + system of the calling thread
    double voluntarySwitches = 0.0; // per poll
    // System calls made in the measured polls, each one counted where it
    // is made (a retried call counts again).
    unsigned long syscalls = 0;
};

// Polls the controller on `port` for `seconds` after `warmUpPolls` polls
// that are not counted; `byteSeconds` is the wire time of one byte (used
// by TopUp and WholeFrame).
LineFigures pollLine(const std::string& port, ReadStyle style, double seconds, double byteSeconds,
                     int warmUpPolls = 20);

}  // namespace rotunda::bench
