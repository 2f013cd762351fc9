// safety_watch.cpp - the safety monitor, the client watchdog and close on
// park of a served dome.
#include "dome/safety_watch.h"

#include "dome/clock_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

namespace rotunda::dome {

namespace {

using Json = nlohmann::ordered_json;

// How often the duties thread looks at the watchdog and a pending park,
// and how often the state file is written at the least.
constexpr std::chrono::milliseconds kDutyTick{100};
constexpr std::chrono::milliseconds kStateEvery{1000};
// A failed close of the watchdog is tried again after this long.
constexpr std::chrono::seconds kRetryClose{5};
// A park whose end cannot be seen for this long is no longer waited for.
constexpr std::chrono::seconds kParkWaitLimit{600};
// The state file is a fresh word for this long after it was written (it is
// written every second while the server runs).
constexpr double kFreshSeconds = 10.0;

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
    else
        std::snprintf(buf, sizeof buf, "%.1f h", seconds / 3600.0);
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

}  // namespace

std::string safetyStatePath(const std::string& settingsPath) { return settingsPath + ".safety.json"; }

SafetyWatch::SafetyWatch(DomeService& service, const SourceMaker& sources, SafetyConfig config, Log log)
    : service_(service), config_(std::move(config)), log_(std::move(log)) {
    if (config_.monitor) monitor_ = sources.safetyMonitor(*config_.monitor, config_.client);
    lastRequest_ = Clock::now().time_since_epoch().count();
    lastRequestWall_ = WallClock::now();
    wordSince_ = WallClock::now();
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

bool SafetyWatch::waitFor(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, period, [this] { return stopping_; });
    return !stopping_;
}

void SafetyWatch::clientRequest() {
    lastRequest_ = Clock::now().time_since_epoch().count();
}

void SafetyWatch::parkStarted() {
    if (!config_.closeOnPark) return;
    std::lock_guard<std::mutex> lock(mutex_);
    parkPending_ = true;
    parkPendingSince_ = Clock::now();
}

Outcome SafetyWatch::openRefusal() const {
    if (!monitor_) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    if (countsUnsafe_)
        return Outcome::failure(Failure::InvalidOperation, "unsafe since " + clockTime(unsafeSince_) + ": " + unsafeWhy_);
    switch (word_) {
    case Word::Safe:
        return {};
    case Word::NotRead:
        return Outcome::failure(Failure::InvalidOperation,
                                "the safety monitor " + config_.monitor->text() + " has not been read yet");
    case Word::Unreadable:
        return Outcome::failure(Failure::InvalidOperation, "the safety monitor cannot be read since " +
                                                             clockTime(unreadableSinceWall_) + ": " + unreadableWhy_);
    case Word::Unsafe:
        break;
    }
    return Outcome::failure(Failure::InvalidOperation, "the safety monitor says unsafe");
}

void SafetyWatch::monitorLoop() {
    do {
        readMonitorOnce();
    } while (waitFor(config_.pollInterval));
}

void SafetyWatch::readMonitorOnce() {
    const Reading<bool> r = monitor_->isSafe();
    const auto now = Clock::now();
    const auto wall = WallClock::now();
    std::string line;
    bool unsafe = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastRead_ = wall;
        if (r.ok()) {
            unreadableSince_.reset();
            if (*r.value) {
                if (word_ != Word::Safe) {
                    if (countsUnsafe_)
                        line = "safety: safe again at " + clockTime(wall) + " (unsafe since " +
                               clockTime(unsafeSince_) + ": " + unsafeWhy_ + "); nothing opens by itself";
                    else
                        line = "safety: the safety monitor says safe (" + clockTime(wall) + ")";
                    word_ = Word::Safe;
                    wordSince_ = wall;
                    countsUnsafe_ = false;
                    parkedForSpell_ = false;
                    action_.clear();
                    unsafeWhy_.clear();
                }
            } else {
                if (word_ != Word::Unsafe) {
                    word_ = Word::Unsafe;
                    wordSince_ = wall;
                }
                if (!countsUnsafe_) {
                    countsUnsafe_ = true;
                    unsafeSince_ = wall;
                    line = "safety: unsafe at " + clockTime(wall) + ": the safety monitor says unsafe";
                } else if (unsafeWhy_ != "the safety monitor says unsafe") {
                    line = "safety: the safety monitor says unsafe (" + clockTime(wall) + ")";
                }
                unsafeWhy_ = "the safety monitor says unsafe";
            }
        } else {
            if (!unreadableSince_) {
                unreadableSince_ = now;
                unreadableSinceWall_ = wall;
                line = "safety: the safety monitor cannot be read (" + clockTime(wall) + "): " + r.problem +
                       (countsUnsafe_ ? "" : "; counted as unsafe after " + secondsText(config_.unsafeAfterUnreadable));
            }
            unreadableWhy_ = r.problem;
            if (word_ != Word::Unreadable) {
                word_ = Word::Unreadable;
                wordSince_ = wall;
            }
            if (!countsUnsafe_ && now - *unreadableSince_ >= config_.unsafeAfterUnreadable) {
                countsUnsafe_ = true;
                unsafeSince_ = wall;
                unsafeWhy_ = "the safety monitor cannot be read since " + clockTime(unreadableSinceWall_) + ": " +
                             unreadableWhy_;
                line = "safety: unsafe at " + clockTime(wall) + ": " + unsafeWhy_;
            }
        }
        unsafe = countsUnsafe_;
    }
    if (!line.empty()) log(line);
    if (unsafe) actWhileUnsafe();
    writeState();
}

