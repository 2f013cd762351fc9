// The device API over real HTTP: every member's success path, every error
// number, bad requests, transaction identifiers and the reply format.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "served_dome.h"
#include "support/transaction_cases.h"

namespace {

using namespace servertest;
namespace error = rotunda::alpaca::error;

// A served dome that a client has connected with PUT connected=true.
std::unique_ptr<ServedDome> connectedDome(ServedDome::Options options = {}) {
    // Set whatever the caller passed: the link has to come from the request below, so that
    // ClientID 1 holds it and a later disconnect with ClientID=1 ends it.
    options.linked = false;
    auto d = std::make_unique<ServedDome>(options);
    Reply r = d->put("connected", "Connected=true&ClientID=1&ClientTransactionID=1");
    // EXPECT and not ASSERT, since a fatal GoogleTest assertion returns from the function without
    // a value and does not compile in one that returns something.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.errorNumber(), 0) << r.body;
    return d;
}

// Collects the names in a set, so comparing replies finds missing and extra keys alike and ignores
// their order.
std::set<std::string> keysOf(const Json& j) {
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
    return keys;
}

// The exact key sets of a reply. They differ in Value alone: the reply to a GET has it, the reply
// to a PUT must not.
const std::set<std::string> kGetKeys = {"Value", "ClientTransactionID", "ServerTransactionID", "ErrorNumber",
                                        "ErrorMessage"};
const std::set<std::string> kPutKeys = {"ClientTransactionID", "ServerTransactionID", "ErrorNumber",
                                        "ErrorMessage"};

TEST(Members, EveryReadableMemberAnswersWhileConnected) {
    // One dome serves the whole table, because the reads leave its state alone. The values are
    // those of a dome just connected and at rest at 90 degrees; canslave is false as no slaving is
    // attached to this device.
    auto d = connectedDome();
    const struct {
        const char* member;
        Json value;
    } cases[] = {
        {"connected", true},
        {"connecting", false},
        {"description", "Rotunda II Dome Control System by Quillfen"},
        {"driverinfo", "Rotunda II plugin, controller firmware 2.5"},
        {"driverversion", "1.45"},
        {"interfaceversion", 3},
        {"name", "Rotunda II"},
        {"supportedactions", Json::array()},
        {"athome", false},
        {"atpark", false},
        {"azimuth", 90.0},
        {"canfindhome", true},
        {"canpark", true},
        {"cansetaltitude", false},
        {"cansetazimuth", true},
        {"cansetpark", true},
        {"cansetshutter", true},
        {"canslave", false},
        {"cansyncazimuth", true},
        {"shutterstatus", 1},
        {"slaved", false},
        {"slewing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        // As the client that connected reads them.
        Reply r = d->get(c.member, "ClientID=1&ClientTransactionID=11");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(keysOf(r.json), kGetKeys);
        EXPECT_EQ(r.json["Value"], c.value);
        EXPECT_EQ(r.errorNumber(), 0);
        EXPECT_EQ(r.errorMessage(), "");
        // The number sent in the query has to come back as a JSON number; the string "11" would
        // not compare equal.
        EXPECT_EQ(r.json["ClientTransactionID"], 11);
    }
}

TEST(Members, DeviceStateListsTheOperationalState) {
    auto d = connectedDome();
    Reply r = d->get("devicestate");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.json["Value"].is_array()) << r.body;
    // Sorted by name so the test does not depend on the order of the list. A repeated name would
    // overwrite its first entry and a missing one leave a gap, so either shows in the size check
    // for six.
    std::map<std::string, Json> items;
    for (const auto& item : r.json["Value"]) items[item.at("Name").get<std::string>()] = item.at("Value");
    ASSERT_EQ(items.size(), 6u) << r.body;
    EXPECT_EQ(items["AtHome"], false);
    EXPECT_EQ(items["AtPark"], false);
    EXPECT_EQ(items["Azimuth"], 90.0);
    EXPECT_EQ(items["ShutterStatus"], 1);
    EXPECT_EQ(items["Slewing"], false);
    ASSERT_TRUE(items["TimeStamp"].is_string());
    // UTC with seven decimals of the second, as 2024-05-01T21:14:03.1234567Z,
    // and the time of this reading.
    const std::string stamp = items["TimeStamp"].get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stamp, m, std::regex(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{7}Z)")))
        << stamp;
    // std::tm counts years from 1900 and months from 0: a stamp of 2024-05-01 becomes tm_year 124
    // and tm_mon 4. The seven decimals are checked by the pattern but left out of the time.
    std::tm t{};
    t.tm_year = std::stoi(m[1].str()) - 1900;
    t.tm_mon = std::stoi(m[2].str()) - 1;
    t.tm_mday = std::stoi(m[3].str());
    t.tm_hour = std::stoi(m[4].str());
    t.tm_min = std::stoi(m[5].str());
    t.tm_sec = std::stoi(m[6].str());
    // timegm takes the fields as UTC. mktime would read them as local time and be off by the
    // zone's offset on a machine outside UTC.
    const double off = std::difftime(::timegm(&t), std::time(nullptr));
    // A minute allows for a slow run, yet a stamp written in a local time an hour away, 3600 s
    // off, still fails.
    EXPECT_LT(std::fabs(off), 60.0) << stamp << " is " << off << " s from now";
}

struct CommandCase {
    const char* member;
    const char* form;
    // The driver operation it must reach ("" for none) and a check after.
    const char* driverCall;
    // May be null for a command with nothing more to look at; the test then skips it. It runs
    // after the reply and after any poller step.
    std::function<void(ServedDome&)> check;
};

TEST(Members, EveryCommandSucceedsAndReachesItsDriverOperation) {
    const std::vector<CommandCase> cases = {
        {"connected", "Connected=true", "", [](ServedDome& d) { EXPECT_EQ(d.dome.calls("establishLink"), 1); }},
        {"connect", "", "", [](ServedDome& d) { EXPECT_EQ(d.get("connecting").json["Value"], false); }},
        {"disconnect", "", "terminateLink",
         [](ServedDome& d) { EXPECT_EQ(d.get("connected").json["Value"], false); }},
        {"connected", "Connected=false", "terminateLink",
         [](ServedDome& d) { EXPECT_EQ(d.get("connected").json["Value"], false); }},
        {"abortslew", "", "dapiAbort", nullptr},
        {"closeshutter", "", "dapiClose", [](ServedDome& d) { EXPECT_EQ(d.get("shutterstatus").json["Value"], 3); }},
        {"openshutter", "", "dapiOpen", [](ServedDome& d) { EXPECT_EQ(d.get("shutterstatus").json["Value"], 2); }},
        {"findhome", "", "dapiFindHome", [](ServedDome& d) { EXPECT_EQ(d.get("slewing").json["Value"], true); }},
        {"park", "", "dapiPark", [](ServedDome& d) { EXPECT_EQ(d.get("slewing").json["Value"], true); }},
        {"setpark", "", "",
         [](ServedDome& d) {
             // Setpark goes through the host and not through a driver operation, which is why this
             // case names none. What gets stored is the dome's present azimuth, 90.
             EXPECT_EQ(d.host.setParkCalls.load(), 1);
             EXPECT_DOUBLE_EQ(d.host.storedPark.load(), 90.0);
         }},
        {"slewtoazimuth", "Azimuth=123.5", "dapiGotoAzEl",
         [](ServedDome& d) {
             EXPECT_DOUBLE_EQ(d.dome.lastGotoAzimuth(), 123.5);
             EXPECT_EQ(d.get("slewing").json["Value"], true);
         }},
        {"slewtoazimuth", "Azimuth=0", "dapiGotoAzEl", nullptr},
        {"slewtoazimuth", "Azimuth=359.99", "dapiGotoAzEl", nullptr},
        {"synctoazimuth", "Azimuth=45", "dapiSync",
         [](ServedDome& d) { EXPECT_EQ(d.get("azimuth").json["Value"], 45.0); }},
        {"slaved", "Slaved=false", "", nullptr},
    };
    // A new dome for each case, because the commands change its state and the driver operation is
    // expected exactly once.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.form);
        auto d = connectedDome();
        if (std::string(c.member) == "connected" && std::string(c.form) == "Connected=true") {
            // Already connected: a second connect must not link again.
            EXPECT_EQ(d->dome.calls("establishLink"), 1);
        }
        // As the client that connected sends them: its disconnect ends the link.
        std::string form = std::string(c.form) + (c.form[0] ? "&" : "") + "ClientID=1&ClientTransactionID=21";
        // The form is joined so that no stray ampersand appears: "Azimuth=0" gains "&ClientID=1"
        // and so on, while an empty form starts with ClientID itself.
        Reply r = d->put(c.member, form);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(keysOf(r.json), kPutKeys) << r.body;
        EXPECT_EQ(r.errorNumber(), 0) << r.body;
        EXPECT_EQ(r.errorMessage(), "");
        EXPECT_EQ(r.json["ClientTransactionID"], 21);
        // These two members are carried out by the poller, so without a step the driver call and
        // the state checked below would not be there yet. The other commands have done their work
        // when they answer.
        if (std::string(c.member) == "connect" || std::string(c.member) == "disconnect") d->step();
        // Exactly one call: a command sent twice is as wrong as one that is lost.
        if (c.driverCall[0]) { EXPECT_EQ(d->dome.calls(c.driverCall), 1) << c.driverCall; }
        if (c.check) c.check(*d);
        // Requests and the poller share one driver, and its calls must follow one another.
        EXPECT_EQ(d->dome.overlappingCalls(), 0);
    }
}

