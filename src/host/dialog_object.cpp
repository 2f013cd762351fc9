// dialog_object.cpp - UI description parsing, control state and the modal run.
#include "host/dialog_object.h"

#include "host/ini_settings_store.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

namespace rotunda::host {

namespace {

// Exact, case-sensitive comparison with each entry; an empty list gives false.
bool isOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
    for (std::string_view x : list) {
        if (s == x) return true;
    }
    return false;
}

// These classes alone own a current entry: parsing gives them a currentIndex, and applyIndex
// answers WrongKind for any other class.
bool isListClass(std::string_view c) { return isOneOf(c, {"QComboBox", "QFontComboBox", "QListWidget"}); }
// Check boxes and radio buttons count as buttons too, so one control can meet both a Button and a
// Checkable need in checkControls.
bool isButtonClass(std::string_view c) {
    return isOneOf(c, {"QPushButton", "QToolButton", "QCommandLinkButton", "QRadioButton", "QCheckBox"});
}

// The value element of a <property> or <attribute>, as a property value.
std::optional<UiControl::Property> propertyValue(const pugi::xml_node& property) {
    // The first element child decides the result; text and comment nodes before it are skipped.
    for (const pugi::xml_node v : property.children()) {
        if (v.type() != pugi::node_element) continue;
        const std::string_view kind = v.name();
        const char* text = v.child_value();
        // A flag becomes the integer 1 or 0, so callers can read flags and numbers alike through
        // asDouble. Only the exact word "true" gives 1.
        if (kind == "bool") return static_cast<long long>(std::strcmp(text, "true") == 0);
        if (kind == "number") {
            char* end = nullptr;
            const long long n = std::strtoll(text, &end, 10);
            // The whole text must be a number: "12px" stops at the "p" and an empty text converts
            // nothing, so both give no value and the property is dropped.
            if (end == text || *end != '\0') return std::nullopt;
            return n;
        }
        if (kind == "double") {
            std::istringstream in(text);
            // The classic locale keeps the point as decimal separator, whatever locale the host
            // program has set globally.
            in.imbue(std::locale::classic());
            double d = 0;
            if (!(in >> d)) return std::nullopt;
            return d;
        }
        if (isOneOf(kind, {"string", "cstring", "enum", "set"})) return std::string(text);
        return std::nullopt;  // geometry, fonts and the like are not kept
    }
    return std::nullopt;
}

// Strings give no value, which is how the callers tell a usable number or flag from text.
std::optional<double> asDouble(const UiControl::Property& p) {
    if (const auto* i = std::get_if<long long>(&p)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&p)) return *d;
    return std::nullopt;
}

// A description's initial value at the field's decimals, as the toolkit
// shows it.
double roundTo(double value, int decimals) {
    // Decimals outside 0 to 15 leave the value as it is. Otherwise 7.26 at one decimal is scaled
    // to 72.6, rounded to 73 and returned as 7.3.
    if (decimals < 0 || decimals > 15) return value;
    const double scale = std::pow(10.0, decimals);
    const double r = std::round(value * scale) / scale;
    // A very large value can overflow to infinity when scaled; the unrounded value is kept then.
    return std::isfinite(r) ? r : value;
}

// The value at the field's decimals, or in full when those would hide
// part of it (a stored value finer than the field shows).
std::string formatValue(const UiControl& c) {
    char buffer[64];
    // The bound of 9e18 lies just below the largest long long, so the cast cannot overflow.
    if (c.integral && std::floor(c.value) == c.value && std::fabs(c.value) < 9e18)
        return std::to_string(static_cast<long long>(c.value));
    // An integral field reaches this line when it holds a fraction or a huge number. It is then
    // printed with no decimals, and the check below decides whether that is good enough.
    std::snprintf(buffer, sizeof buffer, "%.*f", c.integral || c.decimals < 0 || c.decimals > 15 ? 0 : c.decimals,
                  c.value);
    // Reading the text back shows whether digits were lost. With two decimals 0.125 prints as
    // "0.12", which reads back as a different number, so the full form is returned. A number too
    // long for the buffer is cut off and fails the same test.
    const auto shown = parseIniDouble(buffer);
    if (shown && *shown == c.value) return buffer;
    return formatIniDouble(c.value);
}

