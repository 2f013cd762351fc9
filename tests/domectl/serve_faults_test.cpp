// What a client reads, and when, from the real `domectl serve --sim` while
// the simulated controller goes silent, hangs up, fails a homing, answers
// late or with a wrong reply code, and while a client stops a slew: one
// row per fault, each reading the dome as a client would, every 100 ms.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/serve_process.h"

namespace servetest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double apart(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

// One reading of slewing and azimuth.
struct Sample {
    double at = 0.0;  // seconds since the row's motion began
    Reply slewing, azimuth;
};

// Reads slewing and azimuth every 100 ms for `seconds`, or until `enough`
// holds for the samples so far.
std::vector<Sample> watch(Client& http, Clock::time_point start, double seconds,
                          const std::function<bool(const std::vector<Sample>&)>& enough = {}) {
    std::vector<Sample> samples;
    while (since(start) < seconds) {
        Sample s;
        s.at = since(start);
        s.slewing = http.get("slewing");
        s.azimuth = http.get("azimuth");
        samples.push_back(s);
        if (enough && enough(samples)) break;
        std::this_thread::sleep_for(100ms);
    }
    return samples;
}

std::string describe(const std::vector<Sample>& samples) {
    std::string text;
    for (const Sample& s : samples) {
        char line[96];
        std::snprintf(line, sizeof line, "%5.2f slewing %s/%d azimuth %s/%d\n", s.at, s.slewing.value().dump().c_str(),
                      s.slewing.errorNumber(), s.azimuth.value().dump().c_str(), s.azimuth.errorNumber());
        text += line;
    }
    return text;
}

// A client that believed slewing false would think the motion done.
bool neverFalseBefore(const std::vector<Sample>& samples, double until) {
    for (const Sample& s : samples) {
        if (s.at < until && s.slewing.errorNumber() == 0 && s.slewing.value() == Json(false)) return false;
    }
    return true;
}

class ServeFaults : public ::testing::Test {
protected:
    // Starts serve with the simulator and its fault options, and links.
    void start(std::vector<std::string> sim, bool connect = true) {
        serve = std::make_unique<ServeProcess>(sim, std::vector<std::string>{"--listen", "127.0.0.1:0", "--no-discovery"});
        ASSERT_TRUE(serve->start()) << serve->stderrText();
        http = std::make_unique<Client>(serve->port);
        if (connect) {
            const Reply r = http->put("connected", "Connected=true");
            ASSERT_EQ(r.errorNumber(), 0) << r.text();
        }
    }
    void TearDown() override {
        if (http) http->close();
    }

    std::unique_ptr<ServeProcess> serve;
    std::unique_ptr<Client> http;
};

// The controller falls silent mid-slew and stays so. Before: slewing true
// and the azimuth's last value with no error, for ever. Now: within the
// stale time both say the state is not known; slewing is never false; a
// stop is answered within its budget and says it was not done; and the
// server ends within six seconds of SIGTERM, saying it could not unlink.
TEST_F(ServeFaults, SilenceMidSlew) {
    std::vector<std::string> sim = fastSim(30.0);
    sim.insert(sim.end(), {"--sim-fault", "silence=after:30:100000"});
    start(sim);
    const auto begun = Clock::now();
    ASSERT_EQ(http->put("slewtoazimuth", "Azimuth=180").errorNumber(), 0);
    const auto samples = watch(*http, begun, 9.0, [](const std::vector<Sample>& s) {
        return s.size() > 10 && s[s.size() - 10].azimuth.errorNumber() == kStatusUnknown;
    });
    SCOPED_TRACE(describe(samples));
    // When the azimuth last changed, and when it first became an error.
    double frozeAt = -1.0, unknownAt = -1.0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].azimuth.errorNumber() == 0 && samples[i].azimuth.value() != samples[i - 1].azimuth.value())
            frozeAt = samples[i].at;
        if (unknownAt < 0 && samples[i].azimuth.errorNumber() == kStatusUnknown) unknownAt = samples[i].at;
    }
    ASSERT_GT(unknownAt, 0.0) << "the azimuth never said it was not known";
    EXPECT_LT(unknownAt - frozeAt, 3.5) << "the last value was served as fresh for too long";
    EXPECT_TRUE(neverFalseBefore(samples, 1e9));
    for (const Sample& s : samples) {
        if (s.at > unknownAt) {
            EXPECT_EQ(s.azimuth.errorNumber(), kStatusUnknown) << "a value came back from a silent controller";
            EXPECT_NE(s.azimuth.errorMessage().find("no good status poll for"), std::string::npos);
        }
    }
    // The stop: answered within its budget, and not as done.
    const auto stopAsked = Clock::now();
    const Reply abort = http->put("abortslew");
    EXPECT_LT(since(stopAsked), 3.6);
    EXPECT_EQ(abort.errorNumber(), kNotConfirmed) << abort.text();
    EXPECT_NE(abort.errorMessage().find("queued"), std::string::npos) << abort.text();

    http->close();
    const auto stopping = Clock::now();
    const ServeProcess::Exit e = serve->stop(SIGTERM);
    EXPECT_LT(since(stopping), 6.0) << "serve did not end within six seconds of SIGTERM";
    EXPECT_TRUE(e.exited) << e.err;
    EXPECT_EQ(e.code, 1) << "a stop that could not unlink is not a clean one";
    EXPECT_NE(e.out.find("Stopped serving without unlinking the controller."), std::string::npos) << e.out;
    EXPECT_NE(e.err.find("unlinking: not done"), std::string::npos) << e.err;
    EXPECT_TRUE(std::filesystem::is_empty(serve->tmp())) << "the simulator's files stayed behind";
}

