// The live page's server side: the snapshot as JSON (what cannot be read is
// its reason and since when, never a number), the history's samples, the
// hash that allows the page's inline script, and, over real HTTP with an
// observatory on the scripted dome, the commands, the event stream and
// the client watchdog, which the page's commands feed and its reads do not.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dome/observatory.h"
#include "host/ini_settings_store.h"
#include "http/server.h"
#include "pages/live_page.h"
#include "pages/serve_context.h"
#include "pages/setup_assets.h"
#include "support/http_wire.h"
#include "support/scripted_dome.h"
#include "support/temp_folder.h"

namespace {

using namespace rotunda;
using nlohmann::json;
using pages::LiveHistory;
using pages::LiveSample;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed origin, so the tests can compare with literal times: at(0) is 2027-01-15T08:00:00Z and
// at(-3) is 07:59:57.
dome::WallTime at(int secondsFromStart) {
    return dome::WallTime(std::chrono::seconds(1'800'000'000 + secondsFromStart));
}

// Tries the condition every 5 ms on the calling thread, and at least once. The deadline is looked
// at only between tries, so a condition that itself takes long, such as an HTTP request, can run
// past it.
template <typename F>
bool within10s(F condition) {
    const auto deadline = Clock::now() + seconds(10);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// ---- the snapshot as JSON -----------------------------------------------------------

TEST(LiveJson, AValueThatCannotBeReadIsItsReasonAndSinceWhenNeverANumber) {
    dome::ObservatorySnapshot s;
    s.seq = 7;
    s.time = at(0);
    s.connected = true;
    s.shutterControl = true;
    // These three readings share one type and can be set in a loop; the azimuth and the shutter
    // have value types of their own and follow one by one.
    for (auto* k : {&s.slewing, &s.atHome, &s.atPark}) {
        k->kind = dome::Failure::StateUnknown;
        k->error = "no good status poll for 2.4 s";
        k->since = at(-3);
    }
    s.azimuth.kind = dome::Failure::StateUnknown;
    s.azimuth.error = "no good status poll for 2.4 s";
    s.azimuth.since = at(-3);
    s.shutter.kind = dome::Failure::StateUnknown;
    s.shutter.error = "no good status poll for 2.4 s";
    s.shutter.since = at(-3);
    s.telescopeConfigured = true;
    s.telescope.kind = dome::Failure::StateUnknown;
    s.telescope.error = "telescope 0 at 10.0.0.5:11111: no answer";
    // Another time than the dome's readings have, so the test sees that each reading brings its
    // own since: 07:59:50 here, 07:59:57 there.
    s.telescope.since = at(-10);
    const json j = pages::snapshotJson(s, {});
    EXPECT_EQ(j["seq"], 7);
    EXPECT_EQ(j["time"], "2027-01-15T08:00:00.000Z");
    for (const char* member : {"azimuth", "slewing", "atHome", "atPark", "shutter"}) {
        SCOPED_TRACE(member);
        // A value that was read is a plain number, boolean or string in this place. The object is
        // how the page tells one that was not.
        EXPECT_TRUE(j["dome"][member].is_object()) << j["dome"][member];
        EXPECT_EQ(j["dome"][member]["error"], "no good status poll for 2.4 s");
        EXPECT_EQ(j["dome"][member]["since"], "2027-01-15T07:59:57.000Z");
    }
    EXPECT_EQ(j["telescope"]["error"], "telescope 0 at 10.0.0.5:11111: no answer");
    EXPECT_EQ(j["telescope"]["since"], "2027-01-15T07:59:50.000Z");
}

TEST(LiveJson, TheShutterTheTelescopeAndFollowingAsThePageReadsThem) {
    dome::ObservatorySnapshot s;
    s.time = at(0);
    s.connected = true;
    s.azimuth.value = 123.45;
    s.slewing.value = true;
    s.atHome.value = false;
    s.atPark.value = false;
    s.motion = {"goto 200.00", 200.0};
    s.shutterControl = true;
    // A reading that succeeded and says Error, unlike one that could not be made: it becomes the
    // string "unknown", not an object with a reason.
    s.shutter.value = dome::ShutterState::Error;
    s.followTarget = 201.3;  // not following: no target is shown
    s.tolerance = 2.0;
    json j = pages::snapshotJson(s, {});
    EXPECT_EQ(j["dome"]["azimuth"], 123.45);
    EXPECT_EQ(j["dome"]["motion"], "goto 200.00");
    EXPECT_EQ(j["dome"]["target"], 200.0);
    EXPECT_EQ(j["dome"]["shutter"], "unknown") << "between its end positions: the controller cannot tell";
    EXPECT_TRUE(j["telescope"].is_null()) << "no telescope configured";
    // Compares the whole object, so a member added to follow fails here until the test names it.
    EXPECT_EQ(j["follow"], json({{"on", false}, {"target", nullptr}, {"tolerance", 2.0}, {"ended", nullptr}}));
    EXPECT_TRUE(j["safety"].is_null());
    EXPECT_TRUE(j["dialog"].is_null());

    // The second half goes on with the same snapshot, so what is not set again, such as the
    // azimuth and followTarget, keeps its value. Without shutter control the reading is emptied
    // too, and the JSON says "none" rather than giving a reason.
    s.shutterControl = false;
    s.shutter = {};
    s.following = true;
    s.telescopeConfigured = true;
    s.telescope.value = dome::TelescopeSeen{200.1, 45.0};
    s.safety = dome::SafetySeen{"unsafe", at(-60), "the safety monitor says unsafe", "closing the shutter"};
    s.dialog = dome::DialogHeld{"the setup page", at(-5)};
    j = pages::snapshotJson(s, {});
    EXPECT_EQ(j["dome"]["shutter"], "none");
    EXPECT_EQ(j["telescope"], json({{"azimuth", 200.1}, {"altitude", 45.0}}));
    EXPECT_EQ(j["follow"]["target"], 201.3);
    EXPECT_EQ(j["safety"]["state"], "unsafe");
    EXPECT_EQ(j["safety"]["since"], "2027-01-15T07:59:00.000Z");
    EXPECT_EQ(j["dialog"]["holder"], "the setup page");
}

TEST(LiveJson, ARecordNamesItsClientAndWhatItCameTo) {
    dome::EventRecord r;
    r.seq = 12;
    // The 123 ms must survive into the text: "08:00:00.123Z".
    r.time = at(0) + milliseconds(123);
    r.level = dome::EventLevel::Warning;
    r.kind = dome::EventKind::Command;
    r.text = "the live page: goto 400.00";
    r.client = dome::EventClient{"192.168.1.21", "3"};
    r.member = "slewtoazimuth";
    r.outcome = "error ErrorNumber 0x401 (1025): azimuth 400 is outside the range";
    r.duration = milliseconds(2);
    EXPECT_EQ(pages::recordJson(r), json({{"seq", 12},
                                          {"time", "2027-01-15T08:00:00.123Z"},
                                          {"level", "warning"},
                                          {"kind", "command"},
                                          {"text", "the live page: goto 400.00"},
                                          {"client", "192.168.1.21 (ClientID 3)"},
                                          {"member", "slewtoazimuth"},
                                          {"outcome", "error ErrorNumber 0x401 (1025): azimuth 400 is outside the range"},
                                          {"durationMs", 2}}));
    // A record that came from no client has none of the optional members set. They must still be
    // present, as null: c is const, and nlohmann's operator[] may not be used on a const object
    // for a key it lacks.
    dome::EventRecord change;
    change.time = at(0);
    change.text = "the shutter is open";
    const json c = pages::recordJson(change);
    for (const char* none : {"client", "member", "outcome", "durationMs"}) EXPECT_TRUE(c[none].is_null()) << none;
}

// ---- the history ------------------------------------------------------------------------

LiveSample sample(int t, std::string shutter = "closed", std::optional<double> target = std::nullopt) {
    LiveSample s;
    s.t = at(t);
    // The azimuth differs in every sample and is not kept below 360. That a sample one second on
    // is still turned down shows that a moving azimuth alone is no change of state.
    s.azimuth = 100.0 + t;
    s.target = target;
    s.shutter = std::move(shutter);
    s.safety = "safe";
    return s;
}

TEST(LiveHistory, OneSampleEveryFewSecondsAndOneAtEveryChangeOfAState) {
    // One sample per 5 s, kept for 720 minutes, 20000 at most.
    LiveHistory h(seconds(5), std::chrono::minutes(720), 20000);
    // The rows depend on their order, because each offer is judged against the last sample taken.
    // The "open" at 7 comes when the last one taken is also at 7, so it is refused although the
    // shutter changed. Taken are 0, 5, 6, 7 and 9, the five counted below.
    const struct {
        int t;
        const char* shutter;
        std::optional<double> target;
        bool taken;
    } offers[] = {
        {0, "closed", {}, true},         // the first
        {1, "closed", {}, false},        // too soon, nothing changed
        {4, "closed", {}, false},
        {5, "closed", {}, true},         // five seconds on
        {6, "opening", {}, true},        // the shutter changed
        {7, "opening", 120.0, true},     // a target appeared
        {8, "opening", 120.0, false},
        {7, "open", 120.0, false},       // not after the last sample's time
        {9, "open", 120.0, true},
    };
    for (const auto& o : offers) EXPECT_EQ(h.offer(sample(o.t, o.shutter, o.target)), o.taken) << "at " << o.t;
    EXPECT_EQ(h.sampleCount(), 5u);
}

TEST(LiveHistory, KeepsTwelveHoursAndAnswersTheMinutesAskedFor) {
    LiveHistory h(seconds(5), std::chrono::minutes(720), 20000);
    // One sample a minute for 13 hours, 781 offers. With the newest at 46800 s the limit of 12
    // hours lies at 3600 s, and both ends count: 43200 / 60 + 1 = 721 are left.
    for (int t = 0; t <= 13 * 3600; t += 60) h.offer(sample(t));
    // The oldest hour went.
    const json all = h.since(720, at(13 * 3600));
    // Fatal, because front() of an empty array is undefined.
    ASSERT_FALSE(all["samples"].empty());
    EXPECT_EQ(all["samples"].front()["t"], pages::isoTime(at(3600)));
    EXPECT_EQ(all["samples"].size(), 721u);
    // Again both ends count, so 60 minutes hold 61 samples.
    const json hour = h.since(60, at(13 * 3600));
    EXPECT_EQ(hour["samples"].size(), 61u);
    EXPECT_EQ(hour["from"], pages::isoTime(at(12 * 3600)));
    EXPECT_EQ(hour["to"], pages::isoTime(at(13 * 3600)));
    const json s = hour["samples"].back();
    EXPECT_EQ(s, json({{"t", pages::isoTime(at(13 * 3600))},
                       {"azimuth", 100.0 + 13 * 3600},
                       {"target", nullptr},
                       {"telescope", nullptr},
                       {"shutter", "closed"},
                       {"safety", "safe"}}));
    // And never more samples than its bound, the newest kept.
    LiveHistory small(seconds(5), std::chrono::minutes(720), 10);
    // Offers 20 samples, at 0 to 95 s; the bound of 10 leaves those from 50 to 95.
    for (int t = 0; t < 100; t += 5) small.offer(sample(t));
    EXPECT_EQ(small.sampleCount(), 10u);
    EXPECT_EQ(small.since(720, at(100))["samples"].front()["t"], pages::isoTime(at(50)));
}

// ---- the inline script's hash ------------------------------------------------------------

TEST(LiveHash, TheScriptSourceIsTheBase64OfItsSha256) {
    // The expected sources carry the prefix and the quotes, as they must stand in a policy. The 56
    // characters take two blocks although they are fewer than 64, because SHA-256 adds at least 9
    // bytes of padding: 56 + 9 = 65. The 1000 letters run through 16 blocks.
    const struct {
        std::string script;
        const char* source;
    } cases[] = {
        {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
        {"abc", "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='"},
        // Two blocks.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "'sha256-JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE='"},
        {std::string(1000, 'a'), "'sha256-Qe3s5C1j6Nm/UVqbppMuHCDLyfWl0TRkWttdsblzfqM='"},
    };
    for (const auto& c : cases) EXPECT_EQ(pages::scriptHashSource(c.script), c.source) << c.script.size();
}

// ---- over HTTP --------------------------------------------------------------------------

// An observatory on the scripted dome with the live page on a real server.
class LiveServer : public ::testing::Test {
protected:
    // Builds the chain from the bottom up: the settings file before the store that reads it, the
    // scripted dome before the observatory, the observatory before the context that points into
    // it, and the page's routes before the server listens. It returns once the azimuth has been
    // read, so a test does not begin with a dome of unknown state.
    void start(const std::string& settingsText = "") {
        test::writeFile(folder.file("settings.ini"), settingsText);
        store = std::make_unique<host::IniSettingsStore>(folder.file("settings.ini"));
        dome.setLinked(true);
        dome.setAzimuth(30.0);
        dome.rotationPolls = 3;
        dome.shutterPolls = 2;
        dome::DriverSide side;
        // Plain pointers: the dome and the store still belong to the fixture. Both are declared
        // before the observatory and so are destroyed after it.
        side.driver.dome = &dome;
        side.settings = store.get();
        dome::ObservatoryOptions o;
        // Short periods, so a change of the scripted dome shows in the snapshot within some tens
        // of milliseconds.
        o.pollPeriod = milliseconds(20);
        o.watchPeriod = milliseconds(10);
        std::string why;
        observatory = dome::Observatory::create(std::move(side), std::move(o), why);
        ASSERT_TRUE(observatory) << why;
        context.device = &observatory->service();
        context.observatory = observatory.get();
        context.settings = store.get();
        context.gate = observatory->gate();
        page = pages::LivePage::install(context, server);
        ASSERT_TRUE(server.listen("127.0.0.1", 0, &why)) << why;
        observatory->start();
        ASSERT_TRUE(within10s([&] { return observatory->watch().snapshot().azimuth.ok(); }));
    }
    // Stops the server first, so that requests no longer come in while the page and the
    // observatory go. The observatory is then stopped in two steps, the second with its own
    // deadlines; it is null if start() did not get that far.
    void TearDown() override {
        server.stop();
        page.reset();
        if (observatory) {
            observatory->beginStop("the test ends");
            observatory->finishStop(Clock::now() + seconds(2), Clock::now() + seconds(3));
        }
    }

    // extra holds whole header lines, each ending in CRLF, because the blank line that ends the
    // header follows it directly. If no reply can be read, the result is a default WireReply.
    httpwire::WireReply get(const std::string& path, const std::string& extra = "") {
        httpwire::WireClient c(server.port());
        c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
        return c.read().value_or(httpwire::WireReply{});
    }
    // The Host names the port, since an Origin in extra is judged against the server's own.
    // Content-Length is counted from the body, so broken JSON still arrives as a complete request.
    httpwire::WireReply post(const std::string& body, const std::string& extra = "") {
        httpwire::WireClient c(server.port());
        c.send("POST /live/api/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
               "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
        return c.read(10000).value_or(httpwire::WireReply{});
    }
    // Parses without exceptions: a body that is not JSON gives a discarded value.
    json state() { return json::parse(get("/live/api/state").body, nullptr, false); }

    test::TempFolder folder{"live"};
    std::unique_ptr<host::IniSettingsStore> store;
    servertest::ScriptedDome dome;
    std::unique_ptr<dome::Observatory> observatory;
    pages::ServeContext context;
    http::Server server;
    std::shared_ptr<pages::LivePage> page;
};

TEST_F(LiveServer, ThePageAndItsStateComeWithTheirPolicyAndTheStateIsWhatTheServiceRead) {
    start("[RotundaII]\nParkAzimuth = 200\nHomeAzimuth = 15.5\n[Slaving]\nSlitWidth = 24\n");
    const auto pageReply = get("/");
    ASSERT_EQ(pageReply.status, 200);
    EXPECT_NE(pageReply.header("content-type").find("text/html"), std::string::npos);
    // The hash is worked out from the page as it is built in, so the script may change without a
    // change here. What is tested is that the policy in the header allows exactly the text between
    // the tags.
    const std::string html = pages::findWebAsset("live.html")->body;
    // 8 is the length of "<script>", so open is the first character of the script itself.
    const std::size_t open = html.find("<script>") + 8;
    const std::string inlineScript = html.substr(open, html.find("</script>", open) - open);
    EXPECT_NE(pageReply.header("content-security-policy").find("script-src 'self' " +
                                                                pages::scriptHashSource(inlineScript)),
              std::string::npos)
        << pageReply.header("content-security-policy");
    for (const char* asset : {"/live/assets/live.js", "/live/assets/live.css", "/live"})
        EXPECT_EQ(get(asset).status, 200) << asset;

    // Turns the scripted dome behind the service's back. The value can reach the page only through
    // a poll.
    dome.setAzimuth(42.5);
    ASSERT_TRUE(within10s([&] { return state()["dome"]["azimuth"] == 42.5; }));
    const json s = state();
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["dome"]["shutter"], "closed");
    // The geometry comes from the settings written by start(), not from the dome.
    EXPECT_EQ(s["geometry"]["parkAzimuth"], 200.0);
    EXPECT_EQ(s["geometry"]["homeAzimuth"], 15.5);
    EXPECT_EQ(s["geometry"]["slitWidth"], 24.0);
    EXPECT_EQ(s["geometry"]["canPark"], true);
}

// The page gets null and a text that names the key and the value found, so it can say what is
// wrong instead of drawing a slit of a width nobody set.
TEST_F(LiveServer, AnUnreadableSlitWidthIsSaidNotReplacedByItsDefault) {
    start("[Slaving]\nSlitWidth = wide\n");
    const json g = state()["geometry"];
    EXPECT_TRUE(g["slitWidth"].is_null());
    EXPECT_EQ(g["slitWidthProblem"], "Slaving.SlitWidth = wide: not a number");
}

TEST_F(LiveServer, ACommandGoesThroughTheServiceAndIsRecordedWithItsClientAndOutcome) {
    start();
    // Records after this number belong to the commands below; the ones written during start() stay
    // out.
    const std::uint64_t before = observatory->events().lastSeq();
    const auto r = post(R"({"action":"goto","azimuth":120})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"text", "the dome turns to 120.00"}}));
    EXPECT_EQ(dome.lastGotoAzimuth(), 120.0);
    ASSERT_TRUE(within10s([&] { return state()["dome"]["azimuth"] == 120.0; }));
    const auto records = observatory->events().after(before);
    // Changes of the dome are recorded too and may stand between, so the command is looked for by
    // its kind, not by its position.
    const auto command = std::find_if(records.begin(), records.end(),
                                      [](const dome::EventRecord& e) { return e.kind == dome::EventKind::Command; });
    ASSERT_NE(command, records.end());
    EXPECT_EQ(command->text, "the live page: goto 120.00");
    EXPECT_EQ(command->member, "slewtoazimuth");
    EXPECT_EQ(command->outcome, "ok");
    ASSERT_TRUE(command->client);
    EXPECT_EQ(command->client->address, "127.0.0.1");
    EXPECT_TRUE(command->duration);

    // Refused by the service: said in its words, and recorded as such.
    const auto refused = post(R"({"action":"goto","azimuth":400})");
    // The request was a well-formed command, so the status is 200 and the refusal is in the body.
    // 400 and 403 are for requests that never become a command.
    ASSERT_EQ(refused.status, 200);
    const json j = json::parse(refused.body);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], "azimuth 400 is outside the range 0 <= azimuth < 360");
    const auto last = observatory->events().newest(dome::EventLevel::Warning, {dome::EventKind::Command});
    ASSERT_TRUE(last);
    // Tests the beginning only: rfind with position 0 finds nothing but a match at the start.
    EXPECT_EQ(last->outcome.rfind("error invalid value: azimuth 400", 0), 0u) << last->outcome;
    // The refused command also has to appear as the dome's last error in the state.
    ASSERT_TRUE(within10s([&] { return state()["dome"]["lastError"].is_object(); }));
}

TEST_F(LiveServer, ABodyThatIsNoCommandIsRefusedBeforeTheDomeHearsOfIt) {
    start();
    // The rows with 400 have a body that is no complete command: the wrong JSON type, an action
    // that is missing or unknown, or an argument missing or of the wrong type. The last two have a
    // good body and are refused for their Origin alone.
    const struct {
        const char* body;
        const char* extra;
        int status;
    } cases[] = {
        {"not json", "", 400},
        {"[1,2]", "", 400},
        {R"({"azimuth":120})", "", 400},
        {R"({"action":"fly"})", "", 400},
        {R"({"action":"goto"})", "", 400},
        {R"({"action":"goto","azimuth":"120"})", "", 400},
        {R"({"action":"sync","azimuth":null})", "", 400},
        {R"({"action":"follow"})", "", 400},
        {R"({"action":"follow","on":"yes"})", "", 400},
        {R"({"action":"goto","azimuth":120})", "Origin: http://evil.example\r\n", 403},
        {R"({"action":"goto","azimuth":120})", "Origin: null\r\n", 403},
    };
    // Counted before and after, so that a goto sent in spite of its refusal would show.
    const int gotos = dome.calls("dapiGotoAzEl");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto r = post(c.body, c.extra);
        EXPECT_EQ(r.status, c.status) << r.body;
        // A body that is not JSON parses to a discarded value, for which contains() is false, so
        // it fails the check without throwing.
        EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << r.body;
    }
    EXPECT_EQ(dome.calls("dapiGotoAzEl"), gotos);
    // A page of another site named in the Host header gets nothing.
    httpwire::WireClient c(server.port());
    c.send("GET /live/api/state HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(c.read()->status, 403);
}

// A client of the event stream over a plain socket.
class Events {
public:
    // Only sends the request. The reply, header included, is read by until(), and the connection
    // lives as long as the object.
    explicit Events(int port) : wire_(port) {
        wire_.send("GET /live/api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    }
    // Reads until `text` has arrived after what was read before; false
    // after 10 s or when the stream ends.
    bool until(const std::string& text) {
        const auto deadline = Clock::now() + seconds(10);
        for (;;) {
            // Starts after the last match, so successive calls must ask for texts in the order in
            // which they arrive. What came after the match stays in the buffer for the next call.
            // Searching the buffer, not the latest piece, also finds a text split over two reads.
            const std::size_t at = received_.find(text, mark_);
            if (at != std::string::npos) {
                mark_ = at + text.size();
                return true;
            }
            // Worked out anew each time round, so many small pieces cannot stretch the wait beyond
            // 10 s in all.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{wire_.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            char buffer[65536];
            const ssize_t n = ::recv(wire_.fd(), buffer, sizeof buffer, 0);
            // 0 means the server ended the stream, less than 0 an error.
            if (n <= 0) return false;
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const std::string& received() const { return received_; }

private:
    httpwire::WireClient wire_;
    // Everything since the start, never shortened, so a test can also look for what must not have
    // come.
    std::string received_;
    std::size_t mark_ = 0;
};

TEST_F(LiveServer, TheStreamBeginsWithTheStateAndTheRecentRecordsThenPushesEachChange) {
    start();
    // The watch records a change before its snapshot shows it: once the
    // shutter is known its news (if it was not known at the first look)
    // is in the log before the test's records, which are then the last 250.
    ASSERT_TRUE(within10s([&] { return observatory->watch().snapshot().shutter.ok(); }));
    // 50 more than the stream sends at its start, so that its limit shows.
    for (int i = 0; i < 250; ++i) {
        dome::EventRecord r;
        r.text = "record " + std::to_string(i);
        observatory->record(std::move(r));
    }
    Events events(server.port());
    ASSERT_TRUE(events.until("text/event-stream"));
    ASSERT_TRUE(events.until("\r\n\r\n"));
    const std::string header = events.received().substr(0, events.received().find("\r\n\r\n"));
    EXPECT_EQ(header.find("Cache-Control"), header.rfind("Cache-Control")) << "one Cache-Control: " << header;
    EXPECT_NE(header.find("Content-Security-Policy"), std::string::npos) << header;
    ASSERT_TRUE(events.until("event: state\ndata: {")) << events.received();
    // The last 200 records, oldest first: 50 to 249.
    ASSERT_TRUE(events.until("\"text\":\"record 50\"")) << events.received().substr(0, 2000);
    // The records come oldest first, so if record 49 had been sent it would stand before record 50
    // and be in the buffer by now.
    EXPECT_EQ(events.received().find("\"text\":\"record 49\""), std::string::npos);
    ASSERT_TRUE(events.until("\"text\":\"record 249\""));

    // Marks the end of what was received, to tell the news caused by the command from the records
    // sent at the start.
    const std::size_t before = events.received().size();
    ASSERT_EQ(post(R"({"action":"open"})").status, 200);
    // The shutter's end is the last of it; the command's record and the
    // states came first, in whatever order (states close together go out
    // as one, the newest).
    ASSERT_TRUE(events.until("\"text\":\"the shutter is open\"")) << events.received().substr(before);
    const std::string after = events.received().substr(before);
    EXPECT_NE(after.find("\"text\":\"the live page: open the shutter\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"text\":\"the shutter is opening\""), std::string::npos) << after;
    // Looks on from the record just found: the watch writes a change to the log before the
    // snapshot shows it, so the state with the open shutter comes later.
    ASSERT_TRUE(events.until("\"shutter\":\"open\"")) << after;
    EXPECT_EQ(page->streamCount(), 1u);
}

TEST_F(LiveServer, ThePagesCommandsFeedTheClientWatchdogAndItsReadsDoNot) {
    start("[Safety]\nClientWatchdog = 1\n");
    ASSERT_EQ(post(R"({"action":"open"})").status, 200);
    ASSERT_TRUE(within10s([&] { return dome.shutter() == servertest::ScriptedDome::Shutter::Open; }));
    // Commands less than the watchdog's second apart keep it open.
    for (int i = 0; i < 10; ++i) {
        // Turning following off does not move the shutter, so nothing but the command's arrival
        // can keep it open. Ten rounds of 250 ms make 2.5 s, more than twice the watchdog's
        // second.
        ASSERT_EQ(post(R"({"action":"follow","on":false})").status, 200);
        EXPECT_EQ(dome.shutter(), servertest::ScriptedDome::Shutter::Open) << "after " << i << " commands";
        std::this_thread::sleep_for(milliseconds(250));
    }
    // Reads alone, however many, do not: the watchdog closes it.
    Events events(server.port());
    // Takes Closing as well as Closed, because the shutter may finish between two looks. The open
    // event stream is a read too and must not hold the watchdog off.
    ASSERT_TRUE(within10s([&] {
        get("/live/api/state");
        get("/live/api/history?minutes=5");
        return dome.shutter() == servertest::ScriptedDome::Shutter::Closing ||
               dome.shutter() == servertest::ScriptedDome::Shutter::Closed;
    }));
    EXPECT_TRUE(events.until("client watchdog: close sent"));
}

TEST_F(LiveServer, TheHistoryTakesMinutesUpToTwelveHours) {
    start();
    // There has to be a sample first, because back() below is undefined on an empty array.
    ASSERT_TRUE(within10s([&] { return !json::parse(get("/live/api/history").body)["samples"].empty(); }));
    // The values just outside 1 to 720, then a word, a negative number and a fraction; each gets
    // 400 rather than being cut to fit.
    for (const char* bad : {"0", "721", "ten", "-5", "1.5"})
        EXPECT_EQ(get(std::string("/live/api/history?minutes=") + bad).status, 400) << bad;
    // Waits, because a sample may have been taken before the shutter was first read.
    ASSERT_TRUE(within10s([&] {
        const json h = json::parse(get("/live/api/history?minutes=720").body);
        return h["samples"].back()["azimuth"] == 30.0 && h["samples"].back()["shutter"] == "closed";
    }));
}

}  // namespace
