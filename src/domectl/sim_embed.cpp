// sim_embed.cpp - the simulator that `domectl --sim` runs in-process.
#include "domectl/sim_embed.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "domectl/sim_folders.h"

namespace rotunda::domectl {

namespace {

// The files of the running embedded simulator, for a signal handler. Plain
// character arrays: a handler may read them but not a std::string.
char gLinkFile[4096];
// Both slots are filled once a simulator has started and emptied by its destructor; a first
// character of zero means there is nothing to remove. The process has one pair, which holds the
// paths of the simulator started last.
char gFolder[4096];

// Text that does not fit with its terminator is dropped whole, since a shortened path could name a
// different file for the handler to delete.
void remember(char (&slot)[4096], const std::string& text) {
    if (text.size() >= sizeof slot) {
        slot[0] = '\0';
        return;
    }
    std::memcpy(slot, text.c_str(), text.size() + 1);
}

// A whole unsigned number; nothing else in the text.
bool parseCount(const std::string& text, unsigned long long max, unsigned long long& value) {
    // Twenty digits are enough for the largest 64-bit value, 18446744073709551615; a larger
    // twenty-digit number passes here and is caught by ERANGE below.
    if (text.empty() || text.size() > 20) return false;
    // strtoull would accept leading spaces and a sign, and turn "-1" into a huge value, so only
    // digits get through to it.
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v > max) return false;
    value = v;
    return true;
}

bool parseRate(const std::string& text, double& rate) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text, so "0.2x" fails. The finite test matters for
    // "nan", which would slip past both range comparisons below.
    if (errno == ERANGE || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    if (v < 0.0 || v > 1.0) return false;
    rate = v;
    return true;
}

std::string temporaryRoot() {
    // Only an absolute path is taken; an unset, empty or relative value passes on to the next name
    // and at last to /tmp.
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const char* v = std::getenv(name);
        if (v && *v == '/') return v;
    }
    return "/tmp";
}

}  // namespace