// The port hangs up mid-slew and comes back three seconds later. Before:
// slewing false, and the azimuth's last value with no error, while the dome
// still turned. Now: slewing reports the failed slew, the azimuth that it
// is not known; once the port is back, a poll finds the dome at rest where
// it was sent, and only then does slewing turn false.
TEST_F(ServeFaults, HangUpMidSlew) {
    std::vector<std::string> sim = fastSim(90.0);
    sim.insert(sim.end(), {"--sim-hangup-ms", "3000", "--sim-fault", "hangup=after:20"});
    start(sim);
    const auto begun = Clock::now();
    ASSERT_EQ(http->put("slewtoazimuth", "Azimuth=200").errorNumber(), 0);
    const auto samples = watch(*http, begun, 10.0, [](const std::vector<Sample>& s) {
        return s.back().slewing.errorNumber() == 0 && s.back().slewing.value() == Json(false);
    });
    SCOPED_TRACE(describe(samples));
    double failedAt = -1.0, unknownAt = -1.0, restAt = -1.0;
    for (const Sample& s : samples) {
        if (failedAt < 0 && s.slewing.errorNumber() == kMotionFailed) failedAt = s.at;
        if (unknownAt < 0 && s.azimuth.errorNumber() == kStatusUnknown) unknownAt = s.at;
        if (restAt < 0 && s.slewing.errorNumber() == 0 && s.slewing.value() == Json(false)) restAt = s.at;
    }
    ASSERT_GT(failedAt, 0.0) << "the failed slew was never reported";
    EXPECT_GT(unknownAt, 0.0) << "the azimuth was served during the outage";
    ASSERT_GT(restAt, failedAt) << "slewing never ended once the port was back";
    EXPECT_TRUE(neverFalseBefore(samples, failedAt));
    EXPECT_GT(restAt - failedAt, 1.0) << "slewing ended before the port was back";
    const Sample& last = samples.back();
    EXPECT_EQ(last.azimuth.errorNumber(), 0) << last.azimuth.text();
    EXPECT_LT(apart(last.azimuth.value().get<double>(), 200.0), 1.0) << last.azimuth.text();
    const std::string err = serve->stderrText();
    EXPECT_NE(err.find("the poller gave up: the slew to 200.00 did not finish"), std::string::npos) << err;
    EXPECT_NE(err.find("reached its end after all"), std::string::npos) << err;
}

// The controller fails a homing. Before: slewing false after 0.8 s,
// athome false, and no error anywhere. Now: slewing reports the failed
// homing (and is never false), with what the abort found.
TEST_F(ServeFaults, HomingError) {
    std::vector<std::string> sim = fastSim(90.0);
    sim.insert(sim.end(), {"--sim-fault", "home-error=1"});
    start(sim);
    const auto begun = Clock::now();
    ASSERT_EQ(http->put("findhome").errorNumber(), 0);
    const auto samples = watch(*http, begun, 8.0, [](const std::vector<Sample>& s) {
        return s.back().slewing.errorNumber() == kMotionFailed;
    });
    SCOPED_TRACE(describe(samples));
    const Reply& failed = samples.back().slewing;
    ASSERT_EQ(failed.errorNumber(), kMotionFailed);
    EXPECT_NE(failed.errorMessage().find("the controller reports a failed homing"), std::string::npos)
        << failed.text();
    EXPECT_NE(failed.errorMessage().find("abort sent, the dome stopped at"), std::string::npos) << failed.text();
    EXPECT_TRUE(neverFalseBefore(samples, 1e9));
    EXPECT_EQ(http->get("athome").value(), Json(false));
    // It stays reported; the next motion command clears it.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(http->get("slewing").errorNumber(), kMotionFailed);
    ASSERT_EQ(http->put("slewtoazimuth", "Azimuth=10").errorNumber(), 0);
    EXPECT_EQ(http->get("slewing").value(), Json(true));
}

