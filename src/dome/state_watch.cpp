// state_watch.cpp - the observatory's snapshot, its changes and their records.
#include "dome/state_watch.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

namespace rotunda::dome {

namespace {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

std::string degreesText(double a) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", a);
    return text;
}

// Takes a read into `known`: its value, or its failure with since when
// there has been no value for this cause.
template <class T, class R>
void take(Known<T>& known, const Result<R>& result, const Known<T>& was, WallTime now) {
    // On success only the value is set. Callers pass a freshly made Known, so its kind, error and
    // since are still at their defaults.
    if (result.ok()) {
        known.value = result.value;
        return;
    }
    known.kind = result.kind;
    known.error = result.message;
    // The start time carries over only while the same kind of failure repeats, which lets sameAs()
    // treat a lasting failure as no change. If StateUnknown begins at 10:00:00 and the next read
    // fails the same way, since stays 10:00:00; a switch to MotionFailed, or a value in between,
    // starts it afresh at now.
    known.since = !was.ok() && was.kind == result.kind && was.since != WallTime{} ? was.since : now;
}

// Wraps a plain reason as a failed Result so that take() applies the same rule for since to
// telescope problems, which do not arrive as a Result.
template <class T>
void fail(Known<T>& known, Failure kind, std::string why, const Known<T>& was, WallTime now) {
    take(known, Result<T>(Outcome::failure(kind, std::move(why))), was, now);
}

// Keeps the fraction of a second as far as the system clock's ticks allow: 1.5 becomes 1500 ms
// after the epoch.
WallTime fromEpochSeconds(double s) {
    return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(s)));
}

// The safety watch's state, from its state text.
std::optional<SafetySeen> safetyOf(const SafetyWatch& watch) {
    // With exceptions turned off, text that does not parse gives a discarded value. That is not an
    // object, so the next line reports it as "unreadable" instead of throwing on the watch's
    // thread.
    const nlohmann::json j = nlohmann::json::parse(watch.stateJson(), nullptr, false);
    if (!j.is_object()) return SafetySeen{"unreadable", std::nullopt, "the safety watch's state cannot be read", ""};
    const std::string word = j.value("safety", "");
    // No monitor, or no word at all, gives an empty optional, which the snapshot defines as
    // nothing being watched.
    if (word == "no monitor" || word.empty()) return std::nullopt;
    SafetySeen s;
    s.state = word;
    if (j.contains("since") && j["since"].is_number()) s.since = fromEpochSeconds(j["since"].get<double>());
    s.reason = j.value("why", "");
    s.action = j.value("action", "");
    // An action belongs to a spell that was not safe, so it is dropped once the word is "safe" and
    // does not linger beside it.
    if (s.state == "safe") s.action.clear();
    return s;
}

// The newest failure of the dome itself in the log.
std::optional<TimedText> lastFailure(const EventLog& events) {
    // Only these four kinds count as the dome's own failures; a warning recorded under another
    // kind, such as Server, does not become lastError.
    const auto e =
        events.newest(EventLevel::Warning, {EventKind::Command, EventKind::Motion, EventKind::Shutter, EventKind::Link});
    if (!e) return std::nullopt;
    std::string text = e->text;
    if (!e->outcome.empty() && e->outcome != "ok") text += ": " + e->outcome;
    return TimedText{text, e->time};
}

}  // namespace

// Decides whether a look is published. Numbers are compared exactly, so an azimuth going from
// 120.00 to 120.01 is a change. Of the motion only what and target count. A field added to the
// snapshot must be added here too, or a change in it alone wakes nobody.
bool ObservatorySnapshot::sameState(const ObservatorySnapshot& o) const {
    return connected == o.connected && azimuth.sameAs(o.azimuth) && slewing.sameAs(o.slewing) &&
           atHome.sameAs(o.atHome) && atPark.sameAs(o.atPark) && shutterControl == o.shutterControl &&
           shutter.sameAs(o.shutter) && motion.what == o.motion.what && motion.target == o.motion.target &&
           lastError == o.lastError && telescopeConfigured == o.telescopeConfigured &&
           telescope.sameAs(o.telescope) && following == o.following && followTarget == o.followTarget &&
           tolerance == o.tolerance && followEnded == o.followEnded && safety == o.safety && dialog == o.dialog;
}

