// setup_runner.cpp - actions in, snapshots out, between a page and the modal run.
#include "pages/setup_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

namespace rotunda::pages {

using nlohmann::json;

namespace {

// The classes that accept a click action. The result becomes ControlShape::button, and
// checkLocked() refuses clicks on controls of other classes; checkable ones are changed with a
// check action instead.
bool isPushButtonClass(const std::string& c) {
    return c == "QPushButton" || c == "QToolButton" || c == "QCommandLinkButton";
}

std::string formatNumber(double v, bool integral, int decimals) {
    char buffer[64];
    if (integral) {
        std::snprintf(buffer, sizeof buffer, "%.0f", v);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.*f", std::clamp(decimals, 0, 15), v);
    }
    return buffer;
}

// The string properties of a description the page shows.
const char* const kShownProperties[] = {"title", "buddy", "specialValueText", "windowTitle", "suffix"};

// A missing property and one that holds something other than a string both give an empty text, so
// callers need only one test.
std::string stringProperty(const host::UiControl& c, const char* name) {
    const auto it = c.properties.find(name);
    if (it == c.properties.end()) return {};
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
}

// The blank-only case has to return first: with first at npos, substr() would throw. Once a
// non-blank character is found, the search from the end finds one too.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A label's text as the dialog shows it: without the mnemonic marks ("&Home"
// shows "Home", "&&" an ampersand) and without a closing colon.
std::string shownText(const std::string& text) {
    // "&&" is consumed as a pair, so "R&&D" gives "R&D", while a single mark is dropped: "&Home :"
    // becomes "Home". The text is trimmed before the colon is looked for, so trailing blanks do
    // not hide it, and again after it is removed. Only one colon goes.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') out += text[++i];
            continue;
        }
        out += text[i];
    }
    out = trimmed(out);
    if (!out.empty() && out.back() == ':') out = trimmed(out.substr(0, out.size() - 1));
    return out;
}

// "Home position (degrees)" names the field "Home position", in degrees;
// "Park position (degrees, -1 when not set)" likewise.
void splitUnit(const std::string& text, std::string& name, std::string& unit) {
    // The whole text is the name unless a closing bracket ends it and something stands before the
    // opening one. So "(degrees)" alone stays a name and no field loses its label.
    name = text;
    unit.clear();
    if (text.empty() || text.back() != ')') return;
    const auto open = text.rfind(" (");
    if (open == std::string::npos || open == 0) return;
    // The 3 covers the blank, the opening and the closing bracket: "Home position (degrees)" has
    // 23 characters with the bracket part at 13, which leaves 7 for "degrees". Below, the unit
    // ends at the first comma, or takes everything when there is none.
    const std::string inside = text.substr(open + 2, text.size() - open - 3);
    name = trimmed(text.substr(0, open));
    unit = trimmed(inside.substr(0, inside.find(',')));
}

// Mixes two sources: the control's current state from the dialog, and the label, unit and range
// text from the shape taken when the dialog started. Keys for checkable, numeric and list controls
// are present only on controls of that kind.
json controlJson(const host::DialogSession& d, const host::UiControl& c, const ControlShape& shape) {
    json j = {{"name", c.name},
              {"class", c.widgetClass},
              {"parent", c.parent},
              {"enabled", d.isEffectivelyEnabled(c.name)},
              {"text", c.text},
              {"label", shape.label}};
    if (c.checkable) {
        j["checked"] = c.checked;
        j["group"] = c.group;
    }
    if (c.numeric) {
        j["value"] = c.value;
        j["minimum"] = c.minimum;
        j["maximum"] = c.maximum;
        j["integral"] = c.integral;
        j["decimals"] = c.decimals;
        j["unit"] = shape.unit;
        j["takes"] = fieldTakes(shape);
    }
    // A combo box without entries still gets its empty list and index, so it can be told from a
    // control that has no list at all.
    if (!c.items.empty() || c.widgetClass == "QComboBox") {
        j["items"] = c.items;
        j["index"] = c.currentIndex;
    }
    for (const char* p : kShownProperties) {
        const auto it = c.properties.find(p);
        if (it != c.properties.end()) {
            if (const auto* s = std::get_if<std::string>(&it->second)) j[p] = *s;
        }
    }
    return j;
}

}  // namespace