// Every reply six seconds late (past the driver's five). Before: PUT
// connected took 5.0 s. Now: it answers within its budget that the connect
// goes on; connecting stays true until it ends, then tells its failure
// once, with the port's words; the log has it too.
TEST_F(ServeFaults, LateReplies) {
    std::vector<std::string> sim = fastSim(90.0);
    sim.insert(sim.end(), {"--sim-fault", "late=1"});
    start(sim, false);
    const auto asked = Clock::now();
    const Reply r = http->put("connected", "Connected=true");
    EXPECT_LT(since(asked), 3.6);
    EXPECT_EQ(r.errorNumber(), kNotConfirmed) << r.text();
    EXPECT_EQ(http->get("connecting").value(), Json(true));
    Reply failed;
    ASSERT_TRUE(eventually(
        [&] {
            failed = http->get("connecting");
            return failed.errorNumber() != 0 || failed.value() == Json(false);
        },
        15s));
    EXPECT_EQ(failed.errorNumber(), 0x500 + 203) << failed.text();
    EXPECT_NE(failed.errorMessage().find("read timed out"), std::string::npos) << failed.text();
    EXPECT_EQ(http->get("connecting").value(), Json(false)) << "told once";
    EXPECT_EQ(http->get("connected").value(), Json(false));
    const std::string err = serve->stderrText();
    EXPECT_NE(err.find("connected=true: ErrorNumber 0x5CB"), std::string::npos) << err;
}

// One reply with a wrong reply code mid-slew: one failed poll is ridden
// through; the slew ends at its target with no error on the way.
TEST_F(ServeFaults, OneWrongReplyCode) {
    TempDir logs;
    std::vector<std::string> sim = fastSim(90.0);
    sim.insert(sim.end(), {"--sim-fault", "command=after:14", "--sim-log", logs.file("frames.log")});
    start(sim);
    const auto begun = Clock::now();
    ASSERT_EQ(http->put("slewtoazimuth", "Azimuth=180").errorNumber(), 0);
    const auto samples = watch(*http, begun, 8.0, [](const std::vector<Sample>& s) {
        return s.back().slewing.value() == Json(false);
    });
    SCOPED_TRACE(describe(samples));
    for (const Sample& s : samples) {
        EXPECT_EQ(s.slewing.errorNumber(), 0);
        EXPECT_EQ(s.azimuth.errorNumber(), 0);
    }
    ASSERT_EQ(samples.back().slewing.value(), Json(false));
    EXPECT_LT(apart(samples.back().azimuth.value().get<double>(), 180.0), 1.0);
    EXPECT_NE(readFile(logs.file("frames.log")).find("; command"), std::string::npos) << "the fault never struck";
}

// A client stops a slew. Before: slewing false and an azimuth from before
// the stop at once, another half a second later. Now: the reply comes from
// a poll after the stop, and the dome stays where that poll found it.
TEST_F(ServeFaults, AbortDuringASlew) {
    start(fastSim(90.0));
    ASSERT_EQ(http->put("slewtoazimuth", "Azimuth=180").errorNumber(), 0);
    std::this_thread::sleep_for(1s);
    const auto asked = Clock::now();
    const Reply abort = http->put("abortslew");
    EXPECT_LT(since(asked), 1.0);
    ASSERT_EQ(abort.errorNumber(), 0) << abort.text();
    const Reply slewing = http->get("slewing");
    const Reply first = http->get("azimuth");
    EXPECT_EQ(slewing.value(), Json(false)) << slewing.text();
    ASSERT_EQ(first.errorNumber(), 0) << first.text();
    const double stoppedAt = first.value().get<double>();
    EXPECT_GT(stoppedAt, 45.0);
    EXPECT_LT(stoppedAt, 150.0);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(http->get("azimuth").value().get<double>(), stoppedAt);
    EXPECT_EQ(http->get("slewing").value(), Json(false));
}

}  // namespace
}  // namespace servetest
