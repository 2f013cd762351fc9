// sim_embed.h - a simulated dome controller inside domectl.
//
// `domectl --sim COMMAND` starts a rotunda::sim::Simulator on a
// pseudo-terminal before the driver links, points the driver at it for this
// run only, and stops it when domectl ends. The simulator's port is reached
// through a symlink in a private folder of its own, so its path stays the
// same when a simulated hang-up brings the port back on a new pty, just as
// an unplugged and replugged adapter keeps its udev name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace rotunda::domectl {

// The simulator knobs of the command line, before they become sim::Options.
struct SimKnobs {
    std::optional<double> degreesPerSecond;   // rotation speed
    std::optional<double> shutterSeconds;     // travel time of one shutter leaf
    std::optional<unsigned> encoderTicks;     // true count of one revolution
    std::optional<unsigned> firmware;         // version byte of the init reply
    bool noPacing = false;                    // bytes at once instead of at 19200 baud
    std::vector<std::string> faults;          // see parseSimFault
    std::optional<unsigned> seed;             // of the fault decisions
    std::optional<unsigned> hangupMs;         // how long a hang-up keeps the port away
    std::optional<unsigned> adapterLatencyMs; // a USB-serial adapter's latency timer (0: none)
    std::string logPath;                      // frame log, "" for none
};

// Defaults of the demo: a speed and shutter time at which the whole demo
// ends within about a minute, with every motion still visible.
inline constexpr double kDemoDegreesPerSecond = 40.0;
inline constexpr double kDemoShutterSeconds = 3.0;

// Parses one fault option into `rules`:
//   KIND=RATE        each reply gets it with probability RATE (0 to 1)
//   KIND=next:N      the next N replies get it
//   KIND=after:K     the reply after K requests gets it
//   KIND=after:K:N   the N replies after K requests get it
// KIND is noise, checksum, command, length, short, silence, late,
// home-error or hangup. rotunda-sim's --fault forms (KIND:rate=P,
// KIND:next=N, KIND:after=K[,count=N]) are taken too. False with a message
// in `error` otherwise, the rules unchanged.
bool parseSimFault(const std::string& text, sim::FaultRules& rules, std::string& error);

// The simulator's options from the knobs; false with `error` on a bad fault.
bool simOptions(const SimKnobs& knobs, sim::Options& options, std::string& error);

// The settings file a --sim run uses when none is given: settings-sim.ini
// in the folder of the user's own settings file.
std::string simSettingsPath(const std::string& userSettingsPath);

class EmbeddedSimulator {
public:
    // Makes the private folder, starts the simulator with its link there and
    // returns once it serves the port; null with `error` when it cannot.
    // `options.link` is replaced.
    static std::unique_ptr<EmbeddedSimulator> start(sim::Options options, std::string& error);
    // Stops the simulator and removes its link and folder.
    ~EmbeddedSimulator();
    EmbeddedSimulator(const EmbeddedSimulator&) = delete;
    EmbeddedSimulator& operator=(const EmbeddedSimulator&) = delete;

    // The stable path of the simulated port.
    const std::string& portPath() const { return link_; }
    // The private folder holding the link.
    const std::string& folder() const { return folder_; }
    // The simulator's true count of one revolution.
    unsigned trueTicks() const { return sim_.options().encoderTicks; }
    sim::Simulator& simulator() { return sim_; }

private:
    explicit EmbeddedSimulator(sim::Options options) : sim_(std::move(options)) {}

    sim::Simulator sim_;
    std::string folder_, link_;
};

// Removes the link and folder of the running embedded simulator, if any,
// with async-signal-safe calls only: for a signal handler that is about to
// end the process without running destructors.
void removeEmbeddedSimulatorFiles() noexcept;

}  // namespace rotunda::domectl
