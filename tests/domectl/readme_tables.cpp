// readme_tables - the README's tables of domectl's options, commands and
// settings-dialog controls, made from the command table.
//
//   readme_tables --check README.md rotundaII.ui   exit 1 when a table differs
//   readme_tables --write README.md rotundaII.ui   rewrite the tables in place
//
// A table sits between "<!-- BEGIN generated: NAME -->" and
// "<!-- END generated: NAME -->"; everything else is left as it is.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dome/observatory_settings.h"
#include "domectl/command_table.h"

namespace {

using namespace rotunda::host;
using namespace rotunda::domectl;
using rotunda::dome::markdownObservatoryTable;

std::vector<std::pair<std::string, std::string>> tables(const std::string& uiFile) {
    return {
        {"options", markdownOptionTable(OptionEntry::General)},
        {"simulator-options", markdownOptionTable(OptionEntry::Simulator)},
        {"commands", markdownCommandTable()},
        {"controls", markdownControlTable(readDialogFacts(uiFile))},
        {"observatory-settings", markdownObservatoryTable()},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "--check" && std::string(argv[1]) != "--write")) {
        std::cerr << "usage: readme_tables --check|--write README.md rotundaII.ui\n";
        return 2;
    }
    const bool write = std::string(argv[1]) == "--write";
    const std::string path = argv[2];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "readme_tables: " << path << " cannot be read\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string readme = text.str();
    const DialogFacts facts = readDialogFacts(argv[3]);
    if (!facts.problem.empty()) {
        std::cerr << "readme_tables: " << facts.problem << '\n';
        return 1;
    }
    int differ = 0;
    for (const auto& [name, table] : tables(argv[3])) {
        const std::string begin = "<!-- BEGIN generated: " + name + " -->\n";
        const std::string end = "<!-- END generated: " + name + " -->";
        const auto b = readme.find(begin);
        const auto e = b == std::string::npos ? std::string::npos : readme.find(end, b);
        if (b == std::string::npos || e == std::string::npos) {
            std::cerr << "readme_tables: " << path << " has no table \"" << name << "\" (" << begin.substr(0, begin.size() - 1)
                      << " ... " << end << ")\n";
            ++differ;
            continue;
        }
        const auto from = b + begin.size();
        if (readme.compare(from, e - from, table) == 0) continue;
        if (write) {
            readme.replace(from, e - from, table);
        } else {
            std::cerr << "readme_tables: the table \"" << name << "\" in " << path
                      << " differs from the command table; it should read:\n"
                      << table;
            ++differ;
        }
    }
    if (write) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << readme;
        return out ? 0 : 1;
    }
    if (differ) std::cerr << "readme_tables: run  build/bin/readme_tables --write README.md src/plugin/rotundaII.ui\n";
    return differ ? 1 : 0;
}
