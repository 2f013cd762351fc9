// The dome service over the real driver and the simulated controller, with
// a proxy on the line that loses or delays one chosen reply: the served
// state follows the controller (within a bound), never the state from
// before a command whose answer was lost, and the replies after the fault
// are read as their own requests' (the commands that follow succeed and
// do what they say).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dome/dome_service.h"
#include "dome/stored_options.h"
#include "host/host_runtime.h"
#include "sim/simulator.h"
#include "support/proxied_simulator.h"
#include "support/reply_dropper.h"
#include "support/temp_folder.h"
#include "support/truth_watch.h"

namespace {

using namespace std::chrono_literals;
using rotunda::dome::DomeService;
using rotunda::dome::Failure;
using rotunda::dome::Outcome;
using rotunda::dome::ShutterState;
using rotunda::sim::AzStatus;
using rotunda::sim::ShStatus;
using rotunda::test::ReplyDropper;
using rotunda::test::TruthWatch;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kFindHome = 0x04, kGoto = 0x05, kShutter = 0x06, kStatus = 0x07;
// The driver waits this long for a reply.
constexpr auto kReadTimeout = 5000ms;
// How far the served state may lag the controller: the service's stale
// time, a few poll periods, and the sampler's own step.
constexpr auto kBound = 2000ms + 10 * 50ms + 250ms;

const char* shutterText(ShutterState s) {
    switch (s) {
        case ShutterState::Open: return "open";
        case ShutterState::Closed: return "closed";
        case ShutterState::Opening: return "opening";
        case ShutterState::Closing: return "closing";
        case ShutterState::Error: return "between";
    }
    return "?";
}

// What a served shutter state may truthfully be, for the controller's.
std::vector<std::string> shutterTruth(ShStatus s) {
    switch (s) {
        case ShStatus::Closed: return {"closed"};
        case ShStatus::Open: return {"open"};
        // On its way: the end-position tests cannot tell which way, unless
        // a motion the controller took runs.
        case ShStatus::Opening: return {"opening", "between"};
        case ShStatus::Closing: return {"closing", "between"};
        case ShStatus::Stopped: return {"between"};
    }
    return {};
}

bool shutterMoves(ShStatus s) { return s == ShStatus::Opening || s == ShStatus::Closing; }

// The simulator, the proxy, the driver with the host's services, and the
// dome service over them.
class Line : public rotunda::test::ProxiedSimulator {
public:
    explicit Line(double degreesPerSecond, double shutterSeconds) : ProxiedSimulator(degreesPerSecond, shutterSeconds) {
        if (!started) return;
        EXPECT_TRUE(dropper->ok());
        settings = dir.file("settings.ini");
        std::ofstream(settings) << driverSettings();
        makeServer();
    }
    ~Line() { dropServer(); }

    // A new server over the same line (a restart of the program).
    void makeServer() {
        rotunda::host::RuntimeOptions ro;
        ro.pluginPath = ROTUNDA_PLUGIN_FILE;
        ro.settingsPath = settings;
        std::string error;
        runtime = rotunda::host::HostRuntime::create(ro, error);
        ASSERT_TRUE(runtime) << error;
        stored = std::make_unique<rotunda::dome::StoredOptions>(runtime->settings());
        rotunda::dome::ServiceHooks hooks;
        hooks.options = [this] { return stored->get(); };
        hooks.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            log += line + "\n";
        };
        rotunda::dome::ServiceConfig config;
        config.pollPeriod = 50ms;
        service = std::make_unique<DomeService>(runtime->handles().dome, hooks, config);
        service->start();
    }
    void dropServer() {
        service.reset();
        stored.reset();
        runtime.reset();
    }

    rotunda::sim::State truth() const { return sim->state(); }

