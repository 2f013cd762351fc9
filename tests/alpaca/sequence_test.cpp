// The sequence a conformance checker drives, against the scripted dome with
// the background poller running: connect, slews round the compass, abort,
// sync, shutter, find home, park, disconnect.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "served_dome.h"

namespace {

using namespace servertest;

// Runs a client's session over real HTTP: the fixture's helpers send one request at a time and
// check its status, error number and, for reads, the echoed transaction ID, while the dome's
// poller works in the background. State carries over from step to step, so the order inside the
// long test matters. The numbers here are compared with what shutterstatus returns.
enum : int { Open = 0, Closed = 1, Opening = 2, Closing = 3 };

class Conformance : public ::testing::Test {
protected:
    Conformance() {
        ServedDome::Options options;
        // Left unlinked so that the test makes the connection itself.
        options.linked = false;
        options.pollPeriod = std::chrono::milliseconds(5);
        d = std::make_unique<ServedDome>(options);
    }

    // A reply without Value gives a null Json, on which get<bool>() or get<double>() throws.
    Json value(const char* member) {
        Reply r = d->get(member, "ClientID=42&ClientTransactionID=" + std::to_string(++transaction));
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.errorNumber(), 0) << member << ": " << r.body;
        EXPECT_EQ(r.json["ClientTransactionID"], transaction);
        return r.json.value("Value", Json());
    }
    // The ASSERTs leave only this helper, so the calling test goes on after a failed PUT. With a
    // form the body reads like Azimuth=45&ClientID=42&ClientTransactionID=7.
    void put(const char* member, const std::string& form = "") {
        std::string body = form + (form.empty() ? "" : "&") + "ClientID=42&ClientTransactionID=" +
                           std::to_string(++transaction);
        Reply r = d->put(member, body);
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.errorNumber(), 0) << member << ": " << r.body;
    }
    bool waitNotSlewing() {
        return ServedDome::eventually([&] { return !value("slewing").get<bool>(); });
    }

    std::unique_ptr<ServedDome> d;
    unsigned transaction = 0;
};

double angularDistance(double a, double b) {
    // Takes the short way round: 359.5 against 0 gives 359.5, which is over 180, so the result is
    // 0.5.
    double diff = std::fmod(std::fabs(a - b), 360.0);
    return diff > 180.0 ? 360.0 - diff : diff;
}

TEST_F(Conformance, TheWholeSequenceRunsToTheEnd) {
    // Connect, the asynchronous way.
    put("connect");
    ASSERT_TRUE(ServedDome::eventually([&] { return !value("connecting").get<bool>(); }));
    ASSERT_EQ(value("connected"), true);

    // Slew round the compass.
    for (int target = 0; target < 360; target += 45) {
        SCOPED_TRACE(target);
        put("slewtoazimuth", "Azimuth=" + std::to_string(target));
        ASSERT_TRUE(waitNotSlewing());
        EXPECT_LE(angularDistance(value("azimuth").get<double>(), target), 1.0);
    }

    // Abort a long slew.
    d->dome.rotationPolls = 1000000;
    put("slewtoazimuth", "Azimuth=180");
    EXPECT_TRUE(value("slewing").get<bool>());
    put("abortslew");
    ASSERT_TRUE(waitNotSlewing());
    d->dome.rotationPolls = 3;

    // Sync 45 degrees either side and read it back.
    double here = value("azimuth").get<double>();
    for (double offset : {45.0, -45.0}) {
        double target = std::fmod(here + offset + 360.0, 360.0);
        put("synctoazimuth", "Azimuth=" + std::to_string(target));
        EXPECT_LE(angularDistance(value("azimuth").get<double>(), target), 1.0) << offset;
    }

    // Close, then open: the moving state is seen once the command is
    // answered and while the poller is held in a completion test with the
    // shutter on its way (the poller reads the shutter's end positions at
    // every poll, so the hold is set only once the motion has begun), the
    // end state once it has finished.
    const struct {
        const char* command;
        const char* test;
        int moving;
        int end;
    } shutterSteps[] = {{"closeshutter", "dapiIsCloseComplete", Closing, Closed},
                        {"openshutter", "dapiIsOpenComplete", Opening, Open}};
    for (const auto& s : shutterSteps) {
        SCOPED_TRACE(s.command);
        const int polls = d->dome.shutterPolls;
        d->dome.shutterPolls = 1000000;
        put(s.command);
        EXPECT_EQ(value("shutterstatus"), s.moving);
        d->dome.hold(s.test);
        ASSERT_TRUE(d->dome.waitHeld());
        EXPECT_EQ(value("shutterstatus"), s.moving);
        d->dome.shutterPolls = polls;
        d->dome.endShutterMotionAtNextTest();
        d->dome.release();
        ASSERT_TRUE(ServedDome::eventually([&] { return value("shutterstatus") == s.end; }));
        ASSERT_TRUE(waitNotSlewing());
    }

    // Find home.
    put("findhome");
    ASSERT_TRUE(waitNotSlewing());
    EXPECT_EQ(value("athome"), true);

    // Park: while the poller is held in its first completion test the dome
    // is neither parked nor at home; whenever slewing reads false, atpark
    // already reads true.
    d->dome.hold("dapiIsParkComplete");
    put("park");
    ASSERT_TRUE(d->dome.waitHeld());
    EXPECT_EQ(value("atpark"), false);
    EXPECT_EQ(value("athome"), false);
    d->dome.release();
    bool ended = ServedDome::eventually([&] {
        bool slewing = value("slewing").get<bool>();
        bool atPark = value("atpark").get<bool>();
        if (!slewing) { EXPECT_TRUE(atPark) << "slewing ended before atpark"; }
        return !slewing;
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(value("atpark"), true);

    // Disconnect.
    put("disconnect");
    ASSERT_TRUE(ServedDome::eventually([&] { return !value("connecting").get<bool>(); }));
    EXPECT_EQ(value("connected"), false);
    EXPECT_EQ(d->dome.overlappingCalls(), 0);
}

TEST_F(Conformance, DeviceStateNeverShowsAFinishedParkWithoutAtPark) {
    put("connected", "Connected=true");
    d->dome.rotationPolls = 20;
    put("park");
    bool ended = ServedDome::eventually([&] {
        Reply r = d->get("devicestate");
        // With neither item in the reply these defaults pass the comparison, and the wait goes on
        // until it times out.
        bool slewing = true;
        bool atPark = false;
        for (const auto& item : r.json["Value"]) {
            if (item["Name"] == "Slewing") slewing = item["Value"].get<bool>();
            if (item["Name"] == "AtPark") atPark = item["Value"].get<bool>();
        }
        // Both values come from one reply, so they can be required to flip together.
        EXPECT_EQ(atPark, !slewing) << r.body;
        return !slewing;
    });
    EXPECT_TRUE(ended);
}

}  // namespace
