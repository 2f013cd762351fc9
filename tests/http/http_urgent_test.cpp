// The emergency stop through the HTTP layer: with the controller silent (a
// driver call that does not return) and every ordinary worker taken by a
// command waiting for the driver, every urgent command (abortslew,
// closeshutter over HTTP, and the safety monitor's close through the dome
// service) is answered, none refused for lack of room, and each reaches
// the driver once the controller answers again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/alpaca_errors.h"
#include "alpaca/alpaca_server.h"
#include "dome/dome_service.h"
#include "support/http_wire.h"
#include "support/scripted_dome.h"

namespace {

using httpwire::WireClient;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace error = rotunda::alpaca::error;

template <typename F>
bool holdsWithin10s(F condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(UrgentQueue, WithTheControllerSilentAndEveryWorkerWaitingEveryUrgentCommandIsAnsweredAndNoneRefused) {
    servertest::ScriptedDome dome;
    dome.setLinked(true);
    rotunda::dome::ServiceHooks hooks;
    hooks.options = [] {
        rotunda::dome::DomeOptions o;
        o.shutterControl = true;
        return o;
    };
    rotunda::dome::ServiceConfig config;
    config.pollPeriod = std::chrono::milliseconds(0);
    config.requestBudget = std::chrono::milliseconds(3000);
    rotunda::dome::DomeService device(&dome, hooks, config);
    rotunda::alpaca::ServerConfig serverConfig;
    serverConfig.port = 0;
    serverConfig.discovery = false;
    rotunda::alpaca::AlpacaServer server(device, serverConfig);
    std::string why;
    ASSERT_TRUE(server.start(&why)) << why;
    const std::size_t workers = serverConfig.limits.workers;

    // The controller goes silent inside the first goto; the other ordinary
    // workers wait for the driver behind it.
    dome.hold("dapiGotoAzEl");
    std::vector<WireClient> waiting;
    for (std::size_t i = 0; i < workers; ++i) {
        waiting.emplace_back(server.port());
        ASSERT_TRUE(waiting.back().send(WireClient::put("/api/v1/dome/0/slewtoazimuth", "Azimuth=" + std::to_string(10 + i))));
        if (i == 0) { ASSERT_TRUE(dome.waitHeld()); }
    }
    ASSERT_TRUE(holdsWithin10s([&] { return server.http().busyWorkers() == workers; }));

    // The stop first, then the closes, the same again, and the safety
    // monitor's close, which goes through the service rather than HTTP.
    const struct {
        const char* name;
        const char* member;  // null: the service's closeShutter()
    } urgent[] = {
        {"abortslew", "abortslew"},
        {"closeshutter after the stop", "closeshutter"},
        {"a second closeshutter", "closeshutter"},
        {"a second abortslew", "abortslew"},
        {"the safety monitor's close", nullptr},
    };
    std::vector<WireClient> clients;
    rotunda::dome::Outcome serviceClose;
    std::thread safety;
    for (const auto& u : urgent) {
        if (u.member) {
            clients.emplace_back(server.port());
            ASSERT_TRUE(clients.back().send(WireClient::put(std::string("/api/v1/dome/0/") + u.member, "ClientID=1")));
        } else {
            safety = std::thread([&] { serviceClose = device.closeShutter(); });
        }
    }
    // An ordinary command now is still told that the server is busy.
    WireClient ordinary(server.port());
    ASSERT_TRUE(ordinary.send(WireClient::put("/api/v1/dome/0/findhome", "ClientID=1")));
    const auto busy = ordinary.read(20000);
    ASSERT_TRUE(busy);
    EXPECT_NE(busy->body.find("the server is busy"), std::string::npos) << busy->body;

    std::size_t http = 0;
    for (const auto& u : urgent) {
        SCOPED_TRACE(u.name);
        if (!u.member) continue;
        const auto r = clients[http++].read(20000);
        ASSERT_TRUE(r) << "no answer";
        ASSERT_EQ(r->status, 200) << r->body;
        const Json j = Json::parse(r->body);
        EXPECT_EQ(j["ErrorMessage"].get<std::string>().find("server is busy"), std::string::npos) << r->body;
        EXPECT_EQ(j["ErrorNumber"], error::NotConfirmed) << r->body;
        EXPECT_NE(j["ErrorMessage"].get<std::string>().find("queued ahead of every other call"), std::string::npos)
            << r->body;
    }
    safety.join();
    EXPECT_EQ(serviceClose.kind, rotunda::dome::Failure::NotConfirmed) << serviceClose.message;

    // The controller answers again: every urgent command reaches it.
    dome.release();
    EXPECT_TRUE(holdsWithin10s([&] { return dome.calls("dapiAbort") == 2 && dome.calls("dapiClose") == 3; }))
        << dome.calls("dapiAbort") << " stops, " << dome.calls("dapiClose") << " closes";
    EXPECT_EQ(dome.calls("dapiFindHome"), 0);
    for (WireClient& c : waiting) EXPECT_TRUE(c.read(20000));
    EXPECT_EQ(dome.overlappingCalls(), 0);
    server.stop();
}

}  // namespace
