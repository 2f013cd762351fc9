// Event streams of the HTTP layer, spoken to over plain sockets: the wire
// form of events, order under senders on several threads, the ends of a
// stream (client gone, owner's close, server stopped, a client that stops
// reading, no news past the idle time), the cap on open streams and the
// checks a stream's route applies like any GET.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/checks.h"
#include "http/server.h"
#include "support/http_wire.h"

namespace {

using httpwire::WireClient;
using rotunda::http::EventStream;
using rotunda::http::Limits;
using rotunda::http::Request;
using rotunda::http::Response;
using Clock = std::chrono::steady_clock;

// A server whose GET /events opens a stream (after the loopback Host check
// any GET of this project applies) and hands it to the test.
class StreamServer {
public:
    explicit StreamServer(Limits limits = {}) : server(limits) {
        server.route("GET", "/events", [this](const Request& req, Response& res) {
            if (std::string why = rotunda::http::loopbackHostRefusal(req.header("Host")); !why.empty()) {
                res.status = 403;
                res.setContent(why, "text/plain");
                return;
            }
            res.setHeader("X-Feed", "dome");
            res.openStream([this](std::shared_ptr<EventStream> stream) {
                std::lock_guard<std::mutex> lock(mutex);
                streams.push_back(std::move(stream));
                signal.notify_all();
            });
        });
        server.route("GET", "/plain", [](const Request&, Response& res) { res.setContent("plain", "text/plain"); });
        std::string why;
        EXPECT_TRUE(server.listen("127.0.0.1", 0, &why)) << why;
    }
    ~StreamServer() { server.stop(); }

    // The n-th stream opened (from 1), once it is open; null after 10 s.
    std::shared_ptr<EventStream> stream(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!signal.wait_for(lock, std::chrono::seconds(10), [&] { return streams.size() >= n; })) return nullptr;
        return streams[n - 1];
    }

    rotunda::http::Server server;
    std::mutex mutex;
    std::condition_variable signal;
    std::vector<std::shared_ptr<EventStream>> streams;
};

// A client of one stream: its header, then the bytes of the stream.
class StreamClient {
public:
    explicit StreamClient(int port, const std::string& request = WireClient::get("/events")) : wire_(port) {
        wire_.send(request);
    }

    // Reads until `text` has arrived (in the header or after it); false
    // when the connection closes first or 10 s pass.
    bool readUntil(const std::string& text, int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (received_.find(text) == std::string::npos) {
            if (!fill(deadline)) return false;
        }
        return true;
    }
    // Reads until the server closes the connection; false after 10 s.
    bool readToEnd(int timeoutMs = 10000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ended_) {
            if (!fill(deadline) && !ended_) return false;
        }
        return true;
    }
    std::string header() const { return received_.substr(0, received_.find("\r\n\r\n") + 4); }
    std::string body() const {
        const auto end = received_.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : received_.substr(end + 4);
    }
    WireClient& wire() { return wire_; }

