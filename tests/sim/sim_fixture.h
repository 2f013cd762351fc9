// sim_fixture.h - a started simulator and a client on its slave side.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "pty_client.h"
#include "sim/simulator.h"
#include "support/temp_folder.h"

namespace simtest {

using rotunda::sim::AzStatus;
using rotunda::sim::FaultKind;
using rotunda::sim::FaultRule;
using rotunda::sim::Options;
using rotunda::sim::ShStatus;
using rotunda::sim::Simulator;
using rotunda::sim::State;
using rotunda::sim::Stats;

// Fast, unpaced: a revolution of 1000 ticks in 10 ms.
inline Options fastOptions() {
    Options o;
    o.pacing = false;
    o.degreesPerSecond = 36000.0;
    o.shutterSeconds = 0.05;
    o.debounceMs = 0;
    return o;
}

class TempDir : public rotunda::test::TempFolder {
public:
    TempDir() : rotunda::test::TempFolder("sim") {}
};

class SimFixture : public ::testing::Test {
protected:
    void boot(const Options& o) {
        sim = std::make_unique<Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        client = std::make_unique<PtyClient>(sim->slavePath());
        ASSERT_TRUE(client->ok()) << sim->slavePath();
    }
    void TearDown() override {
        client.reset();
        sim.reset();
    }

    // Sends a request and expects a plain acknowledgement with this reply code.
    void ack(const Bytes& request) {
        const Bytes r = client->exchange(request);
        ASSERT_EQ(r.size(), 4u) << "no acknowledgement";
        EXPECT_EQ(r[2], request[2] | 0x80);
        EXPECT_TRUE(sumsToZero(r));
    }

    // Polls until the azimuth status is one of the two values at rest.
    Status waitAtRest() {
        Status s;
        EXPECT_TRUE(client->waitStatus(s, [](const Status& st) { return st.az == 1 || st.az == 4 || st.az == 5; }))
            << "dome still moving, az " << int(s.az);
        return s;
    }

    std::unique_ptr<Simulator> sim;
    std::unique_ptr<PtyClient> client;
};

}  // namespace simtest
