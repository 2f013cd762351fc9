// alpaca_server.cpp - HTTP routes, members and replies of the dome server.
#include "alpaca/alpaca_server.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include "alpaca/alpaca_errors.h"
#include "alpaca/alpaca_params.h"
#include "alpaca/command_record.h"
#include "http/checks.h"
#include "http/form.h"

namespace rotunda::alpaca {

using dome::DomeService;
using dome::Outcome;
using dome::Result;
using dome::ShutterState;
using http::ParameterList;

namespace {

using Json = nlohmann::ordered_json;

// What a member handler decides; the server adds the transaction fields.
struct MemberAnswer {
    // When set, answer() replies with HTTP 400 and the reason, and ignores the fields below.
    bool badRequest = false;
    std::string reason;
    // A failure of the dome, as opposed to a malformed request: it travels inside a JSON reply
    // with HTTP status 200.
    int errorNumber = error::Ok;
    std::string errorMessage;
    // Stays empty for commands and failures; a GET then sends its member's default instead.
    std::optional<Json> value;
};

// Leaves errorNumber at Ok, which answer() requires before it sends the value.
MemberAnswer withValue(Json value) {
    MemberAnswer a;
    a.value = std::move(value);
    return a;
}

MemberAnswer withError(int number, std::string message) {
    MemberAnswer a;
    a.errorNumber = number;
    a.errorMessage = std::move(message);
    return a;
}

// Serves success too: an ok outcome maps to number 0, so commands can hand over whatever the
// service returned.
MemberAnswer withOutcome(const Outcome& outcome) { return withError(errorNumber(outcome), outcome.message); }

MemberAnswer badRequest(std::string reason) {
    MemberAnswer a;
    a.badRequest = true;
    a.reason = std::move(reason);
    return a;
}

template <typename T, typename Convert>
MemberAnswer fromResult(const Result<T>& result, Convert convert) {
    // The value is converted only after the result is known to be ok; a failed result is passed on
    // as its outcome, with number and message.
    if (!result.ok()) return withOutcome(result);
    return withValue(convert(result.value));
}

template <typename T>
MemberAnswer fromResult(const Result<T>& result) {
    return fromResult(result, [](const T& v) { return Json(v); });
}

// The shutter's state as the API numbers it.
int shutterNumber(ShutterState s) {
    switch (s) {
        case ShutterState::Open: return 0;
        case ShutterState::Closed: return 1;
        case ShutterState::Opening: return 2;
        case ShutterState::Closing: return 3;
        case ShutterState::Error: return 4;
    }
    // A state outside the enumerators is reported as the error state, so a client is not told that
    // the shutter is open or closed.
    return 4;
}

// For members that are in the table but have no function here. The client gets HTTP 200 with error
// 0x400, whereas a name missing from the table gets HTTP 400.
MemberAnswer notImplemented(const std::string& what) {
    return withError(error::NotImplemented, what + " is not implemented by this dome");
}

// One request as a member sees it: its parameters, and the client that
// sent it, by the name its hold on the dome's link goes by.
struct Call {
    // A reference to the list that answer() holds on its stack, so a handler must not keep the
    // Call beyond its own return.
    const ParameterList& params;
    std::string client;
    // The request named its client (a ClientID).
    bool namedClient = false;
};

// A required parameter of a PUT: present once, and parsable.
template <typename T, typename Parse>
std::optional<T> requireParameter(const ParameterList& params, const char* name, Parse parse, const char* kind,
                                  std::string& reason) {
    // The count follows the list's own matching. In a PUT the names are exact, so "azimuth=90"
    // leaves "Azimuth" missing.
    std::size_t n = params.count(name);
    if (n == 0) {
        reason = std::string("missing parameter ") + name;
        return std::nullopt;
    }
    // Duplicates are refused even when their values agree, so there is no question of which one
    // moves the dome.
    if (n > 1) {
        reason = std::string("parameter ") + name + " is given more than once";
        return std::nullopt;
    }
    // The count is exactly 1 here, so find has something to return.
    std::string text = *params.find(name);
    auto value = parse(text);
    if (!value) {
        // The echoed value is cut to 64 characters, which keeps an oversized parameter out of the
        // reply.
        reason = std::string("parameter ") + name + "=" + text.substr(0, 64) + " is not " + kind;
        return std::nullopt;
    }
    return *value;
}

// NaN and infinity pass this check, because parseDouble accepts them, and go on to the caller as
// values.
std::optional<double> requireNumber(const ParameterList& p, const char* name, std::string& reason) {
    return requireParameter<double>(p, name, [](const std::string& t) { return parseDouble(t); }, "a number",
                                    reason);
}

std::optional<bool> requireBool(const ParameterList& p, const char* name, std::string& reason) {
    return requireParameter<bool>(p, name, [](const std::string& t) { return parseBool(t); },
                                  "true or false", reason);
}

// The Alpaca time stamp form: 2024-05-01T21:14:03.1234567Z.
std::string utcTimeStamp() {
    // The clock is read once, so that the seconds and the fraction below come from the same
    // instant.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Seven decimals mean units of 100 ns: the nanoseconds within the second, divided by 100. A
    // fraction of 0.123456789 s gives 1234567, and %07lld keeps leading zeros for small ones.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
                 1000000000LL / 100;
    std::tm utc{};
    // The reentrant form writes to the local tm, so requests handled on different threads do not
    // share a buffer.
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(ticks));
    return text;
}

// DeviceState: every item its own member can read, from one moment of the
// dome's state; an item that cannot be read is left out (its member tells
// why). Only a dome that is not connected fails as a whole.
MemberAnswer deviceState(DomeService& d) {
    // One call to state() supplies all the items, so they cannot contradict each other the way
    // separate reads could. The conversion below does not run when that call fails.
    return fromResult(d.state(), [](const dome::DomeState& s) {
        Json list = Json::array();
        // Takes any optional: an empty one adds nothing to the list, a filled one adds a Name and
        // Value pair.
        auto item = [&](const char* name, const auto& value) {
            if (value) list.push_back(Json{{"Name", name}, {"Value", *value}});
        };
        item("AtHome", s.atHome);
        item("AtPark", s.atPark);
        item("Azimuth", s.azimuth);
        // The state must become its API number first, and the outer test keeps an empty optional
        // from being dereferenced for that. The number is wrapped in an optional again to suit
        // item.
        if (s.shutter) item("ShutterStatus", std::optional<int>(shutterNumber(*s.shutter)));
        item("Slewing", s.slewing);
        // Stamped while the list is being built, after the state was read.
        list.push_back(Json{{"Name", "TimeStamp"}, {"Value", utcTimeStamp()}});
        return list;
    });
}

using GetMember = std::function<MemberAnswer(DomeService&, const Call&)>;
using PutMember = std::function<MemberAnswer(DomeService&, const Call&)>;

// One row of the member table. An empty get or put means that the member does not take that
// method; answer() checks this before it calls either, and at least one of the two must be set.
struct Member {
    GetMember get;
    PutMember put;
    // The Value of a GET that fails: the default of the member's type.
    Json none;
};

// A PUT member that takes one required number.
PutMember numberCommand(const char* parameter, Outcome (DomeService::*command)(double)) {
    // Captures the name as a bare pointer, so callers must pass a string that outlives the table,
    // such as a literal.
    return [parameter, command](DomeService& d, const Call& c) {
        std::string reason;
        auto value = requireNumber(c.params, parameter, reason);
        if (!value) return badRequest(reason);
        // Reached only with a parsed number; a missing, repeated or malformed one has already
        // become HTTP 400 and the service has not been called.
        return withOutcome((d.*command)(*value));
    };
}

// For commands without parameters of their own. Extra ones in the request are ignored, apart from
// the client identifiers that answer() checks.
PutMember plainCommand(Outcome (DomeService::*command)()) {
    return [command](DomeService& d, const Call&) { return withOutcome((d.*command)()); };
}

// A PUT member of the link, for the client that sends it.
PutMember linkCommand(Outcome (DomeService::*command)(const std::string&)) {
    // Hands over the client's name, so that the service can tell whose connect or disconnect this
    // is.
    return [command](DomeService& d, const Call& c) { return withOutcome((d.*command)(c.client)); };
}

// For capabilities, which the service returns as a plain bool: these reads have no failure path
// and carry no error number.
GetMember flag(bool (DomeService::*read)() const) {
    return [read](DomeService& d, const Call&) { return withValue((d.*read)()); };
}

// For readings that can fail. A failed one becomes an error number and message, and answer() adds
// the member's default value.
template <typename T>
GetMember status(Result<T> (DomeService::*read)() const) {
    return [read](DomeService& d, const Call&) { return fromResult((d.*read)()); };
}

GetMember text(std::string (DomeService::*read)() const) {
    return [read](DomeService& d, const Call&) { return withValue((d.*read)()); };
}

// The value is captured when the table is built and copied into each answer.
GetMember fixed(Json value) {
    return [value](DomeService&, const Call&) { return withValue(value); };
}

// Defaults for the Value of a failed GET, typed to match the member so that a client's JSON
// decoder still finds what it expects. The table copies them when it is first built, so
// memberTable() must not be called before this file's globals are initialised.
const Json kNoBool = false;
const Json kNoNumber = 0.0;
const Json kNoInteger = 0;
const Json kNoText = "";
const Json kNoList = Json::array();

// Built on the first call and only read afterwards; the language makes that first construction
// safe against concurrent callers. Keys are lower case and are compared exactly, so "Azimuth" in a
// path is an unknown member.
const std::map<std::string, Member, std::less<>>& memberTable() {
    static const std::map<std::string, Member, std::less<>> table = [] {
        std::map<std::string, Member, std::less<>> m;
        // ---- common members
        // A client's connected is its own: true from its connect until its
        // disconnect while the link is up. A request that names no client
        // reads whether the link is up.
        m["connected"] = {
            [](DomeService& d, const Call& c) {
                return fromResult(c.namedClient ? d.connectedFor(c.client) : d.connected());
            },
            [](DomeService& d, const Call& c) {
                std::string reason;
                // PUT names match exactly, so the parameter must be spelled "Connected" even
                // though the member in the path is lower case.
                auto wanted = requireBool(c.params, "Connected", reason);
                if (!wanted) return badRequest(reason);
                return withOutcome(d.setConnected(*wanted, c.client));
            },
            kNoBool};
        // The empty last field is a null Json. It is never sent, because a Value goes out only
        // with a GET and this member has none.
        m["connect"] = {nullptr, linkCommand(&DomeService::connect), {}};
        m["disconnect"] = {nullptr, linkCommand(&DomeService::disconnect), {}};
        m["connecting"] = {[](DomeService& d, const Call&) { return fromResult(d.connecting()); }, nullptr, kNoBool};
        m["description"] = {text(&DomeService::description), nullptr, kNoText};
        m["driverinfo"] = {text(&DomeService::driverInfo), nullptr, kNoText};
        m["driverversion"] = {text(&DomeService::driverVersion), nullptr, kNoText};
        // The dome interface of the API's third version.
        m["interfaceversion"] = {fixed(3), nullptr, kNoInteger};
        m["name"] = {text(&DomeService::name), nullptr, kNoText};
        // An empty list, in step with "action", which refuses whatever action it is asked for.
        m["supportedactions"] = {fixed(Json::array()), nullptr, kNoList};
        m["devicestate"] = {[](DomeService& d, const Call&) { return deviceState(d); }, nullptr, kNoList};
        m["action"] = {nullptr,
                       [](DomeService&, const Call&) {
                           // Has its own number, 0x40C, distinct from the 0x400 of a member that
                           // is not implemented.
                           return withError(error::ActionNotImplemented, "this dome supports no actions");
                       },
                       {}};
        for (const char* command : {"commandblind", "commandbool", "commandstring"}) {
            std::string name = command;
            // The name is captured by value because the loop's string is gone before the handler
            // runs.
            m[name] = {nullptr, [name](DomeService&, const Call&) { return notImplemented(name); }, {}};
        }

        // ---- dome members
        m["altitude"] = {[](DomeService&, const Call&) { return notImplemented("altitude"); }, nullptr, kNoNumber};
        m["athome"] = {status(&DomeService::atHome), nullptr, kNoBool};
        m["atpark"] = {status(&DomeService::atPark), nullptr, kNoBool};
        m["azimuth"] = {status(&DomeService::azimuth), nullptr, kNoNumber};
        m["canfindhome"] = {flag(&DomeService::canFindHome), nullptr, kNoBool};
        m["canpark"] = {flag(&DomeService::canPark), nullptr, kNoBool};
        // Must agree with altitude and slewtoaltitude, which both answer "not implemented". A dome
        // that gains altitude control needs all three changed together.
        m["cansetaltitude"] = {fixed(false), nullptr, kNoBool};
        m["cansetazimuth"] = {flag(&DomeService::canSetAzimuth), nullptr, kNoBool};
        m["cansetpark"] = {flag(&DomeService::canSetPark), nullptr, kNoBool};
        m["cansetshutter"] = {flag(&DomeService::canSetShutter), nullptr, kNoBool};
        m["canslave"] = {flag(&DomeService::canSlave), nullptr, kNoBool};
        m["cansyncazimuth"] = {flag(&DomeService::canSyncAzimuth), nullptr, kNoBool};
        // Written out because the state has to be converted to its API number; status() would put
        // the raw enum into the Json.
        m["shutterstatus"] = {[](DomeService& d, const Call&) {
                                  return fromResult(d.shutterStatus(),
                                                    [](ShutterState s) { return Json(shutterNumber(s)); });
                              },
                              nullptr, kNoInteger};
        m["slaved"] = {[](DomeService& d, const Call&) { return fromResult(d.slaved()); },
                       [](DomeService& d, const Call& c) {
                           std::string reason;
                           auto slaved = requireBool(c.params, "Slaved", reason);
                           if (!slaved) return badRequest(reason);
                           // Slaving passes on the client's name, as the link commands do; the
                           // motion commands below do not.
                           return withOutcome(d.setSlaved(*slaved, c.client));
                       },
                       kNoBool};
        m["slewing"] = {status(&DomeService::slewing), nullptr, kNoBool};
        // The path tails of abortslew and closeshutter are also spelled out in isUrgentCommand, so
        // renaming either here means changing it there.
        m["abortslew"] = {nullptr, plainCommand(&DomeService::abortSlew), {}};
        m["closeshutter"] = {nullptr, plainCommand(&DomeService::closeShutter), {}};
        m["findhome"] = {nullptr, plainCommand(&DomeService::findHome), {}};
        m["openshutter"] = {nullptr, plainCommand(&DomeService::openShutter), {}};
        m["park"] = {nullptr, plainCommand(&DomeService::park), {}};
        m["setpark"] = {nullptr, plainCommand(&DomeService::setPark), {}};
        m["slewtoaltitude"] = {nullptr,
                               [](DomeService&, const Call& c) {
                                   std::string reason;
                                   // The parameter is checked although the command does nothing. A
                                   // malformed request thus gets HTTP 400 as with other commands,
                                   // and a well-formed one gets error 0x400.
                                   if (!requireNumber(c.params, "Altitude", reason)) return badRequest(reason);
                                   return notImplemented("slewtoaltitude");
                               },
                               {}};
        // Both azimuth commands read a parameter called "Azimuth" and differ just in the service
        // method they call.
        m["slewtoazimuth"] = {nullptr, numberCommand("Azimuth", &DomeService::slewToAzimuth), {}};
        m["synctoazimuth"] = {nullptr, numberCommand("Azimuth", &DomeService::syncToAzimuth), {}};
        return m;
    }();
    return table;
}

// Falls back to 0 when the identifier is missing, repeated or not a number. The management and
// busy replies depend on this, since they do not run identifierProblem first.
std::uint32_t clientTransaction(const ParameterList& params) {
    if (params.count("ClientTransactionID") != 1) return 0;
    auto value = parseUint32(*params.find("ClientTransactionID"));
    return value ? *value : 0;
}

// Why a request's client identifiers cannot be used (empty: they can):
// ClientID and ClientTransactionID are unsigned 32-bit numbers wherever
// they are given.
std::string identifierProblem(const ParameterList& params) {
    // Walks all the items rather than looking a name up, so a bad second ClientID is found too.
    for (const auto& [name, value] : params.items()) {
        for (const char* id : {"ClientID", "ClientTransactionID"}) {
            // Repeats the list's own matching rule. In a GET "clientid=x" is refused; in a PUT
            // that spelling is a different, unknown parameter and is ignored.
            const bool same = params.matching() == ParameterList::Matching::IgnoreCase
                                  ? http::equalsIgnoreCase(name, id)
                                  : name == id;
            if (same && !parseUint32(value))
                return std::string("parameter ") + id + "=" + value.substr(0, 64) +
                       " is not an unsigned 32-bit number";
        }
    }
    return {};
}

// The name a client's hold on the link goes by: its ClientID, or, for a
// request that names none, the one unnamed client.
std::string clientName(const ParameterList& params, bool& named) {
    // Presence is tested before find is dereferenced. Callers run identifierProblem first; without
    // it a malformed ClientID would silently count as the unnamed client.
    const std::optional<std::uint32_t> id =
        params.count("ClientID") > 0 ? parseUint32(*params.find("ClientID")) : std::nullopt;
    named = id.has_value();
    if (!named) return dome::kUnnamedHolder;
    // Built from the parsed number, not the text, so "7" and "007" both give "Alpaca client 7" and
    // share one hold.
    return "Alpaca client " + std::to_string(*id);
}

// A 200 carries the JSON body; any other status carries its reason as plain text.
void sendAnswer(http::Response& res, const ApiAnswer& a) {
    res.status = a.httpStatus;
    if (a.httpStatus == 200) {
        res.setContent(a.json, "application/json");
    } else {
        res.setContent(a.reason, "text/plain");
    }
}

// Assumes that a member has at least one handler: without a get it is reported as PUT.
std::string allowedMethods(const Member& m) {
    if (m.get && m.put) return "GET or PUT";
    return m.get ? "GET" : "PUT";
}

constexpr const char* kApiRoot = "/api/";
constexpr const char* kApiShape = "the device API is /api/v1/{device type}/{device number}/{member}";

// "dome/0/azimuth" to its three parts; false for any other shape (an empty
// part, a part more, a trailing '/').
bool splitApiPath(const std::string& rest, std::string parts[3]) {
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t slash = rest.find('/', start);
        const bool last = i == 2;
        // A slash must follow the first two parts and must be absent after the third, so "dome/0"
        // fails at i = 1 and "dome/0/azimuth/" fails at i = 2. On failure some parts may already
        // be filled in.
        if (last != (slash == std::string::npos)) return false;
        parts[i] = rest.substr(start, last ? std::string::npos : slash - start);
        if (parts[i].empty()) return false;
        // After the last part slash is npos and this wraps to 0, which does no harm because the
        // loop has ended.
        start = slash + 1;
    }
    return true;
}

