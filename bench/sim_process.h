// sim_process.h - rotunda-sim as a child process of its own.
//
// The simulator is started with --link PATH; it prints the port path on
// standard output once it serves the port, and that line is the readiness
// signal (no sleeping). Stopping sends SIGTERM to that one child, waits for
// it and keeps what it printed on standard error (its request and reply
// counts).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace rotunda::bench {

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts `program` with `arguments` and waits up to `readyWithin` for
    // the port path on its standard output. False with `error` set when it
    // does not come.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               std::chrono::milliseconds readyWithin, std::string& error);
    // The path the simulator printed.
    const std::string& portPath() const { return portPath_; }
    // CPU time (user + system, all its threads) the simulator has used so
    // far, in seconds; NaN when it cannot be read.
    double cpuSeconds() const;
    // Voluntary context switches (wake-ups) of all its threads so far, from
    // /proc; NaN when they cannot be read.
    double wakeUps() const;
    // SIGTERM, wait for the exit; returns what it wrote on standard error.
    std::string stop();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string portPath_;
};

}  // namespace rotunda::bench
