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
// What the commands report, and how, is the CommandOutput's (output.h).
//
// The commands, their arguments and their help come from the command
// table (command_table.h), which the command line and the shell share.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dome/event_log.h"
#include "dome/follower.h"
#include "dome/motion_watch.h"
#include "dome/observatory.h"
#include "domectl/command_table.h"
#include "domectl/output.h"
#include "domectl/port_finder.h"
#include "domectl/status_report.h"
#include "host/driver_settings.h"
#include "host/plugin_loader.h"
#include "plugin/host_interfaces.h"

namespace rotunda::host {
struct DialogEnvironment;
class DialogRunner;
class HostRuntime;
class IniSettingsStore;
}  // namespace rotunda::host

namespace rotunda::domectl {

enum class MotionKind { Azimuth, Shutter, None };

// Where the shell's lines come from.
class LineReader {
public:
    enum Result { Line, End, Interrupted };
    virtual ~LineReader() = default;
    // The next line; Interrupted when Ctrl-C left an idle prompt.
    virtual Result read(std::string& line) = 0;
    // A line worth keeping in the history.
    virtual void remember(const std::string& /*line*/) {}
};

// Lines from a stream, without a prompt.
class StreamLineReader : public LineReader {
public:
    explicit StreamLineReader(std::istream& in) : in_(in) {}
    Result read(std::string& line) override;

private:
    std::istream& in_;
};

struct CommandOptions {
    bool json = false;
    bool noWait = false;
    std::optional<double> timeoutSeconds;            // bounds a motion's wait and a calibration
    std::chrono::milliseconds pollPeriod{250};       // between completion tests
    std::chrono::milliseconds watchPeriod{1000};     // between the screens of status --watch
    bool progress = false;                           // live progress line (output is a terminal)
    // The terminal's width now, for the live line; empty or 0: not cut.
    std::function<std::size_t()> columns;
};

// How the port is chosen before a link.
struct PortChoice {
    std::string name;
    // true: through the driver's setPortName, which stores it, as a host's
    // port chooser does. false: only for this run, through a read override
    // of the settings store (needs `settings`), the stored name untouched.
    bool persist = true;
};

// Applies a port choice before a link: for this run only through the
// store's read override, or through the driver's setPortName. Returns why it
// could not be applied, or an empty text.
std::string applyPortChoice(const PortChoice& choice, host::IniSettingsStore* settings, SerialPortParams2Interface* port);

class CommandSession {
public:
    CommandSession(host::DriverHandles driver, std::shared_ptr<host::DialogEnvironment> dialogs, CommandOptions options,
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
    // A command starts: faults seen on the line before it are forgotten.
    std::function<void()> commandStarting;
    // The first fault seen on the line since then, in words ("" for none);
    // it names the cause of a failed exchange.
    std::function<std::string()> lineDiagnostics;
    // The shutter byte of the last status reply (0 closed, 2 open), when
    // the line shows one.
    std::function<std::optional<unsigned>()> shutterStatus;
    // The azimuth motor's byte of the last status reply (4: at home), when
    // the line shows one.
    std::function<std::optional<unsigned>()> azimuthStatus;
    // Where the argument checks and the help find the settings dialog.
    CommandContext context;
    // The settings store the driver was given (for "settings" and port
    // overrides); it must outlive the session. May be null.
    host::IniSettingsStore* settings = nullptr;
    // The true count of one revolution when the controller is a simulator
    // that knows it; the demo compares its calibration with it.
    std::optional<unsigned> trueTicksPerRev;

    CommandOptions& options() { return options_; }
    // Keeps the link open between commands (the shell).
    void setKeepLink(bool keep) { keepLink_ = keep; }

    // Runs one command given as words, e.g. {"goto", "120"}; returns its
    // exit code. Usage errors give ExitUsage with a line on the error stream
    // (and the error object with JSON).
    int run(const std::vector<std::string>& words);
    // Runs a command already parsed (the command line parses it once,
    // before the driver is loaded).
    int execute(const ParsedCommand& command);
    // The shell: one command per line until "quit" or the end of the
    // input, the link kept open across commands. Interactive, it greets
    // and returns the last command's exit code; otherwise (a pipe, a
    // file) it returns the first failure's, 0 when every command worked.
    int shell(LineReader& input, bool interactive);

    // --- the commands -------------------------------------------------------------
    int info();
    // The dome's state; with `watch`, redrawn every watch period until
    // Ctrl-C, over one link.
    int status(bool watch = false);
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
    // Stores domectl's own settings ("Slaving.Tolerance=1.5"), all or none.
    int setObservatory(const std::vector<std::pair<std::string, std::string>>& assignments);
    // The dome follows the telescope (the stored one when none is given)
    // until Ctrl-C, which stops the dome; the tolerance in degrees, else the
    // stored one (follow_command.cpp).
    // The lines of the service and the follower below `minimum` are left out.
    int follow(const std::optional<std::string>& telescope, std::optional<double> tolerance,
               dome::EventLevel minimum = dome::EventLevel::Info);
    int port(const std::optional<std::string>& device);
    // This machine's serial ports; with a probe, which of them answer as
    // the controller; with store, the one that did is stored.
    int ports(const PortsRequest& request);
    // The commands, or what one command takes.
    int help(const std::optional<std::string>& command);
    int link();
    int unlink();
    // Link, info, goto, open, close, sync, find home, calibrate, park over
    // one link, then a summary of every step with its time.
    int demo();

private:
    using Op = int (DomeDriverInterface::*)();
    using Test = int (DomeDriverInterface::*)(bool*);

    int connect(const char* command);
    void disconnect();
    // Starts a motion and follows it to its end; its completion tests are
    // given up by the give-up rule (dome/motion_watch.h). A failure, a time
    // limit or Ctrl-C stops it (stopMotion) and says whether it was seen at
    // rest.
    int motion(const char* command, const std::function<int()>& start, Test test, const std::string& target,
               MotionKind kind, const bool* startRefused = nullptr);
    // Sends the abort, then polls until a good status shows the dome (the
    // shutter) at rest, for as long as the give-up rule allows.
    StopReport stopMotion(MotionKind kind);
    // A failure with a host result code; a failed exchange is explained by
    // the first fault on the line.
    int fail(const char* command, int code, const std::string& detail = {}, const StopReport* stop = nullptr);
    // Runs the settings dialog. After OK the driver may report that the
    // controller did not take some of what was stored (its message boxes):
    // that is no failure here, and refusedPushes_ holds the messages.
    int runDialog(const char* command, host::DialogRunner& runner, bool& ranToEnd);
    // The refusals in words: "the park position (error 206: ...)".
    std::string refusalsText() const;
    // What was stored, then what the controller refused; ExitFailure.
    int reportRefusals(const char* command, const std::vector<Field>& stored);
    bool stopRequested() const { return interrupted && interrupted(); }
    void pause(std::chrono::milliseconds period);
    // Waits `period`, or less once a stop is asked for.
    void pauseUnlessStopped(std::chrono::milliseconds period);
    // The dome's state over the link: 0, or the failed call's result code
    // with what was being read.
    int readStatus(DomeStatus& status, int& code, std::string& detail);
    int watchStatus();
    // What serve's safety watch last said, when safety is configured.
    std::optional<std::string> safetyWord() const;
    // The live line of a motion: the azimuth, or for the shutter its state.
    std::string liveLine(const char* command, double azimuth, const std::string& target, double elapsed) const;
    // False when the stored settings say the dome has no shutter control.
    bool shutterControlled() const;
    // open or close with no shutter control: the driver does nothing.
    int nothingToDo(const char* command, Op op);

    host::DriverHandles driver_;
    std::shared_ptr<host::DialogEnvironment> dialogs_;
    CommandOptions options_;
    std::ostream& out_;
    std::ostream& err_;
    const dome::GiveUpRule giveUpRule_{};
    bool keepLink_ = false;
    bool inShell_ = false;
    CommandOutput output_;
    std::vector<std::string> refusedPushes_;
    // An unpark succeeded over this link, and no park since.
    bool unparked_ = false;
    int refusedResult_ = 0;
    // park and its close, unpark and its open: with --json one outcome
    // (CommandOutput::asOneOutcome).
    int parkAndClose();
    int unparkAndOpen();
};

// Splits "NAME=VALUE" words; false (with the offending word) on a word
// without a name or an '='.
bool parseAssignments(const std::vector<std::string>& words,
                      std::vector<std::pair<std::string, std::string>>& assignments, std::string& bad);

// Parses an azimuth: plain decimal degrees in [0, 360).
std::optional<double> parseAzimuth(const std::string& text);

// The observatory `follow` builds over a session's driver (the settings
// store may be null): no safety watch and no setpark; following with
// `setup`; `log` gets the lines of the service and the follower. Null, with
// `error`, when it cannot be built.
std::unique_ptr<dome::Observatory> followObservatory(const host::DriverHandles& driver, host::IniSettingsStore* settings,
                                                     const CommandOptions& options, dome::SlavingSetup setup,
                                                     std::function<void(const std::string&)> log, std::string& error);

// A command session over the runtime's driver, with the link diagnostics,
// the line's first fault, the shutter state and the settings store wired.
std::unique_ptr<CommandSession> makeSession(host::HostRuntime& runtime, const CommandOptions& options, std::ostream& out,
                                            std::ostream& err);

}  // namespace rotunda::domectl
