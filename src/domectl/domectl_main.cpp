// domectl - drive a dome from the command line through its driver plug-in.
//
//   domectl [OPTIONS] COMMAND [ARGS]      domectl --help, domectl COMMAND --help
//
// The command line is parsed by the command table (command_table.h), which
// the shell and the help texts share; the commands themselves live in the
// host library (commands.h). Every usage error is found before the plug-in
// is loaded, exits with 2, and with --json is also an error object on
// standard output.
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/rotunda_version.h"
#include "domectl/command_table.h"
#include "domectl/commands.h"
#include "domectl/edit_line.h"
#include "domectl/port_check.h"
#include "domectl/serve_command.h"
#include "domectl/server_commands.h"
#include "domectl/server_file.h"
#include "domectl/sim_embed.h"
#include "domectl/sim_folders.h"
#include "host/host_runtime.h"

namespace {

volatile sig_atomic_t gInterrupted = 0;

// The first Ctrl-C asks the running command to stop (a motion is then
// aborted); a second one ends the program at once.
void onInterrupt(int signal) {
    if (gInterrupted) {
        rotunda::domectl::removeEmbeddedSimulatorFiles();
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    gInterrupted = 1;
}

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// A failure before any command ran (the plug-in, the simulator).
int startFailure(bool json, const std::string& command, const std::string& error) {
    std::cerr << "error: " << error << '\n';
    if (json) {
        nlohmann::ordered_json j{{"command", command}, {"ok", false}};
        j["error"] = {{"code", static_cast<int>(rotunda::domectl::ExitFailure)}, {"message", error}};
        std::cout << j.dump() << '\n';
    }
    return rotunda::domectl::ExitFailure;
}

template <typename T>
std::optional<T> whole(const rotunda::domectl::GivenOptions& o, const std::string& name) {
    if (const auto v = o.number(name)) return static_cast<T>(*v);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace rotunda::domectl;
    using namespace rotunda::host;

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto contextFor = [](const GivenOptions& o) {
        return CommandContext(dialogFileBeside(o.text("--plugin").value_or(defaultPluginPath())));
    };
    const ParsedCommandLine line = parseCommandLine(arguments, contextFor);
    const GivenOptions& given = line.options;
    const CommandEntry* entry = line.command.entry;
    const std::string commandName = entry ? entry->name : line.command.word;

    if (line.version) {
        std::cout << "domectl " << rotunda::kVersion << '\n';
        return ExitOk;
    }
    if (line.help) {
        // Help on a command that is not there is a usage error.
        const bool aboutNothing = !entry || (entry->name == "help" && line.command.args.word);
        if (!line.error.empty() && aboutNothing && !line.command.word.empty())
            return reportUsageError(std::cout, std::cerr, line.json, commandName, line.error);
        const CommandEntry* about = entry;
        if (entry && entry->name == "help") {
            const std::optional<std::string>& word = line.command.args.word;
            about = word ? findCommand(*word, false) : nullptr;
            if (word && !about) about = findCommand(*word, true);
        }
        std::cout << (about ? commandHelp(*about, contextFor(given), false) : programHelp());
        return ExitOk;
    }
    if (!line.error.empty()) return reportUsageError(std::cout, std::cerr, line.json, commandName, line.error);

    CommandOptions options;
    options.json = given.has("--json");
    options.noWait = given.has("--no-wait");
    options.timeoutSeconds = given.number("--timeout");
    options.progress = ::isatty(STDOUT_FILENO) == 1;
    options.columns = [] { return terminalColumns(STDOUT_FILENO); };

    const bool useSim = given.has("--sim");
    RuntimeOptions runtimeOptions;
    if (const auto p = given.text("--plugin")) runtimeOptions.pluginPath = *p;
    if (const auto s = given.text("--settings")) runtimeOptions.settingsPath = *s;
    // Trying the simulator leaves the real dome's settings alone.
    if (useSim && !given.has("--settings")) runtimeOptions.settingsPath = simSettingsPath(runtimeOptions.settingsPath);
    const char* verbose = std::getenv("DOMECTL_VERBOSE");
    runtimeOptions.verbose = verbose && *verbose && std::string(verbose) != "0";
    runtimeOptions.trace = given.has("--trace");

    // A port is stored by the commands that load the driver; the ones that
    // need none would drop it.
    if (given.has("--port") && entry->withoutDriver)
        return reportUsageError(std::cout, std::cerr, options.json, commandName,
                                "--port is stored by the commands that load the plug-in; " + entry->name +
                                    " needs none and would not store it: use domectl port DEVICE");

    // A port given to be stored must be one: a typing error must not
    // replace the port that worked. Checked before anything is stored.
    if (const auto portName = given.text("--port")) {
        if (const auto problem = checkSerialPortPath(*portName)) {
            const std::string why = problem->why + "; the stored port was kept";
            if (problem->notAPort) return reportUsageError(std::cout, std::cerr, options.json, commandName, why);
            return startFailure(options.json, commandName, why);
        }
    }

    // A running server holds the controller: the commands that make sense
    // go through it, the others say what to do instead.
    std::optional<ServerTarget> server;
    if (const auto named = given.text("--server")) {
        std::string why;
        const auto address = serverAddressText(*named, why);
        if (!address) return reportUsageError(std::cout, std::cerr, options.json, commandName, why);
        server = ServerTarget{*address, "http://" + *address, 0};
    } else if (entry->name != "serve") {
        if (const auto running = runningServer(runtimeOptions.settingsPath))
            server = ServerTarget{running->address, running->url, running->pid};
    }
    if (server) {
        if (const std::string refusal = besideServerRefusal(*entry, line.command, *server); !refusal.empty())
            return startFailure(options.json, commandName, refusal);
        if (entry->name != "settings" && entry->name != "set" && entry->name != "help" && entry->name != "port" &&
            entry->name != "ports") {
            if (given.has("--port"))
                return reportUsageError(std::cout, std::cerr, options.json, commandName,
                                        "--port is not stored through a server: the server links through its own "
                                        "port; stop it to store another one");
            installInterruptHandler();
            ServerSession remote(*server, options, std::cout, std::cerr);
            remote.interrupted = [] { return gInterrupted != 0; };
            if (server->pid > 0) remote.settingsPath = runtimeOptions.settingsPath;
            return remote.execute(line.command);
        }
    }

    // The stored settings need no driver.
    if (entry->withoutDriver) {
        IniSettingsStore store(runtimeOptions.settingsPath);
        CommandSession s(DriverHandles{}, nullptr, options, std::cout, std::cerr);
        s.settings = &store;
        s.context = contextFor(given);
        return s.execute(line.command);
    }

    std::string error;
    // The simulator is made before the driver and so outlives it: the
    // driver closes its port before the simulator goes.
    std::unique_ptr<EmbeddedSimulator> simulator;
    if (useSim) {
        SimKnobs knobs;
        knobs.degreesPerSecond = given.number("--sim-speed");
        knobs.shutterSeconds = given.number("--sim-shutter");
        knobs.encoderTicks = whole<unsigned>(given, "--sim-ticks");
        knobs.firmware = whole<unsigned>(given, "--sim-firmware");
        knobs.noPacing = given.has("--sim-no-pacing");
        knobs.faults = given.texts("--sim-fault");
        knobs.seed = whole<unsigned>(given, "--sim-seed");
        knobs.hangupMs = whole<unsigned>(given, "--sim-hangup-ms");
        knobs.adapterLatencyMs = whole<unsigned>(given, "--sim-adapter-latency-ms");
        knobs.logPath = given.text("--sim-log").value_or("");
        rotunda::sim::Options simOpts;
        if (entry->name == "demo") {
            simOpts.degreesPerSecond = kDemoDegreesPerSecond;
            simOpts.shutterSeconds = kDemoShutterSeconds;
        }
        if (!simOptions(knobs, simOpts, error)) return reportUsageError(std::cout, std::cerr, options.json, commandName, error);
        // The folders of earlier runs that were killed outright.
        removeOrphanedSimFolders(simFolderRoot());
        simulator = EmbeddedSimulator::start(simOpts, error);
        if (!simulator) return startFailure(options.json, commandName, error);
    }
    auto runtime = HostRuntime::create(runtimeOptions, error);
    if (!runtime) return startFailure(options.json, commandName, error);
    // What the driver could not take from its settings when it read them.
    for (const std::string& w : runtime->settingWarnings())
        std::cerr << "warning: " << runtime->settings().path() << ": " << w << '\n';
    // Message boxes of the settings dialog, with their title.
    runtime->dialogs()->messages = [](const std::string& title, const std::string& text) {
        std::cerr << title << ": " << text << '\n';
    };

    auto session = makeSession(*runtime, options, std::cout, std::cerr);
    session->context = CommandContext(runtime->dialogs()->uiFolder + "/rotundaII.ui");
    if (const auto port = given.text("--port")) {
        const std::string chosen = *port;
        session->portOverride = [chosen] { return std::optional<PortChoice>(PortChoice{chosen, true}); };
    }
    if (simulator) {
        // For this run only: the stored port name stays the real dome's.
        const std::string simPort = simulator->portPath();
        session->portOverride = [simPort] { return std::optional<PortChoice>(PortChoice{simPort, false}); };
        session->trueTicksPerRev = simulator->trueTicks();
    }
    installInterruptHandler();
    session->interrupted = [] { return gInterrupted != 0; };
    session->clearInterrupt = [] { gInterrupted = 0; };

    if (entry->name == "serve") {
        const GivenOptions& own = line.command.args.options;
        ServeOptions serveOptions;
        serveOptions.listen = own.text("--listen").value_or("");
        serveOptions.discovery = !own.has("--no-discovery");
        serveOptions.discoveryPort = whole<int>(own, "--discovery-port");
        serveOptions.json = options.json;
        const std::string level = own.text("--log-level").value_or("info");
        serveOptions.recordReads = level == "debug";
        serveOptions.logLevel = rotunda::dome::parseLevel(level).value_or(rotunda::dome::EventLevel::Info);
        if (const auto form = own.text("--log-format"))
            serveOptions.logForm = *form == "journal" ? rotunda::dome::LineForm::Journal : rotunda::dome::LineForm::Dated;
        if (session->portOverride) serveOptions.port = session->portOverride();
        return serve(*runtime, serveOptions, std::cout, std::cerr);
    }
    if (entry->name == "shell") {
        if (::isatty(STDIN_FILENO) == 1) {
            std::vector<std::string> words;
            for (const CommandEntry& c : commandTable()) {
                if (c.where != CommandEntry::CommandLineOnly) words.push_back(c.name);
            }
            auto reader = makeTerminalReader(stdin, stdout, "domectl> ", defaultHistoryFile(), words);
            return session->shell(*reader, true);
        }
        StreamLineReader reader(std::cin);
        return session->shell(reader, false);
    }
    return session->execute(line.command);
}
