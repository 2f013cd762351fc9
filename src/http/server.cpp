// server.cpp - connections on one Asio io_context: accepted, capped, read
// (RequestReader), dispatched (Dispatcher) and answered (writeResponse).
#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/checks.h"
#include "http/dispatcher.h"
#include "http/request_reader.h"
#include "http/response_writer.h"

namespace rotunda::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string endpointText(const std::string& address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

class Connection;

}  // namespace

// ---------------------------------------------------------------------------
// The server's state, on the IO thread unless said otherwise
// ---------------------------------------------------------------------------

class Server::Impl {
public:
    explicit Impl(Limits l) : limits(std::move(l)) {}

    void accept(tcp::acceptor& acceptor);
    void admit(tcp::socket socket);
    bool evictOne();
    void forget(Connection* c);
    void logFault(const std::string& text) const {
        if (log) log(text);
    }

    Limits limits;
    Dispatcher dispatcher;
    std::function<void(const std::string&)> log;

    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    // One per bound address.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> bound;
    std::vector<std::string> notBound;
    bool loopbackOnly = false;
    asio::steady_timer acceptRetry{io};
    bool acceptFailing = false;
    std::thread thread;
    std::list<std::shared_ptr<Connection>> connections;
    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> openStreams{0};
    int port = 0;
    bool listening = false;
    bool stopped = false;  // once stopped, a server does not listen again
    bool stopping = false;  // IO thread only
};

namespace {

// The handle of an event stream: what its owner sends, queued until the
// connection's IO thread writes it. Any thread may call it; the connection
// is woken through its executor, and the sender never waits for the client.
class StreamChannel final : public EventStream {
public:
    StreamChannel(std::weak_ptr<Connection> connection, asio::any_io_executor executor, std::size_t bound)
        : connection_(std::move(connection)), executor_(std::move(executor)), bound_(bound) {}

    bool send(std::string_view event, std::string_view data) override {
        std::string text;
        appendEvent(event, data, text);
        return queue(std::move(text));
    }
    bool heartbeat() override { return queue(kStreamHeartbeat); }
    bool open() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !closed_;
    }
    void close() override {
        bool wakeUp = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            closed_ = true;
            ending_ = true;
            wakeUp = !scheduled_;
            scheduled_ = true;
        }
        if (wakeUp) wake();
    }

    // --- the connection's side, on its IO thread
    enum class Next {
        Write,    // `out` holds what to write
        Nothing,  // nothing is queued; the next send wakes the connection
        End,      // close() was called and everything before it is out
        Drop,     // the client fell too far behind: close at once
    };
    Next take(std::string& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        out.clear();
        inFlight_ = 0;
        if (dropped_) return Next::Drop;
        if (queued_.empty()) {
            scheduled_ = false;
            return ending_ ? Next::End : Next::Nothing;
        }
        out.swap(queued_);
        inFlight_ = out.size();
        return Next::Write;
    }
    bool dropped() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }
    // The header goes first: nothing queued is written before it.
    void holdForHeader() {
        std::lock_guard<std::mutex> lock(mutex_);
        scheduled_ = true;
    }
    // The connection has ended: every later send says so.
    void ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

private:
    bool queue(std::string text);
    void wake();

    std::weak_ptr<Connection> connection_;
    asio::any_io_executor executor_;
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::string queued_;
    std::size_t inFlight_ = 0;  // taken and being written
    bool scheduled_ = false;    // the connection looks at the queue again without being woken
    bool closed_ = false;       // no more sends
    bool ending_ = false;       // close() was called: end after the queue
    bool dropped_ = false;      // fell behind: end now
};

