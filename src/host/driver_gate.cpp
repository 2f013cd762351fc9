// driver_gate.cpp - one thread, one queue, one driver call at a time.
#include "host/driver_gate.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace rotunda::host {

// One submitted job and what became of it; guarded by the gate's mutex.
class DriverGate::Ticket {
public:
    enum class State { Queued, Running, Done, Withdrawn, Closed };

    Job job;
    State state = State::Queued;
    // Who held the driver when the job was withdrawn for a long holder.
    std::optional<Holder> withdrawnFor;
};

DriverGate::DriverGate() {
    thread_ = std::thread([this] { loop(); });
    std::lock_guard<std::mutex> lock(mutex_);
    threadId_ = thread_.get_id();
}

DriverGate::~DriverGate() {
    close("the driver's owner is going away");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<DriverGate::Ticket> DriverGate::enqueue(Job job, bool afterClose, Wait& refused) {
    std::function<void(const std::string&)> yield;
    std::string why;
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((closed_ && !afterClose) || stopping_ || threadEnded_) {
            refused.status = Status::Closed;
            refused.closedBecause = closedBecause_;
            refused.holder = holder_;
            return nullptr;
        }
        if (holder_ && holder_->longHold && job.priority != Priority::Urgent && !afterClose) {
            refused.status = Status::Withdrawn;
            refused.holder = holder_;
            return nullptr;
        }
        ticket = std::make_shared<Ticket>();
        ticket->job = std::move(job);
        // Behind every job of the same or a higher priority.
        const Priority p = ticket->job.priority;
        auto at = std::find_if(queue_.begin(), queue_.end(),
                               [p](const std::shared_ptr<Ticket>& t) { return t->job.priority < p; });
        queue_.insert(at, ticket);
        if (p == Priority::Urgent && running_ && running_->job.yield) {
            yield = running_->job.yield;
            why = ticket->job.what;
        }
    }
    wake_.notify_all();
    // Outside the lock: the holder may take locks of its own.
    if (yield) yield(why);
    return ticket;
}

std::shared_ptr<DriverGate::Ticket> DriverGate::submit(Job job) {
    Wait refused;
    return enqueue(std::move(job), false, refused);
}

DriverGate::Wait DriverGate::call(Job job, Clock::time_point deadline, bool keepQueued) {
    Wait refused;
    auto ticket = enqueue(std::move(job), false, refused);
    if (!ticket) return refused;
    return wait(ticket, deadline, keepQueued);
}

DriverGate::Wait DriverGate::callAfterClose(Job job, Clock::time_point deadline) {
    Wait refused;
    auto ticket = enqueue(std::move(job), true, refused);
    if (!ticket) return refused;
    return wait(ticket, deadline, false);
}

DriverGate::Wait DriverGate::wait(const std::shared_ptr<Ticket>& ticket, Clock::time_point deadline,
                                  bool keepQueued) {
    Wait out;
    if (!ticket) return out;
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait_until(lock, deadline, [&] {
        return ticket->state == Ticket::State::Done || ticket->state == Ticket::State::Withdrawn ||
               ticket->state == Ticket::State::Closed;
    });
    switch (ticket->state) {
        case Ticket::State::Done: out.status = Status::Done; return out;
        case Ticket::State::Withdrawn:
            out.status = Status::Withdrawn;
            out.holder = ticket->withdrawnFor ? ticket->withdrawnFor : holder_;
            return out;
        case Ticket::State::Closed:
            out.status = Status::Closed;
            out.closedBecause = closedBecause_;
            out.holder = holder_;
            return out;
        case Ticket::State::Running:
            out.status = Status::StillRunning;
            out.holder = holder_;
            return out;
        case Ticket::State::Queued:
            out.holder = holder_;
            if (keepQueued) {
                out.status = Status::Queued;
                return out;
            }
            // Withdrawn under the lock: the thread cannot take it meanwhile.
            queue_.erase(std::remove(queue_.begin(), queue_.end(), ticket), queue_.end());
            ticket->state = Ticket::State::Withdrawn;
            out.status = Status::Withdrawn;
            return out;
    }
    return out;
}

std::optional<DriverGate::Holder> DriverGate::holder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holder_;
}

bool DriverGate::onGateThread() const { return std::this_thread::get_id() == threadId_; }

void DriverGate::setStep(const std::string& step) {
    if (!onGateThread()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holder_) return;
    holder_->step = step;
    holder_->stepSince = Clock::now();
}

void DriverGate::forget(const void* owner) {
    if (!owner) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if ((*it)->job.owner == owner) {
            (*it)->state = Ticket::State::Withdrawn;
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    ended_.notify_all();
    if (onGateThread()) return;  // a job forgetting its own owner: it is the running one
    ended_.wait(lock, [&] { return !running_ || running_->job.owner != owner; });
}

void DriverGate::close(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) closedBecause_ = why;
        closed_ = true;
        for (auto& t : queue_) t->state = Ticket::State::Closed;
        queue_.clear();
    }
    ended_.notify_all();
}

bool DriverGate::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

bool DriverGate::shutdown(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    const bool ended = ended_.wait_until(lock, deadline, [&] { return threadEnded_; });
    lock.unlock();
    if (ended) {
        if (thread_.joinable()) thread_.join();
        return true;
    }
    // Still inside the driver: leave the thread to the end of the process.
    if (thread_.joinable()) thread_.detach();
    return false;
}

void DriverGate::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and nothing left that the owner asked for
        std::shared_ptr<Ticket> ticket = queue_.front();
        queue_.pop_front();
        ticket->state = Ticket::State::Running;
        running_ = ticket;
        const auto now = Clock::now();
        holder_ = Holder{ticket->job.what, "", now, WallClock::now(), now, ticket->job.longHold};
        if (ticket->job.longHold) {
            // Nobody waits minutes for a dialog: the normal and background
            // jobs queued behind it are told at once who has the driver.
            for (auto it = queue_.begin(); it != queue_.end();) {
                if ((*it)->job.priority != Priority::Urgent) {
                    (*it)->state = Ticket::State::Withdrawn;
                    (*it)->withdrawnFor = holder_;
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // An urgent job already waiting asks a yielding holder to end.
        std::function<void(const std::string&)> yield;
        std::string why;
        if (ticket->job.yield) {
            auto urgent = std::find_if(queue_.begin(), queue_.end(), [](const std::shared_ptr<Ticket>& t) {
                return t->job.priority == Priority::Urgent;
            });
            if (urgent != queue_.end()) {
                yield = ticket->job.yield;
                why = (*urgent)->job.what;
            }
        }
        ended_.notify_all();
        lock.unlock();
        if (yield) yield(why);
        try {
            if (ticket->job.run) ticket->job.run();
        } catch (...) {
            // A job's own fault must not end the owner of the driver; the
            // job reports its faults itself.
        }
        // The job's captures go here, outside the lock, rather than with
        // whoever drops the ticket last.
        std::function<void()> spentRun = std::move(ticket->job.run);
        std::function<void(const std::string&)> spentYield;
        lock.lock();
        spentYield = std::move(ticket->job.yield);
        ticket->state = Ticket::State::Done;
        running_.reset();
        holder_.reset();
        ended_.notify_all();
        lock.unlock();
        spentRun = nullptr;
        spentYield = nullptr;
        lock.lock();
    }
    threadEnded_ = true;
    ended_.notify_all();
}

}  // namespace rotunda::host
