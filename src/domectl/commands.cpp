// commands.cpp - domectl's commands over a loaded driver.
#include "domectl/commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "alpaca/alpaca_sources.h"
#include "cli/plain_number.h"
#include "dome/clock_text.h"
#include "dome/motion_watch.h"
#include "dome/observatory_settings.h"
#include "dome/observatory_setup.h"
#include "dome/stored_options.h"
#include "domectl/port_check.h"
#include "host/dialog_object.h"
#include "host/driver_settings.h"
#include "host/host_runtime.h"
#include "host/host_services.h"
#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"

namespace rotunda::domectl {

using dome::KeyReading;
using dome::ObservatoryKey;
using dome::ObservatorySettings;
using dome::ParkSettings;
using dome::askMonitorBeforeOpening;
using dome::checkKeyText;
using dome::findObservatoryKey;
using dome::observatoryKeys;
using dome::readKey;
using dome::readObservatorySettings;
using dome::safetyConfigured;
using dome::safetyStatusFromFile;

using host::DialogEnvironment;
using host::DialogRunner;
using host::DialogSession;
using host::DriverHandles;
using host::HostRuntime;
using host::HostString;
using host::IniDocument;
using host::IniSettingsStore;
using host::LineWatch;
using host::PosixSerialPort;
using host::UiControl;
using host::formatIniDouble;
using host::parseIniDouble;
using host::parseIniInt;
using host::resultMeaning;
using host::settingsProblemMessage;
namespace driver = host::driver;

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The driver's own section of the settings file; demo() looks here for the tick count that a
// calibration stored.
constexpr const char* kSection = profile::Section;

double secondsSince(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Rounds to the given number of decimals, so 119.996 with two decimals reads "120.00". snprintf
// keeps the text within the buffer and terminates it. An unknown azimuth is NaN in this file, so
// callers test for that before they format one.
std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The words are compared whole and in lower case: "on" is true, while "On" or "1 " gives nothing.
// The caller can then refuse the text instead of taking it for false.
std::optional<bool> parseBool(const std::string& s) {
    for (const char* t : {"1", "true", "yes", "on", "checked"}) {
        if (s == t) return true;
    }
    for (const char* f : {"0", "false", "no", "off", "unchecked"}) {
        if (s == f) return false;
    }
    return std::nullopt;
}

}  // namespace

// Splits each word at its first equals sign, so "a=b=c" gives the name "a" with the value "b=c",
// and "a=" gives an empty value. A word without a name, such as "=5", is refused. On a refusal
// `bad` holds that word and `assignments` still holds the pairs before it, so use the list only
// when this returns true.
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

// Accepts the half-open range from 0 up to but not including 360: "359.99" passes and "360" is
// refused rather than wrapped to 0.
std::optional<double> parseAzimuth(const std::string& text) {
    const auto v = cli::parsePlainDecimal(text);
    if (!v || *v < 0.0 || *v >= 360.0) return std::nullopt;
    // Negative zero passes the range test, since it compares equal to zero. It is replaced by
    // plain zero here so that it cannot show up later as "-0.00".
    return *v == 0 ? 0.0 : *v;
}

// A last line without a newline still counts as a line; the end is reported at the read after it.
// This reader has no way to report Interrupted, so a shell fed from a stream ends at the end of
// its input.
LineReader::Result StreamLineReader::read(std::string& line) { return std::getline(in_, line) ? Line : End; }

// --- dialog runners ----------------------------------------------------------------

namespace {

// What a runner reports back to its command.
struct RunnerOutcome {
    // A runner works inside the driver's modal dialog call and cannot return a value to its
    // command, so it leaves its verdict here. fail() does not touch hostCode: a runner that finds
    // a result code in a message sets it afterwards, and zero means there is none.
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

// One control as configure sets it, checked before the dialog changes.
struct Assignment {
    // The text is kept as given for messages. Which of checked, number and index counts depends on
    // kind, and an index of -1 means that no entry has been found yet.
    std::string name, text;
    enum Kind { Check, Number, Index } kind = Check;
    bool checked = false;
    double number = 0;
    int index = -1;
    bool applied = false;
};

// Sets controls as the user asked, then presses OK. The order given does
// not matter: controls that enable others go first, one still disabled is
// set once the driver's timer has enabled it, and when all are set one
// more timer event lets the driver follow them before each is checked
// again: still enabled and still holding its value. One that is disabled
// then, or that another value given changed, is an error (exit 2) and the
// dialog is left with Cancel, so that nothing is stored.
class ConfigureRunner : public DialogRunner {
public:
    explicit ConfigureRunner(const std::vector<std::pair<std::string, std::string>>& assignments) {
        // The list is this runner's own copy and is sorted, so its order can differ from the
        // caller's. configure() therefore looks its entries up by name when it reports.
        for (const auto& [name, text] : assignments) list_.push_back({name, text});
        // Enabling controls first, otherwise in the order given.
        std::stable_sort(list_.begin(), list_.end(),
                         [](const Assignment& a, const Assignment& b) { return enables(a.name) && !enables(b.name); });
    }

    RunnerOutcome outcome;
    bool accepted = false;
    const std::vector<Assignment>& assignments() const { return list_; }

    // Every value is parsed before the first control is touched. Parsing stops at the first bad
    // one, which has then already recorded the failure and closed the dialog.
    void started(DialogSession& d) override {
        for (Assignment& a : list_) {
            if (!parse(d, a)) return;
        }
    }

    // Works in two phases over successive timer events. While something is unset, an event sets
    // the controls that are enabled and returns; the first event after the last one was set does
    // the checks and presses OK. Setting and pressing OK in one event would leave the driver no
    // turn to react to the new values.
    void afterTimer(DialogSession& d) override {
        if (outcome.failed) return;
        if (!allApplied_) {
            bool progress = false;
            for (Assignment& a : list_) {
                // A control is set once and then left alone. Setting it again at later events
                // would hide a change the driver made to it, which the final check is meant to
                // find.
                if (a.applied || !d.isEffectivelyEnabled(a.name)) continue;
                if (!apply(d, a)) return;
                a.applied = progress = true;
            }
            allApplied_ = std::all_of(list_.begin(), list_.end(), [](const Assignment& a) { return a.applied; });
            // Nothing more became enabled at the last timer event: what is
            // left stays disabled.
            if (!allApplied_ && !progress && ++idle_ > 1) {
                for (const Assignment& a : list_) {
                    if (!a.applied) return stop(d, ExitUsage, disabled(d, a.name));
                }
            }
            return;  // the driver follows at its next timer event
        }
        for (const Assignment& a : list_) {
            if (!d.isEffectivelyEnabled(a.name)) return stop(d, ExitUsage, disabled(d, a.name));
            // The control can be dereferenced because parsing already refused any name the dialog
            // lacks. One control given twice with different values ends here too: after "x=1 x=2"
            // the control holds 2, and the first assignment no longer matches.
            if (!holds(*d.control(a.name), a))
                return stop(d, ExitUsage,
                            "\"" + a.name + "=" + a.text +
                                "\" does not hold together with the other values given; nothing was stored");
        }
        // accepted is set after the press of OK succeeded. configure() takes a dialog that ended
        // without it as one that stored nothing, even if no failure was recorded.
        if (d.userClick(profile::CtlOK) != 0) return stop(d, ExitFailure, d.lastError());
        accepted = true;
    }

private:
    // The driver's rules say which control enables a given one; this asks them the other way
    // round, by trying each dependent control and comparing its enabler. A new dependent control
    // has to join this list, or its enabler loses its place at the front of the order.
    static bool enables(const std::string& name) {
        for (const char* other : {profile::CtlUpperOnly, profile::CtlRollOffRoof, profile::CtlAnyAz,
                                  profile::CtlParkOnly, profile::CtlParkedCharging}) {
            const char* by = driver::enablingControl(other);
            if (by && name == by) return true;
        }
        return false;
    }

    // Records the reason before closing the dialog without OK. It returns nothing, so functions
    // that return bool write "return stop(...), false" to do both in one statement.
    void stop(DialogSession& d, int code, std::string why) {
        outcome.fail(code, std::move(why));
        d.finish(false);
    }

    // Why a control given a value is disabled, in the driver's terms.
    static std::string disabled(DialogSession& d, const std::string& name) {
        // Three wordings are possible. With a known enabling control that is off, the text names
        // it as the thing to turn on; with one that is on, turning it on was not enough in this
        // dialog, so the text advises storing it first and running configure again. Without a
        // known one it just says the control is disabled.
        std::string why = "\"" + name + "\" is disabled in the dialog";
        const char* by = driver::enablingControl(name);
        const UiControl* enabling = by ? d.control(by) : nullptr;
        if (enabling && !enabling->checked) {
            why += " while \"" + std::string(by) + "\" is off";
        } else if (enabling) {
            why += ": the driver enables it only when the dialog opens with \"" + std::string(by) + "\" on (store " +
                   by + "=1 first, then " + name + ")";
        }
        return why + "; nothing was stored";
    }

