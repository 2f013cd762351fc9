// main.cpp - the plug-in's two exported entry points.
//
// The host learns the plug-in's name with hxPlugInName2 and creates one
// driver with hxPlugInFactory2. These are the only symbols the library
// exports; no exception leaves them.
#include <new>
#include <utility>

#include "plugin/host_interfaces.h"
#include "plugin/hxdome.h"

#define HX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

HX_PLUGIN_EXPORT int hxPlugInName2(BasicStringInterface& name) {
    try {
        name.assign(hxdome::PlugInName);
    } catch (...) {
        // The host's string failed; there is nothing to report it with.
    }
    return 0;
}

HX_PLUGIN_EXPORT int hxPlugInFactory2(const char* selection, const int& instanceIndex,
                                      SerialPortInterface* serial, HostFacadeForDriversInterface* facade,
                                      SleeperInterface* sleeper, BasicIniUtilInterface* ini,
                                      LoggerInterface* logger, MutexInterface* mutex,
                                      TickCountInterface* tickCount, void** driverOut) {
    if (driverOut) *driverOut = nullptr;
    // The host has handed the services over: owned from here on, so that
    // they are freed when no driver can be made.
    HxDome::Services services;
    services.serial.reset(serial);
    services.facade.reset(facade);
    services.sleeper.reset(sleeper);
    services.ini.reset(ini);
    services.logger.reset(logger);
    services.mutex.reset(mutex);
    services.tickCount.reset(tickCount);
    DomeDriverInterface* driver = nullptr;
    try {
        driver = new HxDome(selection, instanceIndex, std::move(services));
    } catch (...) {
        return 0;
    }
    if (driverOut) {
        *driverOut = static_cast<void*>(driver);
    } else {
        // Nowhere to hand the driver to: do not leak it.
        delete driver;
    }
    return 0;
}
