// Status reads never wait for the serial line: many clients read the
// dome's state while another client's command waits behind a serial
// exchange that the simulated controller leaves unanswered (the driver
// then waits out its read deadline of five seconds). The command answers
// within its budget, and the reads answer at once: with the state, or,
// once no status poll has been good for two seconds, with the error that
// says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/serve_process.h"

namespace servetest {
namespace {

using Clock = std::chrono::steady_clock;

struct Timed {
    Clock::time_point start, end;
    int status = 0;
    int errorNumber = 0;
    double seconds() const { return std::chrono::duration<double>(end - start).count(); }
};

TEST(ServeConcurrency, StatusReadsAnswerWhileAnotherRequestWaitsOnTheSerialLine) {
    // The controller ignores one request once the link has been up a
    // while: whichever driver call it is then waits out the read deadline.
    std::vector<std::string> sim = fastSim(30.0, 0.6);
    sim.insert(sim.end(), {"--sim-fault", "silence=after:40"});
    ServeProcess serve(sim, {"--listen", "127.0.0.1:0", "--no-discovery"});
    ASSERT_TRUE(serve.start()) << serve.stderrText();
    {
        Client http = serve.client();
        ASSERT_EQ(http.put("connected", "Connected=true").errorNumber(), 0);
        ASSERT_EQ(http.put("slewtoazimuth", "Azimuth=180").errorNumber(), 0);
    }

    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<Timed> reads, commands;

    // Another client keeps giving the driver work: the same target again
    // and again, so the dome's course does not change.
    std::thread commander([&] {
        Client http = serve.client();
        const auto deadline = Clock::now() + std::chrono::seconds(40);
        while (!done && Clock::now() < deadline) {
            Timed t;
            t.start = Clock::now();
            const Reply r = http.put("slewtoazimuth", "Azimuth=180");
            t.end = Clock::now();
            t.status = r.status;
            t.errorNumber = r.errorNumber();
            {
                std::lock_guard<std::mutex> lock(mutex);
                commands.push_back(t);
            }
            // Enough once one command has waited on the silent exchange
            // and the readers have run through it.
            if (t.seconds() > 2.5) done = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done = true;
    });

    const char* members[] = {"azimuth", "slewing", "shutterstatus", "athome", "atpark", "devicestate"};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&, i] {
            Client http = serve.client();
            std::vector<Timed> mine;
            for (std::size_t k = static_cast<std::size_t>(i); !done; ++k) {
                Timed t;
                t.start = Clock::now();
                const Reply r = http.get(members[k % std::size(members)]);
                t.end = Clock::now();
                t.status = r.status;
                t.errorNumber = r.errorNumber();
                mine.push_back(t);
            }
            std::lock_guard<std::mutex> lock(mutex);
            reads.insert(reads.end(), mine.begin(), mine.end());
        });
    }
    commander.join();
    for (std::thread& t : readers) t.join();

    // The stall happened: one command waited for the driver, and was
    // answered at its budget of three seconds, not when the driver freed.
    const auto slowest = std::max_element(commands.begin(), commands.end(),
                                          [](const Timed& a, const Timed& b) { return a.seconds() < b.seconds(); });
    ASSERT_NE(slowest, commands.end());
    ASSERT_GT(slowest->seconds(), 2.5) << "the silent reply never held up the driver";
    EXPECT_LT(slowest->seconds(), 4.0) << "a command waited past its budget";
    EXPECT_NE(slowest->errorNumber, 0) << "a command that was not done said so";

    // Every read answered at once: the state, or that it is not known.
    ASSERT_FALSE(reads.empty());
    double longest = 0.0;
    int duringStall = 0;
    int unknown = 0;
    for (const Timed& t : reads) {
        EXPECT_EQ(t.status, 200);
        EXPECT_TRUE(t.errorNumber == 0 || t.errorNumber == kStatusUnknown) << t.errorNumber;
        if (t.errorNumber == kStatusUnknown) ++unknown;
        longest = std::max(longest, t.seconds());
        if (t.start >= slowest->start && t.end <= slowest->end) ++duringStall;
    }
    // Generous bound: a read that waited for the exchange would take
    // seconds; the reads take milliseconds.
    EXPECT_LT(longest, 1.0) << "a status read waited";
    EXPECT_GT(duringStall, 8 * 10) << "reads kept being answered while the driver was held";
    std::printf("[ figures ] %zu reads (%d told the state is not known), %d during a %.1f s wait for the driver, "
                "slowest read %.1f ms\n",
                reads.size(), unknown, duringStall, slowest->seconds(), longest * 1000.0);

    const ServeProcess::Exit e = serve.stop();
    EXPECT_EQ(e.code, 0) << e.err;
}

}  // namespace
}  // namespace servetest
