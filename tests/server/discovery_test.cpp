// UDP discovery: the probe is answered with the HTTP port, anything else is
// ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "alpaca_discovery.h"
#include "served_dome.h"

namespace {

using rotunda::alpaca::DiscoveryResponder;

// A client socket on 127.0.0.1 that sends datagrams to one port.
class UdpClient {
public:
    explicit UdpClient(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpClient() { ::close(fd_); }
    void send(const std::string& text) {
        ASSERT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
                  static_cast<ssize_t>(text.size()));
    }
    // The next datagram, or nothing within `timeoutMs`.
    std::optional<std::string> receive(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[512];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_;
    sockaddr_in to_{};
};

TEST(Discovery, AnswersTheProbeWithTheAlpacaPortAndIgnoresEverythingElse) {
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
    EXPECT_EQ(json, servertest::Json({{"AlpacaPort", 4321}}));
    EXPECT_EQ(responder.answered(), 1u);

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
    EXPECT_EQ(servertest::Json::parse(*answer)["AlpacaPort"], d.server->port());
}

TEST(Discovery, ATakenPortIsReported) {
    // A plain socket without address reuse holds a port the responder cannot share.
    int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length);
    DiscoveryResponder second("127.0.0.1", ntohs(at.sin_port), 1);
    std::string why;
    EXPECT_FALSE(second.start(&why));
    EXPECT_FALSE(why.empty());
    ::close(holder);
}

TEST(Discovery, ProbeRecognition) {
    const struct {
        std::string data;
        bool probe;
    } cases[] = {{"alpacadiscovery1", true},
                 {"alpacadiscovery1\n", false},
                 {"alpacadiscovery", false},
                 {std::string("alpacadiscovery1\0", 17), false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(DiscoveryResponder::isProbe(c.data.data(), c.data.size()), c.probe);
}

}  // namespace
