// message.h - what the HTTP server and its handlers exchange: the limits of
// a connection, a request as it was read, the response a handler makes, and
// how a route is run.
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
    // IO threads, each serving its share of the connections; 0: one per
    // core (at most 16).
    std::size_t ioThreads = 0;
    std::size_t workers = 8;
    // Threads kept for urgent requests, and how many may run urgent
    // requests beside the ordinary workers at most (more are started when
    // needed); an urgent request beyond those waits first in line.
    std::size_t urgentWorkers = 1;
    std::size_t maxUrgentWorkers = 8;
    // Event streams open at once; one more is answered 503.
    std::size_t maxStreams = 32;
    // What a stream may hold that its client has not taken yet; a client
    // that falls this far behind is dropped.
    std::size_t maxStreamBuffer = 256 * 1024;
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

// An event stream (text/event-stream) that a route keeps open: see
// Server. Every call may come from any thread, none blocks.
class EventStream {
public:
    virtual ~EventStream() = default;
    // Queues one event: `event` names it (empty: none, which a browser's
    // EventSource delivers as "message"), `data` is its text, split into
    // one data line per line. False once the stream has closed (the client
    // went away or fell too far behind, the server stops, close()): the
    // owner then lets it go.
    virtual bool send(std::string_view event, std::string_view data) = 0;
    // A comment line the client ignores: what keeps a stream that has
    // nothing to say from being closed as idle.
    virtual bool heartbeat() = 0;
    virtual bool open() const = 0;
    // Ends the stream once what is queued has been written.
    virtual void close() = 0;
};

// Told, on the server's IO thread (it must not block), of a stream that has
// just been opened; events sent from here on follow its header.
using StreamOpened = std::function<void(std::shared_ptr<EventStream>)>;

struct Response {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain";
    std::vector<Header> headers;
    // Close the connection once this reply is sent.
    bool close = false;
    // Set by openStream(): the reply is an event stream.
    StreamOpened stream;

    void setContent(std::string text, std::string type) {
        body = std::move(text);
        contentType = std::move(type);
    }
    void setHeader(std::string name, std::string value);
    // Answers with an event stream that stays open: status 200, type
    // text/event-stream; `opened` gets the stream once its header is on its
    // way. The handler's other headers go with it, the body does not.
    void openStream(StreamOpened opened);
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

// Text written into an HTML page, its & < > and " as entities, so that
// it reads as text and never as markup.
std::string htmlText(const std::string& text);

}  // namespace rotunda::http