bool SafetyWatch::closeFor(const std::string& who, const std::string& why) {
    // A failure that repeats word for word (a controller that stays
    // silent through every retry) is logged once, until something else
    // happens.
    auto say = [&](const std::string& text, bool failure = false) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::string& last = lastCloseFailure_[who];
            if (failure && last == text) return;
            last = failure ? text : std::string();
        }
        log(who + ": " + text);
    };
    if (!service_.canSetShutter()) {
        say("nothing to close (" + why + "): this dome has no shutter control", true);
        return false;
    }
    // The watch's own hold on the link, kept from then on: a client that
    // disconnects does not end the link under the close. A dome no client
    // has connected may still stand open: the hold links it.
    const Result<bool> linked = service_.connected();
    const bool wasLinked = linked.ok() && linked.value;
    const Outcome up = service_.setConnected(true, kSafetyHolder);
    if (!up.ok()) {
        say("the shutter cannot be closed (" + why + "): the dome is not connected and connecting failed: " +
            up.message, true);
        return false;
    }
    if (!wasLinked) say("connected the dome to close the shutter");
    const Result<ShutterState> state = service_.shutterStatus();
    if (state.ok() && state.value == ShutterState::Closed) return true;
    if (state.ok() && state.value == ShutterState::Closing) {
        say("the shutter is closing already (" + why + ")", true);
        return true;
    }
    const Outcome o = service_.closeShutter();
    if (o.ok()) {
        say("closing the shutter at " + clockTime(WallClock::now()) + " (" + why + ")");
        return true;
    }
    if (o.kind == Failure::NotConfirmed) {
        say("closing the shutter at " + clockTime(WallClock::now()) + " (" + why + "); not confirmed yet: " +
            o.message);
        return true;
    }
    say("the shutter could NOT be closed (" + why + "): " + o.message, true);
    return false;
}

void SafetyWatch::actWhileUnsafe() {
    std::string why;
    bool park = false;
    std::string action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        why = unsafeWhy_;
        park = config_.parkWhenUnsafe && !parkedForSpell_;
        action = action_;
    }
    const Result<ShutterState> state = service_.shutterStatus();
    std::string next = action;
    if (state.ok() && state.value == ShutterState::Closed) {
        if (action.empty())
            next = "shutter closed";
        else if (action.rfind("closing", 0) == 0)
            next = "shutter closed by the monitor";
    } else if (state.ok() && state.value == ShutterState::Closing && action.rfind("closing", 0) == 0) {
        // On its way.
    } else if (!service_.canSetShutter()) {
        if (action.empty()) {
            log("safety monitor: nothing to close (" + why + "): this dome has no shutter control");
            next = "no shutter control: nothing to close";
        }
    } else if (closeFor("safety monitor", why)) {
        next = "closing the shutter since " + clockTime(WallClock::now());
    } else {
        next = "the shutter could NOT be closed";
    }
    if (park) {
        // A slaved dome refuses a park: following ends first, the monitor's
        // park wins.
        service_.endSlaving("the safety monitor parks the dome (" + why + ")");
        const Outcome o = service_.park();
        log(std::string("safety monitor: ") + (o.ok() ? "parking the dome" : "the dome could NOT be parked: " + o.message));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (countsUnsafe_) {
        action_ = next;
        if (park) parkedForSpell_ = true;
    }
}

