// fake_alpaca.h - fake Alpaca devices for tests: a Telescope and a
// SafetyMonitor served over HTTP on 127.0.0.1 by a thread of the test
// process, whose member values the test sets at any moment.
//
//   rotunda::test::FakeAlpaca fake;                     // both devices, number 0, a port the system picks
//   fake.set("telescope", "azimuth", 135.0);
//   fake.set("safetymonitor", "issafe", false);
//   std::string where = fake.address("telescope");      // "127.0.0.1:PORT/0", for a setting or a client
//   ...
//   EXPECT_GE(fake.requests("telescope", "azimuth"), 3);
//
// Members (GET /api/v1/<type>/<N>/<member>):
//   telescope      altitude 45, azimuth 180, sideofpier 0 (pierEast),
//                  declination 0, rightascension 12, siderealtime 12,
//                  sitelatitude 50, slewing false, connected true
//   safetymonitor  issafe true, connected true
// and, for both, name, description, driverinfo, driverversion,
// interfaceversion. While "connected" is false every other member answers
// Alpaca error 0x407 (NotConnected), as a real device does. A member the
// fake does not know answers 0x400 (NotImplemented). PUT of a member stores
// its form fields (seen through lastForm()); PUT connected also sets
// "connected" from the Connected field.
//
// Faults, each until it is lifted:
//   * failWith(type, member, number, message): that member answers the
//     Alpaca error;
//   * answerRaw(type, member, status, body): that member answers this HTTP
//     status and body as they are (an HTTP error, JSON that is not JSON);
//   * hang(true): connections are accepted and their requests read, but no
//     reply is ever sent (a device that hung); hang(false) answers again
//     (requests held meanwhile stay unanswered);
//   * refuse(): the listener is closed and every open connection with it,
//     so connecting is refused; resume() listens on the same port again.
//
// Each request is counted per device and member (before any fault decides
// its answer), and the last query/form fields of each member are kept
// (ClientID, ClientTransactionID...). Everything is safe to call from any
// thread while the server runs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace rotunda::test {

class FakeAlpaca {
public:
    struct Options {
        bool telescope = true;
        bool safetyMonitor = true;
        int telescopeNumber = 0;
        int safetyMonitorNumber = 0;
    };

    FakeAlpaca();
    explicit FakeAlpaca(Options options);
    ~FakeAlpaca();
    FakeAlpaca(const FakeAlpaca&) = delete;
    FakeAlpaca& operator=(const FakeAlpaca&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT/N" for the device type ("telescope", "safetymonitor").
    std::string address(const std::string& type) const;

    void set(const std::string& type, const std::string& member, nlohmann::json value);
    nlohmann::json get(const std::string& type, const std::string& member) const;

    void failWith(const std::string& type, const std::string& member, int errorNumber, std::string message);
    void answerRaw(const std::string& type, const std::string& member, int httpStatus, std::string body);
    // Lifts failWith / answerRaw of the member: it answers its value again.
    void clearFault(const std::string& type, const std::string& member);

    void hang(bool on);
    void refuse();
    void resume();

    int requests(const std::string& type, const std::string& member) const;
    int totalRequests() const;
    // The query (GET) or form (PUT) fields of the member's last request.
    std::map<std::string, std::string> lastFields(const std::string& type, const std::string& member) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace rotunda::test
