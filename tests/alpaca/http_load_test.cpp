// The HTTP layer under hostile load, with generous bounds (these tests run
// one at a time): many idle keep-alive connections and slow senders do not
// keep a new client waiting, and one client cannot fill the memory of
// `domectl serve` with an endless header line or an endless chunked body.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "served_dome.h"
#include "support/http_wire.h"
#include "support/serve_process.h"

namespace {

using httpwire::WireClient;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(HttpLoad, ANewClientIsAnsweredAtOnceBeside200IdleKeepAliveAnd24SlowClients) {
    servertest::ServedDome d;
    ASSERT_EQ(d.put("connected", "Connected=true").errorNumber(), 0);
    const int port = d.server->port();
    const std::string azimuth = WireClient::get("/api/v1/dome/0/azimuth");

    std::vector<WireClient> idle;
    for (int i = 0; i < 200; ++i) {
        idle.emplace_back(port);
        ASSERT_TRUE(idle.back().send(azimuth));
        ASSERT_TRUE(idle.back().read()) << "idle client " << i;
    }
    // Slow senders: a byte a second of a request that never ends in time.
    std::vector<WireClient> slow;
    for (int i = 0; i < 24; ++i) slow.emplace_back(port);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string text = "GET /api/v1/dome/0/azimuth HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (std::size_t k = 0; !done && k < text.size(); ++k) {
            for (WireClient& c : slow) c.send(std::string(1, text[k]));
            for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(d.server->http().connectionCount(), 224u);

    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        WireClient fresh(port);
        ASSERT_TRUE(fresh.send(azimuth));
        const auto r = fresh.read(5000);
        latencies.push_back(msSince(start));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    std::sort(latencies.begin(), latencies.end());
    // Every kept-alive connection is still served.
    int answered = 0;
    for (WireClient& c : idle) {
        if (c.send(azimuth) && c.read(5000)) ++answered;
    }
    done = true;
    trickle.join();
    std::printf("[ figures ] new client beside 200 idle + 24 slow connections: median %.2f ms, slowest %.2f ms "
                "of 20; %d of 200 idle connections answered afterwards\n",
                latencies[latencies.size() / 2], latencies.back(), answered);
    EXPECT_LT(latencies.back(), 100.0);
    EXPECT_EQ(answered, 200);
}

TEST(HttpLoad, ManyClientsConnectingAtOnceAreAllAnsweredWithoutWaitingForARetry) {
    // A short listen queue would drop connection requests of a burst; the
    // client then tries again after a second.
    servertest::ServedDome d;
    const int port = d.server->port();
    constexpr int kClients = 128;
    std::vector<double> latencies(kClients, -1.0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            const auto start = Clock::now();
            WireClient c(port);
            if (!c.connected() || !c.send(WireClient::get("/api/v1/dome/0/name"))) return;
            if (c.read(5000)) latencies[static_cast<std::size_t>(i)] = msSince(start);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("[ figures ] %d clients connecting at once: median %.2f ms, slowest %.2f ms\n", kClients,
                latencies[kClients / 2], latencies.back());
    EXPECT_GE(latencies.front(), 0.0) << "a client was not answered";
    EXPECT_LT(latencies.back(), 700.0) << "a connection request was dropped and retried";
}

// Sends `prefix`, then `piece` again and again up to `total` bytes, and
// stops when the server no longer takes them. The bytes it took.
std::size_t flood(WireClient& client, const std::string& prefix, const std::string& piece, std::size_t total) {
    std::size_t sent = 0;
    if (!client.send(prefix)) return sent;
    sent += prefix.size();
    while (sent < total) {
        if (!client.send(piece)) break;
        sent += piece.size();
    }
    return sent;
}

TEST(HttpLoad, OneClientCannotFillTheServersMemory) {
    servetest::ServeProcess serve({}, {"--listen", "127.0.0.1:0", "--no-discovery"});
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    const httpwire::Memory before = httpwire::memoryOf(serve.pid());
    ASSERT_GT(before.peakKiB, 0);

    constexpr std::size_t kTotal = 64u << 20;  // what a server that kept everything would hold
    std::string chunk = "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
    const struct {
        const char* name;
        std::string prefix;
        std::string piece;
    } cases[] = {
        {"an endless header line", "GET /api/v1/dome/0/azimuth HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Endless: ",
         std::string(65536, 'h')},
        {"an endless request line", "GET /api/v1/dome/0/azimuth?", std::string(65536, 'q')},
        {"an endless chunked body",
         "PUT /api/v1/dome/0/slewtoazimuth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunk},
        {"a body far beyond its limit",
         "PUT /api/v1/dome/0/slewtoazimuth HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n\r\n",
         std::string(65536, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireClient client(serve.port);
        ASSERT_TRUE(client.connected());
        client.setSendTimeout(5000);
        const std::size_t sent = flood(client, c.prefix, c.piece, kTotal);
        EXPECT_LT(sent, kTotal) << "the server took all of it";
        EXPECT_TRUE(client.closedWithin(3000)) << "the server stopped reading but kept the connection";
        const httpwire::Memory after = httpwire::memoryOf(serve.pid());
        std::printf("[ figures ] %s: the server closed after %.1f MB; its peak resident set grew by %.1f MB\n",
                    c.name, static_cast<double>(sent) / (1 << 20),
                    static_cast<double>(after.peakKiB - before.peakKiB) / 1024.0);
        EXPECT_LT(after.peakKiB - before.peakKiB, 20 * 1024) << "peak " << after.peakKiB << " KiB";
    }
    // And it still serves.
    servetest::Client http = serve.client();
    EXPECT_EQ(http.get("connected").status, 200);
    EXPECT_EQ(serve.stop().code, 0);
}

}  // namespace
