// main.cpp - the plug-in's two exported entry points.
//
// The host learns the plug-in's name with hxPlugInName2 and creates one
// driver with hxPlugInFactory2. These are the only symbols the library
// exports; no exception leaves them.
#include <new>

#include "plugin/host_interfaces.h"
#include "plugin/hxdome.h"

#define HX_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Used only when no driver could be made: the host has handed the services
// over, so nobody else would free them.
template <typename T>
void discard(T* service) noexcept {
    delete service;
}

}  // namespace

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
    DomeDriverInterface* driver = nullptr;
    try {
        driver = new HxDome(selection, instanceIndex, serial, facade, sleeper, ini, logger, mutex, tickCount);
    } catch (...) {
        discard(serial);
        discard(facade);
        discard(sleeper);
        discard(ini);
        discard(logger);
        discard(mutex);
        discard(tickCount);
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
