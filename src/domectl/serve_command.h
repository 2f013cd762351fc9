// serve_command.h - `domectl serve`: the loaded driver served to network
// clients as an Alpaca dome device.
//
// serve() builds the observatory over the runtime's driver
// (dome/observatory.h: the gate, the dome service, the safety watch, the
// follower), with the device's UniqueID kept in the settings file (section
// [Server], key UniqueID, a random UUID made once), an Alpaca server over
// the service with the browser setup pages (pages/setup_pages.h) added
// before it starts, so that their routes win over the server's placeholder
// pages, and discovery. It prints where it listens and runs until SIGINT or
// SIGTERM, then stops the observatory around its server within a few
// seconds; it writes where it serves beside the settings file for the other
// domectl commands (domectl/server_file.h), and refuses to start while
// another serve runs on the same settings. A driver still inside a call to a silent controller after that
// is not waited for: the process then ends without unlinking (the port
// closes with it) and says so.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "dome/event_log.h"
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
    // The least level of the lines on standard error; `recordReads` adds
    // every client's read (GET) to the commands (--log-level debug).
    dome::EventLevel logLevel = dome::EventLevel::Info;
    bool recordReads = false;
    // The lines' form; unset: the journal's when standard error is the
    // journal's stream (JOURNAL_STREAM), else dated.
    std::optional<dome::LineForm> logForm;
};

// How long serve takes at most to end after SIGINT or SIGTERM.
inline constexpr std::chrono::milliseconds kStopLimit{5000};

// Serves the runtime's driver until SIGINT or SIGTERM. Returns an exit
// code: ExitOk after a clean stop, ExitUsage for a bad --listen or
// discovery port, ExitFailure when the HTTP port cannot be had.
int serve(host::HostRuntime& runtime, const ServeOptions& options, std::ostream& out, std::ostream& err);

// --- pieces of serve, usable on their own ---------------------------------------

// The level of a plain line of the dome's classes: a warning when it tells
// of a fault, else info.
dome::EventLevel plainLineLevel(const std::string& line);

// serve's line about the serial port it links through: its name and whether
// it is there, e.g. "Serial port: /dev/rotunda (not there: No such file or
// directory)". `simulator`: the built-in simulator's port.
std::string servedPortLine(const std::string& port, bool simulator);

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

}  // namespace rotunda::domectl
