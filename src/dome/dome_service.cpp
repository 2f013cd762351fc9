// dome_service.cpp - the dome driver as a service.
#include "dome/dome_service.h"

#include "dome/clock_text.h"
#include "dome/uuid.h"

#include "plugin/driver_profile.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace rotunda::dome {

namespace {

using Gate = host::DriverGate;

// A text out-parameter for the driver's identity operations.
class TextOut final : public BasicStringInterface {
public:
    // A null text is stored as empty, because assigning a null pointer to a std::string is
    // undefined. The text is copied, so it does not depend on how long the driver keeps its
    // buffer.
    BasicStringInterface& assign(const char* text) override {
        value = text ? text : "";
        return *this;
    }
    std::string value;
};

const char* const kNotConnected = "the dome is not connected";
const char* const kDialogOpen =
    "the driver's settings dialog is open; try again when it has been closed";


// The range is half open: 359.99 passes, while 360 is refused and not folded to 0. NaN and the
// infinities fail as well.
bool validAzimuth(double azimuth) { return std::isfinite(azimuth) && azimuth >= 0.0 && azimuth < 360.0; }

Outcome outOfRange(double azimuth) {
    char text[128];
    std::snprintf(text, sizeof text, "azimuth %g is outside the range 0 <= azimuth < 360", azimuth);
    return Outcome::failure(Failure::InvalidValue, text);
}

// "2.4" for a duration in seconds.
std::string seconds(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
    return text;
}

// Why a motion is given up: "its completion test failed 3 times in a row".
std::string giveUpCause(const MotionWatch& watch, MotionWatch::Clock::time_point now) {
    // The count is asked first, so when both limits have been reached the message names the number
    // of failures and not the time.
    if (watch.tooMany()) return "its completion test failed " + std::to_string(watch.failures()) + " times in a row";
    return "its completion test has not succeeded for " + seconds(watch.failing(now)) + " s";
}

std::string degrees(double azimuth) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", azimuth);
    return text;
}

// The distance of two azimuths on the circle.
double apart(double a, double b) {
    // The short way round: for 359 and 1 the plain difference is 358, which becomes 2.
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

// Whether the dome at rest at `azimuth` stands where a motion to `target`
// ends: within one tick of it (the controller stops on a tick).
bool atTarget(double azimuth, double target, int ticksPerRev) {
    // With 720 ticks a tick is 0.5 degrees: a dome at 359.7 is 0.3 from target 0 and counts as
    // there, one at 1.0 does not. The extra 0.01 keeps a distance of exactly one tick inside in
    // spite of floating-point rounding. A tick count of zero or less falls back to the default,
    // which also avoids a division by zero.
    const double tick = 360.0 / (ticksPerRev > 0 ? ticksPerRev : profile::DefaultTicksPerRev);
    return apart(azimuth, target) <= tick + 0.01;
}

}  // namespace

const char* shutterWord(ShutterState s) {
    switch (s) {
        case ShutterState::Open: return "open";
        case ShutterState::Closed: return "closed";
        case ShutterState::Opening: return "opening";
        case ShutterState::Closing: return "closing";
        case ShutterState::Error: return "between its end positions";
    }
    return "not known";
}

int azimuthDecimals(int ticksPerRev) {
    const long long n = ticksPerRev > 0 ? ticksPerRev : profile::DefaultTicksPerRev;
    // A tenth of a tick is 36 / n degrees: enough decimals that 10^-k is
    // no more than that.
    int k = 2;
    // With n = 3600, 36 * 100 is not below n and two decimals stay; with n = 10000 one more round
    // gives three (36 * 1000 >= 10000). The scale is a long long because 36 * scale can pass the
    // range of an int before k reaches 9.
    long long scale = 100;
    while (36 * scale < n && k < 9) {
        ++k;
        scale *= 10;
    }
    return k;
}

double roundAzimuth(double azimuth, int ticksPerRev) {
    if (!std::isfinite(azimuth)) return azimuth;
    const double scale = std::pow(10.0, azimuthDecimals(ticksPerRev));
    const double rounded = std::round(azimuth * scale) / scale;
    // Rounding can reach the full circle: 359.998 with two decimals becomes 360.00, which lies
    // outside the azimuth range and is given as 0.
    return rounded >= 360.0 ? 0.0 : rounded;
}

// ---------------------------------------------------------------------------
// Construction and the gate
// ---------------------------------------------------------------------------

struct DomeService::Pending {
    // Guards done, abandoned and outcome. The waiting caller and the gate's job each hold this
    // struct through a shared_ptr, so a job that ends after its caller has replied still has a
    // place to write to.
    std::mutex mutex;
    bool done = false;
    bool abandoned = false;  // the member replied before the work ended
    // Set when the member is called, not when the driver gets the work, so the times logged from
    // it include the wait in the queue.
    Clock::time_point begun = Clock::now();
    Outcome outcome;
};

// The driver is used but not owned: the destructor leaves it alone, so it must outlive the
// service. A gate handed in through the config is shared with its other users; without one the
// service makes its own. The fallback id is made here once, so it stays the same for the life of
// this object.
DomeService::DomeService(DomeDriverInterface* driver, ServiceHooks hooks, ServiceConfig config)
    : driver_(driver), hooks_(std::move(hooks)), config_(config), fallbackUniqueId_(makeUuid()) {
    gate_ = config_.gate ? config_.gate : std::make_shared<host::DriverGate>();
    // The identity texts are fixed; they are read once, before any thread
    // of this device runs.
    if (driver_) {
        TextOut text;
        driver_->deviceInfoNameShort(text);
        name_ = text.value;
        driver_->deviceInfoDetailedDescription(text);
        description_ = text.value;
        driver_->driverInfoDetailedInfo(text);
        driverDetail_ = text.value;
        char version[32];
        std::snprintf(version, sizeof version, "%.2f", driver_->driverInfoVersion());
        driverVersion_ = version;
        // A driver the front end linked already: nothing is known of the
        // dome until the first poll has read it.
        cache_.connected = driver_->isLinked();
        // These times only give the staleness count a starting point. Whether a read has taken
        // place is told by `polled`, which the members look at before they answer.
        cache_.lastGoodPoll = Clock::now();
        cache_.lastGoodPollWall = WallClock::now();
    }
    cache_.rotationWatch = MotionWatch(config_.giveUp);
    cache_.shutterWatch = MotionWatch(config_.giveUp);
    // The failure count is compared with this limit as `failed < stalePolls`, so with a limit of 0
    // even a state without a failure would count as unknown. markFailedPoll also logs when the
    // count equals the limit, and it starts at 1.
    if (config_.stalePolls < 1) config_.stalePolls = 1;
}

// The order matters: stop() joins the poller first, so that thread cannot submit another job after
// forget() has dealt with those whose owner is this object. The jobs capture `this`.
DomeService::~DomeService() {
    stop();
    // Nothing of this device may run once it is gone.
    gate_->forget(this);
}

// With a poll period of zero or less no thread is made, and pollOnce() has to be called for polls
// and for the links that connect() and disconnect() ask for. A second start while the thread
// exists does nothing.
void DomeService::start() {
    if (config_.pollPeriod.count() <= 0 || poller_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        stopping_ = false;
    }
    stopped_ = false;
    poller_ = std::thread([this] { pollerLoop(); });
}

// stopping_ changes under jobMutex_, so the poller cannot test it, miss the signal and then sleep
// a full period. stopped_ is the flag that waitForPoller reads without that mutex, and it must be
// set before the join: otherwise a poller waiting on a long driver call would hold up the join
// until the call ends.
void DomeService::stop() {
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        stopping_ = true;
    }
    stopped_ = true;
    jobSignal_.notify_all();
    if (poller_.joinable()) poller_.join();
}

// The firmware text is read as the link comes up and cleared by linkDown(), so without it the
// driver's fixed text stands alone.
std::string DomeService::driverInfo() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (cache_.firmware.empty()) return driverDetail_;
    return driverDetail_ + ", controller firmware " + cache_.firmware;
}

// An empty id from the hook counts as none, and the id made at construction takes its place.
std::string DomeService::uniqueId() const {
    if (hooks_.uniqueId) {
        std::string id = hooks_.uniqueId();
        if (!id.empty()) return id;
    }
    return fallbackUniqueId_;
}

// Asked anew at each call, so changed settings count from the next member or poll on. The callers
// ask before they take stateMutex_, so the hook runs without that lock, and they keep the answer
// where several decisions must agree.
DomeOptions DomeService::currentOptions() const { return hooks_.options ? hooks_.options() : DomeOptions{}; }

bool DomeService::dialogIsOpen() const { return hooks_.dialogOpen && hooks_.dialogOpen(); }

bool DomeService::canFindHome() const { return !currentOptions().rollOffRoof; }
bool DomeService::canSetAzimuth() const { return !currentOptions().rollOffRoof; }
bool DomeService::canSyncAzimuth() const { return !currentOptions().rollOffRoof; }
bool DomeService::canSetShutter() const { return currentOptions().shutterControl; }
// Hangs on the hook alone: without a place to store the azimuth, setPark() answers not
// implemented.
bool DomeService::canSetPark() const { return static_cast<bool>(hooks_.setParkAzimuth); }

bool DomeService::canPark() const {
    // Parking a roll-off roof closes it: no park azimuth is needed.
    const DomeOptions o = currentOptions();
    return o.rollOffRoof || o.parkPositionSet();
}

// Some callers hold stateMutex_ here (markGoodPoll and updateRotation among them), so the log hook
// must not call a member of this service that takes that mutex: it would block on itself.
void DomeService::log(const std::string& line) const {
    if (hooks_.log) hooks_.log(logTime() + " " + line);
}

// Runs on the caller's thread before work is queued, so a plain refusal costs no wait for the
// driver. The link can still go before the job runs; the driver then answers ResultNotLinked,
// which endUncertain and pollWork handle.
Outcome DomeService::refuseUnlessReady() const {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected) return Outcome::failure(Failure::NotConnected, kNotConnected);
    }
    if (dialogIsOpen()) return Outcome::failure(Failure::InvalidOperation, kDialogOpen);
    return {};
}

// A holder gives, for instance, "the driver is busy with findhome (dapiFindHome) since 2.4 s"; the
// step is the one driverCall set last. A long hold is told as the settings dialog, with the
// wall-clock time it began.
std::string DomeService::busyText(const std::optional<Gate::Holder>& holder) const {
    if (!holder) return "the driver did not become free in time";
    if (holder->longHold)
        return "the driver's settings dialog is open (since " + clockTime(holder->wallSince) +
               "); try again when it has been closed";
    std::string text = "the driver is busy with " + holder->what;
    if (!holder->step.empty()) text += " (" + holder->step + ")";
    return text + " since " + seconds(Clock::now() - holder->since) + " s";
}

