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
    services.serial = std::move(serial);
    services.settings = std::move(settings);
    services.facade = std::make_unique<HostFacade>(
        rt->dialogs_, std::filesystem::path(options.settingsPath).parent_path().string());
    services.sleeper = std::make_unique<HostSleeper>();
    services.logger = std::make_unique<HostLogger>(options.verbose);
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
    s->linkDiagnostics = [serial] {
        // What the port itself knows beats the bare result code.
        return serial->lastError().empty() ? serial->portName() : serial->lastError();
    };
    s->portLatency = [serial] { return serial->lowLatencyText(); };
    return s;
}

}  // namespace rotunda::host
