// host_runtime.cpp - the host's services around one loaded driver.
#include "host_runtime.h"

#include <filesystem>
#include <iostream>

#include "host_services.h"

namespace rotunda::host {

std::unique_ptr<HostRuntime> HostRuntime::create(const RuntimeOptions& options, std::string& error) {
    std::unique_ptr<HostRuntime> rt(new HostRuntime);
    rt->dialogs_ = std::make_shared<DialogEnvironment>();
    rt->dialogs_->timerPeriod = options.timerPeriod;

    HostServices services;
    auto serial = std::make_unique<PosixSerialPort>();
    auto settings = std::make_unique<IniSettingsStore>(options.settingsPath);
    rt->serial_ = serial.get();
    rt->settings_ = settings.get();
    auto trace = options.trace ? std::make_shared<TraceSink>(std::cerr) : nullptr;
    auto line = std::make_unique<LineWatch>(std::move(serial), trace);
    rt->line_ = line.get();
    services.serial = std::move(line);
    services.settings = std::move(settings);
    services.facade = std::make_unique<HostFacade>(
        rt->dialogs_, std::filesystem::path(options.settingsPath).parent_path().string());
    services.sleeper = std::make_unique<HostSleeper>();
    if (trace) {
        services.logger = std::make_unique<TraceLogger>(trace);
    } else {
        services.logger = std::make_unique<HostLogger>(options.verbose);
    }
    services.mutex = std::make_unique<HostMutex>();
    services.tickCount = std::make_unique<HostTickCount>();

    rt->plugin_ = LoadedPlugin::load(options.pluginPath, std::move(services), error);
    if (!rt->plugin_) return nullptr;
    rt->dialogs_->uiFolder = rt->plugin_->folder();
    return rt;
}

HostRuntime::~HostRuntime() {
    // The driver goes first; it deletes the services it owns.
    plugin_.reset();
}

DriverHandles HostRuntime::handles() const {
    DriverHandles h;
    h.dome = &plugin_->driver();
    h.port = plugin_->portParams();
    h.dialog = plugin_->settingsDialog();
    h.pluginName = plugin_->name();
    return h;
}

std::unique_ptr<CommandSession> HostRuntime::session(const CommandOptions& options, std::ostream& out,
                                                     std::ostream& err) {
    auto s = std::make_unique<CommandSession>(handles(), dialogs_, options, out, err);
    s->settings = settings_;
    PosixSerialPort* serial = serial_;
    LineWatch* line = line_;
    s->linkDiagnostics = [serial, line] {
        // The first fault on the line names the cause; then what the port
        // itself knows; either beats the bare result code.
        if (std::string first = line->firstFault(); !first.empty()) return first;
        return serial->lastError().empty() ? serial->portName() : serial->lastError();
    };
    s->lineDiagnostics = [line] { return line->firstFault(); };
    s->commandStarting = [line] { line->mark(); };
    s->shutterStatus = [line] { return line->shutterStatus(); };
    return s;
}

}  // namespace rotunda::host
