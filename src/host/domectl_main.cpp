// domectl - drive a dome from the command line through its driver plug-in.
//
//   domectl [--plugin PATH] [--settings FILE] [--port DEVICE] [--json]
//           [--no-wait] [--timeout SECONDS] COMMAND [ARGS]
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

namespace {

volatile sig_atomic_t gInterrupted = 0;

// The first Ctrl-C asks the running command to stop (a motion is then
// aborted); a second one ends the program at once.
void onInterrupt(int signal) {
    if (gInterrupted) {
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

}  // namespace

int main(int argc, char** argv) {
    using namespace rotunda::host;

    CLI::App app{"domectl - drive a dome through its driver plug-in"};
    app.require_subcommand(1);
    app.fallthrough();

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

    // Every command passes its words on to the shared command runner,
    // which checks them once for the command line and the shell alike.
    std::vector<std::string> words;
    std::string azimuth, milliseconds;
    std::vector<std::string> assignments;
    std::optional<std::string> device;
    struct Command {
        const char* name;
        const char* help;
    };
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? ExitOk : ExitUsage;
    }

    const CLI::App* chosen = app.get_subcommands().front();
    const std::string command = chosen->get_name();
    words.push_back(command);
    if (command == "goto" || command == "sync") words.push_back(azimuth);
    if (command == "debounce") words.push_back(milliseconds);
    if (command == "configure") words.insert(words.end(), assignments.begin(), assignments.end());
    if (command == "port" && device) words.push_back(*device);

    CommandOptions options;
    options.json = json;
    options.noWait = noWait;
    options.timeoutSeconds = timeout;
    options.progress = ::isatty(STDOUT_FILENO) == 1;

    RuntimeOptions runtimeOptions;
    if (pluginPath) runtimeOptions.pluginPath = *pluginPath;
    if (settingsPath) runtimeOptions.settingsPath = *settingsPath;
    const char* verbose = std::getenv("DOMECTL_VERBOSE");
    runtimeOptions.verbose = verbose && *verbose && std::string(verbose) != "0";

    // Printing the stored settings needs no driver.
    if (command == "settings") {
        IniSettingsStore store(runtimeOptions.settingsPath);
        CommandSession s(DriverHandles{}, nullptr, options, std::cout, std::cerr);
        s.settings = &store;
        return s.showSettings();
    }

    std::string error;
    auto runtime = HostRuntime::create(runtimeOptions, error);
    if (!runtime) {
        std::cerr << "error: " << error << '\n';
        if (json) std::cout << nlohmann::json{{"command", command}, {"ok", false}, {"message", error}}.dump() << '\n';
        return ExitFailure;
    }
    // Message boxes of the settings dialog, with their title.
    runtime->dialogs()->messages = [](const std::string& title, const std::string& text) {
        std::cerr << title << ": " << text << '\n';
    };

    auto session = runtime->session(options, std::cout, std::cerr);
    if (portName) {
        const std::string chosenPort = *portName;
        session->portOverride = [chosenPort] { return std::optional<PortChoice>(PortChoice{chosenPort, true}); };
    }
    installInterruptHandler();
    session->interrupted = [] { return gInterrupted != 0; };
    session->clearInterrupt = [] { gInterrupted = 0; };

    if (command == "shell") {
        const bool interactive = ::isatty(STDIN_FILENO) == 1;
        return session->shell(std::cin, interactive);
    }
    return session->run(words);
}