    // Decides from the live control, not from its name, how the text is read: a checkable control
    // takes a yes or no word, a numeric one a number, a list an entry. Nothing in the dialog
    // changes here; the result waits in the assignment for apply().
    bool parse(DialogSession& d, Assignment& a) {
        const UiControl* c = d.control(a.name);
        if (!c) return stop(d, ExitUsage, "the dialog has no control \"" + a.name + "\""), false;
        if (c->checkable) {
            const auto b = parseBool(a.text);
            if (!b) return stop(d, ExitUsage, "\"" + a.name + "\" takes 1 or 0, not \"" + a.text + "\""), false;
            a.kind = Assignment::Check;
            a.checked = *b;
        } else if (c->numeric) {
            const auto v = parseIniDouble(a.text);
            if (!v) return stop(d, ExitUsage, "\"" + a.name + "\" takes a number, not \"" + a.text + "\""), false;
            a.kind = Assignment::Number;
            a.number = *v;
        } else if (!c->items.empty() || c->widgetClass == "QComboBox") {
            a.kind = Assignment::Index;
            // A whole number is taken as a zero-based position in the list, so "2" picks the third
            // entry. Other text has to equal an entry or be its leading part followed by a space:
            // "Slow" picks "Slow mode" but not "Slower". The first match wins.
            if (const auto i = parseIniInt(a.text)) a.index = *i;
            for (std::size_t k = 0; a.index < 0 && k < c->items.size(); ++k) {
                if (c->items[k] == a.text || c->items[k].rfind(a.text + " ", 0) == 0) a.index = static_cast<int>(k);
            }
            // Covers both text that matched nothing and a position past the end: with five
            // entries, 4 is the last one accepted and 5 is refused.
            if (a.index < 0 || a.index >= static_cast<int>(c->items.size()))
                return stop(d, ExitUsage, "\"" + a.name + "\" has no entry \"" + a.text + "\""), false;
        } else {
            return stop(d, ExitUsage, "\"" + a.name + "\" (" + c->widgetClass + ") cannot be set by configure"), false;
        }
        return true;
    }

    // Acts through the dialog's user-style calls, and a refusal by the control ends the run as a
    // usage error with the dialog's own reason.
    bool apply(DialogSession& d, Assignment& a) {
        int rc = 0;
        switch (a.kind) {
            case Assignment::Check: rc = d.userSetChecked(a.name, a.checked); break;
            case Assignment::Number: rc = d.userSetValue(a.name, a.number); break;
            case Assignment::Index: rc = d.userSetCurrentIndex(a.name, a.index); break;
        }
        if (rc != 0) return stop(d, ExitUsage, d.lastError()), false;
        // What the control took (a field keeps its decimals).
        if (a.kind == Assignment::Number) a.number = d.control(a.name)->value;
        return true;
    }

    // Numbers are compared exactly on purpose. apply() stored the control's own value, so a
    // difference means that something changed the control after it was set.
    static bool holds(const UiControl& c, const Assignment& a) {
        switch (a.kind) {
            case Assignment::Check: return c.checked == a.checked;
            case Assignment::Number: return c.value == a.number;
            case Assignment::Index: return c.currentIndex == a.index;
        }
        return false;
    }

    std::vector<Assignment> list_;
    bool allApplied_ = false;
    // Counts timer events at which nothing could be set while controls were still waiting.
    // Progress made later does not reset it.
    int idle_ = 0;
};

// Presses the calibrate button, keeps the timer running until the driver
// enables the button again (done) or shows a message (failed), then OK.
// A failed step ends the driver's calibration at its first failed status
// poll; the host takes that as a passing fault and starts the calibration
// again, in all as many attempts as the give-up rule takes failed tests.
// When it gives up (or on a time limit or Ctrl-C) it leaves with Cancel,
// which makes the driver send the abort, and the command then confirms the
// stop.
class CalibrateRunner : public DialogRunner {
public:
    // No timeout means no time limit. The stop and progress functions may be empty; each use tests
    // them before the call.
    CalibrateRunner(std::optional<double> timeout, std::function<bool()> stop,
                    std::function<void(const std::string&)> progress)
        : timeout_(timeout), stop_(std::move(stop)), progress_(std::move(progress)) {}

    RunnerOutcome outcome;
    bool completed = false, cancelled = false;
    double newTicks = 0;

    // The button is enabled only with a link, so calibrate() links before it opens the dialog. If
    // the button cannot be pressed, the dialog is closed at once instead of waiting for a
    // calibration that never began.
    void started(DialogSession& d) override {
        if (!d.isEffectivelyEnabled(profile::CtlCalibrate)) {
            outcome.fail(ExitFailure, "the calibration needs a linked controller");
            d.finish(false);
            return;
        }
        // Messages already in the dialog are counted off first, so that only one that appears
        // after the start counts as a failed attempt.
        seen_ = d.messages().size();
        start_ = SteadyClock::now();
        if (d.userClick(profile::CtlCalibrate) != 0) {
            outcome.fail(ExitFailure, d.lastError());
            d.finish(false);
        }
    }

    // The order of the tests matters. A new message comes before the button's state, so an event
    // with both counts as a failure. A finished calibration comes before Ctrl-C and the time
    // limit, so one that completed in time is still stored.
    void afterTimer(DialogSession& d) override {
        if (d.messages().size() > seen_) {
            // The count jumps to the current total, so several messages shown between two events
            // make one failed attempt, described by the last of them.
            seen_ = d.messages().size();
            const std::string message = d.messages().back().second;
            ++failures_;
            const int attempts = dome::GiveUpRule{}.failedTests;
            // If the rule takes 3 failed tests, the first and second failures start the
            // calibration again as attempts 2 and 3, and the third gives up. A pending Ctrl-C
            // prevents a new attempt.
            if (failures_ < attempts && !(stop_ && stop_())) {
                if (progress_)
                    progress_("calibrate: " + message + "; starting again (attempt " + std::to_string(failures_ + 1) +
                              " of " + std::to_string(attempts) + ")");
                // start_ is left as it was, so the time limit covers all attempts together and not
                // each one anew. If the button cannot be pressed, control falls through to giving
                // up.
                if (d.userClick(profile::CtlCalibrate) == 0) return;
            }
            outcome.fail(ExitFailure, "the calibration failed" +
                                          (failures_ > 1 ? " " + std::to_string(failures_) + " times" : std::string()) +
                                          ": " + message);
            // Zero stands for a message without a result code; calibrate() then reports the text
            // alone instead of explaining a code.
            outcome.hostCode = profile::resultInMessage(message).value_or(0);
            // Cancel stops the dome; the count from before is put back.
            cancelled = true;
            d.userClick(profile::CtlCancel);
            return;
        }
        // The driver holds the button disabled while it calibrates, so the button being enabled
        // again, with no new message, is the sign of success. The count is read before OK, while
        // the dialog still stands.
        if (d.isEffectivelyEnabled(profile::CtlCalibrate)) {
            completed = true;
            if (const UiControl* t = d.control(profile::CtlTicksPerRev)) newTicks = t->value;
            if (d.userClick(profile::CtlOK) != 0) {
                outcome.fail(ExitFailure, d.lastError());
                d.finish(false);
            }
            return;
        }
        const double elapsed = secondsSince(start_);
        // Ctrl-C is tested before the time limit, so when both apply the command exits as
        // interrupted. Either way `cancelled` tells calibrate() that a stop still has to be
        // confirmed.
        if (stop_ && stop_()) {
            cancelled = true;
            outcome.fail(ExitInterrupted, "interrupted; the calibration was cancelled");
            d.userClick(profile::CtlCancel);
            return;
        }
        if (timeout_ && elapsed >= *timeout_) {
            cancelled = true;
            outcome.fail(ExitTimedOut, "timed out after " + fixed(*timeout_, 1) + " s; the calibration was cancelled");
            d.userClick(profile::CtlCancel);
            return;
        }
        if (progress_) progress_("calibrate: running, " + fixed(elapsed, 1) + " s");
    }

private:
    std::optional<double> timeout_;
    std::function<bool()> stop_;
    std::function<void(const std::string&)> progress_;
    std::size_t seen_ = 0;
    int failures_ = 0;
    SteadyClock::time_point start_{};
};

// Chooses the debounce time in the list, presses its button, then OK.
class DebounceRunner : public DialogRunner {
public:
    explicit DebounceRunner(int milliseconds) : ms_(milliseconds) {}
    RunnerOutcome outcome;

