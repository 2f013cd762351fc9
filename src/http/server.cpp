// server.cpp - connections on a few IO threads, an Asio io_context each:
// accepted, capped, read (RequestReader), dispatched (Dispatcher) and
// answered (writeResponse).
#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <deque>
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
// The server's state
// ---------------------------------------------------------------------------

// One IO thread: its io_context runs the connections given to it, each on
// this thread alone from its first byte to its close, so that a
// connection's requests keep their order without locks.
struct IoThread {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::atomic<std::size_t> connections{0};
};

class Server::Impl {
public:
    explicit Impl(Limits l) : limits(std::move(l)), ios(makeIoThreads(limits)) {}

    static std::vector<std::unique_ptr<IoThread>> makeIoThreads(const Limits& limits) {
        std::size_t n = limits.ioThreads;
        if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
        std::vector<std::unique_ptr<IoThread>> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<IoThread>());
        return out;
    }

    // --- on the first IO thread, which also accepts
    void accept(tcp::acceptor& acceptor);
    // Takes a new connection in, making room at the cap; false when no
    // connection may make room: the caller then keeps the socket parked.
    bool admit(tcp::socket& socket, IoThread* io);
    void admitParked();
    // Under registryMutex: picks a connection to make room and has its own
    // thread close it.
    bool evictOneLocked();
    // The IO thread with the fewest connections, for the next one.
    IoThread& nextIo();

    // --- on a connection's own thread: takes it out of the registry; the
    // caller holds it until it returns.
    std::shared_ptr<Connection> forget(Connection* c);
    // An eviction the connection declined: it became busy meanwhile.
    void keptDespiteEviction(Connection* c);
    void logFault(const std::string& text) const {
        if (log) log(text);
    }

    Limits limits;
    Dispatcher dispatcher;
    std::function<void(const std::string&)> log;

    std::vector<std::unique_ptr<IoThread>> ios;
    asio::io_context& acceptIo() { return ios.front()->io; }
    std::size_t nextIoHint = 0;
    // One per bound address, on the first IO thread.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::string> bound;
    std::vector<std::string> notBound;
    bool loopbackOnly = false;
    asio::steady_timer acceptRetry{acceptIo()};
    bool acceptFailing = false;
    // Connections accepted while no connection could make room, with the
    // acceptor that stopped accepting for them: taken in, in turn, as soon
    // as one can (their bytes wait in the system meanwhile).
    std::deque<std::pair<tcp::socket, tcp::acceptor*>> parked;
    std::atomic<bool> hasParked{false};  // read by the other threads
    asio::steady_timer parkRetry{acceptIo()};
    bool parkRetryArmed = false;

    // Every open connection, whatever its thread; evicting: those told to
    // close to make room that have not closed yet.
    std::mutex registryMutex;
    std::list<std::shared_ptr<Connection>> connections;
    std::size_t evicting = 0;
    std::atomic<std::size_t> connectionCount{0};
    std::atomic<std::size_t> openStreams{0};
    int port = 0;
    bool listening = false;
    bool stopped = false;  // once stopped, a server does not listen again
    std::atomic<bool> stopping{false};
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

    Connection(Server::Impl& server, tcp::socket socket, IoThread* io)
        : server_(server), io_(io), socket_(std::move(socket)), timer_(socket_.get_executor()),
          reader_(server.limits, kReadChunk) {
        fd_ = socket_.native_handle();
        beast::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        // Writes are tried at once and never block the thread.
        socket_.non_blocking(true, ec);
        const auto local = socket_.local_endpoint(ec);
        if (!ec) {
            localAddress_ = local.address().to_string();
            localPort_ = local.port();
        }
        const auto remote = socket_.remote_endpoint(ec);
        if (!ec) remoteAddress_ = remote.address().to_string();
    }

    void start() { beginRequest(); }

    // Closes the socket now; pending operations end with an error. Out of
    // the registry first: no other thread looks at its socket after that.
    void closeNow() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        const std::shared_ptr<Connection> keep = server_.forget(this);
        beast::error_code ec;
        socket_.close(ec);
        timer_.cancel();
        releaseStream();
    }

    // Told to make room at the cap: closes, unless it has become busy since
    // (a request arrived meanwhile), which it then keeps.
    void evict() {
        if (phase_ == Phase::Closed) return;
        if (evictionRank(Clock::now()) == 0) {
            server_.keptDespiteEviction(this);
            return;
        }
        closeNow();
    }

    asio::any_io_executor executor() { return socket_.get_executor(); }
    IoThread* io() const { return io_; }
    // Told to close to make room (under the registry's mutex).
    bool evicting = false;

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
                armDeadline();
                if (out_.capacity() > 2 * kReadChunk) out_.shrink_to_fit();
                return;
        }
    }

    Phase phase() const { return phase_; }
    Clock::time_point since() const { return Clock::time_point(Clock::duration(since_.load())); }

    // How readily this connection makes room at the cap: 0 never, then the
    // higher the sooner (see Server::Impl::evictOne).
    int evictionRank(Clock::time_point now) {
        // A new connection has its first request's header time, counted
        // from when it came, whatever it has sent so far.
        const bool firstChance = served_ == 0 && now - accepted_ < server_.limits.headerTimeout;
        switch (phase_) {
            case Phase::Closing: return 3;
            case Phase::Idle: {
                if (firstChance) return 0;
                // Its next request has arrived: it is not idle. (Read on
                // another thread while the registry holds the connection,
                // which keeps the descriptor open.)
                int waiting = 0;
                return ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0 ? 0 : 2;
            }
            case Phase::Header:
            case Phase::Body: return firstChance ? 0 : 1;
            default: return 0;
        }
    }

    // Where the server lists this connection.
    std::list<std::shared_ptr<Connection>>::iterator listed;

