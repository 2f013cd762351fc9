// The members of the served dome as a client sees them: the real domectl
// serve with its embedded simulator, spoken to over HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/serve_process.h"
#include "support/transaction_cases.h"

namespace servetest {
namespace {

// Gives each test its own serve child and a client on that child's port. SetUp does not link the
// dome, so a test that needs it calls connect() first, and settle() before it relies on values at
// rest. The exit code is checked in TearDown, so a child that ends badly fails a test whose own
// checks passed.
class ServeMembers : public ::testing::Test {
protected:
    // If the start fails, the assertion leaves SetUp, and gtest skips the test body but still runs
    // TearDown, which then works on the client built for port 0.
    void SetUp() override {
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        http = serve.client();
    }
    // The client is closed before the child is stopped, so the shutdown is not tried with this
    // test's own client still in use.
    void TearDown() override {
        http.close();
        const ServeProcess::Exit e = serve.stop();
        EXPECT_EQ(e.code, 0) << e.err;
    }

    // An ASSERT here returns from this helper only: the calling test is marked failed but runs on.
    // The HTTP status comes first because the error number is part of the body of a 200 reply.
    // ClientID=1 is the identity the command table uses again to end the link.
    void connect() {
        const Reply r = http.put("connected", "Connected=true&ClientID=1&ClientTransactionID=1");
        ASSERT_EQ(r.status, 200) << r.text();
        ASSERT_EQ(r.errorNumber(), 0) << r.errorMessage();
    }
    // Waits until neither the dome nor the shutter moves.
    void settle() {
        // Needs a linked dome: without one, slewing answers kNotConnected and there is no reading
        // at rest to wait for. The text printed on failure comes from a new read, so it can differ
        // from the last one polled.
        ASSERT_TRUE(eventually([&] { return http.get("slewing").value() == Json(false); }))
            << http.get("slewing").text();
    }

    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real one is
    // known after start(). Declared before http, so the client is destroyed first.
    ServeProcess serve{fastSim(), {"--listen", "127.0.0.1:0", "--no-discovery"}};
    Client http{0};  // pointed at the child's port in SetUp
};

// The link and the wait come first because the fixed values for slewing and shutterstatus hold
// only for a linked dome at rest.
TEST_F(ServeMembers, EveryReadableMemberAnswersFromTheLinkedDome) {
    connect();
    settle();
    struct Case {
        const char* member;
        Json expected;     // null: any value of `type`
        // Checked apart from the value because Json compares numbers across its number types: 1
        // equals 1.0.
        Json::value_t type;
    };
    using T = Json::value_t;
    // The parser gives number_unsigned to a whole number without a sign and number_float to one
    // with a fraction or exponent. An azimuth of zero must therefore arrive as 0.0; a bare 0 would
    // fail the type check.
    const Case cases[] = {
        {"connected", true, T::boolean},
        {"connecting", false, T::boolean},
        {"name", "Rotunda II", T::string},
        {"description", nullptr, T::string},
        {"driverinfo", nullptr, T::string},
        {"driverversion", "1.45", T::string},
        {"interfaceversion", 3, T::number_unsigned},
        {"supportedactions", Json::array(), T::array},
        {"athome", nullptr, T::boolean},
        {"atpark", nullptr, T::boolean},
        {"azimuth", nullptr, T::number_float},
        {"canfindhome", true, T::boolean},
        {"canpark", true, T::boolean},
        {"cansetaltitude", false, T::boolean},
        {"cansetazimuth", true, T::boolean},
        {"cansetpark", true, T::boolean},
        {"cansetshutter", true, T::boolean},
        {"canslave", false, T::boolean},
        {"cansyncazimuth", true, T::boolean},
        {"shutterstatus", 1, T::number_unsigned},  // the simulated shutter starts closed
        {"slaved", false, T::boolean},
        {"slewing", false, T::boolean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const Reply r = http.get(c.member);
        ASSERT_EQ(r.status, 200) << r.text();
        EXPECT_EQ(r.errorNumber(), 0) << r.errorMessage();
        EXPECT_EQ(r.errorMessage(), "");
        EXPECT_EQ(r.value().type(), c.type) << r.body;
        if (!c.expected.is_null()) {
            EXPECT_EQ(r.value(), c.expected) << r.body;
        }
        // For description, whose expected value is null, this is the only check on the content;
        // without it an empty string would pass.
        if (c.type == T::string) {
            EXPECT_FALSE(r.value().get<std::string>().empty());
        }
    }
    // The driver's own texts come through, the firmware read at link time.
    EXPECT_NE(http.get("driverinfo").value().get<std::string>().find("firmware"), std::string::npos);

    const Reply state = http.get("devicestate");
    ASSERT_EQ(state.errorNumber(), 0) << state.text();
    std::set<std::string> names;
    // at() throws when an item has no "Name", which fails the test. Collecting into a set makes
    // the order of the items irrelevant, and a name sent twice would not show.
    for (const Json& item : state.value()) names.insert(item.at("Name").get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"AtHome", "AtPark", "Azimuth", "ShutterStatus", "Slewing", "TimeStamp"}));
}

// One dome runs through the whole table, so each row starts where the row before it left off:
// closeshutter needs the shutter opened above it, and the slew to 200 shows athome going from true
// to false.
TEST_F(ServeMembers, EveryCommandSucceedsAndReachesTheDome) {
    connect();
    struct Case {
        const char* member;
        const char* form;
        // What the dome reports once it has settled, checked when given.
        const char* readBack;
        Json expected;
    };
    // The order matters. setpark follows the slew to 200, park then reads atpark true, and the
    // slew to 30 must clear it. The link rows come last, since the commands above them need a
    // linked dome.
    const Case cases[] = {
        {"slewtoazimuth", "Azimuth=120.5", "azimuth", 120.5},
        {"synctoazimuth", "Azimuth=100", "azimuth", 100.0},
        {"openshutter", "", "shutterstatus", 0},
        {"closeshutter", "", "shutterstatus", 1},
        {"findhome", "", "athome", true},
        {"slewtoazimuth", "Azimuth=200", "athome", false},
        {"setpark", "", nullptr, nullptr},
        {"park", "", "atpark", true},
        {"slewtoazimuth", "Azimuth=30", "atpark", false},
        {"abortslew", "", "slewing", false},
        {"slaved", "Slaved=false", "slaved", false},
        {"disconnect", "", "connected", false},
        {"connect", "", "connected", true},
        {"connected", "Connected=false", "connected", false},
    };
    // The "&" is added only when the row has a form of its own: "Azimuth=100" becomes
    // "Azimuth=100&ClientID=1", while an empty form becomes just "ClientID=1".
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.form);
        // As the client that connected: its disconnect ends the link.
        const Reply r = http.put(c.member, std::string(c.form) + (c.form[0] ? "&" : "") + "ClientID=1");
        ASSERT_EQ(r.status, 200) << r.text();
        EXPECT_EQ(r.errorNumber(), 0) << r.errorMessage();
        EXPECT_FALSE(r.json.contains("Value")) << r.body;
        // connect/disconnect finish in the background.
        ASSERT_TRUE(eventually([&] { return http.get("connecting").value() == Json(false); }));
        // After the disconnect rows there is no link and slewing would answer kNotConnected, so
        // the wait is skipped and only the readBack member is read.
        if (http.get("connected").value() == Json(true)) settle();
        if (!c.readBack) continue;
        const Reply back = http.get(c.readBack);
        ASSERT_EQ(back.errorNumber(), 0) << back.text();
        // The type served picks the comparison: azimuth comes as a float and may be off by 1.0,
        // the rest must match exactly. The difference does not wrap at 360, so the azimuths in the
        // table should stay clear of north.
        if (back.value().is_number_float()) {
            EXPECT_NEAR(back.value().get<double>(), c.expected.get<double>(), 1.0) << back.body;
        } else {
            EXPECT_EQ(back.value(), c.expected) << back.body;
        }
    }
}