namespace {

// rotunda-sim's own form: KIND:rate=P, KIND:next=N, KIND:after=K[,count=N].
bool parseSimProcessFault(const std::string& text, std::size_t colon, sim::FaultRules& rules, std::string& error) {
    const std::string name = text.substr(0, colon);
    sim::FaultKind kind{};
    if (!sim::faultFromName(name, kind)) {
        error = "unknown fault kind \"" + name + "\"";
        return false;
    }
    // Built apart and stored only once the whole text has parsed, so a failure leaves the caller's
    // rules as they were.
    sim::FaultRule rule;
    bool counted = false;
    std::size_t pos = colon + 1;
    for (;;) {
        const std::size_t comma = text.find(',', pos);
        const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const std::size_t eq = item.find('=');
        // Without an equals sign, eq + 1 would wrap round to 0 and make the whole item its own
        // value; the value is left empty instead and ok refuses the item.
        const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        unsigned long long n = 0;
        bool ok = eq != std::string::npos;
        if (ok && key == "rate") {
            ok = parseRate(value, rule.rate);
        } else if (ok && (key == "next" || key == "count")) {
            // next and count fill the same field, so the later of the two in a text wins.
            ok = parseCount(value, std::numeric_limits<std::uint32_t>::max(), n) && n > 0;
            rule.count = static_cast<std::uint32_t>(n);
            counted = true;
        } else if (ok && key == "after") {
            ok = parseCount(value, std::numeric_limits<std::uint64_t>::max(), n);
            rule.afterFrames = n;
        } else {
            ok = false;
        }
        if (!ok) {
            error = "\"" + text + "\": \"" + item + "\" is not rate=P, next=N, after=K or count=N";
            return false;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // after=K alone means a single fault, as after:K does in the short form. This waits for the
    // last item because count may stand before or after it.
    if (rule.afterFrames > 0 && !counted) rule.count = 1;
    rules[static_cast<std::size_t>(kind)] = rule;
    return true;
}

}  // namespace

bool parseSimFault(const std::string& text, sim::FaultRules& rules, std::string& error) {
    const std::size_t eq = text.find('=');
    const std::size_t colon = text.find(':');
    // The sign that comes first picks the form: "noise:next=3" goes to the longer one,
    // "noise=next:3" stays here. With no equals sign eq is npos, greater than any position, so
    // "noise:x" goes there too.
    if (colon != std::string::npos && colon < eq) return parseSimProcessFault(text, colon, rules, error);
    if (eq == std::string::npos) {
        error = "\"" + text + "\" is not KIND=RATE (e.g. noise=0.2)";
        return false;
    }
    const std::string name = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    sim::FaultKind kind{};
    if (!sim::faultFromName(name, kind)) {
        error = "unknown fault kind \"" + name +
                "\" (noise, checksum, command, length, short, silence, late, home-error, hangup)";
        return false;
    }
    sim::FaultRule rule;
    const auto bad = [&] {
        error = "\"" + text + "\": the value must be a rate from 0 to 1, next:N, after:K or after:K:N";
        return false;
    };
    constexpr unsigned long long maxCount = std::numeric_limits<std::uint32_t>::max();
    constexpr unsigned long long maxFrames = std::numeric_limits<std::uint64_t>::max();
    if (value.rfind("next:", 0) == 0) {
        unsigned long long n = 0;
        if (!parseCount(value.substr(5), maxCount, n) || n == 0) return bad();
        rule.count = static_cast<std::uint32_t>(n);
    } else if (value.rfind("after:", 0) == 0) {
        const std::string rest = value.substr(6);
        // "after:10:2" leaves "10:2" here, giving 10 frames and a count of 2; "after:10" has no
        // second colon, so n keeps its 1.
        const std::size_t colon = rest.find(':');
        unsigned long long k = 0, n = 1;
        if (!parseCount(rest.substr(0, colon), maxFrames, k)) return bad();
        if (colon != std::string::npos && (!parseCount(rest.substr(colon + 1), maxCount, n) || n == 0)) return bad();
        rule.afterFrames = k;
        rule.count = static_cast<std::uint32_t>(n);
    } else if (!parseRate(value, rule.rate)) {
        return bad();
    }
    // There is one rule per kind, so a later text for the same kind replaces the earlier rule
    // whole.
    rules[static_cast<std::size_t>(kind)] = rule;
    return true;
}

// An unset knob keeps what the options already hold, while pacing and the log path are overwritten
// on each call. When a fault text fails, the options have already been changed in part.
bool simOptions(const SimKnobs& knobs, sim::Options& o, std::string& error) {
    if (knobs.degreesPerSecond) o.degreesPerSecond = *knobs.degreesPerSecond;
    if (knobs.shutterSeconds) o.shutterSeconds = *knobs.shutterSeconds;
    if (knobs.encoderTicks) o.encoderTicks = *knobs.encoderTicks;
    if (knobs.firmware) o.firmware = *knobs.firmware;
    if (knobs.seed) o.seed = *knobs.seed;
    if (knobs.hangupMs) o.hangupMs = *knobs.hangupMs;
    if (knobs.adapterLatencyMs) o.adapterLatencyMs = *knobs.adapterLatencyMs;
    o.pacing = !knobs.noPacing;
    o.logPath = knobs.logPath;
    for (const std::string& f : knobs.faults) {
        if (!parseSimFault(f, o.faults, error)) return false;
    }
    return true;
}

std::string simSettingsPath(const std::string& userSettingsPath) {
    return (std::filesystem::path(userSettingsPath).parent_path() / "settings-sim.ini").string();
}

std::unique_ptr<EmbeddedSimulator> EmbeddedSimulator::start(sim::Options options, std::string& error) {
    std::string pattern = simFolderPattern(temporaryRoot());
    // mkdtemp fills in the pattern's placeholder in the string's own buffer, so from here on
    // pattern is the name of the folder it made.
    if (!::mkdtemp(pattern.data())) {
        error = "the simulator's folder could not be made in " + temporaryRoot() + ": " + std::strerror(errno);
        return nullptr;
    }
    options.link = pattern + "/dome";
    std::unique_ptr<EmbeddedSimulator> s(new EmbeddedSimulator(std::move(options)));
    // Both paths are set before the start is tried, because the destructor needs them to clean up
    // when it fails.
    s->folder_ = pattern;
    s->link_ = s->sim_.options().link;
    std::string why;
    if (!s->sim_.start(&why)) {
        error = "the simulator did not start: " + why;
        return nullptr;  // the destructor removes the folder
    }
    remember(gLinkFile, s->link_);
    remember(gFolder, s->folder_);
    return s;
}

EmbeddedSimulator::~EmbeddedSimulator() {
    sim_.stop();  // removes the link it made
    // Emptied before the files go, so that a handler running later does not delete something else
    // that has taken these names.
    gLinkFile[0] = '\0';
    gFolder[0] = '\0';
    // The error_code forms do not throw for a file that is missing or cannot be removed, as a
    // destructor needs. The link goes first, because a folder is removed only when empty.
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    std::filesystem::remove(folder_, ec);
}

// Uses only unlink and rmdir on the plain arrays, both of which a signal handler may call; rmdir
// needs the link gone first.
void removeEmbeddedSimulatorFiles() noexcept {
    if (gLinkFile[0]) ::unlink(gLinkFile);
    if (gFolder[0]) ::rmdir(gFolder);
}

}  // namespace rotunda::domectl
