// UDP discovery: a probe (16 to 64 bytes beginning with the word) is
// answered with the HTTP port, anything else is ignored; the port is shared
// with another server that bound it first; broadcasts on the loopback
// interface are received; and a probe is answered only when the API can be
// reached at the address the answer leaves from.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "alpaca/alpaca_discovery.h"
#include "served_dome.h"

namespace {

using rotunda::alpaca::AlpacaServer;
using rotunda::alpaca::DiscoveryResponder;

// A client socket that sends datagrams to one port of 127.0.0.1 (or of
// `to`, an IPv4 or IPv6 address, from `from` when given).
class UdpClient {
public:
    explicit UdpClient(int port, const char* to = "127.0.0.1", const char* from = nullptr)
        : family_(std::strchr(to, ':') ? AF_INET6 : AF_INET), fd_(::socket(family_, SOCK_DGRAM, 0)) {
        to_ = address(to, port);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        if (from) {
            const sockaddr_storage at = address(from, 0);
            bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length()) == 0;
        }
    }
    bool bound() const { return bound_; }
    ~UdpClient() { ::close(fd_); }
    void send(const std::string& text) {
        ASSERT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_), length()),
                  static_cast<ssize_t>(text.size()));
    }
    // The next datagram, or nothing within `timeoutMs`; `source` gets the
    // address it came from.
    std::optional<std::string> receive(int timeoutMs, std::string* source = nullptr) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[512];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return std::nullopt;
        if (source) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* a = family_ == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
            ::inet_ntop(family_, a, text, sizeof text);
            *source = text;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    sockaddr_storage address(const char* text, int port) const {
        sockaddr_storage s{};
        if (family_ == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, text, &a->sin6_addr);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, text, &a->sin_addr);
        }
        return s;
    }
    socklen_t length() const { return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    int family_;
    int fd_;
    sockaddr_storage to_{};
    bool bound_ = true;
};

// An address of this machine of that family that is neither a loopback
// nor a link-local one, if any.
std::optional<std::string> otherLocalAddress(int family = AF_INET) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family || !(i->ifa_flags & IFF_UP) ||
            (i->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET6_ADDRSTRLEN];
        if (family == AF_INET6) {
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
        } else {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        }
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// The probe's reserved bytes, 16 to 63: zeros up to the 64-byte form.
std::string padded(std::size_t size) {
    std::string probe = "alpacadiscovery1";
    probe.resize(size, '\0');
    return probe;
}

TEST(Discovery, AnswersTheProbeWithTheAlpacaPortAndIgnoresEverythingElse) {
    DiscoveryResponder responder("127.0.0.1", 0, 4321);
    std::string why;
    ASSERT_TRUE(responder.start(&why)) << why;
    ASSERT_GT(responder.port(), 0);

    UdpClient client(responder.port());
    // Datagrams that are not the probe, then the probe. The responder takes
    // them in order, so an answer to any of the others would arrive first.
    for (const std::string& other : {std::string("alpacadiscovery2"), std::string("alpacadiscovery"),
                                     std::string("ALPACADISCOVERY1"), std::string("hello"),
                                     std::string(" alpacadiscovery1"), padded(65)})
        client.send(other);
    client.send("alpacadiscovery1");
    auto answer = client.receive(5000);
    ASSERT_TRUE(answer);
    auto json = servertest::Json::parse(*answer, nullptr, false);
    ASSERT_TRUE(json.is_object()) << *answer;
    EXPECT_EQ(json, servertest::Json({{"AlpacaPort", 4321}}));
    EXPECT_EQ(responder.answered(), 1u);

    client.send("alpacadiscovery1");
    EXPECT_TRUE(client.receive(5000));
    EXPECT_EQ(responder.answered(), 2u);
    responder.stop();
}

