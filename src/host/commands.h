// commands.h - the commands of domectl, callable with a driver already
// loaded, so that the command line, the interactive shell and later front
// ends share them.
//
// A command links, does its work and unlinks (the shell keeps one link
// open instead). Motion commands start the motion and then poll the
// matching completion test at a fixed period until it reports complete,
// with a live progress line on a terminal; without waiting they return
// right after the start; with a time limit they abort the motion once the
// limit passes. The settings-dialog commands run the driver's dialog with
// a runner that acts as the user would.
//
// Results go to the output stream, as text or as one JSON object per
// result. Every failure writes one line to the error stream naming the
// host result code and its meaning, e.g.
//   error 203: the controller did not complete the connect sequence
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_interfaces.h"

namespace rotunda::host {

struct DialogEnvironment;
class IniSettingsStore;

// Exit codes of the commands.
enum ExitCode { ExitOk = 0, ExitFailure = 1, ExitUsage = 2, ExitTimedOut = 3, ExitInterrupted = 4 };

// The meaning of a host result code, in words.
std::string resultMeaning(int code);

struct CommandOptions {
    bool json = false;
    bool noWait = false;
    std::optional<double> timeoutSeconds;            // bounds a motion's wait and a calibration
    std::chrono::milliseconds pollPeriod{250};       // between completion tests
    bool progress = false;                           // live progress line (output is a terminal)
};

// The driver as the commands see it. Only `dome` is required.
struct DriverHandles {
    DomeDriverInterface* dome = nullptr;
    SerialPortParams2Interface* port = nullptr;
    ModalSettingsDialogInterface* dialog = nullptr;
    std::string pluginName;
};

// How the port is chosen before a link.
struct PortChoice {
    std::string name;
    // true: through the driver's setPortName, which stores it, as a host's
    // port chooser does. false: only for this run, through a read override
    // of the settings store (needs `settings`), the stored name untouched.
    bool persist = true;
};

class CommandSession {
public:
    CommandSession(DriverHandles driver, std::shared_ptr<DialogEnvironment> dialogs, CommandOptions options,
                   std::ostream& out, std::ostream& err);
    ~CommandSession();

    // --- hooks for front ends ---------------------------------------------------
    // Asked before every link: a port to use instead of the stored one.
    std::function<std::optional<PortChoice>()> portOverride;
    // Extra words about a failed link, e.g. the serial port's last error.
    std::function<std::string()> linkDiagnostics;
    // Whether the linked serial port runs in low-latency mode, in words
    // ("on", or "off: " and why); for "info".
    std::function<std::string()> portLatency;
    // True once the user asked to stop (Ctrl-C): a running wait aborts.
    std::function<bool()> interrupted;
    // Forgets an earlier stop request; the shell calls it before each command.
    std::function<void()> clearInterrupt;
    // Waits between polls; the default sleeps.
    std::function<void(std::chrono::milliseconds)> wait;
    // The settings store the driver was given (for "settings" and port
    // overrides); it must outlive the session. May be null.
    IniSettingsStore* settings = nullptr;
    // The true count of one revolution when the controller is a simulator
    // that knows it; the demo compares its calibration with it.
    std::optional<unsigned> trueTicksPerRev;

    CommandOptions& options() { return options_; }
    // Keeps the link open between commands (the shell).
    void setKeepLink(bool keep) { keepLink_ = keep; }

    // Runs one command given as words, e.g. {"goto", "120"}; returns its
    // exit code. Usage errors give ExitUsage with a line on the error stream.
    int run(const std::vector<std::string>& words);
    // The interactive prompt: one command per line until "quit" or the end
    // of the input. The link stays open across commands.
    int shell(std::istream& in, bool interactive);

    // --- the commands -------------------------------------------------------------
    int info();
    int status();
    int gotoAzimuth(double azimuth);
    int park();
    int unpark();
    int home();
    int open();
    int close();
    int abort();
    int sync(double azimuth);
    int calibrate();
    int debounce(int milliseconds);
    int configure(const std::vector<std::pair<std::string, std::string>>& assignments);
    int showSettings();
    int port(const std::optional<std::string>& device);
    int link();
    int unlink();
    // Link, info, goto, open, close, sync, find home, calibrate, park over
    // one link, then a summary of every step with its time.
    int demo();

    static const char* usage();

private:
    struct Field;
    using Op = int (DomeDriverInterface::*)();
    using Test = int (DomeDriverInterface::*)(bool*);

    int connect(const char* command);
    void disconnect();
    int motion(const char* command, const std::function<int()>& start, Test test, const std::string& target);
    int fail(const char* command, int code, const std::string& detail = {});
    int failText(const char* command, int exitCode, const std::string& text);
    void emit(const char* command, const std::vector<Field>& fields, const std::string& summary = {});
    void progressLine(const std::string& line);
    void clearProgress();
    int runDialog(const char* command, class DialogRunner& runner, bool& ranToEnd);
    bool stopRequested() const { return interrupted && interrupted(); }
    void pause(std::chrono::milliseconds period);

    DriverHandles driver_;
    std::shared_ptr<DialogEnvironment> dialogs_;
    CommandOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    bool keepLink_ = false;
    bool progressShown_ = false;
};

// Splits "NAME=VALUE" words; false (with the offending word) on a word
// without a name or an '='.
bool parseAssignments(const std::vector<std::string>& words,
                      std::vector<std::pair<std::string, std::string>>& assignments, std::string& bad);

// Parses an azimuth: a finite number in [0, 360).
std::optional<double> parseAzimuth(const std::string& text);

}  // namespace rotunda::host
