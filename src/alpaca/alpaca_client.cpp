// alpaca_client.cpp - the Alpaca client over Boost.Beast. Each call runs
// its own operations on a private io_context until they complete; the
// deadlines are the stream's own (an expired deadline closes the socket,
// and the pending operation ends with beast::error::timeout).
#include "alpaca/alpaca_client.h"

#include "dome/printable_text.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace rotunda::alpaca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The parser stops a reply whose body passes these 65536 bytes, and exchange reports it as
// malformed, so a device cannot make a call use memory without bound.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

std::uint32_t processClientId() {
    // A number of this process's own, so that a device's log tells two
    // programs apart; never 0.
    std::random_device rd;
    // The process id is mixed in so that two processes still differ if the random source gives
    // both the same number. The remainder keeps the id within 0 to 999999999, and the next line
    // turns 0 into 1.
    std::uint32_t v = (static_cast<std::uint32_t>(rd()) ^ static_cast<std::uint32_t>(::getpid())) % 1000000000u;
    return v == 0 ? 1 : v;
}

// What a peer sent, fit for a message: printable, one line, cut short.
std::string clip(std::string_view text, std::size_t max = 200) {
    const std::string shown = dome::printableText(text, max);
    // An empty text gets a visible word, so that a message quoting it has no gap.
    return shown.empty() ? std::string("(empty)") : shown;
}

// The longest message a call gives: the device's name, the member and a
// clipped reply fit well within it.
constexpr std::size_t kMaxMessageBytes = 1024;

// The host's addresses. A numeric address is taken as it is; a name is
// looked up by getaddrinfo on a thread of its own, which is left to finish
// by itself when it takes longer than `within` (the system's lookup cannot
// be cut short), so that no call waits past its deadline.
struct Lookup {
    // A lookup succeeded when this is not empty. Otherwise either timedOut is set or error says
    // why.
    std::vector<tcp::endpoint> endpoints;
    bool timedOut = false;
    std::string error;
};

// The system's lookup of a name (blocks as long as it takes).
Lookup resolve(const std::string& host, std::uint16_t port) {
    Lookup r;
    addrinfo hints{};
    // Without a socket type getaddrinfo would list each address once for each type, and the
    // connect would try the same endpoint again.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        r.error = ::gai_strerror(rc);
        return r;
    }
    // The IPv4 address is turned to host order because address_v4 takes its number that way; the
    // IPv6 bytes stay in network order, as address_v6 expects. Other families are passed over.
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            r.endpoints.emplace_back(
                asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr)), port);
        } else if (a->ai_family == AF_INET6) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr, 16);
            r.endpoints.emplace_back(asio::ip::address_v6(b), port);
        }
    }
    ::freeaddrinfo(list);
    // The lookup can succeed and still list no IPv4 or IPv6 address; the text keeps the caller's
    // message from ending in nothing.
    if (r.endpoints.empty()) r.error = "no address";
    return r;
}

Lookup lookUp(const std::string& host, std::uint16_t port, std::chrono::milliseconds within) {
    Lookup out;
    beast::error_code ec;
    // A numeric host needs no thread and no wait: ec is clear only when the whole text is an
    // address.
    const auto numeric = asio::ip::make_address(host, ec);
    if (!ec) {
        out.endpoints.emplace_back(numeric, port);
        return out;
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        Lookup result;
    };
    // Owned by both this call and the thread. After a timeout the caller returns while the thread
    // may still store its result, so the state must not live on this stack; host and port are
    // captured by value for the same reason.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, port] {
        // A thread of its own: nothing may leave it (the caller keeps its
        // deadline and may be gone by then).
        Lookup r;
        try {
            r = resolve(host, port);
        } catch (...) {
            r = Lookup{};
            r.error = "the name lookup failed";
        }
        // The result and the flag change under the mutex, so the waiter cannot test the flag, miss
        // the notification and then sleep through its whole deadline.
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(r);
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate covers a lookup that finished before the wait began and ignores spurious
    // wake-ups. The wait gives false only when the deadline passed with the lookup still
    // unfinished.
    if (!shared->done.wait_for(lock, within, [&] { return shared->finished; })) {
        out.timedOut = true;
        return out;
    }
    return shared->result;
}

}  // namespace

