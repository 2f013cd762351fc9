// proxied_simulator.h - the simulated controller with a ReplyDropper in
// front of it, for the tests of what the driver and the front ends make of
// a reply that is lost or late: unpaced, 360 ticks a revolution, no
// debounce, and the driver's settings that point at the proxy.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/simulator.h"
#include "support/reply_dropper.h"

namespace rotunda::test {

struct ProxiedSimulator {
    ProxiedSimulator(double degreesPerSecond, double shutterSeconds) {
        rotunda::sim::Options so;
        so.pacing = false;
        so.encoderTicks = 360;
        so.ticksPerRev = 360;
        so.degreesPerSecond = degreesPerSecond;
        so.shutterSeconds = shutterSeconds;
        so.debounceMs = 0;
        sim = std::make_unique<rotunda::sim::Simulator>(so);
        std::string error;
        started = sim->start(&error);
        EXPECT_TRUE(started) << error;
        if (started) dropper = std::make_unique<ReplyDropper>(sim->slavePath());
    }

    // The driver's settings for this line: the proxy's port, the
    // simulator's count, home at 0 and park at 180 degrees.
    std::string driverSettings() const {
        return "[RotundaII]\nPortName = " + dropper->driverPath() +
               "\nNbTicksPerRev = 360\nHomeAzimuth = 0\nParkAzimuth = 180\nDebounceTime = 0\n";
    }

    std::unique_ptr<rotunda::sim::Simulator> sim;
    std::unique_ptr<ReplyDropper> dropper;
    bool started = false;  // the simulator is running
};

}  // namespace rotunda::test
