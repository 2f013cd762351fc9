// How the poller follows motions, stepped one cycle at a time: every
// intermediate state of slewing, atpark, athome and shutterstatus.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "served_dome.h"

namespace {

using namespace servertest;
namespace error = rotunda::alpaca::error;

// These are the numbers shutterstatus is expected to answer. The enum is unscoped so that they
// compare directly with the int from shutter(). Error also covers a shutter that stopped between
// its two ends.
enum : int { Open = 0, Closed = 1, Opening = 2, Closing = 3, Error = 4 };

// Each test starts with a connected dome, and the poller moves on only when the test calls step().
// A motion's length is therefore exact: with rotationPolls at 3, a goto is over after the third
// step.
class Stepped : public ::testing::Test {
protected:
    Stepped() {
        ServedDome::Options options;
        options.linked = false;
        d = std::make_unique<ServedDome>(options);
        // Setting connected links before the reply returns, so tests can send commands without a
        // step first. It is an EXPECT because gtest's ASSERT macros cannot be used in a
        // constructor.
        EXPECT_EQ(d->put("connected", "Connected=true").errorNumber(), 0);
    }

    bool slewing() { return value("slewing").get<bool>(); }
    bool atPark() { return value("atpark").get<bool>(); }
    bool atHome() { return value("athome").get<bool>(); }
    int shutter() { return value("shutterstatus").get<int>(); }
    double azimuth() { return value("azimuth").get<double>(); }
    // Expects the read to succeed, so a test that wants an error number must call d->get() itself.
    // The check is not fatal because ASSERT needs a function returning void.
    Json value(const char* member) {
        Reply r = d->get(member);
        EXPECT_EQ(r.errorNumber(), 0) << member << ": " << r.body;
        return r.json.value("Value", Json());
    }
    // A failed ASSERT leaves only this helper, not the calling test, which carries on after a
    // refused command.
    void put(const char* member, const std::string& form = "") {
        Reply r = d->put(member, form);
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.errorNumber(), 0) << member << ": " << r.body;
    }

    std::unique_ptr<ServedDome> d;
};

// Park and find home: the flag turns true in the same poll that ends the
// motion, so no client ever reads slewing false with the flag still false;
// the next motion clears it at once.
// A homing is followed by its own completion test at every poll; a park
// by the goto test, which only reads, and by its own test once at rest
// (it marks the driver parked).
struct ArrivalCase {
    const char* command;
    const char* flagMember;
    const char* completionTest;
    int completionTests;  // over the three polls
    double arrivalAzimuth;
};

TEST_F(Stepped, ParkAndFindHomeRaiseTheirFlagNoLaterThanSlewingEnds) {
    const ArrivalCase cases[] = {
        {"park", "atpark", "dapiIsParkComplete", 1, 180.0},
        {"findhome", "athome", "dapiIsFindHomeComplete", 3, 10.0},
    };
    d->dome.parkAzimuth = 180.0;
    d->dome.homeAzimuth = 10.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        put("slewtoazimuth", "Azimuth=90");
        d->step(3);
        ASSERT_FALSE(slewing());
        const int before = d->dome.calls(c.completionTest);

        put(c.command);
        EXPECT_TRUE(slewing());
        EXPECT_FALSE(value(c.flagMember).get<bool>());
        for (int cycle = 1; cycle <= 3; ++cycle) {
            d->step();
            bool s = slewing();
            bool flag = value(c.flagMember).get<bool>();
            EXPECT_EQ(s, cycle < 3) << "cycle " << cycle;
            EXPECT_EQ(flag, cycle == 3) << "cycle " << cycle;
            if (!s) { EXPECT_DOUBLE_EQ(azimuth(), c.arrivalAzimuth) << "the azimuth is fresh when slewing ends"; }
        }
        EXPECT_EQ(d->dome.calls(c.completionTest) - before, c.completionTests) << "followed with its own completion test";

        put("slewtoazimuth", "Azimuth=45");
        EXPECT_FALSE(value(c.flagMember).get<bool>()) << "the next motion clears the flag";
        d->step(3);
        EXPECT_FALSE(value(c.flagMember).get<bool>());
    }
}

// With shutterPolls at 2, the command loads a countdown of 2. The first step leaves 1, so the
// shutter still moves, and the second reaches 0 and the end position. Opening a second time shows
// that a full open and close leaves nothing behind that spoils the next run.
TEST_F(Stepped, ShutterPassesThroughOpeningAndClosing) {
    d->dome.shutterPolls = 2;
    ASSERT_EQ(shutter(), Closed);
    const struct {
        const char* command;
        int moving;
        int end;
    } cases[] = {{"openshutter", Opening, Open}, {"closeshutter", Closing, Closed}, {"openshutter", Opening, Open}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        put(c.command);
        EXPECT_EQ(shutter(), c.moving);
        EXPECT_TRUE(slewing()) << "a moving shutter counts as slewing";
        d->step();
        EXPECT_EQ(shutter(), c.moving);
        d->step();
        EXPECT_EQ(shutter(), c.end);
        EXPECT_FALSE(slewing());
    }
}