struct ErrorCase {
    const char* name;
    // Runs on a connected dome and brings about the state in which the request has to fail.
    std::function<void(ServedDome&)> arrange;
    const char* method;  // "GET" or "PUT"
    const char* member;
    const char* form;
    int errorNumber;
    // A part that the message must contain, not its full text, so the wording around it may
    // change.
    const char* messagePart;
    // Driver operations that must not have been called.
    std::vector<const char*> untouched;
};

TEST(Members, EveryErrorNumber) {
    auto none = [](ServedDome&) {};
    // Disconnects as ClientID 1, the client that connectedDome used. Another identifier would hold
    // nothing and leave the link up, which the second check would show.
    auto unlink = [](ServedDome& d) {
        EXPECT_EQ(d.put("connected", "Connected=false&ClientID=1").errorNumber(), 0);
        EXPECT_EQ(d.get("connected").json["Value"], false) << "the link is still up";
    };
    // A negative park azimuth stands for no position set, as the park case below expects.
    auto noParkPosition = [](ServedDome& d) { d.host.parkAzimuth = -1.0; };
    auto rollOff = [](ServedDome& d) { d.host.rollOffRoof = true; };
    auto noShutter = [](ServedDome& d) { d.host.shutterControl = false; };
    auto dialog = [](ServedDome& d) { d.host.dialogOpen = true; };
    // A driver error is reported as 0x500 plus its number: 206 is 0xCE and gives 0x5CE, 203 gives
    // 0x5CB and 211 gives 0x5D3. The range ends at 0xFFF, so 3017, which would give 4297 where
    // 4095 is the last, falls back to Unspecified with the number in the message. Error 215 is
    // told as NotConnected instead.
    const std::vector<ErrorCase> cases = {
        {"azimuth 360", none, "PUT", "slewtoazimuth", "Azimuth=360", error::InvalidValue, "outside", {"dapiGotoAzEl"}},
        {"azimuth -0.1", none, "PUT", "slewtoazimuth", "Azimuth=-0.1", error::InvalidValue, "outside", {"dapiGotoAzEl"}},
        {"azimuth NaN", none, "PUT", "slewtoazimuth", "Azimuth=NaN", error::InvalidValue, "outside", {"dapiGotoAzEl"}},
        {"azimuth inf", none, "PUT", "slewtoazimuth", "Azimuth=Infinity", error::InvalidValue, "outside", {"dapiGotoAzEl"}},
        {"sync 400", none, "PUT", "synctoazimuth", "Azimuth=400", error::InvalidValue, "outside", {"dapiSync"}},
        {"sync -45", none, "PUT", "synctoazimuth", "Azimuth=-45", error::InvalidValue, "outside", {"dapiSync"}},

        {"not connected azimuth", unlink, "GET", "azimuth", "", error::NotConnected, "not connected", {}},
        {"not connected athome", unlink, "GET", "athome", "", error::NotConnected, "not connected", {}},
        {"not connected atpark", unlink, "GET", "atpark", "", error::NotConnected, "not connected", {}},
        {"not connected slewing", unlink, "GET", "slewing", "", error::NotConnected, "not connected", {}},
        {"not connected shutter", unlink, "GET", "shutterstatus", "", error::NotConnected, "not connected", {}},
        {"not connected state", unlink, "GET", "devicestate", "", error::NotConnected, "not connected", {}},
        {"not connected slew", unlink, "PUT", "slewtoazimuth", "Azimuth=10", error::NotConnected, "not connected",
         {"dapiGotoAzEl"}},
        {"not connected sync", unlink, "PUT", "synctoazimuth", "Azimuth=10", error::NotConnected, "not connected",
         {"dapiSync"}},
        {"not connected abort", unlink, "PUT", "abortslew", "", error::NotConnected, "not connected", {"dapiAbort"}},
        {"not connected park", unlink, "PUT", "park", "", error::NotConnected, "not connected", {"dapiPark"}},
        {"not connected home", unlink, "PUT", "findhome", "", error::NotConnected, "not connected", {"dapiFindHome"}},
        {"not connected open", unlink, "PUT", "openshutter", "", error::NotConnected, "not connected", {"dapiOpen"}},
        {"not connected close", unlink, "PUT", "closeshutter", "", error::NotConnected, "not connected", {"dapiClose"}},
        {"not connected setpark", unlink, "PUT", "setpark", "", error::NotConnected, "not connected", {}},
        {"driver says not linked",
         [](ServedDome& d) { d.dome.setLinked(false); }, "PUT", "park", "", error::NotConnected,
         "driver error 215: the driver is not linked", {}},

        {"altitude", none, "GET", "altitude", "", error::NotImplemented, "not implemented", {}},
        {"slewtoaltitude", none, "PUT", "slewtoaltitude", "Altitude=30", error::NotImplemented, "not implemented",
         {"dapiGotoAzEl"}},
        {"slaved true", none, "PUT", "slaved", "Slaved=true", error::NotImplemented, "not implemented", {}},
        {"commandblind", none, "PUT", "commandblind", "Command=x&Raw=true", error::NotImplemented, "not implemented", {}},
        {"commandstring", none, "PUT", "commandstring", "Command=x&Raw=true", error::NotImplemented, "not implemented", {}},
        {"action", none, "PUT", "action", "Action=x&Parameters=", error::ActionNotImplemented, "no actions", {}},
        {"roll-off slew", rollOff, "PUT", "slewtoazimuth", "Azimuth=10", error::NotImplemented, "roll-off",
         {"dapiGotoAzEl"}},
        {"roll-off home", rollOff, "PUT", "findhome", "", error::NotImplemented, "roll-off", {"dapiFindHome"}},
        {"roll-off sync", rollOff, "PUT", "synctoazimuth", "Azimuth=10", error::NotImplemented, "roll-off", {"dapiSync"}},
        {"no shutter open", noShutter, "PUT", "openshutter", "", error::NotImplemented, "no shutter", {"dapiOpen"}},
        {"no shutter close", noShutter, "PUT", "closeshutter", "", error::NotImplemented, "no shutter", {"dapiClose"}},
        {"no shutter status", noShutter, "GET", "shutterstatus", "", error::NotImplemented, "no shutter", {}},
        {"park without a park position", noParkPosition, "PUT", "park", "", error::NotImplemented,
         "no park position is set", {"dapiPark"}},

        {"goto fails 206", [](ServedDome& d) { d.dome.failWith("dapiGotoAzEl", 206); }, "PUT", "slewtoazimuth",
         "Azimuth=10", 0x5CE, "driver error 206: a controller command or status poll failed", {}},
        {"open fails 3017", [](ServedDome& d) { d.dome.failWith("dapiOpen", 3017); }, "PUT", "openshutter", "",
         error::Unspecified, "driver error 3017", {}},
        {"sync fails 206", [](ServedDome& d) { d.dome.failWith("dapiSync", 206); }, "PUT", "synctoazimuth",
         "Azimuth=10", 0x5CE, "driver error 206", {}},
        {"connect fails 203",
         [](ServedDome& d) {
             // The link has to go first: on a linked dome a connect does not call the driver, so
             // the failure set up next would never be met.
             d.put("connected", "Connected=false&ClientID=1");
             d.dome.failWith("establishLink", 203);
         },
         "PUT", "connected", "Connected=true", 0x5CB, "driver error 203", {}},
        {"setpark refused by host", [](ServedDome& d) { d.host.setParkResult = 211; }, "PUT", "setpark", "", 0x5D3,
         "driver error 211", {}},

        {"dialog slew", dialog, "PUT", "slewtoazimuth", "Azimuth=10", error::InvalidOperation, "settings dialog",
         {"dapiGotoAzEl"}},
        {"dialog park", dialog, "PUT", "park", "", error::InvalidOperation, "settings dialog", {"dapiPark"}},
        {"dialog setpark", dialog, "PUT", "setpark", "", error::InvalidOperation, "settings dialog", {}},
        {"dialog disconnect", dialog, "PUT", "connected", "Connected=false&ClientID=1", error::InvalidOperation,
         "settings dialog", {"terminateLink"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own dome, since arrange leaves faults and changed options behind and
        // the untouched operations are counted from zero.
        auto d = connectedDome();
        c.arrange(*d);
        // Counted after arrange, which may itself call the driver; unlink, for one, ends the link.
        int before = d->dome.totalDomeCalls();
        // A case with an empty form sends "&ClientTransactionID=5", so the server must also put up
        // with an empty part in front of the first parameter.
        Reply r = std::string(c.method) == "GET" ? d->get(c.member, "ClientTransactionID=5")
                                                 : d->put(c.member, std::string(c.form) + "&ClientTransactionID=5");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.errorNumber(), c.errorNumber) << r.body;
        EXPECT_NE(r.errorMessage().find(c.messagePart), std::string::npos) << r.body;
        EXPECT_EQ(r.json["ClientTransactionID"], 5);
        // A failed GET still carries a Value (its type's default); a PUT none.
        EXPECT_EQ(r.json.contains("Value"), std::string(c.method) == "GET") << r.body;
        for (const char* op : c.untouched) EXPECT_EQ(d->dome.calls(op), 0) << op;
        // The total is compared for cases that list operations they must not reach. Where the
        // driver itself reports the failure, a call is expected.
        if (c.untouched.size() > 0 && c.errorNumber != 0x5CE) {
            EXPECT_EQ(d->dome.totalDomeCalls(), before) << "a refused command reached the driver";
        }
    }
}

TEST(Members, StatusStillAnswersWhileTheDialogIsOpen) {
    auto d = connectedDome();
    d->host.dialogOpen = true;
    // The same total after the steps and the six reads shows that the answers come from the last
    // known status and not from the driver.
    int before = d->dome.totalDomeCalls();
    d->step(3);  // the poller leaves the driver alone too
    for (const char* member : {"azimuth", "slewing", "shutterstatus", "atpark", "athome", "connected"}) {
        Reply r = d->get(member);
        EXPECT_EQ(r.errorNumber(), 0) << member << ": " << r.body;
    }
    EXPECT_EQ(d->dome.totalDomeCalls(), before);
}

TEST(Members, RollOffRoofAndShutterOptionsDecideTheCapabilities) {
    const struct {
        bool rollOff;
        bool shutter;
        bool canAzimuth;  // canfindhome, cansetazimuth, cansyncazimuth
    } cases[] = {{false, true, true}, {true, true, false}, {false, false, true}, {true, false, false}};
    // The options are changed under one connected dome, so the capabilities must be worked out at
    // each request and not remembered from the connect.
    auto d = connectedDome();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rollOff) + "/" + std::to_string(c.shutter));
        d->host.rollOffRoof = c.rollOff;
        d->host.shutterControl = c.shutter;
        // The three azimuth capabilities depend on the roof alone and cansetshutter on the shutter
        // alone: the four rows run through each combination to show that neither affects the
        // other.
        EXPECT_EQ(d->get("canfindhome").json["Value"], c.canAzimuth);
        EXPECT_EQ(d->get("cansetazimuth").json["Value"], c.canAzimuth);
        EXPECT_EQ(d->get("cansyncazimuth").json["Value"], c.canAzimuth);
        EXPECT_EQ(d->get("cansetshutter").json["Value"], c.shutter);
        // Canpark stays true in every row, with a roll-off roof as well, although such a roof
        // refuses goto and home.
        EXPECT_EQ(d->get("canpark").json["Value"], true);
    }
    ServedDome::Options noSetPark;
    noSetPark.withSetPark = false;
    // Without the host's setpark function, the capability and the command must agree: false, and
    // not implemented.
    auto e = connectedDome(noSetPark);
    EXPECT_EQ(e->get("cansetpark").json["Value"], false);
    EXPECT_EQ(e->put("setpark").errorNumber(), error::NotImplemented);
}