// Whole-number fields ignore their decimals. A field from 0 to 360 in degrees reads "whole numbers
// from 0 to 360 degrees"; with one decimal, a minimum of -1 and the special text "not set" it
// reads "-1.0 to 360.0 degrees; -1.0 means "not set"".
std::string fieldTakes(const ControlShape& s) {
    const int decimals = s.integral ? 0 : s.decimals;
    std::string text = s.integral ? "whole numbers from " : "";
    text += formatNumber(s.minimum, s.integral, decimals) + " to " + formatNumber(s.maximum, s.integral, decimals);
    if (!s.unit.empty()) text += " " + s.unit;
    // A spin box shows its special text instead of its minimum.
    if (!s.special.empty()) text += "; " + formatNumber(s.minimum, s.integral, decimals) + " means \"" + s.special + "\"";
    return text;
}

std::string quotedLabel(const ControlShape& s) {
    if (!s.label.empty()) return "\"" + s.label + "\"";
    if (s.button) return "a button of the dialog";
    if (s.numeric) return "a number field of the dialog";
    return "a control of the dialog";
}

const char* endReasonName(EndReason reason) {
    switch (reason) {
        case EndReason::None: return "none";
        case EndReason::Accepted: return "ok";
        case EndReason::Cancelled: return "cancel";
        case EndReason::NoContact: return "no-contact";
        case EndReason::PageClosed: return "page-closed";
        case EndReason::Stopping: return "stopping";
        case EndReason::Failed: return "failed";
        case EndReason::EmergencyStop: return "emergency-stop";
        case EndReason::TimeLimit: return "time-limit";
    }
    return "none";
}

// The contact clock starts at construction, so a page that never reports still runs into the
// contact timeout. config_ has to be set before now() is called, because now() uses the clock in
// it when one is given. made_ is the start of the session limit.
WebDialogRunner::WebDialogRunner(RunnerConfig config) : config_(std::move(config)) {
    lastContact_ = now();
    made_ = lastContact_;
}

Clock::time_point WebDialogRunner::now() const { return config_.now ? config_.now() : Clock::now(); }

// --- the dialog's side -----------------------------------------------------------------

std::vector<ControlShape> controlShapes(const std::vector<const host::UiControl*>& controls) {
    // Works in two passes because a label may come after the field it names. The result keeps the
    // order of the controls; null entries are skipped in both passes.
    std::vector<ControlShape> shapes;
    // The labels that name a field (their buddy), by the field's name.
    std::map<std::string, std::string> labelOf;
    for (const host::UiControl* c : controls) {
        if (!c || c->widgetClass != "QLabel") continue;
        const std::string buddy = stringProperty(*c, "buddy");
        // When several labels name the same field, the first one wins.
        if (!buddy.empty() && !labelOf.count(buddy)) labelOf[buddy] = shownText(c->text);
    }
    for (const host::UiControl* c : controls) {
        if (!c) continue;
        ControlShape s;
        s.name = c->name;
        s.widgetClass = c->widgetClass;
        s.checkable = c->checkable;
        s.numeric = c->numeric;
        s.integral = c->integral;
        s.minimum = c->minimum;
        s.maximum = c->maximum;
        s.decimals = c->decimals;
        s.entries = static_cast<int>(c->items.size());
        s.button = isPushButtonClass(c->widgetClass);
        const auto label = labelOf.find(c->name);
        // The label comes from the first source that is not empty: the label whose buddy this
        // control is, its own text, then its title. A buddy label that is itself empty falls
        // through to the title, not to the control's own text.
        std::string text = label != labelOf.end() ? label->second : shownText(c->text);
        if (text.empty()) text = shownText(stringProperty(*c, "title"));
        if (s.numeric) {
            splitUnit(text, s.label, s.unit);
            // A unit in the label goes before the field's suffix, which is used only when the
            // label names none.
            if (s.unit.empty()) s.unit = trimmed(stringProperty(*c, "suffix"));
            s.special = trimmed(stringProperty(*c, "specialValueText"));
        } else {
            s.label = text;
        }
        shapes.push_back(std::move(s));
    }
    return shapes;
}

