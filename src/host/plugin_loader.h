// plugin_loader.h - loads a dome-driver plug-in and creates its driver.
//
// The library is opened with dlopen(RTLD_NOW | RTLD_LOCAL); both entry
// points must be there. The factory receives the host services and owns
// them from then on (they are handed over with release()). The driver is
// deleted through its DomeDriverInterface before the library is closed.
//
// When the file is not a plug-in the error says what is wrong with it: not
// found, not a shared library, or a shared library without the entry
// points.
#pragma once

#include <memory>
#include <string>

#include "plugin/host_interfaces.h"

namespace rotunda::host {

// The folder of the running executable (from /proc/self/exe).
std::string executableFolder();
// The installed plug-in's folder relative to the installed programs'
// folder, as configured at build time ("../lib/x86_64-linux-gnu/rotunda").
std::string installedPluginFolder();
// librotundaII.so beside the running executable (or, for an installed
// one, in installedPluginFolder() from the executable's folder).
std::string defaultPluginPath();

// A loaded driver's interfaces, as its front ends use them. Only `dome` is
// always there.
struct DriverHandles {
    DomeDriverInterface* dome = nullptr;
    SerialPortParams2Interface* port = nullptr;
    ModalSettingsDialogInterface* dialog = nullptr;
    std::string pluginName;
};

class LoadedPlugin {
public:
    // Opens the library at `path` and creates one driver with `services`
    // (host_interfaces.h), which the driver then owns.
    // Returns null and sets `error` when that fails.
    static std::unique_ptr<LoadedPlugin> load(const std::string& path, HostServices services, std::string& error,
                                              int instanceIndex = 0);
    ~LoadedPlugin();

    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    DomeDriverInterface& driver() const { return *driver_; }
    // The optional interfaces, null when the driver does not offer them.
    SerialPortParams2Interface* portParams() const { return portParams_; }
    ModalSettingsDialogInterface* settingsDialog() const { return settingsDialog_; }
    HxGUIEventInterface* events() const { return events_; }
    LoggerInterface* logger() const { return logger_; }

    const std::string& name() const { return name_; }  // as the plug-in names itself
    const std::string& path() const { return path_; }
    std::string folder() const;                         // where the plug-in lies

private:
    LoadedPlugin() = default;

    void* handle_ = nullptr;
    DomeDriverInterface* driver_ = nullptr;
    SerialPortParams2Interface* portParams_ = nullptr;
    ModalSettingsDialogInterface* settingsDialog_ = nullptr;
    HxGUIEventInterface* events_ = nullptr;
    LoggerInterface* logger_ = nullptr;
    std::string name_, path_;
};

}  // namespace rotunda::host