// Clients are told apart by their ClientID: each one's connect holds the
// link for it, its disconnect lets go of that hold only, and the link ends
// with the last. Both ways of connecting: PUT connected (synchronous) and
// connect/disconnect (carried out by the poller).
class Clients {
public:
    // Starts without a link, so the first connect made through this class is the first
    // establishLink the driver sees and the tests can count from 1.
    explicit Clients(bool async) : async_(async) {
        ServedDome::Options options;
        options.linked = false;
        d = std::make_unique<ServedDome>(options);
    }
    Reply connect(const std::string& id) { return change(id, true); }
    Reply disconnect(const std::string& id) { return change(id, false); }
    // Its own connected, as it reads it; "" reads whether the link is up.
    Json connected(const std::string& id) const {
        // An empty id leaves the parameter out altogether, which asks about the link and not about
        // a client.
        return d->get("connected", id.empty() ? "" : "ClientID=" + id).json["Value"];
    }

    std::unique_ptr<ServedDome> d;

private:
    // Returns when the change has been carried out, whichever way is used, so the tests can check
    // the state straight after it.
    Reply change(const std::string& id, bool on) {
        const std::string client = id.empty() ? "" : "ClientID=" + id;
        if (!async_)
            return d->put("connected", std::string(on ? "Connected=true" : "Connected=false") +
                                           (client.empty() ? "" : "&" + client));
        Reply r = d->put(on ? "connect" : "disconnect", client);
        // The reply was made before this step. It therefore says whether the request was accepted,
        // not whether the driver then succeeded; that has to be read from connecting.
        d->step();
        return r;
    }
    bool async_;
};

