// `domectl --trace` against the simulator's own frame log: every byte the
// simulator logs as received or sent appears in the trace, in the same
// order and direction, with a millisecond time on every line, and a fault
// on the line is named where it happened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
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

// Trace lines: "2027-01-01T22:30:00.123Z > 01 02 0A F4   init", dated as
// serve's other lines are.
Bytes fromTrace(const std::string& err, std::vector<std::string>& problems) {
    Bytes b;
    std::string previous;
    for (const std::string& line : e2e::lines(err)) {
        if (line.rfind("error ", 0) == 0) continue;  // the command's own failure line
        const bool stamped = line.size() > 27 && line[4] == '-' && line[7] == '-' && line[10] == 'T' &&
                             line[13] == ':' && line[16] == ':' && line[19] == '.' && line[23] == 'Z' && line[24] == ' ';
        if (!stamped) {
            problems.push_back("no time: " + line);
            continue;
        }
        // The fixed-width form sorts as the times do.
        const std::string at = line.substr(0, 24);
        if (at < previous) problems.push_back("time went back: " + line);
        previous = at;
        const char direction = line[25];
        if (direction == '>') hexBytes(line.substr(27), b.sent);
        if (direction == '<') hexBytes(line.substr(27), b.received);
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

// One HTTP request to 127.0.0.1:port; the reply's text.
std::string http(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char b[4096];
        for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) reply.append(b, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// serve traces through the same host runtime as every other command.
TEST(Trace, ServeTracesTheLineToo) {
    e2e::TempDir dir;
    e2e::Setup s;
    s.argv = {DOMECTL_FILE, "--plugin", ROTUNDA_PLUGIN_FILE, "--settings", dir.file("settings.ini"), "--sim",
              "--sim-no-pacing", "--trace", "serve", "--listen", "127.0.0.1:0", "--no-discovery"};
    s.env = {{"TMPDIR", dir.path()}, {"HOME", dir.path()}};
    e2e::Child c(s);
    const std::string marker = "http://127.0.0.1:";
    ASSERT_TRUE(c.waitFor([&](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
        << c.out() << c.err();
    const auto at = c.out().find(marker);
    ASSERT_NE(at, std::string::npos) << c.out();
    const int port = std::stoi(c.out().substr(at + marker.size()));
    const std::string body = "Connected=true&ClientID=1&ClientTransactionID=1";
    const std::string reply = http(port, "PUT /api/v1/dome/0/connected HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(reply.find("\"ErrorNumber\":0"), std::string::npos) << reply;
    c.signal(SIGINT);
    const e2e::Outcome o = c.finish(30s);
    EXPECT_EQ(o.rc, 0) << o.err;
    std::vector<std::string> problems;
    const Bytes traced = fromTrace(o.err, problems);
    EXPECT_NE(o.err.find("> 01 02 0A F4                     init"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("init reply: firmware 2.5"), std::string::npos) << o.err;
    EXPECT_FALSE(traced.received.empty());
}

}  // namespace