// Why a device API path cannot be answered (empty: it can), with its parts.
std::string apiPathProblem(const std::string& path, std::string parts[3]) {
    // The path must begin with kApiRoot, which the prefix routes ensure; substr would throw on a
    // path shorter than the root.
    const std::string root = kApiRoot;
    const std::size_t slash = path.find('/', root.size());
    // For "/api/v1/dome/0/azimuth" the slash is at 7, which gives substr(5, 2) = "v1". Without a
    // further slash the whole remainder is taken as the version.
    const std::string version = path.substr(root.size(), slash == std::string::npos ? slash : slash - root.size());
    // Checked before the shape, so that a client of another API version learns that the version is
    // the problem.
    if (version != "v1") return "API version '" + version.substr(0, 32) + "' is not served: " + kApiShape;
    if (slash == std::string::npos || !splitApiPath(path.substr(slash + 1), parts)) return kApiShape;
    return {};
}

// The members whose PUT is an emergency stop: never refused for want of a
// worker (see http::Server).
bool isUrgentCommand(const http::Request& req) {
    // Looks at the tail of the path, since the choice is made without splitting it. The leading
    // '/' in each tail makes it match a whole last part, and the size test keeps the subtraction
    // from wrapping.
    const std::string& p = req.path;
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        return p.size() >= t.size() && p.compare(p.size() - t.size(), t.size(), t) == 0;
    };
    return endsWith("/abortslew") || endsWith("/closeshutter");
}

}  // namespace