// The two ways to connect. Tests that loop over them expect the same holds and the same driver
// calls from both.
const struct {
    const char* name;
    bool async;
} kLinkForms[] = {{"connected", false}, {"connect and disconnect", true}};

TEST(Clients, OneClientsDisconnectLeavesTheLinkToTheOthers) {
    for (const auto& form : kLinkForms) {
        SCOPED_TRACE(form.name);
        Clients c(form.async);
        ASSERT_EQ(c.connect("11").errorNumber(), 0);
        ASSERT_EQ(c.connect("22").errorNumber(), 0);
        // The second client joins the link that is already up; the driver sees one establishLink
        // for both.
        EXPECT_EQ(c.d->dome.calls("establishLink"), 1) << "the second client links again";
        EXPECT_EQ(c.connected("11"), true);
        EXPECT_EQ(c.connected("22"), true);

        ASSERT_EQ(c.disconnect("22").errorNumber(), 0);
        EXPECT_EQ(c.connected("22"), false) << "a client reads its own disconnect";
        EXPECT_EQ(c.connected("11"), true) << "another client's disconnect took the link";
        // Three views after client 22 has left: 22 reads false, 11 reads true, and a read without
        // an identifier tells that the link is still up.
        EXPECT_EQ(c.connected(""), true);
        EXPECT_EQ(c.d->dome.calls("terminateLink"), 0);
        EXPECT_EQ(c.d->get("azimuth", "ClientID=11").errorNumber(), 0);
        EXPECT_EQ(c.d->put("slewtoazimuth", "Azimuth=30&ClientID=11").errorNumber(), 0);

        // The last one ends the link; a connect then links again.
        ASSERT_EQ(c.disconnect("11").errorNumber(), 0);
        EXPECT_EQ(c.d->dome.calls("terminateLink"), 1);
        EXPECT_EQ(c.connected("11"), false);
        EXPECT_EQ(c.connected(""), false);
        EXPECT_EQ(c.d->get("azimuth", "ClientID=11").errorNumber(), error::NotConnected);
        ASSERT_EQ(c.connect("22").errorNumber(), 0);
        // Two over the whole test: one for the first connect and one after the link had ended. The
        // connect of 22 in between added none.
        EXPECT_EQ(c.d->dome.calls("establishLink"), 2);
        EXPECT_EQ(c.connected("22"), true);
        EXPECT_EQ(c.connected("11"), false) << "a client that left is not connected by another's connect";
    }
}