StateWatch::StateWatch(DomeService& service, host::DriverGate& gate, EventLog& events, const Follower* follower,
                       const SafetyWatch* safety, std::function<SlavingSetup()> slaving,
                       std::shared_ptr<const SourceMaker> sources, StateWatchConfig config)
    : service_(service),
      gate_(gate),
      events_(events),
      follower_(follower),
      safety_(safety),
      slaving_(std::move(slaving)),
      sources_(std::move(sources)),
      config_(config) {
    // A zero or negative period would make the wait in loop() return at once and the thread spin,
    // so it falls back to 50 ms.
    if (config_.period.count() <= 0) config_.period = std::chrono::milliseconds(50);
}

// stop() joins only the look thread. The telescope thread uses this object's members until it
// returns, so it must be joined before they are destroyed; this can block for as long as a read
// under way takes.
StateWatch::~StateWatch() {
    stop();
    if (telescopeThread_.joinable()) telescopeThread_.join();
}

void StateWatch::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second start() does nothing, and neither does one after stop(), because stopping_ is never
    // cleared: a stopped watch stays stopped.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { loop(); });
    telescopeThread_ = std::thread([this] { telescopeLoop(); });
}

void StateWatch::stop() {
    {
        // The flag is set under the mutex the waiters test it with, so none of them can check it,
        // miss the notification and then sleep on.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    changed_.notify_all();
    // The telescope's thread may be inside a read: it ends within that
    // read's deadlines, and is joined when the watch goes.
    if (thread_.joinable()) thread_.join();
}

ObservatorySnapshot StateWatch::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

// A return value not above seq means that the deadline passed or the watch stopped, so callers
// must compare it. The first look publishes number 1, so waiting with seq 0 returns as soon as
// there is any snapshot.
std::uint64_t StateWatch::waitForChange(std::uint64_t seq, SteadyClock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return stopping_ || current_.seq > seq; });
    return current_.seq;
}

// Builds a snapshot without publishing it. The service, gate, log and follower are asked before
// mutex_ is taken, so their locks are never waited for under it; mutex_ then covers only what is
// shared with the telescope thread and the memory of the last follow. The previous snapshot is
// needed to carry over the since times.
ObservatorySnapshot StateWatch::read(const ObservatorySnapshot& was) {
    const WallTime now = WallClock::now();
    ObservatorySnapshot s;
    s.time = now;
    const Result<bool> linked = service_.connected();
    s.connected = linked.ok() && linked.value;
    s.shutterControl = service_.canSetShutter();

    // One moment of the cache when it tells every value; else each value
    // on its own, so that what can be told still is (the azimuth after a
    // motion that did not finish) and what cannot says why (the service's
    // state() leaves out what its members would not answer, without the
    // reason).
    const Result<DomeState> all = service_.state();
    // A missing shutter value spoils the whole only when the dome has shutter control. A
    // roofless-control dome with the other four values still takes the quick path.
    const bool whole = all.ok() && all.value.azimuth && all.value.slewing && all.value.atHome && all.value.atPark &&
                       (!s.shutterControl || all.value.shutter);
    if (whole) {
        s.azimuth.value = all.value.azimuth;
        s.slewing.value = all.value.slewing;
        s.atHome.value = all.value.atHome;
        s.atPark.value = all.value.atPark;
        if (all.value.shutter) s.shutter.value = *all.value.shutter;
    } else {
        take(s.azimuth, service_.azimuth(), was.azimuth, now);
        take(s.slewing, service_.slewing(), was.slewing, now);
        take(s.atHome, service_.atHome(), was.atHome, now);
        take(s.atPark, service_.atPark(), was.atPark, now);
        if (s.shutterControl) take(s.shutter, service_.shutterStatus(), was.shutter, now);
    }
    if (!s.shutterControl) {
        // Overrides whatever was taken above. The since time stays at its default, so this fixed
        // reason compares equal on every look and never counts as a change.
        s.shutter = {};
        s.shutter.kind = Failure::NotImplemented;
        s.shutter.error = "this dome has no shutter control";
    }
    s.motion = service_.motion();
    s.lastError = lastFailure(events_);
    if (safety_) s.safety = safetyOf(*safety_);
    // A holder without longHold is an ordinary gate job and is not shown as a dialog.
    if (const auto holder = gate_.holder(); holder && holder->longHold)
        s.dialog = DialogHeld{holder->what, holder->wallSince};
    const FollowSnapshot follow = follower_ ? follower_->snapshot() : FollowSnapshot{};

    std::lock_guard<std::mutex> lock(mutex_);
    s.following = follow.following;
    // The reason for an ended follow is latched on the look that sees following turn off, and kept
    // until another follow begins. If look 1 sees following and look 2 sees it ended on an error,
    // look 2 sets the text and time; look 3 finds wasFollowing_ false and leaves both alone. An
    // end without an error leaves nothing, since the reason was reset while following.
    if (follow.following) {
        s.followTarget = follow.target;
        followEnded_.reset();
    } else if (wasFollowing_ && follow.endedOnError && !follow.endReason.empty()) {
        followEnded_ = TimedText{follow.endReason, now};
    }
    wasFollowing_ = follow.following;
    s.followEnded = followEnded_;
    s.tolerance = tolerance_;
    s.telescopeConfigured = scopeConfigured_ || follow.following;
    if (follow.following) {
        // A problem outranks the angles, so a position the follower still holds is not shown as
        // current while its reads fail.
        if (!follow.telescopeProblem.empty())
            fail(s.telescope, Failure::StateUnknown, follow.telescopeProblem, was.telescope, now);
        else if (follow.telescopeAzimuth && follow.telescopeAltitude)
            s.telescope.value = TelescopeSeen{*follow.telescopeAzimuth, *follow.telescopeAltitude};
        else
            fail(s.telescope, Failure::StateUnknown, "not read yet", was.telescope, now);
    } else {
        s.telescope = scope_;
    }
    return s;
}