TEST_F(ServeMembers, RefusedRequestsCarryTheirErrorNumberOrHttpStatus) {
    struct Case {
        bool linked;  // the dome linked first
        const char* method;
        const char* member;
        const char* parameters;  // query (GET) or form (PUT)
        int status;
        int errorNumber;  // meaningful with status 200
    };
    // Unlinked rows must come before linked ones, because the loop links once and does not undo
    // it. In the range rows 360 is already out, and nan and inf count as numbers, so they get
    // kInvalidValue in a 200 reply, whereas "abc" is no number and gets 400. The zeros in the 400
    // rows are not compared.
    const Case cases[] = {
        // Not connected: commands and the state read from the dome.
        {false, "PUT", "slewtoazimuth", "Azimuth=10", 200, kNotConnected},
        {false, "PUT", "synctoazimuth", "Azimuth=10", 200, kNotConnected},
        {false, "PUT", "openshutter", "", 200, kNotConnected},
        {false, "PUT", "closeshutter", "", 200, kNotConnected},
        {false, "PUT", "findhome", "", 200, kNotConnected},
        {false, "PUT", "park", "", 200, kNotConnected},
        {false, "PUT", "setpark", "", 200, kNotConnected},
        {false, "PUT", "abortslew", "", 200, kNotConnected},
        {false, "GET", "azimuth", "", 200, kNotConnected},
        {false, "GET", "slewing", "", 200, kNotConnected},
        {false, "GET", "shutterstatus", "", 200, kNotConnected},
        {false, "GET", "devicestate", "", 200, kNotConnected},
        // Out of range, refused before anything is sent.
        {true, "PUT", "slewtoazimuth", "Azimuth=360", 200, kInvalidValue},
        {true, "PUT", "slewtoazimuth", "Azimuth=-0.5", 200, kInvalidValue},
        {true, "PUT", "slewtoazimuth", "Azimuth=1e9", 200, kInvalidValue},
        {true, "PUT", "slewtoazimuth", "Azimuth=nan", 200, kInvalidValue},
        {true, "PUT", "synctoazimuth", "Azimuth=360", 200, kInvalidValue},
        {true, "PUT", "synctoazimuth", "Azimuth=inf", 200, kInvalidValue},
        // Not implemented by this dome.
        {true, "GET", "altitude", "", 200, kNotImplemented},
        {true, "PUT", "slewtoaltitude", "Altitude=30", 200, kNotImplemented},
        {true, "PUT", "slaved", "Slaved=true", 200, kNotImplemented},
        {true, "PUT", "commandblind", "Command=x&Raw=true", 200, kNotImplemented},
        // Malformed or missing parameters.
        {true, "PUT", "slewtoazimuth", "Azimuth=abc", 400, 0},
        {true, "PUT", "slewtoazimuth", "", 400, 0},
        {true, "PUT", "slewtoazimuth", "azimuth=10", 400, 0},  // PUT names are exact
        {true, "PUT", "connected", "Connected=maybe", 400, 0},
        {true, "PUT", "synctoazimuth", "Azimuth=10&Azimuth=20", 400, 0},
        // Wrong method, unknown member or device.
        {true, "GET", "abortslew", "", 400, 0},
        {true, "GET", "slewtoazimuth", "Azimuth=10", 400, 0},
        {true, "PUT", "azimuth", "", 400, 0},
        {true, "PUT", "shutterstatus", "", 400, 0},
        {true, "GET", "nosuchmember", "", 400, 0},
    };
    bool linked = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.member + " " + c.parameters);
        // Links at the first row that asks for it; the rows before it ran against a server that
        // had never been connected.
        if (c.linked && !linked) {
            connect();
            linked = true;
        }
        const Reply r = std::string(c.method) == "GET" ? http.get(c.member, c.parameters)
                                                       : http.put(c.member, c.parameters);
        ASSERT_EQ(r.status, c.status) << r.text();
        if (c.status == 200) {
            EXPECT_EQ(r.errorNumber(), c.errorNumber) << r.body;
            EXPECT_FALSE(r.errorMessage().empty());
        } else {
            EXPECT_TRUE(r.json.is_null()) << "a refused request is not an Alpaca transaction: " << r.body;
        }
    }
    // Nothing above moved the dome.
    EXPECT_EQ(http.get("slewing").value(), Json(false));
    // A slew to 10 that had slipped through would leave the reading near 10, far outside the 1.0
    // allowed around the starting azimuth.
    EXPECT_NEAR(http.get("azimuth").value().get<double>(), 0.0, 1.0);
    // An unknown device number or type under the API is answered with 400, unlike the setup pages,
    // which answer 403 for a device that does not exist.
    EXPECT_EQ(Client(serve.port).getPath("/api/v1/dome/1/azimuth").status, 400);
    EXPECT_EQ(Client(serve.port).getPath("/api/v1/telescope/0/azimuth").status, 400);
}