// Fixes the shapes for the whole run, in the order of controlOrder; post() and the refusal texts
// rely on them later. started_ lets post() accept actions, and the publish gives the page a first
// full snapshot before any timer event.
void WebDialogRunner::started(host::DialogSession& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const host::UiControl*> controls;
    for (const std::string& name : config_.controlOrder) controls.push_back(d.control(name));
    shapes_ = controlShapes(controls);
    started_ = true;
    publish(d);
}

// Each timer event has three parts: under the lock, decide whether to leave or take the queued
// actions; without it, run them on the dialog; under it again, record the outcome and publish.
// Shared members may be touched only in the locked parts, which is why the middle part collects
// its results in local variables.
void WebDialogRunner::afterTimer(host::DialogSession& d) {
    std::vector<UserAction> todo;
    EndReason leaveFor = EndReason::None;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now() - lastContact_);
        // The order sets which reason is reported when several hold at once: the server stopping,
        // then a requested close, then a silent page, then the time limit. Queued actions are
        // taken only if none of them holds, so none runs in an event that leaves the dialog.
        if (config_.stopping && config_.stopping()) {
            leaveFor = EndReason::Stopping;
        } else if (requested_ != EndReason::None) {
            leaveFor = requested_;
        } else if (quiet > config_.contactTimeout) {
            leaveFor = EndReason::NoContact;
        } else if (now() - made_ >= config_.sessionLimit) {
            leaveFor = EndReason::TimeLimit;
        } else {
            // Empties the shared queue in one step. Actions posted while these run wait for the
            // next timer event.
            todo.swap(queue_);
        }
    }
    if (leaveFor != EndReason::None) {
        // Cancel as the page's button would: the driver hears of it and
        // stops the dome.
        if (d.userClick(config_.rejectButton) != 0 || !d.finished()) d.finish(false);
        std::lock_guard<std::mutex> lock(mutex_);
        reason_ = leaveFor;
        queue_.clear();
        if (calibration_.running) followLine();  // the stop that Cancel sent
        publish(d);
        return;
    }

    // The actions run without the lock: a click makes the driver talk to
    // the controller, and the page's polls need not wait for that.
    std::vector<json> refused;
    std::uint64_t applied = 0;
    bool calibrateClicked = false;
    std::size_t messagesBefore = 0;
    std::uint64_t lineBefore = 0;   // the last frame before the calibrate click
    unsigned ticksBefore = 0;       // the count the driver last sent before it
    EndReason leftWith = EndReason::None;
    for (const UserAction& a : todo) {
        int rc = 0;
        switch (a.kind) {
            case UserAction::Kind::Check: rc = d.userSetChecked(a.control, a.checked); break;
            case UserAction::Kind::Value: rc = d.userSetValue(a.control, a.value); break;
            case UserAction::Kind::Index: rc = d.userSetCurrentIndex(a.control, a.index); break;
            case UserAction::Kind::Click:
                if (a.control == config_.calibrateButton) {
                    // These values must be read before the click. The click makes the driver send
                    // the calibration count, which would then be the last count sent, and the
                    // frames after lineBefore are the ones that belong to this calibration.
                    messagesBefore = d.messages().size();
                    if (config_.line) {
                        const host::LineMonitor::View v = config_.line->view();
                        lineBefore = v.lastSeq;
                        ticksBefore = v.ticksPerRevSent.value_or(0);
                    }
                    // A calibration count still standing as the last one sent is no real number of
                    // ticks per revolution, so the field's value takes its place. If the field
                    // holds less than 1, the count stays 0 and no azimuth is estimated until a new
                    // one is measured.
                    if (ticksBefore == 0 || ticksBefore == static_cast<unsigned>(profile::CalibrationTicks)) {
                        const host::UiControl* t = d.control(config_.ticksField);
                        ticksBefore = t && t->value >= 1 ? static_cast<unsigned>(t->value) : 0;
                    }
                }
                rc = d.userClick(a.control);
                break;
        }
        // Refused actions count as applied too: appliedSeq says how far the list was worked
        // through, and the refused list says which actions had no effect.
        applied = std::max(applied, a.seq);
        if (rc != 0) {
            std::lock_guard<std::mutex> lock(mutex_);  // the shapes are fixed; the lock keeps the rule simple
            refused.push_back({{"seq", a.seq},
                               {"control", a.control},
                               {"reason", appliedRefusal(a, rc)},
                               {"detail", d.lastError()}});
            continue;
        }
        if (a.kind == UserAction::Kind::Click) {
            if (a.control == config_.calibrateButton) calibrateClicked = true;
            // Any click that closes the dialog counts, not only OK and Cancel; whatever is not the
            // accept button is reported as cancelled.
            if (d.finished()) {
                leftWith = a.control == config_.acceptButton ? EndReason::Accepted : EndReason::Cancelled;
                break;  // the rest has no dialog to act on
            }
        }
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // The maximum keeps appliedSeq from going back when a later post carries lower numbers.
    appliedSeq_ = std::max(appliedSeq_, applied);
    for (json& r : refused) {
        // n numbers the refusals over the whole session, so an entry keeps its number when older
        // ones are dropped. Of 23 entries the next step erases the first 3 and keeps the newest
        // 20.
        r["n"] = ++refusalCount_;
        refusals_.push_back(std::move(r));
    }
    if (refusals_.size() > 20) refusals_.erase(refusals_.begin(), refusals_.end() - 20);
    // A calibration runs while the driver keeps its button disabled after
    // the click (it does nothing, and leaves the button alone, unlinked).
    if (calibrateClicked && !d.isEffectivelyEnabled(config_.calibrateButton)) {
        // Starting from a fresh object drops the failed flag, ticks and progress of an earlier
        // calibration. This has to come before followCalibration() below, which then reads the
        // frames the click has already caused.
        calibration_ = Calibration{};
        calibration_.clicked = calibration_.running = true;
        calibration_.startedAt = now();
        calibration_.messagesAtStart = messagesBefore;
        calibration_.lineSeq = lineBefore;
        const host::UiControl* home = d.control(config_.homeField);
        calibration_.progress.begin(ticksBefore, home ? home->value : 0.0);
    }
    if (leftWith != EndReason::None) {
        reason_ = leftWith;
        queue_.clear();
    }
    // A leaving click that the dialog refused leaves nothing; one posted
    // meanwhile still waits.
    leaveQueued_ = std::any_of(queue_.begin(), queue_.end(), [&](const UserAction& a) { return leaves(a); });
    followCalibration(d);
    publish(d);
}