// Walks depth first, so a control is stored before the controls inside it and in document order.
// The parent passed down is the name of the nearest enclosing widget; layouts pass it through
// unchanged, so they never become parents.
void walkWidgets(const pugi::xml_node& node, const std::string& parent, UiDescription& ui,
                 const std::map<std::string, bool>& groups) {
    for (const pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (std::string_view(child.name()) != "widget") {
            walkWidgets(child, parent, ui, groups);  // layouts and their items
            continue;
        }
        UiControl c;
        c.widgetClass = child.attribute("class").value();
        c.name = child.attribute("name").value();
        c.parent = parent;

        const std::string_view cls = c.widgetClass;
        c.checkable = isOneOf(cls, {"QCheckBox", "QRadioButton"});
        // These ranges hold when the description gives none; the properties read below replace
        // them.
        if (cls == "QSpinBox" || cls == "QSlider" || cls == "QDial" || cls == "QScrollBar") {
            c.numeric = c.integral = true;
            c.minimum = 0;
            c.maximum = 99;
        } else if (cls == "QDoubleSpinBox") {
            c.numeric = true;
            c.minimum = 0;
            c.maximum = 99.99;
            c.decimals = 2;
        }
        bool autoExclusive = cls == "QRadioButton";
        std::string buttonGroup;
        // Index and value are held back until all properties and items are read, because the
        // range, the decimals or the entries they depend on may come later in the description.
        std::optional<int> index;
        std::optional<double> value;

        for (const pugi::xml_node p : child.children()) {
            const std::string_view tag = p.name();
            if (tag == "attribute" && std::string_view(p.attribute("name").value()) == "buttonGroup") {
                // The group's name is only noted here; whether it is exclusive is looked up in the
                // groups map once the widget is complete.
                if (auto v = propertyValue(p); v && std::holds_alternative<std::string>(*v))
                    buttonGroup = std::get<std::string>(*v);
                continue;
            }
            if (tag == "item") {  // an entry of a list (layout items are not direct children)
                std::string itemText;
                for (const pugi::xml_node ip : p.children("property")) {
                    if (std::string_view(ip.attribute("name").value()) != "text") continue;
                    if (auto v = propertyValue(ip); v && std::holds_alternative<std::string>(*v))
                        itemText = std::get<std::string>(*v);
                }
                // An entry without a text is stored as an empty string, so that the later entries
                // keep their index.
                c.items.push_back(itemText);
                continue;
            }
            if (tag != "property") continue;
            const std::string name = p.attribute("name").value();
            const auto v = propertyValue(p);
            // A property of a kind that propertyValue does not keep, or with an unreadable number,
            // leaves the default in place.
            if (!v) continue;
            const auto number = asDouble(*v);
            if (name == "enabled" && number) {
                c.enabled = *number != 0;
            } else if (name == "checkable" && number) {
                c.checkable = *number != 0;
            } else if (name == "checked" && number) {
                c.checked = *number != 0;
            } else if (name == "autoExclusive" && number) {
                autoExclusive = *number != 0;
            } else if (name == "text" && std::holds_alternative<std::string>(*v)) {
                c.text = std::get<std::string>(*v);
            } else if (c.numeric && name == "minimum" && number) {
                c.minimum = *number;
            } else if (c.numeric && name == "maximum" && number) {
                c.maximum = *number;
            } else if (c.numeric && name == "decimals" && number) {
                c.decimals = static_cast<int>(*number);
            } else if (c.numeric && name == "value" && number) {
                value = *number;
            } else if (name == "currentIndex" && number) {
                index = static_cast<int>(*number);
            } else {
                // Anything without a field of its own is kept under its name for the property
                // getters. This includes a known name that does not fit the control, such as
                // "value" on a control that is not numeric.
                c.properties[name] = *v;
            }
        }
        // Settled after the loop, since "checked" may be read before "checkable".
        if (!c.checkable) c.checked = false;
        if (c.numeric) {
            // std::clamp requires the lower bound not to exceed the upper one, so a reversed range
            // shrinks to its minimum.
            if (c.maximum < c.minimum) c.maximum = c.minimum;
            // Without a value the field starts at its minimum: a range of 5 to 20 and no value
            // gives 5.
            c.value = std::clamp(value.value_or(c.minimum), c.minimum, c.maximum);
            if (!c.integral) c.value = roundTo(c.value, c.decimals);
        }
        if (isListClass(cls)) {
            // A list with entries starts at the first one unless the description names an index.
            // An index of -1 means no current entry, and one beyond the entries gives -1 as well:
            // with 3 entries, 2 is kept and 3 becomes -1.
            c.currentIndex = c.items.empty() ? -1 : 0;
            if (index) c.currentIndex = *index >= -1 && *index < static_cast<int>(c.items.size()) ? *index : -1;
        }
        if (c.checkable) {
            // A named button group takes precedence over the automatic exclusivity by parent.
            if (!buttonGroup.empty()) {
                const auto g = groups.find(buttonGroup);
                // A group declared as not exclusive leaves the key empty, so its members switch
                // independently. A name without a declaration counts as exclusive. The prefixes
                // "group:" and "parent:" keep a button group and a parent widget of the same name
                // apart.
                if (g == groups.end() || g->second) c.group = "group:" + buttonGroup;
            } else if (autoExclusive) {
                c.group = "parent:" + parent;
            }
        }
        // The name is copied because the control is moved into the list below while the recursion
        // still needs it. The view cls points into the same control, so it must not be read after
        // the move either.
        const std::string name = c.name;
        // The first control with a name wins. Unnamed widgets and later duplicates are not stored,
        // but the widgets inside them are still visited.
        if (!name.empty() && !ui.byName.count(name)) {
            ui.byName[name] = ui.controls.size();
            ui.controls.push_back(std::move(c));
        }
        walkWidgets(child, name, ui, groups);
    }
}

