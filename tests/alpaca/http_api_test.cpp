// The dome API over the HTTP layer, byte by byte: the Host check while
// serving loopback, pipelined members, PUTs without a body, Content-Type as
// a media type, and the busy answer when every worker is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "served_dome.h"
#include "support/http_wire.h"

namespace {

using namespace servertest;
using httpwire::WireClient;
using Clock = std::chrono::steady_clock;
namespace error = rotunda::alpaca::error;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Builds the request by hand so that the Host text goes out exactly as given; an empty host leaves
// the header out. A PUT carries a Content-Length even when the form is empty. A form is meant for
// PUT only, since for another method it would follow the headers with no length announced.
std::string request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& form = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    if (!host.empty()) text += "Host: " + host + "\r\n";
    if (method == "PUT") {
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
                "\r\n";
    }
    return text + "\r\n" + form;
}

// Sends every host to every route and checks the answer. A refusal must also leave the driver
// untouched, not merely report 403.
TEST(HttpApi, WhileServingLoopbackOnlyLoopbackHostsAreAnswered) {
    ServedDome d;
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    const std::string port = std::to_string(d.server->port());
    // The accepted hosts cover the port left out, another 127 address, IPv6 and a capital letter.
    // Several refused ones only start like a loopback name, such as 127.evil.example, so comparing
    // the beginning of the text would not be enough.
    const struct {
        std::string host;
        bool answered;
    } hosts[] = {
        {"127.0.0.1:" + port, true},
        {"127.0.0.1", true},
        {"127.3.2.1:" + port, true},
        {"localhost:" + port, true},
        {"Localhost", true},
        {"[::1]:" + port, true},
        {"evil.example", false},
        {"evil.example:" + port, false},
        {"127.evil.example:" + port, false},
        {"127.0.0.1.evil.example:" + port, false},
        {"127.x", false},
        {"localhost.evil.example:" + port, false},
        {"128.0.0.1:" + port, false},
    };
    // Reads, commands, management and setup pages are all tried, because the check must hold for
    // the whole server and not just for what moves the dome.
    const struct {
        const char* method;
        const char* path;
        const char* form;
    } routes[] = {
        {"GET", "/api/v1/dome/0/azimuth", ""},
        {"PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=10"},
        {"PUT", "/api/v1/dome/0/abortslew", ""},
        {"GET", "/management/apiversions", ""},
        {"GET", "/management/v1/configureddevices", ""},
        {"GET", "/setup", ""},
        {"GET", "/setup/v1/dome/0/setup", ""},
    };
    for (const auto& h : hosts) {
        for (const auto& r : routes) {
            SCOPED_TRACE(std::string(r.method) + " " + r.path + " Host: " + h.host);
            // Taken afresh for each request, because the accepted hosts earlier in the loop have
            // already slewed and stopped the dome.
            const int slewsBefore = d.dome.calls("dapiGotoAzEl");
            const int abortsBefore = d.dome.calls("dapiAbort");
            // A new connection each time keeps one answer from depending on what the server did
            // with the connection after the one before.
            WireClient client(d.server->port());
            ASSERT_TRUE(client.send(request(r.method, r.path, h.host, r.form)));
            const auto reply = client.read();
            ASSERT_TRUE(reply);
            if (h.answered) {
                // Alpaca reports a device error inside a 200 reply, so this shows only that the
                // request passed the Host check.
                EXPECT_EQ(reply->status, 200) << reply->body;
            } else {
                EXPECT_EQ(reply->status, 403) << reply->body;
                EXPECT_NE(reply->body.find("loopback name"), std::string::npos) << reply->body;
                EXPECT_EQ(d.dome.calls("dapiGotoAzEl"), slewsBefore) << "a foreign Host moved the dome";
                EXPECT_EQ(d.dome.calls("dapiAbort"), abortsBefore);
            }
        }
    }
}