// Called with mutex_ held, once per timer event while the dialog stays in use, and does nothing
// unless a calibration runs. The button's state decides the end; the steps read from the line
// serve only the display.
void WebDialogRunner::followCalibration(host::DialogSession& d) {
    Calibration& c = calibration_;
    if (!c.running) return;
    if (const host::UiControl* home = d.control(config_.homeField)) c.progress.setHomeAzimuth(home->value);
    // The frames are read before the button is tested, so those of the last stretch are still
    // counted in the event that ends the calibration. The elapsed time is likewise updated once
    // more and then stands still.
    followLine();
    c.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now() - c.startedAt).count();
    if (!d.isEffectivelyEnabled(config_.calibrateButton)) return;
    // The driver enabled its button again: the sequence has ended, with
    // the new count in the field or a message box on the way out.
    c.running = false;
    c.finished = true;
    const auto& messages = d.messages();
    // Starts at the number of messages shown before the click, so a box with the same title from
    // an earlier calibration does not mark this one as failed.
    for (std::size_t i = c.messagesAtStart; i < messages.size(); ++i) {
        if (messages[i].first == config_.calibrateTitle) c.failed = true;
    }
    if (const host::UiControl* ticks = d.control(config_.ticksField)) c.ticks = static_cast<int>(ticks->value);
}

