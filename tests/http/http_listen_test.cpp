// What a listening address really binds, whatever its spelling: loopback
// written as "127.1", "127.0.0.01", "0x7f.1" or a name that resolves to
// 127.0.0.1 binds loopback only, so the start-up line says "to this machine
// only" and names the bound address, and the loopback Host check refuses a
// foreign name.
#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "alpaca/alpaca_server.h"
#include "dome/dome_service.h"
#include "http/checks.h"
#include "http/server.h"
#include "support/http_wire.h"
#include "support/scripted_dome.h"

namespace {

using httpwire::WireClient;

// This machine's own name when it resolves to a loopback address only
// (as /etc/hosts often has it), else nothing.
std::optional<std::string> loopbackHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
    bool loopback = found != nullptr;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[NI_MAXHOST] = {};
        ::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
        loopback = loopback && rotunda::http::isLoopbackName(text);
    }
    ::freeaddrinfo(found);
    if (!loopback) return std::nullopt;
    return std::string(name);
}

// A service whose poller the tests never start.
rotunda::dome::ServiceConfig unpolled() {
    rotunda::dome::ServiceConfig config;
    config.pollPeriod = std::chrono::milliseconds(0);
    return config;
}

struct Spelling {
    std::string name;
    std::string listen;
    // An address that must be among the bound ones (numeric).
    std::string bound;
};

std::vector<Spelling> loopbackSpellings() {
    std::vector<Spelling> cases = {
        {"the plain literal", "127.0.0.1", "127.0.0.1"},
        {"a short form", "127.1", "127.0.0.1"},
        {"a part with a leading zero", "127.0.0.01", "127.0.0.1"},
        {"a hexadecimal part", "0x7f.1", "127.0.0.1"},
        {"another address of 127/8", "127.0.0.2", "127.0.0.2"},
        {"localhost", "localhost", ""},
        {"the IPv6 loopback", "::1", "::1"},
    };
    if (auto own = loopbackHostName()) cases.push_back({"this machine's name (" + *own + ")", *own, ""});
    return cases;
}

TEST(ListenSpellings, LoopbackInAnySpellingBindsLoopbackOnlyAndTheServerSaysSoAndChecksTheHost) {
    servertest::ScriptedDome dome;
    rotunda::dome::DomeService device(&dome, {}, unpolled());
    for (const Spelling& c : loopbackSpellings()) {
        SCOPED_TRACE(c.name);
        rotunda::alpaca::ServerConfig config;
        config.address = c.listen;
        config.port = 0;
        config.discovery = false;
        rotunda::alpaca::AlpacaServer server(device, config);
        std::string why;
        ASSERT_TRUE(server.start(&why)) << why;

        const std::vector<std::string>& bound = server.boundAddresses();
        ASSERT_FALSE(bound.empty());
        for (const std::string& a : bound) EXPECT_TRUE(rotunda::http::isLoopbackName(a)) << a;
        if (!c.bound.empty()) { EXPECT_EQ(bound, std::vector<std::string>{c.bound}); }
        EXPECT_TRUE(server.loopbackOnly());
        EXPECT_TRUE(server.http().loopbackOnly());

        const std::string notice = rotunda::alpaca::listeningNotice(server);
        EXPECT_EQ(notice.find("TO THE NETWORK"), std::string::npos) << notice;
        EXPECT_NE(notice.find("to this machine only"), std::string::npos) << notice;
        for (const std::string& a : bound) {
            const std::string shown = a.find(':') != std::string::npos ? "[" + a + "]" : a;
            EXPECT_NE(notice.find("http://" + shown + ":" + std::to_string(server.port()) + "/api/v1/dome/0/"),
                      std::string::npos)
                << notice;
        }

        // The loopback Host check, on an address that was bound.
        const std::string at = bound.front();
        if (at.find(':') != std::string::npos) continue;  // the wire client speaks IPv4
        const struct {
            const char* host;
            int status;
        } hosts[] = {{"attacker.example", 403}, {"127.0.0.1", 200}, {"localhost", 200}};
        for (const auto& h : hosts) {
            SCOPED_TRACE(h.host);
            WireClient client(server.port(), at.c_str());
            ASSERT_TRUE(client.connected());
            ASSERT_TRUE(client.send(std::string("GET /management/apiversions HTTP/1.1\r\nHost: ") + h.host + ":" +
                                    std::to_string(server.port()) + "\r\n\r\n"));
            const auto r = client.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, h.status) << r->body;
        }
        server.stop();
    }
}

TEST(ListenSpellings, AWildcardOrOtherAddressIsTheNetworkAndAnUnresolvableNameIsRefused) {
    servertest::ScriptedDome dome;
    rotunda::dome::DomeService device(&dome, {}, unpolled());
    // Not started: the tests stay off the network. Before it listens a
    // server judges by the configured address.
    for (const char* address : {"0.0.0.0", "::", "192.0.2.10"}) {
        SCOPED_TRACE(address);
        rotunda::alpaca::ServerConfig config;
        config.address = address;
        config.port = 0;
        config.discovery = false;
        rotunda::alpaca::AlpacaServer wide(device, config);
        EXPECT_FALSE(wide.loopbackOnly());
        EXPECT_NE(rotunda::alpaca::listeningNotice(wide).find("TO THE NETWORK"), std::string::npos);
    }
    rotunda::http::Server server;
    std::string why;
    EXPECT_FALSE(server.listen("no-such-host.invalid", 0, &why));
    EXPECT_EQ(why.rfind("cannot listen on no-such-host.invalid:0: ", 0), 0u) << why;
    EXPECT_FALSE(server.loopbackOnly()) << "nothing is bound";
    EXPECT_TRUE(server.boundAddresses().empty());
}

}  // namespace
