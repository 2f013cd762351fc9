// command_table.h - domectl's options and commands, in one table.
//
// Everything that names a command or an option is made from these tables:
// the command-line parser, `domectl --help` and `domectl COMMAND --help`,
// the shell's parser and its `help`, and the README's tables (a test
// checks that they agree). A command's arguments are checked here once,
// for the command line and the shell alike, before anything is linked.
//
// What the settings dialog offers (its controls and their ranges, the
// entries of its debounce list) is read from the dialog description the
// driver's dialog is built from, rotundaII.ui in the plug-in's folder, so
// that the help and the argument checks say what the dialog will take.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/plain_number.h"

namespace rotunda::domectl {

class CommandSession;

// --- options ---------------------------------------------------------------------

struct OptionEntry {
    OptionEntry(std::string name_, std::string value_, std::string help_,
               std::optional<cli::NumberRule> number_ = std::nullopt)
        : name(std::move(name_)), value(std::move(value_)), help(std::move(help_)), number(std::move(number_)) {}

    std::string name;                   // "--timeout"
    std::string value;                  // "SECONDS"; empty for a flag
    std::string help;
    std::optional<cli::NumberRule> number;  // the value is a number of this kind
    enum Group { General, Simulator } group = General;
    bool repeatable = false;
    std::string needs;                  // another option this one needs ("--sim")
    std::string excludes;               // an option this one does not go with
    std::string why;                    // why not, said with the refusal

    bool isFlag() const { return value.empty(); }
};

// domectl's own options, given before (or after) the command.
const std::vector<OptionEntry>& globalOptions();

// Options as given: the texts of each option, by name ("" for a flag).
class GivenOptions {
public:
    void add(const std::string& name, const std::string& text) { given_[name].push_back(text); }
    bool has(const std::string& name) const { return given_.count(name) != 0; }
    std::optional<std::string> text(const std::string& name) const;
    std::vector<std::string> texts(const std::string& name) const;
    // The value of a numeric option (already checked by its rule).
    std::optional<double> number(const std::string& name) const;

private:
    std::map<std::string, std::vector<std::string>> given_;
};

// --- what the settings dialog offers ---------------------------------------------

// One control of the dialog that `configure` can set.
struct DialogControlFact {
    std::string name;      // the control's name, as configure takes it
    std::string alias;     // a readable name configure takes too ("home-position"); may be empty
    std::string label;     // its text or the text of the label beside it
    std::string section;   // the title of the group box it sits in
    std::string takes;     // the values it takes, in words
};

struct DialogFacts {
    std::string file;                    // the description read
    std::string problem;                 // why it could not be read; empty when it was
    std::vector<DialogControlFact> controls;
    std::vector<int> debounceTimes;      // the debounce list's entries, in ms, in order
    bool debounceFromFile = false;       // false: the driver's own list, the file being unreadable
};

// The readable name configure takes beside a control's name
// ("home-position" for homePosition); empty for a control without one.
std::string controlAlias(const std::string& control);

// The control a name given to configure stands for: itself, or the control
// of an alias; empty when the dialog has no such control (`error` then
// lists the names, with the nearest one).
std::string resolveControlName(const DialogFacts& facts, const std::string& given, std::string& error);

// Reads the facts from a dialog description file.
DialogFacts readDialogFacts(const std::string& uiFile);

// The debounce times in words: "20 to 250 ms in steps of 10", or the list.
std::string describeDebounceTimes(const std::vector<int>& times);

// An entry of the dialog's debounce list ("120 ms") as milliseconds;
// nothing when it does not read as one.
std::optional<int> debounceEntryMilliseconds(const std::string& entry);

// Where a command's checks find the settings dialog's description.
class CommandContext {
public:
    explicit CommandContext(std::string uiFile = {}) : uiFile_(std::move(uiFile)) {}
    const std::string& uiFile() const { return uiFile_; }
    // Read once, on first use.
    const DialogFacts& dialog() const;

private:
    std::string uiFile_;
    mutable std::shared_ptr<DialogFacts> facts_;
};

// The dialog description beside a plug-in.
std::string dialogFileBeside(const std::string& pluginPath);

// --- commands ----------------------------------------------------------------------

// A command's arguments after their checks.
struct CommandArgs {
    std::optional<double> azimuth;                                   // goto, sync
    int milliseconds = 0;                                            // debounce
    std::vector<std::pair<std::string, std::string>> assignments;    // configure
    std::optional<std::string> word;                                 // port's device, help's command
    GivenOptions options;                                            // the command's own options
};

using CommandHandler = int (*)(CommandSession& session, const CommandArgs& args);

struct CommandEntry {
    std::string name;
    std::string arguments;   // "AZ", "NAME=VALUE...", "[DEVICE]"
    std::string summary;     // one line
    std::string details;     // what `COMMAND --help` says beyond the summary
    enum Args { None, Azimuth, DebounceTime, Assignments, OptionalWord } args = None;
    std::vector<OptionEntry> options;  // the command's own options
    enum Where { Everywhere, CommandLineOnly, ShellOnly } where = Everywhere;
    // Needs no driver: runs on the settings file alone.
    bool withoutDriver = false;
    // Run by the session; null for the commands a front end runs itself
    // (serve, shell, quit).
    CommandHandler handler = nullptr;
    std::vector<std::string> aliases;
};

const std::vector<CommandEntry>& commandTable();

// The command of that name (or alias) usable `inShell` or on the command
// line; null when there is none.
const CommandEntry* findCommand(const std::string& name, bool inShell);

// "unknown command 'foo'; the commands are: info, status, ..."
std::string unknownCommandMessage(const std::string& name, bool inShell);

// A command with its arguments checked, or the reason it is refused.
struct ParsedCommand {
    const CommandEntry* entry = nullptr;
    std::string word;        // the command as typed (an alias stays an alias)
    CommandArgs args;
    bool help = false;       // --help was asked for this command
    std::string error;       // a usage error; empty when fine
    // Global options given after the command on the command line.
    GivenOptions globals;
};

// Parses a command and what follows it, e.g. {"goto", "120"} or
// {"ports", "--probe"}. On the command line (`inShell` false) domectl's
// own options may follow the command too; in the shell they are refused.
ParsedCommand parseCommand(const std::vector<std::string>& words, const CommandContext& context, bool inShell);

// The whole command line (without the program name).
struct ParsedCommandLine {
    GivenOptions options;     // domectl's own options
    ParsedCommand command;    // entry null when no command was given
    bool help = false;        // --help, -h or `help`
    bool version = false;     // --version
    bool json = false;        // --json was given, even on a line with an error
    std::string error;        // the first usage error; empty when fine
};
ParsedCommandLine parseCommandLine(const std::vector<std::string>& arguments,
                                   const std::function<CommandContext(const GivenOptions&)>& context);

// --- help texts ----------------------------------------------------------------------

// `domectl --help`.
std::string programHelp();
// `domectl COMMAND --help` (or `help COMMAND` in the shell).
std::string commandHelp(const CommandEntry& command, const CommandContext& context, bool inShell);
// The shell's `help`.
std::string shellHelp();

// The README's tables, in Markdown.
std::string markdownOptionTable(OptionEntry::Group group);
std::string markdownCommandTable();
std::string markdownControlTable(const DialogFacts& facts);

}  // namespace rotunda::domectl