// The setup pages as the management API has them: the settings page names
// who serves, and a device the server does not have has no page.
TEST_F(ServeMembers, TheSetupPageNamesTheServerAndOtherDevicesHaveNone) {
    const Reply page = http.getPath("/setup");
    ASSERT_EQ(page.status, 200) << page.text();
    EXPECT_NE(page.body.find("Rotunda dome server: Rotunda, version 1.45"), std::string::npos) << page.body;
    const Reply device = http.getPath("/setup/v1/dome/0/setup");
    EXPECT_EQ(device.status, 200);
    EXPECT_EQ(device.body, page.body);
    for (const char* other : {"/setup/v1/dome/5/setup", "/setup/v1/switch/0/setup"}) {
        SCOPED_TRACE(other);
        const Reply r = http.getPath(other);
        EXPECT_EQ(r.status, 403) << r.text();
    }
}

TEST_F(ServeMembers, TransactionIdsAreEchoedAndCountedAndKeysCasedExactly) {
    connect();
    // The sets are compared whole, so a missing key, an extra one or one in another case fails. A
    // PUT reply differs only in having no "Value".
    const std::set<std::string> getKeys{"Value", "ClientTransactionID", "ServerTransactionID", "ErrorNumber",
                                        "ErrorMessage"};
    const std::set<std::string> putKeys{"ClientTransactionID", "ServerTransactionID", "ErrorNumber", "ErrorMessage"};
    long long lastServer = 0;
    for (const auto& c : rotunda::test::kTransactionCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const bool get = std::string(c.method) == "GET";
        const Reply r = get ? http.get(c.member, c.parameters) : http.put(c.member, c.parameters);
        ASSERT_EQ(r.status, c.status) << r.text();
        if (c.status != 200) {
            // rfind with position 0 tests for a prefix, so a charset after the media type is
            // accepted.
            EXPECT_EQ(r.contentType.rfind("text/plain", 0), 0u) << r.contentType;
            EXPECT_NE(r.body.find("is not an unsigned 32-bit number"), std::string::npos) << r.body;
            continue;
        }
        EXPECT_EQ(r.contentType.rfind("application/json", 0), 0u) << r.contentType;
        ASSERT_TRUE(r.json.is_object()) << r.body;
        std::set<std::string> keys;
        for (const auto& [k, v] : r.json.items()) keys.insert(k);
        EXPECT_EQ(keys, get ? getKeys : putKeys) << r.body;
        EXPECT_EQ(r.json["ClientTransactionID"], Json(c.echoed)) << r.body;
        const long long server = r.json["ServerTransactionID"].get<long long>();
        // Only growth is required, not steps of one: connect() has already used an ID, and a
        // refused request shows none to compare.
        EXPECT_GT(server, lastServer) << "server transaction IDs count up";
        lastServer = server;
    }
    // Many clients at once still get distinct server transaction IDs.
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized, so each thread writes its own element
    // without a lock.
    std::vector<long long> ids(40);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // i is captured by value because the loop changes it while threads run. A reply without an
        // ID yields 0, which the comparison with lastServer below rejects.
        threads.emplace_back([&, i] { ids[i] = Client(serve.port).get("azimuth").json.value("ServerTransactionID", 0LL); });
    }
    for (std::thread& t : threads) t.join();
    const std::set<long long> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
    // The set is sorted, so its first element is the smallest ID; if that one is above lastServer,
    // all forty are.
    EXPECT_GT(*distinct.begin(), lastServer);
}