private:
    bool fill(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ended_) return false;
        pollfd p{wire_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(wire_.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    WireClient wire_;
    std::string received_;
    bool ended_ = false;
};

// True once `condition` holds; false after 10 s (it only bounds a test
// that would otherwise hang).
template <typename F>
bool holdsWithin10s(F condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// True once `stream` reports itself closed; heartbeats show the server a
// client that has gone. False after 10 s.
bool closesWithin10s(EventStream& stream) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (stream.heartbeat()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stream.open();
}

TEST(HttpStreams, EventsReachTheClientInTheirWireFormAndInTheOrderSent) {
    StreamServer s;
    StreamClient client(s.server.port());
    const auto stream = s.stream(1);
    ASSERT_TRUE(stream);
    const struct {
        const char* event;
        const char* data;
        const char* wire;
    } cases[] = {
        {"state", R"({"azimuth":90})", "event: state\ndata: {\"azimuth\":90}\n\n"},
        {"", "no name", "data: no name\n\n"},
        {"log", "two\nlines", "event: log\ndata: two\ndata: lines\n\n"},
        {"log", "crlf\r\nand cr\rend", "event: log\ndata: crlf\ndata: and cr\ndata: end\n\n"},
        {"log", "trailing\n", "event: log\ndata: trailing\ndata: \n\n"},
        {"", "", "data: \n\n"},
        {"bad\r\nname", "x", "event: badname\ndata: x\n\n"},
    };
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_TRUE(stream->send(c.event, c.data)) << c.wire;
        expected += c.wire;
    }
    EXPECT_TRUE(stream->heartbeat());
    expected += ":\n\n";
    ASSERT_TRUE(client.readUntil(expected)) << client.body();
    EXPECT_EQ(client.body(), expected);
    const std::string header = httpwire::lowerText(client.header());
    EXPECT_EQ(header.rfind("http/1.1 200 ok\r\n", 0), 0u) << header;
    EXPECT_NE(header.find("content-type: text/event-stream\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("cache-control: no-store\r\n"), std::string::npos) << header;
    EXPECT_NE(header.find("x-feed: dome\r\n"), std::string::npos) << header;
    EXPECT_EQ(header.find("content-length"), std::string::npos) << header;
    EXPECT_TRUE(stream->open());
    EXPECT_EQ(s.server.streamCount(), 1u);
}

TEST(HttpStreams, SendersOnSeveralThreadsEachKeepTheirOrderAndNoEventIsTornApart) {
    StreamServer s;
    StreamClient client(s.server.port());
    const auto stream = s.stream(1);
    ASSERT_TRUE(stream);
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) stream->send("n", std::to_string(t) + " " + std::to_string(i));
        });
    }
    for (auto& th : senders) th.join();
    stream->send("end", "");
    ASSERT_TRUE(client.readUntil("event: end\n"));
    std::map<int, int> next;
    const std::string body = client.body();
    std::size_t at = 0;
    int events = 0;
    while ((at = body.find("event: n\ndata: ", at)) != std::string::npos) {
        at += 15;
        const auto end = body.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        const std::string data = body.substr(at, end - at);
        const auto space = data.find(' ');
        ASSERT_NE(space, std::string::npos) << data;
        const int thread = std::stoi(data.substr(0, space));
        const int index = std::stoi(data.substr(space + 1));
        EXPECT_EQ(index, next[thread]) << "thread " << thread << " out of order";
        next[thread] = index + 1;
        ++events;
    }
    EXPECT_EQ(events, kThreads * kEach);
}

TEST(HttpStreams, AStreamEndsWhenItsClientGoesItsOwnerClosesItOrTheServerStops) {
    enum class End { ClientGoes, OwnerCloses, ServerStops };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"the client goes", End::ClientGoes},
                 {"the owner closes it", End::OwnerCloses},
                 {"the server stops", End::ServerStops}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamServer s;
        StreamClient client(s.server.port());
        const auto stream = s.stream(1);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->send("first", "1"));
        ASSERT_TRUE(client.readUntil("data: 1\n\n"));
        switch (c.end) {
            case End::ClientGoes:
                client.wire().close();
                EXPECT_TRUE(closesWithin10s(*stream));
                break;
            case End::OwnerCloses:
                ASSERT_TRUE(stream->send("last", "2"));
                stream->close();
                EXPECT_FALSE(stream->open());
                EXPECT_FALSE(stream->send("after", "3")) << "a send after close() was taken";
                ASSERT_TRUE(client.readToEnd());
                EXPECT_EQ(client.body(), "event: first\ndata: 1\n\nevent: last\ndata: 2\n\n")
                    << "what was queued before close() must be written";
                break;
            case End::ServerStops:
                s.server.stop();
                EXPECT_FALSE(stream->open());
                EXPECT_FALSE(stream->send("after", "3"));
                EXPECT_TRUE(client.readToEnd());
                break;
        }
        // The slot is given back.
        EXPECT_TRUE(holdsWithin10s([&] { return s.server.streamCount() == 0; }));
    }
}