// Within an exclusive group the last control found checked keeps it.
void settleGroups(UiDescription& ui) {
    // Works in two passes. The first overwrites the entry of a group with each checked member, so
    // the last one stays: with members 3 and 7 checked, 7 is recorded. The second unchecks 3. A
    // group with nothing checked stays that way.
    std::map<std::string, std::size_t> checkedOne;
    for (std::size_t i = 0; i < ui.controls.size(); ++i) {
        const UiControl& c = ui.controls[i];
        if (!c.group.empty() && c.checked) checkedOne[c.group] = i;
    }
    for (std::size_t i = 0; i < ui.controls.size(); ++i) {
        UiControl& c = ui.controls[i];
        if (!c.group.empty() && c.checked) c.checked = checkedOne[c.group] == i;
    }
}

// Returns the other members, without the control itself, and nothing for a control outside any
// group. The pointers lead into ui.controls and hold only as long as that vector is not changed.
std::vector<UiControl*> groupPeers(UiDescription& ui, const UiControl& c) {
    std::vector<UiControl*> peers;
    if (c.group.empty()) return peers;
    for (UiControl& other : ui.controls) {
        if (&other != &c && other.group == c.group) peers.push_back(&other);
    }
    return peers;
}

}  // namespace

// The pointer belongs to the description and dies with it, so it must not be kept across a new
// load. An unknown name gives null.
UiControl* UiDescription::find(std::string_view name) {
    const auto it = byName.find(name);
    return it == byName.end() ? nullptr : &controls[it->second];
}

const UiControl* UiDescription::find(std::string_view name) const {
    const auto it = byName.find(name);
    return it == byName.end() ? nullptr : &controls[it->second];
}

