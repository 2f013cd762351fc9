// server.cpp - connections on one Asio io_context, requests parsed by
// Beast, handlers inline or on a bounded worker pool.
#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "http/form.h"

namespace rotunda::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool sameText(std::string_view a, std::string_view b) { return equalsIgnoreCase(a, b); }

// A header name or value that would break the reply's framing.
bool unsafeHeaderText(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

std::string endpointText(const std::string& address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Threads that run the requests whose answer may wait. A request is taken
// only while a thread is free for it, so nothing ever waits in the queue
// for longer than a thread takes to wake.
class WorkerPool {
public:
    void start(std::size_t normal, std::size_t urgent) {
        normal_ = std::max<std::size_t>(normal, 1);
        total_ = normal_ + urgent;
        for (std::size_t i = 0; i < total_; ++i) {
            threads_.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "http-worker");
                loop();
            });
        }
    }

    // False, with the number of running requests, when no thread is free.
    bool trySubmit(std::function<void()> task, bool urgent, std::size_t& busy) {
        std::lock_guard<std::mutex> lock(mutex_);
        busy = busy_;
        if (stopping_ || busy_ >= (urgent ? total_ : normal_)) return false;
        ++busy_;
        queue_.push_back(std::move(task));
        signal_.notify_one();
        return true;
    }

    std::size_t busy() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return busy_;
    }

    // Lets the running requests end and drops the ones not yet started.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            busy_ -= queue_.size();
            queue_.clear();
        }
        signal_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            signal_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            --busy_;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable signal_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t busy_ = 0;
    std::size_t normal_ = 1;
    std::size_t total_ = 1;
    bool stopping_ = false;
};

struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
    RouteOptions options;

    bool matchesPath(std::string_view p) const {
        return prefix ? p.substr(0, path.size()) == path : p == path;
    }
    bool takes(std::string_view m) const { return method.empty() || method == m; }
};

class Connection;

}  // namespace

// ---------------------------------------------------------------------------
// Request and Response
// ---------------------------------------------------------------------------

const std::string* Request::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (sameText(h.name, name)) return &h.value;
    }
    return nullptr;
}

std::string Request::headerValue(std::string_view name) const {
    const std::string* v = header(name);
    return v ? *v : std::string();
}

std::size_t Request::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return sameText(h.name, name); }));
}

std::optional<std::string> Request::queryParameter(std::string_view name) const {
    const auto params = ParameterList::parseForm(query, ParameterList::Matching::Exact);
    if (!params) return std::nullopt;
    return params->find(name);
}

void Response::setHeader(std::string name, std::string value) {
    for (Header& h : headers) {
        if (sameText(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::move(name), std::move(value)});
}

// ---------------------------------------------------------------------------
// The server's state, on the IO thread unless said otherwise
// ---------------------------------------------------------------------------

class Server::Impl {
public:
    explicit Impl(Limits l) : limits(std::move(l)) {}

    void accept();
    void admit(tcp::socket socket);
    bool evictOne();
    void forget(Connection* c);
    const Route* find(const std::string& method, const std::string& path, std::string& allow) const;
    void logFault(const std::string& text) const {
        if (log) log(text);
    }

    Limits limits;
    std::vector<Route> routes;
    std::function<void(const std::string&)> log;

    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    bool acceptFailing = false;
    std::thread thread;
    WorkerPool pool;
    std::list<std::shared_ptr<Connection>> connections;
    std::atomic<std::size_t> connectionCount{0};
    int port = 0;
    bool listening = false;
    bool stopped = false;  // once stopped, a server does not listen again
    bool stopping = false;  // IO thread only
};

namespace {

// One client connection, from accept to close. It lives as long as an
// operation of its own is pending or the server lists it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // What the connection is doing; `since` says from when.
    enum class Phase { Idle, Header, Body, Handling, Writing, Closing, Closed };

    Connection(Server::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)), timer_(server.io) {
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        const auto local = socket_.local_endpoint(ec);
        if (!ec) {
            localAddress_ = local.address().to_string();
            localPort_ = local.port();
        }
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) remoteAddress_ = remote.address().to_string();
        buffer_.max_size(server_.limits.maxHeaderBytes + kReadChunk);
    }

    void start() { beginRequest(); }

    // Closes the socket now; pending operations end with an error.
    void closeNow() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        beast::error_code ec;
        socket_.close(ec);
        timer_.cancel();
        server_.forget(this);
    }

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return since_; }

    // Where the server lists this connection.
    std::list<std::shared_ptr<Connection>>::iterator listed;