TEST(HttpStreams, AClientThatStopsReadingIsDroppedAndTheSenderNeverWaits) {
    Limits limits;
    limits.maxStreamBuffer = 64 * 1024;
    StreamServer s(limits);
    // A client with a small receive buffer that never reads past the header.
    WireClient lazy(s.server.port());
    int small = 4096;
    ::setsockopt(lazy.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(lazy.send(WireClient::get("/events")));
    const auto stream = s.stream(1);
    ASSERT_TRUE(stream);
    const std::string chunk(16 * 1024, 'x');
    // The kernel takes a few MiB at most, the stream 64 KiB: far fewer
    // sends than this reach the bound, and every one returns at once.
    long sends = 0;
    while (stream->send("bulk", chunk) && sends < 100000) ++sends;
    EXPECT_LT(sends, 100000) << "a client that reads nothing was never dropped";
    EXPECT_FALSE(stream->open());
    // The server has let the connection go (what its kernel still holds
    // drains at the lazy client's pace, which is not the server's).
    EXPECT_TRUE(holdsWithin10s([&] { return s.server.connectionCount() == 0 && s.server.streamCount() == 0; }));
    // Other clients are served meanwhile and after.
    WireClient other(s.server.port());
    ASSERT_TRUE(other.send(WireClient::get("/plain")));
    const auto r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "plain");
}

TEST(HttpStreams, AStreamWrittenToOutlivesTheIdleTimeAndOneWithoutNewsIsClosed) {
    Limits limits;
    limits.idleTimeout = std::chrono::milliseconds(1000);
    StreamServer s(limits);
    StreamClient kept(s.server.port());
    const auto keptStream = s.stream(1);
    ASSERT_TRUE(keptStream);
    StreamClient silent(s.server.port());
    const auto silentStream = s.stream(2);
    ASSERT_TRUE(silentStream);
    // Heartbeats at ten times the idle rate, for three idle times.
    const auto until = Clock::now() + std::chrono::milliseconds(3000);
    while (Clock::now() < until) {
        ASSERT_TRUE(keptStream->heartbeat()) << "a stream written to was closed";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(keptStream->open());
    EXPECT_TRUE(silent.readToEnd()) << "a stream without news stayed open past the idle time";
    EXPECT_FALSE(silentStream->open());
    ASSERT_TRUE(kept.readUntil(":\n\n"));
}

TEST(HttpStreams, BeyondTheCapAStreamIsRefusedWith503AndAClosedOneMakesRoom) {
    Limits limits;
    limits.maxStreams = 3;
    StreamServer s(limits);
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (std::size_t i = 1; i <= 3; ++i) {
        clients.push_back(std::make_unique<StreamClient>(s.server.port()));
        ASSERT_TRUE(s.stream(i));
    }
    WireClient fourth(s.server.port());
    ASSERT_TRUE(fourth.send(WireClient::get("/events")));
    const auto refused = fourth.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("too many event streams are open (3)"), std::string::npos) << refused->body;
    EXPECT_EQ(refused->header("retry-after"), "5");
    // The refused connection goes on serving plain requests.
    ASSERT_TRUE(fourth.send(WireClient::get("/plain")));
    const auto plain = fourth.read();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "plain");

    clients[0]->wire().close();
    ASSERT_TRUE(closesWithin10s(*s.stream(1)));
    StreamClient again(s.server.port());
    EXPECT_TRUE(s.stream(4)) << "a closed stream did not make room";
    EXPECT_EQ(s.server.streamCount(), 3u);
}

TEST(HttpStreams, TheRoutesChecksApplyAndHeadGetsTheHeaderAlone) {
    StreamServer s;
    const struct {
        const char* name;
        std::string request;
        int status;
        bool head;
    } cases[] = {
        {"a foreign Host", "GET /events HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403, false},
        {"HEAD", "HEAD /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client(s.server.port());
        ASSERT_TRUE(client.send(c.request));
        const auto r = client.read(5000, c.head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.head) {
            EXPECT_EQ(r->header("content-type"), "text/event-stream");
            EXPECT_TRUE(client.closedWithin(5000));
        }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_TRUE(s.streams.empty()) << "a stream was opened for a refused or HEAD request";
    EXPECT_EQ(s.server.streamCount(), 0u);
}

}  // namespace