bool isLoopbackAddress(const std::string& address) { return http::isLoopbackName(address); }

// Accepts ADDR, ADDR:PORT, :PORT, [ADDR] and [ADDR]:PORT. A part that is left out keeps the
// caller's value, so ":8080" changes only the port. On failure neither output is touched.
bool parseListenAddress(const std::string& text, std::string& address, int& port, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::string host = text;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos) return fail("unclosed '[' in " + text);
        // The brackets are dropped: "[::1]:80" gives the host "::1" and the rest ":80".
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail("expected ':PORT' after ']' in " + text);
            portText = rest.substr(1);
            if (portText.empty()) return fail("missing port in " + text);
        }
    } else {
        auto colon = text.rfind(':');
        if (colon != std::string::npos) {
            // If the first and last colon differ, there are at least two. In a bare "::1" it would
            // be unclear whether the final 1 is a port.
            if (text.find(':') != colon) return fail("an IPv6 address is written [ADDR]:PORT, not " + text);
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) return fail("missing port in " + text);
        }
    }
    // Catches an empty text and also "[]", which name neither an address nor a port.
    if (host.empty() && portText.empty()) return fail("empty listening address");
    int newPort = port;
    if (!portText.empty()) {
        auto value = parseUint32(portText);
        // Port 0 is let through. The digits-only parse already rules out a sign, and its 32-bit
        // limit keeps the comparison meaningful for long inputs.
        if (!value || *value > 65535) return fail("port " + portText + " is not a number from 0 to 65535");
        newPort = static_cast<int>(*value);
    }
    // The outputs are written here, after the last check that can fail.
    if (!host.empty()) address = host;
    port = newPort;
    return true;
}

