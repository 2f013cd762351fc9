// safety_watch.cpp - the safety monitor, the client watchdog and close on
// park of a served dome.
#include "dome/safety_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dome/clock_text.h"
#include "dome/printable_text.h"

namespace rotunda::dome {

namespace {

using Json = nlohmann::ordered_json;

// How often the duties thread looks at the watchdog, the closes and a
// pending park, and how often the state file is written at the least.
constexpr std::chrono::milliseconds kDutyTick{100};
constexpr std::chrono::milliseconds kStateEvery{1000};
// A park whose end cannot be seen for this long is no longer waited for.
constexpr std::chrono::seconds kParkWaitLimit{600};
// The state file is a fresh word for this long after it was written (it is
// written every second while the server runs).
constexpr double kFreshSeconds = 10.0;
// A state file dated later than this after now was written by a clock that
// has since been set back (or by a wrong one): its word is not current.
constexpr double kFutureSlackSeconds = 2.0;
// The longest reason kept from a peer's words.
constexpr std::size_t kMaxReasonBytes = 1024;

double epochSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string secondsText(std::chrono::milliseconds d) {
    const double s = static_cast<double>(d.count()) / 1000.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, s == std::floor(s) ? "%.0f s" : "%.1f s", s);
    return buf;
}

std::string ageText(double seconds) {
    char buf[48];
    if (seconds < 120)
        std::snprintf(buf, sizeof buf, "%.0f s", seconds);
    else if (seconds < 7200)
        std::snprintf(buf, sizeof buf, "%.0f min", seconds / 60.0);
    else if (seconds < 3 * 86400)
        std::snprintf(buf, sizeof buf, "%.1f h", seconds / 3600.0);
    else
        std::snprintf(buf, sizeof buf, "%.0f days", seconds / 86400.0);
    return buf;
}

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so that a reader sees the old or the new state, never a mix.
bool writeAtomically(const std::string& path, const std::string& text, std::string& why) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            why = tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A read of the monitor that throws is a failed read, with why.
Reading<bool> readSafely(SafetySource& source) {
    try {
        return source.isSafe();
    } catch (const std::exception& e) {
        return {std::nullopt, std::string("the read of the safety monitor failed: ") + e.what()};
    } catch (...) {
        return {std::nullopt, "the read of the safety monitor failed"};
    }
}

}  // namespace

std::string safetyStatePath(const std::string& settingsPath) { return settingsPath + ".safety.json"; }

SafetyWatch::SafetyWatch(DomeService& service, const SourceMaker& sources, SafetyConfig config, Log log)
    : service_(service), config_(std::move(config)), log_(std::move(log)) {
    if (config_.monitor) {
        monitor_ = sources.safetyMonitor(*config_.monitor, config_.client);
        freshMonitor_ = sources.safetyMonitor(*config_.monitor, config_.freshRead);
    }
    lastRequest_ = Clock::now().time_since_epoch().count();
    seenRequest_ = lastRequest_.load();
    lastRequestWall_ = WallClock::now();
    wordSince_ = WallClock::now();
    monitorClose_.who = "safety monitor";
    watchdogClose_.who = "client watchdog";
    parkClose_.who = "close on park";
}

SafetyWatch::~SafetyWatch() { stop(); }

void SafetyWatch::log(const std::string& line) const {
    if (log_) log_(logTime() + " " + line);
}

void SafetyWatch::start() {
    if (monitor_) monitorThread_ = std::thread([this] { monitorLoop(); });
    dutiesThread_ = std::thread([this] { dutiesLoop(); });
}

void SafetyWatch::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !monitorThread_.joinable() && !dutiesThread_.joinable()) return;
        stopping_ = true;
    }
    wake_.notify_all();
    if (monitorThread_.joinable()) monitorThread_.join();
    if (dutiesThread_.joinable()) dutiesThread_.join();
    writeState();
}

void SafetyWatch::wakeDuties() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dutiesWanted_ = true;
    }
    wake_.notify_all();
}

void SafetyWatch::clientRequest() { lastRequest_ = Clock::now().time_since_epoch().count(); }

void SafetyWatch::parkStarted() {
    if (!config_.closeOnPark) return;
    std::lock_guard<std::mutex> lock(mutex_);
    parkPending_ = true;
    parkPendingSince_ = Clock::now();
}