TEST(HttpApi, PipelinedMembersAreAllAnsweredInOrderAndPipelinedCommandsAllRun) {
    ServedDome d;
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    WireClient client(d.server->port());
    std::string burst;
    // The reads carry the transaction numbers 1 to 6 and the slews 11 to 13, so each answer can be
    // matched to its request.
    for (int i = 1; i <= 6; ++i)
        burst += WireClient::get("/api/v1/dome/0/azimuth?ClientTransactionID=" + std::to_string(i));
    const double targets[] = {10, 20, 30};
    for (int i = 0; i < 3; ++i) {
        // The cast to int gives the form Azimuth=10; std::to_string of a double would write
        // 10.000000.
        burst += WireClient::put("/api/v1/dome/0/slewtoazimuth",
                                 "Azimuth=" + std::to_string(static_cast<int>(targets[i])) +
                                     "&ClientTransactionID=" + std::to_string(11 + i));
    }
    // All nine requests leave before the first answer is read, so the server has to keep those it
    // has not yet handled.
    ASSERT_TRUE(client.send(burst));
    std::uint32_t lastServerId = 0;
    for (int i = 1; i <= 9; ++i) {
        SCOPED_TRACE(i);
        const auto r = client.read();
        ASSERT_TRUE(r) << "answer " << i << " is missing";
        ASSERT_EQ(r->status, 200) << r->body;
        const Json j = Json::parse(r->body);
        // Answers 7 to 9 belong to the slews: i = 7 gives 11 and i = 9 gives 13.
        EXPECT_EQ(j["ClientTransactionID"], i <= 6 ? i : 11 + (i - 7));
        EXPECT_EQ(j["ErrorNumber"], 0) << r->body;
        // Server transaction numbers must rise from answer to answer, so none is repeated within
        // the burst.
        EXPECT_GT(j["ServerTransactionID"].get<std::uint32_t>(), lastServerId);
        lastServerId = j["ServerTransactionID"];
    }
    // Every slew reaches the driver, even though the next one is already waiting, and the last one
    // sent is the last one run.
    EXPECT_EQ(d.dome.calls("dapiGotoAzEl"), 3);
    EXPECT_DOUBLE_EQ(d.dome.lastGotoAzimuth(), 30.0);
}

