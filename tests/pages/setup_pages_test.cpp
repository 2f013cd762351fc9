// The setup pages over real HTTP on 127.0.0.1, with the real plug-in, its
// real settings dialog and the simulated controller on a pty: the page's
// view of the driver's values, actions reaching the driver, OK storing and
// Cancel not, the dome's members refusing while the dialog holds the
// driver, one session at a time, a silent page cancelled, a calibration and
// an old firmware's debounce refusal, and requests refused before they
// reach the dialog.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "alpaca/alpaca_server.h"
#include "dome/dome_service.h"
#include "host/host_runtime.h"
#include "pages/serve_context.h"
#include "pages/setup_pages.h"
#include "sim/simulator.h"
#include "support/temp_folder.h"

using namespace rotunda;
using Json = nlohmann::json;

namespace {

// Only fixes the folder's name, so that the fixture can hold it as a plain member.
class TempDir : public rotunda::test::TempFolder {
public:
    TempDir() : rotunda::test::TempFolder("setup") {}
};

using rotunda::test::readFile;

// What request() brings back. Status 0 means that no reply came at all; json is a discarded value
// when the body is not JSON, as with the HTML page.
struct Reply {
    int status = 0;
    std::string body;
    Json json;
    // The map compares names exactly, so a header must be asked for in the spelling the server
    // sends. A missing one gives "".
    std::string header(const std::string& name) const { return headers.count(name) ? headers.at(name) : ""; }
    std::map<std::string, std::string> headers;
};

// What a test may vary before the driver is loaded. settings holds lines for the [RotundaII]
// section; start() writes the section's name and PortName above them, because the port is known
// only once the simulator runs.
struct Scenario {
    unsigned firmware = 5;
    std::string settings = "NbTicksPerRev = 1000\nHomeAzimuth = 15.5\nParkAzimuth = 200\nDebounceTime = 50\n";
    bool link = true;
};

class SetupServer : public ::testing::Test {
protected:
    // Each part needs the one before it: the simulator gives the port for the settings file, the
    // runtime loads the plug-in with that file, the service works on the runtime's dome, and the
    // server on the service. The pages are installed before the server starts, and the dome is
    // linked last.
    void start(const Scenario& s = {}) {
        sim::Options so;
        so.firmware = s.firmware;
        so.pacing = false;
        // Quick simulated mechanics: a full turn takes half a second, which keeps homing and
        // calibration short.
        so.degreesPerSecond = 720.0;
        so.shutterSeconds = 0.2;
        simulator = std::make_unique<sim::Simulator>(so);
        std::string error;
        ASSERT_TRUE(simulator->start(&error)) << error;

        settingsPath = dir.file("settings.ini");
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the runtime is created.
        std::ofstream(settingsPath) << "[RotundaII]\nPortName = " << simulator->slavePath() << "\n" << s.settings;
        host::RuntimeOptions ro;
        ro.pluginPath = ROTUNDA_PLUGIN_FILE;
        ro.settingsPath = settingsPath;
        // Posted actions are applied at the dialog's timer events, so a short period keeps the
        // waiting short.
        ro.timerPeriod = std::chrono::milliseconds(20);
        runtime = host::HostRuntime::create(ro, error);
        ASSERT_TRUE(runtime) << error;
        runtime->dialogs()->messages = [](const std::string&, const std::string&) {};
        context.runtime = runtime.get();
        context.settings = &runtime->settings();

        // The service and the pages must share this one gate. Through it the dome's members learn
        // that the dialog holds the driver; with two gates they would not refuse.
        context.gate = std::make_shared<host::DriverGate>();
        dome::ServiceHooks hooks;
        // Counts the calls, so a test can tell that a refused setpark did not get as far as the
        // hook.
        hooks.setParkAzimuth = [this](double) {
            ++setParkCalls;
            return 0;
        };
        dome::ServiceConfig dc;
        dc.pollPeriod = std::chrono::milliseconds(0);  // no poller: nothing else talks to the driver
        dc.gate = context.gate;
        device = std::make_unique<dome::DomeService>(runtime->handles().dome, hooks, dc);
        context.device = device.get();

        alpaca::ServerConfig sc;
        sc.port = 0;
        sc.discovery = false;
        server = std::make_unique<alpaca::AlpacaServer>(*device, sc);
        context.http = &server->http();
        pages::PagesConfig pc;
        // The pages take their time from here. Raising skewMs lets the timeout pass without
        // waiting for it; it is atomic because requests are served on other threads than the
        // test's.
        pc.now = [this] { return pages::Clock::now() + std::chrono::milliseconds(skewMs.load()); };
        pages = pages::SetupPages::install(context, server->http(), pc);
        ASSERT_TRUE(server->start(&error)) << error;
        if (s.link) {
            const auto up = device->setConnected(true);
            ASSERT_TRUE(up.ok()) << up.message;
        }
    }