std::string listeningNotice(const AlpacaServer& server) {
    std::vector<std::string> where = server.boundAddresses();
    // Before the server listens there are no bound addresses, so the configured one is named
    // instead.
    if (where.empty()) where.push_back(server.address());
    auto url = [&](const std::string& a) {
        // An IPv6 address is put in brackets, because its colons would otherwise run into the port
        // in the URL.
        return "http://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(server.port()) +
               "/api/v1/dome/0/";
    };
    std::string text = "Serving the dome on " + url(where.front());
    // Joins the URLs as a sentence would: three of them read "A, B and C".
    for (std::size_t i = 1; i < where.size(); ++i) text += (i + 1 == where.size() ? " and " : ", ") + url(where[i]);
    if (server.loopbackOnly()) {
        text += " to this machine only";
    } else {
        text += " TO THE NETWORK: every machine that can reach this address can move the dome";
    }
    for (const std::string& missing : server.unboundAddresses()) text += "; not bound on " + missing;
    if (server.discoveryPort() > 0) text += "; discovery on UDP port " + std::to_string(server.discoveryPort());
    return text + ".";
}

// The config is moved into config_ first and http_ reads its limits from there. Members are
// initialised in the order the class declares them, so config_ must stay declared ahead of http_.
AlpacaServer::AlpacaServer(DomeService& device, ServerConfig config)
    : device_(device), config_(std::move(config)), http_(config_.limits) {
    http_.setLog(config_.log);
    installRoutes();
}