// After two steps the shutter's countdown is 2 - 2 = 0 but the rotation's is 4 - 2 = 2, so slewing
// must stay true until both are done. Both motions have to be polled in the same cycle for these
// counts to hold.
TEST_F(Stepped, SlewingCoversRotationAndShutterTogether) {
    d->dome.rotationPolls = 4;
    d->dome.shutterPolls = 2;
    put("slewtoazimuth", "Azimuth=200");
    put("openshutter");
    d->step(2);
    EXPECT_EQ(shutter(), Open);
    EXPECT_TRUE(slewing()) << "still rotating";
    d->step(2);
    EXPECT_FALSE(slewing());
    EXPECT_DOUBLE_EQ(azimuth(), 200.0);
}

TEST_F(Stepped, AbortEndsMotionsAtOnceAndTheShutterIsReadAtEveryPoll) {
    d->dome.rotationPolls = 100;
    d->dome.shutterPolls = 100;
    put("slewtoazimuth", "Azimuth=270");
    put("openshutter");
    d->step();
    ASSERT_TRUE(slewing());
    put("abortslew");
    EXPECT_FALSE(slewing());
    EXPECT_EQ(shutter(), Error) << "stopped half way";
    EXPECT_EQ(d->dome.calls("dapiAbort"), 1);

    const int closeTests = d->dome.calls("dapiIsCloseComplete");
    d->step();  // neither end position
    EXPECT_EQ(shutter(), Error);
    EXPECT_GT(d->dome.calls("dapiIsCloseComplete"), closeTests);
    // Moved by hand (or by another program): the next poll sees it.
    d->dome.setShutter(ScriptedDome::Shutter::Closed);
    d->step();
    EXPECT_EQ(shutter(), Closed);
    EXPECT_FALSE(slewing());
    EXPECT_DOUBLE_EQ(azimuth(), 90.0);
}

// The abort leaves the model Stopped, and the test then puts it at Open before any poll. The
// single look after an abort must take what it finds, so Error is replaced here, whereas a change
// made after that look goes unseen.
TEST_F(Stepped, AbortOfAStoppedShutterThatReachedAnEndIsSeenOnTheNextPoll) {
    d->dome.shutterPolls = 100;
    put("closeshutter");
    put("abortslew");
    d->dome.setShutter(ScriptedDome::Shutter::Open);
    d->step();
    EXPECT_EQ(shutter(), Open);
}