    // Goes from the top of the chain to the bottom: a dialog that is still running ends with the
    // pages and needs the driver for that, and the driver needs the simulator's port. Every
    // pointer is null afterwards, so a second call does no harm; one test calls it by itself and
    // gtest calls it again.
    void TearDown() override {
        if (server) server->stop();
        context.stopping = true;
        pages.reset();
        server.reset();  // its routes hold the pages, which end a running dialog
        device.reset();
        runtime.reset();
        simulator.reset();
    }

    // Makes a new client for each call, so no connection state passes from one request to the
    // next. A GET sends headers only; body and type are ignored.
    Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& type = "application/json", httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", server->port());
        client.set_read_timeout(10, 0);  // a refusal that hangs fails here
        httplib::Result r = method == "GET"   ? client.Get(path, headers)
                            : method == "PUT" ? client.Put(path, headers, body, type.c_str())
                                              : client.Post(path, headers, body, type.c_str());
        Reply out;
        if (!r) return out;
        out.status = r->status;
        out.body = r->body;
        // If a header is repeated, the last value stays.
        for (const auto& [k, v] : r->headers) out.headers[k] = v;
        out.json = Json::parse(r->body, nullptr, false);
        return out;
    }

    // Opens without takeover. On a refusal the check fails and the token is "", which keeps the
    // requests that follow from throwing here.
    std::string open() {
        const Reply r = request("POST", "/setup/api/open", "{}");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json.is_object() ? r.json.value("token", "") : "";
    }
    Json state(const std::string& token) { return request("GET", "/setup/api/state?token=" + token).json; }
    // Status 200 means that the actions were accepted for the dialog, not that they were carried
    // out. A test gives an action a seq and waits with applied() to learn that.
    Reply act(const std::string& token, const Json& actions) {
        return request("POST", "/setup/api/action", Json{{"token", token}, {"actions", actions}}.dump());
    }
    // Polls the dialog's state until `done` holds or a generous deadline
    // passes; returns the last state seen.
    Json waitFor(const std::string& token, const std::function<bool(const Json&)>& done, int seconds = 30) {
        // done is called only with a JSON object. When the time is up the failure is recorded and
        // the last state returned, so the test's own checks still run and show what was there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        Json s;
        while (std::chrono::steady_clock::now() < deadline) {
            s = state(token);
            if (s.is_object() && done(s)) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "gave up waiting; last state: " << s.dump();
        return s;
    }
    Json waitOpen(const std::string& token) {
        // "open" alone is too early: the driver adjusts its controls at timer events, so the first
        // one must have run before values and enabled states mean anything.
        return waitFor(token, [](const Json& s) { return s["state"] == "open" && s["timerEvents"] >= 1; });
    }
    Json waitEnded(const std::string& token) {
        // An ended dialog still answers to its token, which is how the page learns the outcome.
        // That lasts until another dialog is opened.
        return waitFor(token, [](const Json& s) { return s["state"] == "ended"; });
    }
    // A control that is not there gives null, which equals no expected value and cannot be read as
    // a number, so a wrong name fails the test.
    static Json control(const Json& s, const std::string& name) {
        for (const Json& c : s["controls"]) {
            if (c["name"] == name) return c;
        }
        return Json();
    }
    // True once the action with this seq, or a later one, has been dealt with. One that was
    // refused counts too.
    static bool applied(const Json& s, std::uint64_t seq) { return s["appliedSeq"].get<std::uint64_t>() >= seq; }

    // Declared first and so destroyed last, after everything that uses the settings file in it.
    TempDir dir;
    std::string settingsPath;
    std::unique_ptr<sim::Simulator> simulator;
    std::unique_ptr<host::HostRuntime> runtime;
    pages::ServeContext context;
    std::unique_ptr<dome::DomeService> device;
    std::unique_ptr<alpaca::AlpacaServer> server;
    std::shared_ptr<pages::SetupPages> pages;
    std::atomic<long long> skewMs{0};
    std::atomic<int> setParkCalls{0};
};

TEST_F(SetupServer, ThePageAndItsFilesAreServedWithTheirTypesAndAStrictPolicy) {
    // Without a link: serving the page and its files does not depend on a connected controller.
    start({.link = false});
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    // The third path is the address at which Alpaca clients look for a device's setup page; it
    // gives the same page.
    const Case cases[] = {
        {"/setup", "text/html", "/setup/assets/setup.js"},
        {"/setup/", "text/html", "/setup/assets/setup.css"},
        {"/setup/v1/dome/0/setup", "text/html", "<form id=\"dialog\""},
        {"/setup/assets/setup.js", "text/javascript", "/setup/api/"},
        {"/setup/assets/setup.css", "text/css", "fieldset"},
    };
    for (const Case& c : cases) {
        const Reply r = request("GET", c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        // Compares the beginning only, so a charset may follow the type.
        EXPECT_EQ(r.header("Content-Type").rfind(c.type, 0), 0u) << c.path << ": " << r.header("Content-Type");
        EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path;
        EXPECT_NE(r.header("Content-Security-Policy").find("default-src 'self'"), std::string::npos) << c.path;
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.path;
    }
    // The page builds its controls from text nodes only.
    EXPECT_EQ(request("GET", "/setup/assets/setup.js").body.find("innerHTML"), std::string::npos);
}

TEST_F(SetupServer, TheDialogShowsTheDriversValuesAndStates) {
    start();
    const std::string token = open();
    const Json s = waitOpen(token);
    EXPECT_EQ(s["linked"], true);
    // The numbers are those of the default Scenario, so they have gone from the file through the
    // driver into its dialog and from there to the page.
    EXPECT_DOUBLE_EQ(control(s, "ticksPerRev")["value"].get<double>(), 1000.0);
    EXPECT_DOUBLE_EQ(control(s, "homePosition")["value"].get<double>(), 15.5);
    EXPECT_DOUBLE_EQ(control(s, "parkPosition")["value"].get<double>(), 200.0);
    EXPECT_EQ(control(s, "comboBox")["index"], 3);  // 50 ms
    EXPECT_EQ(control(s, "hasShutterCtrl")["checked"], true);
    EXPECT_EQ(control(s, "groupBoxShutter")["enabled"], true);
    // The controls that need the controller; the next test expects the same three disabled without
    // a link.
    for (const char* linkedOnly : {"pushButton", "comboBox", "pushButton_2"})
        EXPECT_EQ(control(s, linkedOnly)["enabled"], true) << linkedOnly;
}

TEST_F(SetupServer, UnlinkedTheControllerButtonsAreDisabled) {
    start({.link = false});
    const std::string token = open();
    const Json s = waitOpen(token);
    EXPECT_EQ(s["linked"], false);
    for (const char* linkedOnly : {"pushButton", "comboBox", "pushButton_2"})
        EXPECT_EQ(control(s, linkedOnly)["enabled"], false) << linkedOnly;
    // A click on a disabled button reaches nothing and says why.
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButton"}, {"seq", 1}}})).status, 200);
    // A refused click still moves appliedSeq on, so waiting for its number ends. The post itself
    // got 200, because whether the button is enabled is known only when the dialog takes the
    // action.
    const Json after = waitFor(token, [](const Json& x) { return applied(x, 1); });
    ASSERT_EQ(after["refused"].size(), 1u);
    // reason is a sentence for the user, with the button's caption; detail, checked next, carries
    // the technical wording.
    EXPECT_EQ(after["refused"][0]["reason"], "\"Calibrate\" cannot be pressed now: it is greyed out in the dialog");
    EXPECT_NE(after["refused"][0]["detail"].get<std::string>().find("disabled"), std::string::npos);
}

TEST_F(SetupServer, WhileOpenTheDomesMembersRefuseAndAfterwardsWorkAgain) {
    start();
    const std::string token = open();
    waitOpen(token);
    struct Member {
        const char* method;
        const char* name;
        const char* form;
    };
    // The members that would move the dome, change its position or settings, or drop the link.
    // connected is among them, because a disconnect would take the driver away from under the
    // dialog.
    const Member members[] = {
        {"PUT", "slewtoazimuth", "Azimuth=10"}, {"PUT", "findhome", ""},       {"PUT", "park", ""},
        {"PUT", "openshutter", ""},             {"PUT", "synctoazimuth", "Azimuth=20"},
        {"PUT", "connected", "Connected=false"}, {"PUT", "setpark", ""},
    };
    for (const Member& m : members) {
        const Reply r = request(m.method, std::string("/api/v1/dome/0/") + m.name, m.form,
                                "application/x-www-form-urlencoded");
        // Alpaca reports a device's refusal inside a reply with status 200, so the error is looked
        // for in the JSON.
        ASSERT_EQ(r.status, 200) << m.name << ": " << r.body;
        EXPECT_EQ(r.json["ErrorNumber"], alpaca::error::InvalidOperation) << m.name;
        EXPECT_NE(r.json["ErrorMessage"].get<std::string>().find("dialog"), std::string::npos) << m.name;
    }
    EXPECT_EQ(setParkCalls, 0);
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}})).status, 200);
    // The driver is given back when the dialog has ended, not when the click is posted, so the
    // next command has to wait for that.
    waitEnded(token);
    const Reply r = request("PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=10", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.json["ErrorNumber"], 0) << r.body;
}

