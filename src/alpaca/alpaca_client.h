// alpaca_client.h - a small synchronous client for other Alpaca devices on
// the network (the telescope the dome follows, the safety monitor that may
// close it): reads a member as a bool, a double or an int, or writes one
// with form fields, and says exactly why when it could not.
//
// A device is named by its address (dome/device_address.h); the device
// type ("telescope", "safetymonitor") is the caller's, given with each
// client, so one address text names the same device for every use.
//
// Every call BLOCKS the calling thread until the answer is in or its
// deadline has passed: the connect (name lookup included) within
// `connectTimeout`, the whole request from the first byte sent to the last
// byte of the reply within `requestTimeout`. So:
//   * never call it on the HTTP server's IO thread (it would hold every
//     connection of the server for up to the sum of both timeouts);
//   * never call it while holding the driver gate: read the device first,
//     then take the gate to act on what was read.
//
// One connection is kept alive between calls. When a kept connection turns
// out to have been closed by the device (its reply ends before the first
// byte), the request is sent once more on a fresh connection; every other
// failure is the call's result, and the connection is closed, so the next
// call opens a new one.
//
// Each request carries ClientID (the client's, fixed for its life) and a
// ClientTransactionID counting up from 1. Replies are taken only up to
// 64 KiB.
//
// A client is safe to share between threads (calls are serialised), but a
// caller that must not wait behind another thread's call uses one of its
// own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dome/device_address.h"

namespace rotunda::alpaca {


// Why a call did not give a value.
struct ClientError {
    enum class Kind {
        Refused,     // the device's host refused the connection (nothing listens on the port)
        TimedOut,    // no connection, or no whole reply, within its time
        Network,     // the name did not resolve, the connection broke, another socket error
        HttpStatus,  // the reply's HTTP status was not 200
        Alpaca,      // the device answered with a non-zero ErrorNumber
        Malformed,   // the reply was not an Alpaca answer (not JSON, no Value, a Value of another type,
                     // an ErrorNumber that is no whole number or lies beyond 32 bits)
    };
    Kind kind = Kind::Network;
    int httpStatus = 0;   // HttpStatus: the status; otherwise 0 or 200
    int errorNumber = 0;  // Alpaca: the device's ErrorNumber
    // In words, naming the device and member: "telescope 0 at
    // 10.0.0.5:11111: azimuth: timed out after 2000 ms waiting for the
    // reply", "...: Alpaca error 0x407: Not connected". Always printable
    // (dome/printable_text.h): what the device sent is shown escaped where
    // it is not, so the message can go into JSON and logs as it is.
    std::string message;
};

const char* kindName(ClientError::Kind kind);

// A value, or why there is none.
template <class T>
struct ClientResult {
    std::optional<T> value;
    ClientError error;  // meaningful when there is no value

    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
};

struct ClientOptions {
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds requestTimeout{3000};
    // ClientID sent with each request; 0 takes a number of the process's own.
    std::uint32_t clientId = 0;
};

class AlpacaClient {
public:
    // `deviceType` as in the URL: "telescope", "safetymonitor", "dome".
    AlpacaClient(dome::DeviceAddress address, std::string deviceType, ClientOptions options = {});
    ~AlpacaClient();
    AlpacaClient(const AlpacaClient&) = delete;
    AlpacaClient& operator=(const AlpacaClient&) = delete;

    // GET /api/v1/<type>/<N>/<member>. A bool must be a JSON boolean, an
    // int a whole JSON number within int, a double any finite JSON number.
    ClientResult<bool> getBool(std::string_view member);
    ClientResult<double> getDouble(std::string_view member);
    ClientResult<int> getInt(std::string_view member);
    ClientResult<std::string> getString(std::string_view member);

    // PUT with the fields form-encoded (ClientID and ClientTransactionID
    // added); the result says only whether the device took it.
    ClientResult<bool> put(std::string_view member, const std::vector<std::pair<std::string, std::string>>& fields);

    const dome::DeviceAddress& address() const { return address_; }
    const std::string& deviceType() const { return deviceType_; }
    // "telescope 0 at host:port", as messages name the device.
    std::string deviceName() const;
    // Closes the kept connection (the next call opens one).
    void disconnect();

private:
    // One exchange: the reply's Value as JSON text (null for a PUT's reply
    // without one), or the error.
    ClientResult<std::string> call(std::string_view method, std::string_view member,
                                   const std::vector<std::pair<std::string, std::string>>& fields);
    // The exchange itself, with mutex_ held.
    ClientResult<std::string> exchange(std::string_view method, std::string_view member,
                                       const std::vector<std::pair<std::string, std::string>>& fields);

    dome::DeviceAddress address_;
    std::string deviceType_;
    ClientOptions options_;
    std::mutex mutex_;
    std::uint32_t transaction_ = 0;
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

// Form or query encoding of one value (RFC 3986 unreserved kept, the rest
// %XX).
std::string formEncode(std::string_view value);

}  // namespace rotunda::alpaca
