// command_table.cpp - domectl's options and commands, and everything made
// from them: the parsers, the help texts and the README's tables.
#include "domectl/command_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "dome/event_log.h"
#include "dome/observatory_settings.h"
#include "domectl/commands.h"
#include "domectl/port_finder.h"
#include "host/dialog_object.h"
#include "plugin/driver_profile.h"

namespace rotunda::domectl {

using dome::observatoryKeysText;

using host::UiControl;
using host::UiDescription;
using host::parseUiDescription;

using cli::NumberRule;

namespace {

constexpr const char* kProgram = "domectl";
constexpr const char* kDialogFile = profile::UiFileName;
constexpr const char* kDebounceList = profile::CtlDebounceList;

// The list the driver's dialog offers (20 ms and then every 10 ms up to
// 250 ms), for checks made while the description cannot be read; the
// dialog itself then refuses to run and says why.
std::vector<int> driversDebounceTimes() {
    // The upper bound is part of the list: 20, 30 and so on up to 250 makes 24 entries.
    std::vector<int> v;
    for (int ms = 20; ms <= 250; ms += 10) v.push_back(ms);
    return v;
}

// Keeps trailing zeros, so a limit shows the precision of its control: 10 with two decimals
// becomes "10.00".
std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The range an azimuth argument is checked against. checkArguments words its refusals itself, and
// the help of goto and sync names the limits too, so a change of range here has to be made in
// those texts as well.
NumberRule azimuthRule() {
    NumberRule r;
    r.kind = NumberRule::Between;
    r.minimum = 0;
    r.maximum = 360;
    r.upTo = true;
    r.unit = "degrees";
    return r;
}

}  // namespace

// --- options -------------------------------------------------------------------------

const std::vector<OptionEntry>& globalOptions() {
    // Built at the first call and constant from then on. That matters beyond speed: findOption and
    // programHelp keep pointers to the entries, and these stay valid because the vector is never
    // changed or rebuilt.
    static const std::vector<OptionEntry> options = [] {
        using G = OptionEntry;
        std::vector<OptionEntry> v;
        // The order of these calls is the order of the help and of the README table. It also
        // decides which complaint comes first when several combinations are wrong, since
        // checkCombinations walks the entries from the top.
        auto add = [&v](OptionEntry o) { v.push_back(std::move(o)); };
        add({"--plugin", "PATH",
             "the plug-in to load (default: librotundaII.so beside domectl, or, for an installed one, in "
             "../lib/<multiarch>/rotunda/ from its folder)"});
        add({"--settings", "FILE",
             "the settings file (default: $XDG_CONFIG_HOME/rotunda/settings.ini, else ~/.config/rotunda/settings.ini)"});
        add({"--port", "DEVICE",
             "the serial port (e.g. /dev/rotunda, the example udev rule's name for the controller's adapter); set "
             "through the driver before the command runs, and so stored for the next runs, as a port "
             "chooser would, by every command that loads the plug-in (configure too). The commands that need no "
             "plug-in (settings, set, help) and those that go through a server refuse it. A path that does not "
             "exist, is no terminal device or cannot be opened is refused before anything is stored, and the stored "
             "port stays"});
        OptionEntry server{"--server", "URL",
                           "send the commands that go through a server (status, goto, park, unpark, home, open, close, "
                           "abort, sync, follow) to the domectl serve at URL (http://HOST:PORT) instead of linking; "
                           "without it they go through the server that serves these settings, when one runs"};
        // Naming the conflict on one of the two options is enough, as checkCombinations looks at
        // each given option in turn. With both given the user reads "--server and --sim do not go
        // together: the server drives its own controller".
        server.excludes = "--sim";
        server.why = "the server drives its own controller";
        add(server);
        add({"--json", "", "one JSON object per result on standard output, failures and usage errors included"});
        add({"--no-wait", "", "return as soon as a motion has started"});
        add({"--timeout", "SECONDS", "give up waiting for a motion (or a calibration) after that long and abort it",
             NumberRule::positive("seconds")});
        add({"--trace", "",
             "every frame on the serial line in hex on standard error, with the time and its direction, and the "
             "driver's log lines"});
        add({"--version", "", "print the version and exit"});
        add({"--help", "", "print this help (`domectl COMMAND --help`: a command's arguments) and exit"});
        OptionEntry sim{"--sim", "",
                       "drive a simulated controller that domectl runs itself instead of a real one (its settings in "
                       "settings-sim.ini beside the usual file unless --settings is given)"};
        // The group moves the option to the simulator part of programHelp and to the other README
        // table; it has no effect on parsing.
        sim.group = G::Simulator;
        // An entry has room for one excluded option. The conflict with --server is therefore
        // declared on --server, and this field is free for --port.
        sim.excludes = "--port";
        sim.why = "the simulator's port is used for this run only, and --port stores a port";
        add(sim);
        // Adds an option that makes sense for the simulator alone. The needs field gives the check
        // without further code: "--sim-speed 40" without --sim ends in "--sim-speed needs --sim".
        // An option with a number rule has its value checked in takeOption; one with nullopt is
        // stored as the text given.
        auto knob = [&add](std::string name, std::string value, std::string help, std::optional<NumberRule> rule,
                           bool repeatable = false) {
            OptionEntry o{std::move(name), std::move(value), std::move(help), std::move(rule)};
            o.group = G::Simulator;
            o.needs = "--sim";
            o.repeatable = repeatable;
            add(o);
        };
        knob("--sim-speed", "DEG_PER_S", "rotation speed (default 30; the demo 40)",
             NumberRule::positive("degrees per second"));
        knob("--sim-shutter", "SECONDS",
             "travel time of one shutter leaf; a full opening moves both leaves one after the other (default 3)",
             NumberRule::nonNegative("seconds"));
        knob("--sim-ticks", "N", "the true encoder count of one revolution, which `calibrate` measures (default 1000)",
             NumberRule::wholeBetween(1, 65535));
        knob("--sim-firmware", "N",
             "the firmware byte of the init reply; below 4 the controller has no debounce or parked-charging "
             "command (default 5)",
             NumberRule::wholeBetween(0, 255));
        knob("--sim-no-pacing", "", "send bytes at once instead of at the wire speed of 19200 baud", std::nullopt);
        // There is no number rule because the value is a small expression, which passes through
        // the parser unread. The first equals sign ends the option's name, so
        // "--sim-fault=noise=0.1" gives the value "noise=0.1". Being repeatable, it is read back
        // with texts(), as text() would give the last one alone.
        knob("--sim-fault", "KIND=RATE",
             "inject a fault into each reply with probability RATE (0 to 1); also `KIND=next:N` (the next N "
             "replies), `KIND=after:K` and `KIND=after:K:N` (the N replies after K requests), or `rotunda-sim`'s "
             "`KIND:rate=P` forms. Repeatable. KIND: `noise`, `checksum`, `command`, `length`, `short`, `silence`, "
             "`late`, `home-error`, `hangup`",
             std::nullopt, true);
        knob("--sim-seed", "N", "seed of the fault decisions, so a run repeats exactly (default 1)",
             NumberRule::wholeBetween(0, 4294967295.0));
        knob("--sim-hangup-ms", "MS", "how long a `hangup` keeps the port away (default 1000)",
             NumberRule::wholeBetween(0, 4294967295.0, "milliseconds"));
        knob("--sim-log", "FILE", "every frame in hex, with its direction and time", std::nullopt);
        knob("--sim-adapter-latency-ms", "MS",
             "hold reply bytes as a USB-serial adapter's latency timer does (default 0: no adapter; 16 is an "
             "adapter's usual default, 1 low latency)",
             NumberRule::wholeBetween(0, 255, "milliseconds"));
        return v;
    }();
    return options;
}

// For an option given several times the last value counts. A flag that was given yields an empty
// text, not nullopt, because takeOption adds it with no value; has() is the clearer question for
// flags.
std::optional<std::string> GivenOptions::text(const std::string& name) const {
    const auto it = given_.find(name);
    if (it == given_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// An option that was not given yields an empty list, so a caller can loop over the result without
// asking has() first, as parseCommandLine does when it merges the options.
std::vector<std::string> GivenOptions::texts(const std::string& name) const {
    const auto it = given_.find(name);
    return it == given_.end() ? std::vector<std::string>{} : it->second;
}

// The values are kept as text and parsed again here. For an option with a number rule takeOption
// has already refused what does not read as a number in range, so nullopt then means that the
// option was not given.
std::optional<double> GivenOptions::number(const std::string& name) const {
    const auto t = text(name);
    if (!t) return std::nullopt;
    return cli::parsePlainDecimal(*t);
}

// --- the settings dialog's facts ---------------------------------------------------

namespace {

// The readable names of the dialog's controls, as configure takes them.
const std::pair<const char*, const char*> kControlAliases[] = {
    {profile::CtlTicksPerRev, "ticks-per-rev"},
    {profile::CtlHomePosition, "home-position"},
    {profile::CtlParkPosition, "park-position"},
    {profile::CtlHasShutterCtrl, "shutter-control"},
    {profile::CtlUpperOnly, "upper-shutter-only"},
    {profile::CtlRollOffRoof, "roll-off-roof"},
    {profile::CtlAnyAz, "shutter-at-any-azimuth"},
    {profile::CtlParkOnly, "shutter-at-park-only"},
    {profile::CtlParkedCharging, "parked-charging"},
    {profile::CtlDebounceList, "debounce-list"},
};

std::string lowered(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes beyond ASCII.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The edit distance of two names, letters compared without their case.
std::size_t distance(const std::string& a, const std::string& b) {
    // Levenshtein distance with a single row instead of a table. After round i, row[j] is the
    // number of edits that turn the first i letters of x into the first j letters of y. "prk"
    // against "park" gives 1, for the one letter to insert.
    const std::string x = lowered(a), y = lowered(b);
    std::vector<std::size_t> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= x.size(); ++i) {
        // Keeps the previous round's value to the upper left, which the next assignments
        // overwrite. Without it a substitution would be counted from the new row.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            // The three candidates are dropping a letter of x, inserting a letter of y, and
            // replacing one by the other, which costs nothing when the two letters are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

}  // namespace

// Gives an empty text for a control without an alias. Callers take that as "show the plain name",
// and resolveControlName must not match it, hence its test for an empty alias.
std::string controlAlias(const std::string& control) {
    for (const auto& [name, alias] : kControlAliases) {
        if (control == name) return alias;
    }
    return {};
}

// Turns a name or alias into the control's real name. The match is exact, case included. A near
// miss is offered in the error text but not taken, so a typing error cannot change another
// control. On failure the result is empty and error holds the whole message.
std::string resolveControlName(const DialogFacts& facts, const std::string& given, std::string& error) {
    for (const DialogControlFact& c : facts.controls) {
        if (given == c.name || (!c.alias.empty() && given == c.alias)) return c.name;
    }
    // Reached when nothing matched. One pass collects the list of valid names for the message and
    // finds the closest candidate, measuring the real name and the alias of each control
    // separately.
    const DialogControlFact* nearest = nullptr;
    std::size_t best = 0;
    std::string names;
    for (const DialogControlFact& c : facts.controls) {
        names += (names.empty() ? "" : ", ") + (c.alias.empty() ? c.name : c.alias + " (" + c.name + ")");
        for (const std::string& n : {c.name, c.alias}) {
            if (n.empty()) continue;
            const std::size_t d = distance(given, n);
            // The strict comparison keeps the earlier control when two are equally close, so the
            // suggestion follows the order of the dialog file.
            if (!nearest || d < best) {
                nearest = &c;
                best = d;
            }
        }
    }
    error = "the dialog has no control \"" + given + "\"";
    // The suggestion is made only when it is plausible: up to 2 edits for short names, and up to a
    // third of the length for longer ones. "home-positon" has 12 letters, so up to 4 edits would
    // do, and its distance of 1 to "home-position" passes.
    if (nearest && best <= std::max<std::size_t>(2, given.size() / 3))
        error += "; did you mean " + (nearest->alias.empty() ? nearest->name : nearest->alias + " (" + nearest->name + ")") + "?";
    error += " The controls are: " + names;
    return {};
}

// Looks for the dialog file in the plug-in's own folder. "/opt/x.so" gives "/opt/" and the file
// name, and a bare "x.so" gives "./" and the file name. For a plug-in directly in the root the
// folder is empty and becomes "/", so the result starts with two slashes, which Linux reads as the
// root.
std::string dialogFileBeside(const std::string& pluginPath) {
    const auto slash = pluginPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : pluginPath.substr(0, slash);
    return (folder.empty() ? std::string("/") : folder) + "/" + kDialogFile;
}

// Shortens an evenly spaced list: 20, 30, 40 becomes "20 to 40 ms in steps of 10". Two entries are
// written out, "20, 30 ms", since any two numbers are evenly spaced. The text goes into refusals
// and into the help of debounce.
std::string describeDebounceTimes(const std::vector<int>& t) {
    if (t.empty()) return "none";
    bool even = t.size() >= 3;
    // Starts at the third entry, because the first step is the measure for the others, and stops
    // at the first step that differs.
    for (std::size_t i = 2; even && i < t.size(); ++i) even = t[i] - t[i - 1] == t[1] - t[0];
    // Lists that fall or repeat one value are spaced evenly too, but do not fit the wording "in
    // steps of", so they are written out. Testing even first also guards t[1], which a list of one
    // entry does not have.
    if (even && t[1] > t[0])
        return std::to_string(t.front()) + " to " + std::to_string(t.back()) + " ms in steps of " +
               std::to_string(t[1] - t[0]);
    std::string s;
    for (std::size_t i = 0; i < t.size(); ++i) s += (i ? ", " : "") + std::to_string(t[i]);
    return s + " ms";
}

// Reads one entry of the debounce list strictly: a whole number, one space, "ms". "20 ms" gives
// 20, while "20ms" and an entry with two spaces give nullopt. The upper limit of 100000 keeps the
// later cast within the range of an int.
std::optional<int> debounceEntryMilliseconds(const std::string& item) {
    const auto space = item.find(' ');
    if (space == std::string::npos || item.substr(space + 1) != "ms") return std::nullopt;
    const auto ms = cli::parseWholeNumber(item.substr(0, space));
    if (!ms || *ms <= 0 || *ms > 100000) return std::nullopt;
    return static_cast<int>(*ms);
}

namespace {

// The entries of the debounce list ("20 ms", ...) as milliseconds; false
// when an entry does not read as one.
bool debounceEntries(const UiControl& list, std::vector<int>& out) {
    // All or nothing: one entry that cannot be read empties the result, so that a caller does not
    // offer half of the dialog's list. A list without entries counts as a failure too.
    out.clear();
    for (const std::string& item : list.items) {
        const auto ms = debounceEntryMilliseconds(item);
        if (!ms) {
            out.clear();
            return false;
        }
        out.push_back(*ms);
    }
    return !out.empty();
}

// Describes in words the values a control accepts, for the help of configure and the README. The
// order of the tests matters: a checkable control in a group is a choice among several, and has to
// be caught before the plain check box. A control of no known kind gives an empty text.
std::string controlTakes(const UiDescription& ui, const UiControl& c) {
    if (c.checkable && !c.group.empty()) {
        std::vector<std::string> peers;
        for (const UiControl& o : ui.controls) {
            // The group ties the buttons together, wherever they stand in the file. The control
            // itself is left out, so that the text names just those it competes with.
            if (o.group == c.group && o.name != c.name) peers.push_back(o.name);
        }
        std::string others;
        for (std::size_t i = 0; i < peers.size(); ++i) others += (i ? ", " : "") + peers[i];
        return "1 or 0; one of a group with " + others;
    }
    if (c.checkable) return "1 or 0";
    if (c.numeric && c.integral) {
        return "a whole number from " + cli::plainNumber(c.minimum) + " to " + cli::plainNumber(c.maximum);
    }
    if (c.numeric) return "a number from " + fixed(c.minimum, c.decimals) + " to " + fixed(c.maximum, c.decimals);
    if (!c.items.empty()) {
        // Places count from 0, so the last one is the size less one. The test above for an empty
        // list keeps this subtraction from wrapping round.
        const std::string last = std::to_string(c.items.size() - 1);
        // Up to four entries are spelled out. A longer list shows its ends alone: 24 debounce
        // times read "an entry from '20 ms' to '250 ms'", with places from 0 to 23.
        if (c.items.size() <= 4) {
            std::string entries;
            for (std::size_t i = 0; i < c.items.size(); ++i) entries += (i ? ", " : "") + ("'" + c.items[i] + "'");
            return "an entry: " + entries + " (its text, or its place from 0 to " + last + ")";
        }
        return "an entry from '" + c.items.front() + "' to '" + c.items.back() + "' (its text, or its place from 0 to " +
               last + ")";
    }
    return {};
}

}  // namespace

// Collects what the parser and the help texts need to know about the dialog. A file that cannot be
// read or parsed is no hard failure: the facts come back with problem set and no controls, and it
// is for the caller to look at problem before trusting an empty list.
DialogFacts readDialogFacts(const std::string& uiFile) {
    DialogFacts f;
    f.file = uiFile;
    // Set before anything can fail, so that each early return below still leaves a list to check
    // debounce against.
    f.debounceTimes = driversDebounceTimes();
    std::ifstream in(uiFile, std::ios::binary);
    if (!in) {
        f.problem = uiFile + " cannot be read";
        return f;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    const auto ui = parseUiDescription(text.str(), error);
    if (!ui) {
        f.problem = uiFile + ": " + error;
        return f;
    }
    // Labels name the control they stand beside through their buddy.
    std::map<std::string, std::string> labels;
    // A separate pass over all controls, as a label may stand after the control it belongs to. The
    // map goes from the control's name to the label's text.
    for (const UiControl& c : ui->controls) {
        const auto buddy = c.properties.find("buddy");
        // A property can hold other types than text; asking first keeps std::get from throwing on
        // a dialog file with an unexpected property.
        if (c.widgetClass == "QLabel" && buddy != c.properties.end() &&
            std::holds_alternative<std::string>(buddy->second))
            labels[std::get<std::string>(buddy->second)] = c.text;
    }
    // Finds the heading under which a control is listed by climbing from parent to parent. The
    // nearest group box with a title wins, one without a title is passed over, and at the
    // outermost widget the window title is the last resort. With none of these the section is
    // empty.
    const auto sectionOf = [&](const UiControl& c) {
        for (const UiControl* p = ui->find(c.parent); p; p = ui->find(p->parent)) {
            if (p->widgetClass == "QGroupBox") {
                const auto title = p->properties.find("title");
                if (title != p->properties.end() && std::holds_alternative<std::string>(title->second))
                    return std::get<std::string>(title->second);
            }
            if (p->parent.empty()) {
                const auto title = p->properties.find("windowTitle");
                if (title != p->properties.end() && std::holds_alternative<std::string>(title->second))
                    return std::get<std::string>(title->second);
            }
        }
        return std::string{};
    };
    for (const UiControl& c : ui->controls) {
        // Keeps the controls that carry a value: check boxes and radio buttons, number fields,
        // lists. Labels, containers and push buttons that cannot be checked fall out here, so
        // configure's list does not offer them.
        if (!c.checkable && !c.numeric && c.items.empty()) continue;
        DialogControlFact fact;
        fact.name = c.name;
        fact.alias = controlAlias(c.name);
        const auto label = labels.find(c.name);
        // A number field or a list has its caption in a label beside it, while a check box carries
        // its own text; the label is preferred where there is one.
        fact.label = label != labels.end() ? label->second : c.text;
        fact.section = sectionOf(c);
        fact.takes = controlTakes(*ui, c);
        f.controls.push_back(std::move(fact));
    }
    // The dialog's own list replaces the built-in one only when each entry could be read.
    // debounceFromFile records which of the two is in use, so that commandHelp can name the
    // source.
    if (const UiControl* list = ui->find(kDebounceList)) {
        std::vector<int> times;
        if (debounceEntries(*list, times)) {
            f.debounceTimes = times;
            f.debounceFromFile = true;
        }
    }
    return f;
}

// The file is read at the first question and kept, so parsing goto or park opens no dialog file. A
// copy of the context made after that shares the facts. The reference stays good as long as a
// context that holds them exists.
const DialogFacts& CommandContext::dialog() const {
    if (!facts_) facts_ = std::make_shared<DialogFacts>(readDialogFacts(uiFile_));
    return *facts_;
}

// --- commands -----------------------------------------------------------------------

namespace {

// One definition for follow and serve, so that both describe the levels alike. The words
// themselves are checked in checkArguments, where a new level has to be added too.
OptionEntry logLevelOption() {
    return OptionEntry{"--log-level", "LEVEL",
                       "the least level of the lines on standard error: debug (every client's read too), info "
                       "(default: the commands and the news), warning or error"};
}

// Builds the table that parsing, help and README all draw on. The order here is the order shown to
// the user. Each entry says what arguments it takes through args, and checkArguments makes sure of
// them before a handler is run, which is why the handlers below use their arguments without
// checks.
std::vector<CommandEntry> makeCommands() {
    using C = CommandEntry;
    std::vector<CommandEntry> v;
    auto add = [&v](C c) { v.push_back(std::move(c)); };
    // For commands that need no more than a name, texts and a handler; the other members keep
    // CommandEntry's defaults. Commands with arguments or options of their own fill in an entry by
    // hand.
    auto plain = [&add](std::string name, std::string summary, std::string details, CommandHandler h) {
        C c;
        c.name = std::move(name);
        c.summary = std::move(summary);
        c.details = std::move(details);
        c.handler = h;
        add(std::move(c));
    };

    plain("info", "plug-in name, identity texts, driver version, firmware version (links to read it)", "",
          [](CommandSession& s, const CommandArgs&) { return s.info(); });
    {
        C c;
        c.name = "status";
        c.arguments = "[--watch]";
        c.summary = "the dome's state: azimuth, whether it moves, the shutter (open, closed, opening, closing, or none), "
                    "parked or not, at home or not, and what serve's safety watch last said";
        c.details =
            "These are states, read from the controller's status (or from the running server's), not the answers "
            "of the completion tests: a dome is parked when it rests at its park position. A state that cannot be "
            "read is an error that says why. --watch redraws the state in place every second until Ctrl-C, which "
            "ends it (exit 0).";
        OptionEntry watch{"--watch", "", "redraw the state in place every second until Ctrl-C"};
        c.options = {watch};
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.status(a.options.has("--watch")); };
        add(c);
    }
    {
        C c;
        c.name = "goto";
        c.arguments = "AZ";
        c.args = C::Azimuth;
        c.summary = "turn the dome to azimuth AZ (degrees, 0 up to 360) and wait until it is there";
        c.details = "AZ is an azimuth in plain decimal degrees, from 0 up to, not including, 360 (e.g. 120 or 45.5).";
        // The dereference relies on checkArguments: it either sets azimuth or leaves an error, so
        // the handler may run only for a parsed command whose error is empty. The same holds for
        // sync.
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.gotoAzimuth(*a.azimuth); };
        add(c);
    }
    plain("park", "park the dome and wait until it is parked (refused, and nothing sent, while no park position is set)", "",
          [](CommandSession& s, const CommandArgs&) { return s.park(); });
    plain("unpark", "unpark the dome", "", [](CommandSession& s, const CommandArgs&) { return s.unpark(); });
    plain("home", "find the home position and wait until the dome is there", "",
          [](CommandSession& s, const CommandArgs&) { return s.home(); });
    plain("open", "open the shutter (or the roll-off roof) and wait until it is open",
          "With no shutter control configured the driver has nothing to do, and open says so.",
          [](CommandSession& s, const CommandArgs&) { return s.open(); });
    plain("close", "close the shutter (or the roll-off roof) and wait until it is closed",
          "With no shutter control configured the driver has nothing to do, and close says so.",
          [](CommandSession& s, const CommandArgs&) { return s.close(); });
    plain("abort", "stop every motion", "", [](CommandSession& s, const CommandArgs&) { return s.abort(); });
    {
        C c;
        c.name = "sync";
        c.arguments = "AZ";
        c.args = C::Azimuth;
        c.summary = "tell the driver the dome stands at AZ";
        c.details =
            "AZ is an azimuth in plain decimal degrees, from 0 up to, not including, 360. A sync lives as long as the "
            "driver: use the shell to keep it across commands.";
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.sync(*a.azimuth); };
        add(c);
    }
    plain("calibrate",
          "run the settings dialog's calibration (two homings and a move), then press OK so the new ticks per "
          "revolution is stored",
          "--timeout bounds the calibration; when it passes, or on Ctrl-C, the calibration is cancelled and the "
          "ticks per revolution from before are kept.",
          [](CommandSession& s, const CommandArgs&) { return s.calibrate(); });
    {
        C c;
        c.name = "debounce";
        c.arguments = "MS";
        c.args = C::DebounceTime;
        c.summary = "choose MS in the settings dialog's debounce list, press its button, then OK";
        c.details =
            "MS is one of the times the dialog's debounce list offers. The controller must be linked and have "
            "firmware 2.4 or later.";
        // milliseconds is meaningful after a parse without error, and is then one of the times the
        // dialog offers.
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.debounce(a.milliseconds); };
        add(c);
    }
    {
        C c;
        // checkArguments and commandHelp tell configure and set apart by these very names, because
        // both take assignments. Renaming either command means changing the comparisons there.
        c.name = "configure";
        c.arguments = "NAME=VALUE...";
        c.args = C::Assignments;
        c.summary =
            "open the settings dialog, set its controls as a user would, press OK (e.g. `configure homePosition=10 "
            "hasShutterCtrl=0`)";
        c.details =
            "NAME is a control of the settings dialog, by its name or its readable name (home-position for "
            "homePosition; the list below gives both). A name the dialog does not have is refused with the nearest "
            "one. The controls are set in any order: a control that another "
            "enables (the shutter options follow hasShutterCtrl) is set once it is enabled. A control still disabled "
            "when all are set is an error that names it and why, and nothing is stored; the controller's controls "
            "need a linked controller (use calibrate and debounce for them). The output lists what the file then "
            "holds.";
        // By now aliases have become control names. Two cases arrive as typed: the names of the
        // dialog's buttons, and all names when the dialog file could not be read.
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.configure(a.assignments); };
        add(c);
    }
    {
        C c;
        c.name = "settings";
        c.summary = "print the stored settings (needs no plug-in), marking the defaults, the unreadable ones and those "
                    "the driver refuses, and where the last good copy is";
        c.withoutDriver = true;
        c.handler = [](CommandSession& s, const CommandArgs&) { return s.showSettings(); };
        add(c);
    }
    {
        C c;
        c.name = "set";
        c.arguments = "SECTION.KEY=VALUE...";
        c.args = C::Assignments;
        c.summary = "store domectl's own settings for slaving, safety and park (e.g. `set "
                    "Slaving.Telescope=scope.local:11111/0 Slaving.Tolerance=1.5`; needs no plug-in)";
        c.details =
            "SECTION is Slaving, Safety or Park (never the driver's section, which configure changes). Every value is "
            "checked first: one that is not taken stores nothing. An empty address (Slaving.Telescope=) removes the "
            "device. The values are stored in one replace of the settings file, keeping the last good copy.";
        c.withoutDriver = true;
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.setObservatory(a.assignments); };
        add(c);
    }
    {
        C c;
        c.name = "port";
        c.arguments = "[DEVICE]";
        c.args = C::OptionalWord;
        c.summary = "print the serial port, or store a new one (only a path that is a terminal device and opens)";
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.port(a.word); };
        add(c);
    }
    {
        C c;
        c.name = "ports";
        c.arguments = "[--probe [--store] [--probe-ms MS]] [--dir FOLDER]";
        c.summary =
            "list this machine's serial ports with their stable names and adapters, marking the stored one and those "
            "in use; --probe asks each free one for the controller";
        c.details =
            "--probe sends the controller's init request (01 02 0A F4, 19200 baud) to every port that is not in use, "
            "and marks the ports that answer as this controller does, with its firmware. Another device on such a "
            "port receives the request too. A port in use is never probed.";
        OptionEntry probe{"--probe", "", "send the controller's init request to each free port"};
        OptionEntry store{"--store", "", "store the one port that answered as this controller (with --probe)"};
        // Checked within the command's own options, so "ports --store" alone is refused with
        // "--store needs --probe". The same goes for --probe-ms below.
        store.needs = "--probe";
        OptionEntry dir{"--dir", "FOLDER", "look at the devices and links in FOLDER instead of this machine's ports"};
        OptionEntry wait{"--probe-ms", "MS", "how long a probe waits for the answer (default 1000)",
                        NumberRule::wholeBetween(10, 60000, "milliseconds")};
        wait.needs = "--probe";
        c.options = {probe, store, dir, wait};
        c.handler = [](CommandSession& s, const CommandArgs& a) {
            PortsRequest r;
            r.probe = a.options.has("--probe");
            r.store = a.options.has("--store");
            r.folder = a.options.text("--dir").value_or("");
            // Without --probe-ms the request keeps its own default. The rule above admits whole
            // numbers from 10 to 60000, so the cast loses nothing.
            if (const auto ms = a.options.number("--probe-ms")) r.waitMs = static_cast<int>(*ms);
            return s.ports(r);
        };
        add(c);
    }
    {
        C c;
        c.name = "demo";
        c.summary =
            "a tour over one link: link, info, goto 120, open, close, sync 90, home, calibrate, park, then a summary "
            "of every step (ok or failed, and its time) and the measured ticks per revolution";
        c.handler = [](CommandSession& s, const CommandArgs&) { return s.demo(); };
        add(c);
    }
    {
        C c;
        c.name = "shell";
        c.summary =
            "an interactive prompt: the same commands, one per line, over one link kept open (`link`, `unlink`, "
            "`help`, `quit`)";
        c.details =
            "On a terminal the line can be edited, and Up and Down go through the history (kept in "
            "$XDG_STATE_HOME/rotunda/domectl-history). Ctrl-C stops a running motion, or gives a fresh prompt. With "
            "input from a pipe or a file the exit code is that of the first command that failed (0 when none did).";
        // No handler is set for this entry, nor for serve and quit: whoever runs a parsed command
        // has to deal with these names before it calls a handler.
        c.where = C::CommandLineOnly;
        add(c);
    }
    {
        C c;
        c.name = "follow";
        c.arguments = "[TELESCOPE | on | off] [--tolerance DEG]";
        c.args = C::OptionalWord;
        c.summary = "the dome follows the telescope (HOST:PORT/N, else Slaving.Telescope) with a live line, until "
                    "Ctrl-C, which stops the dome; through a running server, follow on and follow off start and end "
                    "its following and return";
        c.details =
            "TELESCOPE is an Alpaca telescope, HOST:PORT or HOST:PORT/N (device N, 0 when left out; an IPv6 host in "
            "brackets). It is read every Slaving.PollInterval; the dome turns when the slit is off the telescope by "
            "more than the tolerance, not while the telescope slews, and gives up when the telescope cannot be read "
            "for Slaving.GiveUpAfter. The mount's geometry is the [Slaving] section's (set --help). The live line "
            "shows the telescope's azimuth and altitude, the slit's target, the dome's azimuth and the last move. "
            "Exit codes: 4 interrupted (the dome was stopped), 1 the follow ended on an error (the dome was "
            "stopped), 2 no telescope given or stored. Beside a running server (or with --server) the server "
            "follows the telescope of its own settings: follow on and follow off switch it, and follow alone "
            "switches it on with a live line until Ctrl-C, which switches it off and stops the dome.";
        // The rule is filled in by position, so it depends on the order of NumberRule's members; a
        // change of that order has to be followed here. The range is 0.1 to 45 degrees.
        OptionEntry tolerance{"--tolerance", "DEG",
                              "turn the dome when the slit is off by more than DEG degrees (default "
                              "Slaving.Tolerance, 2)",
                              NumberRule{NumberRule::Between, false, 0.1, 45, false, "degrees"}};
        c.options = {tolerance, logLevelOption()};
        c.where = C::CommandLineOnly;
        c.handler = [](CommandSession& s, const CommandArgs& a) {
            // checkArguments lets four words through, so the last value_or is a fallback that
            // keeps the expression total. The tolerance is handed on as an optional: empty means
            // that the user gave none, which the help promises to fill from Slaving.Tolerance.
            const std::string level = a.options.text("--log-level").value_or("info");
            return s.follow(a.word, a.options.number("--tolerance"),
                            dome::parseLevel(level).value_or(dome::EventLevel::Info));
        };
        add(c);
    }
    {
        C c;
        c.name = "serve";
        c.arguments = "[--listen ADDR:PORT] [--discovery-port N | --no-discovery]";
        c.summary = "serve the dome to Alpaca clients over HTTP until Ctrl-C, with the settings dialog at /setup; "
                    "every client's command is logged on standard error";
        c.details =
            "Each client's command is one line: what it asked, its address and ClientID, how it ended and how "
            "long it took; the dome's news and faults are lines too. While it serves, the other domectl commands "
            "find it through a file beside the settings file and go through it; a second serve on the same "
            "settings refuses, naming the first one's pid.";
        // The address has several forms and no number rule fits, so the parser passes the text on
        // as it was given.
        OptionEntry listen{"--listen", "ADDR:PORT",
                          "ADDR:PORT, ADDR, :PORT or [IPv6]:PORT to listen on (default 127.0.0.1:11111, this machine "
                          "only)"};
        OptionEntry discovery{"--discovery-port", "N", "UDP port of Alpaca discovery (default 32227, 0: any)",
                             NumberRule::wholeBetween(0, 65535)};
        OptionEntry none{"--no-discovery", "", "do not answer discovery probes"};
        // With both options given, the reason below is put after the colon: "--no-discovery and
        // --discovery-port do not go together: --no-discovery answers on no port".
        none.excludes = "--discovery-port";
        none.why = "--no-discovery answers on no port";
        c.options = {listen, discovery, none, logLevelOption(),
                     OptionEntry{"--log-format", "FORM",
                                 "dated (each line with its date and time) or journal (systemd's priority prefix, "
                                 "the time left to the journal); default: journal when standard error is the "
                                 "journal's stream (JOURNAL_STREAM), else dated"}};
        c.where = C::CommandLineOnly;
        add(c);
    }
    {
        C c;
        c.name = "help";
        c.arguments = "[COMMAND]";
        c.args = C::OptionalWord;
        c.summary = "the commands, or what one command takes";
        c.withoutDriver = true;
        c.handler = [](CommandSession& s, const CommandArgs& a) { return s.help(a.word); };
        add(c);
    }
    {
        C c;
        c.name = "link";
        c.summary = "establish the link and keep it";
        // Hides the entry from findCommand on the command line, where unknownCommandMessage then
        // answers that the command works only in the shell instead of calling it unknown.
        c.where = C::ShellOnly;
        c.handler = [](CommandSession& s, const CommandArgs&) { return s.link(); };
        add(c);
    }
    {
        C c;
        c.name = "unlink";
        c.summary = "terminate the link";
        c.where = C::ShellOnly;
        c.handler = [](CommandSession& s, const CommandArgs&) { return s.unlink(); };
        add(c);
    }
    {
        C c;
        c.name = "quit";
        c.summary = "leave the shell (Ctrl-D too)";
        c.where = C::ShellOnly;
        // An alias works like the name in findCommand, but is not listed in the help; the README
        // table shows it beside the name.
        c.aliases = {"exit"};
        add(c);
    }
    return v;
}