// The emergency stop gets through an open settings page: the dialog is
// left with Cancel, the page is told why, and the command runs at once.
TEST_F(SetupServer, AnEmergencyStopCancelsTheOpenDialogAndRuns) {
    // Both members need a fresh driver and dialog, so each round builds the whole chain with
    // start() and takes it down at its end.
    for (const char* member : {"abortslew", "closeshutter"}) {
        SCOPED_TRACE(member);
        start();
        const std::string before = readFile(settingsPath);
        const std::string token = open();
        waitOpen(token);
        // Changes a value first. Without an edit, a dialog that stored on being cancelled might
        // leave the same file and go unnoticed.
        ASSERT_EQ(act(token, Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 99}, {"seq", 1}}}))
                      .status,
                  200);
        waitFor(token, [](const Json& s) { return applied(s, 1); });
        // Times the command alone. It has to end the dialog and run within 2 s, well under the 10
        // s that request() would wait, and without any help from the page.
        const auto asked = std::chrono::steady_clock::now();
        const Reply r = request("PUT", std::string("/api/v1/dome/0/") + member, "", "application/x-www-form-urlencoded");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_EQ(r.json["ErrorNumber"], 0) << r.body;
        EXPECT_LT(took, 2.0);
        const Json s = waitEnded(token);
        EXPECT_EQ(s["outcome"]["reason"], "emergency-stop");
        EXPECT_EQ(s["outcome"]["stored"], false);
        // The page is told which command ended its dialog.
        EXPECT_NE(s["outcome"]["message"].get<std::string>().find(member), std::string::npos) << s["outcome"].dump();
        EXPECT_EQ(readFile(settingsPath), before) << "the cancelled dialog stored something";
        EXPECT_FALSE(context.dialogOpen.load());
        TearDown();
        // TearDown() set this flag and the context is used again in the next round, so it has to
        // be cleared here.
        context.stopping = false;
    }
}

