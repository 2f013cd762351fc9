// dialog_object.h - the host's dialog object: a settings dialog built from
// a Qt Designer UI description, run without a window.
//
// loadUserInterface reads the description from the plug-in's folder,
// parses it with pugixml and builds a table of its controls by name, with
// each one's widget class and initial state (enabled, checked, value and
// range of numeric fields, items and current index of lists, text). A
// description that is missing, malformed, or lacks a control the
// environment's requirements name (the driver's, as its front end states
// them) is refused.
//
// The exchange interface keeps every control's state by name, as the
// widgets would:
//   * radio buttons in one exclusive group (one QButtonGroup, or one
//     parent when auto-exclusive) check one at a time; unchecking one of
//     an exclusive pair checks the other, so a driver that sets only one
//     of the pair still leaves the pair meaning what it asked;
//   * numeric fields keep the exact "value" the program puts in, also one
//     outside their range or finer than their decimals, so that a stored
//     value nobody touched goes back as it came; only a user's entry is
//     checked against the range (the toolkit's default ranges apply where
//     the description gives none) and then kept at the field's decimals;
//   * a control inside a disabled one counts as disabled.
// An unknown control name gives a non-zero result (or false, or -1).
//
// exec runs the dialog modally: it delivers "on_timer" to the driver's
// event interface once per period and lets a DialogRunner, supplied by the
// front end, act as the user between timer events: set controls, click
// buttons ("on_<name>_clicked" is delivered), and leave with OK or Cancel.
// Message boxes go to a sink (standard error by default) and are kept for
// the runner to see.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugin/host_interfaces.h"

namespace rotunda::host {

// One control of a UI description and its state.
struct UiControl {
    using Property = std::variant<long long, double, std::string>;

    std::string name;
    std::string widgetClass;
    std::string parent;       // name of the enclosing widget, empty at the top
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    std::string group;        // exclusive group of the control, empty when none
    std::vector<std::string> items;
    int currentIndex = -1;
    bool numeric = false;     // has a numeric "value"
    bool integral = false;    // the value is an integer (spin box)
    double value = 0.0, minimum = 0.0, maximum = 0.0;
    int decimals = 0;
    std::string text;
    std::map<std::string, Property> properties;  // any other property set or given
};

struct UiDescription {
    std::vector<UiControl> controls;  // in document order
    std::map<std::string, std::size_t, std::less<>> byName;

    UiControl* find(std::string_view name);
    const UiControl* find(std::string_view name) const;
};

// Parses Qt Designer XML. On failure returns nothing and says why.
std::optional<UiDescription> parseUiDescription(std::string_view xml, std::string& error);

// A control that the driver of a dialog needs, by name and kind.
struct ControlNeed {
    std::string name;
    enum Kind { Any, Checkable, Button, List, Number } kind = Any;
};
// What a description must hold before a dialog runs on it: the front end
// that knows the driver says so; empty, anything well-formed goes.
struct DialogRequirements {
    std::vector<ControlNeed> controls;
    // Radio buttons that must be one exclusive group.
    std::vector<std::pair<std::string, std::string>> exclusivePairs;
};
// Checks a description against the requirements; returns what is wrong, or
// an empty text.
std::string checkControls(const UiDescription& ui, const DialogRequirements& required);

class DialogSession;

// Acts as the user of a running dialog. The front end supplies it.
class DialogRunner {
public:
    virtual ~DialogRunner() = default;
    // Once, before the first timer event.
    virtual void started(DialogSession& /*dialog*/) {}
    // After every timer event, until the dialog is left.
    virtual void afterTimer(DialogSession& dialog) = 0;
};

// What a runner can see and do: the user's view of the dialog.
class DialogSession {
public:
    virtual ~DialogSession() = default;
    virtual const UiControl* control(std::string_view name) const = 0;
    // Enabled, counting the enclosing controls.
    virtual bool isEffectivelyEnabled(std::string_view name) const = 0;
    // User actions; each returns 0, or non-zero when the control is
    // unknown, disabled or of the wrong kind (the reason in lastError()).
    virtual int userSetChecked(std::string_view name, bool checked) = 0;
    virtual int userSetValue(std::string_view name, double value) = 0;
    virtual int userSetCurrentIndex(std::string_view name, int index) = 0;
    virtual int userClick(std::string_view name) = 0;
    // Leaves the dialog as its OK or Cancel button would, without events.
    virtual void finish(bool accepted) = 0;
    virtual bool finished() const = 0;
    // Every message box shown so far: (title, text).
    virtual const std::vector<std::pair<std::string, std::string>>& messages() const = 0;
    virtual int timerEvents() const = 0;
    virtual const std::string& lastError() const = 0;
};

using MessageSink = std::function<void(const std::string& title, const std::string& message)>;

// Shared between the front end and the facade: where dialogs find their
// description, who runs them, where their messages go.
struct DialogEnvironment {
    std::string uiFolder;                          // the plug-in's folder
    std::chrono::milliseconds timerPeriod{100};
    DialogRunner* runner = nullptr;                // set by the front end before a dialog runs
    MessageSink messages;                          // default: standard error
    std::function<void(std::chrono::milliseconds)> wait;  // default: sleep for the period
    // The buttons that leave the dialog with OK and Cancel (the driver's,
    // as its front end names them) and the controls it must hold.
    std::string acceptButton;
    std::string rejectButton;
    DialogRequirements required;
    std::string lastError;                         // why the last load or run failed
    // Why the settings a dialog wrote could not be stored when it was
    // released (the host commits them then, in one write); empty when
    // they were. Cleared when the next dialog is made.
    std::string settingsError;
};

class DialogObject : public DialogUiInterface, public HxGUIExchangeInterface, public DialogSession {
public:
    // Results of the dialog object (beyond the driver's own codes).
    enum Result {
        Ok = 0,
        UiMissing = 4001,     // the description file cannot be read
        UiMalformed = 4002,   // not a well-formed UI description
        UiIncomplete = 4003,  // a control the driver needs is missing or unfit
        NotLoaded = 4004,     // exec before a successful load
        NoRunner = 4005,      // nobody to act as the user
        NotStored = 4006,     // the dialog ended, but what it stored could not be written
        UnknownControl = 4010,
        WrongKind = 4011,     // the operation does not fit the control
        Disabled = 4012,      // a user action on a disabled control
        BadValue = 4013,
    };

