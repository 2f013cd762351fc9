// follower.cpp - the dome follows a telescope.
#include "dome/follower.h"

#include "dome/clock_text.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>

namespace rotunda::dome {

namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Two decimals below one second, one from there on: 250 ms gives "0.25" and 10 s gives "10.0".
std::string secondsText(Clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return fixed(s, s < 1.0 ? 2 : 1);
}

// The hour angle in hours from the sidereal time and the right ascension,
// folded into (-12, 12].
double hourAngle(double siderealTime, double rightAscension) {
    // fmod keeps the sign of the difference, so h lies between -24 and 24 and one fold is enough.
    // Sidereal time 1 h with right ascension 23 h gives -22, folded to 2; 23 h with 1 h gives 22,
    // folded to -2. Exactly -12 becomes 12, the end that the range includes.
    double h = std::fmod(siderealTime - rightAscension, 24.0);
    if (h <= -12.0) h += 24.0;
    if (h > 12.0) h -= 24.0;
    return h;
}

// A problem that has lasted since a moment: the follow gives up on it once
// it has lasted the give-up time.
struct Trouble {
    bool active = false;
    // The steady clock measures how long the problem has lasted, so setting the system's clock
    // cannot shorten or stretch the give-up time. The wall clock moment is kept for the messages
    // only.
    Clock::time_point since{};
    WallClock::time_point wallSince{};
    std::string why;

    // Notes the problem; true when it is new.
    bool note(const std::string& text) {
        // The text is replaced on each call but the start is not: different problems that follow
        // one another without a good poll between them count as one, timed from the first.
        why = text;
        if (active) return false;
        active = true;
        since = Clock::now();
        wallSince = WallClock::now();
        return true;
    }
    bool lasted(std::chrono::milliseconds limit) const { return active && Clock::now() - since >= limit; }
    std::string withSince() const { return why + " (since " + clockTime(wallSince) + ")"; }
};

}  // namespace

// The state of one follow, shared by the Follower and the thread that runs it. Each start() makes
// a new one, so a thread still busy with an older follow works on its own Run and cannot touch the
// new follow's state.
struct Follower::Run {
    FollowSettings settings;
    std::function<void(const std::string&)> ended;
    std::unique_ptr<TelescopeSource> telescopeSource;
    // False once the follow has ended: a goto that reaches the driver later
    // is dropped.
    std::atomic<bool> active{true};
    // Set as the loop's last act, so that start() can join the thread without waiting for a
    // telescope read.
    std::atomic<bool> threadDone{false};

    // Writes to active are made under this mutex too, together with the end reason in snap. active
    // is atomic so that the loop, following() and a goto's check can read it without the lock.
    // Where mutex_ and this one are both held, mutex_ is taken first.
    std::mutex mutex;  // guards stopRequested and snap
    std::condition_variable wake;
    bool stopRequested = false;
    FollowSnapshot snap;

    // The loop's own.
    std::optional<double> latitude;
    // Used by the loop's thread alone once it runs, hence without the mutex; start() sets the
    // latitude before it makes the thread.
    Trouble telescope;
    Trouble dome;
    // True from a goto sent until a poll finds the dome at rest or the motion failed.
    // lastGotoTarget has a meaning only while this is true.
    bool gotoUnderWay = false;
    double lastGotoTarget = 0.0;
};

Follower::Follower(FollowedDome dome, std::shared_ptr<const SourceMaker> sources,
                   std::function<void(const std::string&)> log)
    : dome_(std::move(dome)), sources_(std::move(sources)), log_(std::move(log)) {}

// Only the current follow needs ending here, since start() stops the one before it. The threads
// are moved out and joined after mutex_ is released, so a callback running on one of them can
// still ask the follower for its state.
Follower::~Follower() {
    std::vector<Thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_) {
            std::lock_guard<std::mutex> runLock(current_->mutex);
            current_->active = false;
            current_->stopRequested = true;
            current_->wake.notify_all();
        }
        threads = std::move(threads_);
    }
    for (Thread& t : threads)
        if (t.thread.joinable()) t.thread.join();
}

void Follower::log(const std::string& line) const {
    if (log_) log_(logTime() + " " + line);
}