// A page that opens the dialog right after its OK or Cancel was posted
// (before the next timer event applied it) gets a fresh dialog, not 409.
TEST_F(SetupServer, ReopeningRightAfterOkOrCancelOpensAFreshDialog) {
    start();
    // Cancel comes both before and after OK, so each way of ending is followed by another dialog
    // in the same process.
    for (const char* button : {"pushButtonCancel", "pushButtonOK", "pushButtonCancel"}) {
        SCOPED_TRACE(button);
        Reply r = request("POST", "/setup/api/open", "{}");
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string token = r.json["token"];
        const int session = r.json["session"];
        waitOpen(token);
        ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", button}}})).status, 200);
        // Sent without waiting for the end: the click may still be pending when this request
        // arrives.
        r = request("POST", "/setup/api/open", "{}");
        ASSERT_EQ(r.status, 200) << r.body;
        // The next number and no takeover, so this is a new dialog and not the old one handed on.
        EXPECT_EQ(r.json["session"], session + 1);
        EXPECT_EQ(r.json["takenOver"], false);
        const std::string next = r.json["token"];
        EXPECT_EQ(waitOpen(next)["state"], "open");
        // Ends the second dialog too; otherwise the open at the top of the next round would be
        // answered with 409.
        ASSERT_EQ(request("POST", "/setup/api/close", Json{{"token", next}}.dump()).status, 200);
        waitEnded(next);
    }
}