// Wraps the driver calls made inside gate jobs. The step name is what busyText and statusProblem
// show while the call blocks. The line mark is taken before the call, so that the report asked for
// on failure covers what passed on the line from there on. `failure` is left untouched on success,
// so callers may test it for empty.
int DomeService::driverCall(const char* step, const std::function<int()>& call, std::string* failure) {
    gate_->setStep(step);
    const std::uint64_t mark = hooks_.lineMark ? hooks_.lineMark() : 0;
    const int result = call();
    if (result != 0 && failure) {
        std::string text = hostResultMessage(result);
        const std::string line = hooks_.lineReport ? hooks_.lineReport(mark) : std::string();
        if (!line.empty()) text += " (" + line + ")";
        *failure = text;
    }
    return result;
}

// Some calls bring no text of their own, such as the settings hook in setPark(); the result code
// then supplies the message.
Outcome DomeService::failedCall(int hostResult, const std::string& message) const {
    return Outcome::driverFailure(hostResult, message.empty() ? hostResultMessage(hostResult) : message);
}

std::string DomeService::label(const Outcome& outcome) const {
    return hooks_.failureLabel ? hooks_.failureLabel(outcome) : std::string(failureName(outcome.kind));
}

// Queues `work` at the gate and waits for it at most requestBudget. The reply is the work's own
// outcome, a refusal when it was not sent, or NotConfirmed when time ran out while it was queued
// or running. In that last case the work goes on after this function has returned, so the
// callables passed in must own what they use: capture by value or through `this`, not by reference
// to the caller's locals.
Outcome DomeService::runMember(const std::string& member, std::function<Outcome()> work, bool urgent) {
    const auto called = Clock::now();
    const auto deadline = called + config_.requestBudget;
    auto pending = std::make_shared<Pending>();
    Gate::Job job;
    job.what = member;
    job.priority = urgent ? Gate::Priority::Urgent : Gate::Priority::Normal;
    job.owner = this;
    job.run = [this, pending, member, work = std::move(work)] {
        Outcome outcome = work();
        // work() has returned and let go of stateMutex_. From here the order is pending->mutex
        // first, then stateMutex_, the same as in the waiting branch below; the reverse order on
        // one side could deadlock the two threads.
        std::lock_guard<std::mutex> lock(pending->mutex);
        pending->done = true;
        pending->outcome = outcome;
        // rfind with position 0 is a prefix test: it matches "connected=true" and
        // "connected=false". The reply that ran out of time left connecting true, and this is
        // where it ends.
        if (pending->abandoned && member.rfind("connect", 0) == 0) {
            std::lock_guard<std::mutex> state(stateMutex_);
            cache_.connecting = false;
        }
        if (pending->abandoned) {
            // Its reply has gone: the log is where its end is told.
            const std::string after = seconds(Clock::now() - pending->begun);
            if (outcome.ok()) {
                log(member + ": done after " + after + " s, after its reply had gone");
            } else {
                log(member + ": " + label(outcome) + " after " + after +
                    " s, after its reply had gone: " + outcome.message);
                // Nobody waits for this answer any more, so a failed link change is kept for
                // connecting(), which hands it out once.
                if (member.rfind("connect", 0) == 0) {
                    std::lock_guard<std::mutex> state(stateMutex_);
                    cache_.pendingConnectFailure = outcome;
                }
            }
        }
    };
    // The status tells how far the job got: Done has an outcome, Withdrawn and Closed mean the
    // driver was not asked, Queued and StillRunning mean the deadline passed with the job still
    // alive.
    const Gate::Wait w = gate_->call(std::move(job), deadline, urgent);
    Outcome out;
    switch (w.status) {
        case Gate::Status::Done: {
            std::lock_guard<std::mutex> lock(pending->mutex);
            out = pending->outcome;
            break;
        }
        case Gate::Status::Withdrawn:
            out = Outcome::failure(Failure::InvalidOperation, member + " was not sent to the driver: " + busyText(w.holder));
            break;
        case Gate::Status::Closed:
            out = Outcome::failure(Failure::InvalidOperation,
                                   member + " was not sent to the driver: the server is stopping");
            break;
        case Gate::Status::Queued:
        case Gate::Status::StillRunning: {
            std::lock_guard<std::mutex> lock(pending->mutex);
            // The job may have ended between the gate's answer and this lock; its real outcome is
            // then used. Because `done` and `abandoned` change under one mutex, exactly one side
            // tells the end: this reply, or the job's own log line.
            if (pending->done) {
                out = pending->outcome;
                break;
            }
            pending->abandoned = true;
            const std::string budget = seconds(Clock::now() - called);
            if (w.status == Gate::Status::Queued) {
                out = Outcome::failure(Failure::NotConfirmed,
                                       member + " is queued ahead of every other call and goes to the driver as "
                                                "soon as it is free, but it has not been sent yet after " +
                                           budget + " s: " + busyText(w.holder));
            } else if (member.rfind("connect", 0) == 0) {
                // A link change that goes on: connecting tells its end.
                {
                    // From now on connecting() answers true until the job clears it. An older
                    // failure is dropped, so that it cannot be taken for the end of this attempt.
                    std::lock_guard<std::mutex> state(stateMutex_);
                    cache_.connecting = true;
                    cache_.pendingConnectFailure = {};
                }
                out = Outcome::failure(Failure::NotConfirmed,
                                       member + " has been in the driver for " + budget +
                                           " s without an answer from the controller; it goes on: connecting "
                                           "stays true until it ends, and then tells a failure once");
            } else {
                {
                    std::lock_guard<std::mutex> state(stateMutex_);
                    // The reply is about to say the outcome is unknown, so the state must say so
                    // as well: once announced, uncertainty() turns reads of that part into
                    // StateUnknown. The name is compared so that another command's doubt is not
                    // announced by mistake. A roll-off roof's park has both entries under "park".
                    for (Uncertain* u : {&cache_.rotationUnknown, &cache_.shutterUnknown}) {
                        if (u->active && u->inFlight && u->member == member) u->announced = true;
                    }
                }
                out = Outcome::failure(Failure::NotConfirmed,
                                       member + " has been in the driver for " + budget +
                                           " s without an answer from the controller; it goes on, and its "
                                           "outcome is not known yet: read the dome's state to see how it ends");
            }
            break;
        }
    }
    // Successes that came in time are not logged here; failures are, including NotConfirmed, whose
    // later end the job logs itself.
    if (!out.ok()) log(member + ": " + label(out) + ": " + out.message);
    return out;
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

DomeService::RotationRead DomeService::readRotation(Rotation kind) {
    // Only reads, and leaves cache_ alone: the callers publish the result under stateMutex_.
    // FindHome uses its own test, the other kinds use the goto test, and a park at rest gets the
    // park test on top. The driver calls can block, so no state lock may be held here.
    RotationRead r;
    if (kind == Rotation::FindHome) {
        // Its own test: it tells a failed homing (the controller's azimuth
        // error), which the goto test would take for a dome still turning.
        r.result = driverCall("dapiIsFindHomeComplete", [&] { return driver_->dapiIsFindHomeComplete(&r.atRest); },
                              &r.failure);
        r.at = Clock::now();
        return r;
    }
    // The goto test only reads: at rest or turning, whatever moved it.
    r.result = driverCall("dapiIsGotoComplete", [&] { return driver_->dapiIsGotoComplete(&r.atRest); }, &r.failure);
    r.at = Clock::now();
    // Skipped while the dome turns or the goto test failed; parkTested tells the reader whether
    // `parked` and parkResult mean anything.
    if (kind == Rotation::Park && r.result == 0 && r.atRest) {
        // A park at rest: its own test tells whether it stands at the park
        // position (and marks the driver parked when it does).
        r.parkTested = true;
        r.parkResult =
            driverCall("dapiIsParkComplete", [&] { return driver_->dapiIsParkComplete(&r.parked); }, &r.failure);
    }
    return r;
}

// Runs one or two end-position tests. For a closed shutter with openFirst false the close test
// answers yes and the open test is left out; only when the first test succeeds with no is the
// second one sent. A failed test stops the sequence with its result.
DomeService::ShutterRead DomeService::readShutter(bool openFirst) {
    ShutterRead r;
    bool closed = false;
    bool open = false;
    auto closeTest = [&] {
        return driverCall("dapiIsCloseComplete", [&] { return driver_->dapiIsCloseComplete(&closed); }, &r.failure);
    };
    auto openTest = [&] {
        return driverCall("dapiIsOpenComplete", [&] { return driver_->dapiIsOpenComplete(&open); }, &r.failure);
    };
    // The end the shutter was last seen at (or is on its way to) first: one
    // test is enough while it stays there.
    if (openFirst) {
        r.result = openTest();
        if (r.result == 0 && !open) r.result = closeTest();
    } else {
        r.result = closeTest();
        if (r.result == 0 && !closed) r.result = openTest();
    }
    r.at = Clock::now();
    // After a failed test both flags may be false and this gives Between, so callers must look at
    // `result` before they use `end`.
    r.end = closed ? ShutterEnd::Closed : open ? ShutterEnd::Open : ShutterEnd::Between;
    return r;
}

// Called with stateMutex_ held, like markUnread. A single good read ends a run of failures; `at`
// serves the age test and `wall` the message text.
void DomeService::markRead(Freshness& f, Clock::time_point at) {
    f.read = true;
    f.at = at;
    f.wall = WallClock::now();
    f.failed = 0;
    f.failure.clear();
}

// The times of the last good read stay, since partProblem quotes them and measures the age from
// them. failingSince is set at the first failure of a run, so it tells when the trouble began and
// not when it was last seen.
void DomeService::markUnread(Freshness& f, const std::string& why) {
    if (f.failed == 0) f.failingSince = WallClock::now();
    ++f.failed;
    f.failure = why;
}

// Called with stateMutex_ held. The line about recovery must be written before the counters are
// reset, since it reports how many polls failed and since when.
void DomeService::markGoodPoll(Cache& c, Clock::time_point now) {
    if (c.failedPolls > 0 || now - c.lastGoodPoll > config_.staleAfter) {
        if (c.failedPolls > 0)
            log("status polls good again after " + std::to_string(c.failedPolls) + " failed in a row since " +
                clockTime(c.failingSinceWall));
    }
    c.polled = true;
    c.lastGoodPoll = now;
    c.lastGoodPollWall = WallClock::now();
    c.failedPolls = 0;
    c.pollFailure.clear();
}

void DomeService::markFailedPoll(Cache& c, const std::string& why) {
    if (c.failedPolls == 0) c.failingSinceWall = WallClock::now();
    ++c.failedPolls;
    c.pollFailure = why;
    // Equality, not `>=`, so a long outage gives one line when the limit is reached and not one
    // per poll. With a limit of 3, the first two failures stay quiet.
    if (c.failedPolls == config_.stalePolls)
        log("status polls failing: " + std::to_string(c.failedPolls) + " in a row since " +
            clockTime(c.failingSinceWall) + ", the last with " + why);
}

// Called inside a gate job. It makes its driver calls first, without stateMutex_, so that other
// members can still answer while the controller is slow, and then publishes everything under one
// lock. No client can see the link up next to motions or failures left from an earlier link.
void DomeService::readInitialState() {
    TextOut firmware;
    driver_->deviceInfoFirmwareVersion(firmware);
    const DomeOptions options = currentOptions();
    // Whether the dome turns, the shutter's end positions and the azimuth,
    // all read before the link counts as up: a dome that turns as the link
    // comes up (after a restart, say) reads slewing true.
    const RotationRead rot = readRotation(Rotation::None);
    ShutterRead sh;
    // With nothing known of the shutter yet, the close test goes first; the open test follows if
    // it says no.
    if (options.shutterControl) sh = readShutter(false);
    double azimuth = 0.0;
    double elevation = 0.0;
    std::string failure;
    const bool haveAzimuth =
        driverCall("dapiGetAzEl", [&] { return driver_->dapiGetAzEl(&azimuth, &elevation); }, &failure) == 0;

    std::lock_guard<std::mutex> lock(stateMutex_);
    cache_.connected = true;
    cache_.rotation = Rotation::None;
    cache_.watchedKind = Rotation::None;
    cache_.shutterMotion = ShutterMotion::None;
    cache_.watchedShutter = ShutterMotion::None;
    cache_.rotationUnknown = {};
    cache_.shutterUnknown = {};
    cache_.rest = {};
    cache_.shutterPart = {};
    // Cleared before the azimuth is judged: a good read sets it again through markGoodPoll, a
    // failed one leaves it false.
    cache_.polled = false;
    clearFailures(cache_);
    cache_.failedPolls = 0;
    if (haveAzimuth) {
        cache_.azimuth = azimuth;
        markGoodPoll(cache_, Clock::now());
    } else {
        // Linked, but the first status read failed: nothing is known yet.
        cache_.lastGoodPoll = Clock::now() - config_.staleAfter - std::chrono::milliseconds(1);
        cache_.lastGoodPollWall = WallClock::now();
        // This also raises failedPolls to 1, so a further connect does not take the link for one
        // that was not read yet: it is granted at once, and the poller goes on trying.
        markFailedPoll(cache_, failure);
    }
    if (rot.result == 0) {
        markRead(cache_.rest, rot.at);
        if (!rot.atRest) {
            // Turning without a command from here: Seen makes slewing true, and updateRotation
            // settles it once the dome rests.
            cache_.rotation = Rotation::Seen;
            log("the dome is turning as the link comes up");
        }
    } else {
        markUnread(cache_.rest, "dapiIsGotoComplete: " + rot.failure);
    }
    // At home and at park as the controller shows them now: at rest within
    // one tick of the stored azimuths.
    const bool still = rot.result == 0 && rot.atRest && haveAzimuth;
    // `still` includes a good azimuth read. Without that condition a failed read would leave
    // azimuth at 0.0, and a dome whose home is near 0 would be reported at home.
    cache_.atHome = still && atTarget(azimuth, options.homeAzimuth, options.ticksPerRev);
    cache_.atPark =
        still && options.parkPositionSet() && atTarget(azimuth, options.parkAzimuth, options.ticksPerRev);
    // Stands until a test has succeeded; while shutterPart is unread, shutterStatus() answers
    // unknown and does not show this value.
    cache_.shutter = ShutterState::Error;
    if (options.shutterControl) {
        if (sh.result == 0) {
            cache_.shutter = shutterStateOf(sh.end, ShutterMotion::None);
            markRead(cache_.shutterPart, sh.at);
            cache_.shutterSeen = cache_.shutter;
            cache_.shutterReadAt = sh.at;
        } else {
            markUnread(cache_.shutterPart, sh.failure);
        }
    }
    cache_.firmware = firmware.value;
}

// On failure the cache and the holders are left as they were. On success the first read comes
// before the waiting holders are granted the link, so a client that finds itself connected can ask
// for the state at once.
Outcome DomeService::linkUp() {
    std::string failure;
    const int result = driverCall("establishLink", [&] { return driver_->establishLink(); }, &failure);
    if (result != 0) return failedCall(result, failure);
    readInitialState();
    // Whoever waits for the link has it now.
    std::lock_guard<std::mutex> lock(stateMutex_);
    holds_.grantWaiting();
    return {};
}

// The cache is cleared after terminateLink has returned, and whatever it answered. Called inside a
// gate job, with `unlinking` set by the caller so that no one is granted the link in the meantime.
void DomeService::linkDown() {
    driverCall("terminateLink", [&] { return driver_->terminateLink(); });
    std::lock_guard<std::mutex> lock(stateMutex_);
    holds_.linkEnded();
    cache_.unlinking = false;
    cache_.connected = false;
    cache_.rotation = Rotation::None;
    cache_.shutterMotion = ShutterMotion::None;
    cache_.rotationUnknown = {};
    cache_.shutterUnknown = {};
    cache_.rest = {};
    cache_.shutterPart = {};
    cache_.polled = false;
    clearFailures(cache_);
    cache_.firmware.clear();
}

Result<bool> DomeService::connected() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return cache_.connected;
}