// Called by look() for a change after the first look. Several records can come from one call, and
// they all carry the snapshot's time.
void StateWatch::recordChanges(const ObservatorySnapshot& was, const ObservatorySnapshot& now) {
    auto note = [&](EventLevel level, EventKind kind, std::string text) {
        EventRecord r;
        r.time = now.time;
        r.level = level;
        r.kind = kind;
        r.text = std::move(text);
        if (config_.record)
            config_.record(std::move(r));
        else
            events_.record(std::move(r));
    };
    const std::string at = now.azimuth.ok() ? " at " + degreesText(*now.azimuth.value) : std::string();

    if (was.connected != now.connected)
        note(EventLevel::Info, EventKind::Link, now.connected ? "the dome is connected" : "the dome is not connected");
    // Loss and recovery are told only while the link is up on both sides, so a dropped link gives
    // its own record and not a second one for the unknown azimuth.
    if (was.connected && now.connected) {
        if (was.azimuth.ok() && !now.azimuth.ok() && now.azimuth.kind == Failure::StateUnknown)
            note(EventLevel::Warning, EventKind::Link, now.azimuth.error);
        else if (!was.azimuth.ok() && was.azimuth.kind == Failure::StateUnknown && now.azimuth.ok())
            note(EventLevel::Info, EventKind::Link, "the dome's state is known again" + at);
    }

    // The old motion's end is recorded before the new one's start. A slew replaced by "stopping"
    // gives an "ended" line, then "stopping the dome". A new target under the same name gives no
    // record.
    if (was.motion.what != now.motion.what) {
        if (!was.motion.what.empty()) {
            // The slewing value tells how the motion ended: a MotionFailed reason there takes
            // precedence over both the "stopped" and the "ended" wording.
            const bool failed = !now.slewing.ok() && now.slewing.kind == Failure::MotionFailed;
            if (failed)
                note(EventLevel::Warning, EventKind::Motion, was.motion.what + " did not finish");
            else if (was.motion.what == "stopping")
                note(EventLevel::Info, EventKind::Motion, "the dome stopped" + at);
            else
                note(EventLevel::Info, EventKind::Motion, was.motion.what + " ended" + at);
        }
        if (!now.motion.what.empty()) {
            // The start uses the previous azimuth, because the dome may already have moved by the
            // time this look sees the motion.
            const std::string from = was.azimuth.ok() ? " from " + degreesText(*was.azimuth.value) : std::string();
            note(EventLevel::Info, EventKind::Motion,
                 (now.motion.what == "stopping" ? std::string("stopping the dome") : now.motion.what + " started") +
                     from);
        }
    }

    // Both states must be known, so losing the shutter's state or finding it again is not reported
    // as a movement.
    if (now.shutterControl && now.shutter.ok() && was.shutter.ok() && *now.shutter.value != *was.shutter.value) {
        // A dome that cannot find home is worded as a roll-off roof.
        const char* const what = service_.canFindHome() ? "the shutter" : "the roof";
        const ShutterState state = *now.shutter.value;
        note(state == ShutterState::Error ? EventLevel::Warning : EventLevel::Info, EventKind::Shutter,
             std::string(what) + " is " + shutterWord(state));
    }

    if (!was.dialog && now.dialog)
        note(EventLevel::Info, EventKind::Server,
             now.dialog->holder + " holds the driver's settings dialog: client commands and following wait until "
                                  "it is closed, and the dome's state is not read meanwhile");
    else if (was.dialog && !now.dialog)
        note(EventLevel::Info, EventKind::Server, "the driver's settings dialog is closed (" + was.dialog->holder + ")");
}