// ---------------------------------------------------------------------------
// The monitor's word
// ---------------------------------------------------------------------------

Outcome SafetyWatch::refusalLocked() const {
    if (countsUnsafe_)
        return Outcome::failure(Failure::InvalidOperation, "unsafe since " + clockTime(unsafeSince_) + ": " + unsafeWhy_);
    switch (word_) {
        case Word::Safe: return {};
        case Word::NotRead:
            return Outcome::failure(Failure::InvalidOperation,
                                    "the safety monitor " + config_.monitor->text() + " has not been read yet");
        case Word::Unreadable:
            return Outcome::failure(Failure::InvalidOperation, "the safety monitor cannot be read since " +
                                                                 clockTime(unreadableSinceWall_) + ": " + unreadableWhy_);
        case Word::Unsafe: break;
    }
    return Outcome::failure(Failure::InvalidOperation, "the safety monitor says unsafe");
}

Outcome SafetyWatch::openRefusal() {
    Outcome refusal;
    if (monitor_) {
        const auto freshEnough = [this] {
            return lastReadSteady_ && Clock::now() - *lastReadSteady_ < config_.freshFor;
        };
        bool fresh = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fresh = freshEnough();
            if (fresh) refusal = refusalLocked();
        }
        if (!fresh) {
            // One fresh read at a time; a request that waited for another's
            // takes its word.
            std::lock_guard<std::mutex> one(freshMutex_);
            std::unique_lock<std::mutex> lock(mutex_);
            if (freshEnough()) {
                refusal = refusalLocked();
            } else {
                lock.unlock();
                const auto began = Clock::now();
                const Reading<bool> r = readSafely(*freshMonitor_);
                if (r.ok()) {
                    const std::string line = noteReading(r, began);
                    if (!line.empty()) log(line);
                    wakeDuties();
                    writeState();
                }
                lock.lock();
                refusal = refusalLocked();
                if (refusal.ok() && !r.ok())
                    refusal = Outcome::failure(
                        Failure::InvalidOperation,
                        "the safety monitor could not be asked afresh before opening (its last word, safe, is from " +
                            clockTime(lastRead_) + "): " + printableText(r.problem, kMaxReasonBytes));
            }
        }
    }
    // A client opens: a close on park still under way is done with.
    if (refusal.ok()) openAllowed_ = true;
    return refusal;
}

void SafetyWatch::monitorLoop() {
    for (;;) {
        try {
            readMonitorOnce();
        } catch (...) {
            // Nothing thrown here may end the watch; the next read goes on.
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, config_.pollInterval, [this] { return stopping_; })) return;
    }
}

void SafetyWatch::readMonitorOnce() {
    const auto began = Clock::now();
    const Reading<bool> r = readSafely(*monitor_);
    const std::string line = noteReading(r, began);
    if (!line.empty()) log(line);
    wakeDuties();
    writeState();
}