// One link serves several clients: a client that has not connected itself reads false even while
// another one keeps the link up.
Result<bool> DomeService::connectedFor(const std::string& holder) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return cache_.connected && holds_.holds(holder);
}

// Following ends when the last holder goes or when the one who started it goes; another client's
// disconnect leaves it running. `starter` must have been read before the holder was released. Call
// it without stateMutex_, since ending the follow calls into the slaving object.
void DomeService::endFollowingOnDisconnect(const std::string& holder, const std::string& starter, bool lastHolder) {
    if (!lastHolder && starter != holder) return;
    // Following needs the link: it ends before the link does, as a stop
    // asked for, so that slaved reads false and not an error.
    endSlaving(lastHolder ? "the last client disconnected" : holder + ", which started following, disconnected");
}

// The waiting form of connecting: it replies when the link has changed or the request budget is
// used up. The link is shared, so true adds a holder and brings the link up if needed, while false
// removes one and takes the link down only when none is left.
Outcome DomeService::setConnected(bool wanted, const std::string& holder) {
    if (wanted) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Connected but never read (a driver linked before the service
            // came): connecting reads the dome's state before it answers.
            const bool unread = cache_.connected && !cache_.polled && cache_.failedPolls == 0;
            // The quick way, without the driver. It is closed while a link change is under way: a
            // holder granted during `unlinking` would believe in a link that is about to go.
            if (cache_.connected && !cache_.connecting && !cache_.unlinking && !unread) {
                holds_.grant(holder);
                return {};
            }
        }
        if (dialogIsOpen()) return Outcome::failure(Failure::InvalidOperation, kDialogOpen);
        return runMember("connected=true", [this, holder]() -> Outcome {
            bool now = false;
            bool unread = false;
            {
                // Looked at again inside the job, because another client may have brought the link
                // up while this one waited for the driver; linking twice is avoided.
                std::lock_guard<std::mutex> lock(stateMutex_);
                now = cache_.connected;
                unread = now && !cache_.polled && cache_.failedPolls == 0;
            }
            if (!now) {
                if (Outcome up = linkUp(); !up.ok()) return up;
            } else if (unread) {
                readInitialState();
            }
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Granted after the link is up and read, so a failed linkUp() leaves no holder behind.
            holds_.grant(holder);
            return {};
        });
    }

    bool last = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected && !cache_.connecting) {
            holds_.release(holder);
            return {};
        }
        // Found out before anything is released, so that a refusal because of the open dialog
        // leaves the holder with its link.
        last = holds_.onlyOne(holder);
    }
    // Only the last holder's disconnect needs the driver.
    if (last && dialogIsOpen()) return Outcome::failure(Failure::InvalidOperation, kDialogOpen);
    std::string starter;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Read before the release, because endFollowingOnDisconnect must compare the starter as it
        // was while this holder was still counted.
        starter = holds_.followStarter();
        left = holds_.release(holder);
    }
    endFollowingOnDisconnect(holder, starter, left == 0);
    if (left > 0) return {};
    Outcome down = runMember("connected=false", [this]() -> Outcome {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // Another holder connected meanwhile: the link stays.
            if (!cache_.connected || !holds_.empty()) return {};
            // Set under the same lock that found no holders. From here until linkDown() clears it,
            // a connecting client takes the slow way and queues behind this job.
            cache_.unlinking = true;
        }
        linkDown();
        return {};
    });
    // NotConfirmed is left out because that job is still running and may yet end the link; giving
    // the holder back its place would contradict it. After the other failures the link was not
    // touched by this job.
    if (!down.ok() && down.kind != Failure::NotConfirmed) {
        // Not done: the link is still up, and still the holder's.
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (cache_.connected) holds_.grant(holder);
    }
    return down;
}

// The form that replies at once: it notes the holder as waiting, leaves a job for the poller and
// returns. Success here means accepted, not linked; connecting() stays true until runLinkJob has
// ended and then tells a failure.
Outcome DomeService::connect(const std::string& holder) {
    if (dialogIsOpen()) return Outcome::failure(Failure::InvalidOperation, kDialogOpen);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Connected but never read (a driver linked before the service
        // came): connecting reads the dome's state before it answers.
        const bool unread = cache_.connected && !cache_.polled && cache_.failedPolls == 0;
        if (cache_.connected && !cache_.connecting && !cache_.unlinking && !unread) {
            holds_.grant(holder);
            return {};
        }
        // The waiting holder and the connecting flag are set under one lock and before the job is
        // posted, so the job cannot finish first and have its cleared flag set again.
        holds_.await(holder);
        cache_.connecting = true;
        cache_.pendingConnectFailure = {};
    }
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        pendingJob_ = LinkJob::Connect;
    }
    jobSignal_.notify_all();
    return {};
}

// The dialog is not looked at here but in runLinkJob, whose refusal reaches the client through
// connecting(). When other holders are left, the link stays and no job is posted. A client that is
// neither linked nor linking only loses its entry.
Outcome DomeService::disconnect(const std::string& holder) {
    std::string starter;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected && !cache_.connecting) {
            holds_.release(holder);
            return {};
        }
        starter = holds_.followStarter();
        left = holds_.release(holder);
        if (left == 0) {
            cache_.connecting = true;
            cache_.pendingConnectFailure = {};
        }
    }
    endFollowingOnDisconnect(holder, starter, left == 0);
    if (left > 0) return {};
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        // There is one slot, and a later request replaces an earlier one. That loses nothing,
        // because runLinkJob goes by the holders it finds: a connect undone before the poller
        // wakes leaves Disconnect, which finds no link and no holder and only clears connecting.
        pendingJob_ = LinkJob::Disconnect;
    }
    jobSignal_.notify_all();
    return {};
}

// A failure is handed out once, to whichever client asks first, and the next call answers false.
// The stored outcome is reset by hand because a moved-from object need not read as success.
Result<bool> DomeService::connecting() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (cache_.connecting) return true;
    if (!cache_.pendingConnectFailure.ok()) {
        Outcome failed = std::move(cache_.pendingConnectFailure);
        cache_.pendingConnectFailure = {};
        return failed;
    }
    return false;
}

