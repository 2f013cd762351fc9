// driver_gate.h - the one owner of a driver: every call into it runs on
// the gate's own thread, one job at a time.
//
// A front end that serves a driver to several callers at once (network
// requests, a background status poller, a settings dialog in a browser)
// hands each piece of driver work to the gate as a job. The gate runs the
// jobs in order of priority (urgent, then normal, then background; first
// come first served within one priority) on its one thread, and always
// knows who has the driver and since when.
//
// Why a thread of its own and not a lock: a driver call cannot be
// interrupted, and one serial exchange with a silent controller takes the
// driver's read deadline (seconds) or several of them. A caller that must
// answer within a budget queues its job and waits for it only up to its
// deadline:
//   * a job that has not begun by then is withdrawn (it never runs), and
//     the caller is told who holds the driver and for how long;
//   * a job that runs at the deadline goes on in the gate's thread, and
//     the caller is told that it has not finished (its result is not
//     known yet); the job itself owns everything it touches, so it may
//     outlive the caller's wait.
// Safe-direction jobs (an emergency stop) may ask to stay queued past
// their caller's deadline instead of being withdrawn.
//
// A long holder (the settings dialog, which holds the driver for minutes)
// is marked as such: normal and background jobs are refused at once while
// it runs, instead of waiting for it; an urgent job asks it to yield (the
// dialog is then left with Cancel) and runs after it.
//
// Shutting down: close() refuses new jobs, withdraws the queued ones and
// wakes every waiter; the owner may still run its last jobs with
// callAfterClose(); shutdown() then waits, up to a deadline, for the
// thread to end. A thread still inside the driver at that deadline is
// left running (detached): the caller is expected to end the process
// rather than unload a driver that is still in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace rotunda::host {

class DriverGate {
public:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    enum class Priority { Background = 0, Normal = 1, Urgent = 2 };

    // Who has the driver.
    struct Holder {
        std::string what;                 // the job, as its submitter named it
        std::string step;                 // the driver call it is in now, "" when not said
        Clock::time_point since;          // when the job began
        WallClock::time_point wallSince;  // the same, on the wall clock
        Clock::time_point stepSince;      // when the current step began
        bool longHold = false;

        double seconds(Clock::time_point now = Clock::now()) const {
            return std::chrono::duration<double>(now - since).count();
        }
    };

    struct Job {
        std::string what;
        Priority priority = Priority::Normal;
        // Holds the driver for long (a settings dialog): other jobs are
        // refused at once while it runs instead of waiting for it.
        bool longHold = false;
        // Asked, from another thread and at most once per waiting urgent
        // job, to end early because an urgent job waits. Empty: it cannot.
        std::function<void(const std::string& why)> yield;
        // The work; runs on the gate's thread.
        std::function<void()> run;
        // Who submitted it (for forget()); may be null.
        const void* owner = nullptr;
    };

    enum class Status {
        Done,          // the job ran to its end
        Withdrawn,     // it had not begun by the deadline (or a long holder held the driver): it never runs
        Queued,        // it had not begun by the deadline and stays queued (keepQueued)
        StillRunning,  // it began and had not ended at the deadline; it goes on
        Closed,        // the gate is closed: refused, or withdrawn by close()
    };

    struct Wait {
        Status status = Status::Closed;
        // Who held the driver when the wait ended without the job done.
        std::optional<Holder> holder;
        // Why the gate closed, for Closed.
        std::string closedBecause;
    };

    class Ticket;

    DriverGate();
    // Closes the gate and waits for its thread, however long that takes.
    ~DriverGate();
    DriverGate(const DriverGate&) = delete;
    DriverGate& operator=(const DriverGate&) = delete;

    // Queues `job` and waits until it has run or `deadline` passes.
    // `keepQueued`: a job that has not begun by the deadline stays queued.
    Wait call(Job job, Clock::time_point deadline, bool keepQueued = false);

    // Queues `job` without waiting; null when the gate refuses it (closed,
    // or a long holder runs and the job is not urgent).
    std::shared_ptr<Ticket> submit(Job job);
    // Waits for a submitted job as call() does.
    Wait wait(const std::shared_ptr<Ticket>& ticket, Clock::time_point deadline, bool keepQueued = false);

    // Who has the driver now, if anyone.
    std::optional<Holder> holder() const;
    // True on the gate's own thread (inside a job).
    bool onGateThread() const;
    // From inside a job: the driver call it makes now, for holder().
    void setStep(const std::string& step);

    // Withdraws the queued jobs of `owner` and waits until none of its jobs
    // runs any more.
    void forget(const void* owner);

    // Refuses every new job (but those of callAfterClose), withdraws the
    // queued ones and wakes every waiter with Closed. The running job goes on.
    void close(const std::string& why);
    bool closed() const;
    // The owner's last jobs after close(), such as ending the link.
    Wait callAfterClose(Job job, Clock::time_point deadline);
    // Ends the thread once it is idle. True when it ended by `deadline`;
    // false when it is still inside a job then: it is left detached.
    bool shutdown(Clock::time_point deadline);

private:
    std::shared_ptr<Ticket> enqueue(Job job, bool afterClose, Wait& refused);
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;   // the thread: a job is queued, or stop
    std::condition_variable ended_;  // waiters: a job began or ended
    std::deque<std::shared_ptr<Ticket>> queue_;
    std::shared_ptr<Ticket> running_;
    std::optional<Holder> holder_;
    bool closed_ = false;
    bool stopping_ = false;
    bool threadEnded_ = false;
    std::string closedBecause_;
    std::thread::id threadId_;
    std::thread thread_;
};

}  // namespace rotunda::host