// The route handlers capture this, so serving has to end before the members they use are
// destroyed.
AlpacaServer::~AlpacaServer() { stop(); }

bool AlpacaServer::loopbackOnly() const {
    // Once listening, the addresses really bound decide; before that there is only the configured
    // text to go by. A host name may look different before and after.
    if (!http_.boundAddresses().empty()) return http_.loopbackOnly();
    return isLoopbackAddress(config_.address);
}

// Runs one device request without touching HTTP objects. The checks go from encoding through
// device, member and method to the identifiers, and the handler is called only when they have all
// passed, so a refused request does not reach the dome.
ApiAnswer AlpacaServer::answer(const std::string& method, const std::string& deviceType,
                               const std::string& deviceNumber, const std::string& member,
                               const std::string& parameterText) {
    ApiAnswer out;
    // Fills the shared result and returns a copy, so each check can end the method in one
    // statement.
    auto fail = [&](int status, std::string reason) {
        out.httpStatus = status;
        out.reason = std::move(reason);
        return out;
    };
    bool isGet = method == "GET";
    bool isPut = method == "PUT";
    // Other methods also parse with exact names, but the method check below turns them away before
    // the names matter.
    auto params = ParameterList::parseForm(
        parameterText, isGet ? ParameterList::Matching::IgnoreCase : ParameterList::Matching::Exact);
    if (!params) return fail(400, "malformed parameter encoding");
    if (deviceType != "dome") return fail(400, "unknown device type " + deviceType.substr(0, 64));
    if (deviceNumber != "0") return fail(400, "no dome with device number " + deviceNumber.substr(0, 64));
    const auto& table = memberTable();
    auto found = table.find(member);
    if (found == table.end()) return fail(400, "unknown member " + member.substr(0, 64));
    const Member& m = found->second;
    // HEAD counts as neither GET nor PUT here; the api route renames it to GET before calling.
    if ((isGet && !m.get) || (isPut && !m.put) || (!isGet && !isPut)) {
        return fail(400, "member " + member + " is used with " + allowedMethods(m) + ", not " + method.substr(0, 16));
    }
    // Comes before the handler, so that a command with an unusable identifier is refused before it
    // moves anything.
    if (std::string why = identifierProblem(*params); !why.empty()) return fail(400, why);

    // The name starts out empty and is set on the next line, because clientName also fills in
    // namedClient.
    Call call{*params, {}, false};
    call.client = clientName(*params, call.namedClient);
    MemberAnswer result;
    // An exception from the service ends here as HTTP 500. Its text goes to the log, while the
    // client gets a fixed phrase.
    try {
        result = isGet ? m.get(device_, call) : m.put(device_, call);
    } catch (const std::exception& e) {
        if (config_.log) config_.log(std::string("internal fault in ") + member + ": " + e.what());
        return fail(500, "internal fault");
    } catch (...) {
        if (config_.log) config_.log(std::string("internal fault in ") + member);
        return fail(500, "internal fault");
    }
    if (result.badRequest) return fail(400, result.reason);

    // The ordered Json type writes the fields in the order they are added, so Value comes first.
    Json body = Json::object();
    // A GET always carries a Value: the one read, or, when it failed, the
    // default of its type (which the ErrorNumber says not to use).
    if (isGet) body["Value"] = result.errorNumber == error::Ok && result.value ? *result.value : m.none;
    body["ClientTransactionID"] = clientTransaction(*params);
    // Counted when a JSON body is built, so requests refused with 400 or 500 use up no number.
    // Management and busy replies draw on the same counter.
    body["ServerTransactionID"] = ++serverTransaction_;
    body["ErrorNumber"] = result.errorNumber;
    body["ErrorMessage"] = result.errorMessage;
    out.json = body.dump();
    return out;
}