TEST_F(SetupServer, OkStoresTheEditedValues) {
    start();
    const std::string token = open();
    waitOpen(token);
    // One request with four actions. They are applied in order, so waiting for seq 4 covers them
    // all.
    const Json actions = Json::array({
        {{"op", "value"}, {"control", "homePosition"}, {"value", 33.25}, {"seq", 1}},
        {{"op", "value"}, {"control", "parkPosition"}, {"value", 120.5}, {"seq", 2}},
        {{"op", "check"}, {"control", "radioButtonShutterAnyAz"}, {"checked", true}, {"seq", 3}},
        {{"op", "check"}, {"control", "openUpperShutterOnly"}, {"checked", true}, {"seq", 4}},
    });
    ASSERT_EQ(act(token, actions).status, 200);
    const Json edited = waitFor(token, [](const Json& s) { return applied(s, 4); });
    EXPECT_DOUBLE_EQ(control(edited, "parkPosition")["value"].get<double>(), 120.5);
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButtonOK"}}})).status, 200);
    const Json s = waitEnded(token);
    EXPECT_EQ(s["outcome"]["reason"], "ok");
    EXPECT_EQ(s["outcome"]["stored"], true);
    // Reads the file again, so the checks see what was written and not what the dialog held. The
    // file has text: 33.25 stays "33.25", and a checked box is "1".
    const host::IniDocument doc = runtime->settings().load();
    EXPECT_EQ(doc.get("RotundaII", "HomeAzimuth").value_or(""), "33.25");
    EXPECT_EQ(doc.get("RotundaII", "ParkAzimuth").value_or(""), "120.5");
    EXPECT_EQ(doc.get("RotundaII", "ShutterOperAnyAz").value_or(""), "1");
    EXPECT_EQ(doc.get("RotundaII", "ShutterOpenUpperOnly").value_or(""), "1");
    EXPECT_FALSE(context.dialogOpen.load());
}

// The dialog's writes reach the file in one commit when it ends; a commit
// that fails (here: the file was replaced meanwhile by one the store must
// not write over) is said on the page, never reported as stored.
TEST_F(SetupServer, AnOkWhoseSettingsCannotBeWrittenSaysSo) {
    start();
    const std::string token = open();
    waitOpen(token);
    ASSERT_EQ(act(token, Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 44}, {"seq", 1}}}))
                  .status,
              200);
    waitFor(token, [](const Json& s) { return applied(s, 1); });
    // The NUL byte makes this a file that the store will not write over.
    const std::string binary = std::string("[RotundaII]\nHomeAzimuth = 1\n") + std::string(1, '\0') + "\n";
    {
        std::ofstream(settingsPath + ".other", std::ios::binary) << binary;
    }
    // The file is swapped only after the dialog has opened with the good one. Writing a sibling
    // and renaming it replaces it in one step, so the store cannot meet half a file.
    std::filesystem::rename(settingsPath + ".other", settingsPath);
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButtonOK"}}})).status, 200);
    const Json s = waitEnded(token);
    // reason says how the user left the dialog and stored what came of it, so "ok" with false is a
    // valid pair.
    EXPECT_EQ(s["outcome"]["reason"], "ok");
    EXPECT_EQ(s["outcome"]["stored"], false);
    EXPECT_NE(s["outcome"]["message"].get<std::string>().find("storing the settings failed"), std::string::npos)
        << s["outcome"].dump();
    EXPECT_EQ(readFile(settingsPath), binary);
}

TEST_F(SetupServer, CancelStoresNothing) {
    start();
    const std::string before = readFile(settingsPath);
    const std::string token = open();
    waitOpen(token);
    // Two edits, a number and a box, so that Cancel has something of either kind to throw away.
    ASSERT_EQ(act(token, Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 99}, {"seq", 1}},
                                      {{"op", "check"}, {"control", "hasShutterCtrl"}, {"checked", false}, {"seq", 2}}}))
                  .status,
              200);
    // The driver follows the box at the next timer event.
    const Json followed =
        waitFor(token, [](const Json& s) { return applied(s, 2) && control(s, "groupBoxShutter")["enabled"] == false; });
    // Disabled together with the group box it belongs to.
    EXPECT_EQ(control(followed, "isRoolOffRoof")["enabled"], false);
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}})).status, 200);
    const Json s = waitEnded(token);
    EXPECT_EQ(s["outcome"]["reason"], "cancel");
    EXPECT_EQ(s["outcome"]["stored"], false);
    EXPECT_EQ(readFile(settingsPath), before);
}