// Runs one read, compare, record and publish cycle. lookMutex_ is held throughout, so a direct
// call and the thread cannot both record the same change. mutex_ is taken only in short spells,
// because read() locks it itself and it is not recursive.
void StateWatch::look() {
    std::lock_guard<std::mutex> one(lookMutex_);
    ObservatorySnapshot was;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was = current_;
        first = !looked_;
    }
    ObservatorySnapshot now = read(was);
    // An unchanged look is thrown away whole, including its newer time and wording. The first look
    // is always published but records nothing, as differences from an empty snapshot are not news.
    if (!first && now.sameState(was)) return;
    if (!first) recordChanges(was, now);
    // The records of this change are in the log now: the snapshot carries
    // the newest failure among them.
    now.lastError = lastFailure(events_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now.seq = current_.seq + 1;
        current_ = std::move(now);
        looked_ = true;
    }
    changed_.notify_all();
}

void StateWatch::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // look() takes mutex_ itself, so holding it here would deadlock.
        lock.unlock();
        look();
        lock.lock();
        wake_.wait_for(lock, config_.period, [&] { return stopping_; });
    }
}

// The source lives in this thread alone and needs no lock. Each round asks for the settings and
// reads the telescope with mutex_ released, so a slow telescope does not hold up looks or
// snapshot().
void StateWatch::telescopeLoop() {
    std::unique_ptr<TelescopeSource> source;
    std::string sourceAddress;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const SlavingSetup setup = slaving_ ? slaving_() : SlavingSetup{};
        const bool following = follower_ && follower_->following();
        std::chrono::milliseconds interval{1000};
        std::optional<double> tolerance;
        bool read = false;
        Reading<TelescopeReport> reading;
        std::string problem;
        if (setup.settings) {
            tolerance = setup.settings->tolerance;
            // Polling is held to at least 200 ms: a setting of 50 ms becomes 200, while 5000 stays
            // 5000. Without usable settings the round repeats every second.
            interval = std::max(setup.settings->pollInterval, std::chrono::milliseconds(200));
            if (config_.readTelescope && !following && sources_) {
                const std::string address = setup.settings->telescope.text();
                // The source is kept between rounds and replaced only when the address text
                // differs; the old one is closed first.
                if (!source || address != sourceAddress) {
                    if (source) source->close();
                    source = sources_->telescope(setup.settings->telescope, setup.settings->client);
                    sourceAddress = address;
                }
                reading = source->read();
                read = true;
            }
        } else if (setup.configured) {
            problem = "following cannot start: " + setup.problem;
        }
        if (source && (following || !setup.settings || !config_.readTelescope)) {
            // The follower reads it now, or nothing is to be read.
            source->close();
            source.reset();
        }
        const WallTime now = WallClock::now();
        lock.lock();
        // The three results are stored under one lock, so read() sees them from the same round.
        scopeConfigured_ = setup.configured;
        tolerance_ = tolerance;
        // The previous result gives fail() its since time, so a telescope that stays unreachable
        // keeps the moment it was first missed. With nothing configured, next stays empty, without
        // a reason.
        const Known<TelescopeSeen> was = scope_;
        Known<TelescopeSeen> next;
        if (read && reading.ok())
            next.value = TelescopeSeen{reading.value->azimuth, reading.value->altitude};
        else if (read)
            fail(next, Failure::StateUnknown, reading.problem, was, now);
        else if (!problem.empty())
            fail(next, Failure::InvalidOperation, problem, was, now);
        else if (setup.configured)
            fail(next, Failure::StateUnknown, "read only while the dome follows it", was, now);
        scope_ = next;
        wake_.wait_for(lock, interval, [&] { return stopping_; });
    }
    // The lock is released before close(), so that snapshot() and other users of mutex_ need not
    // wait for the source to let go.
    lock.unlock();
    if (source) source->close();
}

}  // namespace rotunda::dome
