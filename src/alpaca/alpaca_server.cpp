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
    bool badRequest = false;
    std::string reason;
    int errorNumber = error::Ok;
    std::string errorMessage;
    std::optional<Json> value;
};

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

MemberAnswer withOutcome(const Outcome& outcome) { return withError(errorNumber(outcome), outcome.message); }

MemberAnswer badRequest(std::string reason) {
    MemberAnswer a;
    a.badRequest = true;
    a.reason = std::move(reason);
    return a;
}

template <typename T, typename Convert>
MemberAnswer fromResult(const Result<T>& result, Convert convert) {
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
    return 4;
}

MemberAnswer notImplemented(const std::string& what) {
    return withError(error::NotImplemented, what + " is not implemented by this dome");
}

// A required parameter of a PUT: present once, and parsable.
template <typename T, typename Parse>
std::optional<T> requireParameter(const ParameterList& params, const char* name, Parse parse, const char* kind,
                                  std::string& reason) {
    std::size_t n = params.count(name);
    if (n == 0) {
        reason = std::string("missing parameter ") + name;
        return std::nullopt;
    }
    if (n > 1) {
        reason = std::string("parameter ") + name + " is given more than once";
        return std::nullopt;
    }
    std::string text = *params.find(name);
    auto value = parse(text);
    if (!value) {
        reason = std::string("parameter ") + name + "=" + text.substr(0, 64) + " is not " + kind;
        return std::nullopt;
    }
    return *value;
}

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
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
                 1000000000LL / 100;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(ticks));
    return text;
}

using GetMember = std::function<MemberAnswer(DomeService&)>;
using PutMember = std::function<MemberAnswer(DomeService&, const ParameterList&)>;

struct Member {
    GetMember get;
    PutMember put;
};

// A PUT member that takes one required number.
PutMember numberCommand(const char* parameter, Outcome (DomeService::*command)(double)) {
    return [parameter, command](DomeService& d, const ParameterList& p) {
        std::string reason;
        auto value = requireNumber(p, parameter, reason);
        if (!value) return badRequest(reason);
        return withOutcome((d.*command)(*value));
    };
}

PutMember plainCommand(Outcome (DomeService::*command)()) {
    return [command](DomeService& d, const ParameterList&) { return withOutcome((d.*command)()); };
}

GetMember flag(bool (DomeService::*read)() const) {
    return [read](DomeService& d) { return withValue((d.*read)()); };
}

