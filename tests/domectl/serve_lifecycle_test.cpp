// domectl serve as a process: its command line, start-up notice, ports,
// discovery, the UniqueID kept in the settings file, and a clean stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dome/observatory.h"
#include "domectl/serve_command.h"
#include "domectl/server_file.h"
#include "support/http_wire.h"
#include "support/serve_process.h"

namespace servetest {
namespace {

// A socket bound on 127.0.0.1 at a port the system picks, to hold that
// port taken.
class HeldPort {
public:
    // The constructor reports failure through port_: it stays 0 if the socket or the bind fails,
    // so a test checks port() before relying on it. SOCK_CLOEXEC keeps the descriptor out of any
    // program that is exec'd, which leaves this object alone holding the port.
    explicit HeldPort(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        // A datagram socket holds its port by the bind alone. A stream socket is also put into
        // listening, as a real server on that port would be.
        if (type == SOCK_STREAM) ::listen(fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname has overwritten the requested port 0 with the one the system chose, in
        // network byte order.
        port_ = ntohs(a.sin_port);
    }
    // Closing frees the port, so the object has to outlive the serve run that is meant to find it
    // taken.
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// Sends the discovery probe to 127.0.0.1:port; the answer, or "" when none
// comes within two seconds.
std::string probe(int port, const std::string& text = "alpacadiscovery1") {
    // The socket is never bound by hand: the first sendto gives it a port of its own, and the
    // answer comes back to that port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    std::string answer;
    // UDP does not tell the sender that nobody answered, so silence shows only as this timeout. A
    // test that expects no answer therefore spends the full two seconds here.
    if (::poll(&p, 1, 2000) == 1) {
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The checks in here are EXPECTs because a fatal ASSERT can only be used in a function that
// returns void. A failed check is recorded and the function still returns a string.
std::string uniqueIdOf(ServeProcess& serve) {
    Client http = serve.client();
    const Reply r = http.getPath("/management/v1/configureddevices");
    EXPECT_EQ(r.status, 200) << r.text();
    const Json& devices = r.value();
    EXPECT_TRUE(devices.is_array() && devices.size() == 1) << r.body;
    // An EXPECT does not stop the function, so this return keeps devices[0] from being reached
    // when the list is empty or is no list.
    if (!devices.is_array() || devices.empty()) return "";
    EXPECT_EQ(devices[0].value("DeviceType", ""), "Dome");
    EXPECT_EQ(devices[0].value("DeviceNumber", -1), 0);
    return devices[0].value("UniqueID", "");
}

std::string storedId(const std::string& settings) {
    std::smatch m;
    const std::string text = readFile(settings);
    // The part [^\[]* cannot cross an opening bracket, so a UniqueID in a later section is not
    // taken for the one under [Server]. The value ends at the first white space, and a file
    // without the key gives "".
    static const std::regex key(R"(\[Server\][^\[]*UniqueID = (\S+))");
    return std::regex_search(text, m, key) ? m[1].str() : "";
}

TEST(ServeUniqueId, IsMadeOnceKeptInTheSettingsFileAndStableAcrossRestarts) {
    struct Case {
        const char* name;
        const char* settings;    // before the first run
        const char* expected;    // the ID to see, or null for a new one
        bool warned;             // a replaced stored value is reported
    };
    const Case cases[] = {
        {"none stored", "", nullptr, false},
        {"one stored", "[Server]\nUniqueID = 0F8FAD5B-D9CB-469F-A165-70867728950E\n",
         "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
        {"garbage stored", "[Server]\nUniqueID = not-a-uuid\n", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeProcess serve({}, {"--listen", "127.0.0.1:0", "--no-discovery"}, c.settings);
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        const std::string first = uniqueIdOf(serve);
        // A valid stored ID has to come back exactly as it was spelt, capitals included. A new one
        // is checked by form only: lower case, with the version and variant digits of a random
        // UUID.
        if (c.expected) {
            EXPECT_EQ(first, c.expected);
        } else {
            EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                           "[0-9a-f]{12}")))
                << first;
        }
        // This is read while the server is still running, so the ID must be in the file once
        // start-up is over, not only after a clean stop.
        EXPECT_EQ(storedId(serve.settings), first);
        ServeProcess::Exit e = serve.stop();
        EXPECT_EQ(e.code, 0) << e.err;
        // Comparing two booleans checks both directions: the garbage row must give the warning,
        // and the other two must not.
        EXPECT_EQ(e.err.find("not a UUID") != std::string::npos, c.warned) << e.err;

        // The next run, and the one after, serve the same ID.
        for (int run = 0; run < 2; ++run) {
            // The same ServeProcess is started again, so it runs on the settings the first run
            // left behind. In the garbage case this shows that the bad value was really replaced,
            // since no warning may come a second time.
            ASSERT_TRUE(serve.start()) << serve.stderrText();
            EXPECT_EQ(uniqueIdOf(serve), first);
            e = serve.stop();
            EXPECT_EQ(e.code, 0) << e.err;
            EXPECT_EQ(e.err.find("warning"), std::string::npos) << e.err;
        }
    }
}

// Each server starts with no stored ID, so three distinct results show that the ID is neither a
// constant nor derived from the machine.
TEST(ServeUniqueId, DifferentSettingsFilesServeDifferentDevices) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ServeProcess serve({}, {"--listen", "127.0.0.1:0", "--no-discovery"});
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        ids.insert(uniqueIdOf(serve));
        EXPECT_EQ(serve.stop().code, 0);
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST(ServeUniqueId, AnIdThatCannotBeStoredHoldsForTheRunAndIsReported) {
    TempDir dir;
    // A folder that cannot be made: a file stands where it would go.
    writeFile(dir.file("a-file"), "");
    // A path that runs through a regular file fails for every user, root included, which a folder
    // with its write permission removed would not.
    rotunda::host::IniSettingsStore store(dir.file("a-file/settings.ini"));
    std::string warning;
    const std::string id = rotunda::domectl::ensureUniqueId(store, warning);
    EXPECT_TRUE(rotunda::domectl::isUuid(id)) << id;
    EXPECT_NE(warning.find("could not be stored"), std::string::npos) << warning;
}

TEST(ServePieces, UuidsAreRandomVersionFourInTheUsualForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = rotunda::domectl::makeUuid();
        ASSERT_TRUE(rotunda::domectl::isUuid(id)) << id;
        // In the 8-4-4-4-12 form the version digit is at index 8+1+4+1 = 14 and the variant digit
        // at 14+4+1 = 19.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        // isUuid accepts capitals as well, as the table below shows, so the lower case of a new ID
        // needs a check of its own.
        EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    struct Case {
        const char* text;
        bool uuid;
    };
    // Each rejected row breaks one rule: no hyphens, one digit short, a g among the hex digits, an
    // underscore for a hyphen, and no text at all.
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true}, {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0f8fad5bd9cb469fa16570867728950e", false},    {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false}, {"0f8fad5b_d9cb-469f-a165-70867728950e", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rotunda::domectl::isUuid(c.text), c.uuid) << c.text;
}

TEST(ServePieces, TheParkFieldTakesTheAzimuthAtItsTwoDecimals) {
    struct Case {
        double azimuth, field;
    };
    const Case cases[] = {
        {0.0, 0.0}, {123.456, 123.46}, {123.454, 123.45}, {359.99, 359.99}, {359.994, 359.99},
        {359.995, 0.0},  // rounds to 360, the same place as 0
        {359.9999, 0.0},
    };
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so a result rounded by arithmetic
    // need not match the literal bit for bit, while 360 in place of 0 still fails.
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(rotunda::dome::parkFieldValue(c.azimuth), c.field) << c.azimuth;
}

TEST(ServeStartup, TheNoticeSaysWhereItServesAndThatOnlyThisMachineCanReachIt) {
    struct Case {
        std::vector<std::string> args;
        const char* address;
        bool discovery;
    };
    const Case cases[] = {
        {{"--listen", "127.0.0.1:0", "--no-discovery"}, "127.0.0.1", false},
        {{"--listen", ":0", "--discovery-port", "0"}, "127.0.0.1", true},  // the address stays loopback
        {{"--listen", "127.0.0.2:0", "--no-discovery"}, "127.0.0.2", false},
        // Loopback however it is spelt: what is bound decides.
        {{"--listen", "127.1:0", "--no-discovery"}, "127.0.0.1", false},
        {{"--listen", "127.0.0.01:0", "--no-discovery"}, "127.0.0.1", false},
        {{"--listen", "localhost:0", "--no-discovery"}, "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        // The trace shows the listen text, which is args[1] only because every row puts --listen
        // first.
        SCOPED_TRACE(c.args[1]);
        ServeProcess serve({}, c.args);
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        EXPECT_NE(serve.notice.find(std::string("http://") + c.address + ":" + std::to_string(serve.port) + "/"),
                  std::string::npos)
            << serve.notice;
        EXPECT_NE(serve.notice.find("to this machine only"), std::string::npos) << serve.notice;
        EXPECT_EQ(serve.notice.find("NETWORK"), std::string::npos) << serve.notice;
        // The other commands are pointed at the address bound, not at the
        // text given.
        const auto record = rotunda::domectl::readServerFile(rotunda::domectl::serverFilePath(serve.settings));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->url, std::string("http://") + c.address + ":" + std::to_string(serve.port));
        // The loopback Host check holds: a foreign name is refused.
        const struct {
            const char* host;
            int status;
        } hosts[] = {{"attacker.example", 403}, {"localhost", 200}};
        for (const auto& h : hosts) {
            // Each host name gets its own connection, so the refusal of the first cannot affect
            // the second. The request is written out by hand to put any name in the Host header,
            // whatever address is connected to.
            httpwire::WireClient client(serve.port, c.address);
            ASSERT_TRUE(client.send(std::string("GET /management/apiversions HTTP/1.1\r\nHost: ") + h.host +
                                    "\r\n\r\n"));
            const auto r = client.read();
            ASSERT_TRUE(r) << h.host;
            EXPECT_EQ(r->status, h.status) << h.host << ": " << r->body;
        }
        // A discoveryPort of 0 means that discovery is off. The row that passes --discovery-port 0
        // asks for a port picked by the system, so it must end up with a number above 0.
        EXPECT_EQ(serve.discoveryPort != 0, c.discovery) << serve.notice;
        EXPECT_EQ(serve.stop().code, 0);
    }
}

TEST(ServeStartup, BadArgumentsAreUsageErrors) {
    // The rows include 65536, one past the highest port, an IPv6 address without its closing
    // bracket, and --no-discovery given together with a discovery port.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:port"},
        {"--listen", "[::1"},
        {"--listen", "127.0.0.1:0", "--discovery-port", "70000"},
        {"--listen", "127.0.0.1:0", "--discovery-port", "-1"},
        {"--listen", "127.0.0.1:0", "--no-discovery", "--discovery-port", "5"},
        {"--listen", "127.0.0.1:0", "extra"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const std::string& a : args) line += a + " ";
        SCOPED_TRACE(line);
        ServeProcess serve({}, args);
        EXPECT_FALSE(serve.start()) << serve.notice;
        const ServeProcess::Exit e = serve.finish();
        // Exit code 2 marks a usage error, as distinct from the 1 that a port in use gives.
        EXPECT_EQ(e.code, 2) << e.err;
        EXPECT_FALSE(e.err.empty());
    }
}

TEST(ServeStartup, AnHttpPortInUseIsAFailureThatSaysSo) {
    // Declared before the server, so it is destroyed after it and the port stays taken for the
    // whole run.
    HeldPort taken(SOCK_STREAM);
    ASSERT_GT(taken.port(), 0);
    ServeProcess serve({}, {"--listen", "127.0.0.1:" + std::to_string(taken.port()), "--no-discovery"});
    EXPECT_FALSE(serve.start());
    const ServeProcess::Exit e = serve.finish();
    EXPECT_EQ(e.code, 1) << e.err;
    EXPECT_NE(e.err.find(std::to_string(taken.port())), std::string::npos) << e.err;
}

TEST(ServeStartup, ADiscoveryPortInUseLeavesTheServerRunningWithoutDiscovery) {
    // Discovery runs over UDP, whose ports are separate from those of TCP, so only a datagram
    // socket can block it.
    HeldPort taken(SOCK_DGRAM);
    ASSERT_GT(taken.port(), 0);
    ServeProcess serve({}, {"--listen", "127.0.0.1:0", "--discovery-port", std::to_string(taken.port())});
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    EXPECT_EQ(serve.discoveryPort, 0) << serve.notice;
    EXPECT_EQ(Client(serve.port).get("name").value(), Json("Rotunda II"));
    const ServeProcess::Exit e = serve.stop();
    EXPECT_EQ(e.code, 0);
    EXPECT_NE(e.err.find("discovery is off"), std::string::npos) << e.err;
}

TEST(ServeStartup, DiscoveryAnswersWithTheHttpPort) {
    ServeProcess serve({}, {"--listen", "127.0.0.1:0", "--discovery-port", "0"});
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    ASSERT_GT(serve.discoveryPort, 0) << serve.notice;
    // With exceptions turned off, a missing or malformed answer parses to a discarded value, which
    // fails the comparison below instead of throwing out of the test.
    const Json answer = Json::parse(probe(serve.discoveryPort), nullptr, false);
    EXPECT_EQ(answer, Json({{"AlpacaPort", serve.port}}));
    EXPECT_EQ(probe(serve.discoveryPort, "alpacadiscovery2x"), "") << "not a probe of ours";
    EXPECT_EQ(serve.stop().code, 0);
}

// The bytes of the last request in a simulator frame log ("  T > 01 02 ..").
std::string lastRequest(const std::string& log) {
    std::istringstream in(readFile(log));
    std::string last;
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(" > ");
        // Only the text after the marker is kept, so "  T > 01 02" gives "01 02" and requests from
        // two different runs can be compared. A log without requests gives "".
        if (at != std::string::npos) last = line.substr(at + 3);
    }
    return last;
}

// Both stop signals end the server cleanly while the dome is linked: the
// link is ended as every other command ends it, the simulator's port and
// folder are gone, the exit code is 0.
TEST(ServeStop, InterruptAndTerminateStopCleanly) {
    // What ending a link sends: the last request of a command that links
    // and unlinks.
    TempDir reference;
    const std::string referenceLog = reference.file("frames.log");
    const std::string info = std::string(DOMECTL_FILE) + " --plugin " ROTUNDA_PLUGIN_FILE " --settings " +
                             reference.file("settings.ini") + " --sim --sim-no-pacing --sim-log " + referenceLog +
                             " info >/dev/null 2>&1";
    ASSERT_EQ(std::system(info.c_str()), 0);
    const std::string unlink = lastRequest(referenceLog);
    // Without this check, an empty reference would match a serve log that has no requests either,
    // and the comparison at the end would prove nothing.
    ASSERT_FALSE(unlink.empty());

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir logs;
        std::vector<std::string> sim = fastSim();
        sim.insert(sim.end(), {"--sim-log", logs.file("frames.log")});
        ServeProcess serve(sim, {"--listen", "127.0.0.1:0", "--discovery-port", "0"});
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        {
            // The inner scope ends the client before the signal is sent, so the stop is tested
            // with the dome linked and a slew just ordered, but without this client still open.
            Client http = serve.client();
            ASSERT_EQ(http.put("connected", "Connected=true").errorNumber(), 0);
            ASSERT_EQ(http.put("slewtoazimuth", "Azimuth=270").errorNumber(), 0);
        }
        // The folder must hold something now, or finding it empty after the stop would not show
        // that anything was removed.
        EXPECT_FALSE(std::filesystem::is_empty(serve.tmp())) << "the simulator keeps its port link there";
        const int port = serve.port;
        const ServeProcess::Exit e = serve.stop(signal);
        EXPECT_TRUE(e.exited) << e.err;
        EXPECT_EQ(e.code, 0) << e.err;
        EXPECT_NE(e.out.find("Stopped serving."), std::string::npos) << e.out;
        EXPECT_TRUE(std::filesystem::is_empty(serve.tmp())) << "the simulator's files are removed";
        // The last request has to be the same bytes that the info command ended with, so a stop
        // that sent nothing after the slew or its polls would fail here.
        EXPECT_EQ(lastRequest(logs.file("frames.log")), unlink) << "the link was ended";
        EXPECT_EQ(Client(port).get("name").status, -1) << "nothing listens any more";
    }
}

}  // namespace
}  // namespace servetest