// On failure the reason is left in the error argument and no description is returned; on success
// the argument is not touched.
std::optional<UiDescription> parseUiDescription(std::string_view xml, std::string& error) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        error = std::string("not well-formed XML: ") + parsed.description() + " at offset " +
                std::to_string(parsed.offset);
        return std::nullopt;
    }
    const pugi::xml_node root = doc.child("ui");
    if (!root) {
        error = "not a UI description: the root element is not <ui>";
        return std::nullopt;
    }
    // The groups are read before the widgets because walkWidgets needs to know which ones are
    // exclusive. A group that does not say so counts as exclusive.
    std::map<std::string, bool> groups;
    for (const pugi::xml_node g : root.child("buttongroups").children("buttongroup")) {
        bool exclusive = true;
        for (const pugi::xml_node p : g.children("property")) {
            if (std::string_view(p.attribute("name").value()) != "exclusive") continue;
            if (auto v = propertyValue(p); v && asDouble(*v)) exclusive = *asDouble(*v) != 0;
        }
        groups[g.attribute("name").value()] = exclusive;
    }
    UiDescription ui;
    walkWidgets(root, "", ui, groups);
    // Only named widgets are stored, so a description whose widgets all lack names ends here too.
    if (ui.controls.empty()) {
        error = "the UI description holds no widget";
        return std::nullopt;
    }
    // Needs the complete list, since members of a group may be spread over the description.
    settleGroups(ui);
    return ui;
}

// Returns an empty string when the description fits, otherwise words about the first need that is
// not met. The controls are checked before the pairs.
std::string checkControls(const UiDescription& ui, const DialogRequirements& required) {
    for (const ControlNeed& r : required.controls) {
        const UiControl* c = ui.find(r.name);
        if (!c) return "it lacks the control \"" + r.name + "\"";
        // Stays null while the control fits; otherwise it names the kind that was expected, for
        // the message below.
        const char* unfit = nullptr;
        switch (r.kind) {
            case ControlNeed::Any: break;
            case ControlNeed::Checkable: unfit = c->checkable ? nullptr : "a check box or radio button"; break;
            case ControlNeed::Button: unfit = isButtonClass(c->widgetClass) ? nullptr : "a button"; break;
            case ControlNeed::List: unfit = isListClass(c->widgetClass) ? nullptr : "a list of choices"; break;
            case ControlNeed::Number: unfit = c->numeric ? nullptr : "a numeric field"; break;
        }
        if (unfit) return "the control \"" + r.name + "\" (" + c->widgetClass + ") is not " + unfit;
    }
    for (const auto& [first, second] : required.exclusivePairs) {
        const UiControl* a = ui.find(first);
        const UiControl* b = ui.find(second);
        // The test for an empty group matters: two controls outside any group have equal, empty
        // keys and would otherwise pass as a pair.
        if (!a || !b || a->group.empty() || a->group != b->group)
            return "\"" + first + "\" and \"" + second + "\" are not one exclusive pair";
    }
    return {};
}

// --- the dialog object -----------------------------------------------------------

DialogObject::DialogObject(std::shared_ptr<DialogEnvironment> environment, HxGUIEventInterface* events)
    : env_(environment ? std::move(environment) : std::make_shared<DialogEnvironment>()), events_(events) {}

// Records the reason both here and in the shared environment, and hands the code back so that a
// caller can refuse in a single return statement.
int DialogObject::refuse(int result, std::string why) {
    lastError_ = std::move(why);
    env_->lastError = lastError_;
    return result;
}

// The new description replaces the old one only after it has parsed and met the environment's
// requirements, so a failure here leaves ui_ as it was.
int DialogObject::loadFromText(std::string_view xml) {
    std::string error;
    auto ui = parseUiDescription(xml, error);
    if (!ui) return refuse(UiMalformed, error);
    if (std::string missing = checkControls(*ui, env_->required); !missing.empty()) return refuse(UiIncomplete, missing);
    ui_ = std::move(ui);
    lastError_.clear();
    return Ok;
}

