// The real `domectl serve` over a line that loses or delays one chosen
// reply: the simulated controller in this process, behind a proxy that
// strikes the reply, and serve in a child process on the proxy's port.
// What a client reads follows the controller within a bound, never the
// state from before a command whose answer was lost; the commands after
// it are done; and a server connected (again, or after a restart) while
// the dome turns reads slewing true at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulator.h"
#include "support/proxied_simulator.h"
#include "support/reply_dropper.h"
#include "support/serve_process.h"
#include "support/truth_watch.h"

namespace servetest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using rotunda::sim::ShStatus;
using rotunda::test::ReplyDropper;
using rotunda::test::TruthWatch;

constexpr std::uint8_t kGoto = 0x05, kShutter = 0x06;
constexpr int kDriverError206 = 0x500 + 206;
// The stale time, a few poll periods (250 ms), HTTP and the sampler's step.
constexpr auto kBound = 2000ms + 4 * 250ms + 500ms;

double apart(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

bool shutterMoves(ShStatus s) { return s == ShStatus::Opening || s == ShStatus::Closing; }

// Alpaca's shutter numbers the controller's state admits.
std::vector<std::string> shutterTruth(ShStatus s) {
    switch (s) {
        case ShStatus::Closed: return {"1"};
        case ShStatus::Open: return {"0"};
        case ShStatus::Opening: return {"2", "4"};
        case ShStatus::Closing: return {"3", "4"};
        case ShStatus::Stopped: return {"4"};
    }
    return {};
}

class ProxiedLine : public rotunda::test::ProxiedSimulator {
public:
    ProxiedLine(double degreesPerSecond, double shutterSeconds) : ProxiedSimulator(degreesPerSecond, shutterSeconds) {
        ok = started;
        if (!ok) return;
        ok = dropper->ok();
        serve = std::make_unique<ServeProcess>(std::vector<std::string>{},
                                               std::vector<std::string>{"--listen", "127.0.0.1:0", "--no-discovery"},
                                               driverSettings());
    }

    // Starts (or starts again) serve and links.
    bool startServe() {
        if (!serve->start()) return false;
        http = std::make_unique<Client>(serve->port);
        const Reply r = http->put("connected", "Connected=true");
        EXPECT_EQ(r.errorNumber(), 0) << r.text();
        return r.errorNumber() == 0;
    }
    void stopServe() {
        if (http) http->close();
        serve->stop();
    }

    TruthWatch::Reading slewing() {
        TruthWatch::Reading r;
        const Reply s = sampler->get("slewing");
        const rotunda::sim::State t = sim->state();
        if (s.errorNumber() == 0) r.served = s.value().dump();
        r.note = s.errorMessage();
        r.truth = {t.rotating || shutterMoves(t.sh) ? "true" : "false"};
        return r;
    }
    TruthWatch::Reading shutter() {
        TruthWatch::Reading r;
        const Reply s = sampler->get("shutterstatus");
        if (s.errorNumber() == 0) r.served = s.value().dump();
        r.note = s.errorMessage();
        r.truth = shutterTruth(sim->state().sh);
        return r;
    }

    // The controller at rest and the server saying so.
    bool settled(std::chrono::milliseconds limit = 40s) {
        return eventually(
            [&] {
                const rotunda::sim::State t = sim->state();
                const Reply s = http->get("slewing");
                return !t.rotating && !shutterMoves(t.sh) && s.errorNumber() == 0 && s.value() == Json(false);
            },
            limit);
    }

    void expectAzimuth(double azimuth) {
        const Reply a = http->get("azimuth");
        ASSERT_EQ(a.errorNumber(), 0) << a.text();
        EXPECT_LE(apart(a.value().get<double>(), azimuth), 1.0) << a.text();
        EXPECT_LE(apart(sim->state().counter, azimuth), 1.0) << sim->state().counter;
    }

    std::unique_ptr<ServeProcess> serve;
    std::unique_ptr<Client> http;
    std::unique_ptr<Client> sampler;
    bool ok = false;
};

struct LostReply {
    const char* name;
    std::uint8_t request;
    std::chrono::milliseconds delay;  // 0: lost
    double shutterSeconds;
    const char* prepare;  // a command to run and settle first, or null
    const char* command;
    const char* form;
    bool shutterMember;
};

void PrintTo(const LostReply& c, std::ostream* os) { *os << c.name; }

class ServeLostReply : public ::testing::TestWithParam<LostReply> {};

TEST_P(ServeLostReply, ClientsReadTheControllersStateAndTheNextCommandsAreDone) {
    const LostReply& c = GetParam();
    ProxiedLine s(30.0, c.shutterSeconds);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.startServe()) << s.serve->stderrText();
    if (c.prepare) {
        ASSERT_EQ(s.http->put(c.prepare).errorNumber(), 0);
        ASSERT_TRUE(s.settled());
    }
    s.sampler = std::make_unique<Client>(s.serve->port);
    TruthWatch watch([&] { return c.shutterMember ? s.shutter() : s.slewing(); });
    ASSERT_TRUE(watch.waitSamples(3));
    s.dropper->arm({c.request, 1, c.delay});
    const Reply r = s.http->put(c.command, c.form);
    EXPECT_TRUE(r.errorNumber() == kNotConfirmed || r.errorNumber() == kDriverError206) << r.text();
    ASSERT_TRUE(s.dropper->waitStruck(15s));
    EXPECT_TRUE(watch.waitAgreement(20s)) << watch.timeline() << s.serve->stderrText();
    ASSERT_TRUE(s.settled()) << watch.timeline();
    watch.stop();
    const auto falseStates = watch.falseStates(kBound);
    EXPECT_TRUE(falseStates.empty()) << falseStates.front() << "\n" << watch.timeline() << s.serve->stderrText();

    // Later replies are the driver's own: a goto is taken and done.
    const double next = std::fmod(s.sim->state().counter + 120.0, 360.0);
    std::ostringstream form;
    form << "Azimuth=" << next;
    const Reply slew = s.http->put("slewtoazimuth", form.str());
    EXPECT_EQ(slew.errorNumber(), 0) << slew.text();
    ASSERT_TRUE(s.settled());
    s.expectAzimuth(next);
    s.sampler->close();
    s.stopServe();
}

