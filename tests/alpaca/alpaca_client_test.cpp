// The Alpaca client against the fake devices on loopback: typed values,
// the identifiers it sends, every kind of failure with its message, the
// deadlines, and a kept connection that the device closed.
#include "alpaca/alpaca_client.h"
#include "alpaca/alpaca_sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_alpaca.h"

namespace {

using rotunda::alpaca::AlpacaClient;
using rotunda::alpaca::ClientError;
using rotunda::alpaca::ClientOptions;
using rotunda::dome::DeviceAddress;
using rotunda::dome::parseDeviceAddress;
using rotunda::test::FakeAlpaca;
using Clock = std::chrono::steady_clock;

// EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT macros need a function that returns void. A
// parse failure is therefore recorded here and the test runs on with a default DeviceAddress,
// instead of taking the value out of an empty optional.
DeviceAddress addressOf(const FakeAlpaca& fake, const std::string& type) {
    auto parsed = parseDeviceAddress(fake.address(type));
    EXPECT_TRUE(parsed.address) << parsed.error;
    return parsed.address.value_or(DeviceAddress{});
}

// Short deadlines keep the failure cases fast on loopback. Tests that measure one deadline lower
// just that field to 300 ms and leave the other at 500, so the number quoted in the error message
// tells which deadline ran out.
ClientOptions quick() {
    ClientOptions o;
    o.connectTimeout = std::chrono::milliseconds(500);
    o.requestTimeout = std::chrono::milliseconds(500);
    return o;
}

TEST(DeviceAddressTest, ParsesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port, number;
        const char* why;  // part of the refusal
    } cases[] = {
        {"127.0.0.1:11111/0", true, "127.0.0.1", 11111, 0, ""},
        {" mount.local:32323/2 ", true, "mount.local", 32323, 2, ""},
        {"scope:11111", true, "scope", 11111, 0, ""},
        {"[::1]:11111/1", true, "::1", 11111, 1, ""},
        {"", false, "", 0, 0, "empty"},
        {"scope", false, "", 0, 0, "port is missing"},
        {":11111/0", false, "", 0, 0, "host is empty"},
        {"scope:0/0", false, "", 0, 0, "1 to 65535"},
        {"scope:65536", false, "", 0, 0, "1 to 65535"},
        {"scope:http/0", false, "", 0, 0, "1 to 65535"},
        {"scope:11111/-1", false, "", 0, 0, "device number"},
        {"scope:11111/x", false, "", 0, 0, "device number"},
        {"scope:11111/", false, "", 0, 0, "device number"},
        {"sc ope:11111/0", false, "", 0, 0, "host holds ' '"},
        {"a/b:11111/0", false, "", 0, 0, "host holds '/'"},
        {"[::1:11111/0", false, "", 0, 0, "closing ']'"},
        {"[::1]11111/0", false, "", 0, 0, "port is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseDeviceAddress(c.text);
        // This must be an ASSERT: the accepted branch dereferences parsed.address, which would be
        // undefined for an empty optional. One wrong verdict therefore ends the whole test, and
        // the trace names the text that caused it.
        ASSERT_EQ(parsed.address.has_value(), c.ok) << parsed.error;
        if (c.ok) {
            EXPECT_EQ(parsed.address->host, c.host);
            EXPECT_EQ(parsed.address->port, c.port);
            EXPECT_EQ(parsed.address->deviceNumber, c.number);
            // The text form reads back as the same address.
            EXPECT_EQ(parseDeviceAddress(parsed.address->text()).address, parsed.address);
        } else {
            // Refusals are matched by substring, so the wording around them may change. Each must
            // hold both its specific reason and the common phrase checked next, which tells the
            // user what kind of text was expected.
            EXPECT_NE(parsed.error.find(c.why), std::string::npos) << parsed.error;
            EXPECT_NE(parsed.error.find("not a device address"), std::string::npos) << parsed.error;
        }
    }
}

TEST(AlpacaClientTest, ReadsTypedValuesTheTestSets) {
    FakeAlpaca fake;
    AlpacaClient scope(addressOf(fake, "telescope"), "telescope", quick());
    AlpacaClient monitor(addressOf(fake, "safetymonitor"), "safetymonitor", quick());

    // 180 is what the fake holds before the test sets anything. Reading it first and again after
    // set() shows that the second answer comes from the device and not from a value kept in the
    // client.
    EXPECT_EQ(scope.getDouble("azimuth").value, 180.0);
    fake.set("telescope", "azimuth", 123.25);
    fake.set("telescope", "sideofpier", 1);
    fake.set("telescope", "slewing", true);
    EXPECT_EQ(scope.getDouble("azimuth").value, 123.25);
    EXPECT_EQ(scope.getInt("sideofpier").value, 1);
    EXPECT_EQ(scope.getBool("slewing").value, true);
    EXPECT_EQ(scope.getString("name").value, "Fake telescope");
    // A whole number is a double too.
    fake.set("telescope", "altitude", 30);
    EXPECT_EQ(scope.getDouble("altitude").value, 30.0);

    EXPECT_EQ(monitor.getBool("issafe").value, true);
    fake.set("safetymonitor", "issafe", false);
    EXPECT_EQ(monitor.getBool("issafe").value, false);

    // Two getDouble calls on this member gave exactly two requests: a cached answer would make the
    // count 1, and a needless repeat would make it 3.
    EXPECT_EQ(fake.requests("telescope", "azimuth"), 2);
    EXPECT_EQ(fake.requests("safetymonitor", "issafe"), 2);
}

TEST(AlpacaClientTest, SendsClientIdAndCountingTransactionIds) {
    FakeAlpaca fake;
    ClientOptions o = quick();
    o.clientId = 4242;
    AlpacaClient scope(addressOf(fake, "telescope"), "telescope", o);
    ASSERT_TRUE(scope.getDouble("azimuth"));
    // lastFields reports the latest request for a member, so the fields of the first call have to
    // be taken before the second call is made.
    auto first = fake.lastFields("telescope", "azimuth");
    ASSERT_TRUE(scope.getDouble("azimuth"));
    auto second = fake.lastFields("telescope", "azimuth");
    EXPECT_EQ(first["ClientID"], "4242");
    EXPECT_EQ(second["ClientID"], "4242");
    // The step between the two numbers is compared, not the numbers themselves, so the test does
    // not depend on where the client starts counting. std::stoul throws if a transaction id is
    // absent or not numeric, which also fails the test.
    EXPECT_EQ(std::stoul(second["ClientTransactionID"]), std::stoul(first["ClientTransactionID"]) + 1);

    // A PUT carries the same, with its own fields form-encoded.
    auto put = scope.put("connected", {{"Connected", "False"}});
    ASSERT_TRUE(put) << put.error.message;
    auto form = fake.lastFields("telescope", "connected");
    EXPECT_EQ(form["Connected"], "False");
    EXPECT_EQ(form["ClientID"], "4242");
    // The form carried the text "False", and the fake now holds the JSON boolean false. The next
    // read relies on this state to get its not-connected error.
    EXPECT_EQ(fake.get("telescope", "connected"), false);
    // Not connected: the device says so, and the client passes it on.
    auto r = scope.getDouble("azimuth");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.kind, ClientError::Kind::Alpaca);
    EXPECT_EQ(r.error.errorNumber, 0x407);
}