private:
    static constexpr std::size_t kReadChunk = 4096;
    static constexpr std::size_t kMaxDiscard = 1 << 20;

    void enter(Phase p) {
        phase_ = p;
        since_ = Clock::now().time_since_epoch().count();
    }

    // --- deadlines: one timer, armed only when the connection waits (for
    // bytes, or for a reply to be taken), and then re-armed only when the
    // deadline comes sooner than the one it is set for. A request read
    // whole and answered at once arms nothing; a connection waiting for its
    // next request wakes once, at its deadline.
    void setDeadline(Clock::time_point at) { deadline_ = at; }
    void clearDeadline() { deadline_ = Clock::time_point::max(); }
    void armDeadline() {
        if (deadline_ == Clock::time_point::max()) return;
        if (timerArmed_ && timer_.expiry() <= deadline_) return;
        timerArmed_ = true;
        timer_.expires_at(deadline_);
        const unsigned generation = ++timerGeneration_;
        timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
            self->onTimer(ec, generation);
        });
    }

    // A deadline this close is taken as reached: no second wake-up for it.
    static constexpr std::chrono::milliseconds kDeadlineSlack{5};

    void onTimer(beast::error_code ec, unsigned generation) {
        if (generation != timerGeneration_) return;  // replaced by a sooner deadline
        timerArmed_ = false;
        if (ec || phase_ == Phase::Closed) return;
        if (deadline_ == Clock::time_point::max()) return;
        if (Clock::now() + kDeadlineSlack < deadline_) {
            armDeadline();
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
        if (phase_ == Phase::Closed) return;
        armDeadline();
        if (reading_) return;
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
        ++served_;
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
        armDeadline();
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->streamWriting_ = false;
            if (self->phase_ != Phase::Streaming) return;
            if (ec) return self->closeNow();
            self->streamWoken();
        });
    }

    // A reply goes out at once when the socket takes it whole (the usual
    // case); only the rest of one it does not take is waited for, with the
    // write deadline.
    void writeOut() {
        enter(Phase::Writing);
        beast::error_code ec;
        std::size_t done = 0;
        if (!continuePending_) done = socket_.write_some(asio::buffer(out_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        if (ec || done == out_.size()) {
            // Pipelined requests waiting in the buffer are taken up after a
            // turn of the loop rather than inside this call, so that a long
            // pipeline cannot deepen the stack.
            if (!ec && !closeAfter_ && reader_.buffered() > 0) {
                asio::post(socket_.get_executor(), [self = shared_from_this()] { self->onWritten({}); });
                return;
            }
            return onWritten(ec);
        }
        setDeadline(Clock::now() + server_.limits.writeTimeout);
        armDeadline();
        asio::async_write(socket_, asio::buffer(out_.data() + done, out_.size() - done),
                          [self = shared_from_this()](beast::error_code e, std::size_t) { self->onWritten(e); });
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
        armDeadline();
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
    IoThread* const io_;
    tcp::socket socket_;
    int fd_ = -1;
    asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool timerArmed_ = false;
    unsigned timerGeneration_ = 0;

    // Written on the connection's thread, read by the one that makes room
    // at the cap.
    std::atomic<Phase> phase_{Phase::Idle};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
    const Clock::time_point accepted_ = Clock::now();
    std::atomic<unsigned long> served_{0};  // requests dispatched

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

IoThread& Server::Impl::nextIo() {
    const std::size_t n = ios.size();
    std::size_t best = nextIoHint % n;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (nextIoHint + k) % n;
        if (ios[i]->connections.load() < ios[best]->connections.load()) best = i;
    }
    nextIoHint = best + 1;
    return *ios[best];
}

void Server::Impl::accept(tcp::acceptor& acceptor) {
    IoThread& io = nextIo();
    acceptor.async_accept(asio::any_io_executor(io.io.get_executor()),
                          [this, &acceptor, &io](beast::error_code ec, tcp::socket socket) {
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
        if (!parked.empty() || !admit(socket, &io)) {
            // No room: this acceptor waits until the parked connection is
            // taken in; later ones wait in the system's backlog.
            parked.emplace_back(std::move(socket), &acceptor);
            hasParked = true;
            admitParked();
            return;
        }
        accept(acceptor);
    });
}

bool Server::Impl::admit(tcp::socket& socket, IoThread* io) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (connections.size() - evicting >= limits.maxConnections && !evictOneLocked()) return false;
        if (!io) {
            // A parked socket: its thread is the one its executor runs on.
            for (auto& t : ios) {
                if (socket.get_executor() == asio::any_io_executor(t->io.get_executor())) io = t.get();
            }
            if (!io) io = ios.front().get();
        }
        c = std::make_shared<Connection>(*this, std::move(socket), io);
        connections.push_back(c);
        c->listed = std::prev(connections.end());
        connectionCount = connections.size() - evicting;
        ++io->connections;
    }
    asio::post(c->executor(), [c] { c->start(); });
    return true;
}

