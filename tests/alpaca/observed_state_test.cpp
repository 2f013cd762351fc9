// The state the poller reads, against the scripted driver, stepped one
// cycle at a time: a command whose answer was lost is resolved by the next
// reads, and until then the members that depend on it say they do not know;
// at home and at park as the controller shows them; the shutter as last
// read, with the time of the read; and how many driver calls a cycle makes.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "served_dome.h"

namespace {

using namespace servertest;
namespace error = rotunda::alpaca::error;
using namespace std::chrono_literals;
using rotunda::dome::Failure;
using rotunda::dome::ShutterState;

enum : int { Open = 0, Closed = 1, Opening = 2, Closing = 3, Error = 4 };

std::unique_ptr<ServedDome> stepped(std::chrono::milliseconds budget = 3000ms) {
    ServedDome::Options options;
    options.linked = false;
    options.requestBudget = budget;
    auto d = std::make_unique<ServedDome>(options);
    EXPECT_EQ(d->put("connected", "Connected=true").errorNumber(), 0);
    return d;
}

std::string form(const char* member) { return std::string(member) == "slewtoazimuth" ? "Azimuth=200" : ""; }

// A command's driver call fails: carried out with its answer lost, or not
// carried out at all. The members that depend on it answer "not known"
// (never the state from before it) until the next poll has read what the
// controller did; the members that do not depend on it answer on.
struct UnknownCase {
    const char* name;
    const char* command;
    const char* operation;
    bool carriedOut;
    bool openFirst;                 // the shutter open before the command
    std::vector<const char*> unknown;  // members that answer "not known" until the poll
    const char* member;             // read after the poll
    Json after;                     // its value then
    const char* logSays;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownOutcome : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownOutcome, IsResolvedByTheNextPoll) {
    const UnknownCase& c = GetParam();
    auto d = stepped();
    d->dome.rotationPolls = 100;
    d->dome.shutterPolls = 100;
    if (c.openFirst) d->dome.setShutter(ScriptedDome::Shutter::Open);
    d->step();
    if (c.carriedOut)
        d->dome.loseAnswer(c.operation);
    else
        d->dome.failWith(c.operation, 206);
    const Reply r = d->put(c.command, form(c.command));
    EXPECT_EQ(r.errorNumber(), 0x500 + 206) << r.body;
    EXPECT_NE(r.errorMessage().find("whether the controller carried it out is not known"), std::string::npos)
        << r.body;
    d->dome.loseAnswer(c.operation, 0);
    d->dome.failWith(c.operation, 0);

    // DeviceState leaves out the items its members answer not known.
    auto items = [&] {
        const Reply state = d->get("devicestate");
        EXPECT_EQ(state.errorNumber(), 0) << state.body;
        std::set<std::string> names;
        for (const auto& item : state.json["Value"]) names.insert(item.at("Name").get<std::string>());
        return names;
    };
    auto itemOf = [](const std::string& member) -> std::string {
        if (member == "slewing") return "Slewing";
        if (member == "athome") return "AtHome";
        if (member == "atpark") return "AtPark";
        return "ShutterStatus";
    };
    std::set<std::string> listed = items();
    for (const char* member : c.unknown) {
        const Reply m = d->get(member);
        EXPECT_EQ(m.errorNumber(), error::StatusUnknown) << member << ": " << m.body;
        EXPECT_NE(m.errorMessage().find(std::string(c.command) + " at "), std::string::npos) << m.body;
        EXPECT_NE(m.errorMessage().find("was not confirmed by the controller"), std::string::npos) << m.body;
        EXPECT_EQ(listed.count(itemOf(member)), 0u) << member << " in devicestate";
    }
    EXPECT_EQ(d->get("azimuth").errorNumber(), 0) << "the azimuth does not depend on it";
    EXPECT_EQ(listed.count("Azimuth"), 1u);

    d->step();
    listed = items();
    for (const char* member : c.unknown) {
        EXPECT_EQ(d->get(member).errorNumber(), 0) << member << " after the poll: " << d->get(member).body;
        EXPECT_EQ(listed.count(itemOf(member)), 1u) << member << " in devicestate after the poll";
    }
    const Reply m = d->get(c.member);
    EXPECT_EQ(m.errorNumber(), 0) << m.body;
    EXPECT_EQ(m.value(), c.after) << c.member << ": " << m.body;
    EXPECT_NE(d->host.logged().find(c.logSays), std::string::npos) << d->host.logged();
}

const UnknownCase kUnknown[] = {
    {"goto carried out", "slewtoazimuth", "dapiGotoAzEl", true, false, {"slewing", "athome", "atpark"},
     "slewing", true, "the controller carried it out, the dome is turning"},
    {"goto not carried out", "slewtoazimuth", "dapiGotoAzEl", false, false,
     {"slewing", "athome", "atpark"}, "slewing", false, "it was not carried out"},
    {"park carried out", "park", "dapiPark", true, false, {"slewing", "atpark"}, "slewing", true, "carried it out"},
    {"find home carried out", "findhome", "dapiFindHome", true, false, {"slewing", "athome"}, "slewing", true,
     "carried it out"},
    {"open carried out", "openshutter", "dapiOpen", true, false, {"shutterstatus", "slewing"},
     "shutterstatus", Opening, "the shutter is on its way"},
    {"open not carried out", "openshutter", "dapiOpen", false, false, {"shutterstatus", "slewing"}, "shutterstatus",
     Closed, "it was not carried out, the shutter is closed"},
    {"close carried out", "closeshutter", "dapiClose", true, true, {"shutterstatus", "slewing"}, "shutterstatus",
     Closing, "the shutter is on its way"},
    {"close not carried out", "closeshutter", "dapiClose", false, true, {"shutterstatus"}, "shutterstatus", Open,
     "it was not carried out, the shutter is open"},
};

INSTANTIATE_TEST_SUITE_P(Table, UnknownOutcome, ::testing::ValuesIn(kUnknown),
                         [](const ::testing::TestParamInfo<UnknownCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 if (ch == ' ') ch = '_';
                             }
                             return n;
                         });

