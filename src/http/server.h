// server.h - the HTTP/1.1 server under the dome server and its setup
// pages: one event-driven IO thread for every connection, and a small pool
// of workers for the requests whose answer may wait.
//
// Every connection lives on the IO thread (Boost.Asio, requests parsed by
// Boost.Beast). A connection that waits for its next request costs no CPU:
// it has one pending read and one timer at its deadline, nothing that wakes
// it meanwhile. Its limits hold while the bytes arrive, so one client can
// neither fill the memory nor hold the server:
//
//   * the request line and each header line at most `maxLineBytes`, the
//     whole header at most `maxHeaderBytes` and `maxHeaderCount` lines
//     (414 for the request line, 431 for the rest), the body at most
//     `maxBodyBytes` (413, at once when Content-Length says so, as soon as
//     a chunked body passes it);
//   * the header must arrive within `headerTimeout` of its first byte and
//     the body within `bodyTimeout` after the header (408, then closed); a
//     kept-alive connection that sends nothing for `idleTimeout` is closed;
//     a reply the client does not take within `writeTimeout` ends it;
//   * at most `maxConnections` connections: a new one first closes a
//     connection that is being closed anyway, else the one that has waited
//     longest for its next request, else the one that has taken longest
//     over its header; when every connection is busy with a request the
//     new one is closed at once.
//
// Requests of one connection are answered one after the other in the order
// they came, also when they came in one write (pipelining): the next is
// read only once the previous reply is on its way.
//
// A route says whether its handler answers at once (Run::Inline: on the IO
// thread, so it must never wait) or may wait (Run::OnWorker: on one of the
// `workers` pool threads; the reply is handed back to the IO thread). A
// request for a worker that finds none free is not queued: it is answered
// at once by the route's busy handler (503 by default). `urgentWorkers`
// more threads are kept for requests the route marks urgent, so that those
// get through while every other worker is busy.
//
// Replies: the handler's status, Content-Type and body, with Content-Length;
// HEAD is answered as GET without the body. Malformed requests get 400 with
// a plain-text reason and the connection is closed; a path no route serves
// gets 404, a method its routes do not take 405 with Allow; a handler that
// throws gets 500 and the fault is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rotunda::http {

struct Limits {
    std::size_t maxLineBytes = 8192;
    std::size_t maxHeaderBytes = 16384;
    std::size_t maxHeaderCount = 64;
    std::size_t maxBodyBytes = 8192;
    std::chrono::milliseconds headerTimeout{10000};
    std::chrono::milliseconds bodyTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds writeTimeout{10000};
    // How long a connection that is closed after an error reply goes on
    // reading (and dropping) what the client still sends, so that the
    // reply is not lost to a reset.
    std::chrono::milliseconds lingerTimeout{1000};
    std::size_t maxConnections = 256;
    std::size_t workers = 8;
    std::size_t urgentWorkers = 1;
};

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    // As sent: "GET", "HEAD", "PUT"...
    std::string method;
    // The request target, and its parts before and after the first '?'.
    std::string target;
    std::string path;
    std::string query;
    // 10 or 11.
    int version = 11;
    std::vector<Header> headers;
    std::string body;
    // The socket's addresses, numeric ("127.0.0.1", "::1").
    std::string localAddress;
    int localPort = 0;
    std::string remoteAddress;

    // The first header of this name (compared without regard to case), or
    // null.
    const std::string* header(std::string_view name) const;
    // Its value, "" when absent.
    std::string headerValue(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
    // The decoded value of the first query parameter of this exact name;
    // nothing when absent or malformed.
    std::optional<std::string> queryParameter(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::vector<Header> headers;
    // Close the connection once this reply is sent.
    bool close = false;

    void setContent(std::string text, std::string type) {
        body = std::move(text);
        contentType = std::move(type);
    }
    void setHeader(std::string name, std::string value);
};

using Handler = std::function<void(const Request&, Response&)>;
// Answers a request that found no free worker; `busy` is how many requests
// the workers are running.
using BusyHandler = std::function<void(const Request&, Response&, std::size_t busy)>;

enum class Run { Inline, OnWorker };

struct RouteOptions {
    Run run = Run::Inline;
    // Empty: 503 with a plain-text reason.
    BusyHandler busy;
    // True for a request that may use the workers kept for urgent ones.
    std::function<bool(const Request&)> urgent;
};

class Server {
public:
    explicit Server(Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Routes are added before listen() and matched in the order they were
    // added. `method` "" takes every method; a HEAD request takes the GET
    // routes. `path` is matched whole, or, by the prefix routes, as a
    // beginning.
    void route(std::string method, std::string path, Handler handler, RouteOptions options = {});
    void routePrefix(std::string method, std::string prefix, Handler handler, RouteOptions options = {});
    bool hasRoute(std::string_view method, std::string_view path) const;

    // Told about internal faults (a handler that threw, a failing accept).
    void setLog(std::function<void(const std::string&)> log);

    // Binds `address` (a numeric address or a name) and `port` (0 picks a
    // free one) and starts serving; once per server. False, with a reason that names the
    // system's error ("cannot listen on 127.0.0.1:11111: Address already in
    // use"), when it cannot.
    bool listen(const std::string& address, int port, std::string* error = nullptr);
    // Closes the listening socket and every connection at once, then waits
    // for the workers to finish the requests they are running (their
    // replies are dropped). Requests not yet started are not run.
    void stop();

    // The bound port (after listen).
    int port() const;
    const Limits& limits() const;
    // Open connections now.
    std::size_t connectionCount() const;
    // Requests the workers are running now.
    std::size_t busyWorkers() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rotunda::http