// Waits in slices of 100 ms so that stop() is noticed while a driver call blocks. When it returns
// Queued or StillRunning the service is stopping and the job may still be alive, so the caller
// must not count on its result.
Gate::Wait DomeService::waitForPoller(const std::shared_ptr<Gate::Ticket>& ticket) {
    Gate::Wait w;
    for (;;) {
        w = gate_->wait(ticket, Clock::now() + std::chrono::milliseconds(100), true);
        if (w.status != Gate::Status::Queued && w.status != Gate::Status::StillRunning) return w;
        // The poller's own thread is stopping: it does not wait for the
        // driver any longer (the work, if it runs, owns what it touches).
        if (stopped_) return w;
    }
}

// Carries out what connect() or disconnect() asked for, on the gate and with the poller waiting.
// The job reports its own end when it runs; the code after it reports only a job that did not run.
// On either way `connecting` is cleared, unless the service stops first.
void DomeService::runLinkJob(LinkJob job) {
    const char* member = job == LinkJob::Connect ? "connect" : "disconnect";
    auto done = std::make_shared<Outcome>();
    Gate::Job work;
    work.what = member;
    work.owner = this;
    work.run = [this, job, done, member] {
        bool now = false;
        bool wanted = false;
        bool unread = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            now = cache_.connected;
            unread = now && !cache_.polled && cache_.failedPolls == 0;
            // The link follows its holders: a connect or a disconnect asked
            // for meanwhile decides.
            wanted = !holds_.empty();
            // Flagged under the lock that found the link up and no one wanting it, so no client is
            // granted the link between this decision and linkDown().
            if (job == LinkJob::Disconnect && now && !wanted) cache_.unlinking = true;
        }
        Outcome outcome;
        if (job == LinkJob::Connect) {
            // `wanted` has to count waiting holders too: connect() has only called await() by now,
            // and the grant comes from linkUp(). With no holder left, a Connect does nothing.
            if (!now && wanted) {
                outcome = linkUp();
            } else if (now) {
                if (unread) readInitialState();
                std::lock_guard<std::mutex> lock(stateMutex_);
                // The link came up by another way meanwhile, for example through setConnected();
                // those waiting are simply let in.
                holds_.grantWaiting();
            }
        } else if (now && !wanted) {
            linkDown();
        }
        if (!outcome.ok()) log(std::string(member) + ": " + label(outcome) + ": " + outcome.message);
        // The flag and the failure change under one lock. Otherwise a client asking in between
        // would read connecting false without a failure and take the attempt for a success.
        std::lock_guard<std::mutex> lock(stateMutex_);
        cache_.connecting = false;
        if (!outcome.ok()) {
            holds_.dropWaiting();
            cache_.pendingConnectFailure = std::move(outcome);
        }
    };
    Outcome refused;
    if (dialogIsOpen()) {
        refused = Outcome::failure(Failure::InvalidOperation, kDialogOpen);
    } else {
        auto ticket = gate_->submit(std::move(work));
        // No ticket means the gate took no job, so nothing will run and the refusal must be told
        // from here.
        if (!ticket) {
            refused = Outcome::failure(Failure::InvalidOperation,
                                       std::string(member) + " was not sent to the driver: " +
                                           busyText(gate_->holder()));
        } else {
            const Gate::Wait w = waitForPoller(ticket);
            if (w.status == Gate::Status::Withdrawn || w.status == Gate::Status::Closed) {
                refused = Outcome::failure(Failure::InvalidOperation,
                                           std::string(member) + " was not sent to the driver: " +
                                               (w.status == Gate::Status::Closed ? std::string("the server is stopping")
                                                                                 : busyText(w.holder)));
            }
        }
    }
    // Still a success when the job ran, or when the wait was cut short by a stop; in both cases
    // there is nothing to tell here.
    if (refused.ok()) return;
    log(std::string(member) + ": " + label(refused) + ": " + refused.message);
    std::lock_guard<std::mutex> lock(stateMutex_);
    cache_.connecting = false;
    if (job == LinkJob::Connect) holds_.dropWaiting();
    cache_.pendingConnectFailure = std::move(refused);
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

Outcome DomeService::statusProblem(const Cache& c, const std::optional<Gate::Holder>& holder) const {
    // Decides whether the cached status may be given out. The caller holds stateMutex_ and has
    // fetched the gate's holder before taking it.
    if (!c.connected) return Outcome::failure(Failure::NotConnected, kNotConnected);
    const auto now = Clock::now();
    const auto quiet = now - c.lastGoodPoll;
    // Two limits work side by side. With stalePolls at 3, two failed polls still answer from the
    // last good one and the third makes the state unknown. A poll stuck in a driver call counts no
    // failure at all; there the age limit takes effect.
    if (c.polled && c.failedPolls < config_.stalePolls && quiet <= config_.staleAfter) return {};
    std::string text;
    if (!c.polled && c.failedPolls == 0) {
        text = "the dome's state is not known: it has not been read since the link came up";
    } else {
        text = "the dome's state is not known: no good status poll for " + seconds(quiet) + " s (the last at " +
               clockTime(c.lastGoodPollWall) + ")";
    }
    if (c.failedPolls > 0)
        text += "; " + std::to_string(c.failedPolls) + " status polls in a row failed since " +
                clockTime(c.failingSinceWall) + ", the last with " + c.pollFailure;
    if (holder) {
        if (holder->longHold) {
            // The dialog is named however short its hold. Other work is named only from half a
            // second on, since a brief hold does not explain why the state is stale.
            text += "; the driver's settings dialog has had the driver since " + clockTime(holder->wallSince);
        } else if (now - holder->since >= std::chrono::milliseconds(500)) {
            text += "; the driver has been busy with " + holder->what +
                    (holder->step.empty() ? std::string() : " (" + holder->step + ")") + " for " +
                    seconds(now - holder->since) + " s, waiting for the controller";
        }
    }
    return Outcome::failure(Failure::StateUnknown, text);
}

// The same two limits as statusProblem, for one part. The rotation and the shutter keep their own
// freshness because their tests can fail while the azimuth still reads well; only the answers that
// need the failing part are then refused.
Outcome DomeService::partProblem(const Freshness& f, const char* what) const {
    const auto now = Clock::now();
    if (f.read && f.failed < config_.stalePolls && now - f.at <= config_.staleAfter) return {};
    std::string text = std::string(what) + " is not known: ";
    if (!f.read) {
        text += "it has not been read since the link came up";
    } else {
        text += "no good read for " + seconds(now - f.at) + " s (the last at " + clockTime(f.wall) + ")";
    }
    if (f.failed > 0)
        text += "; " + std::to_string(f.failed) + " reads in a row failed since " + clockTime(f.failingSince) +
                ", the last with " + f.failure;
    return Outcome::failure(Failure::StateUnknown, text);
}

// A command passes through three stages: with the controller and within its budget, when reads
// answer as before; announced as unanswered, when they are refused with the time waited; and ended
// without confirmation, when endUncertain's text is given until a read has settled it.
Outcome DomeService::uncertainty(const Uncertain& u) {
    if (!u.active) return {};
    // Still with the controller within its member's budget: the state is
    // what the controller last said.
    if (u.inFlight && !u.announced) return {};
    if (u.inFlight)
        return Outcome::failure(Failure::StateUnknown,
                                u.member + " has been with the controller since " + clockTime(u.since) + " (" +
                                    seconds(Clock::now() - u.sinceSteady) +
                                    " s) without its answer: whether it is carried out is not known yet");
    return Outcome::failure(Failure::StateUnknown, u.why);
}

// The doubtful command is asked about first, because it names the cause; a stale read would give
// only the symptom.
Outcome DomeService::rotationProblem(const Cache& c) const {
    if (Outcome o = uncertainty(c.rotationUnknown); !o.ok()) return o;
    return partProblem(c.rest, "whether the dome turns");
}

Outcome DomeService::shutterProblem(const Cache& c) const {
    if (Outcome o = uncertainty(c.shutterUnknown); !o.ok()) return o;
    return partProblem(c.shutterPart, "the shutter's state");
}

// The azimuth is a reading in its own right, so a doubtful command or a failing rotation test does
// not withhold it; only the status poll counts. The holder and the options are fetched before the
// lock.
Result<double> DomeService::azimuth() const {
    const auto holder = gate_->holder();
    const int ticks = currentOptions().ticksPerRev;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (Outcome problem = statusProblem(cache_, holder); !problem.ok()) return problem;
    return roundAzimuth(cache_.azimuth, ticks);
}

Result<bool> DomeService::atHome() const {
    const auto holder = gate_->holder();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (Outcome problem = statusProblem(cache_, holder); !problem.ok()) return problem;
    // Needed besides the status: a command without an answer may have moved the dome away from
    // where the cache last saw it.
    if (Outcome problem = rotationProblem(cache_); !problem.ok()) return problem;
    return cache_.atHome;
}

Result<bool> DomeService::atPark() const {
    const auto holder = gate_->holder();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (Outcome problem = statusProblem(cache_, holder); !problem.ok()) return problem;
    if (Outcome problem = rotationProblem(cache_); !problem.ok()) return problem;
    return cache_.atPark;
}

Result<bool> DomeService::slewing() const {
    const bool shutter = canSetShutter();
    const auto holder = gate_->holder();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(Failure::NotConnected, kNotConnected);
    // A motion that did not finish is never reported as ended.
    if (cache_.motionFailed) return Outcome::failure(Failure::MotionFailed, cache_.motionFailure);
    if (Outcome problem = statusProblem(cache_, holder); !problem.ok()) return problem;
    // Slewing while either turns: one part known to move is enough, at
    // rest needs both known.
    const Outcome rotation = rotationProblem(cache_);
    const Outcome shutterMoves = shutter ? shutterProblem(cache_) : Outcome{};
    // Watch is a motion already given up and only observed until it rests, so it does not count as
    // turning.
    const bool turning = cache_.rotation != Rotation::None && cache_.rotation != Rotation::Watch;
    const bool moving = cache_.shutterMotion != ShutterMotion::None;
    // One moving part that is known settles the answer: with the shutter opening and the rotation
    // unknown the result is true. False needs both known, so the refusals come after this line.
    if ((rotation.ok() && turning) || (shutterMoves.ok() && moving)) return true;
    if (!rotation.ok()) return rotation;
    if (!shutterMoves.ok()) return shutterMoves;
    return false;
}

Result<ShutterState> DomeService::shutterStatus() const {
    if (!canSetShutter())
        return Outcome::failure(Failure::NotImplemented, "this dome has no shutter control");
    const auto holder = gate_->holder();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (Outcome problem = statusProblem(cache_, holder); !problem.ok()) return problem;
    if (Outcome problem = shutterProblem(cache_); !problem.ok()) return problem;
    return cache_.shutter;
}