private:
    static constexpr std::size_t kReadChunk = 4096;
    static constexpr std::size_t kMaxDiscard = 1 << 20;

    void enter(Phase p) {
        phase_ = p;
        since_ = Clock::now();
    }

    // --- deadlines: one timer, re-armed only when a deadline comes sooner
    // than the one it is set for; it wakes at most once per deadline.
    void setDeadline(Clock::time_point at) {
        deadline_ = at;
        if (timerArmed_ && timer_.expiry() <= at) return;
        timerArmed_ = true;
        timer_.expires_at(at);
        const unsigned generation = ++timerGeneration_;
        timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
            self->onTimer(ec, generation);
        });
    }
    void clearDeadline() { deadline_ = Clock::time_point::max(); }

    void onTimer(beast::error_code ec, unsigned generation) {
        if (generation != timerGeneration_) return;  // replaced by a sooner deadline
        timerArmed_ = false;
        if (ec || phase_ == Phase::Closed) return;
        if (deadline_ == Clock::time_point::max()) return;
        if (Clock::now() < deadline_) {
            setDeadline(deadline_);
            return;
        }
        onDeadline();
    }

    void onDeadline() {
        switch (phase_) {
            case Phase::Header:
                return fail(408, "the request's header did not arrive within " +
                                     std::to_string(server_.limits.headerTimeout.count()) + " ms");
            case Phase::Body:
                return fail(408, "the request's body did not arrive within " +
                                     std::to_string(server_.limits.bodyTimeout.count()) + " ms");
            default:
                // Idle past the keep-alive time, a reply the client does
                // not take, a close that lingered long enough.
                return closeNow();
        }
    }

    // --- reading a request
    void beginRequest() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeaderBytes));
        parser_->body_limit(server_.limits.maxBodyBytes);
        scanned_ = 0;
        headerBytes_ = 0;
        lineBytes_ = 0;
        lastWasCr_ = false;
        firstLine_ = true;
        headerEndSeen_ = false;
        if (server_.stopping) return closeNow();
        if (buffer_.size() == 0) {
            if (buffer_.capacity() > 2 * kReadChunk) buffer_.shrink_to_fit();
            enter(Phase::Idle);
            setDeadline(Clock::now() + server_.limits.idleTimeout);
        } else {
            enterHeader();
        }
        process();
    }

    void enterHeader() {
        enter(Phase::Header);
        setDeadline(Clock::now() + server_.limits.headerTimeout);
    }

    // Feeds what is buffered to the parser; reads more when it needs more.
    void process() {
        for (;;) {
            if (phase_ == Phase::Closed || !parser_) return;
            if (parser_->is_done()) return dispatch();
            if (buffer_.size() == 0) return readMore();
            if (phase_ == Phase::Idle) enterHeader();
            if (!parser_->is_header_done() && !checkLines()) return;
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            consume(used);
            if (ec == bhttp::error::need_more) {
                if (used == 0) return readMore();
                continue;
            }
            if (ec) return refuse(ec);
            if (phase_ == Phase::Header && parser_->is_header_done() && !headerDone()) return;
        }
    }

    void consume(std::size_t n) {
        buffer_.consume(n);
        scanned_ = scanned_ > n ? scanned_ - n : 0;
    }

    // The header's limits, checked on the bytes as they come: the parser
    // takes the header's lines one by one and bounds only what it has not
    // taken yet.
    bool checkLines() {
        const char* p = static_cast<const char*>(buffer_.data().data());
        const std::size_t size = buffer_.size();
        for (; scanned_ < size && !headerEndSeen_; ++scanned_) {
            const char c = p[scanned_];
            if (++headerBytes_ > server_.limits.maxHeaderBytes) {
                fail(431, "the request's header is larger than " + std::to_string(server_.limits.maxHeaderBytes) +
                              " bytes");
                return false;
            }
            if (c == '\n') {
                if (!firstLine_ && (lineBytes_ == 0 || (lineBytes_ == 1 && lastWasCr_))) headerEndSeen_ = true;
                firstLine_ = false;
                lineBytes_ = 0;
                lastWasCr_ = false;
                continue;
            }
            lastWasCr_ = c == '\r';
            if (++lineBytes_ > server_.limits.maxLineBytes) {
                const std::string limit = std::to_string(server_.limits.maxLineBytes);
                if (firstLine_) fail(414, "the request line is longer than " + limit + " bytes");
                else fail(431, "a header line is longer than " + limit + " bytes");
                return false;
            }
        }
        return true;
    }

    void readMore() {
        if (phase_ == Phase::Closed || reading_) return;
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) {
            // Only a chunk header can be this long: the header and the
            // body have limits of their own below this size.
            return fail(400, "a chunk header is too long");
        }
        reading_ = true;
        socket_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->onRead(ec, n);
                                });
    }

    void onRead(beast::error_code ec, std::size_t n) {
        reading_ = false;
        switch (phase_) {
            case Phase::Closed: return;
            case Phase::Closing:
                // Refused while this read was on its way: what came is
                // dropped like the rest.
                return dropped(ec, n);
            case Phase::Handling:
            case Phase::Writing:
                // The same: a refusal is being sent, the connection ends
                // after it (linger() reads again).
                return;
            default: break;
        }
        if (ec) return closeNow();  // the client went away
        buffer_.commit(n);
        process();
    }

    // Checks once the header is whole. False when the request was refused.
    bool headerDone() {
        const auto& m = parser_->get();
        if (m.version() != 10 && m.version() != 11) {
            fail(505, "this server speaks HTTP/1.0 and HTTP/1.1");
            return false;
        }
        const auto target = m.target();
        if (target.empty() || target.front() != '/') {
            fail(400, "the request target must be a path beginning with '/'");
            return false;
        }
        std::size_t fields = 0;
        std::size_t hosts = 0;
        bool transferCoding = false;
        bool expectContinue = false;
        for (const auto& f : m) {
            ++fields;
            if (f.name() == bhttp::field::host) ++hosts;
            if (f.name() == bhttp::field::transfer_encoding) transferCoding = true;
            if (f.name() == bhttp::field::expect && sameText(f.value(), "100-continue")) expectContinue = true;
        }
        if (fields > server_.limits.maxHeaderCount) {
            fail(431, "too many header lines (more than " + std::to_string(server_.limits.maxHeaderCount) + ")");
            return false;
        }
        if (hosts > 1 || (hosts == 0 && m.version() == 11)) {
            fail(400, hosts ? "more than one Host header" : "an HTTP/1.1 request needs a Host header");
            return false;
        }
        if (transferCoding && !parser_->chunked()) {
            fail(400, "a request's Transfer-Encoding must end in chunked");
            return false;
        }
        enter(Phase::Body);
        setDeadline(Clock::now() + server_.limits.bodyTimeout);
        if (expectContinue && !parser_->is_done() && m.version() == 11) sendContinue();
        return true;
    }

    // The interim reply a client that sent "Expect: 100-continue" waits for
    // before it sends the body. Reading goes on meanwhile; a reply that is
    // ready before it is out waits for it.
    void sendContinue() {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        continuePending_ = true;
        asio::async_write(socket_, asio::buffer(kContinue),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->continuePending_ = false;
                              if (self->phase_ == Phase::Closed) return;
                              if (ec) return self->closeNow();
                              if (self->deferred_) {
                                  Response res = std::move(*self->deferred_);
                                  self->deferred_.reset();
                                  self->respond(std::move(res));
                              }
                          });
    }

    // A request the parser refused: the reason, then the connection ends.
    void refuse(beast::error_code ec) {
        using E = bhttp::error;
        if (ec == E::header_limit) {
            return fail(431, "the request's header is larger than " +
                                 std::to_string(server_.limits.maxHeaderBytes) + " bytes");
        }
        if (ec == E::body_limit) {
            return fail(413, "the request body is larger than " + std::to_string(server_.limits.maxBodyBytes) +
                                 " bytes");
        }
        if (ec == E::bad_version) return fail(505, "this server speaks HTTP/1.0 and HTTP/1.1");
        if (ec == E::multiple_content_length) return fail(400, "conflicting Content-Length headers");
        if (ec == E::bad_content_length) {
            return fail(400, "a malformed Content-Length, or Content-Length together with Transfer-Encoding");
        }
        if (ec == E::bad_transfer_encoding) {
            return fail(400, "a malformed or repeated Transfer-Encoding, or one together with Content-Length");
        }
        fail(400, "malformed request: " + ec.message());
    }

    // --- answering
    void dispatch() {
        auto& m = parser_->get();
        auto request = std::make_shared<Request>();
        request->method = std::string(m.method_string());
        request->target = std::string(m.target());
        const auto mark = request->target.find('?');
        request->path = request->target.substr(0, mark);
        if (mark != std::string::npos) request->query = request->target.substr(mark + 1);
        request->version = static_cast<int>(m.version());
        for (const auto& f : m) request->headers.push_back({std::string(f.name_string()), std::string(f.value())});
        request->body = std::move(m.body());
        request->localAddress = localAddress_;
        request->localPort = localPort_;
        request->remoteAddress = remoteAddress_;
        keepAlive_ = m.keep_alive();
        version10_ = m.version() == 10;
        head_ = request->method == "HEAD";
        parser_.reset();

        enter(Phase::Handling);
        clearDeadline();

        std::string allow;
        const Route* route = server_.find(request->method, request->path, allow);
        if (!route) {
            Response res;
            if (allow.empty()) {
                res.status = 404;
                res.body = "no such page";
            } else {
                res.status = 405;
                res.body = "this page is used with " + allow;
                res.setHeader("Allow", allow);
            }
            return respond(std::move(res));
        }
        if (route->options.run == Run::Inline) {
            Response res = run(*route, *request);
            return respond(std::move(res));
        }
        const bool urgent = route->options.urgent && route->options.urgent(*request);
        std::size_t busy = 0;
        auto task = [self = shared_from_this(), route, request] {
            Response res = self->run(*route, *request);
            asio::post(self->server_.io, [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
        };
        if (server_.pool.trySubmit(std::move(task), urgent, busy)) return;
        Route refusal = *route;
        refusal.handler = [&](const Request& req, Response& res) {
            if (route->options.busy) return route->options.busy(req, res, busy);
            res.status = 503;
            res.body = "the server is busy with " + std::to_string(busy) + " other requests; try again";
            res.setHeader("Retry-After", "1");
        };
        respond(run(refusal, *request));
    }

    // Runs a handler; a fault becomes 500 and a line in the log. Called on
    // the IO thread or a worker: touches nothing of the connection.
    Response run(const Route& route, const Request& request) const {
        Response res;
        try {
            route.handler(request, res);
            return res;
        } catch (const std::exception& e) {
            server_.logFault("internal fault in " + request.method + " " + request.path + ": " + e.what());
        } catch (...) {
            server_.logFault("internal fault in " + request.method + " " + request.path);
        }
        Response fault;
        fault.status = 500;
        fault.body = "internal fault";
        return fault;
    }

    // An error reply that ends the connection.
    void fail(int status, std::string reason) {
        Response res;
        res.status = status;
        res.body = std::move(reason);
        res.close = true;
        keepAlive_ = false;
        head_ = false;
        parser_.reset();
        respond(std::move(res));
    }

    void respond(Response res) {
        if (phase_ == Phase::Closed) return;
        if (continuePending_) {
            deferred_ = std::move(res);
            return;
        }
        closeAfter_ = res.close || !keepAlive_ || server_.stopping;
        out_.clear();
        out_ += "HTTP/1.1 ";
        out_ += std::to_string(res.status);
        out_ += ' ';
        out_ += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(res.status)));
        out_ += "\r\n";
        const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
        if (!noBody) {
            out_ += "Content-Type: " + (unsafeHeaderText(res.contentType) ? std::string("text/plain") : res.contentType) +
                    "\r\n";
            out_ += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        }
        for (const Header& h : res.headers) {
            if (h.name.empty() || unsafeHeaderText(h.name) || unsafeHeaderText(h.value)) continue;
            out_ += h.name + ": " + h.value + "\r\n";
        }
        if (closeAfter_) out_ += "Connection: close\r\n";
        else if (requestVersion10()) out_ += "Connection: keep-alive\r\n";
        out_ += "\r\n";
        if (!head_ && !noBody) out_ += res.body;

        enter(Phase::Writing);
        setDeadline(Clock::now() + server_.limits.writeTimeout);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onWritten(ec);
        });
    }

    bool requestVersion10() const { return version10_; }

    void onWritten(beast::error_code ec) {
        if (phase_ == Phase::Closed) return;
        if (ec) return closeNow();
        out_.clear();
        if (out_.capacity() > 2 * kReadChunk) out_.shrink_to_fit();
        if (closeAfter_) return linger();
        beginRequest();
    }

    // Ends the connection after a final reply: no more sending, and what
    // the client still sends is read and dropped for a while, so that the
    // reply reaches it rather than a reset.
    void linger() {
        enter(Phase::Closing);
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return closeNow();
        discarded_ = 0;
        setDeadline(Clock::now() + server_.limits.lingerTimeout);
        if (!reading_) discard();
    }

    void discard() {
        reading_ = true;
        socket_.async_read_some(asio::buffer(drop_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->reading_ = false;
            if (self->phase_ == Phase::Closed) return;
            self->dropped(ec, n);
        });
    }

    void dropped(beast::error_code ec, std::size_t n) {
        discarded_ += n;
        if (ec || discarded_ > kMaxDiscard) return closeNow();
        discard();
    }

    Server::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool timerArmed_ = false;
    unsigned timerGeneration_ = 0;

    Phase phase_ = Phase::Idle;
    Clock::time_point since_ = Clock::now();

    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::size_t scanned_ = 0;
    std::size_t headerBytes_ = 0;
    std::size_t lineBytes_ = 0;
    bool lastWasCr_ = false;
    bool firstLine_ = true;
    bool headerEndSeen_ = false;
    bool continuePending_ = false;
    std::optional<Response> deferred_;
    bool reading_ = false;

    bool keepAlive_ = true;
    bool head_ = false;
    bool version10_ = false;
    bool closeAfter_ = false;
    std::string out_;

    std::array<char, kReadChunk> drop_{};
    std::size_t discarded_ = 0;

    std::string localAddress_;
    int localPort_ = 0;
    std::string remoteAddress_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Accepting, the connection cap, routes
