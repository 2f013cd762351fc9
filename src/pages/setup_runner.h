// setup_runner.h - the browser as the user of the driver's settings dialog.
//
// WebDialogRunner is the DialogRunner of one settings page. The dialog runs
// on a thread of its own (the modal run); the page's requests arrive on the
// HTTP server's threads. The two meet here, under one mutex:
//
//   * requests post user actions (check a box, set a number, pick a list
//     entry, click a button); each is checked against the dialog's control
//     table (the control exists, the action fits its kind, the value is a
//     finite number within the field's range or an entry of the list) and
//     queued, or refused as a whole;
//   * after every timer event the runner applies the queued actions, in
//     order, through the dialog's user operations, as a person would, and
//     publishes a snapshot: every control's class, effective enabled state,
//     checked state, value, entries, current index and text; the message
//     boxes shown so far; the timer count; the calibration's progress;
//   * requests read that snapshot.
//
// The run is left with OK or Cancel as the page asks, with Cancel when the
// page has not been in contact for the contact timeout (it polls several
// times a second while open), when the page is closed, when an emergency
// stop needs the driver, when the session has lasted its time limit
// (whatever the page does), or when the server is stopping. Cancel is a
// click on the dialog's Cancel button, so the driver sees its event and
// stops the dome.
//
// The calibration's progress is what the dialog shows: it runs from a
// successful click on the calibrate button while that button stays
// disabled, and ends when the driver enables it again, with the new count
// in the ticks field or a message box saying why it failed. Which step of
// the sequence runs, and where the dome is, the runner tells from the
// frames the driver exchanges with the controller, as the host's serial
// port shows them (a LineMonitor, when one is given): the driver is busy
// with the dialog, and the runner asks nothing of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/dialog_object.h"
#include "host/line_monitor.h"
#include "pages/setup_progress.h"
#include "plugin/driver_profile.h"

namespace rotunda::pages {

using Clock = std::chrono::steady_clock;

// One thing the user does in the page.
struct UserAction {
    enum class Kind { Check, Value, Index, Click };
    Kind kind = Kind::Click;
    std::string control;
    bool checked = false;  // Check
    double value = 0.0;    // Value
    int index = -1;        // Index
    // The page's own number for the action; the snapshot reports the last
    // one applied, so the page knows which of its edits have landed.
    std::uint64_t seq = 0;
};

// What the runner knows of a control to check actions against: fixed for
// the life of the dialog.
struct ControlShape {
    std::string name;
    std::string widgetClass;
    bool checkable = false;
    bool numeric = false;
    bool integral = false;
    double minimum = 0.0, maximum = 0.0;
    int decimals = 0;
    int entries = 0;       // list entries, 0 for other controls
    bool button = false;   // a push button: clicked, not checked
    // In the user's words, as the dialog shows them: the text of the label
    // that names the field (its buddy), else the control's own text, else
    // the title of its group box; empty when it has none of them.
    std::string label;
    std::string unit;      // a number field's unit ("degrees"), from its label or suffix
    std::string special;   // the text a number field shows at its minimum ("Not set")
};

// The shapes of a dialog's controls, in their order (null entries are
// skipped), named as the dialog shows them.
std::vector<ControlShape> controlShapes(const std::vector<const host::UiControl*>& controls);

// What a number field takes, in the user's words: "0.00 to 359.99 degrees",
// "whole numbers from 1 to 65535", with the special value's meaning.
std::string fieldTakes(const ControlShape& shape);
// The control as a message names it: its label in quotes, or a plain
// description when it has none.
std::string quotedLabel(const ControlShape& shape);

// Why the run ended.
enum class EndReason {
    None,        // still running
    Accepted,    // OK pressed in the page
    Cancelled,   // Cancel pressed in the page
    NoContact,   // the page went quiet for the contact timeout
    PageClosed,  // the page said it was closing
    Stopping,    // the server is shutting down
    Failed,      // the dialog could not run, or storing failed
    EmergencyStop,  // a client's abortslew or closeshutter needed the driver
    TimeLimit,      // the session lasted its time limit
};
const char* endReasonName(EndReason reason);

struct RunnerConfig {
    // Cancel after this long without a request from the page.
    std::chrono::milliseconds contactTimeout{10000};
    // Cancel after this long in any case, counted from the runner's making.
    std::chrono::milliseconds sessionLimit{std::chrono::minutes(15)};
    // The dialog's controls in the order of its description; the snapshot
    // lists them so. Controls the running dialog does not know are left out.
    std::vector<std::string> controlOrder;
    std::string acceptButton = profile::CtlOK;
    std::string rejectButton = profile::CtlCancel;
    std::string calibrateButton = profile::CtlCalibrate;
    std::string ticksField = profile::CtlTicksPerRev;
    std::string homeField = profile::CtlHomePosition;
    std::string calibrateTitle = "Rotunda II Calibrate";
    // Most actions one post may carry.
    std::size_t maxActionsPerPost = 32;
    // Message boxes kept for the snapshot (the latest ones).
    std::size_t maxMessages = 50;
    // The time; a test steps it by hand.
    std::function<Clock::time_point()> now;
    // True once the server is stopping.
    std::function<bool()> stopping;
    // Whether the driver is linked, as the server last saw it (never asks
    // the driver: the dialog holds it).
    std::function<bool()> linked;
    // The frames on the driver's serial port; without it the calibration's
    // step and position are not shown.
    std::shared_ptr<host::LineMonitor> line;
};

class WebDialogRunner : public host::DialogRunner {
public:
    explicit WebDialogRunner(RunnerConfig config);

