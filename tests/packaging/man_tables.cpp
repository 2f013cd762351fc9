// man_tables - the command and option sections of the domectl(1) man page,
// made from the command table, and the check that rotunda-sim(1) names every
// option its --help lists.
//
//   man_tables --check domectl.1        exit 1 when a section differs
//   man_tables --write domectl.1        rewrite the sections in place
//   man_tables --check-sim rotunda-sim.1 ROTUNDA_SIM
//                                       exit 1 when an option of
//                                       `rotunda-sim --help` is not described
//
// A section sits between the roff comments ".\" BEGIN generated: NAME" and
// ".\" END generated: NAME"; the rest of the page is written by hand and
// left as it is.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/plain_number.h"
#include "domectl/command_table.h"

namespace {

using namespace rotunda::domectl;

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Text for a roff line: backslashes escaped, the hyphens of a word that
// starts with one (an option, a negative number) written as minus signs, `code` in bold, and no line
// that starts with a control character.
std::string roffText(const std::string& text) {
    std::string out;
    bool bold = false;
    bool inOption = false;  // within a word that starts with a minus: --sim-speed
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-' && (i == 0 || !isWordChar(text[i - 1]))) inOption = true;
        else if (c != '-' && !isWordChar(c)) inOption = false;
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-' && inOption) {
            out += "\\-";
        } else if (c == '`') {
            out += bold ? "\\fR" : "\\fB";
            bold = !bold;
        } else {
            out += c;
        }
    }
    if (bold) out += "\\fR";
    // A line that starts with . or ' would be read as a request.
    std::string guarded;
    bool lineStart = true;
    for (const char c : out) {
        if (lineStart && (c == '.' || c == '\'')) guarded += "\\&";
        guarded += c;
        lineStart = c == '\n';
    }
    return guarded;
}

// A synopsis of arguments: the placeholders (AZ, NAME=VALUE..., ADDR:PORT)
// in italics, the rest as given.
std::string roffArguments(const std::string& arguments) {
    static const std::regex placeholder(R"([A-Z][A-Z0-9_]*(?:[=:][A-Z][A-Z0-9_]*)?(?:\.\.\.)?)");
    std::string out;
    std::size_t at = 0;
    for (std::sregex_iterator it(arguments.begin(), arguments.end(), placeholder), end; it != end; ++it) {
        const auto pos = static_cast<std::size_t>(it->position());
        const bool standsAlone = (pos == 0 || !isWordChar(arguments[pos - 1]) ) &&
                                 (pos + it->length() == arguments.size() || !isWordChar(arguments[pos + it->length()]));
        if (!standsAlone) continue;
        out += roffText(arguments.substr(at, pos - at));
        out += "\\fI" + roffText(it->str()) + "\\fR";
        at = pos + static_cast<std::size_t>(it->length());
    }
    out += roffText(arguments.substr(at));
    return out;
}

std::string optionHead(const OptionEntry& o) {
    std::string head = "\\fB" + roffText(o.name) + "\\fR";
    if (!o.isFlag()) head += " " + roffArguments(o.value);
    return head;
}

// The option's help with the range of its value, as --help says it.
std::string optionHelp(const OptionEntry& o) {
    std::string help = o.help;
    if (o.number) {
        const std::string range = rotunda::cli::describe(*o.number);
        if (!help.empty() && help.back() == ')') help = help.substr(0, help.size() - 1) + "; " + range + ")";
        else help += " (" + range + ")";
    }
    if (!o.needs.empty()) help += "; only with " + o.needs;
    if (!o.excludes.empty()) help += "; not with " + o.excludes + (o.why.empty() ? "" : ": " + o.why);
    return help;
}

std::string optionItem(const OptionEntry& o) { return ".TP\n" + optionHead(o) + "\n" + roffText(optionHelp(o)) + "\n"; }

std::string optionSection(OptionEntry::Group group) {
    std::string s;
    for (const OptionEntry& o : globalOptions())
        if (o.group == group) s += optionItem(o);
    return s;
}

std::string commandHead(const CommandEntry& c) {
    std::string head = "\\fB" + roffText(c.name) + "\\fR";
    if (!c.arguments.empty()) head += " " + roffArguments(c.arguments);
    for (const std::string& a : c.aliases) head += ", \\fB" + roffText(a) + "\\fR";
    return head;
}

std::string commandItem(const CommandEntry& c) {
    std::string s = ".TP\n" + commandHead(c) + "\n";
    std::string summary = c.summary;
    if (c.where == CommandEntry::ShellOnly) summary += " (in the shell only)";
    if (c.where == CommandEntry::CommandLineOnly) summary += " (not in the shell)";
    s += roffText(summary) + "\n";
    if (!c.details.empty()) s += ".IP\n" + roffText(c.details) + "\n";
    if (!c.options.empty()) {
        s += ".RS\n";
        for (const OptionEntry& o : c.options) s += optionItem(o);
        s += ".RE\n";
    }
    return s;
}

std::string commandSection() {
    std::string s;
    for (const CommandEntry& c : commandTable()) s += commandItem(c);
    return s;
}

struct Section {
    std::string name;
    std::string text;
    // What the section must describe, each with the line that heads it.
    std::vector<std::pair<std::string, std::string>> items;
};

