// main.cpp - rotunda-sim: a simulated dome controller on a pseudo-terminal.
//
// Prints the port path (the --link path when given) once the controller
// serves it, then runs until SIGINT or SIGTERM and prints its counts.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/cli11_conventions.h"
#include "sim/simulator.h"

namespace {

// "KIND:rate=P", "KIND:next=N" or "KIND:after=K,count=N" (keys may be combined).
bool parseFault(const std::string& text, rotunda::sim::FaultRules& rules, std::string& error) {
    // Without a colon, substr(0, npos) yields the whole text, so an unknown kind is reported
    // before missing settings are.
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    rotunda::sim::FaultKind kind{};
    if (!rotunda::sim::faultFromName(name, kind)) {
        error = "unknown fault kind '" + name + "'";
        return false;
    }
    // This must come before the settings are cut out: npos + 1 wraps to 0, and the whole text
    // would be read as settings.
    if (colon == std::string::npos) {
        error = "fault '" + name + "' needs rate=P, next=N or after=K,count=N";
        return false;
    }
    rotunda::sim::FaultRule rule;
    std::string rest = text.substr(colon + 1);
    std::size_t pos = 0;
    // The test is <= so that an empty last item is still looked at: "noise:" and "noise:rate=1,"
    // both end in the KEY=VALUE error instead of passing unnoticed.
    while (pos <= rest.size()) {
        const std::size_t comma = rest.find(',', pos);
        const std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            error = "fault setting '" + item + "' is not KEY=VALUE";
            return false;
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        try {
            std::size_t used = 0;
            if (key == "rate") {
                rule.rate = std::stod(value, &used);
                // Caught below together with the exceptions of stod, stoul and stoull, so an
                // out-of-range rate gives the same message as an unreadable number.
                if (rule.rate < 0.0 || rule.rate > 1.0) throw std::out_of_range("rate");
            } else if (key == "next" || key == "count") {
                rule.count = static_cast<std::uint32_t>(std::stoul(value, &used));
            } else if (key == "after") {
                rule.afterFrames = std::stoull(value, &used);
            } else {
                error = "unknown fault setting '" + key + "'";
                return false;
            }
            // The conversions stop at the first character they cannot use; comparing the length
            // they used rejects values such as "0.5x".
            if (used != value.size()) throw std::invalid_argument(value);
        } catch (const std::exception&) {
            error = "bad value in fault setting '" + item + "'";
            return false;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // With no count left, strikes() skips the afterFrames test, so a bare after=K would do
    // nothing. "late:after=5" becomes a single strike, possible from the sixth request on, since
    // framesIn - base must exceed 5.
    if (rule.afterFrames > 0 && rule.count == 0) rule.count = 1;
    // Stored only once every setting has parsed, and as a whole: a second --fault of the same kind
    // replaces the first, nothing is merged.
    rules[static_cast<std::size_t>(kind)] = rule;
    return true;
}

}  // namespace

// Returns 2 for a bad --fault, 1 when the simulator cannot start and 0 after a signal;
// parseCommandLine chooses its own code.
int main(int argc, char** argv) {
    rotunda::sim::Options o;
    std::vector<std::string> faults;
    bool noPacing = false;

    CLI::App app{"Simulated Rotunda II dome controller on a pseudo-terminal"};
    namespace cli = rotunda::cli;
    using Rule = cli::NumberRule;
    cli::addVersionFlag(app, "rotunda-sim");
    app.add_option("--firmware", o.firmware, "Firmware version byte of the init reply")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 255)));
    app.add_option("--encoder-ticks", o.encoderTicks, "True encoder count of one dome revolution")
        ->capture_default_str()->check(cli::plainNumberCheck(Rule::wholeBetween(1, 65535)));
    app.add_option("--ticks-per-rev", o.ticksPerRev, "Controller's ticks-per-revolution setting at power-up")
        ->capture_default_str()->check(cli::plainNumberCheck(Rule::wholeBetween(1, 65535)));
    // Only the 32-bit range is checked here. That the position lies below --encoder-ticks depends
    // on two options, so start() tests it and a violation exits with 1.
    app.add_option("--home-raw", o.homeRaw, "Raw encoder position of the home sensor")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 4294967295.0)));
    app.add_option("--start-raw", o.startRaw, "Raw encoder position at power-up")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 4294967295.0)));
    app.add_option("--speed", o.degreesPerSecond, "Rotation speed in degrees per second")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::positive("degrees per second")));
    app.add_option("--shutter-time", o.shutterSeconds, "Travel time of one shutter leaf in seconds")
        ->capture_default_str()->check(cli::plainNumberCheck(Rule::nonNegative("seconds")));
    app.add_option("--debounce", o.debounceMs, "Debounce time at power-up in ms")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 2550, "milliseconds")));
    app.add_option("--park-ticks", o.parkTicks, "Stored park position at power-up")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 65535)));
    app.add_flag("--no-pacing", noPacing, "Send and take bytes at once instead of at the wire speed");
    // Used only while pacing is on: 19200 gives 10e9 / 19200, rounded to 520833 ns a byte, in each
    // direction.
    app.add_option("--baud", o.baud, "Wire speed for pacing (10 bits a byte)")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(1, 4294967295.0, "bits per second")));
    app.add_option("--adapter-latency-ms", o.adapterLatencyMs,
                   "A USB-serial adapter's latency timer: reply bytes are held until this many ms have passed since "
                   "the first held byte or its buffer is full (0: no adapter; 16 is the usual default, 1 low latency)")
        ->capture_default_str()->check(cli::plainNumberCheck(Rule::wholeBetween(0, 255, "milliseconds")));
    // Has no effect when the latency is 0. With 62 bytes, a lone status reply of 10 bytes never
    // fills the buffer and waits for the timer.
    app.add_option("--adapter-buffer-bytes", o.adapterBufferBytes,
                   "The adapter's buffer: a full one goes on at once (62, the payload of a 64-byte USB packet)")
        ->capture_default_str()->check(cli::plainNumberCheck(Rule::wholeBetween(1, 4096, "bytes")));
    app.add_option("--link", o.link, "Stable symlink to the slave side, replaced atomically");
    app.add_option("--log", o.logPath, "Log every frame in hex with direction and time to this file");
    app.add_option("--seed", o.seed, "Seed of the fault decisions")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 4294967295.0)));
    // One reply can be late, noisy and corrupted at once, but takes at most one of checksum,
    // command, length and short; a hangup or silence rules out all of these.
    app.add_option("--fault", faults,
                   "KIND:rate=P | KIND:next=N | KIND:after=K,count=N; KIND is noise, checksum, command, "
                   "length, short, silence, late, home-error or hangup (repeatable)");
    // Each noise byte is drawn from the generator that also decides the faults, so changing this
    // number shifts later rate decisions even with the same seed.
    app.add_option("--noise-bytes", o.noiseBytes, "Noise bytes before a reply")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 4294967295.0)));
    app.add_option("--late-ms", o.lateMs, "Delay of a late reply in ms")->capture_default_str()
        ->check(cli::plainNumberCheck(Rule::wholeBetween(0, 4294967295.0, "milliseconds")));
    app.add_option("--hangup-ms", o.hangupMs, "Time the port stays away after a hang-up in ms")
        ->capture_default_str()->check(cli::plainNumberCheck(Rule::wholeBetween(0, 4294967295.0, "milliseconds")));
    // Tests whether a code is present, not its value, so an exit code of 0 also ends the program
    // here.
    if (const auto exit = cli::parseCommandLine(app, argc, argv, "rotunda-sim")) return *exit;
    o.pacing = !noPacing;
    for (const std::string& f : faults) {
        std::string error;
        if (!parseFault(f, o.faults, error)) {
            std::cerr << "rotunda-sim: " << error << "\n";
            return 2;
        }
    }

    // The simulator's thread inherits this mask, so the signals reach sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Has to precede start(), which creates the thread. A signal that comes during start-up stays
    // pending until sigwait takes it, so the link is still removed on the way out.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    rotunda::sim::Simulator sim(o);
    std::string error;
    // Returns true only after the thread has reported that it is serving, so the path printed next
    // can be opened at once.
    if (!sim.start(&error)) {
        std::cerr << "rotunda-sim: " << error << "\n";
        return 1;
    }
    // endl flushes, so a program reading this through a pipe gets the path right away. Without
    // --link the path may change after a hang-up.
    std::cout << sim.slavePath() << std::endl;

    int sig = 0;
    sigwait(&signals, &sig);
    // Taken before stop(), which discards the state behind the counts; afterwards stats() returns
    // an empty Stats.
    const rotunda::sim::Stats s = sim.stats();
    sim.stop();
    // Requests equal replies plus unanswered plus hang-ups: 10 requests with one silence and one
    // hang-up show 8 replies and 1 unanswered. A silence is counted again in the fault list.
    std::cerr << "rotunda-sim: " << s.framesIn << " requests, " << s.framesOut << " replies, " << s.discardedBytes
              << " bytes discarded, " << s.unanswered << " unanswered";
    for (std::size_t i = 0; i < rotunda::sim::kFaultKindCount; ++i) {
        if (s.faults[i] > 0)
            std::cerr << ", " << rotunda::sim::faultName(static_cast<rotunda::sim::FaultKind>(i)) << " " << s.faults[i];
    }
    std::cerr << "\n";
    return 0;
}
