// The sequence an Alpaca conformance checker runs against a dome, here
// against the real domectl serve with its embedded simulator: connect,
// slew around the compass, abort, sync, shutter, home, park, disconnect.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/serve_process.h"

namespace servetest {
namespace {

// Distance on the circle, in degrees.
double angularDistance(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

class ServeSequence : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        http = serve.client();
    }
    void TearDown() override {
        http.close();
        const ServeProcess::Exit e = serve.stop();
        EXPECT_EQ(e.code, 0) << e.err;
    }

    void put(const std::string& member, const std::string& form = "") {
        const Reply r = http.put(member, form);
        ASSERT_EQ(r.status, 200) << member << ": " << r.text();
        ASSERT_EQ(r.errorNumber(), 0) << member << ": " << r.errorMessage();
    }
    Json value(const std::string& member) {
        const Reply r = http.get(member);
        EXPECT_EQ(r.errorNumber(), 0) << member << ": " << r.text();
        return r.value();
    }
    double azimuth() { return value("azimuth").get<double>(); }
    bool waitSlewingFalse() {
        return eventually([&] { return value("slewing") == Json(false); });
    }

    // 90 degrees a second: the long slews last about two seconds.
    ServeProcess serve{fastSim(90.0, 0.6), {"--listen", "127.0.0.1:0", "--no-discovery"}};
    Client http{0};
};

TEST_F(ServeSequence, ConformanceSequenceRunsToTheEnd) {
    // Connect, asynchronously as clients of this interface version do.
    put("connect");
    ASSERT_TRUE(eventually([&] { return value("connecting") == Json(false); }));
    ASSERT_EQ(value("connected"), Json(true));

    // Around the compass.
    for (int target = 0; target < 360; target += 45) {
        SCOPED_TRACE("slew to " + std::to_string(target));
        const double from = azimuth();
        put("slewtoazimuth", "Azimuth=" + std::to_string(target));
        if (angularDistance(from, target) > 1.0) {
            EXPECT_EQ(value("slewing"), Json(true)) << "slewing from the command on";
        }
        ASSERT_TRUE(waitSlewingFalse());
        EXPECT_LT(angularDistance(azimuth(), target), 1.0) << azimuth();
    }

    // Abort half way through a long slew.
    {
        SCOPED_TRACE("abort");
        const double from = azimuth();  // 315
        put("slewtoazimuth", "Azimuth=135");
        ASSERT_TRUE(eventually([&] { return angularDistance(azimuth(), from) > 20.0; })) << "the dome turns";
        put("abortslew");
        ASSERT_TRUE(eventually([&] { return value("slewing") == Json(false); }, std::chrono::seconds(3)))
            << "slewing ends within a few seconds of the abort";
        const double stopped = azimuth();
        EXPECT_GT(angularDistance(stopped, 135.0), 10.0) << "stopped on the way, at " << stopped;
        // Still there a few poller cycles later: the dome no longer turns
        // (it would have covered 50 degrees meanwhile).
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_LE(angularDistance(azimuth(), stopped), 2.0);
    }

    // Sync to +45 and -45 degrees and read each back.
    for (double to : {45.0, 315.0}) {
        SCOPED_TRACE("sync to " + std::to_string(to));
        put("synctoazimuth", "Azimuth=" + std::to_string(to));
        ASSERT_TRUE(eventually([&] { return angularDistance(azimuth(), to) < 1.0; })) << azimuth();
        EXPECT_EQ(value("slewing"), Json(false));
    }

    // The shutter: closed at power-up, so open it first, then close and
    // open, seeing each motion and its end.
    struct ShutterStep {
        const char* command;
        int moving;
        int done;
    };
    for (const ShutterStep& s : {ShutterStep{"openshutter", 2, 0}, ShutterStep{"closeshutter", 3, 1},
                                 ShutterStep{"openshutter", 2, 0}}) {
        SCOPED_TRACE(s.command);
        put(s.command);
        EXPECT_EQ(value("shutterstatus"), Json(s.moving));
        EXPECT_EQ(value("slewing"), Json(true)) << "a moving shutter counts as slewing";
        ASSERT_TRUE(eventually([&] { return value("shutterstatus") == Json(s.done); }))
            << value("shutterstatus");
        ASSERT_TRUE(waitSlewingFalse());
    }

    // Find home.
    {
        SCOPED_TRACE("findhome");
        put("slewtoazimuth", "Azimuth=90");
        ASSERT_TRUE(waitSlewingFalse());
        put("findhome");
        EXPECT_EQ(value("athome"), Json(false));
        ASSERT_TRUE(waitSlewingFalse());
        EXPECT_EQ(value("athome"), Json(true));
    }

    // Store a park position where the dome stands, leave, and park.
    {
        SCOPED_TRACE("park");
        put("slewtoazimuth", "Azimuth=200");
        ASSERT_TRUE(waitSlewingFalse());
        const double parkAt = azimuth();
        put("setpark");
        EXPECT_NE(readFile(serve.settings).find("ParkAzimuth = 200"), std::string::npos)
            << readFile(serve.settings);
        put("slewtoazimuth", "Azimuth=20");
        ASSERT_TRUE(waitSlewingFalse());
        EXPECT_EQ(value("atpark"), Json(false));

        put("park");
        // Every snapshot after the command: once slewing has ended the
        // dome is at park, never a moment later.
        bool sawSlewing = false;
        bool ended = false;
        ASSERT_TRUE(eventually([&] {
            const Reply r = http.get("devicestate");
            if (r.errorNumber() != 0) return false;
            bool slewing = true, atPark = false;
            for (const Json& item : r.value()) {
                if (item["Name"] == "Slewing") slewing = item["Value"].get<bool>();
                if (item["Name"] == "AtPark") atPark = item["Value"].get<bool>();
            }
            sawSlewing = sawSlewing || slewing;
            if (!slewing) {
                EXPECT_TRUE(atPark) << "slewing false while not at park: " << r.body;
                ended = true;
            }
            return ended;
        }));
        EXPECT_TRUE(sawSlewing);
        EXPECT_EQ(value("atpark"), Json(true));
        EXPECT_LT(angularDistance(azimuth(), parkAt), 1.0) << azimuth();
        // The next motion leaves the park position.
        put("slewtoazimuth", "Azimuth=100");
        EXPECT_EQ(value("atpark"), Json(false));
        ASSERT_TRUE(waitSlewingFalse());
    }

    // Disconnect.
    put("disconnect");
    ASSERT_TRUE(eventually([&] { return value("connecting") == Json(false); }));
    EXPECT_EQ(value("connected"), Json(false));
    EXPECT_EQ(http.get("azimuth").errorNumber(), kNotConnected);
}

}  // namespace
}  // namespace servetest
