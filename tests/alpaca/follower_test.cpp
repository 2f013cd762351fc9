// The dome follows a fake Alpaca telescope: through the served device's
// slaved member, with the follower's gotos counted at the scripted driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpaca/alpaca_sources.h"
#include "dome/dome_geometry.h"
#include "dome/follower.h"
#include "served_dome.h"
#include "support/fake_alpaca.h"

namespace servertest {
namespace {

using rotunda::dome::FollowerSlaving;
using rotunda::dome::FollowSettings;
using rotunda::dome::SlavingSetup;
using rotunda::dome::parseDeviceAddress;
namespace error = rotunda::alpaca::error;
using namespace std::chrono_literals;

// A served dome whose slaving follows the fake's telescope.
struct Following {
    // Builds the served dome and the follower on top of it. With a 20 ms poll period, the default
    // goto of 3 polls lasts about 60 ms. The follow cycle of 50 ms is short too, so tests can wait
    // for real cycles instead of faking time.
    explicit Following(bool configured = true, int rotationPolls = 3) {
        ServedDome::Options o;
        o.pollPeriod = 20ms;
        o.linked = true;
        dome = std::make_unique<ServedDome>(o);
        dome->dome.rotationPolls = rotationPolls;
        settings.telescope = *parseDeviceAddress(fake.address("telescope")).address;
        settings.geometry.domeRadius = 2.5;
        settings.tolerance = 2.0;
        settings.pollInterval = 50ms;
        settings.giveUpAfter = 1000ms;
        settings.client.connectTimeout = 300ms;
        // Both client timeouts stay well below the 1000 ms give-up time, so a single request that
        // hangs for 300 ms cannot by itself end the follow.
        settings.client.requestTimeout = 300ms;
        slaving = std::make_unique<FollowerSlaving>(
            *dome->device, std::make_shared<rotunda::alpaca::AlpacaSources>(),
            [this, configured] {
                // The setup is built afresh on each call from the settings as they then stand.
                // That is why a test may still change f.settings after construction, provided it
                // does so before it sets slaved.
                SlavingSetup s;
                s.configured = configured;
                if (configured) s.settings = settings;
                return s;
            },
            [this](const std::string& line) {
                // The follower may log from a thread other than the test's, so writes here and
                // reads in logLines share one mutex.
                std::lock_guard<std::mutex> lock(logMutex);
                log.push_back(line);
            });
        // The device gets a bare pointer and ownership stays with this struct, so the destructor
        // has to take the pointer back.
        dome->device->setSlaving(slaving.get());
    }
    ~Following() {
        // Detach before destroying: the server is still up at this point, and a request for slaved
        // would otherwise go through a dangling pointer.
        dome->device->setSlaving(nullptr);
        // Reset by hand rather than left to member order: log and logMutex are declared after
        // slaving and would be destroyed first, while the follower's log callback could still use
        // them.
        slaving.reset();
    }

    int gotos() const { return dome->dome.calls("dapiGotoAzEl"); }
    double domeAzimuth() const { return dome->dome.modelAzimuth(); }
    // Waits for this many more reads of the telescope's azimuth: full
    // follow cycles that had their chance to move the dome.
    bool cycles(int n) const {
        // A cycle is counted by the fake's requests for slewing, relative to the count on entry,
        // so earlier cycles do not help. Returns false if n more have not come within 10 s.
        const int start = fake.requests("telescope", "slewing");
        return ServedDome::eventually([&] { return fake.requests("telescope", "slewing") >= start + n; }, 10s);
    }
    bool settledAt(double azimuth) const {
        return ServedDome::eventually([&] {
            // Both conditions are needed: the model comes within the tolerance before the rotation
            // is over, and a dome at rest may stand elsewhere. A reply without a Value counts as
            // still slewing.
            return std::fabs(rotunda::dome::azimuthDifference(domeAzimuth(), azimuth)) <= settings.tolerance &&
                   dome->get("slewing").json.value("Value", true) == false;
        });
    }
    int logLines(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex);
        int n = 0;
        for (const auto& l : log) n += l.find(part) != std::string::npos;
        return n;
    }

