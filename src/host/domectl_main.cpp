// domectl - drive a dome from the command line through its driver plug-in.
//
//   domectl [--plugin PATH] [--settings FILE] [--port DEVICE] [--json]
//           [--no-wait] [--timeout SECONDS] [--sim [--sim-...]] COMMAND [ARGS]
//
// The command line is parsed here; the commands themselves live in the
// host library (commands.h), shared with the shell and other front ends.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "host_runtime.h"
#include "sim_embed.h"
#include "serve_command.h"

namespace {

// Written by the signal handler and read or cleared by ordinary code through the session's
// callbacks in main. volatile sig_atomic_t is the type the language lets a handler write without
// tearing; a plain bool could be cached by the optimizer and the change missed.
volatile sig_atomic_t gInterrupted = 0;

// The first Ctrl-C asks the running command to stop (a motion is then
// aborted); a second one ends the program at once.
void onInterrupt(int signal) {
    // SIGINT and SIGTERM share this flag, so a Ctrl-C followed by a SIGTERM counts as the second
    // signal. Whichever arrives second is the one the process ends with.
    if (gInterrupted) {
        // The default action about to be taken ends the process without running destructors, so
        // the simulator's files have to be removed here.
        rotunda::host::removeEmbeddedSimulatorFiles();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        // The raised signal is blocked while its own handler runs, so it stays pending until this
        // return and is then delivered with the default action. The process therefore dies by the
        // signal itself, which a calling shell can tell from an ordinary exit code.
        return;
    }
    gInterrupted = 1;
}

// sa_mask stays empty, so one of the two signals can interrupt the handler of the other.
// SA_RESTART lets a restartable call, such as a blocking read, resume after the first signal
// instead of failing with EINTR; the request to stop is seen through gInterrupted, not through a
// failed call.
void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

// Works in stages, each needing the one before: parse, turn the command into words, settle the
// paths, start the simulator if asked, create the runtime, then give its session the port, the
// interrupt callbacks and the command. A stage that fails returns an exit code at once, and the
// locals are destroyed in reverse order.
int main(int argc, char** argv) {
    using namespace rotunda::host;

    CLI::App app{"domectl - drive a dome through its driver plug-in"};
    // Exactly one command must be given; taking the front of the subcommand list after parsing
    // relies on it.
    app.require_subcommand(1);
    // Lets global options follow the command, as in "goto 90 --json". Subcommands inherit this
    // setting when they are added, so it has to be set before the first add_subcommand.
    app.fallthrough();

    // Optional, so that an option left out differs from one given and the defaults of the runtime
    // and the driver are replaced only on request.
    std::optional<std::string> pluginPath, settingsPath, portName;
    bool json = false, noWait = false;
    std::optional<double> timeout;
    app.add_option("--plugin", pluginPath, "the driver plug-in (default: librotundaII.so beside domectl)");
    app.add_option("--settings", settingsPath,
                   "the settings file (default: $XDG_CONFIG_HOME/rotunda/settings.ini or ~/.config/rotunda/settings.ini)");
    app.add_option("--port", portName, "the serial port, stored through the driver before linking");
    app.add_flag("--json", json, "print one JSON object per result");
    app.add_flag("--no-wait", noWait, "return right after starting a motion");
    app.add_option("--timeout", timeout, "abort a motion that has not completed after SECONDS")
        ->check(CLI::PositiveNumber);

    // A simulated controller inside domectl, on a pseudo-terminal.
    bool useSim = false;
    SimKnobs knobs;
    CLI::Option* simFlag = app.add_flag("--sim", useSim,
                                        "drive a simulated controller run inside domectl (settings in "
                                        "settings-sim.ini beside the usual file unless --settings is given)");
    // needs() makes a simulator option without --sim a parse error instead of a setting silently
    // ignored.
    const auto simOption = [&](CLI::Option* o) { o->needs(simFlag)->group("Simulator (with --sim)"); };
    simOption(app.add_option("--sim-speed", knobs.degreesPerSecond, "rotation speed in degrees per second "
                             "(default 30, the demo 40)")->check(CLI::PositiveNumber));
    simOption(app.add_option("--sim-shutter", knobs.shutterSeconds, "travel time of one shutter leaf in seconds "
                             "(default 3)")->check(CLI::NonNegativeNumber));
    simOption(app.add_option("--sim-ticks", knobs.encoderTicks, "true encoder count of one revolution "
                             "(default 1000)")->check(CLI::Range(1, 65535)));
    simOption(app.add_option("--sim-firmware", knobs.firmware, "firmware version byte (default 5)")
                  ->check(CLI::Range(0, 255)));
    simOption(app.add_flag("--sim-no-pacing", knobs.noPacing, "send bytes at once instead of at 19200 baud"));
    simOption(app.add_option("--sim-fault", knobs.faults, "KIND=RATE, KIND=next:N, KIND=after:K[:N] (or rotunda-sim's "
                             "KIND:rate=P forms); KIND is noise, checksum, command, length, short, silence, late, "
                             "home-error or hangup (repeatable)"));
    simOption(app.add_option("--sim-seed", knobs.seed, "seed of the fault decisions (default 1)"));
    simOption(app.add_option("--sim-hangup-ms", knobs.hangupMs, "how long a hang-up keeps the port away "
                             "(default 1000)"));
    simOption(app.add_option("--sim-log", knobs.logPath, "log every frame in hex with its direction and time"));
    simOption(app.add_option("--sim-adapter-latency-ms", knobs.adapterLatencyMs,
                             "hold reply bytes as a USB-serial adapter's latency timer does (default 0: no "
                             "adapter; 16 is an adapter's usual default, 1 low latency)")
                  ->check(CLI::Range(0, 255)));

    // Every command passes its words on to the shared command runner,
    // which checks them once for the command line and the shell alike.
    std::vector<std::string> words;
    // Numbers are kept as the text the user typed: "goto abc" passes the parser and is left to the
    // command runner to judge.
    std::string azimuth, milliseconds;
    std::vector<std::string> assignments;
    std::optional<std::string> device;
    struct Command {
        const char* name;
        const char* help;
    };
    // Commands that take no arguments of their own. The names are also the keys compared after
    // parsing, for "settings", "demo" and "shell", so renaming one here means changing its
    // comparison too.
    const Command plain[] = {
        {"info", "plug-in name, identity texts, driver and firmware version"},
        {"status", "azimuth, elevation and the completion of goto, open, close, park and find home"},
        {"park", "park the dome"},
        {"unpark", "unpark the dome"},
        {"home", "find the home position"},
        {"open", "open the shutter"},
        {"close", "close the shutter"},
        {"abort", "stop every motion"},
        {"calibrate", "measure the ticks per revolution and store them"},
        {"settings", "print the stored settings"},
        {"shell", "an interactive prompt that keeps one link open"},
        {"demo", "link, info, goto, open, close, sync, home, calibrate, park, then a summary"},
    };
    for (const Command& c : plain) app.add_subcommand(c.name, c.help);
    app.add_subcommand("goto", "turn the dome to an azimuth")->add_option("AZ", azimuth, "degrees")->required();
    app.add_subcommand("sync", "tell the driver the dome stands at an azimuth")
        ->add_option("AZ", azimuth, "degrees")
        ->required();
    app.add_subcommand("debounce", "set the controller's debounce time")
        ->add_option("MS", milliseconds, "milliseconds: 20 to 250 in steps of 10")
        ->required();
    app.add_subcommand("configure", "set controls of the settings dialog and press OK")
        ->add_option("NAME=VALUE", assignments, "a control of the dialog and its new value")
        ->required();
    app.add_subcommand("port", "print the serial port, or store a new one")->add_option("DEVICE", device);
    // The simulator's port is for this run only; --port would store a name.
    app.get_option("--port")->excludes(simFlag);
    ServeOptions serveOptions;
    std::optional<int> discoveryPort;
    bool noDiscovery = false;
    {
        CLI::App* s = app.add_subcommand("serve", "serve the dome to Alpaca clients over HTTP until Ctrl-C");
        s->add_option("--listen", serveOptions.listen,
                      "ADDR:PORT, ADDR, :PORT or [IPv6]:PORT to listen on (default 127.0.0.1:11111, this machine only)");
        // The option is kept so that --no-discovery can exclude it: giving both is a usage error.
        auto* dp = s->add_option("--discovery-port", discoveryPort, "UDP port of Alpaca discovery (default 32227, 0: any)");
        s->add_flag("--no-discovery", noDiscovery, "do not answer discovery probes")->excludes(dp);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help, for which exit() prints the help and returns 0. Its
        // various non-zero codes for real errors are all folded into ExitUsage.
        const int rc = app.exit(e);
        return rc == 0 ? ExitOk : ExitUsage;
    }

    const CLI::App* chosen = app.get_subcommands().front();
    const std::string command = chosen->get_name();
    // The command comes first, then its arguments: "goto 90" gives {"goto", "90"}, "configure A=1
    // B=2" gives {"configure", "A=1", "B=2"}, and "port" without a device gives {"port"} alone.
    words.push_back(command);
    if (command == "goto" || command == "sync") words.push_back(azimuth);
    if (command == "debounce") words.push_back(milliseconds);
    if (command == "configure") words.insert(words.end(), assignments.begin(), assignments.end());
    if (command == "port" && device) words.push_back(*device);

    CommandOptions options;
    options.json = json;
    options.noWait = noWait;
    options.timeoutSeconds = timeout;
    // Off when standard output is a pipe or a file.
    options.progress = ::isatty(STDOUT_FILENO) == 1;

    RuntimeOptions runtimeOptions;
    if (pluginPath) runtimeOptions.pluginPath = *pluginPath;
    if (settingsPath) runtimeOptions.settingsPath = *settingsPath;
    // Trying the simulator leaves the real dome's settings alone.
    if (useSim && !settingsPath) runtimeOptions.settingsPath = simSettingsPath(runtimeOptions.settingsPath);
    const char* verbose = std::getenv("DOMECTL_VERBOSE");
    // Unset, empty and "0" mean off; anything else turns it on, even "false".
    runtimeOptions.verbose = verbose && *verbose && std::string(verbose) != "0";

    // Printing the stored settings needs no driver.
    if (command == "settings") {
        // Returns before the simulator or the plug-in is started, but after the path is settled,
        // so "settings --sim" prints the simulator's settings file. The store is declared before
        // the session that points to it and so outlives it.
        IniSettingsStore store(runtimeOptions.settingsPath);
        CommandSession s(DriverHandles{}, nullptr, options, std::cout, std::cerr);
        s.settings = &store;
        return s.showSettings();
    }

    std::string error;
    // The simulator is made before the driver and so outlives it: the
    // driver closes its port before the simulator goes.
    std::unique_ptr<EmbeddedSimulator> simulator;
    if (useSim) {
        rotunda::sim::Options simOpts;
        // The demo's values go in before simOptions receives the knobs, so they are the starting
        // point it works from.
        if (command == "demo") {
            simOpts.degreesPerSecond = kDemoDegreesPerSecond;
            simOpts.shutterSeconds = kDemoShutterSeconds;
        }
        if (!simOptions(knobs, simOpts, error)) {
            std::cerr << "error: " << error << '\n';
            return ExitUsage;
        }
        simulator = EmbeddedSimulator::start(simOpts, error);
        if (!simulator) {
            std::cerr << "error: " << error << '\n';
            // With --json the failure also goes to standard output as one object, so a program
            // reading it still gets a result. The library orders the keys alphabetically: command,
            // message, ok.
            if (json) std::cout << nlohmann::json{{"command", command}, {"ok", false}, {"message", error}}.dump() << '\n';
            return ExitFailure;
        }
    }
    auto runtime = HostRuntime::create(runtimeOptions, error);
    if (!runtime) {
        std::cerr << "error: " << error << '\n';
        if (json) std::cout << nlohmann::json{{"command", command}, {"ok", false}, {"message", error}}.dump() << '\n';
        return ExitFailure;
    }
    // Message boxes of the settings dialog, with their title.
    runtime->dialogs()->messages = [](const std::string& title, const std::string& text) {
        // Standard error keeps these texts out of the results on standard output, which with
        // --json are meant to be parsed.
        std::cerr << title << ": " << text << '\n';
    };

    auto session = runtime->session(options, std::cout, std::cerr);
    if (portName) {
        const std::string chosenPort = *portName;
        // The name is captured by value, so the callback does not depend on main's variables. The
        // flag is true here because --port stores the name, and false for the simulator's port
        // below.
        session->portOverride = [chosenPort] { return std::optional<PortChoice>(PortChoice{chosenPort, true}); };
    }
    // Cannot override a --port choice, since the parser refuses --port together with --sim.
    if (simulator) {
        // For this run only: the stored port name stays the real dome's.
        const std::string simPort = simulator->portPath();
        session->portOverride = [simPort] { return std::optional<PortChoice>(PortChoice{simPort, false}); };
        session->trueTicksPerRev = simulator->trueTicks();
    }
    // Installed only once start-up is over: before this point the handler cannot swallow a first
    // Ctrl-C that no session would look at.
    installInterruptHandler();
    session->interrupted = [] { return gInterrupted != 0; };
    // After clearing, the next signal counts as a first one again and asks for a stop instead of
    // ending the program.
    session->clearInterrupt = [] { gInterrupted = 0; };

    if (command == "serve") {
        serveOptions.discovery = !noDiscovery;
        serveOptions.discoveryPort = discoveryPort;
        // The server gets the runtime rather than this session, so the port choice has to be
        // evaluated and handed over here. With neither --port nor --sim the callback is empty and
        // the port in serveOptions stays as it was.
        if (session->portOverride) serveOptions.port = session->portOverride();
        return serve(*runtime, serveOptions, std::cout, std::cerr);
    }
    if (command == "shell") {
        // Looks at standard input, not output: commands piped in from a script make the shell
        // non-interactive even when its output is a terminal.
        const bool interactive = ::isatty(STDIN_FILENO) == 1;
        return session->shell(std::cin, interactive);
    }
    // Every remaining command goes through the shared runner, and its result becomes the exit
    // status.
    return session->run(words);
}