std::string SafetyWatch::noteReading(const Reading<bool>& r, Clock::time_point began) {
    const auto now = Clock::now();
    const auto wall = WallClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Two reads may overlap (the poll's and an openshutter's): the word is
    // the one of the read that began last.
    if (lastReadSteady_ && began < *lastReadSteady_) return {};
    lastReadSteady_ = began;
    lastRead_ = wall;
    std::string line;
    auto becomeUnsafe = [&](const std::string& why) {
        countsUnsafe_ = true;
        unsafeSince_ = wall;
        // A read of the controller after this moment is one made after the
        // word.
        unsafeSinceSteady_ = now;
        unsafeWhy_ = why;
        if (config_.parkWhenUnsafe && !parkedForSpell_) parkForSpellDue_ = true;
    };
    if (r.ok()) {
        unreadableSince_.reset();
        if (*r.value) {
            if (word_ != Word::Safe) {
                if (countsUnsafe_)
                    line = "safety: safe again at " + clockTime(wall) + " (unsafe since " + clockTime(unsafeSince_) +
                           ": " + unsafeWhy_ + "); nothing opens by itself";
                else
                    line = "safety: the safety monitor says safe (" + clockTime(wall) + ")";
                word_ = Word::Safe;
                wordSince_ = wall;
                countsUnsafe_ = false;
                parkedForSpell_ = false;
                parkForSpellDue_ = false;
                monitorAction_.clear();
                unsafeWhy_.clear();
            }
        } else {
            if (word_ != Word::Unsafe) {
                word_ = Word::Unsafe;
                wordSince_ = wall;
            }
            const std::string says = "the safety monitor says unsafe";
            if (!countsUnsafe_) {
                becomeUnsafe(says);
                line = "safety: unsafe at " + clockTime(wall) + ": " + says;
            } else if (unsafeWhy_ != says) {
                line = "safety: the safety monitor says unsafe (" + clockTime(wall) + ")";
                unsafeWhy_ = says;
            }
        }
    } else {
        const std::string problem = printableText(r.problem, kMaxReasonBytes);
        if (!unreadableSince_) {
            unreadableSince_ = now;
            unreadableSinceWall_ = wall;
            line = "safety: the safety monitor cannot be read (" + clockTime(wall) + "): " + problem +
                   (countsUnsafe_ ? "" : "; counted as unsafe after " + secondsText(config_.unsafeAfterUnreadable));
        }
        unreadableWhy_ = problem;
        if (word_ != Word::Unreadable) {
            word_ = Word::Unreadable;
            wordSince_ = wall;
        }
        if (!countsUnsafe_ && now - *unreadableSince_ >= config_.unsafeAfterUnreadable) {
            becomeUnsafe("the safety monitor cannot be read since " + clockTime(unreadableSinceWall_) + ": " +
                         unreadableWhy_);
            line = "safety: unsafe at " + clockTime(wall) + ": " + unsafeWhy_;
        }
    }
    return line;
}

// ---------------------------------------------------------------------------
// The closes
// ---------------------------------------------------------------------------

void SafetyWatch::publish(const CloseDemand& demand, const std::string& action) {
    std::lock_guard<std::mutex> lock(mutex_);
    stateChanged_ = true;
    if (&demand == &monitorClose_) {
        // Safe again clears it; a late word of a close that ended then is
        // not kept.
        if (countsUnsafe_ || action.empty()) monitorAction_ = action;
    } else if (&demand == &watchdogClose_) {
        watchdogAction_ = action.empty() ? action : action + " (" + demand.why + ")";
    }
}

void SafetyWatch::startDemand(CloseDemand& demand, Clock::time_point since, const std::string& why) {
    const char* who = demand.who;
    demand = CloseDemand{};
    demand.who = who;
    demand.wanted = true;
    demand.since = since;
    demand.why = why;
}

void SafetyWatch::endDemand(CloseDemand& demand, bool keepSeenClosed) {
    demand.wanted = false;
    // What it did stays told while the shutter it saw closed stays so;
    // anything else it did is over with it.
    if (!(keepSeenClosed && demand.seenClosed)) {
        demand.seenClosed.reset();
        publish(demand, "");
    }
}

SafetyWatch::Sent SafetyWatch::sendClose(CloseDemand& demand) {
    const std::string who = demand.who;
    auto failed = [&](const std::string& text) {
        const std::string shown = printableText(text, kMaxReasonBytes);
        publish(demand, "the shutter could NOT be closed: " + shown);
        // A failure that repeats word for word (a controller that stays
        // silent through every retry) is logged once.
        if (demand.lastFailure != shown) {
            demand.lastFailure = shown;
            log(who + ": the shutter could NOT be closed (" + demand.why + "): " + shown + "; trying again every " +
                secondsText(config_.closeRetry));
        }
        return Sent::Failed;
    };
    // The watch's own hold on the link, kept from then on: a client that
    // disconnects does not end the link under the close. A dome no client
    // has connected may still stand open: the hold links it.
    const Result<bool> linked = service_.connected();
    const bool wasLinked = linked.ok() && linked.value;
    const Outcome up = service_.setConnected(true, kSafetyHolder);
    if (!up.ok()) return failed("the dome is not connected and connecting failed: " + up.message);
    if (!wasLinked) {
        log(who + ": connected the dome to close the shutter");
    }
    const auto at = WallClock::now();
    const Outcome o = service_.closeShutter();
    if (o.ok()) {
        demand.lastFailure.clear();
        log(who + ": close sent at " + clockTime(at) + " (" + demand.why +
            "); the controller took it, the shutter counts as closed once it is seen closed");
        publish(demand, "close sent at " + clockTime(at) + ", not seen closed yet");
        return Sent::Taken;
    }
    if (o.kind == Failure::NotConfirmed) {
        demand.lastFailure.clear();
        log(who + ": the close (" + demand.why + ") is not confirmed yet: " + printableText(o.message, kMaxReasonBytes));
        publish(demand, "close asked at " + clockTime(at) + ", not confirmed yet");
        return Sent::NotConfirmed;
    }
    return failed(o.message);
}

