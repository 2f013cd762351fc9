// serve_context.h - one served driver as the pages added to its server see
// it: the runtime that holds the driver, the dome service over it, the HTTP
// server, the settings store and the driver's gate.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host/dialog_object.h"
#include "host/driver_gate.h"
#include "host/host_runtime.h"
#include "host/ini_settings_store.h"

namespace rotunda::http {
class Server;
}

namespace rotunda::dome {
class DomeService;
}

namespace rotunda::pages {

// What a running server of the driver shares with the pages added to it
// (domectl's serve makes one). Every pointer is valid from the moment the
// pages are installed until the server is stopped, before anything else
// goes away.
struct ServeContext {
    host::HostRuntime* runtime = nullptr;
    dome::DomeService* device = nullptr;
    rotunda::http::Server* http = nullptr;
    // The driver's settings store. load() and the reads may be called from
    // any thread; the driver writes to it only from its settings dialog.
    host::IniSettingsStore* settings = nullptr;
    // The one owner of the driver: a settings page runs its dialog as a
    // long-holding job of this gate.
    std::shared_ptr<host::DriverGate> gate;
    // Who serves, as the server describes itself to its clients: the
    // setup page names them. Empty: not named.
    std::string serverName;
    std::string manufacturer;
    std::string manufacturerVersion;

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
    int runSettingsDialog(host::DialogRunner& runner);
};

}  // namespace rotunda::pages