std::vector<Section> sections() {
    std::vector<Section> v;
    for (const auto& [name, group] : {std::pair{"options", OptionEntry::General},
                                      std::pair{"simulator-options", OptionEntry::Simulator}}) {
        Section s{name, optionSection(group), {}};
        for (const OptionEntry& o : globalOptions())
            if (o.group == group) s.items.emplace_back("the option " + o.name, optionHead(o));
        v.push_back(std::move(s));
    }
    Section commands{"commands", commandSection(), {}};
    for (const CommandEntry& c : commandTable()) {
        commands.items.emplace_back("the command " + c.name, commandHead(c));
        for (const OptionEntry& o : c.options)
            commands.items.emplace_back("the option " + o.name + " of the command " + c.name, optionHead(o));
    }
    v.push_back(std::move(commands));
    return v;
}

std::string readFile(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ok = static_cast<bool>(in) || in.eof();
    return text.str();
}

// The heads of the items (".TP" then a head line) in a piece of a page.
std::set<std::string> itemHeads(const std::string& text) {
    std::set<std::string> heads;
    std::istringstream in(text);
    std::string line;
    bool afterTP = false;
    while (std::getline(in, line)) {
        if (afterTP) heads.insert(line);
        afterTP = line == ".TP";
    }
    return heads;
}

int checkDomectl(const std::string& path, bool write) {
    bool ok = false;
    std::string page = readFile(path, ok);
    if (!ok || page.empty()) {
        std::cerr << "man_tables: " << path << " cannot be read\n";
        return 1;
    }
    int differ = 0;
    for (const Section& section : sections()) {
        const std::string begin = ".\\\" BEGIN generated: " + section.name + "\n";
        const std::string end = ".\\\" END generated: " + section.name;
        const auto b = page.find(begin);
        const auto e = b == std::string::npos ? std::string::npos : page.find(end, b);
        if (b == std::string::npos || e == std::string::npos) {
            std::cerr << "man_tables: " << path << " has no section \"" << section.name << "\" ("
                      << begin.substr(0, begin.size() - 1) << " ... " << end << ")\n";
            ++differ;
            continue;
        }
        const auto from = b + begin.size();
        const std::string current = page.substr(from, e - from);
        if (current == section.text) continue;
        if (write) {
            page.replace(from, e - from, section.text);
            continue;
        }
        ++differ;
        // Say first what is missing and what is left over, then the rest.
        const std::set<std::string> heads = itemHeads(current);
        std::set<std::string> expected;
        for (const auto& [what, head] : section.items) {
            expected.insert(head);
            if (heads.count(head) == 0)
                std::cerr << path << ": " << what << " of the command table is missing from the section \""
                          << section.name << "\" (expected an item headed: " << head << ")\n";
        }
        for (const std::string& head : heads)
            if (expected.count(head) == 0)
                std::cerr << path << ": the section \"" << section.name << "\" describes " << head
                          << ", which the command table does not have\n";
        std::cerr << path << ": the section \"" << section.name
                  << "\" differs from the command table; it should read:\n"
                  << section.text;
    }
    if (write) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << page;
        return out ? 0 : 1;
    }
    if (differ > 0)
        std::cerr << "man_tables: " << differ << " section(s) of " << path
                  << " differ from the command table; after a build, `build/bin/man_tables --write " << path
                  << "` brings them up to date (then describe anything new in the page's other parts too)\n";
    return differ == 0 ? 0 : 1;
}

// The options `rotunda-sim --help` lists, each of which the page must
// describe as an item of its own (".TP" then a line naming it).
int checkSimulator(const std::string& path, const std::string& program) {
    bool ok = false;
    const std::string page = readFile(path, ok);
    if (!ok || page.empty()) {
        std::cerr << "man_tables: " << path << " cannot be read\n";
        return 1;
    }
    const std::string command = "'" + program + "' --help 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        std::cerr << "man_tables: cannot run " << program << "\n";
        return 1;
    }
    std::string help;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) help.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) {
        std::cerr << "man_tables: " << program << " --help failed:\n" << help;
        return 1;
    }
    // The option names at the start of --help's option lines.
    static const std::regex optionLine(R"(^\s+(-[a-zA-Z],)?\s*(--[a-z][a-z0-9-]*))");
    std::set<std::string> options;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, optionLine)) options.insert(m[2].str());
    }
    if (options.empty()) {
        std::cerr << "man_tables: found no options in the output of " << program << " --help:\n" << help;
        return 1;
    }
    const std::set<std::string> heads = itemHeads(page);
    int missing = 0;
    for (const std::string& option : options) {
        const std::string roffName = "\\fB" + roffText(option) + "\\fR";
        bool found = false;
        for (const std::string& head : heads) found = found || head.find(roffName) != std::string::npos;
        if (!found) {
            std::cerr << path << ": the option " << option << " of `rotunda-sim --help` is missing (expected an item "
                      << "under OPTIONS: .TP, then a line naming " << roffName << ")\n";
            ++missing;
        }
    }
    // And nothing described that the program no longer takes.
    static const std::regex described(R"(^\\fB\\-\\-([a-z][a-z0-9-]*)\\fR)");
    for (const std::string& head : heads) {
        std::smatch m;
        if (std::regex_search(head, m, described) && options.count("--" + m[1].str()) == 0) {
            std::cerr << path << ": describes --" << m[1].str() << ", which `rotunda-sim --help` does not list\n";
            ++missing;
        }
    }
    return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && (args[0] == "--check" || args[0] == "--write")) return checkDomectl(args[1], args[0] == "--write");
    if (args.size() == 3 && args[0] == "--check-sim") return checkSimulator(args[1], args[2]);
    std::cerr << "usage: man_tables --check|--write domectl.1\n"
                 "       man_tables --check-sim rotunda-sim.1 ROTUNDA_SIM\n";
    return 2;
}