TEST(Clients, AClientThatDidNotConnectHoldsNothing) {
    for (const auto& form : kLinkForms) {
        SCOPED_TRACE(form.name);
        Clients c(form.async);
        ASSERT_EQ(c.connect("11").errorNumber(), 0);
        EXPECT_EQ(c.connected("33"), false) << "a client that never connected reads the link as its own";
        // Its disconnect, and that of a request without a ClientID, end nothing.
        ASSERT_EQ(c.disconnect("33").errorNumber(), 0);
        // A request without a ClientID is accepted as well, but it cannot take away the hold of
        // client 11.
        ASSERT_EQ(c.disconnect("").errorNumber(), 0);
        EXPECT_EQ(c.connected("11"), true);
        EXPECT_EQ(c.d->dome.calls("terminateLink"), 0);
        // Connecting twice holds once: one disconnect lets go.
        ASSERT_EQ(c.connect("11").errorNumber(), 0);
        // Holds are kept by client and not by number of connects: 11 has connected twice, and if
        // connects were counted this disconnect would leave one hold and the link up.
        ASSERT_EQ(c.disconnect("11").errorNumber(), 0);
        EXPECT_EQ(c.d->dome.calls("terminateLink"), 1);
    }
}

TEST(Clients, AConnectThatFailedHoldsNothing) {
    for (const auto& form : kLinkForms) {
        SCOPED_TRACE(form.name);
        Clients c(form.async);
        c.d->dome.failWith("establishLink", 203);
        const Reply failed = c.connect("11");
        // Where the failure appears depends on the way used: PUT connected tells it in its own
        // reply, while connect has answered already and tells it on the next read of connecting.
        const int number = form.async ? c.d->get("connecting").errorNumber() : failed.errorNumber();
        EXPECT_EQ(number, 0x5CB) << "the failure is told";
        EXPECT_EQ(c.connected("11"), false);
        // An error number of 0 takes the scripted failure away, so the next connect can succeed.
        c.d->dome.failWith("establishLink", 0);
        ASSERT_EQ(c.connect("22").errorNumber(), 0);
        // After a failed connect the link comes up for 22 alone. If the hold of 11 had been kept,
        // 11 would now read true without having connected.
        EXPECT_EQ(c.connected("22"), true);
        EXPECT_EQ(c.connected("11"), false);
        // So 22 alone holds the link: its disconnect ends it.
        ASSERT_EQ(c.disconnect("22").errorNumber(), 0);
        EXPECT_EQ(c.d->dome.calls("terminateLink"), 1);
    }
}

TEST(Clients, WhileTheDialogIsOpenOnlyTheLastDisconnectIsRefused) {
    Clients c(false);
    ASSERT_EQ(c.connect("11").errorNumber(), 0);
    ASSERT_EQ(c.connect("22").errorNumber(), 0);
    // Opened once both clients are connected, so the refusal below comes from the disconnect and
    // not from a failed connect.
    c.d->host.dialogOpen = true;
    // Letting go of a hold needs no driver.
    EXPECT_EQ(c.disconnect("22").errorNumber(), 0);
    EXPECT_EQ(c.connected("22"), false);
    // Ending the link does: refused, and the client still has it.
    const Reply last = c.disconnect("11");
    EXPECT_EQ(last.errorNumber(), error::InvalidOperation) << last.body;
    EXPECT_NE(last.errorMessage().find("settings dialog"), std::string::npos) << last.body;
    EXPECT_EQ(c.connected("11"), true);
    EXPECT_EQ(c.d->dome.calls("terminateLink"), 0);
    c.d->host.dialogOpen = false;
    // The refused disconnect changed nothing, so the same request succeeds once the dialog is
    // closed, and terminateLink is called for the first time.
    EXPECT_EQ(c.disconnect("11").errorNumber(), 0);
    EXPECT_EQ(c.d->dome.calls("terminateLink"), 1);
}

TEST(Clients, TheSafetyWatchsHoldOutlastsEveryClient) {
    Clients c(false);
    ASSERT_EQ(c.connect("11").errorNumber(), 0);
    // What the safety watch does before it closes the shutter.
    ASSERT_TRUE(c.d->device->setConnected(true, rotunda::dome::kSafetyHolder).ok());
    ASSERT_EQ(c.disconnect("11").errorNumber(), 0);
    // The client's own hold is gone although the link stays: the two reads must be told apart here
    // as well.
    EXPECT_EQ(c.connected("11"), false);
    EXPECT_EQ(c.connected(""), true) << "a client's disconnect ended the link under the safety watch";
    EXPECT_EQ(c.d->dome.calls("terminateLink"), 0);
    // Commands need the link, not a hold of the sender: client 11 has disconnected and may still
    // close the shutter while another holder keeps the link up.
    EXPECT_EQ(c.d->put("closeshutter", "ClientID=11").errorNumber(), 0);
}

struct BadRequestCase {
    const char* name;
    const char* method;
    const char* path;
    // Sent with PUT and POST; for GET and DELETE the test does not use it.
    const char* body;
    // Null stands for the form type that the API expects, so a case names a type of its own when
    // the type itself is what is wrong.
    const char* contentType;
    int status;
};

