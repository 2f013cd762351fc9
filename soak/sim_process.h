// sim_process.h - a simulated controller in a process of its own, steered
// over a socket pair.
//
// The soak talks to the controller only through the pty, as a host talks to
// real hardware; the simulator runs in a forked child so that its thread,
// descriptors and CPU time are not the host process's. The socket lets the
// soak read the simulator's counters between calls, switch its faults off
// and arm a hang-up at a moment of its choosing, which the plain rotunda-sim
// front end cannot do while it runs.
//
// spawn() must be called while the process has a single thread and before
// it opens the serial port: the child inherits every descriptor open at the
// time of the fork.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/simulator.h"

namespace rotunda::soak {

class SimProcess {
public:
    // Forks and starts the simulator in the child; returns once it serves
    // its port, or null with `error` set.
    static std::unique_ptr<SimProcess> spawn(const sim::Options& options, std::string& error);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The simulator's counters now.
    sim::Stats stats();
    // Returns once the port is up (at once unless a hang-up keeps it away).
    bool waitPortUp();
    // Clears every fault rule.
    bool faultsOff();
    // The reply to the next request the controller takes in becomes a hang-up.
    bool armHangUp();
    // The next `count` replies all get the fault `kind` (its random rate
    // stays as it was).
    bool burst(sim::FaultKind kind, unsigned count);
    // Stops the simulator and reaps the child; returns its last counters.
    sim::Stats stop();

    pid_t pid() const { return pid_; }
    const std::string& port() const { return port_; }
    // CLOCK_MONOTONIC nanoseconds of the simulator's start, the zero of its
    // log's time stamps (within microseconds).
    std::int64_t startNs() const { return startNs_; }

private:
    SimProcess() = default;
    bool command(char c, void* answer, std::size_t size);

    pid_t pid_ = -1;
    int socket_ = -1;
    std::string port_;
    std::int64_t startNs_ = 0;
    bool stopped_ = false;
    sim::Stats last_{};
};

// CLOCK_MONOTONIC in nanoseconds (shared by every process on the machine).
std::int64_t monotonicNs();

}  // namespace rotunda::soak