int DialogObject::loadUserInterface(const char* fileName, const int& /*deviceType*/, const int& /*instanceIndex*/) {
    // Dropped before anything can fail: after a failed load exchangeInterface gives null and exec
    // refuses to run.
    ui_.reset();
    if (!fileName || !*fileName) return refuse(UiMissing, "no UI description file named");
    const std::string name = fileName;
    // Only files inside the plug-in's folder.
    if (name.front() == '/' || name == ".." || name.rfind("../", 0) == 0 || name.find("/../") != std::string::npos ||
        (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0))
        return refuse(UiMissing, "the UI description \"" + name + "\" lies outside the plug-in's folder");
    // Without a folder the name is used as given, relative to the working directory.
    const std::string path = env_->uiFolder.empty() ? name : env_->uiFolder + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(UiMissing, "cannot read the UI description " + path);
    std::ostringstream text;
    text << in.rdbuf();
    const int rc = loadFromText(text.str());
    // Refuses a second time to put the path in front of the reason that loadFromText recorded.
    if (rc != Ok) return refuse(rc, path + ": " + lastError_);
    return Ok;
}

// Null until a description is loaded. The interface is this object itself, so it must not be used
// after the dialog object is gone.
HxGUIExchangeInterface* DialogObject::exchangeInterface() {
    return ui_ ? static_cast<HxGUIExchangeInterface*>(this) : nullptr;
}

// The handler gets this object and may change controls before it returns. Without an event
// receiver the event is dropped.
void DialogObject::deliver(const std::string& event) {
    if (events_) events_->uiEvent(this, event.c_str());
}

// Runs the dialog on the caller's thread until finish has been called. The result is Ok whichever
// button ended it; pressedOK tells them apart, and it is cleared first so that every refusal
// reports false.
int DialogObject::exec(bool& pressedOK) {
    pressedOK = false;
    if (!ui_) return refuse(NotLoaded, "the dialog has no UI description loaded");
    DialogRunner* runner = env_->runner;
    if (!runner) return refuse(NoRunner, "nobody is there to use the dialog");
    if (running_) return refuse(NotLoaded, "the dialog is already running");
    running_ = true;
    // Must come before started: the runner may already press a button there, and resetting the
    // flags afterwards would lose it. In that case the loop is not entered at all.
    finished_ = accepted_ = false;
    runner->started(*this);
    while (!finished_) {
        // The environment can supply its own wait in place of the real sleep.
        if (env_->wait) {
            env_->wait(env_->timerPeriod);
        } else {
            std::this_thread::sleep_for(env_->timerPeriod);
        }
        ++timerEvents_;
        // The plug-in handles the tick first, so the runner then acts on controls that are up to
        // date.
        deliver("on_timer");
        // Once the dialog has ended during the event, the runner is not called again.
        if (finished_) break;
        runner->afterTimer(*this);
    }
    running_ = false;
    pressedOK = accepted_;
    return Ok;
}

// Gives null for a null name, for an unknown one and while nothing is loaded; the setters turn
// each of these into UnknownControl.
UiControl* DialogObject::find(const char* name) { return ui_ && name ? ui_->find(name) : nullptr; }

// Keeps at most one member of a group checked. It neither tests whether the control is enabled nor
// delivers an event; the user-side methods add both.
int DialogObject::applyChecked(UiControl& c, bool on) {
    if (!c.checkable) return WrongKind;
    std::vector<UiControl*> peers = groupPeers(*ui_, c);
    if (on) {
        // Clearing the others first leaves the chosen control as the only checked one.
        for (UiControl* p : peers) p->checked = false;
    } else if (c.checked && peers.size() == 1) {
        // Takes place only if the control was checked, since unchecking an unchecked one must not
        // switch the pair. In a group of three or more no successor is evident, so none remains
        // checked.
        peers.front()->checked = true;  // one of a pair: the other takes over
    }
    c.checked = on;
    return Ok;
}

int DialogObject::applyValue(UiControl& c, double v) {
    if (!c.numeric) return WrongKind;
    // Infinity and NaN are refused, so a numeric field holds a finite number throughout.
    if (!std::isfinite(v)) return BadValue;
    // Kept exactly: neither clamped to the range nor rounded to the
    // decimals, so that OK gives back what was put in.
    c.value = v;
    return Ok;
}

// Records which controls the user has changed. The rest of the group is included because checking
// one button also changes the others. The plug-in's own setters do not come through here.
void DialogObject::touch(const UiControl& c) {
    touched_.insert(c.name);
    if (c.group.empty()) return;
    for (const UiControl* p : groupPeers(*ui_, c)) touched_.insert(p->name);
}