// Gives in one answer what the single members tell, with items left empty where a member would
// refuse. Only a missing link fails the whole; an unknown status returns a state with nothing
// filled in.
Result<DomeState> DomeService::state() const {
    const DomeOptions options = currentOptions();
    const auto holder = gate_->holder();
    DomeState state;
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(Failure::NotConnected, kNotConnected);
    // What the members answer: nothing while the state is not known, the
    // items that hang on a command whose outcome is not known neither, and
    // no slewing while the last motion stands as failed.
    if (!statusProblem(cache_, holder).ok()) return state;
    const bool rotationKnown = rotationProblem(cache_).ok();
    const bool shutterKnown = !options.shutterControl || shutterProblem(cache_).ok();
    state.azimuth = roundAzimuth(cache_.azimuth, options.ticksPerRev);
    if (rotationKnown) {
        state.atHome = cache_.atHome;
        state.atPark = cache_.atPark;
    }
    if (options.shutterControl && shutterKnown) state.shutter = cache_.shutter;
    // Stricter than slewing(), which says true as soon as one known part moves: here both parts
    // must be known before the item is filled.
    if (!cache_.motionFailed && rotationKnown && shutterKnown) state.slewing = slewingOf(cache_);
    return state;
}

// Describes the motion the cache holds, without a test of its freshness. The target is given for
// gotos and parks only, since a homing, a stop or an unexplained turn has none to show.
DomeMotion DomeService::motion() const {
    const int ticks = currentOptions().ticksPerRev;
    std::lock_guard<std::mutex> lock(stateMutex_);
    DomeMotion m;
    switch (cache_.rotation) {
        case Rotation::Goto:
            m.what = "goto " + degrees(roundAzimuth(cache_.rotationTarget, ticks));
            m.target = roundAzimuth(cache_.rotationTarget, ticks);
            break;
        case Rotation::Park:
            m.what = "park";
            m.target = roundAzimuth(cache_.rotationTarget, ticks);
            break;
        case Rotation::FindHome: m.what = "find home"; break;
        case Rotation::Stopping: m.what = "stopping"; break;
        // Turning, and no command of this service explains it.
        case Rotation::Seen: m.what = "turning (not commanded here)"; break;
        case Rotation::Watch:
        case Rotation::None: break;
    }
    return m;
}

// Tells the last shutter state that came out of a read, with its time. Unlike shutterStatus() it
// does not look at doubtful commands or at the status poll. It uses shutterSeen, which the
// commands leave alone, so a close just sent does not show until a read has followed.
ShutterObservation DomeService::shutterObservation() const {
    ShutterObservation seen;
    if (!canSetShutter()) {
        seen.state = Outcome::failure(Failure::NotImplemented, "this dome has no shutter control");
        return seen;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    seen.readAt = cache_.shutterReadAt;
    if (!cache_.connected) {
        seen.state = Outcome::failure(Failure::NotConnected, kNotConnected);
    } else if (Outcome problem = partProblem(cache_.shutterPart, "the shutter's state"); !problem.ok()) {
        seen.state = problem;
    } else {
        seen.state = cache_.shutterSeen;
    }
    return seen;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

std::string DomeService::rotationName(Rotation kind, double target) const {
    switch (kind) {
        case Rotation::Goto: return "the slew to " + degrees(target);
        case Rotation::Park: return "the park";
        case Rotation::FindHome: return "the homing";
        case Rotation::Stopping: return "the stop";
        case Rotation::Seen: return "the turn";
        case Rotation::Watch:
        case Rotation::None: break;
    }
    return "the motion";
}

// Called with stateMutex_ held and before the command goes out, so that a request which runs out
// of time while the driver blocks finds an entry to announce.
void DomeService::beginUncertain(Uncertain& u, const std::string& member, Rotation kind, double target,
                                 ShutterMotion motion) {
    u = {};
    u.active = true;
    u.inFlight = true;
    u.member = member;
    u.since = WallClock::now();
    u.sinceSteady = Clock::now();
    u.kind = kind;
    u.target = target;
    u.motion = motion;
}

// Called with stateMutex_ held, once the driver call has returned. Success and ResultNotLinked
// clear the entry; after another failure it stays active with its message until updateRotation or
// updateShutter has read what happened.
void DomeService::endUncertain(Uncertain& u, int result, const std::string& why) {
    // Done, or refused by the driver before anything was sent.
    if (result == 0 || result == profile::ResultNotLinked) {
        u = {};
        return;
    }
    // The request may have reached the controller, its answer not: the
    // next reads tell what it does.
    u.inFlight = false;
    u.ended = Clock::now();
    u.why = u.member + " at " + clockTime(u.since) + " was not confirmed by the controller (" + why +
            "): whether it was carried out is not known until the next status read";
}

namespace {

// The message of a command whose call failed: what failed, and what it
// leaves unknown.
std::string notConfirmed(int result, const std::string& failure) {
    // Nothing was sent without a link, so the message must not raise a doubt about the controller.
    if (result == profile::ResultNotLinked) return failure;
    return failure + "; whether the controller carried it out is not known until the next status read";
}

}  // namespace

Outcome DomeService::startRotation(const std::string& member, Rotation kind, double target,
                                    std::function<int()> start, std::function<bool()> stillWanted) {
    // The plain refusals come on the caller's thread. The rest runs as one gate job: mark the
    // command as doubtful, call the driver, then either leave the doubt for the next poll or
    // record the motion as running. Success means the controller took the command; the poller
    // follows it to its end.
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    bool closesRoof = false;
    if (kind == Rotation::Park) {
        // Parking a roll-off roof closes the roof.
        DomeOptions options = currentOptions();
        // Such a park moves the shutter part as well, so both parts are marked, confirmed and
        // watched together below.
        closesRoof = options.rollOffRoof && options.shutterControl;
    }
    const char* step = kind == Rotation::Goto ? "dapiGotoAzEl" : kind == Rotation::Park ? "dapiPark" : "dapiFindHome";
    return runMember(member, [this, member, kind, target, closesRoof, step, start = std::move(start),
                              stillWanted = std::move(stillWanted)]() -> Outcome {
        // Asked here and not when the goto was requested: the follow may have ended while this job
        // waited, and a goto sent after an abort would set the dome moving again.
        if (stillWanted && !stillWanted())
            return Outcome::failure(Failure::InvalidOperation, "not sent: following the telescope has ended");
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            beginUncertain(cache_.rotationUnknown, member, kind, target, ShutterMotion::None);
            if (closesRoof) beginUncertain(cache_.shutterUnknown, member, Rotation::None, 0.0, ShutterMotion::Closing);
        }
        std::string failure;
        const int result = driverCall(step, start, &failure);
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (failure.empty()) failure = hostResultMessage(result);
        endUncertain(cache_.rotationUnknown, result, failure);
        if (closesRoof) endUncertain(cache_.shutterUnknown, result, failure);
        // The cached motion is left as it was: after a failed call it is not known which motion
        // runs, and the entry kept by endUncertain makes the next poll find out.
        if (result != 0) return failedCall(result, notConfirmed(result, failure));
        cache_.rotation = kind;
        // A motion given up earlier is no longer observed; the new one takes its place, with fresh
        // failure counts from begin().
        cache_.watchedKind = Rotation::None;
        cache_.rotationTarget = target;
        cache_.rotationWatch.begin();
        // The controller's answer tells that the dome turns.
        markRead(cache_.rest, Clock::now());
        // The controller has taken a motion: where the dome stood is no
        // longer where it is; the end of the motion tells again.
        cache_.atHome = false;
        cache_.atPark = false;
        // A new motion command: what failed before is no longer the news.
        clearFailures(cache_);
        // The roof's closing is recorded like a closeshutter, so slewing stays true until the poll
        // finds the roof closed or the motion is given up.
        if (closesRoof) {
            cache_.shutterMotion = ShutterMotion::Closing;
            cache_.watchedShutter = ShutterMotion::None;
            cache_.shutter = ShutterState::Closing;
            cache_.shutterWatch.begin();
            markRead(cache_.shutterPart, Clock::now());
        }
        return {};
    });
}

Outcome DomeService::startShutter(const std::string& member, ShutterMotion motion,
                                   int (DomeDriverInterface::*start)(), bool urgent) {
    // Works as startRotation does, for the shutter: doubt first, then the call, then the motion.
    // `urgent` is handed on to the gate, and with it a command still queued at its deadline is not
    // withdrawn.
    if (!canSetShutter()) return Outcome::failure(Failure::NotImplemented, "this dome has no shutter control");
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    const char* step = motion == ShutterMotion::Opening ? "dapiOpen" : "dapiClose";
    return runMember(
        member,
        [this, member, motion, start, step]() -> Outcome {
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                beginUncertain(cache_.shutterUnknown, member, Rotation::None, 0.0, motion);
            }
            std::string failure;
            const int result = driverCall(step, [&] { return (driver_->*start)(); }, &failure);
            std::lock_guard<std::mutex> lock(stateMutex_);
            if (failure.empty()) failure = hostResultMessage(result);
            endUncertain(cache_.shutterUnknown, result, failure);
            if (result != 0) return failedCall(result, notConfirmed(result, failure));
            cache_.shutterMotion = motion;
            cache_.watchedShutter = ShutterMotion::None;
            // Set at once, so that a client reading right after the reply sees the motion and not
            // the old end position. shutterSeen keeps what was really read.
            cache_.shutter = motion == ShutterMotion::Opening ? ShutterState::Opening : ShutterState::Closing;
            cache_.shutterWatch.begin();
            // The controller's answer tells that the shutter moves.
            markRead(cache_.shutterPart, Clock::now());
            clearFailures(cache_);
            return {};
        },
        urgent);
}

// slaving_ is loaded once into a local, here as in the other members, so that the test and the use
// see the same pointer. Without a slaving object nothing can be slaved and nothing is refused.
Outcome DomeService::refuseWhileSlaved(const char* member) const {
    Slaving* const slaving = slaving_.load();
    if (!slaving || !slaving->engaged()) return {};
    return Outcome::failure(Failure::InvalidWhileSlaved,
                            std::string(member) + " is refused while the dome follows the telescope: set slaved "
                                                  "false (or abortslew) first");
}

bool DomeService::canSlave() const {
    Slaving* const slaving = slaving_.load();
    return slaving && slaving->available();
}

Result<bool> DomeService::slaved() {
    Slaving* const slaving = slaving_.load();
    if (!slaving) return false;
    return slaving->slaved();
}

// Switching off without a slaving object succeeds, since it asks for the state there already is.
// Switching on needs the link and a closed dialog; an object that is not available gives its own
// refusal.
Outcome DomeService::setSlaved(bool on, const std::string& holder) {
    Slaving* const slaving = slaving_.load();
    if (!slaving) {
        if (!on) return {};
        return Outcome::failure(Failure::NotImplemented,
                                "slaving is not implemented by this server: it has no telescope to follow");
    }
    if (on) {
        if (!slaving->available()) return slaving->setSlaved(true);
        Outcome ready = refuseUnlessReady();
        if (!ready.ok()) return ready;
    }
    // Taken before the call, because afterwards engaged() tells the new state. When a second
    // client repeats true the two agree, and the first stays the starter.
    const bool wasEngaged = slaving->engaged();
    Outcome outcome = slaving->setSlaved(on);
    // Who started the follow (not who repeats it): its disconnect ends it.
    if (outcome.ok() && on != wasEngaged) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        holds_.followStartedBy(on ? holder : std::string());
    }
    return outcome;
}