// ---------------------------------------------------------------------------

void Server::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (stopping || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: the connection waits in the
            // backlog; try again shortly rather than spin.
            if (!acceptFailing) logFault("cannot accept a connection: " + ec.message());
            acceptFailing = true;
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait([this](beast::error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        acceptFailing = false;
        admit(std::move(socket));
        accept();
    });
}

void Server::Impl::admit(tcp::socket socket) {
    if (connections.size() >= limits.maxConnections && !evictOne()) {
        beast::error_code ec;
        socket.close(ec);
        return;
    }
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(c);
    c->listed = std::prev(connections.end());
    connectionCount = connections.size();
    c->start();
}

bool Server::Impl::evictOne() {
    using Phase = Connection::Phase;
    Connection* victim = nullptr;
    int victimRank = 0;
    for (const auto& c : connections) {
        const Phase p = c->phase();
        const int rank = p == Phase::Closing ? 3 : p == Phase::Idle ? 2 : (p == Phase::Header || p == Phase::Body) ? 1 : 0;
        if (rank == 0) continue;
        if (!victim || rank > victimRank || (rank == victimRank && c->since() < victim->since())) {
            victim = c.get();
            victimRank = rank;
        }
    }
    if (!victim) return false;
    victim->closeNow();
    return true;
}

