// serve_command.h - `domectl serve`: the loaded driver served to network
// clients as an Alpaca dome device.
//
// serve() makes one DriverGate, the only way into the driver from then on,
// and builds an AlpacaDevice over the runtime's driver through it, with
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
// It then serves the HTTP API (loopback unless --listen says otherwise)
// and UDP discovery, prints where it listens, and runs until SIGINT or
// SIGTERM. Then it closes the gate (what waits for the driver is told the
// server stops), stops serving, ends the poller and unlinks the driver, all
// within a few seconds: a driver still inside a call to a silent
// controller after them is not waited for; the process then ends without
// unlinking (the port closes with it) and says so.
//
// The browser setup pages hook in through setSetupPagesHook(): serve calls
// the hook with a ServeContext after the device and the HTTP server exist
// and before the server starts, so routes it adds win over the server's
// placeholder pages.
#pragma once

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "commands.h"
#include "dialog_object.h"
#include "driver_gate.h"
#include "ini_settings_store.h"

namespace rotunda::http {
class Server;
}
namespace rotunda::alpaca {
class AlpacaDevice;
}

namespace rotunda::host {

class HostRuntime;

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

// What a running serve shares with the modules that add pages to it. Every
// pointer is valid from the call of the setup-pages hook until serve()
// returns; the HTTP server is stopped before anything else goes away.
struct ServeContext {
    HostRuntime* runtime = nullptr;
    alpaca::AlpacaDevice* device = nullptr;
    rotunda::http::Server* http = nullptr;
    // The driver's settings store. load() and the reads may be called from
    // any thread; the driver writes to it only from its settings dialog.
    IniSettingsStore* settings = nullptr;
    // The one owner of the driver: a settings page runs its dialog as a
    // long-holding job of this gate.
    std::shared_ptr<DriverGate> gate;

    // True from the moment a settings page asks for the driver until its
    // dialog has returned (for the pages and the tests; the device learns
    // who has the driver from the gate).
    std::atomic<bool> dialogOpen{false};
    // Set once serve is shutting down: a runner waiting for a browser
    // should leave its dialog (Cancel) so that serve can end.
    std::atomic<bool> stopping{false};

    // Runs the driver's settings dialog with `runner` acting as the user,
    // on the calling thread, which must be the gate's (inside a job): the
    // job holds the driver from before the dialog is filled until it has
    // returned. Returns the driver's result (0 after OK or Cancel), or 211
    // when the plug-in has no dialog or this is not the gate's thread.
    int runSettingsDialog(DialogRunner& runner);
};

using SetupPagesHook = void (*)(ServeContext& context);

// Installs the module that adds the setup pages (null: none, the server's
// placeholders stay). serve() calls it once per HTTP server it builds,
// before the server starts.
void setSetupPagesHook(SetupPagesHook hook);

// Serves the runtime's driver until SIGINT or SIGTERM. Returns an exit
// code: ExitOk after a clean stop, ExitUsage for a bad --listen or
// discovery port, ExitFailure when the HTTP port cannot be had.
int serve(HostRuntime& runtime, const ServeOptions& options, std::ostream& out, std::ostream& err);

// --- pieces of serve, usable on their own ---------------------------------------

// The section and key of the device's UniqueID in the settings file.
inline constexpr const char* kServerSection = "Server";
inline constexpr const char* kUniqueIdKey = "UniqueID";

// A random (version 4) UUID in lower-case 8-4-4-4-12 form, from
// /dev/urandom.
std::string makeUuid();
// True for a UUID in 8-4-4-4-12 hexadecimal form (either case).
bool isUuid(const std::string& text);
// The stored UniqueID; when there is none, or it is not a UUID, a new one
// is made and stored. `warning` tells when the stored value was replaced or
// the new one could not be stored (it then holds for this run only).
std::string ensureUniqueId(IniSettingsStore& store, std::string& warning);

// The azimuth as the park-position field takes it: rounded to its two
// decimals, and 0 where that rounding reaches 360.
double parkFieldValue(double azimuth);

}  // namespace rotunda::host
