// port_check.h - whether a path can be a serial port, before its name is
// stored: it must exist, be a terminal device and open. A typing error
// must not replace the port that worked.
#pragma once

#include <optional>
#include <string>

namespace rotunda::domectl {

struct PortProblem {
    // True when the path cannot be a port at all (missing, or no terminal
    // device); false when it is one that could not be opened now
    // (permissions, in use).
    bool notAPort = false;
    std::string why;  // names the path and gives the system's reason
};

// Opens the path on its own (without waiting for a carrier, without
// making it the controlling terminal) and closes it again. Nothing when it
// can be used as a serial port.
std::optional<PortProblem> checkSerialPortPath(const std::string& path);

}  // namespace rotunda::domectl