    // Declared first, so it is ready when the constructor asks for its address, and destroyed
    // last, after the dome and the follower that read from it.
    rotunda::test::FakeAlpaca fake;
    std::unique_ptr<ServedDome> dome;
    FollowSettings settings;
    std::unique_ptr<FollowerSlaving> slaving;
    std::mutex logMutex;
    std::vector<std::string> log;
};

TEST(Follower, CanSlaveAndSlavedFollowTheConfiguration) {
    {
        // The unconfigured case has its own scope, so its dome and follower are gone before the
        // configured ones start.
        Following f(false);
        EXPECT_EQ(f.dome->get("canslave").json["Value"], false);
        const Reply r = f.dome->put("slaved", "Slaved=true");
        EXPECT_EQ(r.errorNumber(), error::NotImplemented) << r.body;
        EXPECT_NE(r.errorMessage().find("Slaving.Telescope"), std::string::npos) << r.body;
        EXPECT_EQ(f.dome->get("slaved").json["Value"], false);
        // Turning slaving off is accepted even where turning it on is not implemented, since it
        // asks for the state the dome is already in.
        EXPECT_EQ(f.dome->put("slaved", "Slaved=false").errorNumber(), 0);
    }
    Following f;
    EXPECT_EQ(f.dome->get("canslave").json["Value"], true);
    EXPECT_EQ(f.dome->get("slaved").json["Value"], false);
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    EXPECT_EQ(f.dome->get("slaved").json["Value"], true);
    ASSERT_EQ(f.dome->put("slaved", "Slaved=false").errorNumber(), 0);
    EXPECT_EQ(f.dome->get("slaved").json["Value"], false);
}

TEST(Follower, FollowsAMovingTelescopeAndIgnoresChangesBelowTheTolerance) {
    Following f;
    f.fake.set("telescope", "azimuth", 180.0);
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(f.settledAt(180.0)) << "dome at " << f.domeAzimuth();
    ASSERT_EQ(f.gotos(), 1);
    // The telescope's azimuth step by step: a move only when the slit would
    // be off by more than 2 degrees (across north too).
    const struct {
        double telescope;
        // What counts is the distance to the dome's last target, not to the telescope's last
        // reading. From 181.5 to 178.3 the telescope moves 3.2 degrees, yet the dome at 180 is off
        // by 1.5 and then 1.7, so it stays. From 358.5, a telescope at 0.4 is 1.9 degrees away
        // across north and 2.0 is 3.5 away, so the second one moves it.
        bool moves;
    } steps[] = {{181.5, false}, {178.3, false}, {200.0, true}, {201.9, false}, {358.5, true},
                 {0.4, false},   {2.0, true},    {1.0, false},  {90.0, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE("telescope at " + std::to_string(s.telescope));
        const int before = f.gotos();
        f.fake.set("telescope", "azimuth", s.telescope);
        if (s.moves) {
            ASSERT_TRUE(f.settledAt(s.telescope)) << "dome at " << f.domeAzimuth();
            EXPECT_EQ(f.gotos(), before + 1);
            // The goto must carry the telescope's azimuth itself, not a value merely within the
            // tolerance. This holds to 1e-9 because the test sets no mount offset.
            EXPECT_NEAR(f.dome->dome.lastGotoAzimuth(), s.telescope, 1e-9);
        } else {
            // That nothing happens can only be shown by giving it time: five more cycles see the
            // new azimuth before the gotos are counted.
            ASSERT_TRUE(f.cycles(5));
            EXPECT_EQ(f.gotos(), before) << "a change below the tolerance moved the dome";
        }
    }
    EXPECT_EQ(f.dome->get("slaved").json["Value"], true);
}

TEST(Follower, AimsWhereTheOpticalAxisLeavesTheDome) {
    Following f;
    // Set before slaved is turned on, so that the follow starts with these offsets.
    f.settings.geometry.north = 0.8;
    f.settings.geometry.up = 0.3;
    f.fake.set("telescope", "azimuth", 90.0);
    f.fake.set("telescope", "altitude", 60.0);
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    // The expected target comes from the same slitTarget function, so this test checks which
    // inputs the follower feeds it, not the geometry. The latitude is absent from the settings and
    // has to come from the telescope.
    rotunda::dome::MountGeometry g = f.settings.geometry;
    g.latitude = 50.0;  // the fake's sitelatitude
    rotunda::dome::TelescopePose pose;
    pose.azimuth = 90.0;
    pose.altitude = 60.0;
    pose.pierSide = rotunda::dome::PierSide::East;
    const auto expected = rotunda::dome::slitTarget(g, pose);
    ASSERT_TRUE(expected);
    // Guards the test itself: with a small offset, a follower that ignored the geometry and aimed
    // at 90 degrees could pass unnoticed.
    ASSERT_GT(std::fabs(expected->azimuth - 90.0), 5.0) << "the offset should matter here";
    ASSERT_TRUE(ServedDome::eventually([&] { return f.gotos() >= 1; }));
    EXPECT_NEAR(f.dome->dome.lastGotoAzimuth(), expected->azimuth, 1e-6);
}

TEST(Follower, WaitsForASlewingTelescopeToSettle) {
    Following f;
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(f.settledAt(180.0));
    const int before = f.gotos();
    f.fake.set("telescope", "slewing", true);
    // Each position lies far beyond the 2 degree tolerance, so a follower that ignored slewing
    // would send a goto at every step.
    for (double az : {200.0, 230.0, 260.0}) {
        f.fake.set("telescope", "azimuth", az);
        ASSERT_TRUE(f.cycles(3));
    }
    EXPECT_EQ(f.gotos(), before) << "the dome chased a telescope still on its way";
    f.fake.set("telescope", "slewing", false);
    ASSERT_TRUE(f.settledAt(260.0));
    // One goto straight to 260; the positions 200 and 230 passed on the way are not made up for.
    EXPECT_EQ(f.gotos(), before + 1);
}

TEST(Follower, SendsNoNewGotoWhileOneIsUnderWayUnlessTheTargetMovedOn) {
    // A slow dome: each goto takes 60 polls (over a second).
    Following f(true, 60);
    f.fake.set("telescope", "azimuth", 100.0);
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    // Waits for the goto to reach the driver and not for the dome to settle, because the next
    // steps need the rotation still under way.
    ASSERT_TRUE(ServedDome::eventually([&] { return f.gotos() == 1; }));
    f.fake.set("telescope", "azimuth", 101.5);  // still within the tolerance of that goto
    // Four cycles of 50 ms take roughly 200 ms, well inside the 60 polls of 20 ms, about 1200 ms,
    // that the goto lasts.
    ASSERT_TRUE(f.cycles(4));
    EXPECT_EQ(f.gotos(), 1);
    EXPECT_EQ(f.dome->get("slewing").json["Value"], true) << "the goto should still be under way";
    f.fake.set("telescope", "azimuth", 110.0);
    ASSERT_TRUE(ServedDome::eventually([&] { return f.gotos() == 2; }));
    EXPECT_NEAR(f.dome->dome.lastGotoAzimuth(), 110.0, 1e-9);
}

TEST(Follower, AnUnreachableTelescopeEndsSlavingWithItsReasonOnce) {
    Following f;
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(f.settledAt(180.0));
    // Taken before the fake starts refusing, so the measured time cannot come out shorter than the
    // outage.
    const auto lost = std::chrono::steady_clock::now();
    f.fake.refuse();
    Reply ended;
    ASSERT_TRUE(ServedDome::eventually([&] {
        // The reply that ends the wait is kept, because the reason is told a single time: a fresh
        // read afterwards would find it gone.
        ended = f.dome->get("slaved");
        return ended.errorNumber() != 0 || ended.json.value("Value", true) == false;
    }));
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
    EXPECT_EQ(ended.errorNumber(), error::SlavingEnded) << ended.body;
    EXPECT_GE(ended.errorNumber(), 0x500);
    EXPECT_NE(ended.errorMessage().find("could not be read"), std::string::npos) << ended.body;
    EXPECT_NE(ended.errorMessage().find("refused"), std::string::npos) << ended.body;
    EXPECT_NE(ended.errorMessage().find(f.fake.address("telescope").substr(0, 9)), std::string::npos) << ended.body;
    // The bound is 0.9 s and not the full second, which leaves room for a give-up time that runs
    // from the last good read, shortly before the refusal.
    EXPECT_GE(after, 0.9) << "gave up before the give-up time";
    // Told once: then it reads false.
    const Reply next = f.dome->get("slaved");
    EXPECT_EQ(next.errorNumber(), 0) << next.body;
    EXPECT_EQ(next.json["Value"], false);
    EXPECT_EQ(f.logLines("ended at"), 1);
    // No longer slaved: the dome takes commands again.
    EXPECT_EQ(f.dome->put("slewtoazimuth", "Azimuth=10").errorNumber(), 0);
}

TEST(Follower, ABriefOutageOfTheTelescopeIsRiddenOut) {
    Following f;
    // Raised before slaving starts, so that the outage of about 500 ms below stays far from the
    // give-up time even on a slow machine.
    f.settings.giveUpAfter = 3000ms;
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(f.settledAt(180.0));
    // A fault in one member is enough: the telescope still answers its other members, but without
    // the altitude the cycle has no whole pose.
    f.fake.failWith("telescope", "altitude", 0x407, "Not connected");
    std::this_thread::sleep_for(500ms);
    f.fake.clearFault("telescope", "altitude");
    // A new position after the outage shows that the dome really moves again; slaved reading true
    // would not prove it.
    f.fake.set("telescope", "azimuth", 250.0);
    ASSERT_TRUE(f.settledAt(250.0));
    EXPECT_EQ(f.dome->get("slaved").json["Value"], true);
    EXPECT_EQ(f.logLines("answers again"), 1);
}

TEST(Follower, WhileSlavedTheMotionCommandsAreRefused) {
    Following f;
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(f.settledAt(180.0));
    const struct {
        const char* member;
        const char* form;
        const char* driverCall;
    } cases[] = {{"slewtoazimuth", "Azimuth=10", "dapiGotoAzEl"},
                 {"park", "", "dapiPark"},
                 {"findhome", "", "dapiFindHome"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // Compared with a count taken just before, not with zero, since the follow itself has
        // already sent a goto to the driver.
        const int before = f.dome->dome.calls(c.driverCall);
        const Reply r = f.dome->put(c.member, c.form);
        EXPECT_EQ(r.errorNumber(), error::InvalidWhileSlaved) << r.body;
        EXPECT_NE(r.errorMessage().find("follows the telescope"), std::string::npos) << r.body;
        EXPECT_EQ(f.dome->dome.calls(c.driverCall), before) << "a refused command reached the driver";
    }
    // What is not a motion of the dome's azimuth is still taken.
    EXPECT_EQ(f.dome->put("openshutter").errorNumber(), 0);
    ASSERT_EQ(f.dome->put("slaved", "Slaved=false").errorNumber(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " after slaving");
        EXPECT_NE(f.dome->put(c.member, c.form).errorNumber(), error::InvalidWhileSlaved);
    }
}

TEST(Follower, AbortEndsSlavingAndNoGotoOfTheFollowRunsAfterIt) {
    Following f;
    ASSERT_EQ(f.dome->put("slaved", "Slaved=true").errorNumber(), 0);
    ASSERT_TRUE(f.settledAt(180.0));
    const int before = f.gotos();
    // The poller's status read is held inside the driver; the follower's
    // goto for the new target queues behind it, then the abort comes.
    f.dome->dome.hold("dapiGetAzEl");
    // Without this wait the new azimuth could be followed before the driver is blocked, and no
    // goto would be left in the queue for the abort to overtake.
    ASSERT_TRUE(f.dome->dome.waitHeld());
    f.fake.set("telescope", "azimuth", 300.0);
    // One cycle has read the new azimuth; its goto now waits for the driver.
    ASSERT_TRUE(f.cycles(1));
    // The request for slewing is counted before the cycle has finished, so this pause gives the
    // follower time to get its goto into the queue.
    std::this_thread::sleep_for(100ms);
    // The release needs its own thread because the abort waits for the held driver: the test
    // thread, blocked in that request, could not release it. The 200 ms let the abort arrive
    // first.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        f.dome->dome.release();
    });
    const Reply aborted = f.dome->put("abortslew");
    release.join();
    EXPECT_EQ(aborted.errorNumber(), 0) << aborted.body;
    EXPECT_GE(f.dome->dome.calls("dapiAbort"), 1);
    const Reply slaved = f.dome->get("slaved");
    EXPECT_EQ(slaved.errorNumber(), 0) << "an abort is no error of the follow: " << slaved.body;
    EXPECT_EQ(slaved.json["Value"], false);
    // Several follow intervals of 50 ms, enough for a goto left in the queue to show up in the
    // count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.gotos(), before) << "a goto of the ended follow reached the driver after the abort";
    EXPECT_EQ(f.dome->put("slewtoazimuth", "Azimuth=20").errorNumber(), 0);
}

// Following needs the link: when the client that started it disconnects,
// or the last client does, following ends first, as a stop asked for, and
// slaved reads false with no error; another client's disconnect leaves it
// going.
TEST(Follower, ADisconnectEndsFollowingWhenItIsTheStartersOrTheLast) {
    const struct {
        const char* name;
        std::vector<const char*> connected;  // the clients that connect, by ClientID
        const char* starter;                 // the ClientID that sets slaved ("" none)
        const char* leaver;                  // the ClientID that disconnects
        bool async;                          // disconnect, not connected=false
        bool following;                      // after the disconnect
        bool linked;
    } cases[] = {
        {"the starter alone, connected=false", {"11"}, "11", "11", false, false, false},
        {"the starter alone, disconnect", {"11"}, "11", "11", true, false, false},
        {"the starter, another client stays", {"11", "22"}, "11", "11", false, false, true},
        {"the starter, another client stays, disconnect", {"11", "22"}, "11", "11", true, false, true},
        {"another client", {"11", "22"}, "11", "22", false, true, true},
        {"another client, disconnect", {"11", "22"}, "11", "22", true, true, true},
        {"the last client, not the starter", {"11"}, "", "11", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Following f;
        // Gives the parameter with a leading ampersand, ready to append to another one, or nothing
        // for an empty client.
        auto id = [](const char* client) { return *client ? std::string("&ClientID=") + client : std::string(); };
        for (const char* client : c.connected)
            ASSERT_EQ(f.dome->put("connected", std::string("Connected=true") + id(client)).errorNumber(), 0);
        ASSERT_EQ(f.dome->put("slaved", "Slaved=true" + id(c.starter)).errorNumber(), 0);
        ASSERT_TRUE(f.settledAt(180.0));

        // For disconnect the identifier is the whole form, so substr(1) drops the ampersand:
        // "&ClientID=11" becomes "ClientID=11". It needs a leaver that is not empty, as in every
        // case above; on an empty string substr(1) throws.
        const Reply left = c.async ? f.dome->put("disconnect", id(c.leaver).substr(1))
                                   : f.dome->put("connected", "Connected=false" + id(c.leaver));
        ASSERT_EQ(left.errorNumber(), 0) << left.body;
        // The disconnect member may answer before the link has changed, so the states are read
        // once connecting is false again.
        ASSERT_TRUE(ServedDome::eventually([&] {
            return f.dome->get("connecting").json.value("Value", true) == false;
        }));
        EXPECT_EQ(f.dome->get("connected").json["Value"], c.linked);
        // The leaver reads false even where the link stays up for another client, so this differs
        // from the read without a ClientID above.
        EXPECT_EQ(f.dome->get("connected", "ClientID=" + std::string(c.leaver)).json["Value"], false);
        // Read twice: an ended follow that was an error would be told once.
        for (int read = 0; read < 2; ++read) {
            const Reply slaved = f.dome->get("slaved");
            EXPECT_EQ(slaved.errorNumber(), 0) << slaved.body;
            EXPECT_EQ(slaved.json["Value"], c.following) << slaved.body;
        }
        EXPECT_EQ(f.logLines("ended at"), 0) << "the follow ended on an error";
        if (!c.following) {
            EXPECT_EQ(f.logLines("stopped ("), 1);
            // Read from the follower directly, because slaved shows just true or false for a stop
            // that was asked for, and not its reason.
            const auto snapshot = f.slaving->follower().snapshot();
            EXPECT_FALSE(snapshot.following);
            EXPECT_FALSE(snapshot.endedOnError);
            EXPECT_NE(snapshot.endReason.find("disconnected"), std::string::npos) << snapshot.endReason;
        } else {
            // The flag alone could be stale; a dome that goes to a new position proves the follow
            // is alive.
            f.fake.set("telescope", "azimuth", 250.0);
            EXPECT_TRUE(f.settledAt(250.0)) << "following stopped with another client's disconnect";
        }
    }
}

}  // namespace
}  // namespace servertest