TEST(Discovery, EveryFormOfTheProbeIsAnswered) {
    DiscoveryResponder responder("127.0.0.1", 0, 4321);
    std::string why;
    ASSERT_TRUE(responder.start(&why)) << why;
    const struct {
        const char* name;
        std::string probe;
    } cases[] = {
        {"16 bytes: the word alone", "alpacadiscovery1"},
        {"17 bytes: a trailing newline", "alpacadiscovery1\n"},
        {"64 bytes: the reserved bytes zero", padded(64)},
        {"64 bytes: the reserved bytes blank", "alpacadiscovery1" + std::string(48, ' ')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpClient client(responder.port());
        client.send(c.probe);
        const auto answer = client.receive(5000);
        ASSERT_TRUE(answer) << "not answered";
        EXPECT_EQ(servertest::Json::parse(*answer), servertest::Json({{"AlpacaPort", 4321}}));
    }
}

// A peer that took the discovery port first, with the options another
// server may have set. Every peer here receives the probes too; the test
// waits for the responder's own answer.
TEST(Discovery, SharesThePortWithAServerThatBoundItFirst) {
    const struct {
        const char* name;
        bool reuseAddress;
        bool reusePort;
    } peers[] = {{"SO_REUSEADDR", true, false}, {"SO_REUSEPORT", false, true}, {"both", true, true}};
    for (const auto& p : peers) {
        SCOPED_TRACE(p.name);
        int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(peer, 0);
        int on = 1;
        if (p.reuseAddress) ::setsockopt(peer, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (p.reusePort) ::setsockopt(peer, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_ANY);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        socklen_t length = sizeof at;
        ::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length);
        const int port = ntohs(at.sin_port);

        DiscoveryResponder responder("0.0.0.0", port, 4321);
        std::string why;
        ASSERT_TRUE(responder.start(&why)) << why;
        EXPECT_EQ(responder.port(), port);
        // A broadcast reaches every socket on the port, the peer's and ours.
        UdpClient client(port, "127.255.255.255");
        client.send("alpacadiscovery1");
        const auto answer = client.receive(5000);
        ASSERT_TRUE(answer) << "the responder did not answer beside the peer";
        EXPECT_EQ(servertest::Json::parse(*answer)["AlpacaPort"], 4321);
        EXPECT_EQ(responder.answered(), 1u);
        responder.stop();
        ::close(peer);
    }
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

TEST(Discovery, AProbeIsAnsweredOnlyFromAnAddressTheApiListensOn) {
    auto v4 = [](const char* text) {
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
        const char* api;        // where the API listens ("" : not said)
        const char* sender;     // who sent the probe
        const char* replyFrom;  // where the answer leaves from ("": not known)
        bool answered;
    } cases[] = {
        // Serving every address: every probe.
        {"0.0.0.0", "192.168.1.5", "192.168.1.2", true},
        {"0.0.0.0", "127.0.0.1", "127.0.0.1", true},
        {"0.0.0.0", "10.0.0.1", "", true},
        {"::", "::1", "::1", true},
        {"::", "::ffff:127.0.0.1", "127.0.0.1", true},
        {"", "10.0.0.1", "", true},
        // Serving loopback: probes from this machine that arrive on loopback.
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.8.9.10", "127.0.0.1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
        {"127.0.0.1", "192.168.1.5", "127.0.0.1", false},
        {"127.0.0.1", "128.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", "192.168.1.2", false},  // sent to this machine's network address
        {"127.0.0.1", "127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "127.0.0.1", "", false},
        {"::1", "::1", "::1", true},
        {"::1", "::ffff:127.0.0.1", "127.0.0.1", false},  // the client would try 127.0.0.1
        {"::1", "2001:db8::1", "::1", false},
        // Serving one network address: probes that arrive there.
        {"192.0.2.2", "192.0.2.7", "192.0.2.2", true},
        {"192.0.2.2", "192.0.2.2", "192.0.2.2", true},
        {"192.0.2.2", "127.0.0.1", "127.0.0.1", false},  // a loopback probe
        {"192.0.2.2", "10.0.0.9", "10.0.0.2", false},    // another interface
        {"192.0.2.2", "192.0.2.7", "", false},
        {"2001:db8::2", "2001:db8::7", "2001:db8::2", true},
        {"2001:db8::2", "::1", "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("API ") + c.api + ", from " + c.sender + ", answered from " + c.replyFrom);
        auto parse = [&](const char* text) { return std::strchr(text, ':') ? v6(text) : v4(text); };
        const sockaddr_storage api = parse(c.api), sender = parse(c.sender), replyFrom = parse(c.replyFrom);
        EXPECT_EQ(DiscoveryResponder::answers(reinterpret_cast<const sockaddr*>(&sender),
                                              *c.replyFrom ? reinterpret_cast<const sockaddr*>(&replyFrom) : nullptr,
                                              *c.api ? reinterpret_cast<const sockaddr*>(&api) : nullptr),
                  c.answered);
    }
}

// Served on one network address of this machine, IPv4 and IPv6: a probe
// that arrives there is answered from there, one on loopback is not.
TEST(Discovery, AServerOnANetworkAddressAnswersThereAndNotOnLoopback) {
    const struct {
        const char* name;
        int family;
        std::vector<const char*> loopbackProbes;  // where a probe on loopback goes
    } families[] = {{"IPv4", AF_INET, {"127.0.0.1", "127.255.255.255"}}, {"IPv6", AF_INET6, {"::1"}}};
    int served = 0;
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        const auto other = otherLocalAddress(f.family);
        if (!other) continue;
        ++served;
        servertest::ScriptedDome dome;
        rotunda::dome::DomeService device(&dome, {}, {});
        servertest::ServerConfig config;
        config.address = *other;
        config.port = 0;
        config.discoveryPort = 0;
        AlpacaServer server(device, config);
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;
        ASSERT_GT(server.discoveryPort(), 0);

        // The answer would leave from loopback, where the API does not listen.
        for (const char* to : f.loopbackProbes) {
            SCOPED_TRACE(to);
            UdpClient client(server.discoveryPort(), to);
            client.send("alpacadiscovery1");
            EXPECT_FALSE(client.receive(500)) << "a loopback probe was answered for an API on " << *other;
        }
        // To the API's own address, from this machine (the system routes it
        // over loopback) and from that address: answered from it.
        for (const char* from : {static_cast<const char*>(nullptr), other->c_str()}) {
            SCOPED_TRACE(from ? from : "any source");
            UdpClient client(server.discoveryPort(), other->c_str(), from);
            ASSERT_TRUE(client.bound());
            client.send("alpacadiscovery1");
            std::string source;
            const auto answer = client.receive(5000, &source);
            ASSERT_TRUE(answer) << "a probe to " << *other << " was not answered";
            EXPECT_EQ(servertest::Json::parse(*answer)["AlpacaPort"], server.port());
            EXPECT_EQ(source, *other) << "the answer must come from where the API listens";
        }
        // And the client reaches the API where the answer said.
        httplib::Client http(*other, server.port());
        const auto versions = http.Get("/management/apiversions");
        ASSERT_TRUE(versions) << httplib::to_string(versions.error());
        EXPECT_EQ(versions->status, 200);
        server.stop();
    }
    if (served == 0) GTEST_SKIP() << "this machine has no address besides loopback to serve on";
}

// Served on the IPv6 wildcard (which takes IPv4 too): every probe is
// answered, from the address it was sent to.
TEST(Discovery, AServerOnTheWildcardAnswersEveryProbeFromWhereItArrived) {
    servertest::ScriptedDome dome;
    rotunda::dome::DomeService device(&dome, {}, {});
    servertest::ServerConfig config;
    config.address = "::";
    config.port = 0;
    config.discoveryPort = 0;
    AlpacaServer server(device, config);
    std::string why;
    if (!server.start(&why)) GTEST_SKIP() << "no IPv6 wildcard to serve on: " << why;
    std::vector<std::pair<std::string, std::string>> probes = {{"127.0.0.1", "127.0.0.1"},
                                                               {"127.255.255.255", "127.0.0.1"},
                                                               {"::1", "::1"}};
    for (int family : {AF_INET, AF_INET6})
        if (const auto other = otherLocalAddress(family)) probes.emplace_back(*other, *other);
    for (const auto& [to, from] : probes) {
        SCOPED_TRACE(to);
        UdpClient client(server.discoveryPort(), to.c_str());
        client.send("alpacadiscovery1");
        std::string source;
        const auto answer = client.receive(5000, &source);
        ASSERT_TRUE(answer) << "not answered";
        EXPECT_EQ(servertest::Json::parse(*answer)["AlpacaPort"], server.port());
        EXPECT_EQ(source, from);
    }
    server.stop();
}

TEST(Discovery, AProbeFromAnotherAddressIsIgnoredWhileServingLoopbackOnly) {
    const auto other = otherLocalAddress();
    if (!other) GTEST_SKIP() << "this machine has no address besides loopback";
    DiscoveryResponder loopbackOnly("0.0.0.0", 0, 1111, "127.0.0.1");
    DiscoveryResponder everyone("0.0.0.0", 0, 2222, "0.0.0.0");
    std::string why;
    ASSERT_TRUE(loopbackOnly.start(&why)) << why;
    ASSERT_TRUE(everyone.start(&why)) << why;
    // The same datagram from this machine's other address: only the
    // responder that serves the network answers.
    UdpClient toEveryone(everyone.port(), other->c_str(), other->c_str());
    ASSERT_TRUE(toEveryone.bound());
    toEveryone.send("alpacadiscovery1");
    ASSERT_TRUE(toEveryone.receive(5000)) << "a responder serving the network must answer " << *other;
    UdpClient toLoopback(loopbackOnly.port(), other->c_str(), other->c_str());
    ASSERT_TRUE(toLoopback.bound());
    toLoopback.send("alpacadiscovery1");
    EXPECT_FALSE(toLoopback.receive(500)) << "a sender at " << *other << " was answered while serving loopback";
    EXPECT_EQ(loopbackOnly.answered(), 0u);
    // From loopback it answers.
    UdpClient local(loopbackOnly.port());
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
    const struct {
        std::string data;
        bool probe;
    } cases[] = {{"alpacadiscovery1", true},
                 {"alpacadiscovery1\n", true},
                 {std::string("alpacadiscovery1\0", 17), true},
                 {padded(64), true},
                 {padded(65), false},
                 {"alpacadiscovery", false},
                 {"alpacadiscovery2", false},
                 {"xalpacadiscovery1", false},
                 {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(DiscoveryResponder::isProbe(c.data.data(), c.data.size()), c.probe) << c.data.size() << " bytes";
}

}  // namespace