// A motion whose completion test keeps failing is given up after three
// failed polls: the poller sends an abort, and slewing answers an error
// naming the motion (never false) until the next motion command.
TEST_F(Stepped, FailingCompletionTestsGiveTheMotionUpAfterThreeInARow) {
    const struct {
        const char* command;
        const char* test;
        const char* named;  // in the error
        bool shutter;
        // The failing test is the one that tells whether the dome turns:
        // at home and at park are not known either while it fails.
        bool restUnknown;
    } cases[] = {
        // A park is followed by the goto test while it turns (its own test
        // runs once the dome is at rest).
        {"slewtoazimuth", "dapiIsGotoComplete", "the slew to 30.00", false, true},
        {"park", "dapiIsGotoComplete", "the park", false, true},
        {"findhome", "dapiIsFindHomeComplete", "the homing", false, false},
        {"openshutter", "dapiIsOpenComplete", "the shutter's opening", true, false},
        {"closeshutter", "dapiIsCloseComplete", "the shutter's closing", true, false},
    };
    d->dome.shutterPolls = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " with " + c.test + " failing");
        d->dome.rotationPolls = 100;
        put(c.command, std::string(c.command) == "slewtoazimuth" ? "Azimuth=30" : "");
        const int aborts = d->dome.calls("dapiAbort");
        d->dome.failWith(c.test, 206);
        d->step(2);
        EXPECT_TRUE(slewing()) << "two failed polls are not enough";
        EXPECT_EQ(d->dome.calls("dapiAbort"), aborts);
        d->step();
        EXPECT_EQ(d->dome.calls("dapiAbort"), aborts + 1) << "giving up sends an abort";
        for (int later = 0; later < 3; ++later) {
            const Reply r = d->get("slewing");
            EXPECT_EQ(r.errorNumber(), error::MotionFailed) << r.body;
            EXPECT_NE(r.errorMessage().find(c.named), std::string::npos) << r.body;
            EXPECT_NE(r.errorMessage().find("driver error 206"), std::string::npos) << r.body;
            EXPECT_NE(r.errorMessage().find("abort sent"), std::string::npos) << r.body;
            d->step();
        }
        if (c.shutter) {
            // Its end-position tests fail: not known (never the state
            // from before the motion).
            const Reply r = d->get("shutterstatus");
            EXPECT_EQ(r.errorNumber(), error::StatusUnknown) << r.body;
            EXPECT_NE(r.errorMessage().find("the shutter's state is not known"), std::string::npos) << r.body;
        }
        for (const char* flag : {"atpark", "athome"}) {
            const Reply r = d->get(flag);
            if (c.restUnknown) {
                EXPECT_EQ(r.errorNumber(), error::StatusUnknown) << flag << ": " << r.body;
                EXPECT_NE(r.errorMessage().find("whether the dome turns is not known"), std::string::npos) << r.body;
            } else {
                EXPECT_EQ(r.errorNumber(), 0) << flag << ": " << r.body;
                EXPECT_EQ(r.json["Value"], false) << flag;
            }
        }
        // DeviceState lists what can still be read, each as its member
        // reads it, and leaves out slewing, which raises, and whatever its
        // member answers not known.
        const Reply state = d->get("devicestate");
        ASSERT_EQ(state.errorNumber(), 0) << state.body;
        std::map<std::string, Json> items;
        for (const auto& item : state.json["Value"]) items[item.at("Name").get<std::string>()] = item.at("Value");
        EXPECT_EQ(items.count("Slewing"), 0u) << state.body;
        EXPECT_EQ(items.count("TimeStamp"), 1u) << state.body;
        for (const auto& [name, member] : std::vector<std::pair<std::string, std::string>>{
                 {"AtHome", "athome"}, {"AtPark", "atpark"}, {"Azimuth", "azimuth"}, {"ShutterStatus", "shutterstatus"}}) {
            const Reply r = d->get(member);
            if (r.errorNumber() == 0) {
                EXPECT_EQ(items[name], r.json["Value"]) << name << ": " << state.body;
            } else {
                EXPECT_EQ(items.count(name), 0u) << name << ": " << state.body;
            }
        }
        d->dome.failWith(c.test, 0);
        // The next motion command is the news now.
        d->dome.rotationPolls = 1;
        put("slewtoazimuth", "Azimuth=40");
        EXPECT_TRUE(slewing());
        d->step();
        EXPECT_FALSE(slewing());
    }
}

TEST_F(Stepped, ATransientPollFailureDoesNotEndTheMotion) {
    d->dome.rotationPolls = 3;
    put("park");
    d->dome.failWith("dapiIsGotoComplete", 206);
    d->step(2);
    d->dome.failWith("dapiIsGotoComplete", 0);
    d->step(2);
    EXPECT_TRUE(slewing());
    d->step();
    EXPECT_FALSE(slewing());
    EXPECT_TRUE(atPark());
}

// The first step leaves the park's countdown at 1. The paused poll still believes in the park when
// the slew loads a new countdown of 1 towards 45. Once resumed, its dapiIsParkComplete uses up
// that last poll and answers true, and the server must discard this answer because the park has
// been replaced.
TEST_F(Stepped, APollBegunBeforeACommandCannotUndoIt) {
    d->dome.rotationPolls = 2;
    put("park");
    d->step();  // one of two polls done
    // Must be armed before the thread starts, or the poll could run past the query unpaused.
    d->host.pauseNextDialogQuery();
    std::thread poller([&] { d->step(); });  // takes its snapshot: park running
    // The slew may go out only once the poll is known to be inside its cycle, otherwise the poll
    // might already see the slew and the race would not be tested.
    ASSERT_TRUE(d->host.waitPaused());
    d->dome.rotationPolls = 1;
    put("slewtoazimuth", "Azimuth=45");  // replaces the park
    d->host.resumeDialogQuery();
    poller.join();  // its park test saw the (new) motion finish
    EXPECT_FALSE(atPark()) << "a stale poll marked the dome parked";
    d->step();
    EXPECT_FALSE(slewing());
    EXPECT_FALSE(atPark());
    EXPECT_DOUBLE_EQ(azimuth(), 45.0);
}

// The first read comes before any step, so the sync request itself must refresh the azimuth. The
// second shows that the next poll does not bring back an older value. The targets include 0 and
// 359.5, at either end of the circle.
TEST_F(Stepped, SyncIsReadBackAtOnce) {
    const double targets[] = {135.0, 45.0, 0.0, 359.5};
    for (double target : targets) {
        put("synctoazimuth", "Azimuth=" + std::to_string(target));
        EXPECT_DOUBLE_EQ(azimuth(), target);
        d->step();
        EXPECT_DOUBLE_EQ(azimuth(), target);
    }
}