void DomeService::endSlaving(const std::string& why) {
    if (Slaving* const slaving = slaving_.load(); slaving && slaving->engaged()) slaving->end(why);
}

// The follower's own goto. It leaves out the refusal that slewToAzimuth() gives while slaved,
// which would otherwise block the follower itself, and brings stillWanted so that a queued goto is
// dropped once the follow has ended.
Outcome DomeService::followToAzimuth(double azimuth, std::function<bool()> stillWanted) {
    if (!canSetAzimuth())
        return Outcome::failure(Failure::NotImplemented, "a roll-off roof does not turn to an azimuth");
    if (!validAzimuth(azimuth)) return outOfRange(azimuth);
    return startRotation(
        "slewtoazimuth (following)", Rotation::Goto, azimuth,
        [this, azimuth] { return driver_->dapiGotoAzEl(azimuth, 0.0); }, std::move(stillWanted));
}

// Refusals come in a fixed order: following, roll-off roof, range, and then the link and the
// dialog inside startRotation. Success means the slew has begun; slewing() tells when it is over.
Outcome DomeService::slewToAzimuth(double azimuth) {
    if (Outcome slaved = refuseWhileSlaved("slewtoazimuth"); !slaved.ok()) return slaved;
    if (!canSetAzimuth())
        return Outcome::failure(Failure::NotImplemented, "a roll-off roof does not turn to an azimuth");
    if (!validAzimuth(azimuth)) return outOfRange(azimuth);
    return startRotation("slewtoazimuth", Rotation::Goto, azimuth,
                         [this, azimuth] { return driver_->dapiGotoAzEl(azimuth, 0.0); });
}

Outcome DomeService::findHome() {
    if (Outcome slaved = refuseWhileSlaved("findhome"); !slaved.ok()) return slaved;
    if (!canFindHome()) return Outcome::failure(Failure::NotImplemented, "a roll-off roof has no home position");
    // A homing has no azimuth of its own to reach, so its target of 0.0 is not looked at; the end
    // comes from the driver's homing test.
    return startRotation("findhome", Rotation::FindHome, 0.0, [this] { return driver_->dapiFindHome(); });
}

Outcome DomeService::park() {
    // Without a park position the dome cannot park at all (canpark is
    // false): that is told before anything else.
    const DomeOptions options = currentOptions();
    if (!options.rollOffRoof && !options.parkPositionSet())
        return Outcome::failure(Failure::NotImplemented,
                                "no park position is set: store one with setpark, or in the setup page's "
                                "park position");
    if (Outcome slaved = refuseWhileSlaved("park"); !slaved.ok()) return slaved;
    Outcome started = startRotation("park", Rotation::Park, options.parkAzimuth, [this] { return driver_->dapiPark(); });
    // Told only after the controller has taken the park; a refused or unconfirmed one does not
    // reach the hook.
    if (started.ok() && hooks_.parkStarted) hooks_.parkStarted();
    return started;
}

// No motion is recorded: only the parked mark is cleared, and only after the driver has agreed.
Outcome DomeService::unpark() {
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return runMember("unpark", [this]() -> Outcome {
        std::string failure;
        const int result = driverCall("dapiUnpark", [&] { return driver_->dapiUnpark(); }, &failure);
        if (result != 0) return failedCall(result, failure);
        std::lock_guard<std::mutex> lock(stateMutex_);
        cache_.atPark = false;
        return {};
    });
}

Outcome DomeService::openShutter() {
    // The guard is asked before anything else, so its reason is the one the client reads. It is
    // optional.
    if (hooks_.openGuard) {
        if (Outcome refused = hooks_.openGuard(); !refused.ok()) return refused;
    }
    return startShutter("openshutter", ShutterMotion::Opening, &DomeDriverInterface::dapiOpen, false);
}

// The open guard is not asked here, so whatever forbids opening does not hold up closing.
Outcome DomeService::closeShutter() {
    // Closing is the safe direction: urgent, like the stop.
    return startShutter("closeshutter", ShutterMotion::Closing, &DomeDriverInterface::dapiClose, true);
}

Outcome DomeService::syncToAzimuth(double azimuth) {
    if (!canSyncAzimuth())
        return Outcome::failure(Failure::NotImplemented, "a roll-off roof has no azimuth to synchronise");
    if (!validAzimuth(azimuth)) return outOfRange(azimuth);
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return runMember("synctoazimuth", [this, azimuth]() -> Outcome {
        std::string failure;
        const int result = driverCall("dapiSync", [&] { return driver_->dapiSync(azimuth, 0.0); }, &failure);
        if (result != 0) return failedCall(result, failure);
        // Read the azimuth back at once, so that a client reading it right
        // after the sync sees the new value.
        double now = azimuth;
        double elevation = 0.0;
        std::string readFailure;
        const bool read =
            driverCall("dapiGetAzEl", [&] { return driver_->dapiGetAzEl(&now, &elevation); }, &readFailure) == 0;
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The sync itself has succeeded by now, so a failed read-back does not change the reply;
        // it counts as a failed poll and the next poll brings the azimuth.
        if (read) {
            cache_.azimuth = now;
            markGoodPoll(cache_, Clock::now());
        } else {
            markFailedPoll(cache_, readFailure);
        }
        return {};
    });
}

Outcome DomeService::abortSlew() {
    // The stop ends following first, so that no goto of the follower runs
    // after it.
    if (Slaving* const slaving = slaving_.load(); slaving && slaving->engaged()) slaving->end("abortslew");
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return runMember(
        "abortslew",
        [this]() -> Outcome {
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                // The stop concerns both parts, so both are in doubt while it runs. Neither entry
                // names a motion: there is nothing to be followed as the command's result.
                beginUncertain(cache_.rotationUnknown, "abortslew", Rotation::None, 0.0, ShutterMotion::None);
                beginUncertain(cache_.shutterUnknown, "abortslew", Rotation::None, 0.0, ShutterMotion::None);
            }
            // A status poll after the stop, whatever the abort answered: the
            // reply and the state that follows come from it.
            const auto looked = Clock::now();
            const StopSeen look = stopAndLook();
            const int result = look.abort;
            const int rest = look.test;
            const bool atRest = look.atRest;
            const int read = look.read;
            const double azimuth = look.azimuth;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                // The look tells the rotation, the next read the shutter.
                cache_.rotationUnknown = {};
                cache_.shutterUnknown = {};
                const bool shutterMoved = cache_.shutterMotion != ShutterMotion::None;
                // A refused abort leaves the motion in the cache as it was, and the poller goes on
                // following it. An accepted one ends it: None when the look found the dome at
                // rest, otherwise Stopping until a poll does.
                if (result == 0) {
                    cache_.rotation = rest == 0 && atRest ? Rotation::None : Rotation::Stopping;
                    cache_.watchedKind = Rotation::None;
                    cache_.rotationWatch.begin();
                    clearFailures(cache_);
                    if (shutterMoved) {
                        // A shutter stopped on its way is in neither end
                        // position (as far as can be told) until the next
                        // poll has looked.
                        cache_.shutterMotion = ShutterMotion::None;
                        cache_.shutter = ShutterState::Error;
                    }
                }
                // Judged apart from the abort's own answer: a look that worked is news even when
                // the stop was refused.
                if (rest == 0) {
                    markRead(cache_.rest, looked);
                    if (!atRest) {
                        cache_.atHome = false;
                        cache_.atPark = false;
                    }
                } else {
                    markUnread(cache_.rest, "dapiIsGotoComplete: " + look.testFailure);
                }
                if (read == 0) {
                    cache_.azimuth = azimuth;
                    markGoodPoll(cache_, Clock::now());
                } else {
                    markFailedPoll(cache_, look.readFailure);
                }
            }
            // The cache has been updated by now in every case; what follows only chooses the
            // reply. Success needs all three calls to have worked. It does not promise that the
            // dome stands still already: a dome running out is in Stopping.
            if (result != 0) return failedCall(result, look.abortFailure + "; the dome may still be moving");
            if (rest != 0 || read != 0)
                return Outcome::failure(Failure::NotConfirmed,
                                        "abort sent, but the controller did not confirm it: the dome may still be "
                                        "moving (" +
                                            (rest != 0 ? look.testFailure : look.readFailure) + ")");
            return {};
        },
        true);
}

// Reads the azimuth anew in the same job that stores it, so the park position is where the dome
// stands now and not where the last poll saw it. A failed read stores nothing.
Outcome DomeService::setPark() {
    if (!hooks_.setParkAzimuth)
        return Outcome::failure(Failure::NotImplemented, "this dome cannot store a park position");
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return runMember("setpark", [this]() -> Outcome {
        double azimuth = 0.0;
        double elevation = 0.0;
        std::string failure;
        int result = driverCall("dapiGetAzEl", [&] { return driver_->dapiGetAzEl(&azimuth, &elevation); }, &failure);
        if (result != 0) return failedCall(result, failure);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            cache_.azimuth = azimuth;
            markGoodPoll(cache_, Clock::now());
        }
        // Named here because the hook is no driverCall: without it busyText would still show the
        // azimuth read as the step.
        gate_->setStep("the settings dialog");
        result = hooks_.setParkAzimuth(azimuth);
        if (result != 0) return failedCall(result, "");
        return {};
    });
}

// ---------------------------------------------------------------------------
// Poller
// ---------------------------------------------------------------------------

ShutterState DomeService::shutterStateOf(ShutterEnd end, ShutterMotion motion) {
    // An end position outranks the motion. Just after an open command the shutter still tests as
    // closed and reads Closed, while the motion kept in the cache makes slewing true; once between
    // the ends it reads Opening.
    switch (end) {
        case ShutterEnd::Closed: return ShutterState::Closed;
        case ShutterEnd::Open: return ShutterState::Open;
        case ShutterEnd::Between: break;
    }
    // Between its end positions: on its way while a motion the controller
    // took runs, else stopped there (or moved by hand), which the tests
    // cannot tell apart.
    if (motion == ShutterMotion::Opening) return ShutterState::Opening;
    if (motion == ShutterMotion::Closing) return ShutterState::Closing;
    return ShutterState::Error;
}