// One client connection, from accept to close: its socket, what it is
// doing and until when. Its requests are read by a RequestReader, answered
// by the server's Dispatcher and written by writeResponse, one after the
// other in the order they came (the next is read only once the previous
// reply is on its way). It lives as long as an operation of its own is
// pending or the server lists it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // What the connection is doing; `since` says from when.
    enum class Phase { Idle, Header, Body, Handling, Writing, Streaming, Closing, Closed };

    Connection(Server::Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.io), reader_(server.limits, kReadChunk) {
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        const auto local = socket_.local_endpoint(ec);
        if (!ec) {
            localAddress_ = local.address().to_string();
            localPort_ = local.port();
        }
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) remoteAddress_ = remote.address().to_string();
    }

    void start() { beginRequest(); }

    // Closes the socket now; pending operations end with an error.
    void closeNow() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        beast::error_code ec;
        socket_.close(ec);
        timer_.cancel();
        releaseStream();
        server_.forget(this);
    }

    // A stream that has ended gives its place back at once.
    void releaseStream() {
        if (stream_) stream_->ended();
        if (streamCounted_) {
            streamCounted_ = false;
            --server_.openStreams;
        }
    }

    // What a stream's owner queued, written; once close() was called and
    // everything is out, the connection ends.
    void streamWoken() {
        if (phase_ != Phase::Streaming) return;
        // A client that fell behind is dropped at once, whatever is being
        // written to it.
        if (stream_->dropped()) return closeNow();
        if (streamWriting_) return;  // the write's end looks again
        switch (stream_->take(out_)) {
            case StreamChannel::Next::Write: return writeStream();
            case StreamChannel::Next::Drop: return closeNow();
            case StreamChannel::Next::End:
                releaseStream();
                return linger();
            case StreamChannel::Next::Nothing:
                // The owner's next event or heartbeat is due within the
                // idle time.
                setDeadline(Clock::now() + server_.limits.idleTimeout);
                if (out_.capacity() > 2 * kReadChunk) out_.shrink_to_fit();
                return;
        }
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
        reader_.next();
        if (server_.stopping) return closeNow();
        if (reader_.buffered() == 0) {
            reader_.shrink();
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

    // Hands what is buffered to the reader; reads more when it needs more.
    void process() {
        for (;;) {
            if (phase_ == Phase::Closed) return;
            if (phase_ == Phase::Idle && reader_.buffered() > 0) enterHeader();
            switch (reader_.advance()) {
                case RequestReader::Event::NeedMore: return readMore();
                case RequestReader::Event::Refused: return fail(reader_.refusalStatus(), reader_.refusalReason());
                case RequestReader::Event::Complete: return dispatch();
                case RequestReader::Event::HeaderDone:
                    enter(Phase::Body);
                    setDeadline(Clock::now() + server_.limits.bodyTimeout);
                    if (reader_.expectsContinue()) sendContinue();
                    break;
            }
        }
    }

    void readMore() {
        if (phase_ == Phase::Closed || reading_) return;
        // Only a chunk header can fill the buffer: the header and the body
        // have limits of their own below its size.
        if (reader_.room() == 0) return fail(400, "a chunk header is too long");
        reading_ = true;
        socket_.async_read_some(reader_.space(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->onRead(ec, n);
        });
    }

    void onRead(beast::error_code ec, std::size_t n) {
        reading_ = false;
        switch (phase_) {
            case Phase::Closed: return;
            case Phase::Closing:
            case Phase::Streaming:
                // Refused while this read was on its way, or a stream that
                // reads only to see the client go: what came is dropped.
                return dropped(ec, n);
            case Phase::Handling:
            case Phase::Writing:
                // The same: a refusal is being sent, the connection ends
                // after it (linger() reads again).
                return;
            default: break;
        }
        if (ec) return closeNow();  // the client went away
        reader_.filled(n);
        process();
    }

    // The interim reply a client that sent "Expect: 100-continue" waits for
    // before it sends the body. Reading goes on meanwhile; a reply that is
    // ready before it is out waits for it.
    void sendContinue() {
        continuePending_ = true;
        asio::async_write(socket_, asio::buffer(kContinueReply),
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

    // --- answering
    void dispatch() {
        auto request = std::make_shared<Request>(reader_.take());
        request->localAddress = localAddress_;
        request->localPort = localPort_;
        request->remoteAddress = remoteAddress_;
        keepAlive_ = reader_.keepAlive();
        version10_ = reader_.version10();
        head_ = request->method == "HEAD";

        enter(Phase::Handling);
        clearDeadline();
        // A worker's reply is handed back to the IO thread.
        std::optional<Response> now =
            server_.dispatcher.dispatch(request, [self = shared_from_this()](Response res) {
                asio::post(self->socket_.get_executor(),
                           [self, res = std::move(res)]() mutable { self->respond(std::move(res)); });
            });
        if (now) respond(std::move(*now));
    }

    // An error reply that ends the connection.
    void fail(int status, std::string reason) {
        Response res;
        res.status = status;
        res.body = std::move(reason);
        res.close = true;
        keepAlive_ = false;
        head_ = false;
        respond(std::move(res));
    }

    // --- writing
    void respond(Response res) {
        if (phase_ == Phase::Closed) return;
        if (continuePending_) {
            deferred_ = std::move(res);
            return;
        }
        if (res.stream && res.status == 200) return startStream(res);
        closeAfter_ = res.close || !keepAlive_ || server_.stopping;
        writeResponse(res, Framing{head_, closeAfter_, version10_}, out_);
        writeOut();
    }

    // --- event streams: the header, then what the owner sends, until the
    // client goes, falls behind, stays without news past the idle time, or
    // the server stops.
    void startStream(Response& res) {
        if (head_) {
            // The header a GET would get, and the end.
            closeAfter_ = true;
            writeStreamHeader(res, out_);
            return writeOut();
        }
        if (server_.openStreams.fetch_add(1) >= server_.limits.maxStreams) {
            --server_.openStreams;
            Response busy;
            busy.status = 503;
            busy.body = "too many event streams are open (" + std::to_string(server_.limits.maxStreams) +
                        "); try again later";
            busy.setHeader("Retry-After", "5");
            return respond(std::move(busy));
        }
        streamCounted_ = true;
        stream_ = std::make_shared<StreamChannel>(weak_from_this(), socket_.get_executor(),
                                                  server_.limits.maxStreamBuffer);
        stream_->holdForHeader();
        writeStreamHeader(res, out_);
        enter(Phase::Streaming);
        writeStream();
        // Reading goes on only to see the client go.
        discarded_ = 0;
        if (!reading_) discard();
        try {
            res.stream(stream_);
        } catch (const std::exception& e) {
            server_.logFault("internal fault in opening an event stream: " + std::string(e.what()));
            stream_->close();
        } catch (...) {
            server_.logFault("internal fault in opening an event stream");
            stream_->close();
        }
    }

    void writeStream() {
        streamWriting_ = true;
        setDeadline(Clock::now() + server_.limits.writeTimeout);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->streamWriting_ = false;
            if (self->phase_ != Phase::Streaming) return;
            if (ec) return self->closeNow();
            self->streamWoken();
        });
    }

    void writeOut() {
        enter(Phase::Writing);
        setDeadline(Clock::now() + server_.limits.writeTimeout);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onWritten(ec);
        });
    }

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

    RequestReader reader_;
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

    std::shared_ptr<StreamChannel> stream_;
    bool streamCounted_ = false;
    bool streamWriting_ = false;

    std::string localAddress_;
    int localPort_ = 0;
    std::string remoteAddress_;
};