void SafetyWatch::dutiesLoop() {
    auto lastState = Clock::now() - kStateEvery;
    auto watchdogRetryAt = Clock::time_point{};
    auto lastSeenRequest = lastRequest_.load();
    while (waitFor(kDutyTick)) {
        const auto now = Clock::now();
        const Clock::time_point lastRequest{Clock::duration{lastRequest_.load()}};
        if (lastRequest_.load() != lastSeenRequest) {
            lastSeenRequest = lastRequest_.load();
            std::lock_guard<std::mutex> lock(mutex_);
            lastRequestWall_ = WallClock::now() - std::chrono::duration_cast<WallClock::duration>(now - lastRequest);
        }
        // The client watchdog.
        if (config_.clientWatchdog.count() > 0 && now - lastRequest >= config_.clientWatchdog &&
            now >= watchdogRetryAt) {
            const Result<ShutterState> s = service_.shutterStatus();
            if (s.ok() && (s.value == ShutterState::Open || s.value == ShutterState::Opening)) {
                WallClock::time_point since;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    since = lastRequestWall_;
                }
                const std::string why = "no client request since " + clockTime(since) + ", for " +
                                        secondsText(config_.clientWatchdog) + " or more";
                const bool sent = closeFor("client watchdog", why);
                std::lock_guard<std::mutex> lock(mutex_);
                watchdogAction_ = (sent ? "closed the shutter at " : "could NOT close the shutter at ") +
                                  clockTime(WallClock::now()) + " (" + why + ")";
                watchdogRetryAt = now + (sent ? config_.clientWatchdog : std::chrono::milliseconds(kRetryClose));
            }
        }
        // Close on park.
        bool pending = false;
        Clock::time_point pendingSince;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending = parkPending_;
            pendingSince = parkPendingSince_;
        }
        if (pending) {
            const Result<bool> slewing = service_.slewing();
            std::string outcome;
            bool done = false;
            if (slewing.ok() && !slewing.value) {
                const Result<bool> atPark = service_.atPark();
                if (atPark.ok() && atPark.value) {
                    closeFor("close on park", "the dome reached its park position");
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
                outcome = "the end of the park could not be seen in " + secondsText(kParkWaitLimit) +
                          "; the shutter was not closed";
                done = true;
            }
            if (!outcome.empty()) log("close on park: " + outcome);
            if (done) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (parkPendingSince_ == pendingSince) parkPending_ = false;
            }
        }
        if (now - lastState >= kStateEvery) {
            writeState();
            lastState = now;
        }
    }
}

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
        line = "unsafe since " + clockTime(unsafeSince_) + (action_.empty() ? "" : ", " + action_) + " (" +
               unsafeWhy_ + ")";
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
    j["action"] = action_;
    j["watchdogSeconds"] = static_cast<double>(config_.clientWatchdog.count()) / 1000.0;
    j["watchdogAction"] = watchdogAction_;
    if (config_.clientWatchdog.count() > 0)
        line += "; client watchdog " + secondsText(config_.clientWatchdog) +
                (watchdogAction_.empty() ? "" : ": " + watchdogAction_);
    j["line"] = line;
    return j.dump(2) + "\n";
}

void SafetyWatch::writeState() {
    if (config_.stateFile.empty()) return;
    const std::string text = stateJson();
    std::lock_guard<std::mutex> lock(fileMutex_);
    std::string why;
    if (!writeAtomically(config_.stateFile, text, why) && !stateWriteFailed_) {
        log("safety: the state file cannot be written: " + why + " (domectl status cannot tell the safety state)");
        stateWriteFailed_ = true;
    } else if (why.empty()) {
        stateWriteFailed_ = false;
    }
}

std::string safetyStatusLine(const std::string& stateText, bool present, std::chrono::system_clock::time_point now) {
    if (!present) return "unknown: no server has written its state (is domectl serve running?)";
    const Json j = Json::parse(stateText, nullptr, false);
    if (!j.is_object() || !j.contains("written") || !j["written"].is_number() || !j.contains("line") ||
        !j["line"].is_string())
        return "unknown: the server's state file cannot be read (not a state the server writes)";
    const double written = j["written"].get<double>();
    const double age = epochSeconds(now) - written;
    const std::string said = j["line"].get<std::string>();
    const std::string at = clockTime(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(written))));
    if (!j.value("running", false))
        return "unknown, the server stopped at " + at + " (its last word: " + said + ")";
    if (age > kFreshSeconds)
        return "unknown, the server's last word is " + ageText(age) + " old (at " + at + " it said: " + said + ")";
    return said;
}

}  // namespace rotunda::dome