const std::map<std::string, Member, std::less<>>& memberTable() {
    static const std::map<std::string, Member, std::less<>> table = [] {
        std::map<std::string, Member, std::less<>> m;
        // ---- common members
        m["connected"] = {
            [](DomeService& d) { return fromResult(d.connected()); },
            [](DomeService& d, const ParameterList& p) {
                std::string reason;
                auto wanted = requireBool(p, "Connected", reason);
                if (!wanted) return badRequest(reason);
                return withOutcome(d.setConnected(*wanted));
            }};
        m["connect"] = {nullptr, plainCommand(&DomeService::connect)};
        m["disconnect"] = {nullptr, plainCommand(&DomeService::disconnect)};
        m["connecting"] = {[](DomeService& d) { return fromResult(d.connecting()); }, nullptr};
        m["description"] = {[](DomeService& d) { return withValue(d.description()); }, nullptr};
        m["driverinfo"] = {[](DomeService& d) { return withValue(d.driverInfo()); }, nullptr};
        m["driverversion"] = {[](DomeService& d) { return withValue(d.driverVersion()); }, nullptr};
        // The dome interface of the API's third version.
        m["interfaceversion"] = {[](DomeService&) { return withValue(3); }, nullptr};
        m["name"] = {[](DomeService& d) { return withValue(d.name()); }, nullptr};
        m["supportedactions"] = {[](DomeService&) { return withValue(Json::array()); }, nullptr};
        m["devicestate"] = {[](DomeService& d) {
                                return fromResult(d.state(), [](const dome::DomeState& s) {
                                    Json list = Json::array();
                                    auto item = [&](const char* name, Json value) {
                                        list.push_back(Json{{"Name", name}, {"Value", std::move(value)}});
                                    };
                                    item("AtHome", s.atHome);
                                    item("AtPark", s.atPark);
                                    item("Azimuth", s.azimuth);
                                    if (s.shutter) item("ShutterStatus", shutterNumber(*s.shutter));
                                    item("Slewing", s.slewing);
                                    item("TimeStamp", utcTimeStamp());
                                    return list;
                                });
                            },
                            nullptr};
        m["action"] = {nullptr, [](DomeService&, const ParameterList&) {
                           return withError(error::ActionNotImplemented, "this dome supports no actions");
                       }};
        for (const char* command : {"commandblind", "commandbool", "commandstring"}) {
            std::string name = command;
            m[name] = {nullptr, [name](DomeService&, const ParameterList&) { return notImplemented(name); }};
        }

        // ---- dome members
        m["altitude"] = {[](DomeService&) { return notImplemented("altitude"); }, nullptr};
        m["athome"] = {[](DomeService& d) { return fromResult(d.atHome()); }, nullptr};
        m["atpark"] = {[](DomeService& d) { return fromResult(d.atPark()); }, nullptr};
        m["azimuth"] = {[](DomeService& d) { return fromResult(d.azimuth()); }, nullptr};
        m["canfindhome"] = {flag(&DomeService::canFindHome), nullptr};
        m["canpark"] = {flag(&DomeService::canPark), nullptr};
        m["cansetaltitude"] = {[](DomeService&) { return withValue(false); }, nullptr};
        m["cansetazimuth"] = {flag(&DomeService::canSetAzimuth), nullptr};
        m["cansetpark"] = {flag(&DomeService::canSetPark), nullptr};
        m["cansetshutter"] = {flag(&DomeService::canSetShutter), nullptr};
        m["canslave"] = {flag(&DomeService::canSlave), nullptr};
        m["cansyncazimuth"] = {flag(&DomeService::canSyncAzimuth), nullptr};
        m["shutterstatus"] = {[](DomeService& d) {
                                  return fromResult(d.shutterStatus(),
                                                    [](ShutterState s) { return Json(shutterNumber(s)); });
                              },
                              nullptr};
        m["slaved"] = {[](DomeService& d) { return fromResult(d.slaved()); },
                       [](DomeService& d, const ParameterList& p) {
                           std::string reason;
                           auto slaved = requireBool(p, "Slaved", reason);
                           if (!slaved) return badRequest(reason);
                           return withOutcome(d.setSlaved(*slaved));
                       }};
        m["slewing"] = {[](DomeService& d) { return fromResult(d.slewing()); }, nullptr};
        m["abortslew"] = {nullptr, plainCommand(&DomeService::abortSlew)};
        m["closeshutter"] = {nullptr, plainCommand(&DomeService::closeShutter)};
        m["findhome"] = {nullptr, plainCommand(&DomeService::findHome)};
        m["openshutter"] = {nullptr, plainCommand(&DomeService::openShutter)};
        m["park"] = {nullptr, plainCommand(&DomeService::park)};
        m["setpark"] = {nullptr, plainCommand(&DomeService::setPark)};
        m["slewtoaltitude"] = {nullptr, [](DomeService&, const ParameterList& p) {
                                   std::string reason;
                                   if (!requireNumber(p, "Altitude", reason)) return badRequest(reason);
                                   return notImplemented("slewtoaltitude");
                               }};
        m["slewtoazimuth"] = {nullptr, numberCommand("Azimuth", &DomeService::slewToAzimuth)};
        m["synctoazimuth"] = {nullptr, numberCommand("Azimuth", &DomeService::syncToAzimuth)};
        return m;
    }();
    return table;
}

std::uint32_t clientTransaction(const ParameterList& params) {
    if (params.count("ClientTransactionID") != 1) return 0;
    auto value = parseUint32(*params.find("ClientTransactionID"));
    return value ? *value : 0;
}

void sendAnswer(http::Response& res, const ApiAnswer& a, const std::string& allow = {}) {
    res.status = a.httpStatus;
    if (a.httpStatus == 200) {
        res.setContent(a.json, "application/json");
    } else {
        res.setContent(a.reason, "text/plain");
    }
    if (!allow.empty()) res.setHeader("Allow", allow);
}

std::string allowedMethods(const Member& m) {
    if (m.get && m.put) return "GET, PUT";
    return m.get ? "GET" : "PUT";
}

constexpr const char* kApiPrefix = "/api/v1/";

// "dome/0/azimuth" to its three parts; false for any other shape.
bool splitApiPath(const std::string& rest, std::string parts[3]) {
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t slash = rest.find('/', start);
        const bool last = i == 2;
        if (last != (slash == std::string::npos)) return false;
        parts[i] = rest.substr(start, last ? std::string::npos : slash - start);
        if (parts[i].empty()) return false;
        start = slash + 1;
    }
    return true;
}