void SafetyWatch::enforce(CloseDemand& demand, const ShutterObservation& seen, Clock::time_point now) {
    const std::string who = demand.who;
    if (!service_.canSetShutter()) {
        if (!demand.toldNoShutter) {
            demand.toldNoShutter = true;
            log(who + ": nothing to close (" + demand.why + "): this dome has no shutter control");
            publish(demand, "no shutter control: nothing to close");
        }
        return;
    }
    demand.toldNoShutter = false;
    // Closed is what a read of the controller made after the reason arose
    // says, nothing else: not a close that went out, not a read from before.
    if (seen.state.ok() && seen.state.value == ShutterState::Closed && seen.readAt >= demand.since) {
        if (!demand.seenClosed) {
            demand.seenClosed = wallTime(seen.readAt);
            demand.seenClosedRead = seen.readAt;
            log(who + ": closed the shutter: seen closed at " + clockTime(*demand.seenClosed) + " (" + demand.why + ")");
            publish(demand, "closed the shutter, seen closed at " + clockTime(*demand.seenClosed));
        }
        return;
    }
    if (demand.seenClosed) {
        // Seen closed after the reason arose: met, until a later read says
        // otherwise (opened again by a hand paddle, another program). A
        // state not known since (a settings page holds the driver) is no
        // such read.
        if (!seen.state.ok() || seen.readAt <= demand.seenClosedRead) return;
        log(who + ": the shutter is no longer closed (" + shutterWord(seen.state.value) + " at " +
            clockTime(wallTime(seen.readAt)) + "): closing it again (" + demand.why + ")");
        demand.seenClosed.reset();
        demand.sentAt.reset();
    }
    if (demand.sentAt) {
        const auto wait = demand.lastSent == Sent::Failed ? config_.closeRetry : config_.closeAwait;
        if (now - *demand.sentAt < wait) return;
    } else if (lastClose_ && lastClose_->result != Sent::Failed && lastClose_->at >= demand.since &&
               now - lastClose_->at < config_.closeAwait) {
        // A close another reason sent after this one arose stands for it.
        demand.sentAt = lastClose_->at;
        demand.lastSent = lastClose_->result;
        if (!demand.toldShared) {
            demand.toldShared = true;
            log(who + ": the close the " + std::string(lastClose_->who) + " sent at " +
                clockTime(wallTime(lastClose_->at)) + " stands for this one too (" + demand.why + ")");
        }
        return;
    }
    const auto sentAt = Clock::now();
    demand.lastSent = sendClose(demand);
    demand.sentAt = sentAt;
    lastClose_ = CloseSent{sentAt, demand.lastSent, demand.who};
}

void SafetyWatch::closePendingPark(Clock::time_point now) {
    bool pending = false;
    Clock::time_point pendingSince;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending = parkPending_;
        pendingSince = parkPendingSince_;
    }
    if (!pending) return;
    const Result<bool> slewing = service_.slewing();
    std::string outcome;
    bool done = false;
    if (slewing.ok() && !slewing.value) {
        const Result<bool> atPark = service_.atPark();
        if (atPark.ok() && atPark.value) {
            // Closed once a read after the park began says so.
            startDemand(parkClose_, pendingSince, "the dome reached its park position");
            done = true;
        } else if (atPark.ok()) {
            outcome = "the park ended away from the park position; the shutter was not closed";
            done = true;
        }
    } else if (!slewing.ok() && slewing.kind == Failure::MotionFailed) {
        outcome = "the park did not finish (" + slewing.message + "); the shutter was not closed";
        done = true;
    }
    if (!done && now - pendingSince > kParkWaitLimit) {
        outcome = "the end of the park could not be seen in " +
                  secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(kParkWaitLimit)) +
                  "; the shutter was not closed";
        done = true;
    }
    if (!outcome.empty()) log("close on park: " + outcome);
    if (done) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (parkPendingSince_ == pendingSince) parkPending_ = false;
    }
}