TEST(AlpacaClientTest, EachFailureSaysWhy) {
    FakeAlpaca fake;
    // Each member gets one fault of its own, so the rows below are independent of each other on a
    // single client. failWith gives an error number and message for the device to report, while
    // answerRaw fixes the HTTP status and the body directly.
    fake.failWith("telescope", "altitude", 0x500, "the mount is parked");
    fake.answerRaw("telescope", "azimuth", 500, "the server broke");
    fake.answerRaw("telescope", "declination", 200, "{not json");
    // A 200 status with ErrorNumber 0 is not yet a success: without a Value there is nothing to
    // return, so the reply has to count as malformed.
    fake.answerRaw("telescope", "siderealtime", 200, R"({"ErrorNumber":0,"ErrorMessage":""})");
    fake.answerRaw("telescope", "sitelatitude", 200, R"({"Value":"fifty","ErrorNumber":0,"ErrorMessage":""})");
    fake.answerRaw("telescope", "rightascension", 200, R"([1,2])");
    fake.answerRaw("telescope", "sideofpier", 200, R"({"Value":1.5,"ErrorNumber":0,"ErrorMessage":""})");
    // The number 1 must not be converted to true, just as the 1.5 above must not be rounded or cut
    // to a whole number for getInt.
    fake.answerRaw("telescope", "slewing", 200, R"({"Value":1,"ErrorNumber":0,"ErrorMessage":""})");
    fake.answerRaw("telescope", "name", 400, "Invalid member");
    AlpacaClient scope(addressOf(fake, "telescope"), "telescope", quick());

    struct Case {
        const char* member;
        // The type picks the getter, and with it the conversion that is expected to fail. The last
        // row, focuslength, has no fault set above: its 0x400 is the fake's own answer for that
        // member, the Alpaca code for something not implemented.
        char type;  // d double, i int, b bool
        ClientError::Kind kind;
        const char* says;
    } cases[] = {
        {"altitude", 'd', ClientError::Kind::Alpaca, "Alpaca error 0x500: the mount is parked"},
        {"azimuth", 'd', ClientError::Kind::HttpStatus, "HTTP 500: the server broke"},
        {"name", 'd', ClientError::Kind::HttpStatus, "HTTP 400: Invalid member"},
        {"declination", 'd', ClientError::Kind::Malformed, "not a JSON object"},
        {"rightascension", 'd', ClientError::Kind::Malformed, "not a JSON object"},
        {"siderealtime", 'd', ClientError::Kind::Malformed, "no Value"},
        {"sitelatitude", 'd', ClientError::Kind::Malformed, "is not a number"},
        {"sideofpier", 'i', ClientError::Kind::Malformed, "is not a whole number"},
        {"slewing", 'b', ClientError::Kind::Malformed, "is not a boolean"},
        {"focuslength", 'd', ClientError::Kind::Alpaca, "0x400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // The getters return different result types, so each branch copies out the two parts they
        // share and the checks after the branches are written once. Starting ok at true means that
        // a branch which forgot to set it would fail the test.
        ClientError e;
        bool ok = true;
        if (c.type == 'd') {
            auto r = scope.getDouble(c.member);
            ok = r.ok();
            e = r.error;
        } else if (c.type == 'i') {
            auto r = scope.getInt(c.member);
            ok = r.ok();
            e = r.error;
        } else {
            auto r = scope.getBool(c.member);
            ok = r.ok();
            e = r.error;
        }
        ASSERT_FALSE(ok);
        EXPECT_EQ(e.kind, c.kind) << e.message;
        EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
        // Every message names the device and the member.
        EXPECT_NE(e.message.find("telescope 0 at 127.0.0.1:" + std::to_string(fake.port()) + ": " + c.member),
                  std::string::npos)
            << e.message;
    }
    // A fault lifted: the value again, on the same client.
    fake.clearFault("telescope", "azimuth");
    // The fault had replaced the reply, not the stored value, so the starting 180 shows again. It
    // also shows that a run of failures leaves the client usable.
    EXPECT_EQ(scope.getDouble("azimuth").value, 180.0);
}

// Whether a reason can go into JSON and a log line as it is: valid UTF-8
// (a strict JSON dump takes it) and no control character.
bool printable(const std::string& text) {
    // The bytes must be read as unsigned. Where char is signed, the UTF-8 byte 0xC3 would be -61,
    // fall below 0x20 and make valid accented text look like a control character.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    // Building the json value does not check the encoding; dump() does, and with its default
    // strict handling it throws on invalid UTF-8. Only the throw matters, so the text it returns
    // is discarded.
    try {
        (void)nlohmann::json(text).dump();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return true;
}

// Replies that cannot be used, from the safety monitor and the telescope
// alike: each is no value, with a printable reason that says what came;
// none is read as safe, none crashes the reader.
TEST(AlpacaClientTest, RepliesThatCannotBeUsedAreUnreadableWithAPrintableReason) {
    const std::string longText(10000, 'x');
    // Several rows would turn into a good answer under careless conversion. An ErrorNumber of
    // 4294967296 cut to 32 bits is 0, and 0.5 cut to a whole number is 0 as well; either would
    // mean "no error" beside a Value of true, and the monitor would report safe.
    const struct {
        const char* name;
        int status;
        std::string body;
        ClientError::Kind kind;
        std::string says;
        // Only the row with Value 1 turns this off: 1 is wrong for a boolean but a perfectly good
        // altitude, so the telescope would read it without a problem.
        bool telescopeToo = true;  // as the telescope's altitude, too
    } cases[] = {
        {"one byte 0xFF", 200, "\xFF", ClientError::Kind::Malformed, "not a JSON object: \\xFF"},
        {"0xFF inside a string", 200, "{\"Value\":\"\xFF\",\"ErrorNumber\":0}", ClientError::Kind::Malformed,
         "\\xFF"},
        {"a text for a boolean", 200, R"({"Value":"true","ErrorNumber":0,"ErrorMessage":""})",
         ClientError::Kind::Malformed, "is not a boolean"},
        {"a number for a boolean", 200, R"({"Value":1,"ErrorNumber":0,"ErrorMessage":""})",
         ClientError::Kind::Malformed, "is not a boolean", false},
        {"an error number of 2^32", 200, R"({"Value":true,"ErrorNumber":4294967296,"ErrorMessage":""})",
         ClientError::Kind::Malformed, "ErrorNumber 4294967296 is beyond the range of an error number"},
        {"an error number below -2^31", 200, R"({"Value":true,"ErrorNumber":-2147483649,"ErrorMessage":""})",
         ClientError::Kind::Malformed, "beyond the range"},
        {"a fraction for an error number", 200, R"({"Value":true,"ErrorNumber":0.5,"ErrorMessage":""})",
         ClientError::Kind::Malformed, "ErrorNumber 0.5 is not a whole number"},
        {"a text for an error number", 200, R"({"Value":true,"ErrorNumber":"0","ErrorMessage":""})",
         ClientError::Kind::Malformed, "is not a whole number"},
        {"no error number", 200, R"({"Value":true})", ClientError::Kind::Malformed, "no ErrorNumber"},
        {"NaN", 200, R"({"Value":NaN,"ErrorNumber":0})", ClientError::Kind::Malformed, "not a JSON object"},
        {"a number beyond a double", 200, R"({"Value":1e400,"ErrorNumber":0})", ClientError::Kind::Malformed,
         "not a JSON object"},
        {"no Value", 200, R"({"ErrorNumber":0,"ErrorMessage":""})", ClientError::Kind::Malformed, "no Value"},
        {"HTML", 200, "<html>\r\n<body>It works!</body>\r\n</html>", ClientError::Kind::Malformed,
         "not a JSON object: <html> <body>It works!</body> </html>"},
        {"empty", 200, "", ClientError::Kind::Malformed, "not a JSON object: (empty)"},
        {"very long", 200, longText, ClientError::Kind::Malformed, "xxx..."},
        {"larger than a reply may be", 200, std::string(70 * 1024, 'x'), ClientError::Kind::Malformed,
         "larger than 64 KiB"},
        {"control characters in the error message", 200,
         R"({"Value":true,"ErrorNumber":1025,"ErrorMessage":"bell\u0007 nul\u0000 esc\u001b[31m"})",
         ClientError::Kind::Alpaca, "Alpaca error 0x401: bell\\x07 nul\\x00 esc\\x1B[31m"},
        {"an HTTP error with bytes that are no text", 500, "\xFF\xFE oops", ClientError::Kind::HttpStatus,
         "HTTP 500: \\xFF\\xFE oops"},
    };
    FakeAlpaca fake;
    const auto sources = rotunda::alpaca::AlpacaSources();
    rotunda::dome::ReadDeadlines deadlines{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
    auto monitor = sources.safetyMonitor(addressOf(fake, "safetymonitor"), deadlines);
    auto telescope = sources.telescope(addressOf(fake, "telescope"), deadlines);
    AlpacaClient client(addressOf(fake, "safetymonitor"), "safetymonitor", quick());
    // The same monitor, telescope and client serve all the rows, so a reply that left one of them
    // in a bad state would show up in the rows after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.answerRaw("safetymonitor", "issafe", c.status, c.body);
        fake.answerRaw("telescope", "altitude", c.status, c.body);
        // The bare client is checked first because it exposes the error kind. The two sources
        // below report only a problem text, so for them the checks are on that text.
        const auto direct = client.getBool("issafe");
        ASSERT_FALSE(direct.ok());
        EXPECT_EQ(direct.error.kind, c.kind) << direct.error.message;
        EXPECT_TRUE(printable(direct.error.message)) << direct.error.message;
        EXPECT_NE(direct.error.message.find(c.says), std::string::npos) << direct.error.message;
        // A reply's body is quoted in the message, so its length has to be bounded. The
        // 10000-character body shows the cut: the message ends its quote with "..." and stays
        // within 1100 bytes.
        EXPECT_LE(direct.error.message.size(), 1100u);

        const auto safe = monitor->isSafe();
        // The failure text tests ok() before it dereferences the value, so an empty reading is
        // never dereferenced while the message is built.
        EXPECT_FALSE(safe.ok()) << "read as " << (safe.ok() && *safe.value ? "safe" : "unsafe");
        EXPECT_TRUE(printable(safe.problem)) << safe.problem;
        EXPECT_NE(safe.problem.find("safetymonitor 0 at 127.0.0.1:"), std::string::npos) << safe.problem;

        if (!c.telescopeToo) continue;
        const auto pose = telescope->read();
        EXPECT_FALSE(pose.ok());
        EXPECT_TRUE(printable(pose.problem)) << pose.problem;
        // read() needs several members and only altitude is faulty here, so the problem has to
        // name altitude for the user to know which one failed.
        EXPECT_NE(pose.problem.find(": altitude: "), std::string::npos) << pose.problem;
    }
    // The same device answers its value again once it sends one.
    fake.clearFault("safetymonitor", "issafe");
    EXPECT_EQ(client.getBool("issafe").value, true);
}

// The telescope's numbers outside what they measure are no pose to aim by.
TEST(AlpacaClientTest, TelescopeNumbersOutsideTheirRangeAreNoReading) {
    // The values lie just beyond a limit, except 1e300, which is finite and valid JSON and so gets
    // past the parser: only the range check can stop it. Its expected text has 17 significant
    // digits, while -90.5 is exact in binary and prints short.
    const struct {
        const char* member;
        double value;
        const char* says;
    } cases[] = {
        {"altitude", 1e300, "altitude: 1.0000000000000001e+300 is outside -90..90"},
        {"altitude", -90.5, "altitude: -90.5 is outside -90..90"},
        {"azimuth", 360.5, "azimuth: 360.5 is outside 0..360"},
        {"declination", 91, "declination: 91 is outside -90..90"},
        {"rightascension", -1, "rightascension: -1 is outside 0..24"},
        {"siderealtime", 25, "siderealtime: 25 is outside 0..24"},
    };
    FakeAlpaca fake;
    auto telescope = rotunda::alpaca::AlpacaSources().telescope(
        addressOf(fake, "telescope"),
        rotunda::dome::ReadDeadlines{std::chrono::milliseconds(500), std::chrono::milliseconds(500)});
    // A good reading first proves that the starting values are all in range, so a refusal in the
    // loop comes from the one member the row changes.
    ASSERT_TRUE(telescope->read().ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // The old value is put back at the end of each row. Otherwise the bad altitude of the
        // first row would still be there, and later rows could fail on it instead of on their own
        // member.
        const nlohmann::json kept = fake.get("telescope", c.member);
        fake.set("telescope", c.member, c.value);
        const auto pose = telescope->read();
        EXPECT_FALSE(pose.ok());
        EXPECT_NE(pose.problem.find(c.says), std::string::npos) << pose.problem;
        fake.set("telescope", c.member, kept);
    }
    fake.set("telescope", "sitelatitude", 95.0);
    const auto latitude = telescope->siteLatitude();
    EXPECT_FALSE(latitude.ok());
    EXPECT_NE(latitude.problem.find("sitelatitude: 95 is outside -90..90"), std::string::npos) << latitude.problem;
    // The latitude is still 95 here, so this shows that read() does not depend on it, and also
    // that the loop restored each member.
    EXPECT_TRUE(telescope->read().ok());
}

TEST(AlpacaClientTest, RefusedThenBackAfterResume) {
    FakeAlpaca fake;
    AlpacaClient scope(addressOf(fake, "telescope"), "telescope", quick());
    // A successful call first, so that the refusal meets a client that has already talked to the
    // device, not a fresh one.
    ASSERT_TRUE(scope.getDouble("azimuth"));
    fake.refuse();
    auto r = scope.getDouble("azimuth");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.kind, ClientError::Kind::Refused) << r.error.message;
    EXPECT_NE(r.error.message.find("connection refused"), std::string::npos) << r.error.message;
    fake.resume();
    auto again = scope.getDouble("azimuth");
    EXPECT_TRUE(again) << again.error.message;
}

TEST(AlpacaClientTest, AHungDeviceTimesOutWithinTheBound) {
    FakeAlpaca fake;
    ClientOptions o = quick();
    o.requestTimeout = std::chrono::milliseconds(300);
    AlpacaClient monitor(addressOf(fake, "safetymonitor"), "safetymonitor", o);
    fake.hang(true);
    // Clock is steady_clock, so an adjustment of the system time during the wait cannot distort
    // the measured duration.
    const auto start = Clock::now();
    auto r = monitor.getBool("issafe");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.kind, ClientError::Kind::TimedOut) << r.error.message;
    EXPECT_NE(r.error.message.find("timed out after 300 ms"), std::string::npos) << r.error.message;
    // The lower bound proves that the client really waited, with 50 ms of slack under the 300. The
    // upper bound is loose, so that a busy machine does not fail the test, yet it still catches a
    // wait without a deadline.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    // The device was asked (the request reached it), it just never answered.
    EXPECT_EQ(fake.requests("safetymonitor", "issafe"), 1);
    fake.hang(false);
    auto again = monitor.getBool("issafe");
    EXPECT_TRUE(again) << again.error.message;
}

TEST(AlpacaClientTest, ConnectTimesOutWithinTheBound) {
    // A listener that never accepts, with its queue full: the system drops
    // further connection attempts, so a connect hangs as it does to a host
    // that is switched off.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one. getsockname then writes the
    // chosen port back into this struct, where the fillers and the client take it from.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // The fillers are non-blocking because some of them are meant to get stuck: a blocking connect
    // would hang the test itself. Their results are ignored, and the sockets stay open so that the
    // queue remains full during the measurement.
    for (int i = 0; i < 4; ++i) {
        const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Gives the fillers' handshakes time to settle, so that the queue is already full when the
    // client tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    ClientOptions o = quick();
    o.connectTimeout = std::chrono::milliseconds(300);
    AlpacaClient scope(DeviceAddress{"127.0.0.1", ntohs(a.sin_port), 0}, "telescope", o);
    const auto start = Clock::now();
    auto r = scope.getDouble("azimuth");
    const auto took = Clock::now() - start;
    // The sockets are closed before the assertions, since a failing ASSERT returns from the test
    // at once and would leave them open.
    for (int f : fillers) ::close(f);
    ::close(listener);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error.kind, ClientError::Kind::TimedOut) << r.error.message;
    // The word "connecting" separates this deadline from the request deadline, whose message has
    // the same form.
    EXPECT_NE(r.error.message.find("timed out after 300 ms connecting"), std::string::npos) << r.error.message;
    EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(AlpacaClientTest, AKeptConnectionTheDeviceClosedIsReopened) {
    FakeAlpaca fake;
    AlpacaClient scope(addressOf(fake, "telescope"), "telescope", quick());
    ASSERT_TRUE(scope.getDouble("azimuth"));
    // Closing the listener closes every kept connection too; once it listens
    // again the client's kept socket is dead, and the call must still work.
    fake.refuse();
    fake.resume();
    auto r = scope.getDouble("azimuth");
    EXPECT_TRUE(r) << r.error.message;
    // One request for each call: the attempt on the dead socket never counted at the device, and
    // the repeat was not sent twice.
    EXPECT_EQ(fake.requests("telescope", "azimuth"), 2);
}

TEST(AlpacaClientTest, UnknownHostIsANetworkError) {
    // The .invalid top-level domain is reserved and never resolves, so the test needs no network
    // and cannot reach a real host.
    AlpacaClient scope(DeviceAddress{"no-such-host.invalid", 11111, 0}, "telescope", quick());
    auto r = scope.getDouble("azimuth");
    ASSERT_FALSE(r);
    // A resolver may report the unknown name at once or take longer than the 500 ms deadline,
    // depending on the machine, so both kinds are accepted. The host name must appear in the
    // message either way.
    EXPECT_TRUE(r.error.kind == ClientError::Kind::Network || r.error.kind == ClientError::Kind::TimedOut)
        << r.error.message;
    EXPECT_NE(r.error.message.find("no-such-host.invalid"), std::string::npos) << r.error.message;
}

// The telescope's sideofpier as the slit geometry takes it.
TEST(DomeGeometry, PierSideFromAlpaca) {
    using rotunda::alpaca::pierSideFromAlpaca;
    using rotunda::dome::PierSide;
    EXPECT_EQ(pierSideFromAlpaca(0), PierSide::East);
    EXPECT_EQ(pierSideFromAlpaca(1), PierSide::West);
    // -1 is the value Alpaca itself defines for an unknown side; the others are outside its
    // definition and must not be taken for East or West.
    for (int other : {-1, 2, 7, -100}) {
        EXPECT_EQ(pierSideFromAlpaca(other), PierSide::Unknown) << other;
    }
}

}  // namespace
