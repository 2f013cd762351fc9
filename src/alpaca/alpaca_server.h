// alpaca_server.h - the Alpaca HTTP front end of one dome device.
//
// Routes:
//   GET/PUT /api/v1/dome/0/{member}      the dome device (DomeService)
//   GET     /management/apiversions       [1]
//   GET     /management/v1/description    who serves
//   GET     /management/v1/configureddevices   the one dome and its UniqueID
//   GET     /setup                        the server's page: who serves
//                                         (name, manufacturer, version) and
//                                         a link to the dome's page
//   GET     /setup/v1/dome/0/setup        the dome's page (a placeholder)
//   GET     /setup/v1/{type}/{n}/setup    any other device: 403
// (the two pages are the placeholders: routes added through http() before
// start() serve them instead) and UDP discovery (DiscoveryResponder) on its
// own port.
//
// The HTTP layer is http::Server (see http/server.h): GETs are answered on
// its IO thread from the device's cache and never wait; PUTs run on its
// worker pool, since a command may wait for the driver up to the device's
// request budget. A PUT that finds every worker busy is answered at once
// with InvalidOperation ("the server is busy with N other commands"), not
// queued; abortslew and closeshutter are never refused so: they take a
// worker kept or started for them, or wait first in line for the next
// worker that finishes, so that an emergency stop always reaches the
// service (which queues it ahead of every other driver call).
//
// While serving loopback only, every route answers only requests whose Host
// header is a loopback name (see http/checks.h); others get 403 with the
// reason, so that a site that rebinds its name to 127.0.0.1 reaches
// nothing. Discovery answers only probes that reach an address the API
// listens on (see alpaca/alpaca_discovery.h).
//
// Replies follow the Alpaca rules: JSON with Value (every GET, a failed one
// too, with the default of the member's type), ClientTransactionID (echoed,
// 0 when absent), ServerTransactionID (counting from 1), ErrorNumber and
// ErrorMessage, with HTTP 200 for every completed transaction, device
// errors included. A request that cannot be understood gets HTTP 400 with
// a plain-text reason: any path under /api/ that is not
// /api/v1/{type}/{number}/{member} (another API version, a trailing '/'),
// an unknown device or member, a member used with a method it does not
// take, a missing or malformed parameter, a ClientID or ClientTransactionID
// that is not an unsigned 32-bit number. An internal fault gets 500. None
// of these reach the driver.
//
// Clients are told apart by their ClientID: each client's connect holds
// the dome's link for it, and its disconnect lets go of that hold only
// (dome/link_holds.h); its connected reads its own state. Requests without
// a ClientID are all one client.
//
// GET parameter names are matched without regard to case, PUT form
// parameter names exactly (ClientID, ClientTransactionID, Azimuth,
// Connected, Slaved, Altitude...).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alpaca/alpaca_discovery.h"
#include "alpaca/alpaca_errors.h"
#include "dome/dome_service.h"
#include "dome/event_log.h"
#include "http/server.h"

namespace rotunda::alpaca {

struct ServerInfo {
    std::string serverName = "Rotunda dome server";
    std::string manufacturer = "Rotunda";
    // The server program's version (serve sets the project's).
    std::string manufacturerVersion;
    std::string location = "";
};

struct ServerConfig {
    // Address the HTTP API listens on: loopback unless told otherwise.
    std::string address = "127.0.0.1";
    // 0 picks a free port; port() tells which.
    int port = 11111;
    bool discovery = true;
    // 0 picks a free port; discoveryPort() tells which.
    int discoveryPort = 32227;
    // Empty: the wildcard address of the HTTP address's family, so that
    // broadcasts are received (on the loopback interface too).
    std::string discoveryAddress;
    // The HTTP layer's limits: sizes, deadlines, connections, workers.
    http::Limits limits;
    ServerInfo info;
    // Told about internal faults (HTTP 500); may be empty.
    std::function<void(const std::string&)> log;
    // Told of every device API request a client makes (not the management
    // API, not the setup pages), on the IO thread: must not block. May be
    // empty.
    std::function<void()> clientRequest;
    // Where each client's command is recorded (alpaca/command_record.h)
    // once it is answered; null: nowhere. The reads (GET) only with
    // `recordReads`.
    dome::EventLog* events = nullptr;
    bool recordReads = false;
};

// The decisions of one API request, apart from HTTP: used by the server and
// usable on its own.
struct ApiAnswer {
    int httpStatus = 200;
    // The plain-text body of a non-200 answer.
    std::string reason;
    // The JSON body of a 200 answer.
    std::string json;
};

class AlpacaServer {
public:
    AlpacaServer(dome::DomeService& device, ServerConfig config = {});
    ~AlpacaServer();
    AlpacaServer(const AlpacaServer&) = delete;
    AlpacaServer& operator=(const AlpacaServer&) = delete;

