// The HTTP layer on its own, spoken to byte by byte: requests refused as
// their bytes arrive, deadlines, pipelining, the worker pool and its busy
// answer, the connection cap, HEAD, 404/405, 100-continue and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/http_wire.h"

namespace {

using httpwire::WireClient;
using httpwire::WireReply;
using rotunda::http::Limits;
using rotunda::http::Request;
using rotunda::http::Response;
using rotunda::http::RouteOptions;
using rotunda::http::Run;
using Clock = std::chrono::steady_clock;

// Each test builds a BareServer on a port the system picks, sends it raw bytes through wire
// clients and checks the replies, how long they took and what the handlers left behind. Handlers
// run on the server's threads and write to `recorded` and `log`, so the tests read both under the
// fixture's mutex. The gate holds handlers inside a request while a test looks at the pool, the
// cap or a stop, and must be opened before the server can stop. Elapsed times are taken on the
// steady clock, so a change of the system's time cannot disturb them.
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// True once `condition` holds; false after 10 s (it only bounds a test
// that would otherwise hang).
template <typename F>
bool holdsWithin10s(F condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds returns without a sleep.
    // It is polled from the test's thread and must be readable there without a data race.
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A gate the handlers wait at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        // One condition variable serves both the handlers waiting for `open_` and the test waiting
        // for a count, so notify_all is needed: a single wake-up could go to another handler and
        // leave the test asleep.
        signal_.notify_all();
        signal_.wait(lock, [&] { return open_; });
        // The count falls again as handlers leave, so it tells how many are inside now, not how
        // many ever came.
        --waiting_;
    }
    // Returns once at least n handlers are at the gate together, false after 10 s. Waiting for
    // this, not for the send, is what proves that a request is really occupying its thread.
    bool waitForWaiters(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return signal_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing sets this back: once open, the gate lets later handlers straight through,
        // including those that were still queued when it opened.
        open_ = true;
        signal_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    int waiting_ = 0;
    bool open_ = false;
};

// A server with a few routes that show what the layer did:
//   GET  /echo          "METHOD TARGET" and the body
//   PUT  /record        (worker) appends the body to `recorded`
//   PUT  /block         (worker) waits at the gate; urgent with ?urgent
//   GET  /throw         throws
//   GET  /meet          waits until four requests are inside it
class BareServer {
public:
    // The handlers capture `this`, so the fixture has to stay where it was built and outlive every
    // request. Routes and the log sink are all in place before listen(), so no request can come in
    // ahead of them.
    explicit BareServer(Limits limits = {}) : server(limits) {
        server.route("GET", "/echo", [](const Request& req, Response& res) {
            res.setContent(req.method + " " + req.target + " " + req.body, "text/plain");
        });
        RouteOptions worker;
        worker.run = Run::OnWorker;
        server.route(
            "PUT", "/record",
            [this](const Request& req, Response& res) {
                // The body is stored before the reply is filled in, so a client that has read its
                // answer will find its entry in `recorded`.
                std::lock_guard<std::mutex> lock(mutex);
                recorded.push_back(req.body);
                res.setContent("recorded " + req.body, "text/plain");
            },
            worker);
        RouteOptions blocking = worker;
        // The whole query must equal "urgent": "/block?urgent" qualifies, "/block?urgent=1" would
        // not.
        blocking.urgent = [](const Request& req) { return req.query == "urgent"; };
        server.route(
            "PUT", "/block",
            [this](const Request&, Response& res) {
                gate.wait();
                res.setContent("done", "text/plain");
            },
            blocking);
        server.route("GET", "/throw", [](const Request&, Response&) { throw std::runtime_error("boom"); });
        // Inline, and waits (as no real route may) until four requests are
        // inside it at once.
        server.route("GET", "/meet", [this](const Request&, Response& res) {
            std::unique_lock<std::mutex> lock(meetMutex);
            // The count is never lowered, so the meeting works once per server: after four
            // requests have come in, any later one is told "met" at once.
            ++inside;
            met.notify_all();
            // wait_for releases the mutex while it waits, which lets the other requests in to be
            // counted. If they are handled one after another, the first gives up after 10 s and
            // answers "alone".
            const bool all = met.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 4; });
            res.setContent(all ? "met" : "alone", "text/plain");
        });
        server.setLog([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(line);
        });
        std::string why;
        started = server.listen("127.0.0.1", 0, &why);
        // A constructor cannot use ASSERT_TRUE, which returns from the function on failure, so the
        // result is also kept in `started` for a test to assert on.
        EXPECT_TRUE(started) << why;
    }
    ~BareServer() {
        // The gate opens first because stop() waits for running requests: a test that ends early
        // with a handler still at the gate would otherwise hang here.
        gate.open();
        server.stop();
    }

    // Each call opens a separate connection.
    WireClient client() const { return WireClient(server.port()); }

    // Declared first, so destroyed last, after the gate and the mutexes its handlers use. The
    // stop() in the destructor must therefore have ended the handlers before any member goes.
    rotunda::http::Server server;
    Gate gate;
    std::mutex meetMutex;
    std::condition_variable met;
    int inside = 0;
    // Guards `recorded` and `log`; `inside` has its own mutex.
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<std::string> log;
    bool started = false;
};