// One status poll as a gate job, in three steps: copy the cache, ask the driver without the lock,
// then merge the readings under the lock. The copy lets the merge tell a motion that was there
// when the reads began from one that changed since.
void DomeService::pollWork() {
    Cache snap;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected || cache_.connecting) return;
        snap = cache_;
    }
    pollCycles_.fetch_add(1);
    const DomeOptions options = currentOptions();
    // When this cycle's reads began.
    const auto began = Clock::now();

    // Every cycle reads what the driver's reading tests can tell: whether
    // the dome turns, the shutter's end positions, the azimuth. The served
    // state follows the controller whatever moved it. The rotation is read
    // by the running motion's own test where it has one that only reads
    // (find home), a park's at rest, and otherwise by the goto test; a park
    // whose outcome is not known is read like a running one.
    Rotation testKind = snap.rotation == Rotation::FindHome || snap.rotation == Rotation::Park ? snap.rotation
                                                                                              : Rotation::None;
    // A park without an answer may have arrived already; only its own test can tell whether the
    // dome is parked.
    if (snap.rotationUnknown.active && snap.rotationUnknown.kind == Rotation::Park) testKind = Rotation::Park;
    const RotationRead rot = readRotation(testKind);

    ShutterRead sh;
    if (options.shutterControl) {
        // The open test goes first when the shutter is opening, may be opening after an
        // unconfirmed command, or was last seen open; this saves the second call in the steady
        // state.
        const bool openFirst =
            snap.shutterMotion == ShutterMotion::Opening ||
            (snap.shutterMotion == ShutterMotion::None &&
             (snap.shutterUnknown.motion == ShutterMotion::Opening || snap.shutter == ShutterState::Open));
        sh = readShutter(openFirst);
    }

    double azimuth = 0.0;
    double elevation = 0.0;
    std::string azimuthFailure;
    const int azimuthResult =
        driverCall("dapiGetAzEl", [&] { return driver_->dapiGetAzEl(&azimuth, &elevation); }, &azimuthFailure);

    bool giveUpRotation = false;
    bool giveUpShutter = false;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const auto now = Clock::now();
        // Checked before any reading is stored: one answer that the link is gone makes the whole
        // cycle void, even if the reads before it succeeded.
        if (rot.result == profile::ResultNotLinked || rot.parkResult == profile::ResultNotLinked ||
            sh.result == profile::ResultNotLinked || azimuthResult == profile::ResultNotLinked) {
            // The driver itself says the link is gone.
            cache_.connected = false;
            cache_.rotation = Rotation::None;
            cache_.shutterMotion = ShutterMotion::None;
            cache_.rotationUnknown = {};
            cache_.shutterUnknown = {};
            cache_.rest = {};
            cache_.shutterPart = {};
            cache_.polled = false;
            clearFailures(cache_);
            log("the driver reports the link gone (driver error " + std::to_string(profile::ResultNotLinked) +
                "): the dome is not connected any more");
            return;
        }
        // The status read: for a roll-off roof the driver answers the
        // azimuth itself, so the roof's own state must have been read too.
        const bool roof = options.rollOffRoof && options.shutterControl;
        // A failing rotation test does not make the poll bad. It counts against its own freshness
        // below, so the azimuth stays readable while atHome and slewing are refused.
        const bool statusGood = azimuthResult == 0 && (!roof || sh.result == 0);
        if (statusGood) {
            markGoodPoll(cache_, now);
        } else {
            markFailedPoll(cache_, azimuthResult != 0 ? "dapiGetAzEl: " + azimuthFailure
                                                      : "the roof's end-position tests: " + sh.failure);
        }
        if (azimuthResult == 0) cache_.azimuth = azimuth;
        if (rot.result == 0) {
            markRead(cache_.rest, rot.at);
        } else {
            markUnread(cache_.rest, (testKind == Rotation::FindHome ? "dapiIsFindHomeComplete: "
                                                                    : "dapiIsGotoComplete: ") +
                                        rot.failure);
        }
        if (options.shutterControl) {
            if (sh.result == 0) {
                markRead(cache_.shutterPart, sh.at);
            } else {
                markUnread(cache_.shutterPart, "the shutter's end-position tests: " + sh.failure);
            }
        }
        // Both updates share `why`: when both motions are given up in one cycle, updateShutter
        // appends its reason after the rotation's.
        updateRotation(snap, rot, azimuthResult == 0, azimuth, options, began, now, giveUpRotation, why);
        if (options.shutterControl) updateShutter(snap, sh, began, now, giveUpShutter, why);
    }
    // Done after the lock is released: giveUp() talks to the driver and takes stateMutex_ itself,
    // which is not recursive.
    if (giveUpRotation || giveUpShutter) giveUp(giveUpRotation, giveUpShutter, why);
}

// Merges one rotation reading into the cache, with stateMutex_ held. It first settles a doubtful
// command, then counts failed tests of a running motion, then handles a turning dome and last a
// resting one. It makes no driver calls: a motion to be given up is only reported through
// giveUpRotation and `why`.
void DomeService::updateRotation(const Cache& snap, const RotationRead& rot, bool azimuthGood, double azimuth,
                                 const DomeOptions& options, Clock::time_point began, Clock::time_point now,
                                 bool& giveUpRotation, std::string& why) {
    const int ticks = options.ticksPerRev;
    const bool known = rot.result == 0;
    // False without a good azimuth, so a failed read cannot confirm a position.
    auto near = [&](double target) { return azimuthGood && atTarget(azimuth, target, ticks); };
    const bool nearHome = near(options.homeAzimuth);
    const bool nearPark = options.parkPositionSet() && near(options.parkAzimuth);

    // A command whose outcome was not known: this cycle's reads tell what
    // the controller made of it.
    if (snap.rotationUnknown.active && known && azimuthGood) {
        const Uncertain u = snap.rotationUnknown;
        const std::string head = u.member + " (not confirmed at " + clockTime(u.since) + ")";
        if (!rot.atRest) {
            // Turning: carried out (or the dome turns for another reason;
            // either way it turns). Followed as the motion it started.
            cache_.rotationUnknown = {};
            // The command is taken over as if it had been confirmed, and its age does not count
            // against it: the watch starts now.
            cache_.rotation = u.kind;
            cache_.watchedKind = Rotation::None;
            cache_.rotationTarget = u.target;
            cache_.rotationWatch.begin();
            cache_.atHome = false;
            cache_.atPark = false;
            clearFailures(cache_);
            log(head + ": the controller carried it out, the dome is turning at " + degrees(azimuth));
            return;
        }
        bool decided = true;
        bool done = false;
        switch (u.kind) {
            case Rotation::Park:
                // Its own test at rest tells whether the dome is parked.
                decided = rot.parkTested && rot.parkResult == 0;
                done = decided && rot.parked;
                if (decided) cache_.atPark = done;
                break;
            case Rotation::FindHome:
                done = nearHome;
                // Coming to rest near the park azimuth is not parking, so the mark is kept if it
                // was there and not newly set.
                cache_.atPark = snap.atPark && nearPark;
                break;
            default:
                done = near(u.target);
                cache_.atPark = snap.atPark && nearPark;
                break;
        }
        if (decided) {
            cache_.rotationUnknown = {};
            cache_.atHome = nearHome;
            log(head + (done ? ": the controller carried it out, the dome stands at " + degrees(azimuth)
                             : ": it was not carried out, the dome is at rest at " + degrees(azimuth)));
        }
    }

    // The rotation has changed since the copy was made, through the block above or another member.
    // These reads belong to the earlier motion and must not end the new one.
    if (cache_.rotation != snap.rotation) return;
    const bool running =
        snap.rotation == Rotation::Goto || snap.rotation == Rotation::Park || snap.rotation == Rotation::FindHome;
    const bool parkTestFailed = rot.parkTested && rot.parkResult != 0;
    // For a park the second test matters as much as the first: at rest, but with the park test
    // failing, its end cannot be told.
    if (!known || (snap.rotation == Rotation::Park && parkTestFailed)) {
        if (!running) return;
        MotionWatch& watch = cache_.rotationWatch;
        // Counts this failure and tells whether a limit has been reached; `began` is the start of
        // the cycle's reads, `now` the merge. Until then the motion goes on as running.
        if (watch.failed(began, now)) {
            giveUpRotation = true;
            std::string cause = giveUpCause(watch, now);
            // The homing test failing while the azimuth still reads well points to the homing and
            // not to the connection, so the message says so.
            if (snap.rotation == Rotation::FindHome && azimuthGood)
                cause = "the controller reports a failed homing (" + cause + " while the status polls succeeded)";
            why = rotationName(snap.rotation, snap.rotationTarget) + " did not finish: " + cause + ", the last with " +
                  rot.failure;
        }
        return;
    }
    // One good answer starts the count of failures afresh, so only failures in a row lead to
    // giving up.
    if (running) cache_.rotationWatch.passed();
    if (!rot.atRest) {
        // Turning: neither at home nor parked, whatever was said before.
        cache_.atHome = false;
        cache_.atPark = false;
        // Other kinds keep their name while the dome turns; only a turn out of rest is new and
        // logged, once, because Seen is no longer None in the next cycle.
        if (snap.rotation == Rotation::None) {
            cache_.rotation = Rotation::Seen;
            log("the dome is turning at " + degrees(azimuth) + ", and no command of this server started it");
        }
        return;
    }
    // At rest. Published together with the end of a motion, so that no
    // client sees slewing false before atpark or athome.
    switch (snap.rotation) {
        // Rest as such ends a goto. It does not count as parked even on the park azimuth, since
        // that takes a park command.
        case Rotation::Goto:
            cache_.rotation = Rotation::None;
            cache_.atHome = nearHome;
            cache_.atPark = false;
            break;
        case Rotation::Park:
            cache_.rotation = Rotation::None;
            cache_.atHome = nearHome;
            cache_.atPark = rot.parked;
            if (!rot.parked) {
                // At rest, but not at the park position: stopped on its way
                // (by a hand paddle, say), or sent elsewhere.
                cache_.rotationGaveUp = true;
                cache_.motionFailed = true;
                cache_.motionFailure = "the park ended away from the park position: the dome is at rest at " +
                                       degrees(azimuth) + ", the park position is " + degrees(options.parkAzimuth);
                log(cache_.motionFailure);
            }
            break;
        case Rotation::FindHome:
            cache_.rotation = Rotation::None;
            // The homing test itself has confirmed the end, so the azimuth is not compared.
            cache_.atHome = true;
            cache_.atPark = false;
            break;
        case Rotation::Stopping:
            cache_.rotation = Rotation::None;
            cache_.atHome = nearHome;
            // A stop can keep the parked mark but not give it: the dome must have been parked and
            // still stand there.
            cache_.atPark = cache_.atPark && nearPark;
            break;
        case Rotation::Seen:
            // A turn no command of this server started: at home and at
            // park as connecting would find them.
            cache_.rotation = Rotation::None;
            cache_.atHome = nearHome;
            cache_.atPark = nearPark;
            log("the dome came to rest at " + degrees(azimuth));
            break;
        case Rotation::Watch: {
            cache_.rotation = Rotation::None;
            const Rotation was = cache_.watchedKind;
            cache_.watchedKind = Rotation::None;
            cache_.atHome = nearHome;
            if (!cache_.rotationGaveUp) break;
            // A goto or park given up earlier may still have arrived. A homing has no target to
            // compare with, so its failure stands.
            const bool reached = (was == Rotation::Goto || was == Rotation::Park) && azimuthGood &&
                                 atTarget(azimuth, cache_.rotationTarget, ticks);
            if (reached) {
                // It did reach its end after all.
                cache_.rotationGaveUp = false;
                // The failure goes only if the shutter has none of its own; the message is shared,
                // but each part has its flag.
                cache_.motionFailed = cache_.shutterGaveUp;
                if (was == Rotation::Park) cache_.atPark = true;
                log(rotationName(was, cache_.rotationTarget) + " reached its end after all, at " + degrees(azimuth));
            } else if (azimuthGood) {
                // Added once: rotation is None from now on, so later polls do not come here again.
                cache_.motionFailure += "; since then the dome has been seen at rest at " + degrees(azimuth);
            }
            break;
        }
        case Rotation::None:
            if (!azimuthGood) break;
            // Asks the copy, because markGoodPoll has already set polled in the cache earlier in
            // this same cycle.
            if (!snap.polled) {
                // The first read since the link came up: as connecting
                // finds them.
                cache_.atHome = nearHome;
                cache_.atPark = nearPark;
                break;
            }
            // Still at rest: moved away meanwhile (too briefly to be seen
            // turning), it is no longer at home or parked.
            cache_.atHome = cache_.atHome && nearHome;
            // While the dome rests, the marks can be lost here but not gained.
            cache_.atPark = cache_.atPark && nearPark;
            break;
    }
}