// A command still with the controller when its budget runs out answers
// that its outcome is not known; from then the members that depend on it
// say so too, until its call has ended and a poll has read the dome.
TEST(NotConfirmed, TheMembersThatDependOnItSaySoUntilTheDomeIsRead) {
    auto d = stepped(150ms);
    d->dome.shutterPolls = 100;
    d->dome.hold("dapiOpen");
    Reply open;
    std::thread command([&] { open = d->put("openshutter"); });
    ASSERT_TRUE(d->dome.waitHeld());
    command.join();
    EXPECT_EQ(open.errorNumber(), error::NotConfirmed) << open.body;
    for (const char* member : {"shutterstatus", "slewing"}) {
        const Reply m = d->get(member);
        EXPECT_EQ(m.errorNumber(), error::StatusUnknown) << member << ": " << m.body;
        EXPECT_NE(m.errorMessage().find("openshutter has been with the controller since"), std::string::npos)
            << m.body;
    }
    EXPECT_EQ(d->get("athome").errorNumber(), 0) << d->get("athome").body;
    d->dome.release();
    d->step();  // after the open's call, on the driver's one thread
    EXPECT_EQ(d->get("shutterstatus").value(), Opening) << d->get("shutterstatus").body;
    EXPECT_EQ(d->get("slewing").value(), true);
}

// At home and at park as the controller shows them: on connecting, at rest
// within one tick of the stored azimuths.
struct ConnectAt {
    double azimuth;
    double park;
    bool atHome;
    bool atPark;
};

void PrintTo(const ConnectAt& c, std::ostream* os) {
    *os << "at rest at " << c.azimuth << ", park at " << c.park;
}

class AtHomeAndAtPark : public ::testing::TestWithParam<ConnectAt> {};