void SafetyWatch::parkForSpell() {
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!countsUnsafe_ || parkedForSpell_) return;
        parkedForSpell_ = true;
        why = unsafeWhy_;
    }
    // A slaved dome refuses a park: following ends first, the monitor's
    // park wins.
    service_.endSlaving("the safety monitor parks the dome (" + why + ")");
    const Outcome o = service_.park();
    log(std::string("safety monitor: ") +
        (o.ok() ? "parking the dome" : "the dome could NOT be parked: " + printableText(o.message, kMaxReasonBytes)));
}

void SafetyWatch::dutiesRound() {
    const auto now = Clock::now();

    // The client watchdog: an idle spell from the last request on, ended
    // by the next one.
    const Clock::rep request = lastRequest_.load();
    const Clock::time_point lastRequest{Clock::duration{request}};
    if (request != seenRequest_) {
        seenRequest_ = request;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastRequestWall_ = wallTime(lastRequest);
        }
        if (watchdogClose_.wanted) endDemand(watchdogClose_, true);
    }
    if (config_.clientWatchdog.count() > 0 && !watchdogClose_.wanted && now - lastRequest >= config_.clientWatchdog) {
        WallClock::time_point since;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            since = lastRequestWall_;
        }
        startDemand(watchdogClose_, now,
                    "no client request since " + clockTime(since) + ", for " + secondsText(config_.clientWatchdog) +
                        " or more");
    }

    // The monitor: a close for each unsafe spell.
    bool unsafe = false;
    bool parkDue = false;
    std::string why;
    Clock::time_point since;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsafe = countsUnsafe_;
        why = unsafeWhy_;
        since = unsafeSinceSteady_;
        parkDue = parkForSpellDue_;
        parkForSpellDue_ = false;
    }
    if (unsafe && (!monitorClose_.wanted || monitorClose_.since != since)) {
        startDemand(monitorClose_, since, why);
    } else if (unsafe) {
        monitorClose_.why = why;
    } else if (monitorClose_.wanted) {
        endDemand(monitorClose_, false);
    }

    // Close on park: once the park is seen ended at its position; a client
    // that opens the shutter afterwards has the last word.
    if (openAllowed_.exchange(false) && parkClose_.wanted) endDemand(parkClose_, true);
    closePendingPark(now);

    const ShutterObservation seen = service_.shutterObservation();
    for (CloseDemand* d : {&monitorClose_, &watchdogClose_, &parkClose_})
        if (d->wanted) enforce(*d, seen, Clock::now());
    // A close whose reason is over tells what it saw until the shutter is
    // seen open again.
    for (CloseDemand* d : {&watchdogClose_, &parkClose_}) {
        if (!d->wanted && d->seenClosed && seen.state.ok() && seen.state.value != ShutterState::Closed &&
            seen.readAt > d->seenClosedRead) {
            d->seenClosed.reset();
            publish(*d, "");
        }
    }
    if (parkDue) parkForSpell();
}

void SafetyWatch::dutiesLoop() {
    auto lastState = Clock::now() - kStateEvery;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, kDutyTick, [this] { return stopping_ || dutiesWanted_; });
            if (stopping_) return;
            dutiesWanted_ = false;
        }
        // Nothing thrown in a round may end the duties: the next round
        // goes on, and the fault is told once.
        std::string fault;
        try {
            dutiesRound();
        } catch (const std::exception& e) {
            fault = e.what();
        } catch (...) {
            fault = "an unknown fault";
        }
        if (!fault.empty() && fault != dutiesFault_) {
            try {
                log("safety: internal fault in the safety duties, going on: " + printableText(fault));
            } catch (...) {
            }
        }
        dutiesFault_ = fault;
        bool changed = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(changed, stateChanged_);
        }
        if (changed || Clock::now() - lastState >= kStateEvery) {
            writeState();
            lastState = Clock::now();
        }
    }
}

// ---------------------------------------------------------------------------
// The state file
// ---------------------------------------------------------------------------