void Follower::start(const FollowSettings& settings, std::function<void(const std::string&)> ended) {
    // Must come before the lock below: stop() takes mutex_ itself, and the mutex is not recursive.
    stop("a new follow starts");
    auto run = std::make_shared<Run>();
    run->settings = settings;
    run->ended = std::move(ended);
    run->telescopeSource = sources_->telescope(settings.telescope, settings.client);
    run->latitude = settings.latitude;
    run->snap.following = true;
    run->snap.telescope = run->telescopeSource->name();
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads of follows that have ended are joined here (they no
    // longer wait on anything).
    for (auto it = threads_.begin(); it != threads_.end();) {
        // A thread still inside a telescope read is left in the list; a later start() or the
        // destructor joins it.
        if (it->run->threadDone) {
            if (it->thread.joinable()) it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    current_ = run;
    // Logged before the thread exists, so this line comes ahead of the follow's others. mutex_ is
    // held here, so the log callback must not call back into this follower.
    log("following " + run->snap.telescope + ": started (tolerance " + fixed(settings.tolerance, 1) +
        " degrees, a read every " + secondsText(settings.pollInterval) + " s, giving up after " +
        secondsText(settings.giveUpAfter) + " s without the telescope)");
    // The thread holds its own share of the Run, which keeps it alive after current_ moves on to
    // another follow. It also uses this object, which is why the destructor has to join it.
    threads_.push_back({run, std::thread([this, run] { loop(run); })});
}

// Marks the follow as ended and wakes the loop if it sleeps between polls. On a follow that has
// already ended it changes neither the reason nor the log, so the first reason stands.
void Follower::stop(const std::string& why) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = current_;
    }
    if (!run) return;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->stopRequested = true;
        run->wake.notify_all();
        if (!run->active) return;
        run->active = false;
        run->snap.following = false;
        run->snap.endReason = why;
        run->snap.endedOnError = false;
    }
    log("following " + run->snap.telescope + ": stopped (" + why + ")");
}

bool Follower::following() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_ && current_->active;
}

// After a follow has ended, its last state and end reason stay readable here until the next
// start(). Before the first follow the result is an empty snapshot.
FollowSnapshot Follower::snapshot() const {
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run = current_;
    }
    if (!run) return {};
    std::lock_guard<std::mutex> lock(run->mutex);
    return run->snap;
}

// Ends the follow from its own thread. The ended callback runs with no lock held, so it may take
// locks of its own or ask for the follower's state.
void Follower::finish(Run& run, const std::string& why, bool error) {
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        if (!run.active) return;
    }
    // The reason is handed on before the follow reads as ended, so that
    // the first read that no longer sees it following gets the reason.
    if (error && run.ended) run.ended(why);
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        // Checked again because stop() may have come while the callback ran; its reason is then
        // already in the snapshot and is not overwritten.
        if (!run.active) return;
        run.active = false;
        run.snap.following = false;
        run.snap.endReason = why;
        run.snap.endedOnError = error;
    }
    log("following " + run.snap.telescope + ": ended at " + clockTime(WallClock::now()) + ": " + why);
}

void Follower::loop(std::shared_ptr<Run> run) {
    for (;;) {
        const auto cycleStart = Clock::now();
        if (!run->active) break;
        cycle(*run);
        std::unique_lock<std::mutex> lock(run->mutex);
        if (!run->active || run->stopRequested) break;
        // The wait counts from the start of the cycle, so the reads' time is part of the interval:
        // at 1000 ms, a cycle of 300 ms is followed by a wait of 700 ms. A cycle longer than the
        // interval is followed by the next at once. The predicate keeps a spurious wake from
        // starting a poll early.
        run->wake.wait_until(lock, cycleStart + run->settings.pollInterval, [&] { return run->stopRequested; });
        if (run->stopRequested) break;
    }
    // Closed on the thread that reads it, so no read of this loop can be under way.
    run->telescopeSource->close();
    run->threadDone = true;
}