    DialogObject(std::shared_ptr<DialogEnvironment> environment, HxGUIEventInterface* events);

    // DialogUiInterface
    int loadUserInterface(const char* fileName, const int& deviceType, const int& instanceIndex) override;
    HxGUIExchangeInterface* exchangeInterface() override;
    int exec(bool& pressedOK) override;

    // HxGUIExchangeInterface
    int setText(const char* controlName, const char* text) override;
    int text(const char* controlName, BasicStringInterface& text) override;
    int setEnabled(const char* controlName, const bool& enabled) override;
    bool isEnabled(const char* controlName) override;
    int setCurrentIndex(const char* controlName, const int& index) override;
    int currentIndex(const char* controlName) override;
    int setChecked(const char* controlName, const int& checked) override;
    int isChecked(const char* controlName) override;
    int messageBox(const char* title, const char* message) override;
    int setPropertyInt(const char* controlName, const char* propertyName, const int& value) override;
    int propertyInt(const char* controlName, const char* propertyName, int& value) override;
    int setPropertyDouble(const char* controlName, const char* propertyName, const double& value) override;
    int propertyDouble(const char* controlName, const char* propertyName, double& value) override;
    int setPropertyString(const char* controlName, const char* propertyName, const char* value) override;
    int propertyString(const char* controlName, const char* propertyName, BasicStringInterface& value) override;

    // DialogSession
    const UiControl* control(std::string_view name) const override;
    bool isEffectivelyEnabled(std::string_view name) const override;
    int userSetChecked(std::string_view name, bool checked) override;
    int userSetValue(std::string_view name, double value) override;
    int userSetCurrentIndex(std::string_view name, int index) override;
    int userClick(std::string_view name) override;
    void finish(bool accepted) override;
    bool finished() const override { return finished_; }
    const std::vector<std::pair<std::string, std::string>>& messages() const override { return messages_; }
    int timerEvents() const override { return timerEvents_; }
    const std::string& lastError() const override { return lastError_; }

    bool loaded() const { return ui_.has_value(); }
    // The controls a user acted on (set, checked, chose or clicked); a
    // radio button counts for its whole group.
    const std::set<std::string>& userTouched() const { return touched_; }
    // Loads a description from text, as loadUserInterface does from a file.
    int loadFromText(std::string_view xml);

private:
    UiControl* find(const char* name);
    int refuse(int result, std::string why);
    void deliver(const std::string& event);
    int applyChecked(UiControl& c, bool checked);
    int applyValue(UiControl& c, double value);
    void touch(const UiControl& c);
    int applyIndex(UiControl& c, int index);

    std::shared_ptr<DialogEnvironment> env_;
    HxGUIEventInterface* events_;
    std::optional<UiDescription> ui_;
    bool running_ = false, finished_ = false, accepted_ = false;
    int timerEvents_ = 0;
    std::vector<std::pair<std::string, std::string>> messages_;
    std::string lastError_;
    std::set<std::string> touched_;
};

}  // namespace rotunda::host