TEST_F(Stepped, ParkingARollOffRoofClosesTheRoof) {
    d->host.rollOffRoof = true;
    d->dome.setShutter(ScriptedDome::Shutter::Open);
    d->dome.rotationPolls = 1;
    put("park");
    EXPECT_EQ(shutter(), Closing);
    EXPECT_TRUE(slewing());
    // The scripted dapiPark only turns the azimuth, so the test closes the roof by hand before the
    // one poll that completes the park.
    d->dome.setShutter(ScriptedDome::Shutter::Closed);
    d->step();
    EXPECT_EQ(shutter(), Closed);
    EXPECT_TRUE(atPark());
    EXPECT_FALSE(slewing());
}

TEST_F(Stepped, ADriverThatReportsTheLinkGoneDisconnectsTheDevice) {
    // Drops the link inside the driver with no disconnect request: isLinked() turns false and the
    // dome operations answer 215.
    d->dome.setLinked(false);
    d->step();
    EXPECT_EQ(d->get("connected").json["Value"], false);
    EXPECT_EQ(d->get("azimuth").errorNumber(), error::NotConnected);
}

// The model is changed while disconnected, so each connect must test the shutter afresh instead of
// keeping the last known state. A stopped shutter satisfies neither completion test and reads as
// Error.
TEST_F(Stepped, TheInitialShutterStateComesFromTheCompletionTests) {
    const struct {
        ScriptedDome::Shutter model;
        int expected;
    } cases[] = {{ScriptedDome::Shutter::Closed, Closed},
                 {ScriptedDome::Shutter::Open, Open},
                 {ScriptedDome::Shutter::Stopped, Error}};
    for (const auto& c : cases) {
        put("connected", "Connected=false");
        d->dome.setShutter(c.model);
        put("connected", "Connected=true");
        EXPECT_EQ(shutter(), c.expected);
    }
}

// Unlike Stepped, leaves the dome unconnected so that each test makes its own connect request.
class AsyncConnect : public ::testing::Test {
protected:
    AsyncConnect() {
        ServedDome::Options options;
        options.linked = false;
        d = std::make_unique<ServedDome>(options);
    }
    std::unique_ptr<ServedDome> d;
};

TEST_F(AsyncConnect, ConnectingIsTrueUntilThePollerHasLinked) {
    ASSERT_EQ(d->put("connect").errorNumber(), 0);
    EXPECT_EQ(d->get("connecting").json["Value"], true);
    EXPECT_EQ(d->get("connected").json["Value"], false);
    EXPECT_EQ(d->dome.calls("establishLink"), 0) << "the link is made by the poller, not the request";
    d->step();
    EXPECT_EQ(d->dome.calls("establishLink"), 1);
    EXPECT_EQ(d->get("connecting").json["Value"], false);
    EXPECT_EQ(d->get("connected").json["Value"], true);
    // The step that links also reads the shutter, so its state is known as soon as connected is
    // true.
    EXPECT_EQ(d->get("shutterstatus").json["Value"], Closed);

    ASSERT_EQ(d->put("disconnect").errorNumber(), 0);
    EXPECT_EQ(d->get("connecting").json["Value"], true);
    d->step();
    EXPECT_EQ(d->get("connecting").json["Value"], false);
    EXPECT_EQ(d->get("connected").json["Value"], false);
    EXPECT_EQ(d->dome.calls("terminateLink"), 1);
}

// The error number is 0x500 plus the driver's code: 200 is 0xC8, giving 0x5C8. The first read of
// connecting delivers the failure and uses it up, so the second answers a plain false.
TEST_F(AsyncConnect, AFailedConnectIsReportedOnceByConnecting) {
    d->dome.failWith("establishLink", 200);
    ASSERT_EQ(d->put("connect").errorNumber(), 0);
    d->step();
    Reply first = d->get("connecting");
    EXPECT_EQ(first.errorNumber(), 0x5C8) << first.body;
    EXPECT_NE(first.errorMessage().find("driver error 200"), std::string::npos);
    Reply second = d->get("connecting");
    EXPECT_EQ(second.errorNumber(), 0);
    EXPECT_EQ(second.json["Value"], false);
    EXPECT_EQ(d->get("connected").json["Value"], false);
}

TEST_F(AsyncConnect, ConnectWhileTheDialogIsOpenIsRefused) {
    d->host.dialogOpen = true;
    EXPECT_EQ(d->put("connect").errorNumber(), error::InvalidOperation);
    EXPECT_EQ(d->put("connected", "Connected=true").errorNumber(), error::InvalidOperation);
    // A refused connect must not stay queued, so a poll afterwards still makes no link.
    d->step();
    EXPECT_EQ(d->dome.calls("establishLink"), 0);
}

}  // namespace
