// UDP discovery: the probe is answered with the HTTP port, anything else is
// ignored; broadcasts on the loopback interface are received, and while the
// server serves loopback only, senders elsewhere are not answered.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "alpaca/alpaca_discovery.h"
#include "served_dome.h"

namespace {

using rotunda::alpaca::DiscoveryResponder;

// A client socket that sends datagrams to one port of 127.0.0.1 (or of
// `to`, from `from` when given).
class UdpClient {
public:
    explicit UdpClient(int port, const char* to = "127.0.0.1", const char* from = nullptr)
        : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        // The family and port are stored in `to_` once, and each send() reuses them.
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, to, &to_.sin_addr);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // Binding fixes the source address the responder will see. The port stays zero, so the
        // system picks a free one.
        if (from) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &at.sin_addr);
            // The result is kept for the test to check through bound(), because a fatal gtest
            // assertion cannot be used in a constructor.
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        }
    }
    // Also true when no `from` was given, as there was nothing to bind.
    bool bound() const { return bound_; }
    ~UdpClient() { ::close(fd_); }
    void send(const std::string& text) {
        // A fatal assertion returns from this function only, so the calling test carries on after
        // recording the failure.
        ASSERT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
                  static_cast<ssize_t>(text.size()));
    }
    // The next datagram, or nothing within `timeoutMs`.
    std::optional<std::string> receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        // poll() gives 0 on timeout and -1 on error; both are reported as no datagram.
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[512];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        // Built from the received length, so an empty datagram yields an empty string and stays
        // distinct from nullopt.
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_;
    sockaddr_in to_{};
    bool bound_ = true;
};

// An IPv4 address of this machine that is not a loopback one, if any.
std::optional<std::string> otherLocalAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    // Stops at the first match, so the result depends on the order in which the system lists its
    // interfaces.
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // The null test has to come first: getifaddrs() may list an interface without an address.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        // Copies the text into a string that remains valid after the list is freed.
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(Discovery, AnswersTheProbeWithTheAlpacaPortAndIgnoresEverythingElse) {
    // Port 0 lets the system choose the UDP port, which port() then reports. 4321 is only the
    // number to announce; the test opens no HTTP server on it.
    DiscoveryResponder responder("127.0.0.1", 0, 4321);
    std::string why;
    ASSERT_TRUE(responder.start(&why)) << why;
    ASSERT_GT(responder.port(), 0);

    UdpClient client(responder.port());
    // Datagrams that are not the probe, then the probe. The responder takes
    // them in order, so an answer to any of the others would arrive first.
    for (const char* other : {"alpacadiscovery2", "alpacadiscovery", "alpacadiscovery1x", "ALPACADISCOVERY1",
                              "hello", " alpacadiscovery1"})
        client.send(other);
    client.send("alpacadiscovery1");
    auto answer = client.receive(5000);
    ASSERT_TRUE(answer);
    auto json = servertest::Json::parse(*answer, nullptr, false);
    ASSERT_TRUE(json.is_object()) << *answer;
    // Compares the whole object, so an additional field would fail as well as a wrong port.
    EXPECT_EQ(json, servertest::Json({{"AlpacaPort", 4321}}));
    // The six other datagrams must not have been counted either.
    EXPECT_EQ(responder.answered(), 1u);

    // A second probe from the same client shows that the responder keeps serving after its first
    // answer.
    client.send("alpacadiscovery1");
    EXPECT_TRUE(client.receive(5000));
    EXPECT_EQ(responder.answered(), 2u);
    responder.stop();
}

TEST(Discovery, TheServerAnnouncesItsOwnPort) {
    servertest::ServedDome::Options options;
    options.discovery = true;
    servertest::ServedDome d(options);
    ASSERT_GT(d.server->discoveryPort(), 0);
    UdpClient client(d.server->discoveryPort());
    client.send("alpacadiscovery1");
    auto answer = client.receive(5000);
    ASSERT_TRUE(answer);
    // Compared with the port the running server reports, not with a constant.
    EXPECT_EQ(servertest::Json::parse(*answer)["AlpacaPort"], d.server->port());
}

TEST(Discovery, ABroadcastOnTheLoopbackInterfaceIsAnswered) {
    // What client libraries send when they look on the loopback interface.
    servertest::ServedDome::Options options;
    options.discovery = true;
    servertest::ServedDome d(options);
    for (const char* to : {"127.255.255.255", "127.0.0.1"}) {
        SCOPED_TRACE(to);
        // A new socket for each address keeps a late reply to one probe from being taken for the
        // other's.
        UdpClient client(d.server->discoveryPort(), to);
        client.send("alpacadiscovery1");
        auto answer = client.receive(5000);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(servertest::Json::parse(*answer)["AlpacaPort"], d.server->port());
    }
}

