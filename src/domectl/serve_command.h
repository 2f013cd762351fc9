// serve_command.h - `domectl serve`: the loaded driver served to network
// clients as an Alpaca dome device.
//
// serve() makes one DriverGate, the only way into the driver from then on,
// and builds an DomeService over the runtime's driver through it, with
// hooks into the host:
//   * setpark runs the driver's settings dialog with a runner that sets
//     "parkPosition" to the present azimuth and presses OK, as a user
//     would; it runs as the device's own piece of work on the gate's
//     thread, so no other driver call runs meanwhile;
//   * the options the capabilities and the azimuth's decimals follow
//     (RollOffRoof, ShutterCtrl, NbTicksPerRev, ParkAzimuth) are read from
//     the settings file, never from the driver, so a capability read never
//     waits for a serial exchange;
//   * a failed driver call is logged on standard error, with what the
//     serial port said of it (the port's path and the system's error);
//   * the device's UniqueID is a random UUID made once and kept in the
//     settings file, section [Server], key UniqueID.
//   * with [Safety] or [Park] settings, a SafetyWatch (alpaca/safety_watch.h)
//     runs beside the device: the safety monitor, the client watchdog (told
//     of every device API request) and close on park; openshutter asks it
//     first. Its state goes to a file beside the settings file for
//     `domectl status`.
// It then serves the HTTP API (loopback unless --listen says otherwise)
// and UDP discovery, prints where it listens, and runs until SIGINT or
// SIGTERM. Then it closes the gate (what waits for the driver is told the
// server stops), stops serving, ends the poller and unlinks the driver, all
// within a few seconds: a driver still inside a call to a silent
// controller after them is not waited for; the process then ends without
// unlinking (the port closes with it) and says so.
//
// The browser setup pages (pages/setup_pages.h) are added to every HTTP
// server serve builds, after the device and the server exist and before the
// server starts, so their routes win over the server's placeholder pages.
#pragma once

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "dome/uuid.h"
#include "domectl/commands.h"
#include "host/ini_settings_store.h"

namespace rotunda::domectl {

struct ServeOptions {
    // "ADDR:PORT", "ADDR", ":PORT" or "[IPv6]:PORT"; empty: 127.0.0.1:11111.
    std::string listen;
    bool discovery = true;
    // The UDP discovery port; 0 picks a free one. Unset: 32227.
    std::optional<int> discoveryPort;
    // Period of the device's status poller.
    std::chrono::milliseconds pollPeriod{250};
    // How long a request may wait for the driver.
    std::chrono::milliseconds requestBudget{3000};
    // A port to link through instead of the stored one (--port, or an
    // embedded simulator's), applied once before serving starts.
    std::optional<PortChoice> port;
    // --json: a usage error or a failure to start is also one JSON error
    // object on standard output, as with every other command.
    bool json = false;
};

// How long serve takes at most to end after SIGINT or SIGTERM.
inline constexpr std::chrono::milliseconds kStopLimit{5000};

// Serves the runtime's driver until SIGINT or SIGTERM. Returns an exit
// code: ExitOk after a clean stop, ExitUsage for a bad --listen or
// discovery port, ExitFailure when the HTTP port cannot be had.
int serve(host::HostRuntime& runtime, const ServeOptions& options, std::ostream& out, std::ostream& err);

// --- pieces of serve, usable on their own ---------------------------------------

// The section and key of the device's UniqueID in the settings file.
inline constexpr const char* kServerSection = "Server";
inline constexpr const char* kUniqueIdKey = "UniqueID";

// The UniqueID's UUIDs (dome/uuid.h).
using dome::isUuid;
using dome::makeUuid;
// The stored UniqueID; when there is none, or it is not a UUID, a new one
// is made and stored. `warning` tells when the stored value was replaced or
// the new one could not be stored (it then holds for this run only).
std::string ensureUniqueId(host::IniSettingsStore& store, std::string& warning);

// The azimuth as the park-position field takes it: rounded to its two
// decimals, and 0 where that rounding reaches 360.
double parkFieldValue(double azimuth);

}  // namespace rotunda::domectl
