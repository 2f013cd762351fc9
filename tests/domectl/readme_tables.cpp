// readme_tables - the manual's tables of domectl's options, commands,
// settings-dialog controls, observatory settings and the driver's stored
// keys, made from the command table and the driver's profile.
//
//   readme_tables --check rotundaII.ui DOC.md...   exit 1 when a table differs
//   readme_tables --write rotundaII.ui DOC.md...   rewrite the tables in place
//
// A table sits between "<!-- BEGIN generated: NAME -->" and
// "<!-- END generated: NAME -->"; everything else is left as it is. Each
// table stands in exactly one of the documents: one that is in none, or in
// two, is an error, so a table that moves to another page moves whole.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dome/observatory_settings.h"
#include "domectl/command_table.h"
#include "plugin/driver_profile.h"

namespace {

using namespace rotunda::host;
using namespace rotunda::domectl;
using rotunda::dome::markdownObservatoryTable;
namespace profile = rotunda::profile;

// Gives the shortest plain form, so 180.0 becomes "180" and 0.5 stays "0.5", where std::to_string
// would write "180.000000". %g keeps six significant digits, which also keeps the text well within
// 32 characters.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The driver's stored keys, their defaults taken from the driver's profile.
std::string markdownDriverSettingsTable() {
    // The last two are strings, not pointers, because they are put together at run time from the
    // profile's constants.
    struct Row {
        const char* key;
        const char* type;
        std::string fallback;
        std::string meaning;
    };
    // Defaults and limits come from the profile's constants, so a change there changes the table,
    // and --check then fails until the manual is rewritten. The wording of the meanings is kept
    // here by hand.
    const Row rows[] = {
        {profile::KeyTicksPerRev, "whole number", std::to_string(profile::DefaultTicksPerRev),
         "encoder ticks per revolution of the dome (a stored 0 counts as " + std::to_string(profile::DefaultTicksPerRev) +
             "; below 0 or above " + std::to_string(profile::MaxTicksPerRev) + " the driver keeps its default)"},
        {profile::KeyHomeAzimuth, "real, degrees", number(profile::DefaultHomeAzimuth), "azimuth of the home position"},
        {profile::KeyUpperOnly, "0 or 1", std::to_string(profile::DefaultUpperOnly),
         "1: opening opens the upper shutter only"},
        {profile::KeyParkAzimuth, "real, degrees", number(profile::DefaultParkAzimuth),
         "the park azimuth; -1: no park position is set"},
        {profile::KeyShutterCtrl, "0 or 1", std::to_string(profile::DefaultShutterCtrl),
         "1: the dome has a shutter this driver controls"},
        {profile::KeyRollOffRoof, "0 or 1", std::to_string(profile::DefaultRollOffRoof),
         "1: the building has a roll-off roof"},
        {profile::KeyOperAnyAz, "0 or 1", std::to_string(profile::DefaultOperAnyAz),
         "1: the shutter may be operated at any azimuth; 0: only at the park position"},
        {profile::KeyDebounceTime, "whole number, ms", std::to_string(profile::DefaultDebounceMs),
         "the controller's debounce time (0 to " + std::to_string(profile::MaxDebounceMs) +
             "; outside it the driver keeps its default)"},
        {profile::KeyParkedCharging, "0 or 1", std::to_string(profile::DefaultParkedCharging),
         "1: the shutter battery charges while the dome is parked"},
        {profile::KeyPortName, "text", profile::DefaultPortName, "the serial port's name"},
    };
    std::string table = "| Key (section `" + std::string(profile::Section) + "`) | Type | Default | Meaning |\n|---|---|---|---|\n";
    // One line per row, in the order of the array. The documents are compared byte for byte, so
    // even a changed space here makes the manual differ.
    for (const Row& r : rows)
        table += "| `" + std::string(r.key) + "` | " + r.type + " | `" + r.fallback + "` | " + r.meaning + " |\n";
    return table;
}

// Pairs the name used in a table's markers with its text. The dialog is read here once more
// without a look at its problem, so main() must have checked that before the call.
std::vector<std::pair<std::string, std::string>> tables(const std::string& uiFile) {
    return {
        {"options", markdownOptionTable(OptionEntry::General)},
        {"simulator-options", markdownOptionTable(OptionEntry::Simulator)},
        {"commands", markdownCommandTable()},
        {"controls", markdownControlTable(readDialogFacts(uiFile))},
        {"observatory-settings", markdownObservatoryTable()},
        {"driver-settings", markdownDriverSettingsTable()},
    };
}

struct Document {
    std::string path;
    std::string text;
    // Set only when --write has replaced a table; a document without it is not written at all.
    bool changed = false;
};

}  // namespace

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only when it exists. Four is the least:
    // program, mode, dialog file and one document.
    if (argc < 4 || (std::string(argv[1]) != "--check" && std::string(argv[1]) != "--write")) {
        std::cerr << "usage: readme_tables --check|--write rotundaII.ui DOC.md...\n";
        return 2;
    }
    const bool write = std::string(argv[1]) == "--write";
    const std::string uiFile = argv[2];
    std::vector<Document> docs;
    // All documents are loaded before any table is handled, so one that cannot be read ends the
    // run with nothing written. Binary mode keeps the line ends as they are in the file.
    for (int i = 3; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "readme_tables: " << argv[i] << " cannot be read\n";
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        docs.push_back({argv[i], text.str()});
    }
    // Stops before tables() is called; otherwise a dialog that could not be read would go into the
    // "controls" table.
    const DialogFacts facts = readDialogFacts(uiFile);
    if (!facts.problem.empty()) {
        std::cerr << "readme_tables: " << facts.problem << '\n';
        return 1;
    }
    // Counts misplaced tables, missing end markers and, with --check, tables that differ. One
    // problem does not stop the run, so all of them are reported at once.
    int differ = 0;
    for (const auto& [name, table] : tables(uiFile)) {
        // The begin marker takes its newline with it and the end marker does not, so the text
        // between them is exactly the table with its own final newline.
        const std::string begin = "<!-- BEGIN generated: " + name + " -->\n";
        const std::string end = "<!-- END generated: " + name + " -->";
        // Pointers into docs, valid because docs no longer grows. A document that has the marker
        // twice is entered twice, so the size check below catches a repeat within one page as well
        // as one across two pages.
        std::vector<Document*> holders;
        for (Document& d : docs) {
            const auto b = d.text.find(begin);
            if (b == std::string::npos) continue;
            holders.push_back(&d);
            if (d.text.find(begin, b + begin.size()) != std::string::npos) holders.push_back(&d);
        }
        if (holders.size() != 1) {
            std::cerr << "readme_tables: the table \"" << name << "\" (" << begin.substr(0, begin.size() - 1) << " ... "
                      << end << ") stands in " << holders.size() << " places of the documents given";
            for (const Document* d : holders) std::cerr << ' ' << d->path;
            std::cerr << "; it must stand in exactly one\n";
            ++differ;
            continue;
        }
        Document& d = *holders.front();
        const auto b = d.text.find(begin);
        // Searched from the begin marker on, so an end marker standing earlier in the text is not
        // taken for this table's.
        const auto e = d.text.find(end, b);
        if (e == std::string::npos) {
            std::cerr << "readme_tables: the table \"" << name << "\" in " << d.path << " has no " << end << '\n';
            ++differ;
            continue;
        }
        // For "options" the begin marker is 34 characters long with its newline, so the table
        // starts at b + 34 and is e - from characters long.
        const auto from = b + begin.size();
        // An equal table is left alone in both modes, which keeps changed false and the file
        // untouched.
        if (d.text.compare(from, e - from, table) == 0) continue;
        if (write) {
            // The new text may be longer or shorter and moves all that follows, which is why each
            // table searches for its markers again.
            d.text.replace(from, e - from, table);
            d.changed = true;
        } else {
            std::cerr << "readme_tables: the table \"" << name << "\" in " << d.path
                      << " differs from the command table; it should read:\n"
                      << table;
            ++differ;
        }
    }
    if (write) {
        // Writing waits until every table has been handled, so a document that holds several
        // tables is written once. Tables in their place are stored even when another one is
        // misplaced; the exit code is then still 1.
        for (const Document& d : docs) {
            if (!d.changed) continue;
            std::ofstream out(d.path, std::ios::binary | std::ios::trunc);
            out << d.text;
            if (!out) {
                std::cerr << "readme_tables: " << d.path << " cannot be written\n";
                return 1;
            }
        }
        return differ ? 1 : 0;
    }
    if (differ) std::cerr << "readme_tables: run  build/bin/readme_tables --write src/plugin/rotundaII.ui docs/*.md\n";
    return differ ? 1 : 0;
}