    // The whole job is done in this one call: choose the entry, press the button, look for a
    // message, leave with OK. No timer event is needed in between, unlike in the other two
    // runners.
    void started(DialogSession& d) override {
        if (!d.isEffectivelyEnabled(profile::CtlDebounceSet)) {
            outcome.fail(ExitFailure, "the debounce time can only be changed with a linked controller");
            d.finish(false);
            return;
        }
        // The entry is chosen by what it says, as a user would: the list
        // is the dialog's, whatever its steps.
        const UiControl* list = d.control(profile::CtlDebounceList);
        // The loop also collects the times that could be read, so that a refusal can say what the
        // list offers. Entries that do not read as a time are passed over, and if two entries say
        // the same time the first is taken. A missing list offers nothing and ends in the same
        // refusal.
        int index = -1;
        std::vector<int> offered;
        for (std::size_t i = 0; list && i < list->items.size(); ++i) {
            const std::optional<int> ms = debounceEntryMilliseconds(list->items[i]);
            if (!ms) continue;
            offered.push_back(*ms);
            if (*ms == ms_ && index < 0) index = static_cast<int>(i);
        }
        if (index < 0) {
            outcome.fail(ExitUsage, "the settings dialog's debounce list has no entry of " + std::to_string(ms_) +
                                        " ms (it offers " + describeDebounceTimes(offered) + ")");
            d.finish(false);
            return;
        }
        if (d.userSetCurrentIndex(profile::CtlDebounceList, index) != 0) {
            outcome.fail(ExitFailure, "the debounce time could not be chosen: " + d.lastError());
            d.finish(false);
            return;
        }
        // The press reports a failed change by showing a message, so the message count before and
        // after it decides, not the click's return value.
        const std::size_t seen = d.messages().size();
        d.userClick(profile::CtlDebounceSet);
        if (d.messages().size() > seen) {
            const std::string& message = d.messages().back().second;
            outcome.fail(ExitFailure, message);
            // The driver's message carries its code (an old firmware's
            // refusal stands for its code in words).
            outcome.hostCode = profile::resultInMessage(message).value_or(0);
        }
        // OK is pressed after a failed change as well; the failure is already noted in the
        // outcome. If OK does not go through, the dialog is closed without it so that the modal
        // call can return.
        if (d.userClick(profile::CtlOK) != 0) d.finish(false);
    }
    // started() normally closes the dialog itself. Should a timer event still arrive, the dialog
    // is closed instead of staying open with nobody to answer it.
    void afterTimer(DialogSession& d) override { d.finish(false); }

private:
    int ms_;
};

}  // namespace

// --- the session ---------------------------------------------------------------------

CommandSession::CommandSession(DriverHandles driver, std::shared_ptr<DialogEnvironment> dialogs,
                               CommandOptions options, std::ostream& out, std::ostream& err)
    : driver_(std::move(driver)),
      dialogs_(dialogs ? std::move(dialogs) : host::driver::dialogEnvironment()),
      options_(options),
      out_(out),
      err_(err),
      output_(out, err, options_) {}

CommandSession::~CommandSession() = default;

// The waits between polls go through here, so a caller that sets `wait` decides how time passes;
// without it the thread sleeps.
void CommandSession::pause(std::chrono::milliseconds period) {
    if (wait) {
        wait(period);
    } else {
        std::this_thread::sleep_for(period);
    }
}

// Reports a driver result code and returns the exit code for the command. Text already known is
// kept and the cause is added to it: "while reading the azimuth" with the cause "no reply" gives
// "while reading the azimuth: no reply".
int CommandSession::fail(const char* command, int code, const std::string& given, const StopReport* stop) {
    // A failed exchange is best explained by the first fault on the line.
    std::string detail = given;
    // Only these two results come from an exchange on the line. For others, such as a missing
    // link, an old fault on the line would be a misleading explanation.
    if ((code == profile::ResultConnectFailed || code == profile::ResultControllerFailed) && lineDiagnostics) {
        const std::string cause = lineDiagnostics();
        if (!cause.empty() && cause != given) detail = given.empty() ? cause : given + ": " + cause;
    }
    return output_.fail(command, code, detail, stop);
}

// Commands that need the controller start with this call. It returns ExitOk with a link standing,
// or an exit code after having reported the reason itself, so callers just pass that code on. The
// settings file and the port choice come before the link because the driver picks up its port name
// while linking.
int CommandSession::connect(const char* command) {
    if (!driver_.dome) return output_.failText(command, ExitFailure, "no driver is loaded");
    // A kept link is used as it stands, which leaves unparked_ intact and does not apply the port
    // choice again. In a session that does not keep its link, each command goes through the full
    // sequence.
    if (keepLink_ && driver_.dome->isLinked()) return ExitOk;
    // The driver reads its port name from the settings now: from a file it
    // cannot read it would take the default port.
    if (settings) {
        if (const auto problem = settings->problem())
            return output_.failText(command, ExitFailure, settingsProblemMessage(*settings, *problem));
    }
    if (portOverride) {
        if (const std::optional<PortChoice> choice = portOverride()) {
            // An empty answer means that the choice was applied; anything else is the reason it
            // could not be, and no link is attempted then.
            if (const std::string refused = applyPortChoice(*choice, settings, driver_.port); !refused.empty())
                return output_.failText(command, ExitFailure, refused);
        }
    }
    const int rc = driver_.dome->establishLink();
    // The note that the dome was unparked holds for one link only, so each attempt at a new link
    // clears it, including one that fails.
    unparked_ = false;
    if (rc != 0) {
        // The diagnostics are preferred because they can name a cause. Without them the port's
        // name at least tells which device was tried.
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

// Ends the link only for a session that does not keep it. Commands can therefore call this on
// their way out without knowing whether they run alone, in the shell, in demo or under a status
// watch.
void CommandSession::disconnect() {
    if (!keepLink_ && driver_.dome) driver_.dome->terminateLink();
}

// Keeping is switched on just for the connect() call, so that a link already standing counts as
// success. There is no disconnect() here, so the link stays up for what follows.
int CommandSession::link() {
    const bool keep = keepLink_;
    keepLink_ = true;
    const int rc = connect("link");
    keepLink_ = keep;
    if (rc == ExitOk) output_.emit("link", {{"linked", "linked", true, "yes"}}, "link: established");
    return rc;
}

// Ends the link even in a session that keeps links, which disconnect() would not do. With no link
// or no driver it still succeeds, since the state asked for is reached.
int CommandSession::unlink() {
    if (driver_.dome) driver_.dome->terminateLink();
    output_.emit("unlink", {{"linked", "linked", false, "no"}}, "unlink: done");
    return ExitOk;
}

// Sends the abort, watches until the dome rests or the looks run out, and puts into words how much
// is really known. It needs a loaded driver, which its callers have from connect(), and must run
// before they disconnect.
StopReport CommandSession::stopMotion(MotionKind kind) {
    // A status poll that failed may have left the port closed, and the
    // driver reports every abort as done: the abort goes again after the
    // first poll that got through, on a link known to work. At most this
    // many polls for the dome to come to rest (5 s at the usual period).
    dome::StopPlan plan;
    plan.what = kind == MotionKind::Shutter ? dome::Moving::Shutter : dome::Moving::Dome;
    // 20 looks with a pause of at most 250 ms make up the 5 s. A shorter poll period shortens the
    // pauses and with them the whole watch.
    plan.looks = 20;
    plan.abortAgain = true;
    plan.pause = [this] { pause(std::min(options_.pollPeriod, std::chrono::milliseconds(250))); };
    const dome::StopSeen seen = dome::MotionWatch(giveUpRule_).stopAndLook(*driver_.dome, plan);
    StopReport r;
    r.azimuth = seen.azimuth;
    // At least one look must have got through, and the last one must have as well. Three good
    // looks followed by a failed one leave the stop unconfirmed, because the dome's latest state
    // is then unknown.
    r.confirmed = seen.gotThrough && seen.failedInARow == 0;
    r.atRest = r.confirmed && seen.atRest;
    if (r.atRest) {
        if (kind == MotionKind::Shutter) {
            r.text = std::string("abort sent, the shutter stopped ") + (seen.shutterOpen ? "open" : "closed");
        } else {
            r.text = "abort sent, the dome stopped" + (std::isnan(r.azimuth) ? "" : " at " + fixed(r.azimuth, 1));
        }
    } else if (!r.confirmed) {
        r.text = std::string("abort sent, the controller did not confirm: the ") +
                 (kind == MotionKind::Shutter ? "shutter" : "dome") + " may still be moving";
    } else if (kind == MotionKind::Shutter) {
        r.text = "abort sent; the shutter is neither open nor closed, and whether it stopped cannot be told";
    } else {
        r.text = "abort sent, but the dome was still moving" +
                 (std::isnan(r.azimuth) ? std::string() : " at " + fixed(r.azimuth, 1)) +
                 " when last seen: it may not have stopped";
    }
    return r;
}

// The common path of the motion commands: link, start, poll the driver's completion test, report,
// unlink. `kind` says what an abort has to stop, and None means that nothing moves. Each exit
// after a successful connect() passes through disconnect(), and each exit that gives up on a
// possible motion goes through stopMotion() first.
int CommandSession::motion(const char* command, const std::function<int()>& start, Test test, const std::string& target,
                           MotionKind kind, const bool* startRefused) {
    if (const int rc = connect(command)) return rc;
    const auto t0 = SteadyClock::now();
    if (const int rc = start(); rc != 0) {
        int e = ExitFailure;
        // The pointer is read after start() has run, because it is the start function that fills
        // in the flag.
        if (startRefused && *startRefused) {
            // Refused by the driver before anything was sent.
            e = output_.failText(command, ExitFailure, "no park position is set (configure parkPosition=...)");
        } else if (kind == MotionKind::None || rc == profile::ResultNotLinked) {
            e = fail(command, rc);
        } else {
            // The command may have reached the controller all the same
            // (only its reply was lost): stop whatever it started.
            const StopReport stop = stopMotion(kind);
            e = fail(command, rc, "", &stop);
        }
        disconnect();
        return e;
    }
    // The target is a text for every motion: "120.00", "park", "open".
    const Json targetJson = target;
    // The command ends once the driver has accepted the start. No completion test, time limit or
    // stop applies after that, and the dome moves on by itself.
    if (options_.noWait) {
        output_.emit(command, {{"started", "started", true, "yes"}, {"target", "target", targetJson, target}},
             std::string(command) + ": started (target " + target + ")");
        disconnect();
        return ExitOk;
    }
    // A failed completion test is taken as a passing fault: the motion is
    // polled on and goes on once a poll succeeds, until the give-up rule
    // gives it up; it is then stopped.
    double azimuth = std::nan(""), elevation = 0;
    int lastFailure = 0;
    dome::MotionWatch watch(giveUpRule_);
    for (;;) {
        const auto pollStart = SteadyClock::now();
        bool complete = false;
        // The test is one of the driver's completion methods, passed as a member pointer, so that
        // this one loop serves goto, park, home and the shutter alike.
        const int rc = (driver_.dome->*test)(&complete);
        if (rc != 0) {
            lastFailure = rc;
            // The last good azimuth is dropped, so that a stale position is not shown as if it
            // were current.
            azimuth = std::nan("");
            // True once the give-up rule is met; until then the failure is only counted and the
            // loop goes on. A later good poll calls passed() and the row of failures starts over.
            if (watch.failed(pollStart)) {
                const int failedInARow = watch.failures();
                const std::string detail =
                    std::to_string(failedInARow) + (failedInARow == 1 ? " failed poll" : " failed polls in a row") +
                    " over " + fixed(std::chrono::duration<double>(watch.failing()).count(), 1) + " s";
                int e = ExitFailure;
                if (kind == MotionKind::None) {
                    e = fail(command, lastFailure, detail);
                } else {
                    const StopReport stop = stopMotion(kind);
                    e = fail(command, lastFailure, detail, &stop);
                }
                disconnect();
                return e;
            }
        } else {
            watch.passed();
            double az = 0;
            // A failed azimuth read is not counted against the motion, since the completion test
            // has just succeeded. The read comes before the loop is left, so that the final report
            // can give the end position.
            azimuth = driver_.dome->dapiGetAzEl(&az, &elevation) == 0 ? az : std::nan("");
            if (complete) break;
        }
        const double elapsed = secondsSince(t0);
        // Ctrl-C and the time limit are looked at after the completion test, so a motion that
        // finishes on this very poll is reported as complete and is not aborted.
        const WaitCut cut = waitCutOf(stopRequested(), elapsed, options_.timeoutSeconds);
        const char* stopReason = cut.reason;
        int exitCode = cut.exitCode;
        if (stopReason) {
            std::string text = std::string(command) + " " + stopReason;
            if (exitCode == ExitTimedOut) text += " after " + fixed(*options_.timeoutSeconds, 1) + " s";
            int e = exitCode;
            if (kind == MotionKind::None) {
                e = output_.failText(command, exitCode, text);
            } else {
                const StopReport stop = stopMotion(kind);
                e = output_.failText(command, exitCode, text, &stop);
            }
            disconnect();
            return e;
        }
        // After a failed poll the line says how many failed in a row and leaves the azimuth out,
        // so that the user can see why the motion seems to stand still.
        if (watch.failures() > 0) {
            output_.progressLine(std::string(command) + ": no good status (" + std::to_string(watch.failures()) +
                         " failed), target " + target + ", " + fixed(elapsed, 1) + " s");
        } else {
            output_.progressLine(liveLine(command, azimuth, target, elapsed));
        }
        pause(options_.pollPeriod);
    }
    const double elapsed = secondsSince(t0);
    std::vector<Field> fields{{"complete", "complete", true, "yes"}, {"target", "target", targetJson, target}};
    if (!std::isnan(azimuth)) fields.push_back({"azimuth", "azimuth", azimuth, fixed(azimuth, 2)});
    fields.push_back({"elapsed", "elapsed", elapsed, fixed(elapsed, 1) + " s"});
    output_.emit(command, fields,
         std::string(command) + ": complete" + (std::isnan(azimuth) ? "" : ", azimuth " + fixed(azimuth, 2)) +
             " after " + fixed(elapsed, 1) + " s");
    disconnect();
    return ExitOk;
}

// Everything is gathered while the link stands, and the report is written after the link is
// closed. The port's latency falls back to "unknown" when the session has no way to ask for it.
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
    const std::string lowLatency = portLatency ? portLatency() : std::string("unknown");
    disconnect();
    output_.emit("info", {
                     {"plugin", "plug-in", driver_.pluginName, driver_.pluginName},
                     {"name", "name", nameShort.str(), nameShort.str()},
                     {"longName", "long name", nameLong.str(), nameLong.str()},
                     {"description", "description", description.str(), description.str()},
                     {"model", "model", model.str(), model.str()},
                     {"driver", "driver", details.str(), details.str()},
                     {"driverVersion", "driver version", version, fixed(version, 2)},
                     {"firmware", "firmware", firmware.str(), firmware.str()},
                     {"lowLatency", "low latency", lowLatency, lowLatency},
                 });
    return ExitOk;
}

// Gives nothing without a settings store or when no safety monitoring is configured, so the status
// then carries no safety word at all.
std::optional<std::string> CommandSession::safetyWord() const {
    // What serve's safety watch last said, when safety is configured: told
    // even when the controller cannot be linked (serve holds its port).
    if (settings && safetyConfigured(readObservatorySettings(settings->load())))
        return safetyStatusFromFile(settings->path(), std::chrono::system_clock::now());
    return std::nullopt;
}

// Returns 0 with the status filled in, or the driver's code, with `detail` naming the read that
// failed. After a failure the status is only partly filled and must not be shown. The order of the
// calls matters, as two of the values are taken from the reply to the call just before them.
int CommandSession::readStatus(DomeStatus& s, int& code, std::string& detail) {
    DomeDriverInterface& d = *driver_.dome;
    auto failed = [&](int rc, std::string what) {
        code = rc;
        detail = std::move(what);
        return rc;
    };
    double az = 0, el = 0;
    if (const int rc = d.dapiGetAzEl(&az, &el); rc != 0) return failed(rc, "while reading the azimuth");
    s.azimuth = az;
    bool finished = false;
    if (const int rc = d.dapiIsGotoComplete(&finished); rc != 0) return failed(rc, "while reading the motor's state");
    s.moving = !finished;
    // The motor's byte of the status reply that test polled.
    if (azimuthStatus) {
        // This has to follow the completion test directly, since the byte belongs to that test's
        // reply. Without a byte atHome is left as it was.
        if (const std::optional<unsigned> byte = azimuthStatus()) s.atHome = *byte == kAzimuthAtHome;
    }
    if (!shutterControlled()) {
        s.shutter = ShutterWord::None;
    } else {
        bool closed = false, open = false;
        if (const int rc = d.dapiIsCloseComplete(&closed); rc != 0)
            return failed(rc, "while reading the shutter's state");
        // The close test above polls the controller, and this byte comes from that reply. With it
        // all shutter states can be told apart; without it only closed, open and in between
        // remain, from the two completion tests.
        const std::optional<unsigned> byte = shutterStatus ? shutterStatus() : std::nullopt;
        if (byte) {
            s.shutter = shutterFromStatusByte(*byte);
            if (s.shutter == ShutterWord::NotKnown) s.shutterWhy = "the controller reports " + std::to_string(*byte);
        } else if (closed) {
            s.shutter = ShutterWord::Closed;
        } else if (const int rc = d.dapiIsOpenComplete(&open); rc != 0) {
            return failed(rc, "while reading the shutter's state");
        } else {
            s.shutter = open ? ShutterWord::Open : ShutterWord::Between;
        }
        // The motor's test covers only the azimuth, so a shutter under way is added here. Without
        // a status byte Opening and Closing are not known, and only the motor then decides.
        s.moving = s.moving || s.shutter == ShutterWord::Opening || s.shutter == ShutterWord::Closing;
    }
    // The driver's park test is a state: at rest at the park position.
    s.parkPositionSet = !(settings && driver::noParkPosition(settings->load()));
    bool atPark = false;
    if (const int rc = d.dapiIsParkComplete(&atPark); rc != 0) return failed(rc, "while reading whether it is parked");
    // An unpark over this link leaves the dome where it stood: at its park
    // position, no longer parked.
    s.parked = atPark && !unparked_;
    s.unparkedAtPark = atPark && unparked_;
    s.safety = safetyWord();
    return 0;
}

int CommandSession::status(bool watch) {
    if (watch) return watchStatus();
    // Read before the link is tried, so that it can still be told when linking fails. With JSON
    // output the extra line is left out, because it would not be JSON.
    const std::optional<std::string> safety = safetyWord();
    if (const int rc = connect("status")) {
        if (safety && !options_.json) out_ << "safety: " << *safety << '\n';
        return rc;
    }
    DomeStatus s;
    int code = 0;
    std::string detail;
    if (readStatus(s, code, detail) != 0) {
        const int e = fail("status", code, detail);
        disconnect();
        return e;
    }
    disconnect();
    output_.emit("status", statusFields(s));
    return ExitOk;
}

// Keeps one link for the whole watch. A first link that fails ends the command, whereas a read
// that fails later is shown on the screen and tried again at the next round.
int CommandSession::watchStatus() {
    const bool keep = keepLink_;
    keepLink_ = true;
    if (const int rc = connect("status")) {
        keepLink_ = keep;
        return rc;
    }
    // The time of the first failure in a row, kept until a read succeeds. The screen thus goes on
    // saying since when the state is unknown, while its own clock moves on.
    std::optional<std::chrono::system_clock::time_point> failingSince;
    while (!stopRequested()) {
        DomeStatus s;
        int code = 0;
        std::string detail;
        const auto now = std::chrono::system_clock::now();
        std::vector<std::string> lines{"status at " + dome::clockTime(now) + " (Ctrl-C ends)"};
        Json j{{"command", "status"}};
        if (readStatus(s, code, detail) == 0) {
            failingSince.reset();
            j["ok"] = true;
            for (const Field& f : statusFields(s)) {
                j[f.key] = f.value;
                // A field without a label goes into the JSON object only and gets no line on the
                // screen.
                if (!f.label.empty()) lines.push_back(f.label + ": " + f.text);
            }
        } else {
            if (!failingSince) failingSince = now;
            std::string why = "error " + std::to_string(code) + ": " + resultMeaning(code);
            if (lineDiagnostics) {
                if (const std::string cause = lineDiagnostics(); !cause.empty()) detail += ": " + cause;
            }
            why += " (" + detail + ")";
            const std::string text = "state not known since " + dome::clockTime(*failingSince) + ": " + why;
            lines.push_back(text);
            j["ok"] = false;
            j["error"] = Json{{"code", static_cast<int>(ExitFailure)}, {"result", code}, {"message", text}};
            // Marks the line afresh, so that the next round's failure is explained by its own
            // first fault and not by this one.
            if (commandStarting) commandStarting();
        }
        output_.screen(lines, j.dump());
        pauseUnlessStopped(options_.watchPeriod);
    }
    // The old setting has to be back before disconnect(), which would otherwise do nothing. In the
    // shell the old setting was to keep the link, so it stays up there.
    keepLink_ = keep;
    disconnect();
    return ExitOk;
}

void CommandSession::pauseUnlessStopped(std::chrono::milliseconds period) {
    // In short steps, so that Ctrl-C ends the wait soon.
    const auto end = SteadyClock::now() + period;
    while (!stopRequested() && SteadyClock::now() < end)
        pause(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(50),
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()) +
                                                      std::chrono::milliseconds(1)));
}

// The dome has no elevation axis to move, so the elevation is passed as 0. The target appears as
// text with two decimals, as in "120.00".
int CommandSession::gotoAzimuth(double azimuth) {
    return motion(
        "goto", [&] { return driver_.dome->dapiGotoAzEl(azimuth, 0.0); }, &DomeDriverInterface::dapiIsGotoComplete,
        fixed(azimuth, 2), MotionKind::Azimuth);
}

// Parking and the closing that may follow are two motions with a report each. Running them inside
// asOneOutcome() lets the output treat them as the single command the user gave.
int CommandSession::park() {
    return output_.asOneOutcome([this] { return parkAndClose(); });
}

int CommandSession::parkAndClose() {
    // The driver refuses to park without a park position and sends
    // nothing; the settings it loaded say whether that was the reason.
    bool refused = false;
    const int rc = motion(
        "park",
        [&] {
            const int rc = driver_.dome->dapiPark();
            // A failed start alone does not tell why. It counts as refused only if the settings
            // also hold no park position; otherwise motion() treats it as a command that may have
            // got through, and sends the abort.
            refused = rc != 0 && settings && driver::noParkPosition(settings->load());
            return rc;
        },
        &DomeDriverInterface::dapiIsParkComplete, "park", MotionKind::Azimuth, &refused);
    // Parking ends the effect of an earlier unpark over the same link, so that the status can say
    // parked again.
    if (rc == ExitOk) unparked_ = false;
    if (rc != ExitOk || !settings) return rc;
    // Close on park: once the dome stands at its park position.
    const ParkSettings policy = readObservatorySettings(settings->load()).park;
    // A stored value that cannot be used is reported as a failure rather than taken as "do not
    // close": the user asked for something here and has to learn that the shutter stayed as it
    // was.
    if (!policy.closeOnPark.usable())
        return output_.failText("park", ExitFailure, "parked; the shutter was not closed: " + policy.closeOnPark.why);
    if (!policy.closeOnPark.value) return rc;
    if (!options_.json) out_ << "park: closing the shutter (Park.CloseOnPark)\n";
    // This is the ordinary close command with its own wait, time limit and stop. Its exit code
    // becomes that of park, so a shutter that fails to close makes the park fail.
    return close();
}

int CommandSession::unpark() {
    return output_.asOneOutcome([this] { return unparkAndOpen(); });
}

int CommandSession::unparkAndOpen() {
    // Unparking moves nothing, hence the kind None: a failure or a time limit sends no abort.
    const int rc = motion(
        "unpark", [&] { return driver_.dome->dapiUnpark(); }, &DomeDriverInterface::dapiIsUnparkComplete, "unpark",
        MotionKind::None);
    // Until the next park; a motion ends the park position anyway.
    if (rc == ExitOk) unparked_ = true;
    if (rc != ExitOk || !settings) return rc;
    // Open on unpark: once unpark has completed, and never while the safety
    // monitor does not say safe (asked here, as no server runs beside us).
    const ObservatorySettings observatory = readObservatorySettings(settings->load());
    const ParkSettings& policy = observatory.park;
    if (!policy.openOnUnpark.usable())
        return output_.failText("unpark", ExitFailure, "unparked; the shutter was not opened: " + policy.openOnUnpark.why);
    if (!policy.openOnUnpark.value) return rc;
    // An empty answer allows the opening; any text is the reason against it. The monitor is asked
    // only when the setting wants the shutter opened, so a plain unpark does not depend on it.
    if (const std::string refused = askMonitorBeforeOpening(observatory, alpaca::AlpacaSources()); !refused.empty())
        return output_.failText("unpark", ExitFailure, "unparked; the shutter was not opened (Park.OpenOnUnpark): " + refused);
    if (!options_.json) out_ << "unpark: opening the shutter (Park.OpenOnUnpark)\n";
    return open();
}

int CommandSession::home() {
    return motion(
        "home", [&] { return driver_.dome->dapiFindHome(); }, &DomeDriverInterface::dapiIsFindHomeComplete, "home",
        MotionKind::Azimuth);
}

int CommandSession::open() {
    // Without shutter control there is no motion whose completion could be waited for, so the
    // polling loop is bypassed.
    if (!shutterControlled()) return nothingToDo("open", &DomeDriverInterface::dapiOpen);
    return motion(
        "open", [&] { return driver_.dome->dapiOpen(); }, &DomeDriverInterface::dapiIsOpenComplete, "open",
        MotionKind::Shutter);
}

int CommandSession::close() {
    if (!shutterControlled()) return nothingToDo("close", &DomeDriverInterface::dapiClose);
    // The target names the state to be reached, "closed", while the command is "close".
    // nothingToDo() reports the same word.
    return motion(
        "close", [&] { return driver_.dome->dapiClose(); }, &DomeDriverInterface::dapiIsCloseComplete, "closed",
        MotionKind::Shutter);
}

// Read from the settings at each call, so a change made by configure earlier in the same session
// counts for the next command.
bool CommandSession::shutterControlled() const {
    // As the driver takes the stored value: absent or unreadable, its default.
    const dome::DomeOptions options = settings ? dome::readDomeOptions(settings->load()) : dome::DomeOptions{};
    return options.shutterControl;
}

// Does not wait or poll. It succeeds with a message of its own, so that a script can tell "nothing
// to do" from a shutter that really moved.
int CommandSession::nothingToDo(const char* command, Op op) {
    // The driver is asked all the same: it is the one that says it did
    // nothing, and a link that fails is still a failure.
    if (const int rc = connect(command)) return rc;
    const int rc = (driver_.dome->*op)();
    disconnect();
    if (rc != 0) return fail(command, rc);
    const std::string text = "no shutter control is configured: nothing to do";
    output_.emit(command,
         {{"target", "target", std::string(command) == "open" ? "open" : "closed", ""},
          {"nothingToDo", "nothing to do", true, "yes"},
          {"message", "message", text, text}},
         std::string(command) + ": " + text);
    return ExitOk;
}

// Chooses the line by the command's name. Shutter commands show the shutter's state, since the
// azimuth does not change; the others read like "goto: azimuth 87.50, target 120.00, 3.2 s".
std::string CommandSession::liveLine(const char* command, double azimuth, const std::string& target,
                                     double elapsed) const {
    const std::string c = command;
    const std::string time = ", " + fixed(elapsed, 1) + " s";
    if (c == "open" || c == "close") {
        ShutterWord state = ShutterWord::NotKnown;
        if (shutterStatus) {
            if (const std::optional<unsigned> v = shutterStatus()) state = shutterFromStatusByte(*v);
        }
        return c + ": " + shutterLiveText(state) + time;
    }
    return c + ": azimuth " + (std::isnan(azimuth) ? "?" : fixed(azimuth, 2)) + ", target " + target + time;
}


// Needs neither a link nor a driver. The second lookup tries the commands of the other place of
// use, so asking in the shell about a command meant for the command line still gives its help
// instead of "unknown command".
int CommandSession::help(const std::optional<std::string>& command) {
    if (!command) {
        out_ << (inShell_ ? shellHelp() : programHelp());
        return ExitOk;
    }
    const CommandEntry* entry = findCommand(*command, inShell_);
    if (!entry) entry = findCommand(*command, !inShell_);
    if (!entry) return output_.usageError("help", unknownCommandMessage(*command, inShell_));
    out_ << commandHelp(*entry, context, inShell_);
    return ExitOk;
}

// Reports that the driver accepted the abort, without waiting for the dome to rest. stopMotion()
// is the variant that watches and confirms.
int CommandSession::abort() {
    if (const int rc = connect("abort")) return rc;
    const int rc = driver_.dome->dapiAbort();
    if (rc != 0) {
        const int e = fail("abort", rc);
        disconnect();
        return e;
    }
    disconnect();
    output_.emit("abort", {{"aborted", "aborted", true, "yes"}}, "abort: done");
    return ExitOk;
}

// The synchronisation is done once dapiSync succeeds. A failed read-back afterwards only leaves
// the azimuth out of the report and does not turn the command into a failure.
int CommandSession::sync(double azimuth) {
    if (const int rc = connect("sync")) return rc;
    if (const int rc = driver_.dome->dapiSync(azimuth, 0.0); rc != 0) {
        const int e = fail("sync", rc);
        disconnect();
        return e;
    }
    double az = azimuth, el = 0;
    const bool read = driver_.dome->dapiGetAzEl(&az, &el) == 0;
    disconnect();
    std::vector<Field> fields{{"synced", "synced", azimuth, fixed(azimuth, 2)}};
    if (read) fields.push_back({"azimuth", "azimuth", az, fixed(az, 2)});
    output_.emit("sync", fields, "sync: dome synchronised to " + fixed(azimuth, 2) + (read ? ", azimuth now " + fixed(az, 2) : ""));
    return ExitOk;
}

// Runs the driver's modal dialog with `runner` acting as the user. A return of ExitOk says that
// the dialog ran its course, not that the runner succeeded: the caller must still look at the
// runner's outcome and at refusedPushes_.
int CommandSession::runDialog(const char* command, DialogRunner& runner, bool& ranToEnd) {
    ranToEnd = false;
    refusedPushes_.clear();
    if (!driver_.dialog) return output_.failText(command, ExitFailure, "the plug-in offers no settings dialog");
    // The runner is the caller's local object, so the pointer has to be taken back as soon as the
    // dialog returns.
    dialogs_->runner = &runner;
    dialogs_->lastError.clear();
    // The message boxes after OK name what the controller did not take;
    // they are shown as ever, and kept for the command's report.
    const host::MessageSink shown = dialogs_->messages;
    // The previous sink is copied into the new one and put back after the call. Otherwise each
    // dialog would wrap the sink again, and messages shown later would still land in this
    // session's list.
    dialogs_->messages = [this, shown](const std::string& title, const std::string& text) {
        if (title == profile::SettingsTitle) refusedPushes_.push_back(text);
        if (shown) shown(title, text);
    };
    const int rc = driver_.dialog->execModalSettingsDialog();
    dialogs_->messages = shown;
    dialogs_->runner = nullptr;
    // Progress lines may have been written while the dialog ran; they are cleared before any
    // result is printed.
    output_.clearProgress();
    // The dialog's writes are stored when its object is released, after
    // the driver returned.
    if (!dialogs_->settingsError.empty())
        return output_.failText(command, ExitFailure, "the settings could not be stored: " + dialogs_->settingsError);
    if (rc != 0) {
        // After OK the result is the OR of the settings writes' results.
        if (rc < 200 && settings && !settings->lastError().empty())
            return output_.failText(command, ExitFailure, "the settings could not be stored: " + settings->lastError());
        // Everything was stored, and the controller refused some of it: the
        // command tells what was stored and what was refused.
        if ((rc == profile::ResultControllerFailed || rc == profile::ResultFirmwareTooOld) && !refusedPushes_.empty()) {
            // The code is kept for reportRefusals(), since this function returns ExitOk so that
            // the caller can first list what was stored.
            refusedResult_ = rc;
            ranToEnd = true;
            return ExitOk;
        }
        return fail(command, rc, dialogs_->lastError);
    }
    ranToEnd = true;
    return ExitOk;
}

std::string CommandSession::refusalsText() const {
    // "The controller did not take the park position : Error 206" reads as
    // "the park position (error 206: ...)".
    const std::string lead = "The controller did not take ";
    std::string text;
    for (const std::string& m : refusedPushes_) {
        std::string item = m;
        // A message that does not start this way is passed on whole, so that nothing the driver
        // said gets lost.
        if (m.rfind(lead, 0) == 0) {
            const std::string rest = m.substr(lead.size());
            const auto mark = rest.rfind(" : Error ");
            // Without the error mark the position is npos, and substr then takes the rest to its
            // end. The same line thus serves messages with and without a code.
            item = rest.substr(0, mark);
            if (const auto code = profile::resultInMessage(m))
                item += " (error " + std::to_string(*code) + ": " + resultMeaning(*code) + ")";
        }
        text += (text.empty() ? "" : "; ") + item;
    }
    return text;
}

// The command fails although the file was written, so the report carries both: the stored fields,
// and the refused items as readable text. The JSON also holds the driver's messages unchanged
// under "refused".
int CommandSession::reportRefusals(const char* command, const std::vector<Field>& stored) {
    Json list = Json::array();
    for (const std::string& m : refusedPushes_) list.push_back(m);
    return output_.failWithFields(command, stored, refusedResult_,
                                  "stored in the settings file, but the controller did not take: " + refusalsText(),
                                  Json{{"refused", list}});
}

int CommandSession::configure(const std::vector<std::pair<std::string, std::string>>& assignments) {
    if (assignments.empty()) return output_.failText("configure", ExitUsage, "configure needs NAME=VALUE");
    // These names are refused before the dialog opens, because their controls act on the
    // controller at once and Cancel could not take that back.
    for (const auto& [name, value] : assignments) {
        // Only what OK stores: the list of debounce times and the buttons
        // act at once and have commands of their own.
        if (name == profile::CtlDebounceList || name == profile::CtlDebounceSet)
            return output_.failText("configure", ExitUsage,
                            "\"" + name + "\" is not stored by OK; \"debounce MS\" sets the debounce time");
        if (name == profile::CtlCalibrate)
            return output_.failText("configure", ExitUsage, "\"" + std::string(profile::CtlCalibrate) + "\" starts the calibration; \"calibrate\" runs it");
    }
    // configure does not link: a port given is stored before the dialog,
    // as every command that loads the driver stores it.
    if (portOverride) {
        // A port given for this run alone matters only for linking, so it is passed over here.
        if (const std::optional<PortChoice> choice = portOverride(); choice && choice->persist) {
            if (const std::string refused = applyPortChoice(*choice, settings, driver_.port); !refused.empty())
                return output_.failText("configure", ExitFailure, refused);
        }
    }
    ConfigureRunner runner(assignments);
    bool ran = false;
    // Three stages are checked in order: the dialog as a whole, then what the runner found wrong,
    // then whether OK was really pressed. Only after all three is it worth looking into the file.
    if (const int rc = runDialog("configure", runner, ran)) return rc;
    if (runner.outcome.failed) return output_.failText("configure", runner.outcome.exitCode, runner.outcome.why);
    if (!runner.accepted)
        return output_.failText("configure", ExitFailure, "the dialog was left without OK; nothing was stored");

    // Said from what the file holds now, so that only what was stored is
    // listed.
    const IniDocument doc = settings ? settings->load() : IniDocument{};
    std::vector<Field> fields;
    std::vector<std::string> missing;
    // Follows the order in which the user gave the values, not the runner's sorted order. The
    // lookup finds an entry for each name, as the runner's list was made from these same
    // assignments.
    for (const auto& [name, text] : assignments) {
        const Assignment* a = nullptr;
        for (const Assignment& x : runner.assignments()) {
            if (x.name == name) a = &x;
        }
        const driver::SettingKey* key = driver::keyStoredFrom(name);
        Json value = a->kind == Assignment::Check ? Json(a->checked) : Json(a->number);
        // A whole number goes into the JSON as an integer, so 90.0 is written as 90 while 12.5
        // stays as it is. The limit of 1e15 keeps the conversion well inside the range of long
        // long.
        if (a->kind == Assignment::Number && std::floor(a->number) == a->number && std::fabs(a->number) < 1e15)
            value = static_cast<long long>(a->number);
        std::string shown = a->kind == Assignment::Check ? (a->checked ? "true" : "false") : formatIniDouble(a->number);
        if (settings && key) {
            // Compared by the key's own rule instead of as plain text, because the same value may
            // be written in more than one way. A control without a known key is reported from the
            // dialog alone.
            const std::string expected = driver::storedText(name, a->kind == Assignment::Check, a->checked, a->number);
            const auto stored = doc.get(driver::kSection, key->key);
            if (!stored || !driver::sameValue(*key, *stored, expected)) {
                missing.push_back(name + " (" + key->key + " holds " + (stored ? *stored : "nothing") + ")");
                continue;
            }
        }
        fields.push_back({name, name, value, shown});
    }
    if (!missing.empty()) {
        std::string why = "OK did not store ";
        for (std::size_t i = 0; i < missing.size(); ++i) why += (i ? ", " : "") + missing[i];
        return output_.failText("configure", ExitFailure, why);
    }
    if (!refusedPushes_.empty()) return reportRefusals("configure", fields);
    output_.emit("configure", fields);
    return ExitOk;
}

// The link is made before the dialog opens, because the calibrate button is disabled without one.
// It is held until after the stop has been confirmed.
int CommandSession::calibrate() {
    if (!driver_.dialog) return output_.failText("calibrate", ExitFailure, "the plug-in offers no settings dialog");
    if (const int rc = connect("calibrate")) return rc;
    CalibrateRunner runner(
        options_.timeoutSeconds, [this] { return stopRequested(); },
        [this](const std::string& line) { output_.progressLine(line); });
    bool ran = false;
    int rc = runDialog("calibrate", runner, ran);
    std::optional<StopReport> stop;
    // A cancelled run still comes back as ExitOk from runDialog(), so the stop is decided by the
    // runner's flag.
    if (rc == ExitOk && runner.cancelled) {
        // The dialog's Cancel sent the abort; it is sent again now that the
        // driver is free, and the stop confirmed.
        // (The driver's Cancel puts the count from before back itself.)
        stop = stopMotion(MotionKind::Azimuth);
    }
    disconnect();
    if (rc != ExitOk) return rc;
    const StopReport* stopped = stop ? &*stop : nullptr;
    // With a host code the report can explain the result and add the line's first fault; without
    // one the runner's text and exit code are used. The stop report goes along in both cases.
    if (runner.outcome.failed && runner.outcome.hostCode != 0)
        return fail("calibrate", runner.outcome.hostCode, runner.outcome.why, stopped);
    if (runner.outcome.failed) return output_.failText("calibrate", runner.outcome.exitCode, runner.outcome.why, stopped);
    const auto ticks = static_cast<long long>(runner.newTicks);
    if (!refusedPushes_.empty())
        return reportRefusals("calibrate", {{"ticksPerRev", "ticks per revolution", ticks, std::to_string(ticks)}});
    output_.emit("calibrate", {{"ticksPerRev", "ticks per revolution", ticks, std::to_string(ticks)}},
         "calibrate: complete, " + std::to_string(ticks) + " ticks per revolution stored");
    return ExitOk;
}

// Needs the link for the same reason as the calibration: the button that sends the time is
// disabled without one. Nothing moves, so a failure calls for no stop.
int CommandSession::debounce(int milliseconds) {
    if (!driver_.dialog) return output_.failText("debounce", ExitFailure, "the plug-in offers no settings dialog");
    if (const int rc = connect("debounce")) return rc;
    DebounceRunner runner(milliseconds);
    bool ran = false;
    const int rc = runDialog("debounce", runner, ran);
    disconnect();
    if (rc != ExitOk) return rc;
    if (runner.outcome.failed && runner.outcome.hostCode != 0)
        return fail("debounce", runner.outcome.hostCode, runner.outcome.why);
    if (runner.outcome.failed) return output_.failText("debounce", runner.outcome.exitCode, runner.outcome.why);
    if (!refusedPushes_.empty())
        return reportRefusals("debounce",
                              {{"debounceTime", "debounce time", milliseconds, std::to_string(milliseconds) + " ms"}});
    output_.emit("debounce", {{"debounceTime", "debounce time", milliseconds, std::to_string(milliseconds) + " ms"}},
         "debounce: the controller now uses " + std::to_string(milliseconds) + " ms");
    return ExitOk;
}

int CommandSession::showSettings() {
    if (!settings) return output_.failText("settings", ExitFailure, "no settings store");
    // The snapshot gives the contents together with any problem found in reading them, so the list
    // below and the check come from the same state of the file.
    const IniSettingsStore::Snapshot file = settings->snapshot();
    if (!file.problem.empty())
        return output_.failText("settings", ExitFailure, settingsProblemMessage(*settings, file.problem));
    const std::string backup = settings->backupPath();
    std::error_code ec;
    // The form with an error code does not throw; if the path cannot be examined, the copy counts
    // as not there.
    const bool hasBackup = std::filesystem::is_regular_file(backup, ec);

    std::vector<Field> fields;
    Json stored = Json::object(), notes = Json::object();
    std::vector<std::string> defaults, unreadable, refused;
    for (const driver::LoadedSetting& s : driver::loadSettings(file.doc)) {
        const driver::SettingKey& k = *s.setting;
        std::string shown = s.stored.value_or(k.fallback);
        Json value = shown;
        // Values the driver could read are written to the JSON as numbers where the key is
        // numeric. An unreadable one stays text, so that the user sees what the file really holds.
        if (s.state == driver::LoadedSetting::Absent || s.state == driver::LoadedSetting::Taken ||
            s.state == driver::LoadedSetting::Refused) {
            if (k.type == driver::SettingKey::Int) {
                if (const auto v = parseIniInt(shown)) value = *v;
            } else if (k.type == driver::SettingKey::Real) {
                if (const auto v = parseIniDouble(shown)) value = *v;
            }
        }
        if (s.state == driver::LoadedSetting::Absent) {
            shown += " (default)";
            defaults.emplace_back(k.key);
        } else if (!s.note.empty()) {
            shown += " (" + s.note + ")";
            notes[k.key] = s.note;
        }
        if (s.state == driver::LoadedSetting::Unreadable) unreadable.emplace_back(k.key);
        if (s.state == driver::LoadedSetting::Refused) refused.emplace_back(k.key);
        stored[k.key] = value;
        fields.push_back({k.key, k.key, value, shown});
    }
    // Keys in the driver's section that its table does not know are listed too, with their raw
    // text, instead of being passed over in silence.
    for (const auto& [key, value] : file.doc.entries(driver::kSection)) {
        if (!driver::findSettingKey(key)) {
            stored[key] = value;
            fields.push_back({key, key, value, value});
        }
    }
    // domectl's own sections, after the driver's: each key with its value,
    // or "(default)", or "(unreadable: ...)" with the reason.
    Json observatory = Json::object(), observatoryDefaults = Json::array(), observatoryUnreadable = Json::object();
    std::vector<std::pair<std::string, std::vector<std::string>>> hostLines;
    for (const ObservatoryKey& k : observatoryKeys()) {
        const KeyReading r = readKey(k, file.doc);
        const std::string name = std::string(k.section) + "." + k.key;
        Json value;
        std::string shown = r.text;
        if (!r.readable) {
            value = r.text;
            shown += " (unreadable: " + r.why.substr(r.why.find(": ") + 2) + ")";
            observatoryUnreadable[name] = r.why;
        } else {
            // An address or number that is not set becomes null in the JSON, which keeps "none"
            // apart from 0 and from an empty text.
            if (k.type == ObservatoryKey::Address)
                value = r.address ? Json(r.address->text()) : Json();
            else if (k.type == ObservatoryKey::Flag)
                value = r.number != 0;
            else if (!std::isnan(r.number))
                value = r.number;
            if (r.text.find_first_not_of(" \t") == std::string::npos) shown = "(none)";
            if (!r.present) {
                // An empty default reads "(none)" without "(default)" after it, but it is still
                // listed among the defaults in the JSON.
                shown += shown == "(none)" ? "" : " (default)";
                observatoryDefaults.push_back(name);
            }
        }
        observatory[k.section][k.key] = value;
        // A heading starts whenever the section differs from the one before, so keys of one
        // section have to stand together in observatoryKeys(); a key placed elsewhere would print
        // its heading a second time.
        if (hostLines.empty() || hostLines.back().first != k.section) hostLines.push_back({k.section, {}});
        hostLines.back().second.push_back(std::string(k.key) + " = " + shown);
    }
    if (options_.json) {
        out_ << Json{{"command", "settings"},
                     {"ok", true},
                     {"file", settings->path()},
                     {"backup", backup},
                     {"backupExists", hasBackup},
                     {"settings", stored},
                     {"defaults", defaults},
                     {"unreadable", unreadable},
                     {"refused", refused},
                     {"notes", notes},
                     {"observatory", observatory},
                     {"observatoryDefaults", observatoryDefaults},
                     {"observatoryUnreadable", observatoryUnreadable}}
                    .dump()
             << '\n';
        return ExitOk;
    }
    out_ << "# " << settings->path() << '\n';
    out_ << "# last good copy: " << backup << (hasBackup ? "" : " (none yet: kept before the next change)") << '\n';
    out_ << "[" << driver::kSection << "]\n";
    for (const Field& f : fields) out_ << f.label << " = " << f.text << '\n';
    for (const auto& [section, lines] : hostLines) {
        out_ << "\n[" << section << "]\n";
        for (const std::string& line : lines) out_ << line << '\n';
    }
    return ExitOk;
}

// Works in stages so that a failure leaves the file as it was: check every name and value, make
// sure the file is usable, collect the writes in one batch, commit, then read back what was
// stored.
int CommandSession::setObservatory(const std::vector<std::pair<std::string, std::string>>& assignments) {
    if (!settings) return output_.failText("set", ExitFailure, "no settings store");
    if (assignments.empty()) return output_.failText("set", ExitUsage, "set needs SECTION.KEY=VALUE");
    // Every value is checked before anything is stored: one bad value
    // stores nothing.
    std::vector<std::pair<const ObservatoryKey*, std::string>> writes;
    for (const auto& [name, text] : assignments) {
        // Splits at the first dot: "Park.CloseOnPark" gives the section "Park" and the key
        // "CloseOnPark". A name without a dot is looked up with an empty section.
        const std::size_t dot = name.find('.');
        const std::string section = dot == std::string::npos ? std::string() : name.substr(0, dot);
        const std::string keyName = dot == std::string::npos ? name : name.substr(dot + 1);
        if (section == driver::kSection)
            return output_.failText("set", ExitUsage,
                            "\"" + name + "\" is the driver's: its settings are changed through its dialog (configure)");
        const ObservatoryKey* key = findObservatoryKey(section, keyName);
        if (!key) {
            std::string known;
            for (const ObservatoryKey& k : observatoryKeys())
                known += (known.empty() ? "" : ", ") + std::string(k.section) + "." + k.key;
            return output_.failText("set", ExitUsage, "\"" + name + "\" is not one of domectl's settings; they are: " + known);
        }
        if (const auto why = checkKeyText(*key, text))
            return output_.failText("set", ExitUsage, name + " = " + text + ": " + *why + "; nothing was stored");
        writes.emplace_back(key, text);
    }
    if (const auto unusable = settings->problem())
        return output_.failText("set", ExitFailure, settingsProblemMessage(*settings, *unusable));
    if (settings->beginBatch() != 0)
        return output_.failText("set", ExitFailure, "nothing was stored: " + settings->lastError());
    for (const auto& [key, text] : writes) {
        if (settings->store(key->section, key->key, text) != 0) {
            const std::string why = settings->lastError();
            // All of this command's writes are dropped, the ones already accepted included, so
            // that the commit, which is still needed to end the batch, carries none of them.
            for (const auto& [k, t] : writes) settings->dropPendingWrite(k->section, k->key);
            settings->commitBatch();
            return output_.failText("set", ExitFailure, std::string(key->section) + "." + key->key + ": " + why +
                                                    "; nothing was stored");
        }
    }
    if (settings->commitBatch() != 0)
        return output_.failText("set", ExitFailure, "nothing was stored: " + settings->lastError());
    // Said from what the file holds now.
    const IniDocument doc = settings->load();
    std::vector<Field> fields;
    std::string summary;
    for (const auto& [key, text] : writes) {
        const KeyReading r = readKey(*key, doc);
        const std::string name = std::string(key->section) + "." + key->key;
        // An empty value is a legitimate setting; it is shown as "(none)" to the reader and stays
        // empty in the JSON.
        fields.push_back({name, name, r.text, r.text.empty() ? "(none)" : r.text});
        summary += (summary.empty() ? "set: " : ", ") + name + " = " + (r.text.empty() ? "(none)" : r.text);
    }
    output_.emit("set", fields, summary + " (stored)");
    return ExitOk;
}

// Shows or stores the port name without linking. A device given to the command itself wins over
// one from the global option, and the latter counts only if it was meant to be stored.
int CommandSession::port(const std::optional<std::string>& requested) {
    if (!driver_.port) return output_.failText("port", ExitFailure, "the plug-in does not let the host choose its port");
    std::optional<std::string> chosen = requested;
    if (!chosen && portOverride) {
        // "--port X port" stores X, as any other command would before linking.
        if (const std::optional<PortChoice> c = portOverride(); c && c->persist) chosen = c->name;
    }
    const std::optional<std::string>& device = chosen;
    if (device) {
        // Only a name that can be a port replaces the stored one.
        if (const auto problem = checkSerialPortPath(*device))
            return output_.failText("port", problem->notAPort ? ExitUsage : ExitFailure,
                            problem->why + "; the stored port was kept");
        if (settings) {
            if (const auto unusable = settings->problem())
                return output_.failText("port", ExitFailure, settingsProblemMessage(*settings, *unusable));
        }
        driver_.port->setPortName(device->c_str());
    }
    HostString name;
    driver_.port->portName(name);
    // The driver's setter is not asked for a result, so the name is read back: if it differs from
    // the one given, it was not stored.
    if (device && name.str() != *device) {
        std::string why = "the port name was not stored";
        if (settings && !settings->lastError().empty()) why += ": " + settings->lastError();
        return output_.failText("port", ExitFailure, why);
    }
    output_.emit("port", {{"port", "port", name.str(), name.str()}},
         std::string("port: ") + name.str() + (device ? " (stored)" : ""));
    return ExitOk;
}

int CommandSession::demo() {
    struct Step {
        std::string name;
        std::function<int()> run;
        // -1 marks a step that has not run; the summary shows it as "skipped" and gives it no
        // time.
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
    // Each step ends with its usual disconnect(), which does nothing while this is set, so the
    // link made in the first step serves them all.
    keepLink_ = true;
    const auto t0 = SteadyClock::now();
    bool allOk = true, stopped = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step& s = steps[i];
        if (stopped) break;
        if (!options_.json) out_ << "[" << i + 1 << "/" << steps.size() << "] " << s.name << '\n' << std::flush;
        const auto start = SteadyClock::now();
        // Marks the line for each step, so that a failure is explained by a fault of that step and
        // not by one from an earlier step.
        if (commandStarting) commandStarting();
        s.rc = s.run();
        s.seconds = secondsSince(start);
        // A failed step is remembered but does not end the tour; only a failed link or an
        // interruption does.
        allOk = allOk && s.rc == ExitOk;
        // Without a link nothing else can work; after Ctrl-C the user wants out.
        stopped = (i == 0 && s.rc != ExitOk) || s.rc == ExitInterrupted || stopRequested();
    }
    const double total = secondsSince(t0);
    // disconnect() would do nothing here, as the session still keeps its link, so the driver is
    // called directly.
    if (driver_.dome && driver_.dome->isLinked()) driver_.dome->terminateLink();
    keepLink_ = keep;

    // The count the calibration stored, as the settings file now holds it.
    std::optional<long long> measured;
    for (const Step& s : steps) {
        // Only a calibration that succeeded in this run counts; a number left in the file by an
        // earlier one is not passed off as measured.
        if (s.name == "calibrate" && s.rc == ExitOk && settings) {
            if (const auto text = settings->load().get(kSection, profile::KeyTicksPerRev)) {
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
            // The result column is 9 wide and the longest word, "skipped", has 7 letters, so the
            // padding cannot go below zero. A longer word would need a wider column here and in
            // the total line.
            out_ << result << std::string(9 - result.size(), ' ');
            // Times below 10 s get one more space, so that 9.5 and 12.0 line up at the decimal
            // point.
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
    for (const Step& s : steps) {
        // An interruption takes precedence over ordinary failures, so that the caller can see that
        // the user ended the run.
        if (s.rc == ExitInterrupted) return ExitInterrupted;
    }
    return ExitFailure;
}

int CommandSession::run(const std::vector<std::string>& words) {
    if (words.empty()) return ExitOk;
    return execute(parseCommand(words, context, inShell_));
}

int CommandSession::execute(const ParsedCommand& p) {
    // An alias is reported under the command's proper name; a word that matched no command is
    // reported as it was typed.
    const std::string name = p.entry ? p.entry->name : p.word;
    // The checks run from the cheapest to the real work: a usage error or a request for help ends
    // here without touching the driver, and the handler sees only arguments that were checked.
    if (!p.error.empty()) return output_.usageError(name, p.error);
    if (!p.entry) return ExitOk;
    if (p.help) {
        out_ << commandHelp(*p.entry, context, inShell_);
        return ExitOk;
    }
    // A command without a handler is run by a front end, so it can be known and well formed and
    // still not be runnable by the session.
    if (!p.entry->handler) return output_.usageError(name, "'" + name + "' cannot be run " + (inShell_ ? "in the shell" : "here"));
    if (commandStarting) commandStarting();
    return p.entry->handler(*this, p.args);
}

// Reads and runs lines over one kept link until the input ends or quit is given. A failed line
// does not end the loop. On leaving, the link is closed and both flags are put back as they were.
int CommandSession::shell(LineReader& input, bool interactive) {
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
        // Words are split at white space alone; there is no quoting, so a value with a space in it
        // arrives as two words.
        std::istringstream split(line);
        std::vector<std::string> words;
        for (std::string w; split >> w;) words.push_back(w);
        if (words.empty() || words[0].front() == '#') continue;
        // Only a bare quit, or an alias of it, leaves. With further words it goes on to run(),
        // which judges them like those of any other command.
        if (const CommandEntry* c = findCommand(words[0], true); c && c->name == "quit" && words.size() == 1) break;
        input.remember(line);
        // A Ctrl-C left over from an earlier command is cleared first; otherwise it would stop
        // this one at its first poll.
        if (clearInterrupt) clearInterrupt();
        last = run(words);
        // Holds the first failure: once it differs from ExitOk it stays. After results of ok,
        // timed out, ok, a script still exits as timed out.
        if (first == ExitOk) first = last;
        out_ << std::flush;
    }
    if (interactive) out_ << '\n';
    if (driver_.dome && driver_.dome->isLinked()) driver_.dome->terminateLink();
    keepLink_ = keep;
    inShell_ = wasInShell;
    // A script's exit code must reveal a failure anywhere in it, while a person at the prompt has
    // seen the earlier ones, and there the last command counts.
    return interactive ? last : first;
}

// Ties a session to a running host. The session and its functions hold plain pointers into the
// runtime, so the runtime has to outlive the session.
std::unique_ptr<CommandSession> makeSession(HostRuntime& runtime, const CommandOptions& options, std::ostream& out,
                                            std::ostream& err) {
    auto s = std::make_unique<CommandSession>(runtime.handles(), runtime.dialogs(), options, out, err);
    s->settings = &runtime.settings();
    PosixSerialPort* serial = &runtime.serial();
    LineWatch* line = &runtime.line();
    s->linkDiagnostics = [serial, line] {
        // The first fault on the line names the cause; then what the port
        // itself knows; either beats the bare result code.
        if (std::string first = line->firstFault(); !first.empty()) return first;
        return serial->lastError().empty() ? serial->portName() : serial->lastError();
    };
    s->lineDiagnostics = [line] { return line->firstFault(); };
    // Before each command the line's record is marked, and firstFault() is then asked by the
    // failure reports, so the two hooks belong together.
    s->commandStarting = [line] { line->mark(); };
    s->shutterStatus = [line] { return line->shutterStatus(); };
    s->azimuthStatus = [line] { return line->azimuthStatus(); };
    s->portLatency = [serial] { return serial->lowLatencyText(); };
    return s;
}

// An empty return means success. A choice for this run alone is laid over what is read from the
// settings, without a store; the other kind goes through the driver's own setter. Without a
// settings store the setter is used for both.
std::string applyPortChoice(const PortChoice& choice, IniSettingsStore* settings, SerialPortParams2Interface* port) {
    if (!choice.persist && settings) {
        settings->setReadOverride(profile::Section, profile::KeyPortName, choice.name);
        return {};
    }
    if (port) {
        port->setPortName(choice.name.c_str());
        return {};
    }
    return "the plug-in does not let the host choose its port";
}

}  // namespace rotunda::domectl