// One poll: read the telescope, work out the target, read the dome, then send at most one goto.
// run.active is tested again after the slow calls, because stop() does not wait for this thread
// and may have ended the follow meanwhile.
void Follower::cycle(Run& run) {
    const FollowSettings& s = run.settings;
    TelescopeSource& source = *run.telescopeSource;

    // ---- the telescope, read without holding anything of the dome
    std::string problem;
    TelescopePose pose;
    bool telescopeSlewing = false;
    double rightAscension = 0.0, siderealTime = 0.0;
    const Reading<TelescopeReport> report = source.read();
    if (report.ok()) {
        pose.altitude = report.value->altitude;
        pose.azimuth = report.value->azimuth;
        pose.pierSide = report.value->pierSide;
        rightAscension = report.value->rightAscension;
        siderealTime = report.value->siderealTime;
        telescopeSlewing = report.value->slewing;
    } else {
        problem = report.problem;
    }
    // Asked of the telescope only when the settings give no latitude, and only until one read
    // succeeds; the value is then kept for the rest of the follow. A failure here counts as
    // telescope trouble like a failed pose read.
    if (problem.empty() && !run.latitude) {
        const Reading<double> latitude = source.siteLatitude();
        if (latitude.ok()) {
            run.latitude = *latitude.value;
        } else {
            problem = latitude.problem;
        }
    }
    std::optional<SlitTarget> target;
    if (problem.empty()) {
        pose.hourAngle = hourAngle(siderealTime, rightAscension);
        MountGeometry geometry = s.geometry;
        geometry.latitude = *run.latitude;
        std::string why;
        target = slitTarget(geometry, pose, &why);
        if (!target) problem = "no slit azimuth for the telescope's pose (azimuth " + fixed(pose.azimuth, 2) +
                               ", altitude " + fixed(pose.altitude, 2) + "): " + why;
    }
    // A stop during the read ends the poll here, before anything is logged or written to the
    // snapshot of the ended follow.
    if (!run.active) return;
    if (!problem.empty()) {
        if (run.telescope.note(problem))
            log("following: the telescope cannot be read: " + problem + "; giving up after " +
                secondsText(s.giveUpAfter) + " s unless it answers");
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.snap.telescopeProblem = run.telescope.withSince();
            // Only the target is withdrawn; the telescope's last good azimuth and altitude stay in
            // the snapshot.
            run.snap.target.reset();
        }
        // Checked only when a poll fails, so the end may come up to about a poll after the limit.
        // With the defaults, failures that begin at 0 s end the follow at the first failing poll
        // at or after 10 s.
        if (run.telescope.lasted(s.giveUpAfter))
            finish(run,
                   "the telescope could not be read for " + secondsText(Clock::now() - run.telescope.since) +
                       " s (since " + clockTime(run.telescope.wallSince) + "): " + problem,
                   true);
        return;
    }
    if (run.telescope.active) {
        log("following: the telescope answers again after " + secondsText(Clock::now() - run.telescope.since) +
            " s");
        // One good poll resets the clock: the give-up time must pass without any success in
        // between.
        run.telescope = Trouble{};
    }
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.snap.telescopeAzimuth = pose.azimuth;
        run.snap.telescopeAltitude = pose.altitude;
        run.snap.telescopeSlewing = telescopeSlewing;
        run.snap.telescopeProblem.clear();
        run.snap.target = target->azimuth;
    }

    // ---- the dome, from its status cache
    auto domeTrouble = [&](const std::string& why) {
        if (run.dome.note(why))
            log("following: " + why + "; giving up after " + secondsText(s.giveUpAfter) + " s unless it clears");
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.snap.domeProblem = run.dome.withSince();
        }
        if (run.dome.lasted(s.giveUpAfter))
            finish(run,
                   "the dome could not be read or turned for " + secondsText(Clock::now() - run.dome.since) +
                       " s (since " + clockTime(run.dome.wallSince) + "): " + why,
                   true);
    };
    const Result<double> azimuth = dome_.azimuth();
    const Result<bool> slewing = dome_.slewing();
    if (!azimuth.ok()) return domeTrouble("the dome's azimuth cannot be read: " + azimuth.message);
    bool domeSlewing = false;
    if (slewing.ok()) {
        domeSlewing = slewing.value;
    } else if (slewing.kind == Failure::MotionFailed) {
        // The last motion was given up: ours, if one was under way; its
        // failure counts once, and the follow aims again.
        if (run.gotoUnderWay) {
            // Cleared so that the next poll, which may read the same failure again, does not count
            // it twice. A failed motion that was not the follower's own is passed over, and the
            // dome is then taken as at rest.
            run.gotoUnderWay = false;
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                run.snap.lastMove += " (did not finish)";
            }
            domeTrouble("the goto to " + fixed(run.lastGotoTarget, 2) + " did not finish: " + slewing.message);
            // If the follow goes on, this same poll can send a new goto, now measured from where
            // the dome stands.
            if (!run.active) return;
        }
    } else {
        return domeTrouble("the dome's motion cannot be read: " + slewing.message);
    }
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.snap.dome = azimuth.value;
    }
    // A telescope on its way: the target still moves; aim once it settles.
    if (telescopeSlewing) return;

    // A dome that reads as at rest has finished the goto. A slew that the follower did not start
    // never sets this.
    run.gotoUnderWay = run.gotoUnderWay && domeSlewing;
    const double aim = target->azimuth;
    // Under way: only a target that moved on by more than the tolerance
    // since that goto. At rest: only a slit off by more than it.
    const double from = run.gotoUnderWay ? run.lastGotoTarget : azimuth.value;
    // With a tolerance of 2, a goto to 120 under way and a target now at 121.5, the 1.5 degrees
    // send nothing, however far the dome still has to turn. At rest at 118.9 with the target at
    // 121, the 2.1 degrees send a goto. Exactly 2 sends none.
    const bool send = std::fabs(azimuthDifference(aim, from)) > s.tolerance;
    if (!send) {
        // Trouble clears only when the dome rests within the tolerance; while it still turns, that
        // motion may yet fail.
        if (run.dome.active && !domeSlewing) {
            run.dome = Trouble{};
            std::lock_guard<std::mutex> lock(run.mutex);
            run.snap.domeProblem.clear();
        }
        return;
    }
    Run* const self = &run;
    const Outcome sent = dome_.slewTo(aim, [self] { return self->active.load(); });
    if (!run.active) return;
    // A goto not yet confirmed counts as sent. Treated as refused, it would leave gotoUnderWay
    // unset, and the next poll could send it again.
    if (sent.ok() || sent.kind == Failure::NotConfirmed) {
        run.gotoUnderWay = true;
        run.lastGotoTarget = aim;
        run.dome = Trouble{};
        const std::string move = clockTime(WallClock::now()) + " goto " + fixed(aim, 2);
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.snap.domeProblem.clear();
            run.snap.lastMove = move;
            ++run.snap.gotos;
        }
        log("following: goto " + fixed(aim, 2) + " (telescope azimuth " + fixed(pose.azimuth, 2) + ", altitude " +
            fixed(pose.altitude, 2) + "; dome at " + fixed(azimuth.value, 2) + ")" +
            (sent.ok() ? std::string() : "; not confirmed yet: " + sent.message));
        return;
    }
    domeTrouble("the goto to " + fixed(aim, 2) + " was refused: " + sent.message);
}

