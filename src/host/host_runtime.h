// host_runtime.h - one loaded driver with the host's real services around
// it: a POSIX serial port, the INI settings file, a lock, the facade with
// its dialog objects, sleeper, logger and tick count.
//
// Front ends (domectl's commands and shell, the network device server) make
// one HostRuntime and work through its driver; the runtime knows neither. The services belong to the
// driver once it is made; the runtime keeps plain pointers to the serial
// port and the settings store for diagnostics and port overrides, valid
// as long as the runtime (and so the driver) lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/dialog_object.h"
#include "host/ini_settings_store.h"
#include "host/line_watch.h"
#include "host/plugin_loader.h"
#include "host/posix_serial_port.h"

namespace rotunda::host {

class PortFailureLog;

struct RuntimeOptions {
    std::string pluginPath = defaultPluginPath();
    std::string settingsPath = defaultSettingsPath();
    bool verbose = false;                         // the driver's log lines to standard error
    bool trace = false;                           // the line and the driver's log lines, timed, on standard error
    std::chrono::milliseconds timerPeriod{100};   // the settings dialog's timer
};

class HostRuntime {
public:
    // Loads the plug-in and creates its driver; null with `error` set when
    // that fails. A settings file that exists but cannot be used fails it
    // before the driver is made: the driver would take defaults for every
    // setting, and nothing may be written over what could not be read.
    static std::unique_ptr<HostRuntime> create(const RuntimeOptions& options, std::string& error);
    ~HostRuntime();

    LoadedPlugin& plugin() { return *plugin_; }
    DriverHandles handles() const;
    PosixSerialPort& serial() { return *serial_; }
    // What the driver exchanges over the port, traced and watched for faults.
    LineWatch& line() { return *line_; }
    IniSettingsStore& settings() { return *settings_; }
    const std::shared_ptr<DialogEnvironment>& dialogs() const { return dialogs_; }
    // The stored settings the driver could not read or refused when it was
    // made, one line each, with what applies instead.
    const std::vector<std::string>& settingWarnings() const { return warnings_; }

    // The failures of the driver's serial port so far: take a mark before
    // a driver call, and portReportSince(mark) after it tells what the port
    // said of that call: its last failure since the mark (which names the
    // port and the system's error), or just the port's path when it
    // reported none.
    std::uint64_t portFailures() const;
    std::string portReportSince(std::uint64_t mark) const;

private:
    HostRuntime() = default;

    std::shared_ptr<DialogEnvironment> dialogs_;
    PosixSerialPort* serial_ = nullptr;
    PortFailureLog* failureLog_ = nullptr;
    LineWatch* line_ = nullptr;
    IniSettingsStore* settings_ = nullptr;
    std::unique_ptr<LoadedPlugin> plugin_;
    std::vector<std::string> warnings_;
};

}  // namespace rotunda::host