TEST_F(SetupServer, ASecondPageIsToldTheDialogIsOpenAndMayTakeItOver) {
    start();
    const std::string first = open();
    waitOpen(first);
    Reply r = request("POST", "/setup/api/open", "{}");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json["busy"], true);
    EXPECT_EQ(r.json["error"], "The settings dialog is open in another page.");

    // The page's user has to ask for this: without takeover the same request has just been
    // refused.
    r = request("POST", "/setup/api/open", R"({"takeover": true})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string second = r.json["token"];
    // The dialog goes on but gets a new token, and with it the former page loses its hold.
    EXPECT_NE(second, first);
    EXPECT_EQ(r.json["takenOver"], true);
    // The same dialog, now the second page's.
    r = request("GET", "/setup/api/state?token=" + first);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json["takenOver"], true);
    // An OK from the former page must not store what the second page is editing.
    EXPECT_EQ(act(first, Json::array({{{"op", "click"}, {"control", "pushButtonOK"}}})).status, 409);
    EXPECT_EQ(state(second)["state"], "open");

    // The page closing cancels its dialog; a new one may then be opened.
    r = request("POST", "/setup/api/close", Json{{"token", second}}.dump());
    EXPECT_EQ(r.status, 200);
    const Json s = waitEnded(second);
    EXPECT_EQ(s["outcome"]["reason"], "page-closed");
    const std::string third = open();
    EXPECT_FALSE(third.empty());
    // The third dialog has replaced the ended one. Its token had not been taken over, so the
    // answer is 404 and not the 409 of a former page.
    EXPECT_EQ(request("GET", "/setup/api/state?token=" + second).status, 404);
}

// Pages that take the dialog over from one another without end: the
// tokens of the latest takeovers are still told that the dialog was taken
// over, older ones that it is not open any more; the kept ones are
// bounded, so memory and lookups stay flat.
TEST_F(SetupServer, TakeoversWithoutEndKeepABoundedNumberOfFormerTokens) {
    start();
    const std::string first = open();
    waitOpen(first);
    constexpr int kTakeovers = 3000;
    std::vector<std::string> latest;  // the tokens of the last takeovers
    std::string token = first;
    for (int i = 0; i < kTakeovers; ++i) {
        // Calls the pages directly, which spares 3000 HTTP connections; the answers are the ones
        // the route would send.
        const pages::PageReply r = pages->open(R"({"takeover": true})");
        ASSERT_EQ(r.status, 200) << r.body;
        // Keeps the tokens displaced by the last kFormerTokens + 1 takeovers. If the bound were
        // 16, i would run from 2983 to 2999: 17 tokens, the first of them just too old to be
        // remembered.
        if (i >= kTakeovers - static_cast<int>(pages::SetupPages::kFormerTokens) - 1) latest.push_back(token);
        token = Json::parse(r.body)["token"];
    }
    EXPECT_EQ(state(token)["state"], "open");
    // The last kFormerTokens pages were taken over; the one before them,
    // and the first, are told the dialog is gone.
    ASSERT_EQ(latest.size(), pages::SetupPages::kFormerTokens + 1);
    // Begins at 1, because latest[0] is the token beyond the bound and is checked below with the
    // first.
    for (std::size_t i = 1; i < latest.size(); ++i) {
        SCOPED_TRACE(i);
        const Reply r = request("GET", "/setup/api/state?token=" + latest[i]);
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(r.json["takenOver"], true);
    }
    // The oldest token and the one that has only just dropped out get the same answer, so nothing
    // is left of either.
    for (const std::string& old : {latest.front(), first}) {
        const Reply r = request("GET", "/setup/api/state?token=" + old);
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.json["gone"], true);
    }
}

TEST_F(SetupServer, APageThatClosedIsFollowedByAFreshDialogNotABusyOne) {
    start();
    Reply r = request("POST", "/setup/api/open", "{}");
    ASSERT_EQ(r.status, 200);
    const std::string token = r.json["token"];
    const int first = r.json["session"];
    waitOpen(token);
    // A reload: the old page says it is closing, the new one opens at once.
    ASSERT_EQ(request("POST", "/setup/api/close", Json{{"token", token}}.dump()).status, 200);
    // Opened without waiting for the old dialog to end, as happens on a reload; the request must
    // neither meet the closing dialog as busy nor take it over.
    r = request("POST", "/setup/api/open", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["session"], first + 1);
    EXPECT_EQ(r.json["takenOver"], false);
    EXPECT_EQ(waitOpen(r.json["token"])["state"], "open");
}