TEST(HttpApi, APutWithoutABodyIsAnsweredAtOnce) {
    ServedDome d;
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    const struct {
        const char* member;
        int status;
        const char* reason;  // of a 400
    } cases[] = {
        {"slewtoazimuth", 400, "missing parameter Azimuth"},
        {"connected", 400, "missing parameter Connected"},
        {"abortslew", 200, ""},  // needs no parameter: an emergency stop by `curl -X PUT` works
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        WireClient client(d.server->port());
        const auto start = Clock::now();
        // No Content-Length, no Transfer-Encoding: a request without a body.
        ASSERT_TRUE(client.send(std::string("PUT /api/v1/dome/0/") + c.member + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const auto r = client.read(3000);
        ASSERT_TRUE(r);
        // A server that waited for a body would keep the client hanging; the limit of one second
        // catches that before the 3 s read timeout.
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_EQ(r->status, c.status) << r->body;
        // For the 200 case the reason is empty, and an empty text is found in any body, so the
        // check then passes by itself.
        EXPECT_NE(r->body.find(c.reason), std::string::npos) << r->body;
    }
    // Counted over all three requests: the slew without its parameter never reached the driver,
    // and the stop did so once.
    EXPECT_EQ(d.dome.calls("dapiGotoAzEl"), 0);
    EXPECT_EQ(d.dome.calls("dapiAbort"), 1);
}

TEST(HttpApi, TheContentTypeOfAPutIsComparedAsAMediaType) {
    ServedDome d;
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    // Case and parameters such as charset make no difference, but the type itself must match as a
    // whole: one extra letter at the end is refused.
    const struct {
        const char* type;
        int status;
    } cases[] = {
        {"application/x-www-form-urlencoded", 200},
        {"Application/X-WWW-Form-Urlencoded; charset=utf-8", 200},
        {"application/x-www-form-urlencoded;charset=UTF-8", 200},
        {"application/x-www-form-urlencodedx", 400},
        {"text/plain", 400},
        {"application/json", 400},
    };
    // The number of slews the driver should have seen so far. It grows only with an accepted type,
    // so a 400 that still moved the dome would show at once.
    int slews = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        WireClient client(d.server->port());
        const std::string form = "Azimuth=42";
        ASSERT_TRUE(client.send(std::string("PUT /api/v1/dome/0/slewtoazimuth HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                "Content-Type: " + c.type + "\r\nContent-Length: " + std::to_string(form.size()) +
                                "\r\n\r\n" + form));
        const auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.status == 200) ++slews;
        else { EXPECT_NE(r->body.find("form-encoded"), std::string::npos) << r->body; }
        EXPECT_EQ(d.dome.calls("dapiGotoAzEl"), slews);
    }
}

TEST(HttpApi, ACommandFindingEveryWorkerBusyGetsAnAlpacaErrorAtOnceButTheEmergencyStopAWorker) {
    ServedDome::Options options;
    options.limits = rotunda::http::Limits{};
    // One ordinary worker and one urgent worker is the smallest setup in which a single held
    // command uses up all the ordinary ones.
    options.limits->workers = 1;
    options.limits->urgentWorkers = 1;
    ServedDome d(options);
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);

    // The one worker is inside the driver.
    d.dome.hold("dapiGotoAzEl");
    WireClient slewing(d.server->port());
    ASSERT_TRUE(slewing.send(WireClient::put("/api/v1/dome/0/slewtoazimuth", "Azimuth=100")));
    // The slew must be inside the driver before anything else is sent; otherwise findhome could
    // take the only worker first. The slew's own reply is read at the end of the test.
    ASSERT_TRUE(d.dome.waitHeld());

    WireClient other(d.server->port());
    const auto start = Clock::now();
    ASSERT_TRUE(other.send(WireClient::put("/api/v1/dome/0/findhome", "ClientID=4&ClientTransactionID=77")));
    const auto busy = other.read(3000);
    ASSERT_TRUE(busy);
    EXPECT_LT(secondsSince(start), 1.0);
    // Being busy is an Alpaca error in a 200 reply, not an HTTP failure. It still returns the
    // client's transaction number, here 77, although no worker ran the command.
    ASSERT_EQ(busy->status, 200) << busy->body;
    const Json j = Json::parse(busy->body);
    EXPECT_EQ(j["ErrorNumber"], error::InvalidOperation);
    // The one other command is the slew held in the driver.
    EXPECT_EQ(j["ErrorMessage"], "the server is busy with 1 other command; try again");
    EXPECT_EQ(j["ClientTransactionID"], 77);
    EXPECT_GT(j["ServerTransactionID"].get<int>(), 0);
    EXPECT_EQ(d.dome.calls("dapiFindHome"), 0);

    // Status reads need no worker.
    ASSERT_TRUE(other.send(WireClient::get("/api/v1/dome/0/azimuth")));
    // This read uses the connection that just got the busy answer, so that answer must not have
    // closed it.
    const auto azimuth = other.read(3000);
    ASSERT_TRUE(azimuth);
    EXPECT_EQ(Json::parse(azimuth->body)["ErrorNumber"], 0) << azimuth->body;

    // The emergency stop takes the worker kept for it: whatever the device
    // answers, it is not the busy server.
    WireClient stop(d.server->port());
    ASSERT_TRUE(stop.send(WireClient::put("/api/v1/dome/0/abortslew", "")));
    // Gives the stop time to reach the server while the slew still holds its worker; released
    // earlier, the driver might be free again and the test would show nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.dome.release();
    const auto aborted = stop.read(30000);
    ASSERT_TRUE(aborted);
    // Any other message passes, an empty one included, since only the choice of worker is tested
    // here.
    EXPECT_EQ(Json::parse(aborted->body)["ErrorMessage"].get<std::string>().find("server is busy"), std::string::npos)
        << aborted->body;
    const auto slewed = slewing.read(30000);
    ASSERT_TRUE(slewed);
    // The slew held in the driver still gets its normal answer once it is released, even with a
    // stop sent meanwhile.
    EXPECT_EQ(Json::parse(slewed->body)["ErrorNumber"], 0) << slewed->body;
}

}  // namespace
