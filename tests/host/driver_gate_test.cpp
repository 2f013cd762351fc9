// The driver's gate on its own: one job at a time in priority order,
// deadlines that withdraw what has not begun and leave what runs going, a
// long holder that refuses others at once and yields to an urgent job,
// and a shutdown that does not wait for a job stuck in the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/driver_gate.h"

namespace {

using rotunda::host::DriverGate;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A job body that stays inside the gate until released.
class Latch {
public:
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        signal_.notify_all();
        signal_.wait(lock, [&] { return released_; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return signal_.wait_for(lock, 10s, [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        signal_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool entered_ = false;
    bool released_ = false;
};

DriverGate::Job job(std::string what, std::function<void()> run,
                    DriverGate::Priority priority = DriverGate::Priority::Normal) {
    DriverGate::Job j;
    j.what = std::move(what);
    j.run = std::move(run);
    j.priority = priority;
    return j;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(DriverGate, RunsOneJobAtATimeInPriorityOrder) {
    // Made before the gate, so that the gate (which joins its thread) is
    // gone before a latch its last job may still be waking from.
    Latch holder;
    DriverGate gate;
    auto first = gate.submit(job("holder", [&] { holder.enter(); }));
    ASSERT_TRUE(holder.waitEntered());

    std::mutex m;
    std::vector<std::string> order;
    std::atomic<int> inside{0}, overlaps{0};
    auto record = [&](const char* name) {
        return [&, name] {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(m);
                order.push_back(name);
            }
            inside.fetch_sub(1);
        };
    };
    using P = DriverGate::Priority;
    std::vector<std::shared_ptr<DriverGate::Ticket>> tickets;
    const struct {
        const char* name;
        P priority;
    } queued[] = {{"background", P::Background}, {"normal-1", P::Normal}, {"urgent-1", P::Urgent},
                  {"normal-2", P::Normal},       {"urgent-2", P::Urgent}};
    for (const auto& q : queued) tickets.push_back(gate.submit(job(q.name, record(q.name), q.priority)));
    const auto h = gate.holder();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->what, "holder");
    holder.release();
    for (auto& t : tickets) EXPECT_EQ(gate.wait(t, Clock::now() + 10s).status, DriverGate::Status::Done);
    EXPECT_EQ(order, (std::vector<std::string>{"urgent-1", "urgent-2", "normal-1", "normal-2", "background"}));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(gate.holder().has_value());
}

TEST(DriverGate, ADeadlineWithdrawsWhatHasNotBegunAndLeavesWhatRunsGoing) {
    struct Case {
        const char* name;
        bool keepQueued;
        bool blocksItself;  // the job itself is the one that does not end
        DriverGate::Status expected;
        bool runsLater;
    };
    const Case cases[] = {
        {"queued behind a busy driver", false, false, DriverGate::Status::Withdrawn, false},
        {"queued, asked to stay queued", true, false, DriverGate::Status::Queued, true},
        {"begun and not ended", false, true, DriverGate::Status::StillRunning, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the gate, so that the gate (which joins its thread) is
        // gone before a latch its last job may still be waking from.
        Latch busy;
        DriverGate gate;
        if (!c.blocksItself) {
            gate.submit(job("a slow exchange", [&] { busy.enter(); }));
            ASSERT_TRUE(busy.waitEntered());
        }
        std::atomic<bool> ran{false};
        const auto start = Clock::now();
        const DriverGate::Wait w = gate.call(job("the command",
                                                 [&] {
                                                     if (c.blocksItself) busy.enter();
                                                     ran = true;
                                                 }),
                                             start + 200ms, c.keepQueued);
        const double waited = secondsSince(start);
        EXPECT_EQ(w.status, c.expected);
        EXPECT_GE(waited, 0.19);
        EXPECT_LT(waited, 2.0) << "the caller waited past its deadline";
        ASSERT_TRUE(w.holder.has_value());
        EXPECT_EQ(w.holder->what, c.blocksItself ? "the command" : "a slow exchange");
        if (c.blocksItself) {
            // The job began on the gate's thread some time after the call:
            // it holds the driver from then on, and began before the deadline.
            EXPECT_GE(w.holder->since, start);
            EXPECT_LT(w.holder->since, start + 200ms);
        } else {
            EXPECT_GE(w.holder->seconds(), 0.19);
        }
        busy.release();
        // Whatever follows has run once the gate is idle again.
        EXPECT_EQ(gate.call(job("after", [] {}), Clock::now() + 10s).status, DriverGate::Status::Done);
        EXPECT_EQ(ran.load(), c.runsLater);
    }
}

TEST(DriverGate, ALongHolderRefusesOthersAtOnceAndYieldsToAnUrgentJob) {
    // Something runs first, so that a normal job queues behind the dialog
    // (made before the gate, which joins its thread before the latch goes).
    Latch before;
    DriverGate gate;
    gate.submit(job("a slow exchange", [&] { before.enter(); }));
    ASSERT_TRUE(before.waitEntered());

    std::mutex m;
    std::condition_variable cv;
    bool yielded = false;
    std::string yieldedFor;
    DriverGate::Job dialog = job("the settings dialog", [&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return yielded; });
    });
    dialog.longHold = true;
    dialog.yield = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(m);
        yielded = true;
        yieldedFor = why;
        cv.notify_all();
    };
    auto dialogTicket = gate.submit(std::move(dialog));
    ASSERT_TRUE(dialogTicket);
    // Queued behind the dialog: told at once when the dialog begins.
    auto behind = gate.submit(job("queued behind", [] { ADD_FAILURE() << "ran beside the dialog"; }));
    ASSERT_TRUE(behind);
    before.release();
    const DriverGate::Wait queuedBehind = gate.wait(behind, Clock::now() + 20s);
    EXPECT_EQ(queuedBehind.status, DriverGate::Status::Withdrawn);
    ASSERT_TRUE(queuedBehind.holder.has_value());
    EXPECT_TRUE(queuedBehind.holder->longHold);

    // While it holds the driver: normal and background work is refused at
    // once, without waiting for the deadline.
    const auto start = Clock::now();
    const DriverGate::Wait refused = gate.call(job("slewtoazimuth", [] { ADD_FAILURE() << "ran beside the dialog"; }),
                                               start + 5s);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(refused.status, DriverGate::Status::Withdrawn);
    ASSERT_TRUE(refused.holder.has_value());
    EXPECT_EQ(refused.holder->what, "the settings dialog");
    EXPECT_FALSE(gate.submit(job("the status poll", [] {}, DriverGate::Priority::Background)));

    // An urgent job asks it to yield, and runs once it has.
    std::atomic<bool> stopped{false};
    const DriverGate::Wait urgent =
        gate.call(job("abortslew", [&] { stopped = true; }, DriverGate::Priority::Urgent), Clock::now() + 5s);
    EXPECT_EQ(urgent.status, DriverGate::Status::Done);
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(yieldedFor, "abortslew");
    EXPECT_EQ(gate.wait(dialogTicket, Clock::now() + 1s).status, DriverGate::Status::Done);
}

TEST(DriverGate, StepsShowWhatTheHolderDoesNow) {
    // Made before the gate, so that the gate (which joins its thread) is
    // gone before a latch its last job may still be waking from.
    Latch inside;
    DriverGate gate;
    gate.submit(job("the status poll", [&] {
        gate.setStep("dapiIsGotoComplete");
        inside.enter();
    }));
    ASSERT_TRUE(inside.waitEntered());
    const auto h = gate.holder();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->what, "the status poll");
    EXPECT_EQ(h->step, "dapiIsGotoComplete");
    gate.setStep("not on the gate's thread: ignored");
    EXPECT_EQ(gate.holder()->step, "dapiIsGotoComplete");
    inside.release();
}

TEST(DriverGate, ForgetWithdrawsAnOwnersJobsAndWaitsForItsRunningOne) {
    Latch running;  // before the gate: the gate joins its thread first
    DriverGate gate;
    int ownerA = 0, ownerB = 0;
    std::atomic<bool> aQueuedRan{false}, bRan{false};
    DriverGate::Job a1 = job("a-running", [&] { running.enter(); });
    a1.owner = &ownerA;
    DriverGate::Job a2 = job("a-queued", [&] { aQueuedRan = true; });
    a2.owner = &ownerA;
    DriverGate::Job b = job("b-queued", [&] { bRan = true; });
    b.owner = &ownerB;
    gate.submit(std::move(a1));
    ASSERT_TRUE(running.waitEntered());
    auto a2Ticket = gate.submit(std::move(a2));
    auto bTicket = gate.submit(std::move(b));
    std::atomic<bool> forgotten{false};
    std::thread forgetter([&] {
        gate.forget(&ownerA);
        forgotten = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(forgotten.load()) << "forget() returned while the owner's job still ran";
    running.release();
    forgetter.join();
    EXPECT_EQ(gate.wait(a2Ticket, Clock::now() + 5s).status, DriverGate::Status::Withdrawn);
    EXPECT_EQ(gate.wait(bTicket, Clock::now() + 5s).status, DriverGate::Status::Done);
    EXPECT_FALSE(aQueuedRan.load());
    EXPECT_TRUE(bRan.load());
}

TEST(DriverGate, CloseTellsTheWaitersAndShutdownLeavesAStuckThreadBehind) {
    // Made on the heap: a thread left behind still uses it until its job ends.
    auto* gate = new DriverGate;
    Latch stuck;
    gate->submit(job("a call to a silent controller", [&] { stuck.enter(); }));
    ASSERT_TRUE(stuck.waitEntered());
    DriverGate::Wait waiting;
    std::thread waiter([&] { waiting = gate->call(job("slewtoazimuth", [] {}), Clock::now() + 20s); });
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    gate->close("the server is stopping");
    waiter.join();
    EXPECT_LT(secondsSince(start), 1.0) << "a waiter was not told at once";
    EXPECT_EQ(waiting.status, DriverGate::Status::Closed);
    EXPECT_EQ(waiting.closedBecause, "the server is stopping");
    EXPECT_EQ(gate->call(job("too late", [] {}), Clock::now() + 1s).status, DriverGate::Status::Closed);

    // The owner's last job cannot begin while the stuck one runs; the
    // shutdown gives up at its deadline instead of waiting.
    std::atomic<bool> lastRan{false};
    EXPECT_EQ(gate->callAfterClose(job("ending the link", [&] { lastRan = true; }), Clock::now() + 100ms).status,
              DriverGate::Status::Withdrawn);
    const auto shutdownStart = Clock::now();
    EXPECT_FALSE(gate->shutdown(Clock::now() + 200ms));
    EXPECT_LT(secondsSince(shutdownStart), 1.5);

    // Once the stuck call ends, the thread ends too.
    stuck.release();
    EXPECT_TRUE(gate->shutdown(Clock::now() + 10s));
    EXPECT_FALSE(lastRan.load());
    delete gate;

    // An idle gate runs the owner's last job after close and shuts down.
    DriverGate idle;
    idle.close("the server is stopping");
    std::atomic<bool> unlinked{false};
    EXPECT_EQ(idle.callAfterClose(job("ending the link", [&] { unlinked = true; }), Clock::now() + 5s).status,
              DriverGate::Status::Done);
    EXPECT_TRUE(unlinked.load());
    EXPECT_TRUE(idle.shutdown(Clock::now() + 5s));
}

}  // namespace
