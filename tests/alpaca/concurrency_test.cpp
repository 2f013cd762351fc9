// Status reads never wait for the driver, and the driver never sees two
// calls at once.
//
// A call is held inside the scripted driver (a gate, not a timer) while
// many clients read the status; every read must come back while the call
// is still held. A read that waited for the driver would never return
// before the release, and the client's timeout would fail the test.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "served_dome.h"

namespace {

using namespace servertest;
namespace error = rotunda::alpaca::error;

// One row of the table: the driver operation to block, what provokes it, and whether the dome is
// linked from the start.
struct HeldCallCase {
    const char* name;
    const char* heldOperation;
    // Starts whatever makes the held call; runs on its own thread.
    std::function<void(ServedDome&)> trigger;
    // Sets options.linked, and so decides which answers count as right: with false, a read may
    // also report NotConnected.
    bool connectedMeanwhile;
};

TEST(Concurrency, StatusReadsAnswerWhileADriverCallIsHeld) {
    const std::vector<HeldCallCase> cases = {
        {"a client's goto", "dapiGotoAzEl", [](ServedDome& d) { d.put("slewtoazimuth", "Azimuth=200"); }, true},
        {"a client's shutter command", "dapiOpen", [](ServedDome& d) { d.put("openshutter"); }, true},
        {"the poller's completion test", "dapiIsGotoComplete",
         [](ServedDome& d) { d.put("slewtoazimuth", "Azimuth=200"); }, true},
        {"the poller's azimuth read", "dapiGetAzEl", [](ServedDome&) {}, true},
        {"a connect in progress", "establishLink", [](ServedDome& d) { d.put("connect"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedDome::Options options;
        options.linked = c.connectedMeanwhile;
        options.pollPeriod = std::chrono::milliseconds(5);
        ServedDome d(options);
        // The dome has been read once (a driver linked before the service
        // is not known until then).
        if (c.connectedMeanwhile) {
            ASSERT_TRUE(ServedDome::eventually([&] { return d.get("devicestate").errorNumber() == 0; }));
        }
        d.dome.hold(c.heldOperation);
        std::thread trigger([&] { c.trigger(d); });
        ASSERT_TRUE(d.dome.waitHeld()) << "the held call never came";

        constexpr int kReaders = 8;
        constexpr int kReadsEach = 12;
        const char* members[] = {"azimuth", "slewing", "shutterstatus", "atpark", "athome", "connected",
                                 "connecting", "devicestate"};
        std::atomic<int> answered{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < kReaders; ++t) {
            readers.emplace_back([&, t] {
                auto client = d.client();
                client->set_read_timeout(5, 0);
                for (int i = 0; i < kReadsEach; ++i) {
                    const char* member = members[(t + i) % std::size(members)];
                    auto res = client->Get(std::string("/api/v1/dome/0/") + member);
                    if (!res || res->status != 200) {
                        wrong.fetch_add(1);
                        continue;
                    }
                    Json j = Json::parse(res->body, nullptr, false);
                    int number = j.value("ErrorNumber", -1);
                    bool expected = number == 0 ||
                                    (!c.connectedMeanwhile && number == error::NotConnected);
                    if (!expected) wrong.fetch_add(1);
                    answered.fetch_add(1);
                }
            });
        }
        for (auto& r : readers) r.join();
        EXPECT_TRUE(d.dome.stillHeld()) << "the reads were not answered while the driver was busy";
        EXPECT_EQ(answered.load(), kReaders * kReadsEach);
        EXPECT_EQ(wrong.load(), 0);
        if (!c.connectedMeanwhile) { EXPECT_EQ(d.get("connecting").json["Value"], true); }

        d.dome.release();
        trigger.join();
        EXPECT_EQ(d.dome.overlappingCalls(), 0);
    }
}

TEST(Concurrency, ManyClientsCommandingAtOnceNeverOverlapDriverCalls) {
    ServedDome::Options options;
    // A poll every millisecond makes the poller compete with the clients for the driver throughout
    // the run.
    options.pollPeriod = std::chrono::milliseconds(1);
    ServedDome d(options);
    d.dome.rotationPolls = 5;
    d.dome.shutterPolls = 3;

    constexpr int kClients = 6;
    constexpr int kCommandsEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            // Fixed seeds, 1 for the first client and 7920 for the second, repeat each client's
            // command sequence on every run; only the interleaving varies.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            for (int i = 0; i < kCommandsEach; ++i) {
                Reply r;
                switch (random() % 8) {
                    case 0: r = d.put("slewtoazimuth", "Azimuth=" + std::to_string(random() % 360)); break;
                    case 1: r = d.put("synctoazimuth", "Azimuth=" + std::to_string(random() % 360)); break;
                    case 2: r = d.put("abortslew"); break;
                    case 3: r = d.put("openshutter"); break;
                    case 4: r = d.put("closeshutter"); break;
                    case 5: r = d.put("park"); break;
                    case 6: r = d.put("findhome"); break;
                    default: r = d.get("devicestate"); break;
                }
                // A command that cuts across another client's motion must still be accepted, so
                // any nonzero error number is a failure.
                if (r.status != 200 || r.errorNumber() != 0) failures.fetch_add(1);
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(d.dome.overlappingCalls(), 0) << "two driver calls ran at the same time";
    // Guards against an empty success: without poll cycles, the overlap check would have covered
    // the clients' commands alone.
    EXPECT_GT(d.device->pollCycles(), 0u);

    // Everything settles once the commands stop.
    d.put("abortslew");
    EXPECT_TRUE(ServedDome::eventually([&] { return d.get("slewing").json["Value"] == false; }));
}

}  // namespace