bool StreamChannel::queue(std::string text) {
    bool wakeUp = false;
    bool queued = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        const std::size_t behind = queued_.size() + inFlight_;
        if (behind > 0 && behind + text.size() > bound_) {
            // The client has stopped taking what is sent: it is dropped
            // rather than let the queue grow or the sender wait.
            closed_ = true;
            dropped_ = true;
            wakeUp = true;
            queued = false;
        } else {
            queued_ += text;
            wakeUp = !scheduled_;
            scheduled_ = true;
        }
    }
    if (wakeUp) wake();
    return queued;
}

void StreamChannel::wake() {
    asio::post(executor_, [weak = connection_] {
        if (auto c = weak.lock()) c->streamWoken();
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Accepting and the connection cap
// ---------------------------------------------------------------------------

void Server::Impl::accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket socket) {
        if (stopping || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: the connection waits in the
            // backlog; try again shortly rather than spin.
            if (!acceptFailing) logFault("cannot accept a connection: " + ec.message());
            acceptFailing = true;
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait([this, &acceptor](beast::error_code e) {
                if (!e && !stopping) accept(acceptor);
            });
            return;
        }
        acceptFailing = false;
        admit(std::move(socket));
        accept(acceptor);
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

// ---------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------

Server::Server(Limits limits) : impl_(std::make_unique<Impl>(std::move(limits))) {}

Server::~Server() { stop(); }

void Server::route(std::string method, std::string path, Handler handler, RouteOptions options) {
    impl_->dispatcher.add({std::move(method), std::move(path), false, std::move(handler), std::move(options)});
}

void Server::routePrefix(std::string method, std::string prefix, Handler handler, RouteOptions options) {
    impl_->dispatcher.add({std::move(method), std::move(prefix), true, std::move(handler), std::move(options)});
}

bool Server::hasRoute(std::string_view method, std::string_view path) const {
    return impl_->dispatcher.hasRoute(method, path);
}

void Server::setLog(std::function<void(const std::string&)> log) {
    impl_->dispatcher.setLog(log);
    impl_->log = std::move(log);
}

namespace {

// An address of the name that this machine does not have (no IPv6 on the
// loopback, say): it is left out, and the start-up line says so.
bool addressMissing(const beast::error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT);
}

}  // namespace

bool Server::listen(const std::string& address, int port, std::string* error) {
    Impl& s = *impl_;
    auto fail = [&](const std::string& why) {
        if (error) *error = "cannot listen on " + endpointText(address, port) + ": " + why;
        for (auto& a : s.acceptors) {
            beast::error_code ignored;
            a->close(ignored);
        }
        s.acceptors.clear();
        s.bound.clear();
        s.notBound.clear();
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
    // Every address the name has, each once: a name such as localhost may
    // stand for 127.0.0.1 and ::1 alike, and a client may take either.
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found) {
        if (std::find(endpoints.begin(), endpoints.end(), entry.endpoint()) == endpoints.end())
            endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) return fail("no address to listen on");
    int chosen = port;
    for (tcp::endpoint at : endpoints) {
        // Port 0: the first address picks a free port, the others take the
        // same one.
        at.port(static_cast<unsigned short>(chosen));
        auto acceptor = std::make_unique<tcp::acceptor>(s.io);
        acceptor->open(at.protocol(), ec);
        // Address reuse, for a quick restart; never port reuse, which would
        // let a second server share the port and take half the requests.
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(at, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        const std::string text = at.address().to_string();
        if (ec) {
            beast::error_code ignored;
            acceptor->close(ignored);
            if (addressMissing(ec) && endpoints.size() > 1) {
                s.notBound.push_back(text + ": " + ec.message());
                continue;
            }
            // Any other failure (the port is taken, not allowed) ends it:
            // a server that took only some of the addresses would share
            // the name with another.
            return fail(endpoints.size() > 1 ? text + ": " + ec.message() : ec.message());
        }
        if (chosen == 0) chosen = acceptor->local_endpoint(ec).port();
        if (ec) return fail(ec.message());
        s.bound.push_back(text);
        s.acceptors.push_back(std::move(acceptor));
    }
    if (s.acceptors.empty()) return fail(s.notBound.empty() ? "no address to listen on" : s.notBound.back());
    s.port = chosen;
    // What the bound addresses reach, whatever the name given.
    s.loopbackOnly = std::all_of(s.bound.begin(), s.bound.end(), [](const std::string& a) { return isLoopbackName(a); });

    s.dispatcher.startWorkers(s.limits.workers, s.limits.urgentWorkers, s.limits.maxUrgentWorkers);
    s.guard.emplace(s.io.get_executor());
    for (auto& a : s.acceptors) s.accept(*a);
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
        for (auto& a : s.acceptors) a->close(ec);
        s.acceptRetry.cancel();
        while (!s.connections.empty()) s.connections.front()->closeNow();
        s.guard.reset();
        closed.set_value();
    });
    closed.get_future().wait();
    s.thread.join();
    // The running requests end within their own budgets; their replies go
    // to connections that are closed already.
    s.dispatcher.stopWorkers();
    s.io.restart();
    s.io.run();
}

int Server::port() const { return impl_->port; }
const std::vector<std::string>& Server::boundAddresses() const { return impl_->bound; }
const std::vector<std::string>& Server::unboundAddresses() const { return impl_->notBound; }
bool Server::loopbackOnly() const { return !impl_->bound.empty() && impl_->loopbackOnly; }
const Limits& Server::limits() const { return impl_->limits; }
std::size_t Server::connectionCount() const { return impl_->connectionCount.load(); }
std::size_t Server::busyWorkers() const { return impl_->dispatcher.busyWorkers(); }
std::size_t Server::streamCount() const { return impl_->openStreams.load(); }

}  // namespace rotunda::http