// Tests for the one excluded place in each mode, so an entry restricted to neither is usable in
// both.
bool usableIn(const CommandEntry& c, bool inShell) {
    return inShell ? c.where != CommandEntry::CommandLineOnly : c.where != CommandEntry::ShellOnly;
}

}  // namespace

// Built once and constant, like the options. ParsedCommand keeps a pointer to its entry, and the
// listings collect pointers too, which is valid because the vector stays as it is.
const std::vector<CommandEntry>& commandTable() {
    static const std::vector<CommandEntry> commands = makeCommands();
    return commands;
}

// Names and aliases must match exactly; abbreviations are not expanded. An entry that does not
// belong to the mode is passed over as if it did not exist, and the result is then null.
const CommandEntry* findCommand(const std::string& name, bool inShell) {
    for (const CommandEntry& c : commandTable()) {
        if (!usableIn(c, inShell)) continue;
        if (c.name == name || std::find(c.aliases.begin(), c.aliases.end(), name) != c.aliases.end()) return &c;
    }
    return nullptr;
}

// Looks first for a command that exists in the other mode, because "works only in the shell" helps
// more than a list without the name. Only then is the word called unknown and the usable commands
// listed.
std::string unknownCommandMessage(const std::string& name, bool inShell) {
    for (const CommandEntry& c : commandTable()) {
        if (c.name == name && !usableIn(c, inShell))
            return "'" + name + "' " + (inShell ? "is a command of domectl itself, not of the shell" : "works only in "
                                                                                                      "the shell");
    }
    std::string list;
    for (const CommandEntry& c : commandTable()) {
        if (usableIn(c, inShell)) list += (list.empty() ? "" : ", ") + c.name;
    }
    std::string message = "unknown command '" + name + "'; the commands are: " + list;
    // A hint for a likely guess, as the version is an option and not a command. The shell has no
    // such option, so there the hint is left out.
    if (name == "version" && !inShell) message += " (the version: domectl --version)";
    return message;
}