// Feeds the frames after lineSeq to the progress and moves lineSeq along with each, so none is
// taken twice. Frames the monitor no longer had are added to the missed count.
void WebDialogRunner::followLine() {
    if (!config_.line) return;
    Calibration& c = calibration_;
    std::vector<host::LineFrame> frames;
    c.progress.missed(config_.line->framesAfter(c.lineSeq, frames));
    for (const host::LineFrame& f : frames) {
        c.progress.take(f);
        c.lineSeq = f.seq;
    }
}

// Needs mutex_ held by the caller. It copies all the page needs into published_, so snapshot() can
// answer from another thread without touching the dialog, which belongs to the thread that runs
// it.
void WebDialogRunner::publish(host::DialogSession& d) {
    json controls = json::array();
    for (const ControlShape& s : shapes_) {
        if (const host::UiControl* c = d.control(s.name)) controls.push_back(controlJson(d, *c, s));
    }
    json messages = json::array();
    const auto& shown = d.messages();
    // This is the full count, including messages cut off below, because snapshot() numbers the
    // late ones from it.
    publishedMessages_ = shown.size();
    // Keeps the newest messages. With 25 shown and a limit of 20, first is 5 and the numbers sent
    // are 6 to 25: a message keeps its number when older ones drop out.
    const std::size_t first = shown.size() > config_.maxMessages ? shown.size() - config_.maxMessages : 0;
    for (std::size_t i = first; i < shown.size(); ++i) {
        messages.push_back({{"seq", i + 1}, {"title", shown[i].first}, {"text", shown[i].second}});
    }
    const Calibration& c = calibration_;
    json calibration = {{"running", c.running},   {"finished", c.finished}, {"failed", c.failed},
                        {"elapsedMs", c.elapsedMs}, {"ticks", c.ticks}, {"button", config_.calibrateButton}};
    // Without a line monitor, or before the first calibration, the key is left out instead of
    // showing a progress that was never followed.
    if (config_.line && (c.running || c.finished)) calibration["progress"] = c.progress.json();
    published_ = {{"controls", std::move(controls)},
                  {"messages", std::move(messages)},
                  {"timerEvents", d.timerEvents()},
                  {"calibration", std::move(calibration)},
                  {"refused", refusals_},
                  {"appliedSeq", appliedSeq_}};
    ++version_;
}

// Keeps the boxes that come between leaving the dialog and the end of the run, such as those shown
// while the settings are stored. snapshot() appends them to the published messages.
void WebDialogRunner::messageShown(const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While the dialog runs, its snapshots carry its message boxes.
    if (reason_ == EndReason::None || ended_) return;
    late_.emplace_back(title, text);
    ++version_;
}

void WebDialogRunner::runEnded(int result, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    result_ = result;
    detail_ = detail;
    // A result other than 0 turns each reason but Accepted into Failed. Accepted stays, because
    // snapshot() words a failure after OK by its result. The test comes before the default below,
    // so a run that failed before any reason was set is not reported as cancelled.
    if (result != 0 && reason_ != EndReason::Accepted) reason_ = EndReason::Failed;
    if (reason_ == EndReason::None) reason_ = EndReason::Cancelled;  // left by other means
    queue_.clear();
    ++version_;
}

// --- the page's side -------------------------------------------------------------------

const ControlShape* WebDialogRunner::shapeLocked(const std::string& name) const {
    // The pointer leads into shapes_, so it is good only while the caller holds mutex_.
    const auto it = std::find_if(shapes_.begin(), shapes_.end(), [&](const ControlShape& s) { return s.name == name; });
    return it == shapes_.end() ? nullptr : &*it;
}