    // --- the dialog's side (the modal run's thread) ---------------------------------
    void started(host::DialogSession& dialog) override;
    void afterTimer(host::DialogSession& dialog) override;
    // After the modal run returned (or could not start): the driver's
    // result and, when it failed, what went wrong.
    void runEnded(int result, const std::string& detail);
    // A message box the dialog showed (any thread). Those of the driver's
    // OK, after the dialog was left, are kept for the outcome: they say
    // what the controller did not take of what was stored.
    void messageShown(const std::string& title, const std::string& text);

    // --- the page's side (any thread) -----------------------------------------------
    enum class PostResult {
        Queued,     // applied at the next timer event
        Malformed,  // not a list of actions that fit the dialog's controls
        NotOpen,    // the dialog has not started yet
        Ended,      // the dialog is being left or has been left
    };
    // Parses a JSON list of actions, checks every one and queues them all,
    // or none with the reason in `why`, in the user's words (the field's
    // label, never a control's name or class). When `where` is given and
    // one action was at fault, it gets {"action": its number from 1,
    // "control": the control's name} for scripts.
    PostResult post(const nlohmann::json& list, std::string& why, nlohmann::json* where = nullptr);
    // Checks one action against the control table; empty when it fits.
    std::string check(const UserAction& action) const;
    // The page is there (any request of it counts).
    void touch();
    // Asks to leave the dialog: Cancel at the next timer event. `detail`
    // is shown with the outcome (what needed the driver, say).
    void requestClose(EndReason reason, const std::string& detail = {});
    // The latest snapshot with the session's state ("starting", "open",
    // "ended") and, once ended, the outcome.
    nlohmann::json snapshot() const;

    bool open() const;    // the dialog runs and takes actions
    // Asked to end, or ending, or an OK or Cancel click is queued.
    bool leaving() const;
    bool ended() const;
    EndReason endReason() const;
    // Milliseconds since the page was last in contact.
    long long quietMs() const;

private:
    struct Calibration {
        bool clicked = false;     // a click on the calibrate button went through
        bool running = false;
        bool finished = false;
        bool failed = false;
        Clock::time_point startedAt{};
        long long elapsedMs = 0;
        int ticks = 0;
        std::size_t messagesAtStart = 0;
        std::uint64_t lineSeq = 0;  // the last frame taken into the progress
        CalibrationProgress progress;
    };

    Clock::time_point now() const;
    std::string checkLocked(const UserAction& action) const;
    std::string parseLocked(const nlohmann::json& list, std::vector<UserAction>& out, nlohmann::json* where) const;
    const ControlShape* shapeLocked(const std::string& name) const;
    // Why the dialog refused an action it was given, in the user's words.
    std::string appliedRefusal(const UserAction& action, int result) const;
    // A click that leaves the dialog (OK or Cancel).
    bool leaves(const UserAction& action) const;
    void publish(host::DialogSession& dialog);  // under mutex_
    void followCalibration(host::DialogSession& dialog);  // under mutex_
    void followLine();  // under mutex_
    void leave(host::DialogSession& dialog, EndReason reason);  // under mutex_

    RunnerConfig config_;
    mutable std::mutex mutex_;
    std::vector<ControlShape> shapes_;  // empty until started
    std::vector<UserAction> queue_;
    std::vector<nlohmann::json> refusals_;  // actions the dialog refused when applied
    std::uint64_t refusalCount_ = 0;
    std::uint64_t appliedSeq_ = 0;
    Clock::time_point lastContact_;
    Clock::time_point made_;
    bool leaveQueued_ = false;  // an OK or Cancel click waits in the queue
    std::string closeDetail_;
    bool started_ = false, ended_ = false;
    EndReason reason_ = EndReason::None;
    EndReason requested_ = EndReason::None;  // asked for, not yet done
    int result_ = 0;
    std::string detail_;
    Calibration calibration_;
    std::uint64_t version_ = 0;
    nlohmann::json published_ = nlohmann::json::object();
    std::size_t publishedMessages_ = 0;  // the message boxes of the last snapshot
    std::vector<std::pair<std::string, std::string>> late_;  // shown after the dialog was left
};

}  // namespace rotunda::pages
