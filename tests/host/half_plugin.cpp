// half_plugin.cpp - a shared library with only one of a plug-in's two
// entry points, for the loader's tests.
#include "plugin/host_interfaces.h"

extern "C" __attribute__((visibility("default"))) int hxPlugInName2(BasicStringInterface& name) {
    name.assign("half a plug-in");
    return 0;
}