// The page shows these texts: they name a control by its label, as the
// dialog does, and never by its name or class.
std::string WebDialogRunner::checkLocked(const UserAction& a) const {
    // An empty text means the action is acceptable. Only the fixed shape is tested, not whether
    // the control is enabled at the moment: that can change before the action runs, so the dialog
    // decides it then and appliedRefusal() words the answer.
    const ControlShape* found = shapeLocked(a.control);
    if (!found) return "the dialog has no control \"" + a.control + "\"";
    const ControlShape& s = *found;
    const std::string quoted = quotedLabel(s);
    switch (a.kind) {
        case UserAction::Kind::Check:
            if (!s.checkable) return quoted + " cannot be checked or unchecked";
            return {};
        case UserAction::Kind::Value: {
            if (!s.numeric) return quoted + " does not hold a number";
            // This test has to come first: NaN is neither below the minimum nor above the maximum,
            // so a field with decimals would let it through.
            if (!std::isfinite(a.value)) return quoted + " takes finite numbers only: " + fieldTakes(s);
            const bool whole = std::floor(a.value) == a.value;
            // A whole-number field from 0 to 360 refuses 12.5 as well as 361; 12.0 passes, since
            // only the value counts and not how it was written.
            if (a.value < s.minimum || a.value > s.maximum || (s.integral && !whole)) return quoted + " takes " + fieldTakes(s);
            return {};
        }
        case UserAction::Kind::Index:
            if (s.entries <= 0) return quoted + " is not a list of choices";
            if (a.index < 0 || a.index >= s.entries)
                return quoted + " has entries 0 to " + std::to_string(s.entries - 1);
            return {};
        case UserAction::Kind::Click:
            if (!s.button) return quoted + " is not a push button";
            return {};
    }
    return "unknown action";
}

// Words a refusal from the dialog for an action that had passed checkLocked() when it was posted.
// A result without a text of its own falls through to the shape rules, and then to a general
// sentence, so the reason is never empty.
std::string WebDialogRunner::appliedRefusal(const UserAction& a, int result) const {
    const ControlShape* s = shapeLocked(a.control);
    if (!s) return "the dialog has no control \"" + a.control + "\"";
    const std::string quoted = quotedLabel(*s);
    switch (result) {
        case host::DialogObject::Disabled:
            return quoted + (a.kind == UserAction::Kind::Click ? " cannot be pressed now" : " cannot be changed now") +
                   ": it is greyed out in the dialog";
        case host::DialogObject::BadValue:
            if (a.kind == UserAction::Kind::Check)
                return quoted + " is turned off by choosing another option of its group";
            if (a.kind == UserAction::Kind::Value && s->numeric) return quoted + " takes " + fieldTakes(*s);
            if (a.kind == UserAction::Kind::Index && s->entries > 0)
                return quoted + " has entries 0 to " + std::to_string(s->entries - 1);
            break;
        default: break;
    }
    if (std::string why = checkLocked(a); !why.empty()) return why;
    return quoted + " was not changed: the dialog refused it";
}

std::string WebDialogRunner::check(const UserAction& action) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return "the dialog is not open yet";
    return checkLocked(action);
}