// --- parsing ----------------------------------------------------------------------------

namespace {

// Null when the name is not in the list. The pointer leads into the vector passed in, so that
// vector has to outlive it; callers pass the static tables.
const OptionEntry* findOption(const std::vector<OptionEntry>& options, const std::string& name) {
    for (const OptionEntry& o : options) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// Takes the option at words[i] (and its value); false with `error` set.
bool takeOption(const OptionEntry& entry, const std::string& inlineValue, bool hasInline,
                const std::vector<std::string>& words, std::size_t& i, GivenOptions& into, std::string& error) {
    std::string text;
    // hasInline tells "--json=" from "--json". The first has an empty value after the equals sign
    // and is refused as well.
    if (entry.isFlag()) {
        if (hasInline) {
            error = entry.name + " takes no value";
            return false;
        }
    } else if (hasInline) {
        text = inlineValue;
    } else if (i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0) {
        // Moves the caller's index on to the value, so that its loop does not read the same word
        // again. A word beginning with "--" is not taken: "--port --json" is a missing value and
        // not a port called "--json". A single dash passes, so "-5" reaches the number check and
        // is judged there.
        text = words[++i];
    } else {
        error = entry.name + " needs a value: " + entry.value +
                (entry.number ? ", " + cli::describe(*entry.number) : std::string{});
        return false;
    }
    // Comes after the value was taken, so even a refused repetition leaves the index past its
    // value and the scan goes on at the right word. The first value stays.
    if (into.has(entry.name) && !entry.repeatable) {
        error = entry.name + " is given twice";
        return false;
    }
    if (entry.number) {
        double v = 0;
        // readNumber answers with a message, empty when the number is good. The number is not kept
        // here: the text is stored, and GivenOptions::number() parses it when it is asked for.
        error = cli::readNumber(entry.name, text, *entry.number, v);
        if (!error.empty()) return false;
    }
    into.add(entry.name, text);
    return true;
}

// The needs and exclusions among the given options.
std::string checkCombinations(const std::vector<OptionEntry>& entries, const GivenOptions& given) {
    // Returns the first conflict in the order of the table, or an empty text. Both rules depend on
    // the complete set of options, so this has to run after the last one was read;
    // parseCommandLine calls it once the options from before and after the command are together.
    for (const OptionEntry& o : entries) {
        if (!given.has(o.name)) continue;
        if (!o.needs.empty() && !given.has(o.needs)) return o.name + " needs " + o.needs;
        if (!o.excludes.empty() && given.has(o.excludes))
            return o.name + " and " + o.excludes + " do not go together" + (o.why.empty() ? "" : ": " + o.why);
    }
    return {};
}

bool isHelp(const std::string& w) { return w == "--help" || w == "-h"; }

// Splits the words after the command into its options, domectl's own
// options (command line only) and the arguments.
void splitCommandWords(const std::vector<std::string>& words, bool inShell, ParsedCommand& p,
                       std::vector<std::string>& arguments) {
    // Word 0 is the command itself. The index is shared with takeOption, which moves it past a
    // value, so a value is not mistaken for an argument.
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The scan continues after a request for help and after an error. So "goto --bogus --help"
        // still finds the --help, and parseCommand then drops the error.
        if (isHelp(w)) {
            p.help = true;
            continue;
        }
        // The size test singles out a bare "--", which ends the options: what follows counts as
        // arguments, even with leading dashes. A word with one dash is an argument, so "goto -5"
        // is refused as a bad azimuth rather than as an unknown option.
        if (w.rfind("--", 0) != 0 || w.size() == 2) {
            if (w == "--") {
                arguments.insert(arguments.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
                return;
            }
            arguments.push_back(w);
            continue;
        }
        const auto eq = w.find('=');
        // Without an equals sign find gives npos, and substr then returns the whole word.
        const std::string name = w.substr(0, eq);
        const std::string inlineValue = eq == std::string::npos ? "" : w.substr(eq + 1);
        std::string error;
        // The command's own options are looked up before domectl's, so an own one would hide a
        // general one of the same name.
        if (const OptionEntry* own = findOption(p.entry->options, name)) {
            // The first error is kept, since later ones are often consequences of it.
            if (!takeOption(*own, inlineValue, eq != std::string::npos, words, i, p.args.options, error) &&
                p.error.empty())
                p.error = error;
        } else if (const OptionEntry* global = findOption(globalOptions(), name); global && !inShell) {
            // Collected apart from the command's own options, for parseCommandLine to merge with
            // those given before the command.
            if (!takeOption(*global, inlineValue, eq != std::string::npos, words, i, p.globals, error) &&
                p.error.empty())
                p.error = error;
        } else if (p.error.empty()) {
            // The pointer declared in the condition above is still in scope here. When it is set,
            // the option is known but was typed in the shell, where it comes too late; otherwise
            // no table has the name.
            p.error = global ? name + " is an option of domectl itself: give it when starting the shell"
                             : "unknown option '" + name + "' for " + p.entry->name;
        }
    }
}

// Checks the number and form of the arguments for the kind the command declares, and stores the
// converted values in p.args. Nothing is returned: the outcome is p.error.
void checkArguments(const std::vector<std::string>& a, const CommandContext& context, ParsedCommand& p) {
    const CommandEntry& c = *p.entry;
    const std::string& n = c.name;
    // Keeps the first error. One left by splitCommandWords therefore wins over a complaint about
    // the arguments, which may merely follow from it: a misspelt option leaves its value behind as
    // a surplus argument.
    auto refuse = [&p](std::string why) {
        if (p.error.empty()) p.error = std::move(why);
    };
    switch (c.args) {
        case CommandEntry::None:
            if (!a.empty()) refuse(n + " takes no argument, not '" + a[0] + "'");
            break;
        case CommandEntry::Azimuth: {
            const std::string what = "plain decimal degrees from 0 up to, not including, 360";
            if (a.size() != 1) {
                refuse(n + " takes one azimuth AZ: " + what + " (e.g. 120 or 45.5)");
                break;
            }
            double v = 0;
            // Only whether readNumber complained is used. Its message is replaced by one that
            // quotes the word and explains the form of AZ with examples.
            if (!cli::readNumber("AZ", a[0], azimuthRule(), v).empty()) {
                refuse("'" + a[0] + "' is not an azimuth: AZ must be " + what + " (e.g. 120 or 45.5)");
                break;
            }
            p.args.azimuth = v;
            break;
        }
        case CommandEntry::DebounceTime: {
            // This is where the dialog file is read, if nothing has read it yet. When that fails,
            // the built-in list takes its place.
            const std::vector<int>& times = context.dialog().debounceTimes;
            const std::string offered = describeDebounceTimes(times);
            if (a.size() != 1) {
                refuse(n + " takes one time MS in milliseconds: " + offered);
                break;
            }
            const auto ms = cli::parseWholeNumber(a[0]);
            if (!ms) {
                refuse("'" + a[0] + "' is not a debounce time: MS is a whole number of milliseconds, " + offered);
                break;
            }
            // The number is compared before it is made an int. Since it then equals an entry of
            // the list, the cast below cannot overflow however large the typed number was.
            if (std::find(times.begin(), times.end(), *ms) == times.end()) {
                refuse(a[0] + " ms is not in the settings dialog's debounce list: " + offered);
                break;
            }
            p.args.milliseconds = static_cast<int>(*ms);
            break;
        }
        case CommandEntry::Assignments: {
            if (a.empty()) {
                refuse(n == "set" ? "set needs SECTION.KEY=VALUE, e.g. set Slaving.Tolerance=1.5 (set --help lists the "
                                    "settings)"
                                  : n + " needs NAME=VALUE, e.g. configure homePosition=10 (configure --help lists the "
                                        "controls)");
                break;
            }
            std::string bad;
            // On failure bad holds the word that could not be split, for the message to quote.
            if (!parseAssignments(a, p.args.assignments, bad)) {
                refuse(n == "set" ? "'" + bad + "' is not SECTION.KEY=VALUE (set --help lists the settings)"
                                  : "'" + bad + "' is not NAME=VALUE (configure --help lists the controls)");
                break;
            }
            // configure's names: a control's, or its readable alias. The
            // buttons are left to configure, which says what to use.
            const DialogFacts& facts = context.dialog();
            // The names of set are left to its handler. For configure with an unreadable dialog
            // there is nothing to compare with, so the names pass as typed.
            if (n != "configure" || !facts.problem.empty()) break;
            // The binding is a reference, so the assignment at the end of the loop rewrites the
            // stored name: "home-position=10" goes on under the control's real name. The break on
            // an unknown name leaves this loop alone; the one after it ends the case.
            for (auto& [name, value] : p.args.assignments) {
                if (name == profile::CtlCalibrate || name == profile::CtlDebounceSet) continue;
                std::string why;
                const std::string control = resolveControlName(facts, name, why);
                if (control.empty()) {
                    refuse(why);
                    break;
                }
                name = control;
            }
            break;
        }
        case CommandEntry::OptionalWord:
            if (a.size() > 1) {
                refuse(n + " takes at most one argument, " + c.arguments);
                break;
            }
            if (!a.empty()) p.args.word = a[0];
            // The word is looked up in both modes, so that "domectl help link" explains a command
            // that exists in the shell alone.
            if (n == "help" && p.args.word && !findCommand(*p.args.word, false) && !findCommand(*p.args.word, true))
                refuse(unknownCommandMessage(*p.args.word, false));
            break;
    }
    // Combinations are examined only when all else is in order; after a failed option the set is
    // incomplete and could lead to a misleading "needs".
    if (p.error.empty()) {
        const std::string e = checkCombinations(c.options, p.args.options);
        if (!e.empty()) p.error = e;
    }
    // A command without this option has no text for it and passes. The same words stand in
    // logLevelOption's help.
    if (const auto level = p.args.options.text("--log-level");
        level && *level != "debug" && *level != "info" && *level != "warning" && *level != "error")
        refuse("--log-level takes debug, info, warning or error, not '" + *level + "'");
    if (const auto form = p.args.options.text("--log-format"); form && *form != "dated" && *form != "journal")
        refuse("--log-format takes dated or journal, not '" + *form + "'");
}

}  // namespace

// Parses one command for the command line and for the shell. For no words at all the result has
// neither an entry nor an error, which callers must tell from a command ready to run. An unknown
// command stops here, as without an entry there are no options or arguments to check against.
ParsedCommand parseCommand(const std::vector<std::string>& words, const CommandContext& context, bool inShell) {
    ParsedCommand p;
    if (words.empty()) return p;
    p.word = words[0];
    p.entry = findCommand(words[0], inShell);
    if (!p.entry) {
        p.error = unknownCommandMessage(words[0], inShell);
        return p;
    }
    std::vector<std::string> arguments;
    splitCommandWords(words, inShell, p, arguments);
    // A request for help outweighs mistakes: "goto --help" lacks its azimuth and is still no
    // error. The arguments are not looked at in that case.
    if (p.help) {
        p.error.clear();
        return p;
    }
    checkArguments(arguments, context, p);
    return p;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments,
                                   const std::function<CommandContext(const GivenOptions&)>& context) {
    ParsedCommandLine r;
    // Looked for ahead of the real parse, so that even an error in a word before --json can be
    // reported as JSON. After "--" the words are arguments and do not count.
    for (const std::string& a : arguments) {
        if (a == "--") break;
        if (a == "--json") r.json = true;
    }
    // Declared outside the loop because its final value marks where the command starts.
    std::size_t i = 0;
    for (; i < arguments.size(); ++i) {
        const std::string& w = arguments[i];
        if (isHelp(w)) {
            r.help = true;
            continue;
        }
        // The first word without a leading dash is the command. Values of options do not get this
        // far, since takeOption has moved the index past them.
        if (w.size() < 2 || w[0] != '-') break;  // the command
        const auto eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const OptionEntry* entry = findOption(globalOptions(), name);
        if (!entry) {
            // An unknown option does not end the parse, but whether it takes a value cannot be
            // known, so the next word is judged by itself. In "--bogus 5 goto 90" the 5 is then
            // taken for the command; the first error is the one kept.
            if (r.error.empty()) r.error = "unknown option '" + name + "' (domectl --help lists the options)";
            continue;
        }
        std::string error;
        if (!takeOption(*entry, eq == std::string::npos ? "" : w.substr(eq + 1), eq != std::string::npos, arguments, i,
                        r.options, error) &&
            r.error.empty())
            r.error = error;
    }
    // Needed already here, so that "domectl --version" is not refused for lack of a command. It is
    // worked out again below, when options given after the command have been merged in.
    r.version = r.options.has("--version");

    if (i < arguments.size()) {
        const std::vector<std::string> words(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
        // domectl's own options after the command count as well; the
        // context (the plug-in's folder) may depend on them.
        ParsedCommand split;
        // A first split made for domectl's own options alone. Its errors are left aside, because
        // parseCommand splits the same words again below and reports them from there.
        split.entry = findCommand(words[0], false);
        std::vector<std::string> ignored;
        GivenOptions all = r.options;
        if (split.entry) {
            splitCommandWords(words, false, split, ignored);
            for (const OptionEntry& o : globalOptions()) {
                for (const std::string& t : split.globals.texts(o.name)) {
                    // takeOption sees one set at a time, so a repetition across the command has to
                    // be caught here: "--port /dev/a goto 90 --port /dev/b" has one --port in each
                    // set.
                    if (all.has(o.name) && !o.repeatable && r.error.empty()) r.error = o.name + " is given twice";
                    all.add(o.name, t);
                }
            }
        }
        // Must stand before the next line, which hands the merged options to the callback. "goto
        // 90 --plugin X" would otherwise look for the dialog file beside the default plug-in.
        r.options = all;
        r.command = parseCommand(words, context(r.options), false);
        // "domectl help goto" and "domectl goto --help" both end up as a request for help; in the
        // first the command asked about is in args.word.
        if (r.command.entry && r.command.entry->name == "help") r.help = true;
        if (r.command.help) r.help = true;
        // An error from before the command was met first and stays.
        if (r.error.empty()) r.error = r.command.error;
    } else if (!r.help && !r.version && r.error.empty()) {
        r.error = "a command is needed; the commands are: " + [] {
            std::string list;
            for (const CommandEntry& c : commandTable()) {
                if (usableIn(c, false)) list += (list.empty() ? "" : ", ") + c.name;
            }
            return list;
        }();
    }
    r.version = r.version || r.options.has("--version");
    if (r.options.has("--help")) r.help = true;
    // Runs on the merged set, so the place of an option does not matter: "--sim-speed 40 goto 90
    // --sim" is accepted.
    if (r.error.empty()) r.error = checkCombinations(globalOptions(), r.options);
    return r;
}

// --- help texts ---------------------------------------------------------------------------

namespace {

// Wraps `text` to `width` columns, every line after the first indented.
std::string wrap(const std::string& text, std::size_t indent, std::size_t width = 100) {
    // Reading word by word folds runs of spaces and line breaks in the source text into single
    // spaces.
    std::istringstream words(text);
    std::string out, line, w;
    // At least 20 columns are left for text. An indent of 30 leaves 70 of 100, while an indent of
    // 90 would leave 10 and gets 20, at the price of lines beyond the width.
    const std::size_t room = width > indent + 20 ? width - indent : 20;
    while (words >> w) {
        // The test for an empty line lets a word longer than the room stand on a line of its own,
        // uncut, without a blank line before it.
        if (!line.empty() && line.size() + 1 + w.size() > room) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    return out + line;
}

// Used for the help, the README and the measuring of widths alike, so the column and its padding
// cannot differ.
std::string optionColumn(const OptionEntry& o) { return o.name + (o.isFlag() ? "" : " " + o.value); }

// The help of an option with the range of its value: "... (default 1000;
// a whole number of milliseconds from 10 to 60000)".
std::string helpWithRange(const OptionEntry& o) {
    if (!o.number) return o.help;
    const std::string range = cli::describe(*o.number);
    // Reuses a closing parenthesis at the end of the help instead of adding a second pair. This
    // expects a help text that ends in one to end in a remark, such as a default.
    if (!o.help.empty() && o.help.back() == ')') return o.help.substr(0, o.help.size() - 1) + "; " + range + ")";
    return o.help + " (" + range + ")";
}

void listOptions(std::ostringstream& s, const std::vector<const OptionEntry*>& options) {
    std::size_t width = 0;
    // The widest entry sets the column for all, so the padding below is at least two spaces and
    // its subtraction cannot go below zero.
    for (const OptionEntry* o : options) width = std::max(width, optionColumn(*o).size());
    for (const OptionEntry* o : options) {
        const std::string col = optionColumn(*o);
        std::string help = helpWithRange(*o);
        // Markdown's backticks are for the README.
        help.erase(std::remove(help.begin(), help.end(), '`'), help.end());
        // The indent of width + 4 is the two spaces in front, the column, and the two spaces after
        // it, so wrapped lines start under the first.
        s << "  " << col << std::string(width - col.size() + 2, ' ') << wrap(help, width + 4) << '\n';
    }
}

std::string commandColumn(const CommandEntry& c) { return c.name + (c.arguments.empty() ? "" : " " + c.arguments); }

void listCommands(std::ostringstream& s, bool inShell) {
    std::vector<const CommandEntry*> shown;
    for (const CommandEntry& c : commandTable()) {
        if (usableIn(c, inShell)) shown.push_back(&c);
    }
    std::size_t width = 0;
    for (const CommandEntry* c : shown) width = std::max(width, commandColumn(*c).size());
    // A few commands have long arguments and would push each summary far to the right. The column
    // is capped at 28, and what is longer gets its summary on the next line.
    width = std::min<std::size_t>(width, 28);
    for (const CommandEntry* c : shown) {
        const std::string col = commandColumn(*c);
        std::string summary = c->summary;
        summary.erase(std::remove(summary.begin(), summary.end(), '`'), summary.end());
        s << "  " << col;
        // Both branches end at the same column: the first by a new line filled up to the width,
        // the second by padding. Testing the size first also keeps the subtraction in the second
        // from wrapping round.
        if (col.size() > width) {
            s << "\n  " << std::string(width, ' ');
        } else {
            s << std::string(width - col.size(), ' ');
        }
        s << "  " << wrap(summary, width + 4) << '\n';
    }
}

std::string controlsText(const DialogFacts& f) {
    std::ostringstream s;
    // The reason takes the place of the list, so the rest of configure's help still appears when
    // the dialog file is missing.
    if (!f.problem.empty()) {
        s << "The controls could not be read: " << f.problem << "\n";
        return s.str();
    }
    s << "The controls of the settings dialog (" << f.file << "):\n";
    s << "(each by its name or by the readable name beside it)\n";
    const auto column = [](const DialogControlFact& c) { return c.alias.empty() ? c.name : c.name + ", " + c.alias; };
    std::size_t width = 0;
    for (const DialogControlFact& c : f.controls) width = std::max(width, column(c).size());
    // A starting value unlike a real title, so that the first control prints its heading even when
    // its section is empty.
    std::string section = "\x01";
    for (const DialogControlFact& c : f.controls) {
        // Headings follow the order of the controls in the file without sorting. A section whose
        // controls are not neighbours would be headed twice.
        if (c.section != section) {
            section = c.section;
            s << "  " << (section.empty() ? "(the dialog)" : section) << '\n';
        }
        const std::string col = column(c);
        s << "    " << col << std::string(width - col.size() + 2, ' ')
          << wrap(c.takes + (c.label.empty() ? "" : " - " + c.label), width + 6) << '\n';
    }
    return s.str();
}

std::string markdownCell(std::string text) {
    std::string out;
    // A bare vertical bar would end the table cell, even between backticks. The arguments of
    // follow and serve contain some, as in "[TELESCOPE | on | off]".
    for (const char ch : text) out += ch == '|' ? std::string("\\|") : std::string(1, ch);
    return out;
}

}  // namespace

std::string programHelp() {
    std::ostringstream s;
    s << kProgram << " - drive a dome through its driver plug-in\n\n"
      << "usage: domectl [OPTIONS] COMMAND [ARGS]\n"
      << "       domectl COMMAND --help      what a command takes\n\n"
      << "commands:\n";
    listCommands(s, false);
    std::vector<const OptionEntry*> general, simulator;
    // Sorts pointers to the entries into the two lists; what is not General counts as simulator.
    // The entries belong to the static table and outlive the lists.
    for (const OptionEntry& o : globalOptions()) (o.group == OptionEntry::General ? general : simulator).push_back(&o);
    s << "\noptions:\n";
    listOptions(s, general);
    s << "\nsimulator (--sim and the options that need it):\n";
    listOptions(s, simulator);
    s << '\n'
      << wrap("exit codes: 0 done, 1 the driver or the host failed, 2 usage error, 3 --timeout passed (the motion "
              "was aborted), 4 interrupted (the motion was aborted)",
              12)
      << '\n';
    return s.str();
}

std::string commandHelp(const CommandEntry& c, const CommandContext& context, bool inShell) {
    std::ostringstream s;
    // Says where the command can be used when help is asked for in the other mode, as with
    // "domectl help link". Otherwise the usage line is what can be typed at that place, without
    // the program's name in the shell.
    if (c.where == CommandEntry::ShellOnly && !inShell) {
        s << "usage (in domectl shell): " << commandColumn(c) << "\n\n";
    } else if (c.where == CommandEntry::CommandLineOnly && inShell) {
        s << "usage (not in the shell): domectl [OPTIONS] " << commandColumn(c) << "\n\n";
    } else {
        s << "usage: " << (inShell ? "" : "domectl [OPTIONS] ") << commandColumn(c) << "\n\n";
    }
    std::string summary = c.summary;
    summary.erase(std::remove(summary.begin(), summary.end(), '`'), summary.end());
    // Table summaries are written in lower case and without a full stop to suit the lists; here
    // they become a sentence. The test for an empty one comes before summary[0] is looked at.
    s << wrap(summary.empty() ? summary : std::string(1, static_cast<char>(std::toupper(summary[0]))) +
                                               summary.substr(1) + ".",
              0)
      << '\n';
    if (!c.details.empty()) s << '\n' << wrap(c.details, 0) << '\n';
    if (c.args == CommandEntry::DebounceTime) {
        const DialogFacts& f = context.dialog();
        s << "\nMS: " << describeDebounceTimes(f.debounceTimes);
        s << (f.debounceFromFile ? " (the entries of the dialog's debounce list in " + f.file + ")"
                                 : " (the driver's list; " + f.problem + ")")
          << '\n';
    }
    // Both commands take assignments but of different names, so each gets its own list: the
    // dialog's controls for configure, the observatory keys for set.
    if (c.args == CommandEntry::Assignments && c.name == "configure") s << '\n' << controlsText(context.dialog());
    if (c.args == CommandEntry::Assignments && c.name == "set") s << '\n' << observatoryKeysText();
    if (!c.options.empty()) {
        std::vector<const OptionEntry*> own;
        for (const OptionEntry& o : c.options) own.push_back(&o);
        s << "\noptions of " << c.name << ":\n";
        listOptions(s, own);
    }
    return s.str();
}

std::string shellHelp() {
    std::ostringstream s;
    s << "commands (one a line; COMMAND --help or help COMMAND for its arguments):\n";
    listCommands(s, true);
    return s.str();
}

std::string markdownOptionTable(OptionEntry::Group group) {
    std::ostringstream s;
    s << "| Option | Meaning |\n|---|---|\n";
    for (const OptionEntry& o : globalOptions()) {
        if (o.group != group) continue;
        // The help passes through markdownCell, while the option's own column is written as it
        // stands, so the names and values in the table have to do without a vertical bar.
        // Backticks stay here, unlike in listOptions.
        s << "| `" << optionColumn(o) << "` | " << markdownCell(helpWithRange(o)) << " |\n";
    }
    return s.str();
}

std::string markdownCommandTable() {
    std::ostringstream s;
    s << "| Command | What it does |\n|---|---|\n";
    for (const CommandEntry& c : commandTable()) {
        std::string what = c.summary;
        // Marks shell commands, because the table mixes both modes and is not filtered by
        // usableIn.
        if (c.where == CommandEntry::ShellOnly) what += " (in the shell)";
        std::string name = "`" + commandColumn(c) + "`";
        // Each alias gets its own backticks, so quit appears with exit beside it as a second name.
        for (const std::string& a : c.aliases) name += ", `" + a + "`";
        s << "| " << markdownCell(name) << " | " << markdownCell(what) << " |\n";
        for (const OptionEntry& o : c.options) {
            // The command's own options follow it as rows of the same table, set in by hard
            // spaces, which Markdown does not strip as it does plain ones.
            s << "| &nbsp;&nbsp;`" << optionColumn(o) << "` | " << markdownCell(helpWithRange(o)) << " |\n";
        }
    }
    return s.str();
}

// Uses the facts as they are and does not look at problem: when the dialog file could not be read,
// there are no controls and the result is the table's heading alone.
std::string markdownControlTable(const DialogFacts& f) {
    std::ostringstream s;
    s << "| Control | In the dialog | Takes |\n|---|---|---|\n";
    for (const DialogControlFact& c : f.controls) {
        s << "| `" << c.name << "`" << (c.alias.empty() ? "" : ", `" + c.alias + "`") << " | " << markdownCell(c.section.empty() ? c.label : c.section + ": " + c.label)
          << " | " << markdownCell(c.takes) << " |\n";
    }
    return s.str();
}

}  // namespace rotunda::domectl
