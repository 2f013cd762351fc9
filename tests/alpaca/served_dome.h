// served_dome.h - a ScriptedDome behind a real AlpacaServer on 127.0.0.1,
// with an HTTP client speaking to it.
//
// The poller runs either in the background (a short period) or, with period
// zero, only when the test calls step(): the sequence tests step it by hand
// to see every intermediate state.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "alpaca/alpaca_server.h"
#include "dome/dome_service.h"
#include "support/http_reply.h"
#include "support/scripted_dome.h"

namespace servertest {

using Json = nlohmann::json;
using rotunda::dome::DomeService;
using rotunda::alpaca::AlpacaServer;
using rotunda::dome::ServiceConfig;
using rotunda::dome::ServiceHooks;
using rotunda::dome::DomeOptions;
using rotunda::alpaca::ServerConfig;

using rotunda::test::Reply;

// The host-side state the hooks read and write.
struct HostSide {
    std::atomic<bool> rollOffRoof{false};
    std::atomic<bool> shutterControl{true};
    std::atomic<bool> dialogOpen{false};
    std::atomic<int> setParkResult{0};
    std::atomic<int> setParkCalls{0};
    std::atomic<double> storedPark{-1.0};
    // The stored options the device reads besides the two flags (where
    // the scripted dome parks, by default; the home azimuth is the
    // scripted dome's own).
    std::atomic<double> parkAzimuth{180.0};
    std::atomic<int> ticksPerRev{360};

    // The service's log lines so far.
    std::string logged() {
        std::lock_guard<std::mutex> lock(logMutex);
        return logText;
    }
    void log(const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logText += line + "\n";
    }

    // The next query of the dialog state waits until resumeDialogQuery():
    // lets a test stop the poller between its snapshot and its driver calls.
    void pauseNextDialogQuery() {
        std::lock_guard<std::mutex> lock(pauseMutex);
        pauseArmed = true;
        paused = false;
        resumed = false;
    }
    bool waitPaused() {
        std::unique_lock<std::mutex> lock(pauseMutex);
        return pauseSignal.wait_for(lock, std::chrono::seconds(10), [&] { return paused; });
    }
    void resumeDialogQuery() {
        {
            std::lock_guard<std::mutex> lock(pauseMutex);
            resumed = true;
        }
        pauseSignal.notify_all();
    }
    bool queryDialog() {
        std::unique_lock<std::mutex> lock(pauseMutex);
        if (pauseArmed) {
            pauseArmed = false;
            paused = true;
            pauseSignal.notify_all();
            pauseSignal.wait(lock, [&] { return resumed; });
        }
        return dialogOpen.load();
    }

private:
    std::mutex logMutex;
    std::string logText;
    std::mutex pauseMutex;
    std::condition_variable pauseSignal;
    bool pauseArmed = false;
    bool paused = false;
    bool resumed = false;
};

class ServedDome {
public:
    struct Options {
        std::chrono::milliseconds pollPeriod{0};
        bool linked = true;
        bool withSetPark = true;
        bool discovery = false;
        // The HTTP layer's limits; unset: the server's defaults.
        std::optional<rotunda::http::Limits> limits;
        // How long a member waits for the driver.
        std::chrono::milliseconds requestBudget{3000};
        // How long the status may go without a good poll.
        std::chrono::milliseconds staleAfter{2000};
    };

    explicit ServedDome(Options options) {
        dome.setLinked(options.linked);
        ServiceHooks hooks;
        if (options.withSetPark) {
            hooks.setParkAzimuth = [this](double azimuth) {
                host.setParkCalls.fetch_add(1);
                host.storedPark = azimuth;
                return host.setParkResult.load();
            };
        }
        hooks.options = [this] {
            DomeOptions o;
            o.rollOffRoof = host.rollOffRoof.load();
            o.shutterControl = host.shutterControl.load();
            o.parkAzimuth = host.parkAzimuth.load();
            o.homeAzimuth = dome.homeAzimuth.load();
            o.ticksPerRev = host.ticksPerRev.load();
            return o;
        };
        hooks.uniqueId = [] { return std::string("3f0c2a5e-2d4b-4c7a-9a51-0b6c1d2e3f40"); };
        hooks.dialogOpen = [this] { return host.queryDialog(); };
        hooks.log = [this](const std::string& line) { host.log(line); };
        ServiceConfig config;
        config.pollPeriod = options.pollPeriod;
        config.requestBudget = options.requestBudget;
        config.staleAfter = options.staleAfter;
        device = std::make_unique<DomeService>(&dome, hooks, config);
        ServerConfig serverConfig;
        serverConfig.port = 0;
        serverConfig.discovery = options.discovery;
        serverConfig.discoveryPort = 0;
        // What the server is told it is; the pages must name exactly that.
        serverConfig.info.manufacturerVersion = "7.5";
        if (options.limits) serverConfig.limits = *options.limits;
        server = std::make_unique<AlpacaServer>(*device, serverConfig);
        std::string why;
        started = server->start(&why);
        EXPECT_TRUE(started) << why;
        device->start();
    }
    ServedDome() : ServedDome(Options{}) {}
    ~ServedDome() {
        server->stop();
        device->stop();
    }

    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        c->set_connection_timeout(5, 0);
        c->set_read_timeout(15, 0);
        c->set_write_timeout(5, 0);
        return c;
    }


    // GET /api/v1/dome/0/<member>?<query>
    Reply get(const std::string& member, const std::string& query = "") const {
        std::string path = "/api/v1/dome/0/" + member + (query.empty() ? "" : "?" + query);
        return rotunda::test::toReply(client()->Get(path));
    }
    Reply getPath(const std::string& path) const { return rotunda::test::toReply(client()->Get(path)); }
    // PUT /api/v1/dome/0/<member> with a form body.
    Reply put(const std::string& member, const std::string& form = "") const {
        return rotunda::test::toReply(
            client()->Put("/api/v1/dome/0/" + member, form, "application/x-www-form-urlencoded"));
    }

    // One poller cycle (only with pollPeriod zero).
    void step(int cycles = 1) {
        for (int i = 0; i < cycles; ++i) device->pollOnce();
    }

    // Polls a condition until it holds; false after `limit`. The loop only
    // bounds the wait of a test that would otherwise hang.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    ScriptedDome dome;
    HostSide host;
    std::unique_ptr<DomeService> device;
    std::unique_ptr<AlpacaServer> server;
    bool started = false;
};

}  // namespace servertest