    // The HTTP server, for routes of other modules (the settings pages).
    // Routes added before start() take precedence over this server's own
    // placeholder pages.
    http::Server& http() { return http_; }

    // Binds the HTTP port (and the discovery port when enabled) and starts
    // serving; returns once requests are being accepted. False, with a
    // reason, when a port cannot be bound.
    bool start(std::string* error = nullptr);
    void stop();

    const std::string& address() const { return config_.address; }
    const ServerInfo& info() const { return config_.info; }
    int port() const { return port_; }
    // Once started: the addresses bound (numeric), and those of the
    // configured name that this machine does not have (see
    // http::Server::listen).
    const std::vector<std::string>& boundAddresses() const { return http_.boundAddresses(); }
    const std::vector<std::string>& unboundAddresses() const { return http_.unboundAddresses(); }
    // 0 when discovery is off.
    int discoveryPort() const { return discovery_ ? discovery_->port() : 0; }
    // Once started, whether only this machine reaches the bound addresses
    // (however the address was written: "127.1" and a name that resolves
    // to 127.0.0.1 are loopback); before, whether the configured address
    // names loopback.
    bool loopbackOnly() const;

    // Answers one device API request: method "GET" or "PUT", the three path
    // parts, the raw query string (GET) or form body (PUT).
    ApiAnswer answer(const std::string& method, const std::string& deviceType, const std::string& deviceNumber,
                     const std::string& member, const std::string& parameterText);

    // The reply to a PUT that found no free worker: InvalidOperation with
    // the number of commands running, as a completed Alpaca transaction.
    std::string busyReply(const std::string& form, std::size_t busy);

private:
    void installRoutes();
    std::string managementReply(const std::string& query, const nlohmann::ordered_json& value);
    // Why a request must not be answered (empty: it may): a foreign Host
    // while serving loopback.
    std::string hostRefusal(const http::Request& request) const;

    dome::DomeService& device_;
    ServerConfig config_;
    http::Server http_;
    std::unique_ptr<DiscoveryResponder> discovery_;
    std::atomic<std::uint32_t> serverTransaction_{0};
    int port_ = 0;
    bool started_ = false;
};

// True for an address that only this machine can reach: "localhost", an
// IPv4 literal in 127.0.0.0/8 (four decimal parts), "::1" (see
// http::isLoopbackName). A name that merely begins with "127." is not one.
bool isLoopbackAddress(const std::string& address);

// Parses the argument of --listen: "ADDR:PORT", "ADDR" (port unchanged),
// ":PORT" (address unchanged) or "[IPv6]:PORT". The port must be 0..65535.
// False, with a reason, on anything else; address and port are then left
// as they were.
bool parseListenAddress(const std::string& text, std::string& address, int& port, std::string* error = nullptr);

// The start-up line of a running server: where it serves (every bound
// address), whether other machines can reach it, an address of its name
// that could not be bound, and the discovery port.
std::string listeningNotice(const AlpacaServer& server);

}  // namespace rotunda::alpaca