void Server::Impl::admitParked() {
    while (!parked.empty() && !stopping) {
        if (!admit(parked.front().first, nullptr)) {
            // Looked at again shortly: a new connection's first chance
            // ends, a connection goes idle.
            if (parkRetryArmed) return;
            parkRetryArmed = true;
            parkRetry.expires_after(std::chrono::milliseconds(50));
            parkRetry.async_wait([this](beast::error_code e) {
                parkRetryArmed = false;
                if (!e && !stopping) admitParked();
            });
            return;
        }
        tcp::acceptor* resume = parked.front().second;
        parked.pop_front();
        hasParked = !parked.empty();
        accept(*resume);
    }
}

// At the cap a new connection makes room, first by closing a connection
// that is being closed anyway, then the one that has waited longest for its
// next request (a connection that has sent nothing for its first request's
// header time counts as waiting), then the one that has taken longest over
// the header or body of a later request. Never one inside a request, a
// stream, one whose next request has arrived, nor a new connection within
// its first request's header time. The one chosen is closed by its own
// thread; it counts as gone from now.
bool Server::Impl::evictOneLocked() {
    Connection* victim = nullptr;
    int victimRank = 0;
    const auto now = Clock::now();
    for (const auto& c : connections) {
        if (c->evicting) continue;
        const int rank = c->evictionRank(now);
        if (rank == 0) continue;
        if (!victim || rank > victimRank || (rank == victimRank && c->since() < victim->since())) {
            victim = c.get();
            victimRank = rank;
        }
    }
    if (!victim) return false;
    victim->evicting = true;
    ++evicting;
    connectionCount = connections.size() - evicting;
    asio::post(victim->executor(), [v = victim->shared_from_this()] { v->evict(); });
    return true;
}

void Server::Impl::keptDespiteEviction(Connection* c) {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!c->evicting) return;
    c->evicting = false;
    --evicting;
    connectionCount = connections.size() - evicting;
}

std::shared_ptr<Connection> Server::Impl::forget(Connection* c) {
    std::shared_ptr<Connection> keep;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (c->listed == connections.end()) return keep;
        keep = *c->listed;
        connections.erase(c->listed);
        c->listed = connections.end();
        if (c->evicting) {
            c->evicting = false;
            --evicting;
        }
        connectionCount = connections.size() - evicting;
        --c->io()->connections;
        wake = !stopping && hasParked;
    }
    // Room for a parked connection, taken in on the accepting thread.
    if (wake) asio::post(acceptIo(), [this] {
        if (!parked.empty()) admitParked();
    });
    return keep;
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
    tcp::resolver resolver(s.acceptIo());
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
        auto acceptor = std::make_unique<tcp::acceptor>(s.acceptIo());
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
    for (auto& a : s.acceptors) s.accept(*a);
    for (auto& t : s.ios) {
        t->guard.emplace(t->io.get_executor());
        IoThread* io = t.get();
        t->thread = std::thread([io] {
            // Named, so that their CPU can be told apart (top -H,
            // /proc/PID/task).
            ::pthread_setname_np(::pthread_self(), "http-io");
            io->io.run();
        });
    }
    s.listening = true;
    return true;
}

void Server::stop() {
    Impl& s = *impl_;
    if (!s.listening) return;
    s.listening = false;
    s.stopped = true;
    // No connection is taken in from here on; each thread closes its own.
    s.stopping = true;
    std::vector<std::promise<void>> closed(s.ios.size());
    for (std::size_t i = 0; i < s.ios.size(); ++i) {
        IoThread* io = s.ios[i].get();
        std::promise<void>* done = &closed[i];
        asio::post(io->io, [&s, io, done, first = i == 0] {
            if (first) {
                beast::error_code ec;
                for (auto& a : s.acceptors) a->close(ec);
                s.acceptRetry.cancel();
                s.parkRetry.cancel();
                s.parked.clear();
                s.hasParked = false;
            }
            std::vector<std::shared_ptr<Connection>> mine;
            {
                std::lock_guard<std::mutex> lock(s.registryMutex);
                for (const auto& c : s.connections) {
                    if (c->io() == io) mine.push_back(c);
                }
            }
            for (const auto& c : mine) c->closeNow();
            io->guard.reset();
            done->set_value();
        });
    }
    for (auto& d : closed) d.get_future().wait();
    for (auto& t : s.ios) t->thread.join();
    // The running requests end within their own budgets; their replies go
    // to connections that are closed already. A connection whose start was
    // still on its way closes when it comes.
    s.dispatcher.stopWorkers();
    for (auto& t : s.ios) {
        t->io.restart();
        t->io.run();
    }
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