TEST_P(AtHomeAndAtPark, OnConnectingAreWhereTheDomeRests) {
    const ConnectAt& c = GetParam();
    ServedDome::Options options;
    options.linked = false;
    ServedDome d(options);
    d.dome.setAzimuth(c.azimuth);
    d.host.parkAzimuth = c.park;
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    EXPECT_EQ(d.get("athome").value(), c.atHome) << d.get("athome").body;
    EXPECT_EQ(d.get("atpark").value(), c.atPark) << d.get("atpark").body;
}

INSTANTIATE_TEST_SUITE_P(Table, AtHomeAndAtPark,
                         ::testing::Values(ConnectAt{0.0, 180.0, true, false}, ConnectAt{180.0, 180.0, false, true},
                                           ConnectAt{0.0, 0.0, true, true}, ConnectAt{90.0, 180.0, false, false},
                                           ConnectAt{180.9, 180.0, false, true},
                                           ConnectAt{181.5, 180.0, false, false},
                                           ConnectAt{359.5, 180.0, true, false},
                                           ConnectAt{180.0, -1.0, false, false}),
                         [](const ::testing::TestParamInfo<ConnectAt>& info) {
                             // "at_180_9_park_180"; a park of -1 is none.
                             auto text = [](double v) {
                                 std::string t = v < 0 ? "none" : std::to_string(v);
                                 t.erase(t.find_last_not_of('0') + 1);
                                 if (!t.empty() && t.back() == '.') t.pop_back();
                                 for (char& ch : t) {
                                     if (ch == '.') ch = '_';
                                 }
                                 return t;
                             };
                             return "at_" + text(info.param.azimuth) + "_park_" + text(info.param.park);
                         });

TEST(AtHomeAndAtPark, ConnectingWhileTheDomeTurnsReadsSlewingAndNeither) {
    ServedDome::Options options;
    options.linked = false;
    ServedDome d(options);
    // Turning already (another program sent it): the goto test says so.
    d.dome.setLinked(true);
    d.dome.rotationPolls = 100;
    ASSERT_EQ(d.dome.dapiGotoAzEl(180.0, 0.0), 0);
    d.dome.setLinked(false);
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    EXPECT_EQ(d.get("slewing").value(), true) << d.get("slewing").body;
    EXPECT_EQ(d.get("athome").value(), false);
    EXPECT_EQ(d.get("atpark").value(), false);
}

TEST(AtHomeAndAtPark, AParkWhereHomeIsKeepsAtHome) {
    auto d = stepped();
    d->dome.rotationPolls = 1;
    d->dome.homeAzimuth = 0.0;
    d->dome.parkAzimuth = 0.0;
    d->host.parkAzimuth = 0.0;
    ASSERT_EQ(d->put("findhome").errorNumber(), 0);
    d->step();
    EXPECT_EQ(d->get("athome").value(), true);
    ASSERT_EQ(d->put("park").errorNumber(), 0);
    d->step();
    EXPECT_EQ(d->get("slewing").value(), false);
    EXPECT_EQ(d->get("atpark").value(), true);
    EXPECT_EQ(d->get("athome").value(), true) << "parked at the home position";
}

TEST(AtHomeAndAtPark, ADomeSeenAwayIsNeither) {
    auto d = stepped();
    d->dome.rotationPolls = 1;
    d->dome.parkAzimuth = 0.0;
    d->host.parkAzimuth = 0.0;
    ASSERT_EQ(d->put("park").errorNumber(), 0);
    d->step();
    ASSERT_EQ(d->get("atpark").value(), true);
    ASSERT_EQ(d->get("athome").value(), true);
    // Moved by hand, too quickly to be seen turning.
    d->dome.setAzimuth(90.0);
    d->step();
    EXPECT_EQ(d->get("atpark").value(), false);
    EXPECT_EQ(d->get("athome").value(), false);
    EXPECT_EQ(d->get("slewing").value(), false);
}