int DialogObject::applyIndex(UiControl& c, int index) {
    if (!isListClass(c.widgetClass)) return WrongKind;
    // As the toolkit does: an index out of range leaves no current entry.
    c.currentIndex = index >= 0 && index < static_cast<int>(c.items.size()) ? index : -1;
    return Ok;
}

int DialogObject::setText(const char* name, const char* text) {
    UiControl* c = find(name);
    if (!c) return UnknownControl;
    c->text = text ? text : "";
    // On a list the text also selects the entry equal to it. Of several equal entries the last one
    // is chosen, and without a match the current entry stays.
    if (isListClass(c->widgetClass)) {
        for (std::size_t i = 0; i < c->items.size(); ++i) {
            if (c->items[i] == c->text) c->currentIndex = static_cast<int>(i);
        }
    }
    return Ok;
}

int DialogObject::text(const char* name, BasicStringInterface& out) {
    UiControl* c = find(name);
    if (!c) return UnknownControl;
    // Lists and numeric fields answer from their state instead of the stored text: the current
    // entry, empty if there is none, or the formatted value.
    if (isListClass(c->widgetClass)) {
        out.assign(c->currentIndex >= 0 ? c->items[static_cast<std::size_t>(c->currentIndex)].c_str() : "");
    } else if (c->numeric) {
        out.assign(formatValue(*c).c_str());
    } else {
        out.assign(c->text.c_str());
    }
    return Ok;
}

int DialogObject::setEnabled(const char* name, const bool& enabled) {
    UiControl* c = find(name);
    if (!c) return UnknownControl;
    c->enabled = enabled;
    return Ok;
}

// Takes the enclosing widgets into account, while setEnabled changes only the control's own flag.
// A control can therefore report disabled right after being enabled.
bool DialogObject::isEnabled(const char* name) { return name && isEffectivelyEnabled(name); }

int DialogObject::setCurrentIndex(const char* name, const int& index) {
    UiControl* c = find(name);
    return c ? applyIndex(*c, index) : UnknownControl;
}

// -1 stands both for no current entry and for an unknown control.
int DialogObject::currentIndex(const char* name) {
    const UiControl* c = find(name);
    return c ? c->currentIndex : -1;
}

int DialogObject::setChecked(const char* name, const int& checked) {
    UiControl* c = find(name);
    return c ? applyChecked(*c, checked != 0) : UnknownControl;
}

// An unknown control reports 0, the same as an unchecked one.
int DialogObject::isChecked(const char* name) {
    const UiControl* c = find(name);
    return c && c->checked ? 1 : 0;
}

int DialogObject::messageBox(const char* title, const char* message) {
    const std::string t = title ? title : "", m = message ? message : "";
    // Each message is kept here as well, whether the environment shows it or it goes to the error
    // stream. Null pointers become empty strings.
    messages_.emplace_back(t, m);
    if (env_->messages) {
        env_->messages(t, m);
    } else {
        std::cerr << t << ": " << m << '\n';
    }
    return Ok;
}

int DialogObject::setPropertyInt(const char* name, const char* property, const int& value) {
    return setPropertyDouble(name, property, static_cast<double>(value));
}

// A known name reaches the control's real state only if the control is of the fitting kind;
// otherwise the value is stored as a plain property under that name.
int DialogObject::setPropertyDouble(const char* name, const char* property, const double& value) {
    UiControl* c = find(name);
    if (!c) return UnknownControl;
    if (!property) return BadValue;
    const std::string_view p = property;
    if (p == "value" && c->numeric) return applyValue(*c, value);
    if (p == "currentIndex" && isListClass(c->widgetClass)) return applyIndex(*c, static_cast<int>(value));
    if (p == "checked" && c->checkable) return applyChecked(*c, value != 0);
    if (p == "enabled") {
        c->enabled = value != 0;
        return Ok;
    }
    // Whole numbers are stored as integers so that propertyString gives "3" and not "3.000000".
    if (std::floor(value) == value && std::fabs(value) < 9e18) {
        c->properties[std::string(p)] = static_cast<long long>(value);
    } else {
        c->properties[std::string(p)] = value;
    }
    return Ok;
}