TEST(Requests, MalformedOrUnknownRequestsAreRefusedBeforeTheDriver) {
    // Wrong paths, members, methods and parameters of the device API all give 400. The management
    // path alone answers a wrong method with 405. The transaction identifier 4294967296 is 2 to
    // the power of 32, one more than 32 bits hold.
    const BadRequestCase cases[] = {
        {"unknown member", "GET", "/api/v1/dome/0/bogus", "", "", 400},
        {"unknown member put", "PUT", "/api/v1/dome/0/bogus", "X=1", nullptr, 400},
        {"member in capitals", "GET", "/api/v1/dome/0/Azimuth", "", "", 400},
        {"other device type", "GET", "/api/v1/telescope/0/azimuth", "", "", 400},
        {"device type in capitals", "GET", "/api/v1/Dome/0/azimuth", "", "", 400},
        {"other device number", "GET", "/api/v1/dome/1/azimuth", "", "", 400},
        {"device number text", "GET", "/api/v1/dome/x/azimuth", "", "", 400},
        {"another API version", "GET", "/api/v2/dome/0/azimuth", "", "", 400},
        {"another API version put", "PUT", "/api/v2/dome/0/abortslew", "", nullptr, 400},
        {"no API version", "GET", "/api/dome/0/azimuth", "", "", 400},
        {"a trailing slash", "GET", "/api/v1/dome/0/azimuth/", "", "", 400},
        {"a trailing slash put", "PUT", "/api/v1/dome/0/abortslew/", "", nullptr, 400},
        {"no member", "GET", "/api/v1/dome/0/", "", "", 400},
        {"no member nor slash", "GET", "/api/v1/dome/0", "", "", 400},
        {"the version alone", "GET", "/api/v1", "", "", 400},
        {"a part more", "GET", "/api/v1/dome/0/azimuth/x", "", "", 400},
        {"an empty part", "GET", "/api/v1/dome//azimuth", "", "", 400},
        {"azimuth not a number", "PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=abc", nullptr, 400},
        {"azimuth empty", "PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=", nullptr, 400},
        {"azimuth missing", "PUT", "/api/v1/dome/0/slewtoazimuth", "ClientID=1", nullptr, 400},
        {"azimuth name lower case", "PUT", "/api/v1/dome/0/slewtoazimuth", "azimuth=10", nullptr, 400},
        {"azimuth twice", "PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=10&Azimuth=20", nullptr, 400},
        {"azimuth in the query of a put", "PUT", "/api/v1/dome/0/slewtoazimuth?Azimuth=10", "", nullptr, 400},
        {"sync not a number", "PUT", "/api/v1/dome/0/synctoazimuth", "Azimuth=1,5", nullptr, 400},
        {"connected maybe", "PUT", "/api/v1/dome/0/connected", "Connected=maybe", nullptr, 400},
        {"connected missing", "PUT", "/api/v1/dome/0/connected", "", nullptr, 400},
        {"slaved malformed", "PUT", "/api/v1/dome/0/slaved", "Slaved=2", nullptr, 400},
        {"altitude malformed", "PUT", "/api/v1/dome/0/slewtoaltitude", "Altitude=high", nullptr, 400},
        {"broken escape", "PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=%G1", nullptr, 400},
        {"json body", "PUT", "/api/v1/dome/0/slewtoazimuth", "{\"Azimuth\":10}", "application/json", 400},
        {"broken escape get", "GET", "/api/v1/dome/0/azimuth?ClientID=%", "", "", 400},
        {"client id not a number", "GET", "/api/v1/dome/0/azimuth?ClientID=abc", "", "", 400},
        {"client id negative put", "PUT", "/api/v1/dome/0/slewtoazimuth", "Azimuth=10&ClientID=-1", nullptr, 400},
        {"transaction id too big put", "PUT", "/api/v1/dome/0/park", "ClientTransactionID=4294967296", nullptr, 400},
        {"get of a command", "GET", "/api/v1/dome/0/slewtoazimuth?Azimuth=10", "", "", 400},
        {"get of park", "GET", "/api/v1/dome/0/park", "", "", 400},
        {"put of a status", "PUT", "/api/v1/dome/0/azimuth", "Azimuth=10", nullptr, 400},
        {"post", "POST", "/api/v1/dome/0/connected", "Connected=true", nullptr, 400},
        {"delete", "DELETE", "/api/v1/dome/0/park", "", nullptr, 400},
        {"put of management", "PUT", "/management/apiversions", "", nullptr, 405},
    };
    // One dome for the whole table: since no request may reach the driver, no case can disturb the
    // next one.
    auto d = connectedDome();
    auto client = d->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken for each case, so a request that does get through is reported under its own name.
        int before = d->dome.totalDomeCalls();
        std::string method = c.method;
        std::string type = c.contentType ? c.contentType : "application/x-www-form-urlencoded";
        httplib::Result res = method == "GET"    ? client->Get(c.path)
                              : method == "PUT"  ? client->Put(c.path, c.body, type.c_str())
                              : method == "POST" ? client->Post(c.path, c.body, type.c_str())
                                                 : client->Delete(c.path);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_FALSE(res->body.empty()) << "the refusal says why";
        // rfind with position 0 asks whether the text starts this way, so a charset after the type
        // is allowed.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
        // HTTP requires a 405 reply to name the methods that are allowed.
        if (c.status == 405) { EXPECT_FALSE(res->get_header_value("Allow").empty()); }
        EXPECT_EQ(d->dome.totalDomeCalls(), before) << "a bad request reached the driver";
    }
    // And the server is still there.
    EXPECT_EQ(d->get("connected").json["Value"], true);
}

// What a refusal says, for the requests the API's rules single out.
TEST(Requests, ARefusalSaysWhatIsWrong) {
    const struct {
        const char* method;
        const char* path;
        const char* says;
    } cases[] = {
        {"GET", "/api/v2/dome/0/azimuth", "API version 'v2' is not served"},
        {"GET", "/api/v1/dome/0/azimuth/", "the device API is /api/v1/{device type}/{device number}/{member}"},
        {"GET", "/api/v1/rotator/0/position", "unknown device type rotator"},
        {"PUT", "/api/v1/dome/0/azimuth", "member azimuth is used with GET, not PUT"},
        {"POST", "/api/v1/dome/0/connected", "member connected is used with GET or PUT, not POST"},
        {"GET", "/api/v1/dome/0/park", "member park is used with PUT, not GET"},
        {"GET", "/api/v1/dome/0/azimuth?ClientID=x1", "parameter ClientID=x1 is not an unsigned 32-bit number"},
    };
    auto d = connectedDome();
    auto client = d->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const std::string method = c.method;
        // PUT and POST go out with an empty body. For POST on connected, the message must still be
        // about the method and not about the missing parameter, so the method is judged first.
        httplib::Result res = method == "GET"   ? client->Get(c.path)
                              : method == "PUT" ? client->Put(c.path, "", "application/x-www-form-urlencoded")
                                                : client->Post(c.path, "", "application/x-www-form-urlencoded");
        ASSERT_TRUE(res);
        // On the device API a wrong method is a 400 like the other bad requests, not a 405.
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
    }
}

