// host_runtime.cpp - the host's services around one loaded driver.
#include "host/host_runtime.h"

#include <filesystem>
#include <iostream>

#include "host/driver_settings.h"
#include "host/host_services.h"
#include "host/port_failure_log.h"

namespace rotunda::host {

// Builds the runtime in a fixed order: check the settings file, make the services, note plain
// pointers to some of them, then hand them all to the plug-in loader. A null return leaves the
// reason in `error`, and the half-built runtime is freed with `rt`.
std::unique_ptr<HostRuntime> HostRuntime::create(const RuntimeOptions& options, std::string& error) {
    {
        // A throwaway store, gone at the end of this block; the driver gets its own store below.
        const IniSettingsStore check(options.settingsPath);
        const IniSettingsStore::Snapshot stored = check.snapshot();
        if (!stored.problem.empty()) {
            error = settingsProblemMessage(check, stored.problem);
            return nullptr;
        }
    }
    std::unique_ptr<HostRuntime> rt(new HostRuntime);
    rt->dialogs_ = rotunda::host::driver::dialogEnvironment();
    rt->dialogs_->timerPeriod = options.timerPeriod;

    HostServices services;
    // One sink shared by the line watch and the logger, so both write to the same trace; null when
    // tracing is off.
    auto trace = options.trace ? std::make_shared<TraceSink>(std::cerr) : nullptr;
    auto serial = std::make_unique<PortFailureLog>(std::make_unique<LineWatch>(std::make_unique<PosixSerialPort>(), trace));
    auto settings = std::make_unique<IniSettingsStore>(options.settingsPath);
    // Taken before the moves below empty the local owners; moving a unique_ptr leaves the object
    // where it is, so these stay valid.
    rt->serial_ = &serial->port();
    rt->failureLog_ = serial.get();
    rt->line_ = &serial->line();
    rt->settings_ = settings.get();
    services.serial = std::move(serial);
    services.ini = std::move(settings);
    // The folder is the path's parent: "conf/dome.ini" gives "conf", a bare "dome.ini" gives an
    // empty string.
    services.facade = std::make_unique<HostFacade>(
        rt->dialogs_, std::filesystem::path(options.settingsPath).parent_path().string(), rt->settings_);
    services.sleeper = std::make_unique<HostSleeper>();
    // Tracing takes precedence: `verbose` is not consulted then.
    if (trace) {
        services.logger = std::make_unique<TraceLogger>(trace);
    } else {
        services.logger = std::make_unique<HostLogger>(options.verbose);
    }
    services.mutex = std::make_unique<HostMutex>();
    services.tickCount = std::make_unique<HostTickCount>();

    rt->plugin_ = LoadedPlugin::load(options.pluginPath, std::move(services), error);
    if (!rt->plugin_) return nullptr;
    // What the driver has just read (it reads its settings when it is made).
    rt->warnings_ = driver::settingWarnings(rt->settings_->load());
    // Known only once the plug-in is loaded; the facade shares this environment object, so it sees
    // the change.
    rt->dialogs_->uiFolder = rt->plugin_->folder();
    return rt;
}

HostRuntime::~HostRuntime() {
    // The driver goes first; it deletes the services it owns.
    plugin_.reset();
}

DriverHandles HostRuntime::handles() const {
    DriverHandles h;
    // A plain address into the loaded driver: the handles must not outlive this runtime.
    h.dome = &plugin_->driver();
    h.port = plugin_->portParams();
    h.dialog = plugin_->settingsDialog();
    h.pluginName = plugin_->name();
    return h;
}

std::uint64_t HostRuntime::portFailures() const { return failureLog_ ? failureLog_->failures() : 0; }

std::string HostRuntime::portReportSince(std::uint64_t mark) const {
    return failureLog_ ? failureLog_->reportSince(mark) : std::string();
}

}  // namespace rotunda::host