std::string AlpacaServer::managementReply(const std::string& query, const Json& value) {
    // Unlike answer(), this does not refuse a query it cannot decode; the reply merely carries
    // transaction 0.
    auto params = ParameterList::parseForm(query, ParameterList::Matching::IgnoreCase);
    Json body = Json::object();
    body["Value"] = value;
    body["ClientTransactionID"] = params ? clientTransaction(*params) : 0u;
    body["ServerTransactionID"] = ++serverTransaction_;
    body["ErrorNumber"] = 0;
    body["ErrorMessage"] = "";
    return body.dump();
}

// Built when a PUT finds no free worker. The member has not run, so the client may send the
// command again. The form is parsed just to return the client's transaction number.
std::string AlpacaServer::busyReply(const std::string& form, std::size_t busy) {
    auto params = ParameterList::parseForm(form, ParameterList::Matching::Exact);
    Json body = Json::object();
    body["ClientTransactionID"] = params ? clientTransaction(*params) : 0u;
    body["ServerTransactionID"] = ++serverTransaction_;
    body["ErrorNumber"] = error::InvalidOperation;
    // With busy = 1 it reads "the server is busy with 1 other command; try again".
    body["ErrorMessage"] = "the server is busy with " + std::to_string(busy) + (busy == 1 ? " other command" : " other commands") +
                           "; try again";
    return body.dump();
}