// The shutter's counterpart of updateRotation, under the same lock. A failed read touches nothing
// but the watch of a motion that was already running when the reads began; a good one settles a
// doubtful command and then the motion and its state.
void DomeService::updateShutter(const Cache& snap, const ShutterRead& sh, Clock::time_point began,
                                Clock::time_point now, bool& giveUpShutter, std::string& why) {
    if (sh.result != 0) {
        if (snap.shutterMotion == ShutterMotion::None || cache_.shutterMotion != snap.shutterMotion) return;
        MotionWatch& watch = cache_.shutterWatch;
        if (watch.failed(began, now)) {
            giveUpShutter = true;
            const std::string name =
                snap.shutterMotion == ShutterMotion::Opening ? "the shutter's opening" : "the shutter's closing";
            const std::string cause = giveUpCause(watch, now);
            // Joined with "; " when the rotation has been given up in the same cycle.
            why += (why.empty() ? "" : "; ") + name + " did not finish: " + cause + ", the last with " + sh.failure;
        }
        return;
    }
    // A command whose outcome was not known: this read tells.
    if (snap.shutterUnknown.active) {
        const Uncertain u = snap.shutterUnknown;
        cache_.shutterUnknown = {};
        // An entry without a motion comes from an abort; there is nothing to confirm, and the read
        // itself tells the state.
        if (u.motion != ShutterMotion::None) {
            const std::string head = u.member + " (not confirmed at " + clockTime(u.since) + ")";
            const ShutterEnd target = u.motion == ShutterMotion::Opening ? ShutterEnd::Open : ShutterEnd::Closed;
            if (sh.end == ShutterEnd::Between) {
                // On its way: followed as the motion it started.
                cache_.shutterMotion = u.motion;
                cache_.watchedShutter = ShutterMotion::None;
                cache_.shutterWatch.begin();
                clearFailures(cache_);
                log(head + ": the controller carried it out, the shutter is on its way");
            } else {
                // At an end position the command is judged by where the shutter stands: after an
                // unconfirmed open, Open means it was carried out and Closed that it was not.
                log(head + (sh.end == target ? ": the controller carried it out, the shutter is "
                                             : ": it was not carried out, the shutter is ") +
                    shutterWord(shutterStateOf(sh.end, ShutterMotion::None)));
            }
        }
    }
    // Read from the cache and not from the copy, because the block above may just have taken over
    // an unconfirmed motion.
    const ShutterMotion motion = cache_.shutterMotion;
    if (motion != ShutterMotion::None) {
        if (motion == snap.shutterMotion) cache_.shutterWatch.passed();
        const ShutterEnd target = motion == ShutterMotion::Opening ? ShutterEnd::Open : ShutterEnd::Closed;
        cache_.shutter = shutterStateOf(sh.end, motion);
        // Only the end it is heading for finishes the motion. A shutter still testing as closed
        // after an open command keeps its motion, and slewing stays true.
        if (sh.end == target) cache_.shutterMotion = ShutterMotion::None;
    } else {
        cache_.shutter = shutterStateOf(sh.end, ShutterMotion::None);
        // A given-up motion is observed until the shutter stands at either end; between them
        // nothing is decided. Only the intended end takes the failure back.
        if (cache_.watchedShutter != ShutterMotion::None && sh.end != ShutterEnd::Between) {
            const ShutterEnd target =
                cache_.watchedShutter == ShutterMotion::Opening ? ShutterEnd::Open : ShutterEnd::Closed;
            cache_.watchedShutter = ShutterMotion::None;
            if (cache_.shutterGaveUp && sh.end == target) {
                cache_.shutterGaveUp = false;
                // What is left of the failure is the rotation's, if it gave up as well.
                cache_.motionFailed = cache_.rotationGaveUp;
                log(std::string("the shutter reached its end after all: ") + shutterWord(cache_.shutter));
            }
        }
    }
    // Set after successful reads only, so shutterObservation() reports what was tested and when.
    cache_.shutterSeen = cache_.shutter;
    cache_.shutterReadAt = sh.at;
}

StopSeen DomeService::stopAndLook() {
    // One look, on the gate's thread: the poller watches on what the stop
    // left moving.
    StopPlan plan;
    // Asks for the azimuth read whatever the abort answered: both callers report where the dome is
    // even after a refused stop.
    plan.readAlways = true;
    // A watch of its own, so the failure counts of the motions being followed are not touched. The
    // driver calls go through driverCall and so get step names and line reports like all the
    // others.
    return MotionWatch(config_.giveUp)
        .stopAndLook(*driver_, plan, [this](const char* step, const std::function<int()>& call, std::string* failure) {
            return driverCall(step, call, failure);
        });
}

// Runs at the end of the poll's job, without stateMutex_. It sends the stop, looks once at what it
// did, and then records each part given up as failed or, if the dome turns out to stand at its
// target, as done. A reason from the caller opens the message.
void DomeService::giveUp(bool rotation, bool shutter, const std::string& why) {
    Rotation kind = Rotation::None;
    double target = 0.0;
    ShutterMotion shutterMotion = ShutterMotion::None;
    {
        // Noted before the stop, because the kind and the target are needed afterwards to judge
        // whether the dome had arrived.
        std::lock_guard<std::mutex> lock(stateMutex_);
        kind = cache_.rotation;
        target = cache_.rotationTarget;
        shutterMotion = cache_.shutterMotion;
    }
    const StopSeen look = stopAndLook();
    const int abort = look.abort;
    const int rest = look.test;
    const bool atRest = look.atRest;
    const int read = look.read;
    const double azimuth = look.azimuth;

    std::string text = why;
    // The weakest link decides the wording: a refused abort first, then a look that failed, and
    // only with both good is the dome's position stated.
    if (abort != 0) {
        text += "; the abort was refused (" + look.abortFailure + "): the dome may still be moving";
    } else if (rest != 0 || read != 0) {
        text += "; abort sent, the controller did not confirm it: the dome may still be moving";
    } else {
        text += atRest ? "; abort sent, the dome stopped at " + degrees(azimuth)
                       : "; abort sent, the dome is still moving at " + degrees(azimuth);
    }
    const DomeOptions options = currentOptions();
    std::lock_guard<std::mutex> lock(stateMutex_);
    const auto now = Clock::now();
    if (read == 0) {
        cache_.azimuth = azimuth;
        markGoodPoll(cache_, now);
    }
    // The look after the stop read whether the dome turns.
    if (rest == 0) {
        markRead(cache_.rest, now);
        if (!atRest) {
            cache_.atHome = false;
            cache_.atPark = false;
        }
    }
    if (rotation) {
        cache_.rotationWatch.begin();
        // Each of the calls must have succeeded before arrival is believed; a homing is left out
        // because it has no target azimuth.
        const bool reached = (kind == Rotation::Goto || kind == Rotation::Park) && abort == 0 && rest == 0 &&
                             read == 0 && atRest && atTarget(azimuth, target, options.ticksPerRev);
        if (reached) {
            // Its tests failed, but the dome stands where it was sent.
            cache_.rotation = Rotation::None;
            if (kind == Rotation::Park) cache_.atPark = true;
            text += " (where it was sent: the motion counts as done)";
        } else {
            // Watched until it is seen at rest, should that be unknown yet.
            cache_.rotation = rest == 0 && atRest ? Rotation::None : Rotation::Watch;
            cache_.watchedKind = kind;
            cache_.rotationGaveUp = true;
        }
    }
    if (shutter) {
        cache_.shutterWatch.begin();
        cache_.shutterMotion = ShutterMotion::None;
        cache_.shutter = ShutterState::Error;
        // Lets updateShutter notice if the shutter reaches this motion's end after all.
        cache_.watchedShutter = shutterMotion;
        cache_.shutterGaveUp = true;
    }
    // Worked out from both flags: the rotation may have arrived after all while the shutter's
    // failure stands, or the other way round.
    cache_.motionFailed = cache_.rotationGaveUp || cache_.shutterGaveUp;
    if (cache_.motionFailed) cache_.motionFailure = text;
    log("the poller gave up: " + text);
}

// Submits one poll at background priority and waits for it, so polls do not pile up behind a slow
// driver. It is skipped while the dialog is open.
void DomeService::pollCycle() {
    if (dialogIsOpen()) return;
    Gate::Job job;
    job.what = "the status poll";
    job.priority = Gate::Priority::Background;
    job.owner = this;
    job.run = [this] { pollWork(); };
    auto ticket = gate_->submit(std::move(job));
    if (!ticket) return;  // a settings dialog has the driver, or the gate is closed
    waitForPoller(ticket);
}

// One step of the poller without its thread: a pending link change is carried out in place of the
// poll, otherwise one poll is made. The swap empties the slot under the lock.
void DomeService::pollOnce() {
    LinkJob job = LinkJob::None;
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        std::swap(job, pendingJob_);
    }
    if (job != LinkJob::None) {
        runLinkJob(job);
        return;
    }
    pollCycle();
}

// jobMutex_ is held except while working, since link jobs and polls can take long and connect()
// needs that mutex. The first poll comes at once, without waiting a period.
void DomeService::pollerLoop() {
    std::unique_lock<std::mutex> lock(jobMutex_);
    while (!stopping_) {
        if (pendingJob_ != LinkJob::None) {
            LinkJob job = pendingJob_;
            pendingJob_ = LinkJob::None;
            lock.unlock();
            runLinkJob(job);
            lock.lock();
            // Back to the top without a wait, so a stop or another link request that came in
            // meanwhile is seen first.
            continue;
        }
        lock.unlock();
        pollCycle();
        lock.lock();
        // The predicate is tested before sleeping, so a request posted while the poll ran unlocked
        // is taken up at once and not a period later.
        jobSignal_.wait_for(lock, config_.pollPeriod,
                            [this] { return stopping_ || pendingJob_ != LinkJob::None; });
    }
}

}  // namespace rotunda::dome