// Stops at the first faulty action and returns its text; out may then hold the actions before it,
// so the caller must use it only when the returned text is empty.
std::string WebDialogRunner::parseLocked(const json& list, std::vector<UserAction>& out, json* at) const {
    if (!list.is_array()) return "the actions must be a list";
    if (list.empty()) return "the list of actions is empty";
    if (list.size() > config_.maxActionsPerPost)
        return "at most " + std::to_string(config_.maxActionsPerPost) + " actions at once";
    out.clear();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& item = list[i];
        // Which action of several was at fault; one alone needs no number.
        const std::string where = list.size() > 1 ? "action " + std::to_string(i + 1) + ": " : "";
        // Filled in before the action is examined, so each return below leaves it naming the
        // action at fault. After a complete pass it is set to null; a fault of the list itself
        // leaves it untouched.
        if (at) {
            *at = {{"action", i + 1}};
            if (item.is_object()) {
                const auto control = item.find("control");
                if (control != item.end() && control->is_string()) (*at)["control"] = *control;
            }
        }
        if (!item.is_object()) return where + "not an object";
        UserAction a;
        const auto op = item.find("op");
        const auto control = item.find("control");
        if (op == item.end() || !op->is_string()) return where + "\"op\" must be a text";
        if (control == item.end() || !control->is_string()) return where + "\"control\" must be a text";
        a.control = control->get<std::string>();
        if (const auto seq = item.find("seq"); seq != item.end()) {
            // The JSON library keeps unsigned and signed integers apart, so a signed one is
            // accepted if it is not negative. A number with a fraction part, even 1.0, is a
            // floating-point value and is refused.
            const bool whole = seq->is_number_unsigned() || (seq->is_number_integer() && seq->get<long long>() >= 0);
            if (!whole) return where + "\"seq\" must be a whole number of 0 or more";
            a.seq = seq->get<std::uint64_t>();
        }
        const std::string kind = op->get<std::string>();
        if (kind == "check") {
            a.kind = UserAction::Kind::Check;
            const auto v = item.find("checked");
            if (v == item.end() || !v->is_boolean()) return where + "\"checked\" must be true or false";
            a.checked = v->get<bool>();
        } else if (kind == "value") {
            a.kind = UserAction::Kind::Value;
            const auto v = item.find("value");
            if (v == item.end() || !v->is_number()) return where + "\"value\" must be a number";
            a.value = v->get<double>();
        } else if (kind == "index") {
            a.kind = UserAction::Kind::Index;
            const auto v = item.find("index");
            if (v == item.end() || !v->is_number_integer()) return where + "\"index\" must be a whole number";
            const long long index = v->get<long long>();
            // The range is tested on the wide type because the cast to int could otherwise turn a
            // large number into a valid entry.
            if (index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max())
                return where + "\"index\" is out of range";
            a.index = static_cast<int>(index);
        } else if (kind == "click") {
            a.kind = UserAction::Kind::Click;
        } else {
            return where + "unknown \"op\" \"" + kind + "\" (check, value, index or click)";
        }
        if (std::string why = checkLocked(a); !why.empty()) return where + why;
        out.push_back(std::move(a));
    }
    if (at) *at = json();
    return {};
}

// Takes a list completely or not at all, and only queues it; the dialog's next timer event runs
// it. Even a refused post counts as contact. The test for a left dialog comes before the one for
// an open dialog, so a run that ended without ever opening is reported as ended.
WebDialogRunner::PostResult WebDialogRunner::post(const json& list, std::string& why, json* where) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastContact_ = now();
    if (ended_ || reason_ != EndReason::None || requested_ != EndReason::None) {
        why = "the settings dialog has been left";
        return PostResult::Ended;
    }
    if (!started_) {
        why = "the settings dialog is not open yet";
        return PostResult::NotOpen;
    }
    std::vector<UserAction> actions;
    why = parseLocked(list, actions, where);
    if (!why.empty()) return PostResult::Malformed;
    // Up to four full posts may wait. With a limit of 50 actions per post that is 200, and a post
    // that would exceed it is refused whole.
    if (queue_.size() + actions.size() > config_.maxActionsPerPost * 4) {
        why = "too many actions waiting for the dialog";
        return PostResult::Malformed;
    }
    for (UserAction& a : actions) {
        // Set at once, so leaving() is true from the post on and not only after the click has run.
        // afterTimer() works it out again from the queue, which clears it when the dialog refused
        // the click.
        if (leaves(a)) leaveQueued_ = true;
        queue_.push_back(std::move(a));
    }
    return PostResult::Queued;
}

void WebDialogRunner::touch() {
    std::lock_guard<std::mutex> lock(mutex_);
    lastContact_ = now();
}

// Only records the wish; afterTimer() closes the dialog on its own thread. The first reason stays,
// and one that comes after the dialog was left is ignored. The detail is used in the text for an
// emergency stop.
void WebDialogRunner::requestClose(EndReason reason, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requested_ == EndReason::None && reason_ == EndReason::None) {
        requested_ = reason;
        closeDetail_ = detail;
    }
}

bool WebDialogRunner::leaves(const UserAction& a) const {
    return a.kind == UserAction::Kind::Click && (a.control == config_.acceptButton || a.control == config_.rejectButton);
}

bool WebDialogRunner::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ && !ended_ && reason_ == EndReason::None;
}

// True earlier than open() turns false: a requested close or a waiting OK or Cancel click is
// enough, while open() looks only at a reason already set.
bool WebDialogRunner::leaving() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_ != EndReason::None || reason_ != EndReason::None || leaveQueued_;
}

bool WebDialogRunner::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

