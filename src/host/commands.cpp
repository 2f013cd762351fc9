// commands.cpp - domectl's commands over a loaded driver.
#include "commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "dialog_object.h"
#include "host_services.h"
#include "ini_settings_store.h"
#include "plain_number.h"

namespace rotunda::host {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The section of the settings file that the driver's own keys are read from here; showSettings(),
// shutterControlled(), demo() and the port override in connect() have to agree on it.
constexpr const char* kSection = "RotundaII";

// The steady clock keeps timeouts and reported durations right when the system's time is changed
// during a motion.
double secondsSince(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The words are compared exactly, so "True" or an empty text gives no value and the caller reports
// a usage error instead of taking it for false.
std::optional<bool> parseBool(const std::string& s) {
    for (const char* t : {"1", "true", "yes", "on", "checked"}) {
        if (s == t) return true;
    }
    for (const char* f : {"0", "false", "no", "off", "unchecked"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

// The stored settings the driver keeps, with their defaults.
struct KnownSetting {
    const char* key;
    enum Type { Int, Real, Text } type;
    const char* fallback;
};
// The defaults are kept as text so that showSettings() can run them through the same parsers as
// stored values. The table's order is the order of the listing, and a stored key missing from it
// is still shown, after these and as plain text.
const KnownSetting kKnownSettings[] = {
    {"NbTicksPerRev", KnownSetting::Int, "360"},   {"HomeAzimuth", KnownSetting::Real, "0"},
    {"ShutterOpenUpperOnly", KnownSetting::Int, "0"}, {"ParkAzimuth", KnownSetting::Real, "0"},
    {"ShutterCtrl", KnownSetting::Int, "1"},       {"RollOffRoof", KnownSetting::Int, "0"},
    {"ShutterOperAnyAz", KnownSetting::Int, "0"},  {"DebounceTime", KnownSetting::Int, "120"},
    {"ParkedCharging", KnownSetting::Int, "0"},    {"PortName", KnownSetting::Text, "/dev/ttyUSB0"},
};

}  // namespace

// The text goes after the number in fail() and into its JSON message. The DialogObject codes share
// this switch with the driver's numbers, so a new code must differ from the ones listed or the
// switch does not compile.
std::string resultMeaning(int code) {
    switch (code) {
        case 0: return "success";
        case 200: return "the serial port could not be opened";
        case 203: return "the controller did not complete the connect sequence";
        case 206: return "a controller command or status poll failed";
        case 211: return "the host's dialog object or its exchange interface is not available";
        case 215: return "the driver is not linked";
        case 3017: return "the controller's firmware does not support this command";
        case DialogObject::UiMissing: return "the dialog description file could not be read";
        case DialogObject::UiMalformed: return "the dialog description is not a valid UI description";
        case DialogObject::UiIncomplete: return "the dialog description lacks a control the driver needs";
        case DialogObject::NotLoaded: return "the dialog was run without a loaded description";
        case DialogObject::NoRunner: return "nobody was there to run the dialog";
        default: return "unknown result code";
    }
}

// Each word is split at its first equals sign, so "a=b=c" sets a to "b=c" and "a=" sets it to an
// empty text. On failure the assignments parsed before the bad word stay in the list, so the
// caller should go by the return value.
bool parseAssignments(const std::vector<std::string>& words,
                      std::vector<std::pair<std::string, std::string>>& assignments, std::string& bad) {
    assignments.clear();
    for (const std::string& w : words) {
        const std::size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0) {
            bad = w;
            return false;
        }
        assignments.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    return true;
}

std::optional<double> parseAzimuth(const std::string& text) {
    const auto v = cli::parsePlainDecimal(text);
    if (!v || *v < 0.0 || *v >= 360.0) return std::nullopt;
    // Minus zero passes the range test above, because it is not less than zero, and is turned into
    // plain zero here so that no later output reads "-0.00".
    return *v == 0 ? 0.0 : *v;
}

// The plain message goes to the error stream whatever the mode, and JSON mode adds one object on
// standard output. An empty command name becomes null there, for errors found before any command
// was recognised.
int reportUsageError(std::ostream& out, std::ostream& err, bool json, const std::string& command,
                     const std::string& message) {
    err << "error: " << message << '\n';
    if (json) {
        Json j{{"command", command.empty() ? Json(nullptr) : Json(command)}, {"ok", false}};
        j["error"] = Json{{"code", static_cast<int>(ExitUsage)}, {"message", message}};
        out << j.dump() << '\n' << std::flush;
    }
    return ExitUsage;
}

// A last line without a newline still counts as a line, and the next call reports the end. This
// reader does not return Interrupted, so that branch of shell() is for other readers.
LineReader::Result StreamLineReader::read(std::string& line) { return std::getline(in_, line) ? Line : End; }

// --- dialog runners ----------------------------------------------------------------

namespace {

// What a runner reports back to its command.
struct RunnerOutcome {
    bool failed = false;
    int exitCode = ExitOk;
    int hostCode = 0;  // the host result code the driver's message carries, if any
    std::string why;
    void fail(int code, std::string text) {
        failed = true;
        exitCode = code;
        why = std::move(text);
    }
};

// The code at the end of a driver message such as
// "Error homing dome while calibrating : Error 206".
int trailingCode(const std::string& message) {
    std::size_t end = message.size();
    while (end > 0 && message[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(message[begin - 1]))) --begin;
    // Nine digits at most keeps std::stoi within a 32-bit int: 999999999 still fits, while a
    // longer run of digits could make it throw.
    if (begin == end || end - begin > 9) return 0;
    return std::stoi(message.substr(begin, end - begin));
}

// Sets controls as the user asked, one per timer event so that the
// driver's timer can enable what depends on an earlier one, then OK.
class ConfigureRunner : public DialogRunner {
public:
    explicit ConfigureRunner(std::vector<std::pair<std::string, std::string>> assignments)
        : assignments_(std::move(assignments)) {}

    RunnerOutcome outcome;
    std::vector<std::pair<std::string, Json>> applied;

    // One timer event carries out as many assignments as it can and returns early when a control
    // is still disabled; next_ remembers where to go on. OK is pressed once the last assignment is
    // in, so a failure on the way ends the dialog without it.
    void afterTimer(DialogSession& d) override {
        while (next_ < assignments_.size()) {
            const auto& [name, value] = assignments_[next_];
            const UiControl* c = d.control(name);
            if (!c) return stop(d, ExitUsage, "the dialog has no control \"" + name + "\"");
            if (!c->checkable && !c->numeric && c->items.empty())
                return stop(d, ExitUsage, "\"" + name + "\" (" + c->widgetClass + ") cannot be set by configure");
            if (!d.isEffectivelyEnabled(name)) {
                // A control that follows another (the shutter options follow
                // "hasShutterCtrl") is enabled by the driver's next timer event.
                if (++waits_ <= 2) return;
                // The first two events that find the control disabled wait for the driver, the
                // third gives up. The count starts again at zero for each assignment that gets
                // past this test.
                return stop(d, ExitFailure, "\"" + name + "\" is disabled in the dialog");
            }
            waits_ = 0;
            if (!apply(d, *c, value)) return;
            ++next_;
        }
        if (d.userClick(dialogAccept(d)) != 0) stop(d, ExitFailure, d.lastError());
    }

private:
    static std::string dialogAccept(DialogSession&) { return "pushButtonOK"; }

    // finish(false) ends the dialog, so callers must return straight after this and touch no
    // further control.
    void stop(DialogSession& d, int code, std::string why) {
        outcome.fail(code, std::move(why));
        d.finish(false);
    }

    // The kind of control decides how the text is read. False means that stop() has already ended
    // the dialog and recorded why, which is what the comma expressions are for: stop() returns
    // nothing, so they call it and then yield false.
    bool apply(DialogSession& d, const UiControl& c, const std::string& value) {
        int rc = 0;
        if (c.checkable) {
            const auto b = parseBool(value);
            if (!b) return stop(d, ExitUsage, "\"" + c.name + "\" takes 1 or 0, not \"" + value + "\""), false;
            rc = d.userSetChecked(c.name, *b);
        } else if (c.numeric) {
            const auto v = parseIniDouble(value);
            if (!v) return stop(d, ExitUsage, "\"" + c.name + "\" takes a number, not \"" + value + "\""), false;
            rc = d.userSetValue(c.name, *v);
        } else if (!c.items.empty() || c.widgetClass == "QComboBox") {
            int index = -1;
            // A whole number is taken as a position counted from zero, so "2" picks the third
            // entry whatever that entry says. Other text, or a negative number, leaves index below
            // zero and goes to the search by name.
            if (const auto i = parseIniInt(value)) index = *i;
            for (std::size_t k = 0; index < 0 && k < c.items.size(); ++k) {
                // An entry matches by its full text or by what comes before a blank, so "slow"
                // finds "slow mode" but not "slower". The loop ends at the first match.
                if (c.items[k] == value || c.items[k].rfind(value + " ", 0) == 0) index = static_cast<int>(k);
            }
            if (index < 0)
                return stop(d, ExitUsage, "\"" + c.name + "\" has no entry \"" + value + "\""), false;
            rc = d.userSetCurrentIndex(c.name, index);
        } else {
            return stop(d, ExitUsage, "\"" + c.name + "\" (" + c.widgetClass + ") cannot be set"), false;
        }
        if (rc != 0) {
            // A control the dialog reports as disabled is a failure of the present state, while
            // another refusal is put down to the value the user gave.
            stop(d, rc == DialogObject::Disabled ? ExitFailure : ExitUsage, d.lastError());
            return false;
        }
        // The value is read back from the dialog, so the command reports what the control now
        // holds and not what was typed.
        const UiControl* after = d.control(c.name);
        Json v;
        if (after->checkable) {
            v = after->checked;
        } else if (after->numeric && after->integral) {
            // The conversion makes a whole count print as 360 in JSON, not as 360.0.
            v = static_cast<long long>(after->value);
        } else if (after->numeric) {
            v = after->value;
        } else {
            v = after->currentIndex >= 0 ? after->items[static_cast<std::size_t>(after->currentIndex)] : "";
        }
        // Checking one radio button unchecks its partner: report both.
        applied.emplace_back(c.name, v);
        return true;
    }

    std::vector<std::pair<std::string, std::string>> assignments_;
    std::size_t next_ = 0;
    int waits_ = 0;
};

// Presses the calibrate button, keeps the timer running until the driver
// enables the button again (done) or shows a message (failed), then OK.
class CalibrateRunner : public DialogRunner {
public:
    CalibrateRunner(std::optional<double> timeout, std::function<bool()> stop,
                    std::function<void(const std::string&)> progress)
        : timeout_(timeout), stop_(std::move(stop)), progress_(std::move(progress)) {}

    // calibrate() reads these after the dialog has closed: outcome for the error, cancelled to
    // know that the old count must be put back, and originalTicks for that count.
    RunnerOutcome outcome;
    bool completed = false, cancelled = false;
    double originalTicks = 0, newTicks = 0;

    void started(DialogSession& d) override {
        // The button is enabled when a calibration can start. Pressing it blindly would leave
        // afterTimer() unable to tell a refused start from one that has finished, since both show
        // an enabled button.
        if (!d.isEffectivelyEnabled("pushButton")) {
            outcome.fail(ExitFailure, "the calibration needs a linked controller");
            d.finish(false);
            return;
        }
        // The count must be read before the click, because calibrate() puts this value back if the
        // run is cancelled.
        if (const UiControl* t = d.control("ticksPerRev")) originalTicks = t->value;
        // Messages are counted before the click, so that one shown during the click itself is
        // already seen as a failure at the next timer event.
        seen_ = d.messages().size();
        start_ = SteadyClock::now();
        if (d.userClick("pushButton") != 0) {
            outcome.fail(ExitFailure, d.lastError());
            d.finish(false);
        }
    }

    // The order of the tests settles what happens when several things fall into one event. A
    // message comes first, so a button enabled along with it does not pass for success; completion
    // comes before the interrupt and the timeout, so a calibration that has just ended is not
    // thrown away.
    void afterTimer(DialogSession& d) override {
        if (d.messages().size() > seen_) {
            outcome.fail(ExitFailure, "the calibration failed: " + d.messages().back().second);
            outcome.hostCode = trailingCode(d.messages().back().second);
            // The driver enables OK again after a failure; OK puts the
            // dialog's unchanged ticks per revolution back into the driver.
            if (d.userClick("pushButtonOK") != 0) d.userClick("pushButtonCancel");
            return;
        }
        if (d.isEffectivelyEnabled("pushButton")) {
            completed = true;
            if (const UiControl* t = d.control("ticksPerRev")) newTicks = t->value;
            if (d.userClick("pushButtonOK") != 0) {
                outcome.fail(ExitFailure, d.lastError());
                d.finish(false);
            }
            return;
        }
        const double elapsed = secondsSince(start_);
        // Cancel is pressed instead of calling finish(), so the driver sees its own button and can
        // end the calibration. The elapsed time is not checked in the same event, so an interrupt
        // wins over a timeout.
        if (stop_ && stop_()) {
            cancelled = true;
            outcome.fail(ExitInterrupted, "interrupted; the calibration was cancelled");
            d.userClick("pushButtonCancel");
            return;
        }
        if (timeout_ && elapsed >= *timeout_) {
            cancelled = true;
            outcome.fail(ExitTimedOut, "timed out after " + fixed(*timeout_, 1) + " s; the calibration was cancelled");
            d.userClick("pushButtonCancel");
            return;
        }
        if (progress_) progress_("calibrate: running, " + fixed(elapsed, 1) + " s");
    }

private:
    std::optional<double> timeout_;
    std::function<bool()> stop_;
    std::function<void(const std::string&)> progress_;
    std::size_t seen_ = 0;
    SteadyClock::time_point start_{};
};

// Chooses the debounce time in the list, presses its button, then OK.
class DebounceRunner : public DialogRunner {
public:
    explicit DebounceRunner(int milliseconds) : ms_(milliseconds) {}
    RunnerOutcome outcome;

    // The whole job is done in this one call: check the button, find the entry, choose it, press
    // the button, look for a message and press OK.
    void started(DialogSession& d) override {
        if (!d.isEffectivelyEnabled("pushButton_2")) {
            outcome.fail(ExitFailure, "the debounce time can only be changed with a linked controller");
            d.finish(false);
            return;
        }
        // The entry is chosen by what it says, as a user would: the list
        // is the dialog's, whatever its steps.
        const UiControl* list = d.control("comboBox");
        int index = -1;
        std::vector<int> offered;
        for (std::size_t i = 0; list && i < list->items.size(); ++i) {
            const std::optional<int> ms = debounceEntryMilliseconds(list->items[i]);
            if (!ms) continue;
            offered.push_back(*ms);
            // The first matching entry is kept, but the loop runs on so that the error message can
            // list all the times the dialog offers.
            if (*ms == ms_ && index < 0) index = static_cast<int>(i);
        }
        if (index < 0) {
            outcome.fail(ExitUsage, "the settings dialog's debounce list has no entry of " + std::to_string(ms_) +
                                        " ms (it offers " + describeDebounceTimes(offered) + ")");
            d.finish(false);
            return;
        }
        if (d.userSetCurrentIndex("comboBox", index) != 0) {
            outcome.fail(ExitFailure, "the debounce time could not be chosen: " + d.lastError());
            d.finish(false);
            return;
        }
        // The click's outcome is recognised by a new message, so the count has to be taken just
        // before it; an older message must not be taken for the answer.
        const std::size_t seen = d.messages().size();
        d.userClick("pushButton_2");
        if (d.messages().size() > seen) {
            const std::string& message = d.messages().back().second;
            outcome.fail(ExitFailure, message);
            // The driver words an old firmware's refusal without its code.
            outcome.hostCode = message.find("not supported") != std::string::npos ? 3017 : trailingCode(message);
        }
        if (d.userClick("pushButtonOK") != 0) d.finish(false);
    }
    // A dialog that still lives at a timer event has nothing left to wait for, as started() did
    // all the work, so it is closed here to keep the command from hanging.
    void afterTimer(DialogSession& d) override { d.finish(false); }

private:
    int ms_;
};

}  // namespace

// --- the session ---------------------------------------------------------------------

struct CommandSession::Field {
    std::string key;    // JSON key
    std::string label;  // text label
    Json value;
    std::string text;   // how the value reads in text
};

// A missing dialog environment is replaced by an empty one, which lets runDialog() use dialogs_
// without a null check. The streams are kept by the session, so they must outlive it.
CommandSession::CommandSession(DriverHandles driver, std::shared_ptr<DialogEnvironment> dialogs,
                               CommandOptions options, std::ostream& out, std::ostream& err)
    : driver_(std::move(driver)),
      dialogs_(dialogs ? std::move(dialogs) : std::make_shared<DialogEnvironment>()),
      options_(options),
      out_(out),
      err_(err) {}

CommandSession::~CommandSession() = default;

// A wait hook replaces the sleep altogether. It has to let the time pass itself, or motion() would
// poll the driver without a break.
void CommandSession::pause(std::chrono::milliseconds period) {
    if (wait) {
        wait(period);
    } else {
        std::this_thread::sleep_for(period);
    }
}

// Reports a failure that has a result code and returns ExitFailure whatever that code is. In the
// JSON error "code" is the exit code and "result" the driver's. With code 206, "while testing
// goto" and a cause "no reply", the line ends in "(while testing goto: no reply)".
int CommandSession::fail(const char* command, int code, const std::string& given) {
    clearProgress();
    // A failed exchange is best explained by the first fault on the line.
    std::string detail = given;
    // The line diagnostics are asked for these two codes alone, the ones that stand for a failed
    // exchange. A cause equal to the given detail is not repeated.
    if ((code == 203 || code == 206) && lineDiagnostics) {
        const std::string cause = lineDiagnostics();
        if (!cause.empty() && cause != given) detail = given.empty() ? cause : given + ": " + cause;
    }
    std::string line = "error " + std::to_string(code) + ": " + resultMeaning(code);
    if (!detail.empty()) line += " (" + detail + ")";
    err_ << line << '\n';
    if (options_.json) {
        Json e{{"code", static_cast<int>(ExitFailure)}, {"result", code}, {"message", resultMeaning(code)}};
        if (!detail.empty()) e["detail"] = detail;
        out_ << Json{{"command", command}, {"ok", false}, {"error", e}}.dump() << '\n';
    }
    return ExitFailure;
}

// For failures without a driver result code. Unlike fail(), it hands back the exit code it was
// given, so timeouts, interrupts and usage errors stay apart for the calling shell.
int CommandSession::failText(const char* command, int exitCode, const std::string& text) {
    clearProgress();
    err_ << "error: " << text << '\n';
    if (options_.json) {
        const Json e{{"code", exitCode}, {"message", text}};
        out_ << Json{{"command", command}, {"ok", false}, {"error", e}}.dump() << '\n';
    }
    return exitCode;
}

// JSON wins over the summary, and the summary over the table, so fields passed together with a
// summary are seen in JSON mode only.
void CommandSession::emit(const char* command, const std::vector<Field>& fields, const std::string& summary) {
    clearProgress();
    if (options_.json) {
        Json j{{"command", command}, {"ok", true}};
        for (const Field& f : fields) j[f.key] = f.value;
        out_ << j.dump() << '\n';
        return;
    }
    if (!summary.empty()) {
        out_ << summary << '\n';
        return;
    }
    // The values line up in one column: with "find home" as the longest label the width is 9, so
    // "goto:" is followed by 9 - 4 + 1 = 6 blanks and "find home:" by one.
    std::size_t width = 0;
    for (const Field& f : fields) width = std::max(width, f.label.size());
    for (const Field& f : fields) out_ << f.label << ':' << std::string(width - f.label.size() + 1, ' ') << f.text << '\n';
}

// The carriage return and the erase sequence rewrite the same terminal line. It has no newline, so
// it must be flushed to be seen, and whatever prints next must call clearProgress() first.
void CommandSession::progressLine(const std::string& line) {
    if (!options_.progress || options_.json) return;
    out_ << '\r' << line << "\x1b[K" << std::flush;
    progressShown_ = true;
}

void CommandSession::clearProgress() {
    // Without a live line nothing is written, which keeps the escape sequence out of output that
    // shows no progress.
    if (!progressShown_) return;
    out_ << "\r\x1b[K" << std::flush;
    progressShown_ = false;
}

// Callers test the result as a condition, so ExitOk has to be zero. A non-zero result has been
// reported already; the caller returns it and prints nothing more.
int CommandSession::connect(const char* command) {
    if (!driver_.dome) return failText(command, ExitFailure, "no driver is loaded");
    // With keepLink_ set, as in the shell and the demo, an open link is used as it is and the port
    // choice below is not looked at again.
    if (keepLink_ && driver_.dome->isLinked()) return ExitOk;
    // The port must be settled before establishLink(). A choice that is not to persist goes into
    // the settings store as a read override, a lasting one goes through the driver's own
    // setPortName().
    if (portOverride) {
        if (const std::optional<PortChoice> choice = portOverride()) {
            if (!choice->persist && settings) {
                settings->setReadOverride(kSection, "PortName", choice->name);
            } else if (driver_.port) {
                driver_.port->setPortName(choice->name.c_str());
            } else {
                return failText(command, ExitFailure, "the plug-in does not let the host choose its port");
            }
        }
    }
    const int rc = driver_.dome->establishLink();
    if (rc != 0) {
        // The link diagnostics are the better explanation; when they say nothing, the port's name
        // is given so that the user at least sees which port was tried.
        std::string detail = linkDiagnostics ? linkDiagnostics() : std::string{};
        if (detail.empty() && driver_.port) {
            HostString name;
            driver_.port->portName(name);
            detail = name.str();
        }
        return fail(command, rc, detail);
    }
    return ExitOk;
}

// Commands call this on success and on failure alike, and keepLink_ decides whether it closes
// anything. That is how the same command closes its link when run alone and leaves it open in a
// shell.
void CommandSession::disconnect() {
    if (!keepLink_ && driver_.dome) driver_.dome->terminateLink();
}

// Setting keepLink_ for the call makes connect() accept a link that is already open instead of
// linking again. The old value is put back, and no disconnect() follows, so the link outlives the
// command.
int CommandSession::link() {
    const bool keep = keepLink_;
    keepLink_ = true;
    const int rc = connect("link");
    keepLink_ = keep;
    if (rc == ExitOk) emit("link", {{"linked", "linked", true, "yes"}}, "link: established");
    return rc;
}

// The user asked for the link to go, so it is closed without regard to keepLink_.
int CommandSession::unlink() {
    if (driver_.dome) driver_.dome->terminateLink();
    emit("unlink", {{"linked", "linked", false, "no"}}, "unlink: done");
    return ExitOk;
}

// Common course of the motions: connect, start, then ask the driver's completion test until it
// says done, fails, or the user or the time limit ends the wait. Each way out after the link is
// made goes through disconnect(), which a new return must do too.
int CommandSession::motion(const char* command, const std::function<int()>& start, Test test,
                           const std::string& target) {
    if (const int rc = connect(command)) return rc;
    // The clock starts before the start call, so a slow first exchange counts towards the timeout
    // and the elapsed time.
    const auto t0 = SteadyClock::now();
    if (const int rc = start(); rc != 0) {
        const int e = fail(command, rc);
        disconnect();
        return e;
    }
    // The target is a text for every motion: "120.00", "park", "open".
    const Json targetJson = target;
    // The result reports a started motion, not a finished one, and nothing here watches it
    // afterwards.
    if (options_.noWait) {
        emit(command, {{"started", "started", true, "yes"}, {"target", "target", targetJson, target}},
             std::string(command) + ": started (target " + target + ")");
        disconnect();
        return ExitOk;
    }
    // NaN stands for no position read yet; the live line then shows "?" and the final report
    // leaves the azimuth out.
    double azimuth = std::nan(""), elevation = 0;
    for (;;) {
        bool complete = false;
        const int rc = (driver_.dome->*test)(&complete);
        if (rc != 0) {
            const int e = fail(command, rc);
            disconnect();
            return e;
        }
        double az = 0;
        // A failed position read does not end the motion. The last good azimuth is kept, because
        // the completion test above is what decides about errors.
        if (driver_.dome->dapiGetAzEl(&az, &elevation) == 0) azimuth = az;
        const double elapsed = secondsSince(t0);
        // Completion is tested before the interrupt and the timeout, so a dome that has just
        // arrived is not aborted. The position was read first, which gives the report the final
        // azimuth.
        if (complete) break;
        const char* stopReason = nullptr;
        int exitCode = ExitOk;
        if (stopRequested()) {
            stopReason = "interrupted";
            exitCode = ExitInterrupted;
        } else if (options_.timeoutSeconds && elapsed >= *options_.timeoutSeconds) {
            stopReason = "timed out";
            exitCode = ExitTimedOut;
        }
        if (stopReason) {
            // The abort goes out before anything is reported and while the link is still open,
            // since closing the link alone is not a request to stop the dome.
            driver_.dome->dapiAbort();
            std::string text = std::string(command) + " " + stopReason;
            if (exitCode == ExitTimedOut) text += " after " + fixed(*options_.timeoutSeconds, 1) + " s";
            text += "; the motion was aborted";
            const int e = failText(command, exitCode, text);
            disconnect();
            return e;
        }
        progressLine(liveLine(command, azimuth, target, elapsed));
        pause(options_.pollPeriod);
    }
    const double elapsed = secondsSince(t0);
    std::vector<Field> fields{{"complete", "complete", true, "yes"}, {"target", "target", targetJson, target}};
    if (!std::isnan(azimuth)) fields.push_back({"azimuth", "azimuth", azimuth, fixed(azimuth, 2)});
    fields.push_back({"elapsed", "elapsed", elapsed, fixed(elapsed, 1) + " s"});
    emit(command, fields,
         std::string(command) + ": complete" + (std::isnan(azimuth) ? "" : ", azimuth " + fixed(azimuth, 2)) +
             " after " + fixed(elapsed, 1) + " s");
    disconnect();
    return ExitOk;
}

// The answers are collected first and printed after the link is closed, so the port is not held
// during output.
int CommandSession::info() {
    if (const int rc = connect("info")) return rc;
    DomeDriverInterface& d = *driver_.dome;
    HostString nameShort, nameLong, description, model, details, firmware;
    d.deviceInfoNameShort(nameShort);
    d.deviceInfoNameLong(nameLong);
    d.deviceInfoDetailedDescription(description);
    d.deviceInfoModel(model);
    d.driverInfoDetailedInfo(details);
    d.deviceInfoFirmwareVersion(firmware);
    const double version = d.driverInfoVersion();
    disconnect();
    emit("info", {
                     {"plugin", "plug-in", driver_.pluginName, driver_.pluginName},
                     {"name", "name", nameShort.str(), nameShort.str()},
                     {"longName", "long name", nameLong.str(), nameLong.str()},
                     {"description", "description", description.str(), description.str()},
                     {"model", "model", model.str(), model.str()},
                     {"driver", "driver", details.str(), details.str()},
                     {"driverVersion", "driver version", version, fixed(version, 2)},
                     {"firmware", "firmware", firmware.str(), firmware.str()},
                 });
    return ExitOk;
}

int CommandSession::status() {
    if (const int rc = connect("status")) return rc;
    DomeDriverInterface& d = *driver_.dome;
    double az = 0, el = 0;
    if (const int rc = d.dapiGetAzEl(&az, &el); rc != 0) {
        const int e = fail("status", rc);
        disconnect();
        return e;
    }
    std::vector<Field> fields{{"azimuth", "azimuth", az, fixed(az, 2)}, {"elevation", "elevation", el, fixed(el, 2)}};
    struct Check {
        const char* key;
        const char* label;
        Test test;
    };
    // Each entry pairs a member function with its JSON key and its label, so a further completion
    // test needs one line here. The first test that fails ends the command, and its label tells
    // which one it was.
    const Check checks[] = {
        {"gotoComplete", "goto", &DomeDriverInterface::dapiIsGotoComplete},
        {"openComplete", "open", &DomeDriverInterface::dapiIsOpenComplete},
        {"closeComplete", "close", &DomeDriverInterface::dapiIsCloseComplete},
        {"parkComplete", "park", &DomeDriverInterface::dapiIsParkComplete},
        {"findHomeComplete", "find home", &DomeDriverInterface::dapiIsFindHomeComplete},
    };
    for (const Check& c : checks) {
        bool complete = false;
        if (const int rc = (d.*c.test)(&complete); rc != 0) {
            const int e = fail("status", rc, std::string("while testing ") + c.label);
            disconnect();
            return e;
        }
        fields.push_back({c.key, c.label, complete, complete ? "complete" : "not complete"});
    }
    disconnect();
    // No summary is passed, so text mode prints the table with its aligned labels.
    emit("status", fields);
    return ExitOk;
}

// The range is not checked here; parseAzimuth() is what limits typed text to 0 up to but not
// including 360. The target is shown with two decimals, so 120 reads "120.00", and the elevation
// is passed as zero.
int CommandSession::gotoAzimuth(double azimuth) {
    return motion(
        "goto", [&] { return driver_.dome->dapiGotoAzEl(azimuth, 0.0); }, &DomeDriverInterface::dapiIsGotoComplete,
        fixed(azimuth, 2));
}

int CommandSession::park() {
    return motion(
        "park", [&] { return driver_.dome->dapiPark(); }, &DomeDriverInterface::dapiIsParkComplete, "park");
}

int CommandSession::unpark() {
    return motion(
        "unpark", [&] { return driver_.dome->dapiUnpark(); }, &DomeDriverInterface::dapiIsUnparkComplete,
        "unpark");
}

int CommandSession::home() {
    return motion(
        "home", [&] { return driver_.dome->dapiFindHome(); }, &DomeDriverInterface::dapiIsFindHomeComplete, "home");
}

// The shutter setting is looked up first, because without shutter control there is no motion to
// wait for and one call to the driver is enough.
int CommandSession::open() {
    if (!shutterControlled()) return nothingToDo("open", &DomeDriverInterface::dapiOpen);
    return motion(
        "open", [&] { return driver_.dome->dapiOpen(); }, &DomeDriverInterface::dapiIsOpenComplete, "open");
}

int CommandSession::close() {
    if (!shutterControlled()) return nothingToDo("close", &DomeDriverInterface::dapiClose);
    return motion(
        "close", [&] { return driver_.dome->dapiClose(); }, &DomeDriverInterface::dapiIsCloseComplete, "closed");
}

// The settings are loaded anew for each call, so a change made earlier in the same shell counts.
// "0" means no control; a missing key, an unreadable text such as "abc" and other numbers such as
// "2" mean control.
bool CommandSession::shutterControlled() const {
    if (!settings) return true;
    const auto text = settings->load().get(kSection, "ShutterCtrl");
    if (!text) return true;  // the driver's default: a shutter it controls
    const auto v = parseIniInt(*text);
    return !v || *v != 0;    // an unreadable value leaves the driver its default
}

int CommandSession::nothingToDo(const char* command, Op op) {
    // The driver is asked all the same: it is the one that says it did
    // nothing, and a link that fails is still a failure.
    if (const int rc = connect(command)) return rc;
    // One call and no completion test: success here means that the driver accepted the request,
    // and the message explains why nothing moves.
    const int rc = (driver_.dome->*op)();
    disconnect();
    if (rc != 0) return fail(command, rc);
    const std::string text = "no shutter control is configured: nothing to do";
    emit(command,
         {{"target", "target", std::string(command) == "open" ? "open" : "closed", ""},
          {"nothingToDo", "nothing to do", true, "yes"},
          {"message", "message", text, text}},
         std::string(command) + ": " + text);
    return ExitOk;
}

// Opening and closing show the shutter's state, other motions the azimuth: "goto: azimuth 57.30,
// target 120.00, 4.2 s". The state comes from the shutterStatus hook, not from a call to the
// driver; without the hook or a value it reads as not known.
std::string CommandSession::liveLine(const char* command, double azimuth, const std::string& target,
                                     double elapsed) const {
    const std::string c = command;
    const std::string time = ", " + fixed(elapsed, 1) + " s";
    if (c == "open" || c == "close") {
        // The status is unsigned, so minus one cannot clash with a real value. Values other than 0
        // and 2 are printed as they are.
        long sh = -1;  // none seen
        if (shutterStatus) {
            if (const std::optional<unsigned> v = shutterStatus()) sh = static_cast<long>(*v);
        }
        std::string state = "shutter state not known";
        if (sh == 0) {
            state = "shutter closed";
        } else if (sh == 2) {
            state = "shutter open";
        } else if (sh > 0) {
            state = "shutter neither open nor closed (status " + std::to_string(sh) + ")";
        }
        return c + ": " + state + time;
    }
    return c + ": azimuth " + (std::isnan(azimuth) ? "?" : fixed(azimuth, 2)) + ", target " + target + time;
}

int CommandSession::usageError(const std::string& command, const std::string& message) {
    clearProgress();
    return reportUsageError(out_, err_, options_.json, command, message);
}

int CommandSession::help(const std::optional<std::string>& command) {
    if (!command) {
        out_ << (inShell_ ? shellHelp() : programHelp());
        return ExitOk;
    }
    // The table for the present mode is searched first and the other one after it, so help can
    // explain a command that cannot be run here. A word found in neither is a usage error.
    const CommandEntry* entry = findCommand(*command, inShell_);
    if (!entry) entry = findCommand(*command, !inShell_);
    if (!entry) return usageError("help", unknownCommandMessage(*command, inShell_));
    out_ << commandHelp(*entry, context, inShell_);
    return ExitOk;
}

// Abort needs the link like any other command: run alone, it opens one, sends the abort and closes
// it again.
int CommandSession::abort() {
    if (const int rc = connect("abort")) return rc;
    const int rc = driver_.dome->dapiAbort();
    if (rc != 0) {
        const int e = fail("abort", rc);
        disconnect();
        return e;
    }
    disconnect();
    emit("abort", {{"aborted", "aborted", true, "yes"}}, "abort: done");
    return ExitOk;
}

int CommandSession::sync(double azimuth) {
    if (const int rc = connect("sync")) return rc;
    if (const int rc = driver_.dome->dapiSync(azimuth, 0.0); rc != 0) {
        const int e = fail("sync", rc);
        disconnect();
        return e;
    }
    // The position is read back after the sync to show what the driver now reports. If that read
    // fails the sync still counts as done, and the azimuth is left out.
    double az = azimuth, el = 0;
    const bool read = driver_.dome->dapiGetAzEl(&az, &el) == 0;
    disconnect();
    std::vector<Field> fields{{"synced", "synced", azimuth, fixed(azimuth, 2)}};
    if (read) fields.push_back({"azimuth", "azimuth", az, fixed(az, 2)});
    emit("sync", fields, "sync: dome synchronised to " + fixed(azimuth, 2) + (read ? ", azimuth now " + fixed(az, 2) : ""));
    return ExitOk;
}

// A zero result says that the dialog ran and closed, not that the runner reached its goal. Callers
// must check the runner's outcome as well.
int CommandSession::runDialog(const char* command, DialogRunner& runner, bool& ranToEnd) {
    ranToEnd = false;
    if (!driver_.dialog) return failText(command, ExitFailure, "the plug-in offers no settings dialog");
    // The runner is the caller's local object, so the pointer is cleared as soon as the dialog
    // returns. The last error is emptied first, or an old text could be given as the reason for a
    // new failure.
    dialogs_->runner = &runner;
    dialogs_->lastError.clear();
    const int rc = driver_.dialog->execModalSettingsDialog();
    dialogs_->runner = nullptr;
    clearProgress();
    if (rc != 0) {
        // After OK the result is the OR of the settings writes' results.
        if (rc < 200 && settings && !settings->lastError().empty())
            return failText(command, ExitFailure, "the settings could not be stored: " + settings->lastError());
        return fail(command, rc, dialogs_->lastError);
    }
    ranToEnd = true;
    return ExitOk;
}

// The driver is not linked here. All the names and values are checked inside the dialog by
// ConfigureRunner, which presses OK after the last of them.
int CommandSession::configure(const std::vector<std::pair<std::string, std::string>>& assignments) {
    if (assignments.empty()) return failText("configure", ExitUsage, "configure needs NAME=VALUE");
    ConfigureRunner runner(assignments);
    bool ran = false;
    if (const int rc = runDialog("configure", runner, ran)) return rc;
    if (runner.outcome.failed) return failText("configure", runner.outcome.exitCode, runner.outcome.why);
    std::vector<Field> fields;
    for (const auto& [name, value] : runner.applied) {
        // dump() would put quotes around a string, so strings are taken out directly, while
        // numbers and booleans print as 360 or true.
        fields.push_back({name, name, value, value.is_string() ? value.get<std::string>() : value.dump()});
    }
    emit("configure", fields);
    return ExitOk;
}

// The dialog is checked before linking, so a plug-in without one fails without opening the port.
// The link must stay up until the dialog, and the restoring run after a cancel, are over.
int CommandSession::calibrate() {
    if (!driver_.dialog) return failText("calibrate", ExitFailure, "the plug-in offers no settings dialog");
    if (const int rc = connect("calibrate")) return rc;
    // The runner asks through these callbacks, which lets Ctrl-C and the progress line work while
    // the driver's dialog call has control.
    CalibrateRunner runner(
        options_.timeoutSeconds, [this] { return stopRequested(); },
        [this](const std::string& line) { progressLine(line); });
    bool ran = false;
    int rc = runDialog("calibrate", runner, ran);
    if (rc == ExitOk && runner.cancelled) {
        // Cancel leaves the driver at the calibration's working count: put
        // the count from before back, as a user would in the dialog.
        ConfigureRunner restore({{"ticksPerRev", std::to_string(static_cast<long long>(runner.originalTicks))}});
        bool restored = false;
        runDialog("calibrate", restore, restored);
    }
    // Disconnecting comes after the restoring dialog and before the results are judged, so the
    // returns below need no cleaning up.
    disconnect();
    if (rc != ExitOk) return rc;
    // A driver message that ended in a code is reported through fail(), with its number and
    // meaning and the message as detail; without a code the runner's text and exit code are used.
    if (runner.outcome.failed && runner.outcome.hostCode != 0)
        return fail("calibrate", runner.outcome.hostCode, runner.outcome.why);
    if (runner.outcome.failed) return failText("calibrate", runner.outcome.exitCode, runner.outcome.why);
    const auto ticks = static_cast<long long>(runner.newTicks);
    emit("calibrate", {{"ticksPerRev", "ticks per revolution", ticks, std::to_string(ticks)}},
         "calibrate: complete, " + std::to_string(ticks) + " ticks per revolution stored");
    return ExitOk;
}

// Same course as calibrate(), without a timeout or a restoring step, since DebounceRunner finishes
// its work when the dialog starts.
int CommandSession::debounce(int milliseconds) {
    if (!driver_.dialog) return failText("debounce", ExitFailure, "the plug-in offers no settings dialog");
    if (const int rc = connect("debounce")) return rc;
    DebounceRunner runner(milliseconds);
    bool ran = false;
    const int rc = runDialog("debounce", runner, ran);
    disconnect();
    if (rc != ExitOk) return rc;
    if (runner.outcome.failed && runner.outcome.hostCode != 0)
        return fail("debounce", runner.outcome.hostCode, runner.outcome.why);
    if (runner.outcome.failed) return failText("debounce", runner.outcome.exitCode, runner.outcome.why);
    emit("debounce", {{"debounceTime", "debounce time", milliseconds, std::to_string(milliseconds) + " ms"}},
         "debounce: the controller now uses " + std::to_string(milliseconds) + " ms");
    return ExitOk;
}

// Reads the settings store alone and needs neither a driver nor a link. JSON mode lists the
// defaulted and the unreadable keys apart, while text mode says the same in brackets after the
// value.
int CommandSession::showSettings() {
    if (!settings) return failText("settings", ExitFailure, "no settings store");
    const IniDocument doc = settings->load();
    std::vector<Field> fields;
    Json stored = Json::object();
    std::vector<std::string> defaults, unreadable;
    for (const KnownSetting& k : kKnownSettings) {
        const auto text = doc.get(kSection, k.key);
        // A missing key takes its default here and runs through the same parser, which gives JSON
        // a number and not a text.
        std::string shown = text.value_or(k.fallback);
        Json value;
        bool usable = true;
        switch (k.type) {
            case KnownSetting::Int: {
                const auto v = parseIniInt(shown);
                usable = v.has_value();
                // An unreadable text is kept as it stands: ShutterCtrl = abc appears as the string
                // "abc" in JSON and is named under "unreadable", while text mode adds the default
                // that applies.
                value = v ? Json(*v) : Json(shown);
                break;
            }
            case KnownSetting::Real: {
                const auto v = parseIniDouble(shown);
                usable = v.has_value();
                value = v ? Json(*v) : Json(shown);
                break;
            }
            case KnownSetting::Text: value = shown; break;
        }
        if (!text) {
            shown += " (default)";
            defaults.emplace_back(k.key);
        } else if (!usable) {
            shown += " (unreadable: the default " + std::string(k.fallback) + " applies)";
            unreadable.emplace_back(k.key);
        }
        stored[k.key] = value;
        fields.push_back({k.key, k.key, value, shown});
    }
    // Keys of the section that are not in the table follow here as plain text, so nothing stored
    // there is hidden from the user.
    for (const auto& [key, value] : doc.entries(kSection)) {
        bool known = false;
        for (const KnownSetting& k : kKnownSettings) known = known || key == k.key;
        if (!known) {
            stored[key] = value;
            fields.push_back({key, key, value, value});
        }
    }
    if (options_.json) {
        out_ << Json{{"command", "settings"}, {"ok", true}, {"file", settings->path()}, {"settings", stored},
                     {"defaults", defaults}, {"unreadable", unreadable}}
                    .dump()
             << '\n';
        return ExitOk;
    }
    out_ << "# " << settings->path() << "\n[" << kSection << "]\n";
    for (const Field& f : fields) out_ << f.label << " = " << f.text << '\n';
    return ExitOk;
}

int CommandSession::port(const std::optional<std::string>& requested) {
    if (!driver_.port) return failText("port", ExitFailure, "the plug-in does not let the host choose its port");
    std::optional<std::string> chosen = requested;
    if (!chosen && portOverride) {
        // "--port X port" stores X, as any other command would before linking.
        if (const std::optional<PortChoice> c = portOverride(); c && c->persist) chosen = c->name;
    }
    const std::optional<std::string>& device = chosen;
    if (device) driver_.port->setPortName(device->c_str());
    HostString name;
    driver_.port->portName(name);
    // The name is read back and compared, because the driver's answer is the check that it took
    // the new port. Without a requested port the command shows the present one and changes
    // nothing.
    if (device && name.str() != *device) {
        std::string why = "the port name was not stored";
        if (settings && !settings->lastError().empty()) why += ": " + settings->lastError();
        return failText("port", ExitFailure, why);
    }
    emit("port", {{"port", "port", name.str(), name.str()}},
         std::string("port: ") + name.str() + (device ? " (stored)" : ""));
    return ExitOk;
}

int CommandSession::demo() {
    struct Step {
        std::string name;
        std::function<int()> run;
        // Minus one marks a step that has not run. The summary shows it as skipped and gives no
        // time for it, so a step must not return a negative result.
        int rc = -1;
        double seconds = 0;
    };
    // A tour of the driver: every kind of command once, over one link, so
    // the sync made on the way holds for the motions after it.
    std::vector<Step> steps;
    steps.push_back({"link", [this] { return link(); }});
    steps.push_back({"info", [this] { return info(); }});
    steps.push_back({"goto 120", [this] { return gotoAzimuth(120.0); }});
    steps.push_back({"open", [this] { return open(); }});
    steps.push_back({"close", [this] { return close(); }});
    steps.push_back({"sync 90", [this] { return sync(90.0); }});
    steps.push_back({"home", [this] { return home(); }});
    steps.push_back({"calibrate", [this] { return calibrate(); }});
    steps.push_back({"park", [this] { return park(); }});

    const bool keep = keepLink_;
    // With the link kept, each step's connect() finds it open and its disconnect() leaves it
    // alone. Otherwise the link would be closed between the steps.
    keepLink_ = true;
    const auto t0 = SteadyClock::now();
    bool allOk = true, stopped = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step& s = steps[i];
        if (stopped) break;
        if (!options_.json) out_ << "[" << i + 1 << "/" << steps.size() << "] " << s.name << '\n' << std::flush;
        const auto start = SteadyClock::now();
        // The steps call the commands directly and not through execute(), so the hook that
        // announces a new command has to be called here.
        if (commandStarting) commandStarting();
        s.rc = s.run();
        s.seconds = secondsSince(start);
        allOk = allOk && s.rc == ExitOk;
        // Without a link nothing else can work; after Ctrl-C the user wants out.
        stopped = (i == 0 && s.rc != ExitOk) || s.rc == ExitInterrupted || stopRequested();
    }
    const double total = secondsSince(t0);
    // The demo closes its link even when run in a shell. The shell's next command finds no link
    // and makes a new one in connect().
    if (driver_.dome && driver_.dome->isLinked()) driver_.dome->terminateLink();
    keepLink_ = keep;

    // The count the calibration stored, as the settings file now holds it.
    std::optional<long long> measured;
    for (const Step& s : steps) {
        // The count comes from a fresh load of the settings and is taken after a successful
        // calibration alone, so an older stored count is not shown as measured.
        if (s.name == "calibrate" && s.rc == ExitOk && settings) {
            if (const auto text = settings->load().get(kSection, "NbTicksPerRev")) {
                if (const auto v = parseIniInt(*text)) measured = *v;
            }
        }
    }

    auto outcome = [](const Step& s) { return s.rc < 0 ? "skipped" : s.rc == ExitOk ? "ok" : "failed"; };
    if (options_.json) {
        Json list = Json::array();
        for (const Step& s : steps) {
            Json j{{"step", s.name}, {"result", outcome(s)}};
            if (s.rc >= 0) j["elapsed"] = s.seconds;
            list.push_back(j);
        }
        Json j{{"command", "demo"}, {"ok", allOk}, {"steps", list}, {"elapsed", total}};
        j["ticksPerRev"] = measured ? Json(*measured) : Json(nullptr);
        if (trueTicksPerRev) j["trueTicksPerRev"] = *trueTicksPerRev;
        out_ << j.dump() << '\n';
    } else {
        std::size_t width = 0;
        for (const Step& s : steps) width = std::max(width, s.name.size());
        out_ << "\ndemo summary\n";
        for (const Step& s : steps) {
            out_ << "  " << s.name << std::string(width - s.name.size() + 2, ' ');
            const std::string result = outcome(s);
            out_ << result << std::string(9 - result.size(), ' ');
            // The extra blank lines up times under ten seconds with longer ones, so "4.2 s" ends
            // in the same column as "12.5 s".
            if (s.rc >= 0) out_ << std::string(s.seconds < 10 ? 1 : 0, ' ') << fixed(s.seconds, 1) << " s";
            out_ << '\n';
        }
        out_ << "  " << std::string(width + 2, ' ') << "total    " << fixed(total, 1) << " s\n";
        out_ << "ticks per revolution: measured " << (measured ? std::to_string(*measured) : std::string("-"));
        if (trueTicksPerRev) {
            out_ << ", simulator's true count " << *trueTicksPerRev;
            if (measured) out_ << (*measured == static_cast<long long>(*trueTicksPerRev) ? " (equal)" : " (differ)");
        }
        out_ << '\n';
    }
    if (allOk) return ExitOk;
    // An interrupted step decides the exit code even when an earlier step failed, so a calling
    // script can tell Ctrl-C from a fault.
    for (const Step& s : steps) {
        if (s.rc == ExitInterrupted) return ExitInterrupted;
    }
    return ExitFailure;
}

int CommandSession::run(const std::vector<std::string>& words) {
    if (words.empty()) return ExitOk;
    return execute(parseCommand(words, context, inShell_));
}

// The order of the checks matters: a parse error comes before everything else, help works for a
// command that has no handler here, and commandStarting is called just before a handler really
// runs.
int CommandSession::execute(const ParsedCommand& p) {
    const std::string name = p.entry ? p.entry->name : p.word;
    if (!p.error.empty()) return usageError(name, p.error);
    if (!p.entry) return ExitOk;
    if (p.help) {
        out_ << commandHelp(*p.entry, context, inShell_);
        return ExitOk;
    }
    if (!p.entry->handler) return usageError(name, "'" + name + "' cannot be run " + (inShell_ ? "in the shell" : "here"));
    if (commandStarting) commandStarting();
    return p.entry->handler(*this, p.args);
}

int CommandSession::shell(LineReader& input, bool interactive) {
    // Both flags are saved and put back at the end, so the session can still be used for single
    // commands afterwards.
    const bool keep = keepLink_, wasInShell = inShell_;
    keepLink_ = true;
    inShell_ = true;
    if (interactive) out_ << "domectl shell: one command a line; help lists them, quit leaves.\n" << std::flush;
    int first = ExitOk, last = ExitOk;
    std::string line;
    for (;;) {
        const LineReader::Result got = input.read(line);
        if (got == LineReader::End) break;
        if (got == LineReader::Interrupted) {
            // Ctrl-C at an idle prompt: a fresh prompt, nothing else.
            if (clearInterrupt) clearInterrupt();
            continue;
        }
        // Words are split at blanks and there is no quoting, so a value with a blank in it cannot
        // be given in the shell.
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty() || words[0].front() == '#') continue;
        // "quit" with further words does not leave the shell; it goes to run() like any other
        // line.
        if (const CommandEntry* c = findCommand(words[0], true); c && c->name == "quit" && words.size() == 1) break;
        input.remember(line);
        // An interrupt left over from the previous command is cleared before the next one, which
        // would otherwise stop as soon as it asked stopRequested().
        if (clearInterrupt) clearInterrupt();
        last = run(words);
        // The first failure is held while later commands still run: results 0, 3, 0 leave first at
        // 3 and last at 0.
        if (first == ExitOk) first = last;
        out_ << std::flush;
    }
    if (interactive) out_ << '\n';
    if (driver_.dome && driver_.dome->isLinked()) driver_.dome->terminateLink();
    keepLink_ = keep;
    inShell_ = wasInShell;
    // A script fails if one of its lines failed, whatever came after. At a prompt the user has
    // seen the earlier errors, so the last command's result is returned.
    return interactive ? last : first;
}

}  // namespace rotunda::host