void Server::Impl::forget(Connection* c) {
    // The list holds the connection: keep it alive past its own erasure.
    std::shared_ptr<Connection> keep = *c->listed;
    connections.erase(c->listed);
    c->listed = connections.end();
    connectionCount = connections.size();
}

const Route* Server::Impl::find(const std::string& method, const std::string& path, std::string& allow) const {
    const std::string wanted = method == "HEAD" ? std::string("GET") : method;
    const Route* found = nullptr;
    std::vector<std::string> methods;
    for (const Route& r : routes) {
        if (!r.matchesPath(path)) continue;
        if (method == "HEAD" && r.method == "HEAD") return &r;
        if (!found && r.takes(wanted)) found = &r;
        if (!r.method.empty() && std::find(methods.begin(), methods.end(), r.method) == methods.end())
            methods.push_back(r.method);
    }
    if (found) return found;
    for (const std::string& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(std::move(limits))) {}

Server::~Server() { stop(); }

void Server::route(std::string method, std::string path, Handler handler, RouteOptions options) {
    impl_->routes.push_back({std::move(method), std::move(path), false, std::move(handler), std::move(options)});
}

void Server::routePrefix(std::string method, std::string prefix, Handler handler, RouteOptions options) {
    impl_->routes.push_back({std::move(method), std::move(prefix), true, std::move(handler), std::move(options)});
}

bool Server::hasRoute(std::string_view method, std::string_view path) const {
    return std::any_of(impl_->routes.begin(), impl_->routes.end(),
                       [&](const Route& r) { return r.method == method && !r.prefix && r.path == path; });
}

void Server::setLog(std::function<void(const std::string&)> log) { impl_->log = std::move(log); }

bool Server::listen(const std::string& address, int port, std::string* error) {
    Impl& s = *impl_;
    auto fail = [&](const std::string& why) {
        if (error) *error = "cannot listen on " + endpointText(address, port) + ": " + why;
        beast::error_code ignored;
        s.acceptor.close(ignored);
        return false;
    };
    if (s.listening) return true;
    if (s.stopped) {
        if (error) *error = "cannot listen on " + endpointText(address, port) + ": this server was stopped";
        return false;
    }

    beast::error_code ec;
    tcp::resolver resolver(s.io);
    const auto found = resolver.resolve(address, std::to_string(port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    std::string lastError = "no address to listen on";
    bool bound = false;
    for (const auto& entry : found) {
        const tcp::endpoint at = entry.endpoint();
        s.acceptor.open(at.protocol(), ec);
        if (ec) {
            lastError = ec.message();
            continue;
        }
        // Address reuse, for a quick restart; never port reuse, which would
        // let a second server share the port and take half the requests.
        s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        s.acceptor.bind(at, ec);
        if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            lastError = ec.message();
            beast::error_code ignored;
            s.acceptor.close(ignored);
            continue;
        }
        bound = true;
        break;
    }
    if (!bound) return fail(lastError);
    s.port = s.acceptor.local_endpoint(ec).port();
    if (ec) return fail(ec.message());

    s.pool.start(s.limits.workers, s.limits.urgentWorkers);
    s.guard.emplace(s.io.get_executor());
    s.accept();
    s.thread = std::thread([&s] {
        // Named, so that its CPU can be told apart (top -H, /proc/PID/task).
        ::pthread_setname_np(::pthread_self(), "http-io");
        s.io.run();
    });
    s.listening = true;
    return true;
}

void Server::stop() {
    Impl& s = *impl_;
    if (!s.listening) return;
    s.listening = false;
    s.stopped = true;
    std::promise<void> closed;
    asio::post(s.io, [&s, &closed] {
        s.stopping = true;
        beast::error_code ec;
        s.acceptor.close(ec);
        s.acceptRetry.cancel();
        while (!s.connections.empty()) s.connections.front()->closeNow();
        s.guard.reset();
        closed.set_value();
    });
    closed.get_future().wait();
    s.thread.join();
    // The running requests end within their own budgets; their replies go
    // to connections that are closed already.
    s.pool.stop();
    s.io.restart();
    s.io.run();
}

int Server::port() const { return impl_->port; }
const Limits& Server::limits() const { return impl_->limits; }
std::size_t Server::connectionCount() const { return impl_->connectionCount.load(); }
std::size_t Server::busyWorkers() const { return impl_->pool.busy(); }

}  // namespace rotunda::http