EndReason WebDialogRunner::endReason() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reason_;
}

long long WebDialogRunner::quietMs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - lastContact_).count();
}

// Adds to a copy of the last published state what can change without the dialog: version, link,
// state, late messages and the outcome. It can therefore be asked before the dialog opens and
// after it has ended.
json WebDialogRunner::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json j = published_;
    j["version"] = version_;
    j["linked"] = config_.linked ? config_.linked() : false;
    j["contactTimeoutMs"] = config_.contactTimeout.count();
    if (!started_ && !ended_) {
        j["state"] = "starting";
    } else if (!ended_) {
        // "closing" covers the time from the click or cancellation that left the dialog until
        // runEnded() is called.
        j["state"] = reason_ == EndReason::None ? "open" : "closing";
    } else {
        j["state"] = "ended";
    }
    if (!late_.empty()) {
        json& messages = j["messages"];
        // If nothing was ever published, the lookup above creates a null value, which has to
        // become a list before messages are added. With 5 messages published, the late ones get
        // the numbers 6, 7 and so on.
        if (!messages.is_array()) messages = json::array();
        for (std::size_t i = 0; i < late_.size(); ++i)
            messages.push_back({{"seq", publishedMessages_ + i + 1}, {"title", late_[i].first}, {"text", late_[i].second}});
    }
    if (ended_) {
        std::string message;
        // After OK, the driver stored every value and says in a message box
        // each one the controller did not take: stored, but not all taken.
        json refused = json::array();
        for (const auto& [title, text] : late_)
            if (title == profile::SettingsTitle) refused.push_back(text);
        // All three conditions are needed: OK was pressed, at least one settings message came
        // afterwards, and the result is one of the two that concern the controller. Any other
        // failing result after OK is reported as not stored.
        const bool partly = reason_ == EndReason::Accepted && !refused.empty() &&
                            (result_ == profile::ResultControllerFailed || result_ == profile::ResultFirmwareTooOld);
        const long long seconds = config_.contactTimeout.count() / 1000;
        switch (reason_) {
            case EndReason::Accepted:
                if (result_ == 0) {
                    message = "OK: the settings were applied and stored.";
                } else if (partly) {
                    message = "OK: the settings were stored, but the controller did not take all of them:";
                    for (std::size_t i = 0; i < refused.size(); ++i)
                        message += (i ? "; " : " ") + refused[i].get<std::string>();
                    message += ".";
                } else {
                    message = "OK was pressed, but storing the settings failed with result " + std::to_string(result_) +
                              (detail_.empty() ? "" : " (" + detail_ + ")") + ".";
                }
                break;
            case EndReason::Cancelled: message = "Cancelled: the dialog's values were not stored."; break;
            case EndReason::NoContact:
                message = "The page was silent for " + std::to_string(seconds) +
                          " s, so the dialog was cancelled: its values were not stored.";
                break;
            case EndReason::PageClosed:
                message = "The page was closed, so the dialog was cancelled: its values were not stored.";
                break;
            case EndReason::Stopping:
                message = "The server is stopping, so the dialog was cancelled: its values were not stored.";
                break;
            case EndReason::EmergencyStop:
                message = "An Alpaca client's " + (closeDetail_.empty() ? std::string("emergency stop") : closeDetail_) +
                          " needed the driver, so the dialog was cancelled: its values were not stored.";
                break;
            case EndReason::TimeLimit:
                message = "The dialog was open for " +
                          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(config_.sessionLimit).count()) +
                          " minutes, the longest a page may hold the driver, so it was cancelled: its values were "
                          "not stored.";
                break;
            case EndReason::Failed:
                message = "The settings dialog could not run: result " + std::to_string(result_) +
                          (detail_.empty() ? "" : " (" + detail_ + ")") + ".";
                break;
            case EndReason::None: break;
        }
        j["outcome"] = {{"reason", endReasonName(reason_)},
                        {"result", result_},
                        {"stored", reason_ == EndReason::Accepted && ended_ && (result_ == 0 || partly)},
                        {"refused", refused},
                        {"message", message}};
    }
    return j;
}

}  // namespace rotunda::pages