TEST(AtHomeAndAtPark, AParkThatStopsAwayFromTheParkPositionFailed) {
    auto d = stepped();
    d->dome.rotationPolls = 100;
    ASSERT_EQ(d->put("park").errorNumber(), 0);
    d->step();
    // Stopped on its way, by the hand paddle (not through the server).
    ASSERT_EQ(d->dome.dapiAbort(), 0);
    d->step();
    const Reply r = d->get("slewing");
    EXPECT_EQ(r.errorNumber(), error::MotionFailed) << r.body;
    EXPECT_NE(r.errorMessage().find("the park ended away from the park position"), std::string::npos) << r.body;
    EXPECT_EQ(d->get("atpark").value(), false);
}

// The shutter as last read from the controller, with the time of the read:
// a command the controller took does not change it, a read does.
TEST(ShutterObservation, IsTheLastReadWithItsTime) {
    using Clock = std::chrono::steady_clock;
    ServedDome::Options options;
    options.linked = false;
    ServedDome d(options);
    auto& service = *d.device;
    EXPECT_EQ(service.shutterObservation().state.kind, Failure::NotConnected);

    const auto before = Clock::now();
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    auto seen = service.shutterObservation();
    ASSERT_TRUE(seen.state.ok()) << seen.state.message;
    EXPECT_EQ(seen.state.value, ShutterState::Closed);
    EXPECT_GE(seen.readAt, before);
    const auto connectRead = seen.readAt;

    d.dome.shutterPolls = 100;
    ASSERT_EQ(d.put("openshutter").errorNumber(), 0);
    EXPECT_EQ(d.get("shutterstatus").value(), Opening) << "the served state follows the command";
    seen = service.shutterObservation();
    EXPECT_EQ(seen.state.value, ShutterState::Closed) << "the observation is what was read";
    EXPECT_EQ(seen.readAt, connectRead);

    d.step();
    seen = service.shutterObservation();
    EXPECT_EQ(seen.state.value, ShutterState::Opening);
    EXPECT_GT(seen.readAt, connectRead);

    // Reads that fail: not known, with the time of the last good one.
    const auto lastGood = seen.readAt;
    d.dome.failWith("dapiIsOpenComplete", 206);
    d.step(3);
    seen = service.shutterObservation();
    EXPECT_EQ(seen.state.kind, Failure::StateUnknown) << seen.state.message;
    EXPECT_NE(seen.state.message.find("driver error 206"), std::string::npos) << seen.state.message;
    EXPECT_EQ(seen.readAt, lastGood);

    d.host.shutterControl = false;
    EXPECT_EQ(service.shutterObservation().state.kind, Failure::NotImplemented);
}

// The line's load: the driver calls of one cycle (each one status exchange
// of about 7 ms on the wire), by what the dome is doing.
struct LoadCase {
    const char* name;
    std::function<void(ServedDome&)> setUp;
    int calls;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class CycleLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(CycleLoad, IsAFewExchanges) {
    auto d = stepped();
    d->dome.rotationPolls = 100;
    d->dome.shutterPolls = 100;
    GetParam().setUp(*d);
    d->step();
    const int before = d->dome.totalDomeCalls();
    d->step();
    EXPECT_EQ(d->dome.totalDomeCalls() - before, GetParam().calls);
}

const LoadCase kLoads[] = {
    {"at rest, shutter closed", [](ServedDome&) {}, 3},
    {"at rest, shutter open", [](ServedDome& d) { d.dome.setShutter(ScriptedDome::Shutter::Open); }, 3},
    {"turning", [](ServedDome& d) { d.put("slewtoazimuth", "Azimuth=200"); }, 3},
    {"shutter on its way", [](ServedDome& d) { d.put("openshutter"); }, 4},
    {"parking, at rest", [](ServedDome& d) {
         d.dome.rotationPolls = 2;
         d.put("park");
     }, 4},
    {"no shutter control", [](ServedDome& d) { d.host.shutterControl = false; }, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, CycleLoad, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return n;
                         });

}  // namespace