const LostReply kCases[] = {
    {"lost open ack", kShutter, 0ms, 3.0, nullptr, "openshutter", "", true},
    {"lost close ack", kShutter, 0ms, 1.0, "openshutter", "closeshutter", "", true},
    {"lost goto ack", kGoto, 0ms, 1.0, nullptr, "slewtoazimuth", "Azimuth=170", false},
    {"goto reply later than the read timeout", kGoto, 5500ms, 1.0, nullptr, "slewtoazimuth", "Azimuth=170", false},
};

INSTANTIATE_TEST_SUITE_P(Table, ServeLostReply, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LostReply>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

// Connecting while the dome turns: slewing reads true at once, in the same
// server after Connected false and true, and in a new one after a restart.
struct Reconnect {
    const char* name;
    bool restart;
};

void PrintTo(const Reconnect& c, std::ostream* os) { *os << c.name; }

class ServeConnectWhileTurning : public ::testing::TestWithParam<Reconnect> {};

TEST_P(ServeConnectWhileTurning, ReadsSlewingTrue) {
    ProxiedLine s(20.0, 1.0);
    ASSERT_TRUE(s.ok);
    ASSERT_TRUE(s.startServe()) << s.serve->stderrText();
    ASSERT_EQ(s.http->put("slewtoazimuth", "Azimuth=170").errorNumber(), 0);
    if (GetParam().restart) {
        s.stopServe();
        ASSERT_TRUE(s.startServe()) << s.serve->stderrText();
    } else {
        ASSERT_EQ(s.http->put("connected", "Connected=false").errorNumber(), 0);
        ASSERT_EQ(s.http->put("connected", "Connected=true").errorNumber(), 0);
    }
    ASSERT_TRUE(s.sim->state().rotating) << "the turn ended before the test could look";
    const Reply slewing = s.http->get("slewing");
    EXPECT_EQ(slewing.errorNumber(), 0) << slewing.text();
    EXPECT_EQ(slewing.value(), Json(true)) << slewing.text();
    EXPECT_EQ(s.http->get("athome").value(), Json(false));
    ASSERT_TRUE(s.settled());
    s.expectAzimuth(170.0);
    s.stopServe();
}

INSTANTIATE_TEST_SUITE_P(Table, ServeConnectWhileTurning,
                         ::testing::Values(Reconnect{"Connected_false_then_true", false},
                                           Reconnect{"a_restart_of_serve", true}),
                         [](const ::testing::TestParamInfo<Reconnect>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace servetest