TEST_F(SetupServer, APageSilentForTheContactTimeoutHasItsDialogCancelled) {
    start();
    const std::string before = readFile(settingsPath);
    const std::string token = open();
    waitOpen(token);
    ASSERT_EQ(act(token, Json::array({{{"op", "value"}, {"control", "homePosition"}, {"value", 77}}})).status, 200);
    skewMs = 10001;  // the page's last contact is now past the timeout
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Watches the flag instead of asking for the state, because the page has to stay silent for
    // the timeout to count.
    while (context.dialogOpen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asking late is no error: the page that comes back finds its dialog ended and learns why.
    const Json s = state(token);
    EXPECT_EQ(s["state"], "ended");
    EXPECT_EQ(s["outcome"]["reason"], "no-contact");
    EXPECT_EQ(readFile(settingsPath), before);
}

TEST_F(SetupServer, RequestsThatMustNotReachTheDialogAreRefused) {
    start();
    const std::string token = open();
    waitOpen(token);
    const std::string self = "127.0.0.1:" + std::to_string(server->port());
    struct Case {
        const char* what;
        std::string method, path, body, type;
        httplib::Headers headers;
        int status;
        const char* because;
    };
    // A valid request for the open dialog. Where a case sends it and is refused, the reason can
    // only be the content type, the Origin or the Host.
    const std::string good = Json{{"token", token}, {"actions", {{{"op", "click"}, {"control", "pushButton_2"}}}}}.dump();
    auto withActions = [&](const Json& actions) { return Json{{"token", token}, {"actions", actions}}.dump(); };
    // because is a text the reply must contain, so a case cannot pass with the right status for
    // the wrong reason. Park position 400 is refused at once, since the limits are known without
    // the dialog, unlike a greyed-out button. The number 1e999 is put together as text, because no
    // double can hold it and dump() could not write it.
    const Case cases[] = {
        {"form post", "POST", "/setup/api/action", good, "application/x-www-form-urlencoded", {}, 403, "JSON"},
        {"text post", "POST", "/setup/api/open", "{}", "text/plain", {}, 403, "JSON"},
        {"another site's page", "POST", "/setup/api/action", good, "application/json",
         {{"Origin", "http://evil.example"}}, 403, "another site"},
        {"a rebound name", "POST", "/setup/api/action", good, "application/json",
         {{"Host", "evil.example:" + std::to_string(server->port())}}, 403, "loopback name"},
        {"a rebound name reading the page", "GET", "/setup", "", "", {{"Host", "evil.example"}}, 403, "loopback name"},
        {"not JSON", "POST", "/setup/api/action", "{token", "application/json", {}, 400, "not a JSON object"},
        {"JSON but no object", "POST", "/setup/api/open", "[1]", "application/json", {}, 400, "not a JSON object"},
        {"takeover not a boolean", "POST", "/setup/api/open", R"({"takeover":"yes"})", "application/json", {}, 400,
         "true or false"},
        {"no actions", "POST", "/setup/api/action", Json{{"token", token}}.dump(), "application/json", {}, 400,
         "actions"},
        {"unknown control", "POST", "/setup/api/action",
         withActions({{{"op", "click"}, {"control", "pushButton_9"}}}), "application/json", {}, 400, "no control"},
        {"value out of range", "POST", "/setup/api/action",
         withActions({{{"op", "value"}, {"control", "parkPosition"}, {"value", 400}}}), "application/json", {}, 400,
         R"("error":"\"Park position\" takes -1.00 to 359.99 degrees; -1.00 means \"Not set\"")"},
        {"the control of a refused action, for scripts", "POST", "/setup/api/action",
         withActions({{{"op", "value"}, {"control", "parkPosition"}, {"value", 400}}}), "application/json", {}, 400,
         R"("action":1,"control":"parkPosition")"},
        {"a huge number", "POST", "/setup/api/action",
         "{\"token\":\"" + token + "\",\"actions\":[{\"op\":\"value\",\"control\":\"homePosition\",\"value\":1e999}]}",
         "application/json", {}, 400, ""},
        {"unknown token", "POST", "/setup/api/action",
         Json{{"token", "0123"}, {"actions", {{{"op", "click"}, {"control", "pushButton_2"}}}}}.dump(),
         "application/json", {}, 404, "not open"},
        {"state without a token", "GET", "/setup/api/state", "", "", {}, 404, "not open"},
    };
    for (const Case& c : cases) {
        const Reply r = request(c.method, c.path, c.body, c.type, c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.because), std::string::npos) << c.what << ": " << r.body;
    }
    // Nothing of that reached the dialog; the page's own origin is welcome.
    EXPECT_TRUE(state(token)["refused"].empty());
    EXPECT_EQ(state(token)["appliedSeq"], 0);
    // The counterpart to the refusals: a post with the page's own Origin goes through to the same
    // dialog, so that dialog was still there to be reached.
    const Reply ok = request("POST", "/setup/api/action",
                             withActions({{{"op", "value"}, {"control", "homePosition"}, {"value", 1}, {"seq", 9}}}),
                             "application/json", {{"Origin", "http://" + self}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(state(token)["state"], "open");
}

TEST_F(SetupServer, ACalibrationShowsItsProgressAndEndsWithTheMeasuredCount) {
    // Starts from a count that differs from the simulator's, so the number shown at the end must
    // have been measured.
    start({.settings = "NbTicksPerRev = 360\n"});
    const std::string token = open();
    waitOpen(token);
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButton"}, {"seq", 1}}})).status, 200);
    const Json running = waitFor(token, [](const Json& s) { return applied(s, 1); });
    // The simulated dome is fast and may have finished before this state was fetched, so either is
    // right.
    EXPECT_TRUE(running["calibration"]["running"] == true || running["calibration"]["finished"] == true);
    // Twice the usual limit, because a calibration homes the dome twice.
    const Json done = waitFor(token, [](const Json& s) { return s["calibration"]["finished"] == true; }, 60);
    EXPECT_EQ(done["calibration"]["failed"], false);
    const int trueCount = static_cast<int>(simulator->options().encoderTicks);
    EXPECT_EQ(done["calibration"]["ticks"], trueCount);
    // The driver puts the measured count into its control. The file still has the old one until
    // OK.
    EXPECT_DOUBLE_EQ(control(done, "ticksPerRev")["value"].get<double>(), trueCount);
    EXPECT_EQ(control(done, "pushButtonOK")["enabled"], true);
    EXPECT_TRUE(done["messages"].empty()) << done["messages"].dump();
    // The steps, as the driver's own frames on the port told them.
    const Json& progress = done["calibration"]["progress"];
    // Compares the whole list, so a step that is missing, repeated or out of order fails.
    EXPECT_EQ(progress["steps"], Json::array({"starting", "first-homing", "moving", "second-homing", "finishing"}))
        << progress.dump();
    EXPECT_EQ(progress["measuredTicks"], trueCount);
    EXPECT_EQ(progress["missedFrames"], 0);
    // Kept only through OK: Cancel leaves the stored count.
    ASSERT_EQ(act(token, Json::array({{{"op", "click"}, {"control", "pushButtonCancel"}}})).status, 200);
    waitEnded(token);
    // The 360 from the start is still there, although the dialog showed the measured count when it
    // was cancelled.
    EXPECT_EQ(runtime->settings().load().get("RotundaII", "NbTicksPerRev").value_or(""), "360");
}

TEST_F(SetupServer, ADebounceChangeOnAnOldFirmwareShowsTheFirmwareMessage) {
    // An older firmware than the default Scenario has; the settings are the same.
    start({.firmware = 3});
    const std::string token = open();
    waitOpen(token);
    // Chooses another debounce time and then presses the button, in one request, so that the press
    // finds the new choice.
    ASSERT_EQ(act(token, Json::array({{{"op", "index"}, {"control", "comboBox"}, {"index", 5}},
                                      {{"op", "click"}, {"control", "pushButton_2"}, {"seq", 2}}}))
                  .status,
              200);
    // Waits for the message itself and not for seq 2, because the message is what the test is
    // about.
    const Json s = waitFor(token, [](const Json& x) { return !x["messages"].empty(); });
    ASSERT_EQ(s["messages"].size(), 1u);
    EXPECT_EQ(s["messages"][0]["title"], "Rotunda II debounce time change");
    EXPECT_EQ(s["messages"][0]["text"], "This is not supported by this version of the firmware");
    // The file began with 50. The refused choice, 70, must not have taken its place.
    EXPECT_FALSE(runtime->settings().load().get("RotundaII", "DebounceTime").value_or("") == "70");
}

}  // namespace