std::string AlpacaServer::hostRefusal(const http::Request& req) const {
    // The Host header is checked only while the server is limited to loopback. Served to the
    // network, it may be reached under names the server cannot know.
    if (!loopbackOnly()) return {};
    return http::loopbackHostRefusal(req.header("Host"));
}

void AlpacaServer::installRoutes() {
    // True means that the 403 has already been written and the calling handler must return at
    // once.
    auto refused = [this](const http::Request& req, http::Response& res) {
        std::string why = hostRefusal(req);
        if (why.empty()) return false;
        res.status = 403;
        res.setContent(std::move(why), "text/plain");
        return true;
    };

    auto api = [this, refused](const http::Request& req, http::Response& res) {
        // Comes first, so a refused request neither triggers clientRequest nor reaches the event
        // record.
        if (refused(req, res)) return;
        // Called before the path is examined, so a request with a bad path or an unknown member
        // counts as a client request too.
        if (config_.clientRequest) config_.clientRequest();
        std::string parts[3];
        if (std::string why = apiPathProblem(req.path, parts); !why.empty()) {
            res.status = 400;
            res.setContent(std::move(why), "text/plain");
            return;
        }
        // From here on a HEAD is handled as a GET, including in the choice of what to record.
        std::string method = req.method == "HEAD" ? "GET" : req.method;
        std::string text;
        if (method == "GET") {
            text = req.query;
        } else if (method == "PUT") {
            // The type matters only when there is a body: a PUT such as park may arrive with no
            // body and no Content-Type. This refusal returns before the recording step.
            if (!req.body.empty() && !http::isMediaType(req.headerValue("Content-Type"),
                                                       "application/x-www-form-urlencoded")) {
                ApiAnswer a;
                a.httpStatus = 400;
                a.reason = "PUT parameters must be form-encoded (application/x-www-form-urlencoded)";
                sendAnswer(res, a);
                return;
            }
            text = req.body;
        }
        // The steady clock is used because a change of the system time must not distort the
        // measured duration.
        const auto began = std::chrono::steady_clock::now();
        const ApiAnswer a = answer(method, parts[0], parts[1], parts[2], text);
        // Commands are recorded whenever there is an event sink, including those answer() refused.
        // Reads are recorded on request, as clients may poll them often.
        if (config_.events && (method != "GET" || config_.recordReads))
            config_.events->record(commandRecord(
                method, parts[2], text, req.remoteAddress, a,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)));
        sendAnswer(res, a);
    };
    // GETs answer from the device's cache at once; a PUT may wait for the
    // driver, so it runs on a worker.
    http::RouteOptions put;
    put.run = http::Run::OnWorker;
    // Chosen per request, since one PUT route serves all the members and just two of them are
    // urgent.
    put.urgent = isUrgentCommand;
    // Replaces the api handler when no worker is free, so it has to repeat the Host check and the
    // clientRequest call that the handler would have made.
    put.busy = [this](const http::Request& req, http::Response& res, std::size_t busy) {
        if (std::string why = hostRefusal(req); !why.empty()) {
            res.status = 403;
            res.setContent(std::move(why), "text/plain");
            return;
        }
        if (config_.clientRequest) config_.clientRequest();
        res.setContent(busyReply(req.body, busy), "application/json");
    };
    // Every path under /api/ is the device API's: one it cannot answer (an
    // API version it does not serve, a path of another shape, a method a
    // member does not take) gets 400 with the reason.
    http_.routePrefix("GET", kApiRoot, api);
    // Takes the worker options, unlike the GET route. The route for any method follows, so that it
    // does not catch PUTs before this one.
    http_.routePrefix("PUT", kApiRoot, api, put);
    http_.routePrefix("", kApiRoot, api);

    // Registers a pair of routes for one path: GET gets the reply, other methods get 405. The
    // value is a function that runs on each request, so the reply reflects the state at that
    // moment.
    auto management = [this, refused](const char* path, std::function<Json()> value) {
        http_.route("GET", path, [this, value, refused](const http::Request& req, http::Response& res) {
            if (refused(req, res)) return;
            res.setContent(managementReply(req.query, value()), "application/json");
        });
        http_.route("", path, [refused](const http::Request& req, http::Response& res) {
            if (refused(req, res)) return;
            res.status = 405;
            res.setHeader("Allow", "GET");
            res.setContent("the management API is read with GET", "text/plain");
        });
    };
    // Has to agree with the "v1" that apiPathProblem accepts.
    management("/management/apiversions", [] { return Json::array({1}); });
    management("/management/v1/description", [this] {
        return Json{{"ServerName", config_.info.serverName},
                    {"Manufacturer", config_.info.manufacturer},
                    {"ManufacturerVersion", config_.info.manufacturerVersion},
                    {"Location", config_.info.location}};
    });
    // Type and number must match what answer() accepts, "dome" and "0", because clients build
    // their device paths from this list.
    management("/management/v1/configureddevices", [this] {
        return Json::array({Json{{"DeviceName", device_.name()},
                                 {"DeviceType", "Dome"},
                                 {"DeviceNumber", 0},
                                 {"UniqueID", device_.uniqueId()}}});
    });
}