// A GET that fails is still a whole reply: its Value is the default of the
// member's type, and the ErrorNumber says not to use it.
TEST(Requests, AFailedGetCarriesTheDefaultValueOfItsType) {
    const struct {
        const char* member;
        Json none;
    } cases[] = {
        {"azimuth", 0.0},   {"altitude", 0.0},      {"athome", false}, {"atpark", false},
        {"slewing", false}, {"shutterstatus", 0},   {"devicestate", Json::array()},
    };
    // Nobody connects, so the reads that need the link fail. Altitude fails as well, as a member
    // that is not implemented, and must still carry its default.
    ServedDome::Options options;
    options.linked = false;
    ServedDome d(options);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const Reply r = d.get(c.member, "ClientTransactionID=3");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.errorNumber(), 0) << r.body;
        ASSERT_TRUE(r.json.contains("Value")) << r.body;
        EXPECT_EQ(r.json["Value"], c.none) << r.body;
        // JSON equality treats 0 and 0.0 as the same number, so the check above cannot tell an
        // integer from a double. The written text can: "0.0" for azimuth, "0" for shutterstatus.
        EXPECT_EQ(r.json["Value"].dump(), c.none.dump()) << "of another type";
    }
}

TEST(Requests, OversizedRequestsAreRefused) {
    auto d = connectedDome();
    auto client = d->client();
    // The body begins with a valid azimuth, so a server that cut it off at its limit and went on
    // would send a goto. The count at the end of the test would show that.
    std::string big = "Azimuth=10&Pad=" + std::string(20000, 'x');
    auto r1 = client->Put("/api/v1/dome/0/slewtoazimuth", big, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 413);

    httplib::Headers many;
    // The hundred fields have different names, so none of them replaces another.
    for (int i = 0; i < 100; ++i) many.emplace("X-Filler-" + std::to_string(i), "1");
    auto r2 = client->Get("/api/v1/dome/0/azimuth", many);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 431);

    auto r3 = client->Get("/api/v1/dome/0/azimuth?ClientID=" + std::string(10000, '1'));
    ASSERT_TRUE(r3);
    // Just a client or server error is asked for: the request may be refused for its length or
    // because the number does not fit in 32 bits.
    EXPECT_GE(r3->status, 400);
    EXPECT_EQ(d->dome.calls("dapiGotoAzEl"), 0);
    // The refusals must leave the server working and the link as it was.
    EXPECT_EQ(d->get("connected").json["Value"], true);
}

TEST(Transactions, ClientTransactionIdIsEchoedAndIdentifiersAreCheckedByTheRulesOfEachMethod) {
    auto d = connectedDome();
    // The table is shared with other tests and says for each request which status it gets and
    // which identifier comes back.
    for (const auto& c : rotunda::test::kTransactionCases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const int before = d->dome.totalDomeCalls();
        // The same parameters travel in the query of a GET and in the body of a PUT, where
        // different rules apply to them.
        Reply r = std::string(c.method) == "GET" ? d->get(c.member, c.parameters) : d->put(c.member, c.parameters);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json["ClientTransactionID"], c.echoed);
        } else {
            // A refused identifier gives a plain text message with an HTTP error status and no
            // JSON reply, so there is no ClientTransactionID to look at.
            EXPECT_EQ(r.contentType.rfind("text/plain", 0), 0u) << r.contentType;
            EXPECT_NE(r.body.find("is not an unsigned 32-bit number"), std::string::npos) << r.body;
            EXPECT_EQ(d->dome.totalDomeCalls(), before) << "a refused request reached the driver";
        }
    }
}

TEST(Transactions, ServerTransactionIdCountsFromOneOverEveryReply) {
    // Made directly and not with connectedDome, whose connect request would already have used up
    // the first number.
    ServedDome d;
    std::vector<std::uint32_t> seen;
    seen.push_back(d.get("name").json["ServerTransactionID"].get<std::uint32_t>());
    seen.push_back(d.put("abortslew").json["ServerTransactionID"].get<std::uint32_t>());
    seen.push_back(d.get("altitude").json["ServerTransactionID"].get<std::uint32_t>());  // an error reply
    seen.push_back(d.getPath("/management/apiversions").json["ServerTransactionID"].get<std::uint32_t>());
    seen.push_back(d.get("azimuth").json["ServerTransactionID"].get<std::uint32_t>());
    // Successful replies, an error reply and a management reply all draw on the same counter,
    // without a gap.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

TEST(Transactions, ServerTransactionIdsStayUniqueUnderConcurrentClients) {
    ServedDome d;
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    // One list for each thread, created before the threads start. Each thread then writes to its
    // own list, so no lock is needed.
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread opens its own client, so the requests really arrive side by side.
            auto client = d.client();
            for (int i = 0; i < kEach; ++i) {
                auto res = client->Get("/api/v1/dome/0/name");
                // A request that fails adds nothing, so it shows up below as a set that is too
                // small.
                if (res) ids[t].push_back(Json::parse(res->body)["ServerTransactionID"].get<std::uint32_t>());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint32_t> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    // The set drops duplicates, so 8 times 25 = 200 entries mean that no number was given twice
    // and no reply was lost.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    // With 200 different numbers, a smallest of 1 and a largest of 200 leave no room for a gap.
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kEach));
}

TEST(Management, DescribesTheServerAndItsOneDome) {
    ServedDome d;
    Reply versions = d.getPath("/management/apiversions?ClientTransactionID=4");
    ASSERT_EQ(versions.status, 200);
    EXPECT_EQ(keysOf(versions.json), kGetKeys);
    EXPECT_EQ(versions.json["Value"], Json::array({1}));
    EXPECT_EQ(versions.json["ClientTransactionID"], 4);

    Reply description = d.getPath("/management/v1/description");
    ASSERT_EQ(description.status, 200);
    // Value is an object here, and its keys are compared as a whole set, so a field too many fails
    // as well.
    EXPECT_EQ(keysOf(description.json["Value"]),
              (std::set<std::string>{"ServerName", "Manufacturer", "ManufacturerVersion", "Location"}));

    Reply devices = d.getPath("/management/v1/configureddevices");
    ASSERT_EQ(devices.status, 200);
    // Fatal, because the lines below take element 0 of the list.
    ASSERT_EQ(devices.json["Value"].size(), 1u);
    const Json& dome = devices.json["Value"][0];
    EXPECT_EQ(dome["DeviceName"], "Rotunda II");
    EXPECT_EQ(dome["DeviceType"], "Dome");
    EXPECT_EQ(dome["DeviceNumber"], 0);
    EXPECT_EQ(dome["UniqueID"], "3f0c2a5e-2d4b-4c7a-9a51-0b6c1d2e3f40");
    // Read a second time: clients recognise a device by its UniqueID, so it must not be made anew
    // for each reply.
    EXPECT_EQ(d.getPath("/management/v1/configureddevices").json["Value"][0]["UniqueID"], dome["UniqueID"]);
}

