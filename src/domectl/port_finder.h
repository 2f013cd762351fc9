// port_finder.h - this machine's serial ports, for finding the one the
// controller is on.
//
// The ports are those the kernel lists in /sys/class/tty that sit on a
// device (placeholder platform ports, as serial8250 makes for absent
// legacy ports, are left out). Each is named by its stable link in
// /dev/serial/by-id (else by-path) when udev made one, so that a stored
// name survives replugging the adapter, and carries what sysfs says of its
// adapter: the kernel driver, the USB vendor and product with their ids,
// the serial number.
//
// A port counts as in use when a process has it open (as far as /proc
// shows: every process of this user, and all of them for root) or a UUCP
// lock file names a living process. A probe opens a free port the way the
// host opens it for the driver (exclusively, so a port that another
// program claimed fails the open instead of being shared), sends the
// controller's init request at 19200 baud and waits for the reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rotunda::domectl {

struct PortsRequest {
    bool probe = false;      // send the init request to the free ports
    bool store = false;      // store the one that answered as the controller
    std::string folder;      // candidates from this folder instead of the machine's ports
    int waitMs = 1000;       // how long a probe waits for the reply
};

struct SerialPortInfo {
    std::string name;        // the stable name, else the device itself
    std::string device;      // the device node the name leads to
    std::vector<std::string> otherNames;  // further links to the same device
    // From sysfs; empty when not known.
    std::string driver, subsystem, vendor, product, vendorId, productId, serialNumber;
    std::optional<std::string> inUseBy;   // "pid 4242 (gpsd)"; empty text: in use by an unknown program
};

struct ProbeResult {
    enum Outcome { Controller, OtherAnswer, NoAnswer, InUse, Failed } outcome = NoAnswer;
    std::string firmware;    // Controller: "2.5"
    std::string detail;      // what came, or why the probe failed
};

// The serial ports of this machine, or the devices and links in `folder`.
std::vector<SerialPortInfo> listSerialPorts(const std::string& folder = {});

// Who has `device` open, or holds a lock file for it; nothing when nobody
// is seen to.
std::optional<std::string> portUser(const std::string& device);

// True when `a` and `b` name the same device (links followed).
bool samePort(const std::string& a, const std::string& b);

// Opens `port` exclusively, sends the init request and reads the reply.
ProbeResult probePort(const std::string& port, int waitMs);

// The adapter in words: "ftdi_sio; FTDI FT232R USB UART (0403:6001, serial A10K)".
std::string describeAdapter(const SerialPortInfo& port);

}  // namespace rotunda::domectl