const char* kindName(ClientError::Kind kind) {
    switch (kind) {
    case ClientError::Kind::Refused: return "refused";
    case ClientError::Kind::TimedOut: return "timed out";
    case ClientError::Kind::Network: return "network";
    case ClientError::Kind::HttpStatus: return "HTTP status";
    case ClientError::Kind::Alpaca: return "Alpaca error";
    case ClientError::Kind::Malformed: return "malformed reply";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

std::string formEncode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned char: isalnum is undefined for negative values, and a negative byte would
    // index outside the hex table. A space (0x20) becomes %20, and the two bytes C3 A9 become
    // %C3%A9.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The socket and read buffer kept from one call to the next. io comes before stream because the
// stream is built on it and must be destroyed first.
struct AlpacaClient::Connection {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    bool open = false;

    // May run on a stream that never connected: the shutdown error is dropped. Clearing the buffer
    // matters, since bytes left from an old reply would otherwise be parsed as the start of the
    // next one.
    void close() {
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream.close();
        buffer.clear();
        open = false;
    }
};

AlpacaClient::AlpacaClient(dome::DeviceAddress address, std::string deviceType, ClientOptions options)
    : address_(std::move(address)), deviceType_(std::move(deviceType)), options_(options),
      connection_(std::make_unique<Connection>()) {
    // A client id of 0 asks for one to be chosen. It is settled here once, so every call of this
    // object carries the same id.
    if (options_.clientId == 0) options_.clientId = processClientId();
}

// Defined here because unique_ptr needs the complete Connection type to delete it.
AlpacaClient::~AlpacaClient() = default;

std::string AlpacaClient::deviceName() const {
    const std::string t = address_.text();
    // Drops everything from the last slash on, as the device number is already named: host:port/0
    // with type dome gives "dome 0 at host:port". A text without a slash is kept whole.
    return deviceType_ + " " + std::to_string(address_.deviceNumber) + " at " + t.substr(0, t.rfind('/'));
}

void AlpacaClient::disconnect() {
    // Takes the mutex that call holds for its whole exchange, so this waits for a running call
    // rather than interrupting it. The next call connects again.
    std::lock_guard lock(mutex_);
    connection_->close();
}

ClientResult<std::string> AlpacaClient::call(std::string_view method, std::string_view member,
                                             const std::vector<std::pair<std::string, std::string>>& fields) {
    // One call at a time: the connection, its buffer and the transaction counter are shared
    // without any other lock.
    std::lock_guard lock(mutex_);
    // Nothing a device sends, and no failure of the system's, leaves a call
    // as anything but its result.
    std::string why;
    try {
        return exchange(method, member, fields);
    } catch (const std::exception& e) {
        why = std::string("the call failed: ") + e.what();
    } catch (...) {
        why = "the call failed";
    }
    // An exception may have left a request half sent or a reply half read, so the connection is
    // given up and the next call starts on a new one.
    connection_->close();
    ClientResult<std::string> r;
    r.error = ClientError{ClientError::Kind::Network, 0, 0,
                          dome::printableText(deviceName() + ": " + std::string(member) + ": " + why, kMaxMessageBytes)};
    return r;
}

// Sends one request and returns the reply's Value as JSON text, or the error. It expects mutex_ to
// be held, as call does, and leaves the connection open only after a success that the device lets
// it keep.
ClientResult<std::string> AlpacaClient::exchange(std::string_view method, std::string_view member,
                                                 const std::vector<std::pair<std::string, std::string>>& fields) {
    Connection& c = *connection_;
    const std::string what = deviceName() + ": " + std::string(member) + ": ";
    // Every failure goes through here and closes the connection, even an Alpaca error in a
    // complete reply, so the call after a failure always connects afresh.
    const auto fail = [&](ClientError::Kind kind, std::string why, int status = 0, int number = 0) {
        c.close();
        ClientResult<std::string> r;
        r.error = ClientError{kind, status, number, dome::printableText(what + why, kMaxMessageBytes)};
        return r;
    };
    const long long connectMs = options_.connectTimeout.count();
    const long long requestMs = options_.requestTimeout.count();

    // Counted once per call, before the loop, so a second attempt repeats the same transaction
    // number.
    const std::uint32_t transaction = ++transaction_;
    std::string ids = "ClientID=" + std::to_string(options_.clientId) +
                      "&ClientTransactionID=" + std::to_string(transaction);
    std::string form;
    // Each pair ends in "&" because the ids always follow: Azimuth=90 gives
    // "Azimuth=90&ClientID=7&ClientTransactionID=3". Only a PUT sends this form; the fields of a
    // GET are not sent.
    for (const auto& [k, v] : fields) form += formEncode(k) + "=" + formEncode(v) + "&";
    form += ids;
    const bool isPut = method == "PUT";
    std::string target = "/api/v1/" + deviceType_ + "/" + std::to_string(address_.deviceNumber) + "/" +
                         std::string(member);
    if (!isPut) target += "?" + ids;

    // The 11 is Beast's way of writing HTTP/1.1.
    bhttp::request<bhttp::string_body> req{isPut ? bhttp::verb::put : bhttp::verb::get, target, 11};
    const std::string t = address_.text();
    req.set(bhttp::field::host, t.substr(0, t.rfind('/')));
    req.set(bhttp::field::user_agent, "domectl");
    req.set(bhttp::field::accept, "application/json");
    req.keep_alive(true);
    if (isPut) {
        req.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
        req.body() = form;
    }
    // Must come after the body is set: it works out the Content-Length, by which the device knows
    // where the form ends.
    req.prepare_payload();

    for (int attempt = 0; attempt < 2; ++attempt) {
        // Noted before connecting, because only a connection kept from an earlier call may have
        // gone stale and earn a second attempt.
        const bool reused = c.open;
        if (!c.open) {
            const auto connectStart = std::chrono::steady_clock::now();
            const Lookup found = lookUp(address_.host, address_.port, options_.connectTimeout);
            if (found.timedOut)
                return fail(ClientError::Kind::TimedOut,
                            "timed out after " + std::to_string(connectMs) + " ms looking up " + address_.host);
            if (found.endpoints.empty())
                return fail(ClientError::Kind::Network, "cannot resolve " + address_.host + ": " + found.error);
            // An io_context whose run has returned stays stopped; without the restart the next run
            // would return at once and no operation would complete.
            c.io.restart();
            // A starting value that counts as a failure, so the connection is taken as open only
            // if the handler really reported success.
            beast::error_code ec = asio::error::would_block;
            const auto left = options_.connectTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::steady_clock::now() - connectStart);
            // The lookup and the connect share one limit: with 3000 ms allowed and 2900 spent on
            // the name, 100 remain. If nothing remains, 1 ms still lets the connect end by the
            // ordinary timeout path.
            c.stream.expires_after(std::max(left, std::chrono::milliseconds(1)));
            // Tries the endpoints in turn until one accepts; the deadline covers them all
            // together.
            c.stream.async_connect(found.endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
            c.io.run();
            if (ec == beast::error::timeout)
                return fail(ClientError::Kind::TimedOut, "timed out after " + std::to_string(connectMs) + " ms connecting");
            if (ec == asio::error::connection_refused)
                return fail(ClientError::Kind::Refused, "connection refused");
            if (ec) return fail(ClientError::Kind::Network, "cannot connect: " + ec.message());
            c.open = true;
        }

        c.io.restart();
        // Set once for both the write and the read, so the request limit covers the whole exchange
        // and does not start again when the reply is awaited.
        c.stream.expires_after(options_.requestTimeout);
        beast::error_code writeEc, readEc;
        bool wrote = false;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(kMaxReplyBytes);
        parser.header_limit(16 * 1024);
        // The read is started from the write's handler, so a single run carries both. The handlers
        // refer to locals of this pass, which is sound because run returns only after they have
        // finished.
        bhttp::async_write(c.stream, req, [&](beast::error_code e, std::size_t) {
            writeEc = e;
            if (e) return;
            wrote = true;
            bhttp::async_read(c.stream, c.buffer, parser, [&](beast::error_code e2, std::size_t) { readEc = e2; });
        });
        c.io.run();
        // After a failed write no read was started and readEc is still clear, so the write's error
        // has to be looked at first.
        const beast::error_code ec = writeEc ? writeEc : readEc;
        if (ec == beast::error::timeout)
            return fail(ClientError::Kind::TimedOut, "timed out after " + std::to_string(requestMs) + " ms waiting for the reply");
        // A kept connection the device had closed: the reply ends before
        // its first byte. Once more on a fresh connection.
        const bool closedBeforeReply = ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
                                       ec == asio::error::broken_pipe || ec == asio::error::eof;
        // A new connection that closes this way is not tried again, nor is a reply that had begun.
        // Closing clears open, so the second pass has reused false and there is never a third.
        if (reused && closedBeforeReply && (!wrote || !parser.got_some())) {
            c.close();
            continue;
        }
        if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit)
            return fail(ClientError::Kind::Malformed, "the reply is larger than " + std::to_string(kMaxReplyBytes / 1024) + " KiB");
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof)
            return fail(ClientError::Kind::Network, "the device closed the connection without a reply");
        if (ec == bhttp::error::partial_message)
            return fail(ClientError::Kind::Network, "the connection broke in the middle of the reply");
        // Compares categories, so that HTTP parse errors count as malformed while socket errors
        // fall through to the network case. The limits, end_of_stream and partial_message share
        // this category and must be tested before it.
        if (ec && ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())  // any other parse error
            return fail(ClientError::Kind::Malformed, "not an HTTP reply: " + ec.message());
        if (ec) return fail(ClientError::Kind::Network, "the connection broke: " + ec.message());

        auto& res = parser.get();
        // The parser owns the response, so res can still be read after the socket is closed.
        if (!res.keep_alive()) c.close();
        const int status = static_cast<int>(res.result_int());
        if (status != 200) {
            const std::string body = dome::printableText(res.body());
            return fail(ClientError::Kind::HttpStatus,
                        "HTTP " + std::to_string(status) + (body.empty() ? "" : ": " + body), status);
        }
        // With exceptions switched off, bad JSON comes back as a discarded value, which the next
        // line tests.
        nlohmann::json doc = nlohmann::json::parse(res.body(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return fail(ClientError::Kind::Malformed, "the reply is not a JSON object: " + clip(res.body(), 80), status);
        const auto number = doc.find("ErrorNumber");
        if (number == doc.end()) return fail(ClientError::Kind::Malformed, "the reply has no ErrorNumber", status);
        // A number written with a fraction, such as 0.0, is stored as floating point and refused
        // too.
        if (!number->is_number_integer())
            return fail(ClientError::Kind::Malformed,
                        "the reply's ErrorNumber " + clip(number->dump(), 40) + " is not a whole number", status);
        // An error number is 32 bits. One beyond them is no number this
        // client can read: taken as it is it would be cut to another number
        // (4294967296 to 0, no error at all).
        const bool inRange = number->is_number_unsigned()
                                 ? number->get<std::uint64_t>() <=
                                       static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                                 : number->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                       number->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        // Unsigned values are tested apart: 18446744073709551615 read as a signed number would
        // become -1 and pass as in range.
        if (!inRange)
            return fail(ClientError::Kind::Malformed,
                        "the reply's ErrorNumber " + number->dump() + " is beyond the range of an error number",
                        status);
        const int errorNumber = static_cast<int>(number->get<std::int64_t>());
        if (errorNumber != 0) {
            std::string message;
            if (const auto m = doc.find("ErrorMessage"); m != doc.end() && m->is_string()) message = dome::printableText(m->get<std::string>());
            char hex[32];
            // Shown as its 32-bit pattern: 1035 prints as 0x40B and -1 as 0xFFFFFFFF.
            std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(errorNumber));
            return fail(ClientError::Kind::Alpaca,
                        std::string("Alpaca error ") + hex + (message.empty() ? "" : ": " + message), status, errorNumber);
        }
        ClientResult<std::string> r;
        // Value is written back as JSON text, so a string keeps its quotes and typed can still
        // tell "1" from 1. A PUT may leave Value out and then gives null; a GET without one has
        // failed.
        if (const auto v = doc.find("Value"); v != doc.end())
            r.value = v->dump();
        else if (isPut)
            r.value = "null";
        else
            return fail(ClientError::Kind::Malformed, "the reply has no Value", status);
        return r;
    }
    return fail(ClientError::Kind::Network, "the device closed the connection without a reply");
}

namespace {

// Turns a raw reply into a T: an error passes through unchanged, and otherwise convert decides. An
// empty result from convert means the wrong type or range and becomes a malformed error; its
// status is 200 because exchange gives a Value for no other.
template <class T, class Check>
ClientResult<T> typed(ClientResult<std::string> raw, const std::string& what, const char* wanted, Check convert) {
    ClientResult<T> r;
    if (!raw.ok()) {
        r.error = raw.error;
        return r;
    }
    const nlohmann::json v = nlohmann::json::parse(*raw.value, nullptr, false);
    r.value = convert(v);
    if (!r.value)
        r.error = ClientError{ClientError::Kind::Malformed, 200, 0,
                              dome::printableText(what + "the Value " + clip(*raw.value, 40) + " is not " + wanted,
                                                  kMaxMessageBytes)};
    return r;
}

}  // namespace

ClientResult<bool> AlpacaClient::getBool(std::string_view member) {
    return typed<bool>(call("GET", member, {}), deviceName() + ": " + std::string(member) + ": ", "a boolean",
                       [](const nlohmann::json& v) -> std::optional<bool> {
                           // Only JSON true and false are accepted; 1 or "true" is an error.
                           if (v.is_boolean()) return v.get<bool>();
                           return std::nullopt;
                       });
}

ClientResult<double> AlpacaClient::getDouble(std::string_view member) {
    return typed<double>(call("GET", member, {}), deviceName() + ": " + std::string(member) + ": ", "a number",
                         [](const nlohmann::json& v) -> std::optional<double> {
                             // Whole numbers are accepted as well, so 90 gives 90.0, but the text
                             // "90" does not.
                             if (!v.is_number()) return std::nullopt;
                             const double d = v.get<double>();
                             if (!std::isfinite(d)) return std::nullopt;
                             return d;
                         });
}

ClientResult<int> AlpacaClient::getInt(std::string_view member) {
    return typed<int>(call("GET", member, {}), deviceName() + ": " + std::string(member) + ": ", "a whole number",
                      [](const nlohmann::json& v) -> std::optional<int> {
                          // The parser stores a whole number without a minus sign as unsigned, so
                          // that case is tested first. 3000000000 is refused rather than wrapped
                          // to a negative int, and 5.0 is refused because it is floating point.
                          if (v.is_number_unsigned()) {
                              const auto u = v.get<std::uint64_t>();
                              if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
                              return static_cast<int>(u);
                          }
                          if (v.is_number_integer()) {
                              const auto i = v.get<std::int64_t>();
                              if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
                                  return std::nullopt;
                              return static_cast<int>(i);
                          }
                          return std::nullopt;
                      });
}

ClientResult<std::string> AlpacaClient::getString(std::string_view member) {
    return typed<std::string>(call("GET", member, {}), deviceName() + ": " + std::string(member) + ": ", "a text",
                              [](const nlohmann::json& v) -> std::optional<std::string> {
                                  // Gives the decoded text, without the quotes and escapes that
                                  // the raw Value carries.
                                  if (v.is_string()) return v.get<std::string>();
                                  return std::nullopt;
                              });
}

ClientResult<bool> AlpacaClient::put(std::string_view member,
                                     const std::vector<std::pair<std::string, std::string>>& fields) {
    ClientResult<bool> r;
    auto raw = call("PUT", member, fields);
    // True means that the device answered with ErrorNumber 0; any Value in its reply is dropped. A
    // failure keeps the kind, status and number that call reported.
    if (raw.ok())
        r.value = true;
    else
        r.error = raw.error;
    return r;
}

}  // namespace rotunda::alpaca