// The members whose PUT is an emergency stop: never refused for want of a
// worker (see http::Server).
bool isUrgentCommand(const http::Request& req) {
    const std::string& p = req.path;
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        return p.size() >= t.size() && p.compare(p.size() - t.size(), t.size(), t) == 0;
    };
    return endsWith("/abortslew") || endsWith("/closeshutter");
}

}  // namespace

bool isLoopbackAddress(const std::string& address) { return http::isLoopbackName(address); }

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
            if (text.find(':') != colon) return fail("an IPv6 address is written [ADDR]:PORT, not " + text);
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) return fail("missing port in " + text);
        }
    }
    if (host.empty() && portText.empty()) return fail("empty listening address");
    int newPort = port;
    if (!portText.empty()) {
        auto value = parseUint32(portText);
        if (!value || *value > 65535) return fail("port " + portText + " is not a number from 0 to 65535");
        newPort = static_cast<int>(*value);
    }
    if (!host.empty()) address = host;
    port = newPort;
    return true;
}

std::string listeningNotice(const AlpacaServer& server) {
    std::vector<std::string> where = server.boundAddresses();
    if (where.empty()) where.push_back(server.address());
    auto url = [&](const std::string& a) {
        return "http://" + (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(server.port()) +
               "/api/v1/dome/0/";
    };
    std::string text = "Serving the dome on " + url(where.front());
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

AlpacaServer::AlpacaServer(DomeService& device, ServerConfig config)
    : device_(device), config_(std::move(config)), http_(config_.limits) {
    http_.setLog(config_.log);
    installRoutes();
}

AlpacaServer::~AlpacaServer() { stop(); }

bool AlpacaServer::loopbackOnly() const {
    if (!http_.boundAddresses().empty()) return http_.loopbackOnly();
    return isLoopbackAddress(config_.address);
}

ApiAnswer AlpacaServer::answer(const std::string& method, const std::string& deviceType,
                               const std::string& deviceNumber, const std::string& member,
                               const std::string& parameterText) {
    ApiAnswer out;
    auto fail = [&](int status, std::string reason) {
        out.httpStatus = status;
        out.reason = std::move(reason);
        return out;
    };
    bool isGet = method == "GET";
    bool isPut = method == "PUT";
    auto params = ParameterList::parseForm(
        parameterText, isGet ? ParameterList::Matching::IgnoreCase : ParameterList::Matching::Exact);
    if (!params) return fail(400, "malformed parameter encoding");
    if (deviceType != "dome") return fail(400, "unknown device type " + deviceType.substr(0, 64));
    if (deviceNumber != "0") return fail(400, "no dome with device number " + deviceNumber.substr(0, 64));
    const auto& table = memberTable();
    auto found = table.find(member);
    if (found == table.end()) return fail(400, "unknown member " + member.substr(0, 64));
    const Member& m = found->second;
    if ((isGet && !m.get) || (isPut && !m.put) || (!isGet && !isPut)) {
        return fail(405, "member " + member + " is used with " + allowedMethods(m));
    }

    MemberAnswer result;
    try {
        result = isGet ? m.get(device_) : m.put(device_, *params);
    } catch (const std::exception& e) {
        if (config_.log) config_.log(std::string("internal fault in ") + member + ": " + e.what());
        return fail(500, "internal fault");
    } catch (...) {
        if (config_.log) config_.log(std::string("internal fault in ") + member);
        return fail(500, "internal fault");
    }
    if (result.badRequest) return fail(400, result.reason);

    Json body = Json::object();
    if (result.errorNumber == error::Ok && result.value) body["Value"] = *result.value;
    body["ClientTransactionID"] = clientTransaction(*params);
    body["ServerTransactionID"] = ++serverTransaction_;
    body["ErrorNumber"] = result.errorNumber;
    body["ErrorMessage"] = result.errorMessage;
    out.json = body.dump();
    return out;
}

std::string AlpacaServer::managementReply(const std::string& query, const Json& value) {
    auto params = ParameterList::parseForm(query, ParameterList::Matching::IgnoreCase);
    Json body = Json::object();
    body["Value"] = value;
    body["ClientTransactionID"] = params ? clientTransaction(*params) : 0u;
    body["ServerTransactionID"] = ++serverTransaction_;
    body["ErrorNumber"] = 0;
    body["ErrorMessage"] = "";
    return body.dump();
}

std::string AlpacaServer::busyReply(const std::string& form, std::size_t busy) {
    auto params = ParameterList::parseForm(form, ParameterList::Matching::Exact);
    Json body = Json::object();
    body["ClientTransactionID"] = params ? clientTransaction(*params) : 0u;
    body["ServerTransactionID"] = ++serverTransaction_;
    body["ErrorNumber"] = error::InvalidOperation;
    body["ErrorMessage"] = "the server is busy with " + std::to_string(busy) + (busy == 1 ? " other command" : " other commands") +
                           "; try again";
    return body.dump();
}

std::string AlpacaServer::hostRefusal(const http::Request& req) const {
    if (!loopbackOnly()) return {};
    return http::loopbackHostRefusal(req.header("Host"));
}

void AlpacaServer::installRoutes() {
    auto refused = [this](const http::Request& req, http::Response& res) {
        std::string why = hostRefusal(req);
        if (why.empty()) return false;
        res.status = 403;
        res.setContent(std::move(why), "text/plain");
        return true;
    };

    auto api = [this, refused](const http::Request& req, http::Response& res) {
        if (refused(req, res)) return;
        if (config_.clientRequest) config_.clientRequest();
        std::string parts[3];
        if (!splitApiPath(req.path.substr(std::string(kApiPrefix).size()), parts)) {
            res.status = 404;
            res.setContent("the device API is /api/v1/{device type}/{device number}/{member}", "text/plain");
            return;
        }
        std::string method = req.method == "HEAD" ? "GET" : req.method;
        std::string text;
        if (method == "GET") {
            text = req.query;
        } else if (method == "PUT") {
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
        ApiAnswer a = answer(method, parts[0], parts[1], parts[2], text);
        std::string allow;
        if (a.httpStatus == 405) allow = allowedMethods(memberTable().find(parts[2])->second);
        sendAnswer(res, a, allow);
    };
    // GETs answer from the device's cache at once; a PUT may wait for the
    // driver, so it runs on a worker.
    http::RouteOptions put;
    put.run = http::Run::OnWorker;
    put.urgent = isUrgentCommand;
    put.busy = [this](const http::Request& req, http::Response& res, std::size_t busy) {
        if (std::string why = hostRefusal(req); !why.empty()) {
            res.status = 403;
            res.setContent(std::move(why), "text/plain");
            return;
        }
        if (config_.clientRequest) config_.clientRequest();
        res.setContent(busyReply(req.body, busy), "application/json");
    };
    http_.routePrefix("GET", kApiPrefix, api);
    http_.routePrefix("PUT", kApiPrefix, api, put);
    http_.routePrefix("", kApiPrefix, api);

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
    management("/management/apiversions", [] { return Json::array({1}); });
    management("/management/v1/description", [this] {
        return Json{{"ServerName", config_.info.serverName},
                    {"Manufacturer", config_.info.manufacturer},
                    {"ManufacturerVersion", config_.info.manufacturerVersion},
                    {"Location", config_.info.location}};
    });
    management("/management/v1/configureddevices", [this] {
        return Json::array({Json{{"DeviceName", device_.name()},
                                 {"DeviceType", "Dome"},
                                 {"DeviceNumber", 0},
                                 {"UniqueID", device_.uniqueId()}}});
    });
}

bool AlpacaServer::start(std::string* error) {
    if (started_) return true;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };

    // Placeholder settings pages; routes added by other modules before this
    // point are matched first.
    auto placeholder = [this](const http::Request& req, http::Response& res) {
        if (std::string why = hostRefusal(req); !why.empty()) {
            res.status = 403;
            res.setContent(std::move(why), "text/plain");
            return;
        }
        res.setContent("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + device_.name() +
                           " setup</title></head><body><h1>" + device_.name() +
                           "</h1><p>The settings of this dome are not available on this page yet; "
                           "change them with the host's settings dialog.</p></body></html>",
                       "text/html");
    };
    for (const char* path : {"/setup", "/setup/v1/dome/0/setup"}) {
        if (!http_.hasRoute("GET", path)) http_.route("GET", path, placeholder);
    }

    std::string why;
    if (!http_.listen(config_.address, config_.port, &why)) return fail(why);
    port_ = http_.port();

    if (config_.discovery) {
        std::string where = config_.discoveryAddress;
        if (where.empty()) where = config_.address.find(':') != std::string::npos ? "::" : "0.0.0.0";
        discovery_ = std::make_unique<DiscoveryResponder>(where, config_.discoveryPort, port_, loopbackOnly());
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
    if (discovery_) discovery_->stop();
    http_.stop();
    started_ = false;
}

}  // namespace rotunda::alpaca