// The capabilities follow the stored options, read from the settings file
// as it is now.
TEST(ServeOptions, CapabilitiesFollowTheStoredSettings) {
    // In the error fields 0 means the command is accepted. A capability that reads false goes with
    // kNotImplemented from its command, as with setAzimuth and slewError for the roll-off roof.
    struct Case {
        const char* name;
        const char* settings;
        bool findHome, setAzimuth, sync, setShutter;
        int openShutterError, findHomeError, slewError;
    };
    const Case cases[] = {
        {"dome with shutter", "[RotundaII]\nShutterCtrl = 1\nRollOffRoof = 0\n", true, true, true, true, 0, 0, 0},
        {"roll-off roof", "[RotundaII]\nShutterCtrl = 1\nRollOffRoof = 1\n", false, false, false, true, 0,
         kNotImplemented, kNotImplemented},
        {"no shutter control", "[RotundaII]\nShutterCtrl = 0\n", true, true, true, false, kNotImplemented, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeProcess serve(fastSim(), {"--listen", "127.0.0.1:0", "--no-discovery"}, c.settings);
        ASSERT_TRUE(serve.start()) << serve.stderrText();
        Client http = serve.client();
        // The capabilities are read before connecting: they come from the settings and need no
        // link.
        EXPECT_EQ(http.get("canfindhome").value(), Json(c.findHome));
        EXPECT_EQ(http.get("cansetazimuth").value(), Json(c.setAzimuth));
        EXPECT_EQ(http.get("cansyncazimuth").value(), Json(c.sync));
        EXPECT_EQ(http.get("cansetshutter").value(), Json(c.setShutter));
        ASSERT_EQ(http.put("connected", "Connected=true").errorNumber(), 0);
        EXPECT_EQ(http.put("openshutter").errorNumber(), c.openShutterError);
        // Each movement ends before the next command is sent. The last slew is not waited for:
        // only its acceptance counts, and serve must exit with 0 even if the dome is still
        // turning.
        ASSERT_TRUE(eventually([&] { return http.get("slewing").value() == Json(false); }));
        EXPECT_EQ(http.put("findhome").errorNumber(), c.findHomeError);
        ASSERT_TRUE(eventually([&] { return http.get("slewing").value() == Json(false); }));
        EXPECT_EQ(http.put("slewtoazimuth", "Azimuth=20").errorNumber(), c.slewError);
        http.close();
        EXPECT_EQ(serve.stop().code, 0);
    }
}

TEST(ServeOptions, AnEditOfTheSettingsFileIsSeenByTheNextCapabilityRead) {
    ServeProcess serve(fastSim(), {"--listen", "127.0.0.1:0", "--no-discovery"}, "[RotundaII]\nShutterCtrl = 1\n");
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    EXPECT_EQ(http.get("cansetshutter").value(), Json(true));
    // As a hand edit or another program would: the whole file replaced.
    const std::string text = readFile(serve.settings);
    const std::string edited = serve.settings + ".new";
    // Replaces the [RotundaII] section and keeps everything from [Server] on. That section must be
    // in the file, since substr throws when find returns npos.
    writeFile(edited, "[RotundaII]\nShutterCtrl = 0\n" + text.substr(text.find("\n[Server]")));
    // The new file lies beside the old one, so the rename stays within one filesystem and replaces
    // it in a single step; a reader gets the old text or the new, not a mixture.
    std::filesystem::rename(edited, serve.settings);
    EXPECT_EQ(http.get("cansetshutter").value(), Json(false));
    http.close();
    EXPECT_EQ(serve.stop().code, 0);
}

// A driver failure carries the host's result code, 0x500 + code, with the
// port and the system's reason; serve's log has the same in one line.
TEST(ServeFailures, ALinkThatCannotOpenItsPortReportsTheHostCode) {
    TempDir elsewhere;
    // Only a name inside a new directory; nothing creates the file, so opening it fails with the
    // system's "No such file or directory".
    const std::string missing = elsewhere.file("no-such-tty");
    // A stored port that went away (--port refuses such a name up front).
    ServeProcess serve({}, {"--listen", "127.0.0.1:0", "--no-discovery"}, "[RotundaII]\nPortName = " + missing + "\n");
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    Client http = serve.client();
    const Reply r = http.put("connected", "Connected=true");
    ASSERT_EQ(r.status, 200) << r.text();
    // 0x500 is 1280, and 1280 + 200 = 1480 = 0x5C8, the number searched for in the log below.
    EXPECT_EQ(r.errorNumber(), 0x500 + 200) << r.body;
    EXPECT_NE(r.errorMessage().find("driver error 200"), std::string::npos) << r.errorMessage();
    const std::string reason = missing + ": cannot open: No such file or directory";
    EXPECT_NE(r.errorMessage().find(reason), std::string::npos) << r.errorMessage();
    EXPECT_EQ(http.get("connected").value(), Json(false));
    // One line per failed call: the time, the member, the error number and
    // the same reason.
    const std::string err = serve.stderrText();
    std::size_t lines = 0;
    // Each search resumes one character past the last hit, so the same hit is not counted twice.
    for (std::size_t at = err.find("connected=true: ErrorNumber 0x5C8"); at != std::string::npos;
         at = err.find("connected=true: ErrorNumber 0x5C8", at + 1)) {
        ++lines;
        // The line begins just after the newline before the hit, or at 0 when the hit is in the
        // first line.
        const std::size_t start = err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1;
        const std::string line = err.substr(start, err.find('\n', at) - start);
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(^serve: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"))) << line;
        EXPECT_NE(line.find(reason), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << err;
    EXPECT_NE(readFile(serve.settings).find("PortName = " + missing), std::string::npos);
    http.close();
    EXPECT_EQ(serve.stop().code, 0);

    // --port with a name that is no port: refused before serving, and the
    // stored port stays.
    ServeProcess typo({"--port", missing + "x"}, {"--listen", "127.0.0.1:0", "--no-discovery"},
                      "[RotundaII]\nPortName = " + missing + "\n");
    EXPECT_FALSE(typo.start());
    EXPECT_NE(typo.stderrText().find("No such file or directory; the stored port was kept"), std::string::npos)
        << typo.stderrText();
    // The newline in the search matters: the refused name is the stored one plus "x", so without
    // it a file holding the refused name would match too.
    EXPECT_NE(readFile(typo.settings).find("PortName = " + missing + "\n"), std::string::npos);
}

}  // namespace
}  // namespace servetest