// The output argument is written only when the result is Ok.
int DialogObject::propertyDouble(const char* name, const char* property, double& value) {
    const UiControl* c = find(name);
    if (!c) return UnknownControl;
    if (!property) return BadValue;
    const std::string_view p = property;
    if (c->numeric && p == "value") {
        value = c->value;
    } else if (c->numeric && p == "minimum") {
        value = c->minimum;
    } else if (c->numeric && p == "maximum") {
        value = c->maximum;
    } else if (p == "currentIndex" && isListClass(c->widgetClass)) {
        value = c->currentIndex;
    } else if (p == "checked" && c->checkable) {
        value = c->checked;
    } else if (p == "enabled") {
        value = c->enabled;
    } else {
        const auto it = c->properties.find(std::string(p));
        // A property that is absent and one that holds text both end in WrongKind.
        const auto d = it == c->properties.end() ? std::nullopt : asDouble(it->second);
        if (!d) return WrongKind;
        value = *d;
    }
    return Ok;
}

int DialogObject::propertyInt(const char* name, const char* property, int& value) {
    double d = 0;
    const int rc = propertyDouble(name, property, d);
    if (rc != Ok) return rc;
    // The negated comparison also refuses NaN. It has to come before the conversion, which rounds
    // to the nearest integer: 2.5 gives 3.
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())) return BadValue;
    value = static_cast<int>(std::lround(d));
    return Ok;
}

int DialogObject::setPropertyString(const char* name, const char* property, const char* value) {
    UiControl* c = find(name);
    if (!c) return UnknownControl;
    if (!property) return BadValue;
    // The text goes through setText so that a list also moves to the matching entry.
    if (std::string_view(property) == "text") return setText(name, value);
    c->properties[property] = std::string(value ? value : "");
    return Ok;
}

int DialogObject::propertyString(const char* name, const char* property, BasicStringInterface& out) {
    UiControl* c = find(name);
    if (!c) return UnknownControl;
    if (!property) return BadValue;
    if (std::string_view(property) == "text") return text(name, out);
    const auto it = c->properties.find(property);
    if (it == c->properties.end()) return WrongKind;
    if (const auto* s = std::get_if<std::string>(&it->second)) {
        out.assign(s->c_str());
    } else if (const auto* i = std::get_if<long long>(&it->second)) {
        out.assign(std::to_string(*i).c_str());
    } else {
        // Gives six decimals, so 0.5 reads "0.500000".
        out.assign(std::to_string(std::get<double>(it->second)).c_str());
    }
    return Ok;
}

// --- the user's side -------------------------------------------------------------

const UiControl* DialogObject::control(std::string_view name) const { return ui_ ? ui_->find(name) : nullptr; }

// Climbs from the control to its outermost named parent, and one disabled step on the way is
// enough for false. An empty parent marks the top. The depth limit bounds the climb, and reaching
// it also gives false.
bool DialogObject::isEffectivelyEnabled(std::string_view name) const {
    const UiControl* c = control(name);
    for (int depth = 0; c && depth < 256; ++depth) {
        if (!c->enabled) return false;
        if (c->parent.empty()) return true;
        c = ui_->find(c->parent);
    }
    return false;  // unknown control
}

// Acts as a user would: a control that is disabled, itself or through a parent, is refused, and a
// change is followed by the clicked event.
int DialogObject::userSetChecked(std::string_view name, bool checked) {
    UiControl* c = ui_ ? ui_->find(name) : nullptr;
    const std::string n(name);
    if (!c) return refuse(UnknownControl, "the dialog has no control \"" + n + "\"");
    if (!c->checkable) return refuse(WrongKind, "\"" + n + "\" cannot be checked or unchecked");
    if (!isEffectivelyEnabled(name)) return refuse(Disabled, "\"" + n + "\" is disabled in the dialog");
    // Nothing changes, so nothing is marked as touched and no event is sent.
    if (c->checked == checked) return Ok;
    if (!checked && !c->group.empty()) {
        // A radio button is unchecked by choosing another of its group.
        const std::vector<UiControl*> peers = groupPeers(*ui_, *c);
        if (peers.size() != 1)
            return refuse(BadValue, "\"" + n + "\" is unchecked by checking another button of its group");
        // Of two radio buttons A and B, unchecking A becomes checking B. The event is then
        // "on_B_clicked", and a disabled B refuses the change. The call goes no deeper, because
        // checking skips this branch.
        return userSetChecked(peers.front()->name, true);
    }
    // State and touched marks are set before the event, so the handler already sees the new
    // choice.
    applyChecked(*c, checked);
    touch(*c);
    deliver("on_" + n + "_clicked");
    return Ok;
}