// One request to be refused: the bytes sent, the status expected, and a piece of text that the
// reply's body must contain.
struct RefusalCase {
    const char* name;
    std::string bytes;
    int status;
    const char* reason;
};

TEST(HttpLayer, RequestsBeyondTheLimitsOrMalformedAreRefusedAsTheBytesArriveAndTheConnectionEnds) {
    BareServer s;
    // 9000 characters without a line end, past the 8192 allowed for a single line.
    const std::string longText(9000, 'a');
    std::string manyLines, bigHeader;
    // 65 short lines come to about 1 KiB, far below the 16384 bytes of a header block, so only
    // their number can be the cause of the refusal.
    for (int i = 0; i < 65; ++i) manyLines += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    // Twenty lines of about 1011 bytes make some 20 KB. Each is well under the line limit, so it
    // is the block as a whole that passes 16384.
    for (int i = 0; i < 20; ++i) bigHeader += "X-Big-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    std::string smallChunks;
    // 3e8 is hexadecimal for 1000. Eight chunks make 8000 bytes and still fit; the ninth makes
    // 9000 and passes 8192, so the sum has to be kept across chunks. The single chunk announced as
    // 3000 in the table is 12288 bytes and is over the limit by itself.
    for (int i = 0; i < 9; ++i) smallChunks += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
    // Ends after the Host line without the blank line, so that each case can add headers of its
    // own.
    const std::string put = "PUT /record HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // None of these is whole: a server that waited for the rest before it
    // judged would not answer at all.
    const RefusalCase cases[] = {
        {"an unterminated request line", "GET /" + longText, 414, "request line is longer than 8192"},
        {"an unterminated header line", "GET /echo HTTP/1.1\r\nX-Long: " + longText, 431,
         "header line is longer than 8192"},
        {"too many header lines", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyLines + "\r\n", 431,
         "too many header lines"},
        {"a header block over 16 KiB", "GET /echo HTTP/1.1\r\n" + bigHeader, 431, "larger than 16384"},
        {"a Content-Length over the body limit, before any body",
         put + "Content-Type: text/plain\r\nContent-Length: 20000\r\n\r\n", 413, "larger than 8192"},
        {"a chunk announced over the body limit", put + "Transfer-Encoding: chunked\r\n\r\n3000\r\n", 413,
         "larger than 8192"},
        {"small chunks passing the body limit", put + "Transfer-Encoding: chunked\r\n\r\n" + smallChunks, 413,
         "larger than 8192"},
        {"conflicting Content-Length headers", put + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         "conflicting Content-Length"},
        {"Content-Length with chunked", put + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "Transfer-Encoding"},
        {"chunked with Content-Length", put + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
         "Content-Length"},
        {"a transfer coding other than chunked", put + "Transfer-Encoding: gzip\r\n\r\n", 400, "chunked"},
        {"HTTP/2.0", "GET /echo HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505, "HTTP/1.1"},
        {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", 400, "Host"},
        {"two Host headers", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n", 400, "Host"},
        {"an absolute target", "GET http://127.0.0.1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "path"},
        {"not HTTP", "HELLO\r\n\r\n", 400, "malformed request"},
        {"a broken chunk", put + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "malformed request"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case, since a refusal ends the one it came on.
        WireClient client = s.client();
        ASSERT_TRUE(client.connected());
        const auto start = Clock::now();
        ASSERT_TRUE(client.send(c.bytes));
        const auto reply = client.read(3000);
        ASSERT_TRUE(reply) << "no answer";
        // The read would wait up to 3 s; this tighter bound tells an immediate refusal from one
        // that came only when some timeout ran out.
        EXPECT_LT(secondsSince(start), 1.0) << "the refusal waited for more bytes";
        EXPECT_EQ(reply->status, c.status) << reply->body;
        EXPECT_NE(reply->body.find(c.reason), std::string::npos) << reply->body;
        EXPECT_EQ(reply->header("content-type"), "text/plain");
        EXPECT_EQ(reply->header("connection"), "close");
        EXPECT_TRUE(client.closedWithin(3000)) << "the connection stayed open";
    }
    // The lock is held to the end of the test, so the request below must use a route that does not
    // take this mutex; /record would block on it. It is released before `s` is destroyed, as it
    // was declared later.
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_TRUE(s.recorded.empty()) << "a refused request reached its handler";
    // The server goes on serving.
    WireClient after = s.client();
    after.send(WireClient::get("/echo"));
    const auto reply = after.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(HttpLayer, WellFormedVariantsAreAccepted) {
    BareServer s;
    const std::string put = "PUT /record HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A null `recorded` means that only the length of the body is compared, used for the one of
    // 8192 bytes.
    const struct {
        const char* name;
        std::string bytes;
        const char* recorded;
    } cases[] = {
        {"a chunked body within the limit", put + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         "abcde"},
        {"the same Content-Length twice", put + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        {"no Content-Length: an empty body at once", put + "\r\n", ""},
        {"a body of exactly the limit", put + "Content-Length: 8192\r\n\r\n" + std::string(8192, 'x'),
         nullptr},
        {"HTTP/1.0 without Host", "PUT /record HTTP/1.0\r\nContent-Length: 2\r\n\r\nok", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client = s.client();
        const auto start = Clock::now();
        ASSERT_TRUE(client.send(c.bytes));
        const auto reply = client.read(3000);
        ASSERT_TRUE(reply);
        EXPECT_LT(secondsSince(start), 1.0);
        EXPECT_EQ(reply->status, 200) << reply->body;
        // Taken inside the loop so that it is free again before the next case, whose handler needs
        // it.
        std::lock_guard<std::mutex> lock(s.mutex);
        // Guards the back() calls below, which are undefined on an empty vector.
        ASSERT_FALSE(s.recorded.empty());
        if (c.recorded) { EXPECT_EQ(s.recorded.back(), c.recorded); }
        else { EXPECT_EQ(s.recorded.back().size(), 8192u); }
    }
}

TEST(HttpLayer, PipelinedRequestsAreAllAnsweredInOrderAndPipelinedPutsAllRunInOrder) {
    BareServer s;
    WireClient client = s.client();
    // Twelve requests go out in one send: six inline GETs, five PUTs for the workers and a last
    // inline GET. That last one needs no worker, yet its answer has to wait behind those of the
    // PUTs.
    std::string burst;
    for (int i = 1; i <= 6; ++i) burst += WireClient::get("/echo?n=" + std::to_string(i));
    for (int i = 1; i <= 5; ++i) burst += WireClient::put("/record", "put" + std::to_string(i));
    burst += WireClient::get("/echo?n=last");
    ASSERT_TRUE(client.send(burst));
    for (int i = 1; i <= 6; ++i) {
        const auto r = client.read();
        ASSERT_TRUE(r) << "answer " << i << " is missing";
        // The trailing space is the one /echo puts before the body, which is empty for a GET.
        EXPECT_EQ(r->body, "GET /echo?n=" + std::to_string(i) + " ");
    }
    for (int i = 1; i <= 5; ++i) {
        const auto r = client.read();
        ASSERT_TRUE(r) << "put " << i << " is missing";
        EXPECT_EQ(r->body, "recorded put" + std::to_string(i));
    }
    const auto last = client.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "GET /echo?n=last ");
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replies in order do not prove that the handlers ran in order; the order of the stored bodies
    // does.
    EXPECT_EQ(s.recorded, (std::vector<std::string>{"put1", "put2", "put3", "put4", "put5"}));
}

// Connections share the IO threads: with four threads, four clients are
// answered at the same time (a route that waits for all four to be inside
// it at once proves it), and many clients that pipeline at once each get
// their answers in their own order.
TEST(HttpLayer, ConnectionsAreServedOnSeveralIoThreadsAtOnceEachInItsOwnOrder) {
    Limits limits;
    limits.ioThreads = 4;
    BareServer s(limits);
    ASSERT_TRUE(s.started);
    {
        // This scope ends the four connections before the second half of the test opens its own.
        std::vector<WireClient> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(s.client());
            ASSERT_TRUE(clients.back().send(WireClient::get("/echo")));  // each has its thread by now
            ASSERT_TRUE(clients.back().read());
        }
        // All four are sent before any is read: reading after each send would leave the first
        // request waiting alone until it gave up.
        for (WireClient& c : clients) ASSERT_TRUE(c.send(WireClient::get("/meet")));
        for (WireClient& c : clients) {
            // Longer than the handler's own 10 s, so that a failure shows up as the answer "alone"
            // and not as a missing reply.
            const auto r = c.read(15000);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "met") << "the four requests were not handled at the same time";
        }
    }

    constexpr int kClients = 16;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    // A client thread reports success by raising this count. Returning early leaves it short of
    // 16, since a fatal assertion inside the lambda would end only the lambda and not the test.
    std::atomic<int> inOrder{0};
    for (int t = 0; t < kClients; ++t) {
        // `t` is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            WireClient c = s.client();
            std::string burst;
            for (int i = 0; i < kEach; ++i) burst += WireClient::get("/echo?c=" + std::to_string(t) + "&n=" + std::to_string(i));
            if (!c.send(burst)) return;
            for (int i = 0; i < kEach; ++i) {
                const auto r = c.read();
                // Each answer must carry this client's own number and the next index, so a reply
                // sent to the wrong connection is caught as well as one out of order.
                if (!r || r->body != "GET /echo?c=" + std::to_string(t) + "&n=" + std::to_string(i) + " ") return;
            }
            ++inOrder;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(inOrder.load(), kClients);
}

TEST(HttpLayer, MethodsHeadAndFaults) {
    BareServer s;
    // One connection serves all the cases, which also shows that a 404, a 405 and a 500 leave it
    // usable.
    WireClient client = s.client();
    const struct {
        const char* name;
        std::string bytes;
        bool head;
        int status;
        const char* body;
        const char* allow;
    } cases[] = {
        {"a route's method", WireClient::get("/echo"), false, 200, "GET /echo ", ""},
        {"HEAD as GET, without the body", "HEAD /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, 200, "", ""},
        {"another method", WireClient::put("/echo", "x"), false, 405, "used with GET", "GET"},
        {"no route", WireClient::get("/nothing"), false, 404, "no such page", ""},
        {"a handler that throws", WireClient::get("/throw"), false, 500, "internal fault", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.send(c.bytes));
        // A HEAD reply gives a length but has no body, so the reader must be told not to wait for
        // one.
        const auto r = client.read(3000, c.head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
        EXPECT_EQ(r->header("allow"), c.allow);
        // The handler sees the method as HEAD, not GET, and so echoes "HEAD /echo ": 11 bytes, the
        // length a body would have had.
        if (c.head) { EXPECT_EQ(r->header("content-length"), std::to_string(std::string("HEAD /echo ").size())); }
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    // Exactly one line: the throwing handler is logged, the 404 and the 405 are not. The client
    // sees only "internal fault"; the exception's own text goes to the log.
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_NE(s.log[0].find("boom"), std::string::npos) << s.log[0];
}

TEST(HttpLayer, ABodyAfterExpectContinueIsAskedFor) {
    BareServer s;
    WireClient client = s.client();
    ASSERT_TRUE(client.send("PUT /record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                            "Expect: 100-continue\r\n\r\n"));
    // The interim reply comes before the body is sent.
    pollfd p{client.fd(), POLLIN, 0};
    // Nothing more is sent until this returns, so a server that silently waited for the body would
    // time out here.
    ASSERT_EQ(::poll(&p, 1, 3000), 1) << "no 100 Continue";
    char interim[64] = {};
    const ssize_t n = ::recv(client.fd(), interim, sizeof interim - 1, 0);
    ASSERT_GT(n, 0);
    // The whole text is compared, so a final reply sent along with the interim one would fail the
    // test.
    EXPECT_EQ(std::string(interim, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("body"));
    const auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "recorded body");
}

TEST(HttpLayer, SlowIdleAndSilentClientsMeetTheirDeadlines) {
    // All four are cut to 300 ms so that the cases end quickly; the figure also appears in the
    // text of the 408 reply checked below.
    Limits limits;
    limits.headerTimeout = std::chrono::milliseconds(300);
    limits.bodyTimeout = std::chrono::milliseconds(300);
    limits.idleTimeout = std::chrono::milliseconds(300);
    limits.lingerTimeout = std::chrono::milliseconds(300);
    BareServer s(limits);
    const struct {
        const char* name;
        std::string bytes;
        int status;  // 0: closed without a reply
    } cases[] = {
        {"a header that stops half way", "GET /echo HTTP/1.1\r\nHost: 12", 408},
        {"a body that stops half way", "PUT /record HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nab", 408},
        {"a connection that never sends", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client = s.client();
        const auto start = Clock::now();
        if (!c.bytes.empty()) { ASSERT_TRUE(client.send(c.bytes)); }
        if (c.status) {
            const auto r = client.read(3000);
            ASSERT_TRUE(r) << "no reply";
            EXPECT_EQ(r->status, c.status);
            EXPECT_NE(r->body.find("did not arrive within 300 ms"), std::string::npos) << r->body;
        }
        EXPECT_TRUE(client.closedWithin(3000));
        const double took = secondsSince(start);
        // The lower bound shows that the server did wait for the deadline and did not drop the
        // client early, with 50 ms of slack for timing.
        EXPECT_GT(took, 0.25);
        EXPECT_LT(took, 2.5);
    }
    // A slow sender that keeps trickling is still cut off at its header's
    // deadline, counted from its first byte.
    WireClient trickle = s.client();
    const auto start = Clock::now();
    bool open = true;
    // 49 bytes at 40 ms each take about 1.96 s. No gap comes near 300 ms, so a timer restarted by
    // every byte would never fire; only one fixed deadline cuts this sender off.
    for (const char c : std::string("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX: 123456789")) {
        open = trickle.send(std::string(1, c));
        if (!open || secondsSince(start) > 2.0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    // The closing shows either as a failed send or, if the bytes still went out, as the end of the
    // connection.
    EXPECT_TRUE(!open || trickle.closedWithin(2000));
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(HttpLayer, AWorkerRouteFindingNoFreeWorkerIsAnsweredAtOnceButUrgentRequestsAreNeverRefused) {
    Limits limits;
    // Two ordinary workers, one thread kept for urgent requests and at most two urgent threads: at
    // most four /block handlers can be at the gate at once.
    limits.workers = 2;
    limits.urgentWorkers = 1;
    limits.maxUrgentWorkers = 2;
    BareServer s(limits);
    std::vector<WireClient> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(s.client());
        ASSERT_TRUE(held.back().send(WireClient::put("/block", "")));
    }
    // Both workers must be inside their handlers before the third request is sent, or it might
    // still find one free.
    ASSERT_TRUE(s.gate.waitForWaiters(2));
    EXPECT_EQ(s.server.busyWorkers(), 2u);

    // A third: refused at once, saying how many requests run.
    WireClient third = s.client();
    const auto start = Clock::now();
    ASSERT_TRUE(third.send(WireClient::put("/record", "late")));
    const auto busy = third.read(3000);
    ASSERT_TRUE(busy);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(busy->status, 503);
    EXPECT_NE(busy->body.find("busy with 2 other requests"), std::string::npos) << busy->body;
    EXPECT_EQ(busy->header("retry-after"), "1");
    // Inline routes do not need a worker.
    ASSERT_TRUE(third.send(WireClient::get("/echo")));
    const auto inlineReply = third.read(3000);
    ASSERT_TRUE(inlineReply);
    EXPECT_EQ(inlineReply->status, 200);

    // Urgent requests: the kept thread, one started for the second, and
    // the rest waiting first in line; none is refused.
    constexpr int kUrgent = 6;
    std::vector<WireClient> urgent;
    for (int i = 0; i < kUrgent; ++i) {
        urgent.push_back(s.client());
        ASSERT_TRUE(urgent.back().send(WireClient::put("/block?urgent", "")));
    }
    // Four is the two ordinary requests held above plus two urgent ones; the other four urgent
    // requests cannot reach the gate yet.
    ASSERT_TRUE(s.gate.waitForWaiters(4)) << "the urgent threads did not take two at once";
    // busyWorkers() counts waiting requests too: 2 + 6 = 8, although only four handlers run. It is
    // polled because the last requests may still be arriving.
    EXPECT_TRUE(holdsWithin10s([&] { return s.server.busyWorkers() == 2u + kUrgent; }))
        << "busy with " << s.server.busyWorkers();
    // While urgent requests wait, an ordinary one still finds no worker.
    ASSERT_TRUE(third.send(WireClient::put("/record", "later")));
    const auto stillBusy = third.read(3000);
    ASSERT_TRUE(stillBusy);
    EXPECT_EQ(stillBusy->status, 503);

    // Frees the four running handlers; the queued urgent requests then pass the open gate without
    // stopping.
    s.gate.open();
    for (WireClient& c : held) {
        const auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "done");
    }
    for (int i = 0; i < kUrgent; ++i) {
        SCOPED_TRACE(i);
        const auto u = urgent[static_cast<std::size_t>(i)].read();
        ASSERT_TRUE(u) << "an urgent request went unanswered";
        EXPECT_EQ(u->status, 200);
        EXPECT_EQ(u->body, "done");
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    // Covers both refused PUTs, "late" and "later": a 503 must mean that the handler did not run
    // and will not run afterwards.
    EXPECT_TRUE(s.recorded.empty()) << "a refused request ran";
}

TEST(HttpLayer, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
    Limits limits;
    limits.maxConnections = 4;
    // As many workers as connections, so that all four can be inside /block at once further down.
    limits.workers = 4;
    BareServer s(limits);
    std::vector<WireClient> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(s.client());
        ASSERT_TRUE(idle.back().send(WireClient::get("/echo")));
        ASSERT_TRUE(idle.back().read());
        // Spaces out the moments at which the connections go idle, so that idle[0] is clearly the
        // one idle longest.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A new client is served; the first of the idle ones is the one closed.
    WireClient fresh = s.client();
    ASSERT_TRUE(fresh.send(WireClient::get("/echo")));
    const auto r = fresh.read(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(idle[0].closedWithin(2000)) << "the longest idle connection was kept";
    // The other three must have survived; they are also needed below to fill the cap.
    for (int i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(idle[static_cast<std::size_t>(i)].send(WireClient::get("/echo")));
        EXPECT_TRUE(idle[static_cast<std::size_t>(i)].read(3000));
    }

    // With every connection inside a request, a new one waits, and is
    // answered once a request has ended and its connection gone idle.
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(idle[static_cast<std::size_t>(i)].send(WireClient::put("/block", "")));
    // Three older connections and `fresh` make four, every one of them in a request, so none is
    // idle and can be closed to make room.
    ASSERT_TRUE(fresh.send(WireClient::put("/block", "")));
    ASSERT_TRUE(s.gate.waitForWaiters(4));
    WireClient waiting = s.client();
    ASSERT_TRUE(waiting.send(WireClient::get("/echo")));
    // The connect itself can succeed, as the kernel completes it while the connection waits to be
    // accepted; only the lack of an answer shows that the server has not taken it in.
    EXPECT_FALSE(waiting.read(300)) << "a fifth connection was taken in beside four busy ones";
    EXPECT_LE(s.server.connectionCount(), 4u);
    s.gate.open();
    const auto late = waiting.read(10000);
    ASSERT_TRUE(late) << "the waiting connection was never taken in";
    EXPECT_EQ(late->status, 200);
    EXPECT_LE(s.server.connectionCount(), 4u);
}

// A flood of hostile connections, several times the cap (256): most send
// half a header and stop (each is kept until its header deadline), some
// send nothing, some connect and go. A client that connects meanwhile and
// sends its request at once (an emergency stop) is never evicted before its
// first request is answered, and never turned away: it is taken in as soon
// as a connection makes room.
TEST(HttpLayer, UnderAFloodOfHostileConnectionsANewConnectionsFirstRequestIsAlwaysAnswered) {
    Limits limits;
    limits.headerTimeout = std::chrono::milliseconds(1000);
    BareServer s(limits);
    // The test relies on the default cap. If that were raised, 700 connections might no longer
    // overfill the server and the test would prove nothing.
    ASSERT_EQ(s.server.limits().maxConnections, 256u);
    constexpr int kHostile = 700;
    std::atomic<bool> flooding{true};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::vector<WireClient> hostile;
        while (flooding) {
            for (int i = 0; i < kHostile && flooding; ++i) {
                WireClient c = s.client();
                // Of every ten connections eight send half a header, one stays silent and one
                // leaves. A pass of 700 thus adds 630 to those held, and only these are counted in
                // `opened`.
                if (i % 10 == 9) continue;  // connects and goes at once
                if (i % 10 != 8) c.send("GET /echo HTTP/1.1\r\nHo");  // the rest send nothing
                hostile.push_back(std::move(c));
                ++opened;
            }
            // The oldest go, the newest stay: 700 held at most.
            if (hostile.size() > static_cast<std::size_t>(kHostile))
                hostile.erase(hostile.begin(), hostile.end() - kHostile);
        }
    });
    int attempts = 0;
    int answered = 0;
    std::string failures;
    // Runs for at least 40 attempts and until 1400 connections have been opened and held, which
    // takes more than two passes of the flood; 400 attempts end it in any case.
    while (attempts < 40 || opened < 2 * kHostile) {
        WireClient stop = s.client();
        ++attempts;
        ASSERT_TRUE(stop.connected());
        // A client takes a moment between its connect and its request.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop.send(WireClient::put("/record", "abortslew"));
        const auto r = stop.read(30000);
        if (r && r->status == 200) {
            ++answered;
        } else if (failures.size() < 300) {
            failures += "attempt " + std::to_string(attempts) + ": " + (r ? std::to_string(r->status) : "EOF") + "; ";
        }
        if (attempts >= 400) break;
    }
    // Must come before the join, as the flood thread runs until it sees this flag.
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, attempts) << failures;
    EXPECT_LE(s.server.connectionCount(), 256u);
}

TEST(HttpLayer, StopClosesEveryConnectionAtOnceAndWaitsOnlyForRunningRequests) {
    auto s = std::make_unique<BareServer>();
    std::vector<WireClient> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(s->client());
        ASSERT_TRUE(clients.back().send(WireClient::get("/echo")));
        ASSERT_TRUE(clients.back().read());
    }
    WireClient slow = s->client();
    ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHo"));
    WireClient running = s->client();
    ASSERT_TRUE(running.send(WireClient::put("/block", "")));
    // The request has to be inside its handler before stop() is called, or it would not count as
    // running and there would be nothing to wait for.
    ASSERT_TRUE(s->gate.waitForWaiters(1));
    // The gate has to be opened from another thread because stop() blocks this one until the
    // handler returns.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        s->gate.open();
    });
    const auto start = Clock::now();
    s->server.stop();
    const double took = secondsSince(start);
    opener.join();
    // The running request held the stop for its 0.3 s, nothing else did.
    EXPECT_GT(took, 0.25);
    EXPECT_LT(took, 1.0);
    for (WireClient& c : clients) EXPECT_TRUE(c.closedWithin(1000));
    EXPECT_TRUE(slow.closedWithin(1000));
    EXPECT_TRUE(running.closedWithin(1000));
    EXPECT_EQ(WireClient(s->server.port()).connected(), false) << "still listening";
}

TEST(HttpLayer, ListeningFailuresNameTheSystemsReason) {
    BareServer s;
    rotunda::http::Server second;
    std::string why;
    EXPECT_FALSE(second.listen("127.0.0.1", s.server.port(), &why));
    // The whole message is compared: the address and port asked for, then the system's text for a
    // port that is already taken.
    EXPECT_EQ(why, "cannot listen on 127.0.0.1:" + std::to_string(s.server.port()) + ": Address already in use");
}

}  // namespace