// ---------------------------------------------------------------------------

FollowerSlaving::FollowerSlaving(DomeService& service, std::shared_ptr<const SourceMaker> sources,
                                 std::function<SlavingSetup()> setup, std::function<void(const std::string&)> log)
    : setup_(std::move(setup)) {
    // The three functions hold the service by reference, so it must outlive this object.
    FollowedDome dome;
    dome.azimuth = [&service] { return service.azimuth(); };
    dome.slewing = [&service] { return service.slewing(); };
    dome.slewTo = [&service](double azimuth, std::function<bool()> stillWanted) {
        return service.followToAzimuth(azimuth, std::move(stillWanted));
    };
    follower_ = std::make_unique<Follower>(std::move(dome), std::move(sources), std::move(log));
}

FollowerSlaving::~FollowerSlaving() {
    // The follower's thread may still call back into this object: it goes
    // first.
    follower_.reset();
}

bool FollowerSlaving::available() const { return setup_().configured; }

Result<bool> FollowerSlaving::slaved() {
    // Asked first: finish() stores the reason before the follow reads as ended, so a false here
    // after an error finds the reason already in unreported_.
    if (follower_->following()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!unreported_.empty()) {
        Outcome ended = Outcome::failure(Failure::SlavingEnded, std::move(unreported_));
        // A moved-from string may hold anything; clearing it makes sure that the error is answered
        // once.
        unreported_.clear();
        return ended;
    }
    return false;
}

Outcome FollowerSlaving::setSlaved(bool on) {
    // Switching off leaves an unread error in place, so the next slaved() still reports it.
    if (!on) {
        if (follower_->following()) follower_->stop("slaved set false");
        return {};
    }
    const SlavingSetup setup = setup_();
    if (!setup.configured)
        return Outcome::failure(Failure::NotImplemented,
                                "slaving is not available: no telescope is configured to follow (set "
                                "Slaving.Telescope, e.g. domectl set Slaving.Telescope=HOST:PORT/0)");
    if (!setup.settings)
        return Outcome::failure(Failure::InvalidOperation, "slaving cannot start: " + setup.problem);
    // Already following counts as success, and the running follow keeps the settings it started
    // with. The setup is checked before this, so a configuration that has become unusable is
    // refused even while a follow runs.
    if (follower_->following()) return {};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the start, not after: the new follow's thread may write its own error
        // here as soon as it runs.
        unreported_.clear();
    }
    // Runs on the follower's thread, from finish(), which is why unreported_ needs the mutex.
    follower_->start(*setup.settings, [this](const std::string& why) {
        const std::string when = clockTime(WallClock::now());
        std::lock_guard<std::mutex> lock(mutex_);
        unreported_ = "following the telescope ended at " + when + ": " + why;
    });
    return {};
}

// Unlike slaved(), this does not use up an unread error.
bool FollowerSlaving::engaged() const { return follower_->following(); }

void FollowerSlaving::end(const std::string& why) { follower_->stop(why); }

}  // namespace rotunda::dome
