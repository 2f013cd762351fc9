// fuzz_settings.cpp - the settings file parser and the value conversions
// of the host's settings store against arbitrary text.
//
// The whole input is parsed as a settings file, then used as a value that
// is written into that file's document and read back; its first bytes also
// make an int and a double that must survive being written and read. A
// file the store takes as settings must stay one once a value is written
// into it.
// Every property is checked inside the target; a violation aborts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "host/ini_settings_store.h"
#include "plugin/driver_profile.h"

namespace {

using rotunda::host::IniDocument;
using rotunda::host::IniLine;

[[noreturn]] void violated(const char* what, int line) {
    std::fprintf(stderr, "fuzz_settings: property violated at line %d: %s\n", line, what);
    std::abort();
}

#define FUZZ_CHECK(condition)                              \
    do {                                                   \
        if (!(condition)) violated(#condition, __LINE__);  \
    } while (0)

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// (section, key) -> the value a lookup gives, for every entry.
std::map<std::pair<std::string, std::string>, std::string> lookups(const IniDocument& doc) {
    std::map<std::pair<std::string, std::string>, std::string> out;
    for (const IniLine& l : doc.lines)
        if (l.kind == IniLine::Kind::Entry) out[{l.section, l.key}] = l.value;
    return out;
}

void checkDocument(const IniDocument& doc, std::string_view text) {
    // A byte-order mark at the start is not part of the first line.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t newlines = 0;
    for (char ch : text)
        if (ch == '\n') ++newlines;
    // One line per line end, plus an unterminated last line.
    const bool tail = !text.empty() && text.back() != '\n';
    FUZZ_CHECK(doc.lines.size() == newlines + (tail ? 1 : 0));
    for (const IniLine& l : doc.lines) {
        FUZZ_CHECK(l.raw.find('\n') == std::string::npos);
        if (l.kind == IniLine::Kind::Entry) {
            FUZZ_CHECK(!l.key.empty() && !isBlank(l.key.front()) && !isBlank(l.key.back()));
            FUZZ_CHECK(l.key.find('=') == std::string::npos);
        }
        if (l.kind == IniLine::Kind::Section) FUZZ_CHECK(!l.section.empty());
    }
    // A lookup gives the last entry of a key in its section, and a
    // section's list of entries holds each key once, with that value.
    const auto all = lookups(doc);
    for (const auto& [where, value] : all) {
        const auto got = doc.get(where.first, where.second);
        FUZZ_CHECK(got && *got == value);
    }
    for (const IniLine& l : doc.lines) {
        if (l.kind != IniLine::Kind::Section) continue;
        std::size_t inSection = 0;
        for (const auto& entry : all) inSection += entry.first.first == l.section ? 1 : 0;
        const auto listed = doc.entries(l.section);
        FUZZ_CHECK(listed.size() == inSection);
        for (const auto& [key, value] : listed) FUZZ_CHECK(all.at({l.section, key}) == value);
    }
}

// Lines that a second parse of the rendered document would read
// differently: one still ending in a carriage return after its line end was
// taken off, or a first line that begins with a byte-order mark. The parser
// drops every trailing carriage return and every leading mark, so neither
// may remain.
bool changesOnRewrite(const IniDocument& doc) {
    for (const IniLine& l : doc.lines)
        if (!l.raw.empty() && l.raw.back() == '\r') return true;
    return !doc.lines.empty() && doc.lines.front().raw.rfind("\xEF\xBB\xBF", 0) == 0;
}

// A value that reads as an int reads as the same double, and an int's
// text reads back as the int.
void checkConversions(const std::string& value) {
    const auto i = rotunda::host::parseIniInt(value);
    if (i) {
        const auto d = rotunda::host::parseIniDouble(value);
        FUZZ_CHECK(d && *d == static_cast<double>(*i));
        FUZZ_CHECK(rotunda::host::parseIniInt(std::to_string(*i)) == i);
    }
    const auto d = rotunda::host::parseIniDouble(value);
    if (d) {
        const std::string text = rotunda::host::formatIniDouble(*d);
        const auto back = rotunda::host::parseIniDouble(text);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(std::isnan(*d) ? std::isnan(*back) : std::memcmp(&*back, &*d, sizeof(double)) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // 1. The text as a settings file.
    const IniDocument doc = rotunda::host::parseIni(text);
    checkDocument(doc, text);
    for (const IniLine& l : doc.lines)
        if (l.kind == IniLine::Kind::Entry) checkConversions(l.value);
    checkConversions(std::string(text));

    // 2. Writing the document out and reading it again keeps every value.
    FUZZ_CHECK(!changesOnRewrite(doc));
    const std::string rendered = doc.render();
    const IniDocument again = rotunda::host::parseIni(rendered);
    const auto before = lookups(doc);
    FUZZ_CHECK(lookups(again) == before);

    // 3. The text as a value stored into that file, under the driver's own
    //    section and key and under the first entry's names when the store
    //    would accept them: it reads back unchanged and nothing else moves.
    std::pair<std::string, std::string> targets[2] = {{rotunda::profile::Section, rotunda::profile::KeyPortName}, {rotunda::profile::Section, rotunda::profile::KeyPortName}};
    for (const IniLine& l : doc.lines) {
        if (l.kind == IniLine::Kind::Entry && rotunda::host::isValidIniName(l.section, true) &&
            rotunda::host::isValidIniName(l.key, false)) {
            targets[1] = {l.section, l.key};
            break;
        }
    }
    for (const auto& [section, key] : targets) {
        IniDocument edited = rotunda::host::parseIni(text);
        edited.set(section, key, text);
        const IniDocument reread = rotunda::host::parseIni(edited.render());
        const auto got = reread.get(section, key);
        FUZZ_CHECK(got.has_value() && *got == text);
        auto expected = before;
        expected[{section, key}] = std::string(text);
        FUZZ_CHECK(lookups(reread) == expected);
    }

    // 4. Numbers made of the first bytes survive their text form; a value
    //    that is not finite reads as no value.
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        const auto back = rotunda::host::parseIniDouble(rotunda::host::formatIniDouble(d));
        if (std::isfinite(d)) {
            FUZZ_CHECK(back.has_value());
            FUZZ_CHECK(std::memcmp(&*back, &d, sizeof d) == 0);
        } else {
            FUZZ_CHECK(!back.has_value());
        }
    }
    if (size >= sizeof(int)) {
        int i;
        std::memcpy(&i, data, sizeof i);
        FUZZ_CHECK(rotunda::host::parseIniInt(std::to_string(i)) == i);
    }
    // 5. A file taken as settings stays one when the store writes into it,
    //    whatever the value: it is never refused as binary afterwards.
    if (!rotunda::host::settingsTextProblem(text)) {
        for (const auto& [section, key] : targets) {
            IniDocument edited = rotunda::host::parseIni(text);
            edited.set(section, key, text);
            FUZZ_CHECK(!rotunda::host::settingsTextProblem(edited.render()));
        }
    }
    // A NUL byte anywhere makes a file no settings file.
    if (text.find('\0') != std::string_view::npos) FUZZ_CHECK(rotunda::host::settingsTextProblem(text).has_value());
    return 0;
}