int DialogObject::userSetValue(std::string_view name, double value) {
    UiControl* c = ui_ ? ui_->find(name) : nullptr;
    const std::string n(name);
    if (!c) return refuse(UnknownControl, "the dialog has no control \"" + n + "\"");
    if (!c->numeric) return refuse(WrongKind, "\"" + n + "\" does not hold a number");
    if (!isEffectivelyEnabled(name)) return refuse(Disabled, "\"" + n + "\" is disabled in the dialog");
    // Written as a negation so that NaN is refused as well. An integral field also refuses
    // fractions such as 2.5.
    if (!(value >= c->minimum && value <= c->maximum) || (c->integral && std::floor(value) != value)) {
        // A copy lends its decimals to format both limits, which leaves the control's own value
        // alone.
        UiControl range = *c;
        range.value = range.minimum;
        const std::string low = formatValue(range);
        range.value = range.maximum;
        return refuse(BadValue, "\"" + n + "\" takes " + (c->integral ? "whole numbers" : "numbers") + " from " +
                                    low + " to " + formatValue(range));
    }
    // Reached only with an accepted value. Unlike a click, a new value sends no event.
    touch(*c);
    // A user's entry takes the field's decimals, as a spin box does.
    c->value = c->integral ? value : roundTo(value, c->decimals);
    return Ok;
}

int DialogObject::userSetCurrentIndex(std::string_view name, int index) {
    UiControl* c = ui_ ? ui_->find(name) : nullptr;
    const std::string n(name);
    if (!c) return refuse(UnknownControl, "the dialog has no control \"" + n + "\"");
    if (!isListClass(c->widgetClass)) return refuse(WrongKind, "\"" + n + "\" is not a list of choices");
    if (!isEffectivelyEnabled(name)) return refuse(Disabled, "\"" + n + "\" is disabled in the dialog");
    // Stricter than the plug-in's side, where an index out of range clears the current entry: the
    // user can only pick an entry that exists. An empty list refuses every index.
    if (index < 0 || index >= static_cast<int>(c->items.size()))
        return refuse(BadValue, "\"" + n + "\" has entries 0 to " + std::to_string(c->items.size()) + " - 1");
    touch(*c);
    return applyIndex(*c, index);
}

int DialogObject::userClick(std::string_view name) {
    UiControl* c = ui_ ? ui_->find(name) : nullptr;
    const std::string n(name);
    if (!c) return refuse(UnknownControl, "the dialog has no control \"" + n + "\"");
    if (!isEffectivelyEnabled(name)) return refuse(Disabled, "\"" + n + "\" is disabled in the dialog");
    // A control outside any group toggles, while a member of a group always ends up checked.
    // Clicking a radio button that is already checked still sends its event, unlike
    // userSetChecked.
    if (c->checkable) applyChecked(*c, c->group.empty() ? !c->checked : true);
    touch(*c);
    deliver("on_" + n + "_clicked");
    // The handler has run by now, so the plug-in sees the click on the accept button before the
    // dialog ends.
    if (n == env_->acceptButton) finish(true);
    if (n == env_->rejectButton) finish(false);
    return Ok;
}

// Only sets the flags; exec notices them when control returns to its loop, and passes accepted_ on
// as pressedOK.
void DialogObject::finish(bool accepted) {
    finished_ = true;
    accepted_ = accepted;
}

}  // namespace rotunda::host
