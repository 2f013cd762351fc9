// The served dome under driver faults, against the scripted driver over
// real HTTP: commands answered within their budget when the driver is
// busy (and never sent late), the emergency stop answered from a poll made
// after it, status that turns into an error when it cannot be read, motions
// given up truthfully, park without a park position, and azimuths given to
// what the encoder resolves.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "served_dome.h"

namespace {

using namespace servertest;
namespace error = rotunda::alpaca::error;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::unique_ptr<ServedDome> steppedDome(std::chrono::milliseconds budget = 3000ms,
                                        std::chrono::milliseconds staleAfter = 2000ms) {
    ServedDome::Options options;
    options.linked = false;
    options.requestBudget = budget;
    options.staleAfter = staleAfter;
    auto d = std::make_unique<ServedDome>(options);
    EXPECT_EQ(d->put("connected", "Connected=true").errorNumber(), 0);
    return d;
}

// A poller cycle held inside the driver, on a thread of its own.
class HeldPoll {
public:
    HeldPoll(ServedDome& d, const char* operation) : d_(d) {
        d_.dome.hold(operation);
        thread_ = std::thread([this] { d_.step(); });
        held_ = d_.dome.waitHeld();
    }
    ~HeldPoll() { release(); }
    bool held() const { return held_; }
    void release() {
        d_.dome.release();
        if (thread_.joinable()) thread_.join();
    }

private:
    ServedDome& d_;
    std::thread thread_;
    bool held_ = false;
};

// A command that cannot get the driver within its budget is refused,
// saying who has the driver and since when, and is never sent afterwards.
TEST(Budget, ACommandThatCannotGetTheDriverInTimeIsRefusedAndNeverSent) {
    struct Case {
        const char* member;
        const char* form;
        const char* operation;  // the driver operation it would call
        const char* named;      // how the reply names it
    };
    const Case cases[] = {
        {"slewtoazimuth", "Azimuth=200", "dapiGotoAzEl", "slewtoazimuth"},
        {"park", "", "dapiPark", "park"},
        {"findhome", "", "dapiFindHome", "findhome"},
        {"openshutter", "", "dapiOpen", "openshutter"},
        {"synctoazimuth", "Azimuth=20", "dapiSync", "synctoazimuth"},
        {"connected", "Connected=false", "terminateLink", "connected=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        auto d = steppedDome(300ms);
        HeldPoll poll(*d, "dapiGetAzEl");
        ASSERT_TRUE(poll.held());
        const auto start = Clock::now();
        const Reply r = d->put(c.member, c.form);
        const double took = since(start);
        EXPECT_EQ(r.errorNumber(), error::InvalidOperation) << r.body;
        EXPECT_NE(r.errorMessage().find(std::string(c.named) + " was not sent to the driver: the driver is busy with "
                                                                "the status poll (dapiGetAzEl) since"),
                  std::string::npos)
            << r.body;
        EXPECT_GE(took, 0.25);
        EXPECT_LT(took, 1.5) << "answered long after its budget";
        poll.release();
        d->step();
        EXPECT_EQ(d->dome.calls(c.operation), 0) << "a refused command reached the driver later";
        EXPECT_EQ(d->dome.overlappingCalls(), 0) << "a command ran beside the held call";
    }
    // setpark: its dialog never ran.
    auto d = steppedDome(300ms);
    HeldPoll poll(*d, "dapiGetAzEl");
    ASSERT_TRUE(poll.held());
    EXPECT_EQ(d->put("setpark").errorNumber(), error::InvalidOperation);
    poll.release();
    d->step();
    EXPECT_EQ(d->host.setParkCalls.load(), 0);
}

// Work that has begun in the driver goes on past the budget; the reply
// says that its outcome is not known, and the state then tells it. The
// stop is urgent: it waits in the queue past its budget instead.
TEST(Budget, WorkStillInTheDriverAtTheBudgetIsNotConfirmedAndGoesOn) {
    auto d = steppedDome(300ms);
    d->dome.rotationPolls = 100;
    d->dome.hold("dapiGotoAzEl");
    Reply slew;
    std::thread client([&] { slew = d->put("slewtoazimuth", "Azimuth=200"); });
    ASSERT_TRUE(d->dome.waitHeld());
    client.join();
    EXPECT_EQ(slew.errorNumber(), error::NotConfirmed) << slew.body;
    EXPECT_NE(slew.errorMessage().find("has been in the driver for"), std::string::npos) << slew.body;
    EXPECT_TRUE(d->dome.stillHeld());

    // The stop queues behind it, and goes out once the driver is free.
    const auto start = Clock::now();
    const Reply abort = d->put("abortslew");
    EXPECT_LT(since(start), 1.5);
    EXPECT_EQ(abort.errorNumber(), error::NotConfirmed) << abort.body;
    EXPECT_NE(abort.errorMessage().find("queued ahead of every other call"), std::string::npos) << abort.body;
    EXPECT_NE(abort.errorMessage().find("busy with slewtoazimuth (dapiGotoAzEl)"), std::string::npos) << abort.body;
    EXPECT_EQ(d->dome.calls("dapiAbort"), 0);
    d->dome.release();
    EXPECT_TRUE(ServedDome::eventually([&] { return d->dome.calls("dapiAbort") == 1; }));
    EXPECT_TRUE(ServedDome::eventually([&] { return d->get("slewing").json.value("Value", true) == false; }));
    EXPECT_EQ(d->dome.calls("dapiGotoAzEl"), 1);
    EXPECT_EQ(d->dome.overlappingCalls(), 0);
}

// abortslew: its reply and the state after it come from a status poll made
// after the stop; a stop the driver refused, or that no poll confirmed, is
// not reported as done.
TEST(Abort, AnswersFromAPollAfterTheStopAndNeverHidesAFailure) {
    struct Case {
        const char* name;
        const char* failing;  // a driver operation failing with 206, or null
        int errorNumber;
        const char* says;
        bool slewingAfter;  // still followed: the dome may be moving
    };
    const Case cases[] = {
        {"a stop that worked", nullptr, 0, "", false},
        {"a stop the driver refused", "dapiAbort", 0x5CE, "driver error 206", true},
        {"a stop no poll confirmed", "dapiIsGotoComplete", error::NotConfirmed, "did not confirm", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = steppedDome();
        d->dome.rotationPolls = 100;
        ASSERT_EQ(d->put("slewtoazimuth", "Azimuth=270").errorNumber(), 0);
        d->step();
        ASSERT_EQ(d->get("azimuth").json["Value"], 90.0);
        // The dome has moved on since that poll.
        d->dome.setAzimuth(123.5);
        if (c.failing) d->dome.failWith(c.failing, 206);
        const int polls = d->dome.calls("dapiGetAzEl");
        const Reply r = d->put("abortslew");
        EXPECT_EQ(r.errorNumber(), c.errorNumber) << r.body;
        EXPECT_NE(r.errorMessage().find(c.says), std::string::npos) << r.body;
        EXPECT_EQ(d->dome.calls("dapiAbort"), 1);
        EXPECT_EQ(d->dome.calls("dapiGetAzEl"), polls + 1) << "no status read after the stop";
        const Reply azimuth = d->get("azimuth");
        EXPECT_EQ(azimuth.json["Value"], 123.5) << "the azimuth is not the one after the stop: " << azimuth.body;
        EXPECT_EQ(d->get("slewing").json["Value"], c.slewingAfter);
    }
}

// The status members answer from the cache only while it is fresh: three
// failed polls in a row, or none good for the stale time, make every one
// of them an error that says why and since when, and devicestate lists
// none of them.
TEST(TruthfulState, StatusThatCannotBeReadIsAnErrorNotTheLastValue) {
    const char* status[] = {"azimuth", "slewing", "athome", "atpark", "shutterstatus"};
    auto expectAll = [&](ServedDome& d, int number, const char* says) {
        for (const char* member : status) {
            const Reply r = d.get(member);
            EXPECT_EQ(r.errorNumber(), number) << member << ": " << r.body;
            if (number != 0) {
                EXPECT_NE(r.errorMessage().find(says), std::string::npos) << member << ": " << r.body;
                EXPECT_NE(r.errorMessage().find("no good status poll for"), std::string::npos) << member;
            }
        }
        const Reply state = d.get("devicestate");
        EXPECT_EQ(state.errorNumber(), 0) << state.body;
        std::set<std::string> names;
        for (const auto& item : state.json["Value"]) names.insert(item.value("Name", ""));
        if (number != 0) {
            EXPECT_EQ(names, std::set<std::string>{"TimeStamp"}) << "an item that cannot be read is listed: "
                                                                 << state.body;
        } else {
            EXPECT_EQ(names.size(), 6u) << state.body;
        }
    };
    {
        SCOPED_TRACE("failed polls");
        auto d = steppedDome();
        d->dome.failWith("dapiGetAzEl", 206);
        d->step(2);
        expectAll(*d, 0, "");
        d->step();
        expectAll(*d, error::StatusUnknown, "3 status polls in a row failed");
        expectAll(*d, error::StatusUnknown, "driver error 206");
        d->dome.failWith("dapiGetAzEl", 0);
        d->step();
        expectAll(*d, 0, "");
    }
    {
        SCOPED_TRACE("a poll that does not come back");
        auto d = steppedDome(3000ms, 1000ms);
        d->step();
        HeldPoll poll(*d, "dapiGetAzEl");
        ASSERT_TRUE(poll.held());
        expectAll(*d, 0, "");
        std::this_thread::sleep_for(1300ms);
        const auto start = Clock::now();
        expectAll(*d, error::StatusUnknown, "busy with the status poll (dapiGetAzEl)");
        EXPECT_LT(since(start), 1.0) << "status reads waited for the driver";
        poll.release();
        // The reads that poll made before its held one are older than the
        // stale time now: the next poll reads everything again.
        d->step();
        expectAll(*d, 0, "");
    }
}

// A motion given up stays an error of slewing until the next motion
// command, unless a later poll finds the dome at rest where it was sent.
TEST(TruthfulState, AGivenUpSlewEndsOnlyWhereTheDomeIsSeenAtRest) {
    struct Case {
        const char* name;
        double restAt;
        bool stillFailed;
    };
    const Case cases[] = {{"at rest elsewhere", 90.0, true}, {"at rest where it was sent", 200.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = steppedDome();
        d->dome.rotationPolls = 100;
        ASSERT_EQ(d->put("slewtoazimuth", "Azimuth=200").errorNumber(), 0);
        // The line fails: the completion tests, and the poll after the abort.
        d->dome.failWith("dapiIsGotoComplete", 206);
        d->step(3);
        Reply r = d->get("slewing");
        EXPECT_EQ(r.errorNumber(), error::MotionFailed) << r.body;
        EXPECT_NE(r.errorMessage().find("the controller did not confirm it: the dome may still be moving"),
                  std::string::npos)
            << r.body;
        // Back: the dome is seen at rest.
        d->dome.setAzimuth(c.restAt);
        d->dome.failWith("dapiIsGotoComplete", 0);
        d->step();
        r = d->get("slewing");
        if (c.stillFailed) {
            EXPECT_EQ(r.errorNumber(), error::MotionFailed) << r.body;
            EXPECT_NE(r.errorMessage().find("seen at rest at 90.00"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(r.errorNumber(), 0) << r.body;
            EXPECT_EQ(r.json["Value"], false);
        }
        EXPECT_EQ(d->get("azimuth").json["Value"], c.restAt);
    }
}

TEST(Park, WithoutAParkPositionTheDomeCannotParkAndIsNotSentAnywhere) {
    auto d = steppedDome();
    EXPECT_EQ(d->get("canpark").json["Value"], true);
    d->host.parkAzimuth = -1.0;
    EXPECT_EQ(d->get("canpark").json["Value"], false);
    const Reply r = d->put("park");
    EXPECT_EQ(r.errorNumber(), error::NotImplemented) << r.body;
    EXPECT_NE(r.errorMessage().find("no park position is set"), std::string::npos) << r.body;
    EXPECT_EQ(d->dome.calls("dapiPark"), 0);
    EXPECT_EQ(d->get("slewing").json["Value"], false);
    // A roll-off roof parks by closing: it needs no park azimuth.
    d->host.rollOffRoof = true;
    EXPECT_EQ(d->get("canpark").json["Value"], true);
    EXPECT_EQ(d->put("park").errorNumber(), 0);
    EXPECT_EQ(d->dome.calls("dapiPark"), 1);
}

TEST(Azimuth, IsGivenToWhatTheEncoderResolves) {
    using rotunda::dome::azimuthDecimals;
    using rotunda::dome::roundAzimuth;
    const struct {
        int ticks;
        int decimals;
    } decimals[] = {{0, 2}, {360, 2}, {1000, 2}, {3600, 2}, {3601, 3}, {10000, 3}, {36000, 3}, {65535, 4}};
    for (const auto& c : decimals) EXPECT_EQ(azimuthDecimals(c.ticks), c.decimals) << c.ticks;
    const struct {
        double azimuth;
        int ticks;
        double expected;
    } rounding[] = {{90.04000000000002, 360, 90.04}, {359.996, 360, 0.0},     {100.08000000000001, 1000, 100.08},
                    {12.34567, 65535, 12.3457},      {12.34567, 10000, 12.346}, {0.004, 360, 0.0}};
    for (const auto& c : rounding) EXPECT_EQ(roundAzimuth(c.azimuth, c.ticks), c.expected) << c.azimuth;

    // On the wire: the short form, in azimuth and devicestate alike.
    auto d = steppedDome();
    d->dome.setAzimuth(90.04000000000002);
    d->step();
    EXPECT_NE(d->get("azimuth").body.find("\"Value\":90.04,"), std::string::npos) << d->get("azimuth").body;
    EXPECT_NE(d->get("devicestate").body.find("{\"Name\":\"Azimuth\",\"Value\":90.04}"), std::string::npos)
        << d->get("devicestate").body;
}

}  // namespace