bool AlpacaServer::start(std::string* error) {
    // A repeated call succeeds without registering the routes or binding the port a second time.
    if (started_) return true;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };

    // The server's own setup page (unless another module serves it) names
    // who serves; the dome's is a placeholder unless another module serves
    // it. Routes added by other modules before this point are matched first.
    auto refusedPage = [this](const http::Request& req, http::Response& res) {
        std::string why = hostRefusal(req);
        if (why.empty()) return false;
        res.status = 403;
        res.setContent(std::move(why), "text/plain");
        return true;
    };
    // Escapes the title but inserts the body as it is, so callers must pass names in the body
    // through htmlText themselves.
    auto page = [](const std::string& title, const std::string& body) {
        return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + http::htmlText(title) +
               "</title></head><body>" + body + "</body></html>";
    };
    // A page that another module registered before start() stays in place and this one is not
    // added.
    if (!http_.hasRoute("GET", "/setup")) {
        http_.route("GET", "/setup", [this, refusedPage, page](const http::Request& req, http::Response& res) {
            if (refusedPage(req, res)) return;
            const ServerInfo& i = config_.info;
            res.setContent(page(i.serverName, "<h1>" + http::htmlText(i.serverName) + "</h1><p>" + http::htmlText(i.manufacturer) +
                                                  ", version " + http::htmlText(i.manufacturerVersion) +
                                                  "</p><p>Dome 0: <a href=\"/setup/v1/dome/0/setup\">" +
                                                  http::htmlText(device_.name()) + "</a></p>"),
                           "text/html");
        });
    }
    if (!http_.hasRoute("GET", "/setup/v1/dome/0/setup")) {
        http_.route("GET", "/setup/v1/dome/0/setup", [this, refusedPage, page](const http::Request& req,
                                                                                http::Response& res) {
            if (refusedPage(req, res)) return;
            res.setContent(page(device_.name() + " setup",
                                "<h1>" + http::htmlText(device_.name()) +
                                    "</h1><p>The settings of this dome are not available on this page yet; "
                                    "change them with the host's settings dialog.</p>"),
                           "text/html");
        });
    }
    // The setup page of a device this server does not have.
    http_.routePrefix("GET", "/setup/v1/", [refusedPage](const http::Request& req, http::Response& res) {
        if (refusedPage(req, res)) return;
        std::string parts[3];
        const std::string rest = req.path.substr(std::string("/setup/v1/").size());
        // "dome/1/setup" has the right shape but names a device that does not exist, so it gets
        // 403; a path of another shape drops through to the 404 below.
        if (splitApiPath(rest, parts) && parts[2] == "setup") {
            res.status = 403;
            res.setContent("this server has no " + parts[0].substr(0, 64) + " with device number " +
                               parts[1].substr(0, 64) + ": its one device is dome 0 (/setup/v1/dome/0/setup)",
                           "text/plain");
            return;
        }
        res.status = 404;
        res.setContent("no such page: a device's setup page is /setup/v1/{device type}/{device number}/setup",
                       "text/plain");
    });

    std::string why;
    // Listening comes before discovery, because the responder has to announce the port really
    // bound, which is unknown until now if the configured port is 0.
    if (!http_.listen(config_.address, config_.port, &why)) return fail(why);
    port_ = http_.port();

    if (config_.discovery) {
        std::string where = config_.discoveryAddress;
        if (where.empty()) where = config_.address.find(':') != std::string::npos ? "::" : "0.0.0.0";
        discovery_ = std::make_unique<DiscoveryResponder>(where, config_.discoveryPort, port_, config_.address);
        // A failed responder fails the whole start, so the HTTP side is stopped again and the
        // caller is not left with a half-started server.
        if (!discovery_->start(&why)) {
            discovery_.reset();
            http_.stop();
            return fail(why);
        }
    }
    started_ = true;
    return true;
}

void AlpacaServer::stop() {
    // Discovery ends first, so that clients are not directed to an HTTP port that is already
    // closing.
    if (discovery_) discovery_->stop();
    http_.stop();
    // Lets a later start() go through its full sequence again instead of returning early.
    started_ = false;
}

}  // namespace rotunda::alpaca