    // The served slewing against the controller's motion.
    TruthWatch::Reading slewing() const {
        TruthWatch::Reading r;
        const auto s = service->slewing();
        const rotunda::sim::State t = truth();
        if (s.ok()) r.served = s.value ? "true" : "false";
        r.note = s.message;
        r.truth = {t.rotating || shutterMoves(t.sh) ? "true" : "false"};
        return r;
    }
    TruthWatch::Reading shutter() const {
        TruthWatch::Reading r;
        const auto s = service->shutterStatus();
        if (s.ok()) r.served = shutterText(s.value);
        r.note = s.message;
        r.truth = shutterTruth(truth().sh);
        return r;
    }

    // Waits until the controller has the dome at rest and the shutter at an
    // end, and the service says so.
    bool settled(std::chrono::milliseconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const rotunda::sim::State t = truth();
            const auto slewing = service->slewing();
            if (!t.rotating && !shutterMoves(t.sh) && slewing.ok() && !slewing.value) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string logText() {
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

    rotunda::test::TempFolder dir{"line"};
    std::string settings;
    std::unique_ptr<rotunda::host::HostRuntime> runtime;
    std::unique_ptr<rotunda::dome::StoredOptions> stored;
    std::unique_ptr<DomeService> service;
    std::mutex logMutex;
    std::string log;
};

double apart(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

struct LostReply {
    const char* name;
    std::uint8_t request;            // whose reply is struck
    std::chrono::milliseconds delay; // 0: lost; else late by this much
    double degreesPerSecond;
    double shutterSeconds;
    std::function<void(Line&)> prepare;          // before the fault is armed
    std::function<Outcome(DomeService&)> command; // the command whose reply is struck (none: the poller's)
    bool shutterMember;                          // shutterstatus depends on it, else slewing
    std::function<void(Line&)> check;            // once the dome has settled
};

void PrintTo(const LostReply& c, std::ostream* os) { *os << c.name; }

std::string caseName(const ::testing::TestParamInfo<LostReply>& info) {
    std::string s = info.param.name;
    for (char& c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return s;
}

void slewTo(Line& line, double azimuth) {
    ASSERT_TRUE(line.service->slewToAzimuth(azimuth).ok());
    ASSERT_TRUE(line.settled());
}

void openIt(Line& line) {
    ASSERT_TRUE(line.service->openShutter().ok());
    ASSERT_TRUE(line.settled());
    ASSERT_EQ(line.truth().sh, ShStatus::Open);
}

void expectAzimuth(Line& line, double azimuth) {
    const auto served = line.service->azimuth();
    ASSERT_TRUE(served.ok()) << served.message;
    EXPECT_LE(apart(served.value, azimuth), 1.0) << served.value;
    EXPECT_LE(apart(line.truth().counter, azimuth), 1.0) << line.truth().counter;
}

class LostOrLateReply : public ::testing::TestWithParam<LostReply> {};

TEST_P(LostOrLateReply, TheServedStateFollowsTheControllerAndLaterRepliesAreTheirOwn) {
    const LostReply& c = GetParam();
    Line line(c.degreesPerSecond, c.shutterSeconds);
    ASSERT_TRUE(line.started && line.dropper->ok());
    ASSERT_TRUE(line.service->setConnected(true).ok());
    if (c.prepare) c.prepare(line);

    TruthWatch watch([&] { return c.shutterMember ? line.shutter() : line.slewing(); });
    ASSERT_TRUE(watch.waitSamples(3));
    line.dropper->arm({c.request, 1, c.delay});
    Outcome out;
    if (c.command) {
        out = c.command(*line.service);
        // Its answer never came in time: not done, not failed, not known.
        EXPECT_TRUE(out.kind == Failure::NotConfirmed || out.kind == Failure::DriverResult)
            << rotunda::dome::failureName(out.kind) << ": " << out.message;
    }
    ASSERT_TRUE(line.dropper->waitStruck(15s)) << "the reply was never struck";
    // The driver gives the reply up after its read timeout; from then on
    // the poller's reads resolve what the controller made of it.
    EXPECT_TRUE(watch.waitAgreement(kReadTimeout + c.delay + 10s)) << watch.timeline() << line.logText();
    ASSERT_TRUE(line.settled(40s)) << watch.timeline();
    watch.stop();
    const auto falseStates = watch.falseStates(kBound);
    EXPECT_TRUE(falseStates.empty()) << falseStates.front() << "\n" << watch.timeline() << line.logText();
    if (c.command && c.delay.count() == 0) {
        EXPECT_TRUE(watch.sawError("not known")) << "while its outcome was not known\n" << watch.timeline();
    }
    if (c.check) c.check(line);

    // The replies that follow are the driver's own: a goto is taken, and
    // the dome is served where the controller has it.
    const double next = std::fmod(line.truth().counter + 120.0, 360.0);
    const Outcome slew = line.service->slewToAzimuth(next);
    EXPECT_TRUE(slew.ok()) << slew.message;
    ASSERT_TRUE(line.settled());
    expectAzimuth(line, next);
    if (c.shutterMember) {
        const auto shutter = line.service->shutterStatus();
        ASSERT_TRUE(shutter.ok()) << shutter.message;
        const auto admitted = shutterTruth(line.truth().sh);
        EXPECT_NE(std::find(admitted.begin(), admitted.end(), shutterText(shutter.value)), admitted.end());
    }
}

const LostReply kLostReplies[] = {
    {"lost goto ack, still turning when it is resolved", kGoto, 0ms, 30.0, 1.0, nullptr,
     [](DomeService& d) { return d.slewToAzimuth(170.0); }, false, [](Line& l) { expectAzimuth(l, 170.0); }},
    {"lost goto ack, the turn over before it is resolved", kGoto, 0ms, 30.0, 1.0, nullptr,
     [](DomeService& d) { return d.slewToAzimuth(60.0); }, false, [](Line& l) { expectAzimuth(l, 60.0); }},
    {"goto reply later than the read timeout", kGoto, 5500ms, 30.0, 1.0, nullptr,
     [](DomeService& d) { return d.slewToAzimuth(170.0); }, false, [](Line& l) { expectAzimuth(l, 170.0); }},
    {"lost find home ack", kFindHome, 0ms, 30.0, 1.0, [](Line& l) { slewTo(l, 90.0); },
     [](DomeService& d) { return d.findHome(); }, false,
     [](Line& l) {
         const auto home = l.service->atHome();
         ASSERT_TRUE(home.ok()) << home.message;
         EXPECT_TRUE(home.value);
         expectAzimuth(l, 0.0);
     }},
    {"lost park ack", kGoto, 0ms, 30.0, 1.0, nullptr, [](DomeService& d) { return d.park(); }, false,
     [](Line& l) {
         const auto park = l.service->atPark();
         ASSERT_TRUE(park.ok()) << park.message;
         EXPECT_TRUE(park.value);
         const auto home = l.service->atHome();
         ASSERT_TRUE(home.ok()) << home.message;
         EXPECT_FALSE(home.value);
         expectAzimuth(l, 180.0);
     }},
    {"lost open ack, still opening when it is resolved", kShutter, 0ms, 30.0, 4.0, nullptr,
     [](DomeService& d) { return d.openShutter(); }, true, [](Line& l) { EXPECT_EQ(l.truth().sh, ShStatus::Open); }},
    {"lost open ack, open before it is resolved", kShutter, 0ms, 30.0, 1.0, nullptr,
     [](DomeService& d) { return d.openShutter(); }, true, [](Line& l) { EXPECT_EQ(l.truth().sh, ShStatus::Open); }},
    {"lost close ack", kShutter, 0ms, 30.0, 1.0, openIt, [](DomeService& d) { return d.closeShutter(); }, true,
     [](Line& l) {
         const auto s = l.service->shutterStatus();
         ASSERT_TRUE(s.ok()) << s.message;
         EXPECT_EQ(s.value, ShutterState::Closed);
     }},
    {"status reply later than the read timeout while turning", kStatus, 5500ms, 30.0, 1.0,
     [](Line& l) { ASSERT_TRUE(l.service->slewToAzimuth(170.0).ok()); }, nullptr, false,
     [](Line& l) { expectAzimuth(l, 170.0); }},
};

INSTANTIATE_TEST_SUITE_P(Table, LostOrLateReply, ::testing::ValuesIn(kLostReplies), caseName);

// A dome that turns when the link comes up (after Connected false and
// true, or in a new server after a restart) reads slewing true before any
// poll, and follows the controller to its end.
struct ConnectCase {
    const char* name;
    std::function<void(Line&)> reconnect;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectWhileTurning : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectWhileTurning, ReadsSlewingAtOnce) {
    Line line(20.0, 1.0);
    ASSERT_TRUE(line.started && line.dropper->ok());
    ASSERT_TRUE(line.service->setConnected(true).ok());
    ASSERT_TRUE(line.service->slewToAzimuth(170.0).ok());
    GetParam().reconnect(line);
    ASSERT_TRUE(line.truth().rotating) << "the turn ended before the test could look";
    const auto slewing = line.service->slewing();
    ASSERT_TRUE(slewing.ok()) << slewing.message;
    EXPECT_TRUE(slewing.value);
    const auto home = line.service->atHome();
    ASSERT_TRUE(home.ok()) << home.message;
    EXPECT_FALSE(home.value);
    ASSERT_TRUE(line.settled());
    expectAzimuth(line, 170.0);
    const auto park = line.service->atPark();
    ASSERT_TRUE(park.ok()) << park.message;
    EXPECT_FALSE(park.value) << "at rest away from the park position";
}

const ConnectCase kConnects[] = {
    {"connected false then true",
     [](Line& l) {
         ASSERT_TRUE(l.service->setConnected(false).ok());
         ASSERT_TRUE(l.service->setConnected(true).ok());
     }},
    {"a new server",
     [](Line& l) {
         l.dropServer();
         l.makeServer();
         ASSERT_TRUE(l.service->setConnected(true).ok());
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, ConnectWhileTurning, ::testing::ValuesIn(kConnects),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) {
                             std::string s = info.param.name;
                             for (char& c : s) {
                                 if (c == ' ') c = '_';
                             }
                             return s;
                         });

// Something else moves the dome (another program on the line, a hand
// paddle): the served state follows, and at home / at park are cleared when
// the dome is seen away, set again as the rule has them when it comes to
// rest.
TEST(MovedByAnother, TheServedStateFollowsAGotoTheServiceDidNotSend) {
    Line line(30.0, 1.0);
    ASSERT_TRUE(line.started && line.dropper->ok());
    ASSERT_TRUE(line.service->setConnected(true).ok());
    ASSERT_TRUE(line.service->findHome().ok());
    ASSERT_TRUE(line.settled());
    ASSERT_TRUE(line.service->atHome().value);

    TruthWatch watch([&] { return line.slewing(); });
    ASSERT_TRUE(watch.waitSamples(3));
    // Another user of the driver, through the same gate, as a settings
    // dialog's calibration or a command line on the same host would.
    DomeDriverInterface* const driver = line.runtime->handles().dome;
    rotunda::host::DriverGate::Job job;
    job.what = "another program";
    job.run = [driver] { driver->dapiGotoAzEl(90.0, 0.0); };
    const auto w = line.service->gate()->call(std::move(job), Clock::now() + 5s, false);
    ASSERT_EQ(w.status, rotunda::host::DriverGate::Status::Done);
    ASSERT_TRUE(line.truth().rotating);
    ASSERT_TRUE(watch.waitAgreement(kBound + 1s)) << watch.timeline();
    EXPECT_TRUE(line.settled());
    watch.stop();
    const auto falseStates = watch.falseStates(kBound);
    EXPECT_TRUE(falseStates.empty()) << falseStates.front() << "\n" << watch.timeline();
    const auto home = line.service->atHome();
    ASSERT_TRUE(home.ok()) << home.message;
    EXPECT_FALSE(home.value) << "at home at 90 degrees";
    expectAzimuth(line, 90.0);
}

}  // namespace