TEST(Discovery, WhileServingLoopbackOnlyThisMachinesSendersAreAnswered) {
    auto v4 = [](const char* text) {
        // sockaddr_storage has room for either family, so IPv4 and IPv6 senders fit in one table.
        sockaddr_storage s{};
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &a->sin_addr);
        return s;
    };
    auto v6 = [](const char* text) {
        sockaddr_storage s{};
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, text, &a->sin6_addr);
        return s;
    };
    const struct {
        const char* name;
        sockaddr_storage sender;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", v4("127.0.0.1"), true},     {"127.8.9.10", v4("127.8.9.10"), true},
        {"192.168.1.5", v4("192.168.1.5"), false}, {"10.0.0.1", v4("10.0.0.1"), false},
        {"128.0.0.1", v4("128.0.0.1"), false},    {"::1", v6("::1"), true},
        {"::ffff:127.0.0.1", v6("::ffff:127.0.0.1"), true}, {"::ffff:10.0.0.1", v6("::ffff:10.0.0.1"), false},
        {"2001:db8::1", v6("2001:db8::1"), false},
    };
    for (const auto& c : cases) {
        const auto* sender = reinterpret_cast<const sockaddr*>(&c.sender);
        // The second argument stands for serving loopback only. With true the sender's address
        // decides; with false every row must be answered.
        EXPECT_EQ(DiscoveryResponder::answers(sender, true), c.loopback) << c.name;
        EXPECT_TRUE(DiscoveryResponder::answers(sender, false)) << c.name << ": serving the network answers all";
    }
}

TEST(Discovery, AProbeFromAnotherAddressIsIgnoredWhileServingLoopbackOnly) {
    const auto other = otherLocalAddress();
    if (!other) GTEST_SKIP() << "this machine has no address besides loopback";
    // Both responders listen on all interfaces and differ, apart from the announced port, only in
    // the last argument. Silence from this one therefore comes from its sender check and not from
    // where it is bound.
    DiscoveryResponder loopbackOnly("0.0.0.0", 0, 1111, true);
    DiscoveryResponder everyone("0.0.0.0", 0, 2222, false);
    std::string why;
    ASSERT_TRUE(loopbackOnly.start(&why)) << why;
    ASSERT_TRUE(everyone.start(&why)) << why;
    // The same datagram from this machine's other address: only the
    // responder that serves the network answers.
    UdpClient toEveryone(everyone.port(), other->c_str(), other->c_str());
    // If the bind had failed, the probe might leave from another source address and the test would
    // prove nothing.
    ASSERT_TRUE(toEveryone.bound());
    toEveryone.send("alpacadiscovery1");
    // This goes first as a control: it shows that probes from this address do arrive and get
    // answered, which gives the silence expected below its meaning.
    ASSERT_TRUE(toEveryone.receive(5000)) << "a responder serving the network must answer " << *other;
    UdpClient toLoopback(loopbackOnly.port(), other->c_str(), other->c_str());
    ASSERT_TRUE(toLoopback.bound());
    toLoopback.send("alpacadiscovery1");
    // Silence can only be seen by waiting, so this half second is spent on every passing run.
    EXPECT_FALSE(toLoopback.receive(500)) << "a sender at " << *other << " was answered while serving loopback";
    EXPECT_EQ(loopbackOnly.answered(), 0u);
    // From loopback it answers.
    UdpClient local(loopbackOnly.port());
    // An answer here shows that the responder was running all along and had ignored the earlier
    // probe by choice.
    local.send("alpacadiscovery1");
    EXPECT_TRUE(local.receive(5000));
}

TEST(Discovery, ATakenPortIsReported) {
    // A plain socket without address reuse holds a port the responder cannot share.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zero-initialised, so the port is 0 and bind() picks a free one; getsockname() then writes
    // the real port back into `at`.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Passed in as the size of the buffer and overwritten with the size of the address.
    socklen_t length = sizeof at;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length);
    // sin_port is in network byte order, so it is converted back before being passed on as a plain
    // number.
    DiscoveryResponder second("127.0.0.1", ntohs(at.sin_port), 1);
    std::string why;
    // start() must both return false and fill in the reason.
    EXPECT_FALSE(second.start(&why));
    EXPECT_FALSE(why.empty());
    ::close(holder);
}

TEST(Discovery, ProbeRecognition) {
    // The probe is exactly 16 bytes, with no trailing newline or NUL allowed. The explicit length
    // 17 keeps the NUL in the string, which would otherwise end at it and equal the real probe.
    const struct {
        std::string data;
        bool probe;
    } cases[] = {{"alpacadiscovery1", true},
                 {"alpacadiscovery1\n", false},
                 {"alpacadiscovery", false},
                 {std::string("alpacadiscovery1\0", 17), false},
                 {"", false}};
    // Data and size go in separately, as for a received datagram, which has no terminator.
    for (const auto& c : cases) EXPECT_EQ(DiscoveryResponder::isProbe(c.data.data(), c.data.size()), c.probe);
}

}  // namespace