TEST(Setup, TheServersPageNamesWhoServesAndOnlyTheDomeHasASetupPage) {
    ServedDome d;
    const struct {
        const char* path;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"/setup", 200, {"Rotunda dome server", "Rotunda, version 7.5", "/setup/v1/dome/0/setup"}},
        {"/setup/v1/dome/0/setup", 200, {"Rotunda II"}},
        {"/setup/v1/dome/5/setup", 403, {"no dome with device number 5"}},
        {"/setup/v1/dome/1/setup", 403, {"no dome with device number 1"}},
        {"/setup/v1/telescope/0/setup", 403, {"no telescope with device number 0"}},
        {"/setup/v1/dome/0/other", 404, {"no such page"}},
        {"/setup/v1/dome", 404, {"no such page"}},
    };
    // The statuses differ on purpose: 403 for a well-formed setup path of a device that does not
    // exist, 404 for a path that is no setup page at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = d.client()->Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // The pages are HTML, while a refusal is plain text.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.status == 200 ? "text/html" : "text/plain", 0), 0u);
        for (const std::string& part : c.says) EXPECT_NE(res->body.find(part), std::string::npos) << res->body;
    }
}

TEST(Setup, APageAddedBeforeTheStartTakesThePlaceholdersPlace) {
    ServedDome d;
    ServerConfig config;
    config.port = 0;
    config.discovery = false;
    // A second server over the same device: d's own server has already started, and the route has
    // to be added before the start to take the place of the built-in page.
    AlpacaServer other(*d.device, config);
    other.http().route("GET", "/setup/v1/dome/0/setup", [](const rotunda::http::Request&, rotunda::http::Response& res) {
        res.setContent("settings page", "text/plain");
    });
    ASSERT_TRUE(other.start());
    httplib::Client client("127.0.0.1", other.port());
    auto mine = client.Get("/setup/v1/dome/0/setup");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->body, "settings page");
    // The added route replaces one page; the server's own page and the refusal for another device
    // number must still work.
    auto server = client.Get("/setup");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    auto missing = client.Get("/setup/v1/dome/5/setup");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 403);
    other.stop();
}

TEST(Server, PortZeroPicksAFreePortAndLoopbackIsTheDefault) {
    ServedDome d;
    EXPECT_GT(d.server->port(), 0);
    // Port 0 lets the system choose a free port, so this must not be the default of 11111, which
    // the lines below check on an unused configuration.
    EXPECT_NE(d.server->port(), 11111);
    EXPECT_EQ(d.server->address(), "127.0.0.1");
    EXPECT_TRUE(d.server->loopbackOnly());
    EXPECT_EQ(ServerConfig{}.port, 11111);
    EXPECT_EQ(ServerConfig{}.address, "127.0.0.1");

    // A second server on the same port cannot start, and says so.
    ServerConfig config;
    // The port that d is listening on at this moment, so the second start is bound to clash.
    config.port = d.server->port();
    config.discovery = false;
    AlpacaServer clash(*d.device, config);
    std::string why;
    EXPECT_FALSE(clash.start(&why));
    // The whole message is compared: the address and port that were tried, followed by the
    // system's own text for the error.
    EXPECT_EQ(why, "cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": Address already in use");
}

TEST(Server, LoopbackAddresses) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true},         {"127.1.2.3", true},
                 {"localhost", true},         {"::1", true},
                 {"0.0.0.0", false},          {"192.168.1.5", false},
                 {"::", false},               {"127.evil.example", false},
                 {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false}};
    for (const auto& c : cases) EXPECT_EQ(rotunda::alpaca::isLoopbackAddress(c.address), c.loopback) << c.address;
}

}  // namespace

namespace {

TEST(Server, ListenAddressArgument) {
    const struct {
        const char* text;
        bool ok;
        const char* address;  // after parsing (from "127.0.0.1", 11111)
        int port;
    } cases[] = {
        {"0.0.0.0:11111", true, "0.0.0.0", 11111},
        {"192.168.1.5:8080", true, "192.168.1.5", 8080},
        {"0.0.0.0", true, "0.0.0.0", 11111},
        {":12000", true, "127.0.0.1", 12000},
        {"localhost:0", true, "localhost", 0},
        {"[::]:11111", true, "::", 11111},
        {"[::1]", true, "::1", 11111},
        {"0.0.0.0:", false, "127.0.0.1", 11111},
        {"0.0.0.0:65536", false, "127.0.0.1", 11111},
        {"0.0.0.0:-1", false, "127.0.0.1", 11111},
        {"0.0.0.0:http", false, "127.0.0.1", 11111},
        {"::1:11111", false, "127.0.0.1", 11111},
        {"[::1", false, "127.0.0.1", 11111},
        {"[::1]11111", false, "127.0.0.1", 11111},
        {"", false, "127.0.0.1", 11111},
    };
    for (const auto& c : cases) {
        std::string address = "127.0.0.1";
        int port = 11111;
        std::string why;
        EXPECT_EQ(rotunda::alpaca::parseListenAddress(c.text, address, port, &why), c.ok) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        // A reason is given exactly when the text is refused.
        EXPECT_EQ(why.empty(), c.ok) << c.text << ": " << why;
    }
}

TEST(Server, StartUpNoticeSaysWhoCanReachTheDome) {
    ServedDome::Options options;
    // Turned on here so that the notice has a discovery port to name.
    options.discovery = true;
    ServedDome d(options);
    std::string local = rotunda::alpaca::listeningNotice(*d.server);
    EXPECT_NE(local.find("http://127.0.0.1:" + std::to_string(d.server->port())), std::string::npos) << local;
    EXPECT_NE(local.find("this machine only"), std::string::npos) << local;
    EXPECT_NE(local.find("UDP port " + std::to_string(d.server->discoveryPort())), std::string::npos) << local;

    ServerConfig config;
    config.address = "0.0.0.0";
    config.port = 0;
    config.discovery = false;
    AlpacaServer wide(*d.device, config);  // not started: the tests stay on loopback
    // The notice can be made before the start, so it has to work from the configured address. That
    // allows the check for a network address without opening a port on it.
    std::string network = rotunda::alpaca::listeningNotice(wide);
    EXPECT_NE(network.find("http://0.0.0.0:"), std::string::npos) << network;
    EXPECT_NE(network.find("TO THE NETWORK"), std::string::npos) << network;
    // With discovery turned off, the notice must not speak of it.
    EXPECT_EQ(network.find("discovery"), std::string::npos) << network;
}

}  // namespace