std::string SafetyWatch::stateJson() const {
    const auto wall = WallClock::now();
    Json j;
    j["written"] = epochSeconds(wall);
    j["writtenText"] = clockTime(wall);
    j["pid"] = static_cast<long>(::getpid());
    std::lock_guard<std::mutex> lock(mutex_);
    j["running"] = !stopping_;
    j["monitor"] = monitor_ ? Json(config_.monitor->text()) : Json(nullptr);
    std::string line;
    if (!monitor_) {
        j["safety"] = "no monitor";
        line = "no safety monitor is configured";
    } else if (countsUnsafe_) {
        j["safety"] = "unsafe";
        j["since"] = epochSeconds(unsafeSince_);
        j["why"] = unsafeWhy_;
        line = "unsafe since " + clockTime(unsafeSince_) + (monitorAction_.empty() ? "" : ", " + monitorAction_) +
               " (" + unsafeWhy_ + ")";
    } else if (word_ == Word::Safe) {
        j["safety"] = "safe";
        j["since"] = epochSeconds(wordSince_);
        line = "safe since " + clockTime(wordSince_) + " (monitor read at " + clockTime(lastRead_) + ")";
    } else if (word_ == Word::Unreadable) {
        j["safety"] = "unreadable";
        j["since"] = epochSeconds(unreadableSinceWall_);
        j["why"] = unreadableWhy_;
        line = "unknown: the safety monitor cannot be read since " + clockTime(unreadableSinceWall_) + ": " +
               unreadableWhy_ + " (counted as unsafe after " + secondsText(config_.unsafeAfterUnreadable) + ")";
    } else {
        j["safety"] = "not read";
        line = "unknown: the safety monitor has not been read yet";
    }
    j["action"] = monitorAction_;
    j["watchdogSeconds"] = static_cast<double>(config_.clientWatchdog.count()) / 1000.0;
    j["watchdogAction"] = watchdogAction_;
    if (config_.clientWatchdog.count() > 0)
        line += "; client watchdog " + secondsText(config_.clientWatchdog) +
                (watchdogAction_.empty() ? "" : ": " + watchdogAction_);
    j["line"] = line;
    // Every text in it is printable already; should one not be, it is
    // written with replacement characters rather than not at all.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void SafetyWatch::writeState() {
    if (config_.stateFile.empty()) return;
    // Called on every thread of the watch: nothing may leave it.
    try {
        const std::string text = stateJson();
        std::lock_guard<std::mutex> lock(fileMutex_);
        std::string why;
        if (!writeAtomically(config_.stateFile, text, why)) {
            if (!stateWriteFailed_)
                log("safety: the state file cannot be written: " + why +
                    " (domectl status cannot tell the safety state)");
            stateWriteFailed_ = true;
        } else {
            stateWriteFailed_ = false;
        }
    } catch (...) {
        // The next write tries again.
    }
}

std::string safetyStatusLine(const std::string& stateText, bool present, std::chrono::system_clock::time_point now) {
    if (!present) return "unknown: no server has written its state (is domectl serve running?)";
    const Json j = Json::parse(stateText, nullptr, false);
    if (!j.is_object() || !j.contains("written") || !j["written"].is_number() || !j.contains("line") ||
        !j["line"].is_string())
        return "unknown: the server's state file cannot be read (not a state the server writes)";
    const double written = j["written"].get<double>();
    if (!std::isfinite(written) || std::fabs(written) > 1e11)
        return "unknown: the server's state file cannot be read (its time is no time)";
    const double age = epochSeconds(now) - written;
    const std::string said = printableText(j["line"].get<std::string>(), 4096);
    const std::string at = clockTime(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(written))));
    const auto running = j.find("running");
    if (running == j.end() || !running->is_boolean() || !running->get<bool>())
        return "unknown, the server stopped at " + at + " (its last word: " + said + ")";
    if (age < -kFutureSlackSeconds)
        return "unknown, the server's last word is dated " + ageText(-age) + " in the future (at " + at +
               " it said: " + said + "); the clock of this machine or of the server has been changed";
    if (age > kFreshSeconds)
        return "unknown, the server's last word is " + ageText(age) + " old (at " + at + " it said: " + said + ")";
    return said;
}

}  // namespace rotunda::dome
