// `domectl --trace` against the simulator's own frame log: every byte the
// simulator logs as received or sent appears in the trace, in the same
// order and direction, with a millisecond time on every line, and a fault
// on the line is named where it happened.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "child.h"

namespace {

using namespace std::chrono_literals;

struct Bytes {
    std::vector<std::uint8_t> sent, received;
};

// Appends the hex pairs at the start of `text` ("01 02 0A F4  init") to
// `into`; stops at the first word that is not a byte.
void hexBytes(const std::string& text, std::vector<std::uint8_t>& into) {
    std::size_t i = 0;
    while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])) &&
           std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
           (i + 2 == text.size() || text[i + 2] == ' ')) {
        into.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 3;
    }
}

// Trace lines: "HH:MM:SS.mmm > 01 02 0A F4   init".
Bytes fromTrace(const std::string& err, std::vector<std::string>& problems) {
    Bytes b;
    long previous = -1;
    for (const std::string& line : e2e::lines(err)) {
        if (line.rfind("error ", 0) == 0) continue;  // the command's own failure line
        const bool stamped = line.size() > 15 && line[2] == ':' && line[5] == ':' && line[8] == '.' && line[12] == ' ';
        if (!stamped) {
            problems.push_back("no time: " + line);
            continue;
        }
        const long ms = std::stol(line.substr(0, 2)) * 3600000 + std::stol(line.substr(3, 2)) * 60000 +
                        std::stol(line.substr(6, 2)) * 1000 + std::stol(line.substr(9, 3));
        if (ms < previous) problems.push_back("time went back: " + line);
        previous = ms;
        const char direction = line[13];
        if (direction == '>') hexBytes(line.substr(15), b.sent);
        if (direction == '<') hexBytes(line.substr(15), b.received);
    }
    return b;
}

// Simulator log lines: "   0.000657 > 01 02 0A F4" or "... < 01 03 8A 05 29 ; checksum".
Bytes fromSimLog(const std::string& log) {
    Bytes b;
    for (const std::string& line : e2e::lines(log)) {
        const auto at = line.find_first_of("<>#");
        if (at == std::string::npos || line[at] == '#' || at + 2 > line.size()) continue;
        hexBytes(line.substr(at + 2), line[at] == '>' ? b.sent : b.received);
    }
    return b;
}

std::string hex(const std::vector<std::uint8_t>& v) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (const std::uint8_t x : v) {
        s += d[x >> 4];
        s += d[x & 0xF];
        s += ' ';
    }
    return s;
}

TEST(Trace, EveryFrameOfTheSimulatorsLogIsTracedInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> faults;
        const char* mustSay;  // in the trace, "" for nothing in particular
    };
    const Case cases[] = {
        {"a clean line", {}, "status reply: shutter "},
        // The 9th reply (a status poll of the goto) is damaged; the driver retries.
        {"a bad checksum", {"--sim-fault", "checksum=after:8"}, "! the controller's reply to status had a bad checksum"},
        {"noise before the replies", {"--sim-fault", "noise=next:3"}, " bytes outside a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        const std::string simLog = dir.file("frames.log");
        e2e::Setup s;
        s.argv = {DOMECTL_FILE,     "--plugin",  ROTUNDA_PLUGIN_FILE, "--settings", dir.file("settings.ini"),
                  "--sim",          "--sim-ticks", "360",            "--sim-speed", "720",
                  "--sim-shutter",  "0.2",        "--sim-no-pacing", "--sim-log",   simLog,
                  "--trace"};
        s.argv.insert(s.argv.end(), c.faults.begin(), c.faults.end());
        s.argv.push_back("shell");
        s.input = "goto 90\nopen\nstatus\n";
        s.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}};
        const e2e::Outcome o = e2e::run(s, 60s);
        ASSERT_EQ(o.rc, 0) << o.out << o.err;

        std::vector<std::string> problems;
        const Bytes traced = fromTrace(o.err, problems);
        const Bytes logged = fromSimLog(e2e::readFile(simLog));
        EXPECT_TRUE(problems.empty()) << problems.front();
        ASSERT_FALSE(logged.sent.empty());
        EXPECT_EQ(hex(traced.sent), hex(logged.sent));
        EXPECT_EQ(hex(traced.received), hex(logged.received));
        // The link opens with the init request, and the unlink ends with the exit.
        EXPECT_NE(o.err.find("> 01 02 0A F4"), std::string::npos);
        EXPECT_NE(o.err.find("init reply: firmware 2.5"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("> 01 03 06 04 F3"), std::string::npos);
        EXPECT_NE(o.err.find(c.mustSay), std::string::npos) << o.err;
    }
}

// A failed link names the fault that caused it, as the trace saw it.
TEST(Trace, AFailedLinkNamesItsFirstCause) {
    struct Case {
        const char* fault;
        const char* says;  // the detail of "error 203: ... (DETAIL)"
    };
    const Case cases[] = {
        {"checksum=next:1", "(the controller's reply to init had a bad checksum: 01 03 8A 05 "},
        {"length=next:1", "(the controller's reply to init had a length of "},
        {"short=next:1", "(the controller's reply to init stopped after "},
        {"command=next:1", "(the controller answered init with a "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        e2e::TempDir dir;
        e2e::Setup s;
        s.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", dir.file("settings.ini"), "--sim",
                  "--sim-no-pacing", "--sim-fault", c.fault, "info"};
        s.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}};
        const e2e::Outcome o = e2e::run(s, 60s);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.err.rfind("error 203: the controller did not complete the connect sequence", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("timed out after 20 ms"), std::string::npos) << "not the quiet-line wait: " << o.err;
        EXPECT_EQ(e2e::lines(o.err).size(), 1u) << o.err;
    }
}

}  // namespace
