// dome_service.h - one dome driver as a service to its front ends (the
// Alpaca server, domectl's follow, the pages), knowing no transport.
//
// DomeService wraps a DomeDriverInterface (not owned):
//
//  * Every driver call runs on the thread of one DriverGate (shared with
//    the host's other users of the driver, such as its settings dialog),
//    one at a time. A command queues its driver work there and waits for
//    it at most the request budget, measured from the moment it is called:
//    work that could not begin in time is withdrawn and the outcome says
//    what the driver is busy with and since when; work still running at
//    the budget goes on, and the outcome says that it is not known yet
//    (NotConfirmed). The stop (abortSlew) and closeShutter are urgent: they
//    go ahead of every other waiting call, ask a settings dialog that holds
//    the driver to be left with Cancel, and stay queued past the budget
//    rather than being dropped.
//  * A poller (a background thread with a fixed period, or pollOnce() in
//    tests) follows the running motions with the driver's completion tests
//    and reads the azimuth, and keeps azimuth, slewing, at home, at park
//    and the shutter state in a cache behind a short-held lock. Status
//    reads answer from that cache and never wait for the driver.
//  * The cache is only as good as its last poll: when the polls fail
//    `stalePolls` times in a row, or none has been good for `staleAfter`,
//    the status reads answer StateUnknown saying why and since when, not
//    the last value. A motion is given up by the rule of its MotionWatch
//    (dome/motion_watch.h): the poller stops the dome, and slewing answers
//    MotionFailed naming the motion and what the stop found (a shutter
//    shows Error) until the next motion command, or until a good poll shows
//    that it did reach its end after all.
//  * Failures are Outcomes (dome/outcome.h): a failed driver call is
//    DriverResult with its result code, the service's own findings have
//    kinds of their own. Every failed driver call of a request is logged in
//    one line, headed by the front end's name for the failure.
//
// Lock order: the cache lock is held only briefly and never while waiting
// for the gate; the gate calls no service code under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dome/link_holds.h"
#include "dome/motion_watch.h"
#include "dome/outcome.h"
#include "dome/stored_options.h"
#include "host/driver_gate.h"
#include "plugin/host_interfaces.h"

namespace rotunda::dome {

// The shutter's states. Error: between its end positions and not moving,
// or in a state that cannot be told.
enum class ShutterState : int { Open = 0, Closed = 1, Opening = 2, Closing = 3, Error = 4 };
// The state in words for log lines: "open", "closed", "opening",
// "closing", "between its end positions".
const char* shutterWord(ShutterState s);

// The decimals an azimuth is given with for a count of ticks per
// revolution: two, or as many as a tenth of one tick needs.
int azimuthDecimals(int ticksPerRev);
// The azimuth at those decimals, 0 where the rounding reaches 360.
double roundAzimuth(double azimuth, int ticksPerRev);

// What the poller follows now: the rotation and where it ends, for a front
// end that shows it ("goto 120.00", "park", "find home", "stopping"; ""
// at rest). A shutter's motion is its state (Opening, Closing).
struct DomeMotion {
    std::string what;
    std::optional<double> target;  // goto and park: where the dome should end
};

// What the front end that owns the driver supplies.
struct ServiceHooks {
    // Stores this azimuth as the park azimuth through the driver's settings
    // dialog, as a user would; returns a host result code. Called on the
    // gate's thread (it holds the driver). Empty: the dome cannot set its
    // park position.
    std::function<int(double)> setParkAzimuth;
    // The stored options (dome/stored_options.h). Called from request
    // threads and the poller; must not block on the driver. Empty: the
    // driver's defaults.
    std::function<DomeOptions()> options;
    // The dome's stable unique identifier (the front end keeps it). Empty: one
    // made for this run.
    std::function<std::string()> uniqueId;
    // True while the host lets no member near the driver (a settings
    // dialog runs outside the gate): members that need the driver then
    // refuse at once, the urgent ones included. Empty: never.
    std::function<bool()> dialogOpen;
    // One line for the operator: a failed driver call of a member, a motion
    // given up, the status lost and found again. Empty: not logged.
    std::function<void(const std::string&)> log;
    // How a failure is named at the head of its log line, in the terms of
    // the front end's protocol. Empty: by its kind (failureName).
    std::function<std::string(const Outcome&)> failureLabel;
    // What the serial line can tell of a failed driver call: lineMark()
    // before the call, lineReport(mark) after it gives the port and the
    // system's error of that call ("" when there is nothing to add). Both
    // are called on the gate's thread. Empty: nothing is added.
    std::function<std::uint64_t()> lineMark;
    std::function<std::string(std::uint64_t)> lineReport;
    // Asked before openshutter: ok to open, or why not (the safety monitor
    // says unsafe). Empty: opening is always allowed.
    std::function<Outcome()> openGuard;
    // Told when a park has begun (the shutter may then be closed once the
    // dome is parked). Empty: nothing is told.
    std::function<void()> parkStarted;
};

// Following a telescope, as the front end provides it (see
// dome/follower.h). The service only asks it; every goto it sends goes
// through the service's gate like any client's.
class Slaving {
public:
    virtual ~Slaving() = default;
    // A telescope is configured (canslave).
    virtual bool available() const = 0;
    // The state for slaved: true while following; a follow that ended on an
    // error answers SlavingEnded naming the cause once, then false. Must
    // not block (answered on the server's IO thread).
    virtual Result<bool> slaved() = 0;
    // Starts (true) or stops (false) following.
    virtual Outcome setSlaved(bool on) = 0;
    // True while following: slewtoazimuth, park and findhome are refused.
    virtual bool engaged() const = 0;
    // Ends following at once, without waiting for the follower (abortslew).
    virtual void end(const std::string& why) = 0;
};

struct ServiceConfig {
    // Period of the background poller. Zero: no background thread; the
    // owner calls pollOnce() itself (the tests do so to step the poller).
    std::chrono::milliseconds pollPeriod{250};
    // How long a member may wait for the driver, from the moment it is
    // called: below the five seconds after which common clients give up.
    std::chrono::milliseconds requestBudget{3000};
    // When a motion whose completion tests fail is given up.
    GiveUpRule giveUp;
    // The status reads answer StateUnknown after this many failed status
    // polls in a row, or after this long without a good one.
    int stalePolls = 3;
    std::chrono::milliseconds staleAfter{2000};
    // The gate the driver is called through. Null: the service makes one
    // of its own.
    std::shared_ptr<host::DriverGate> gate;
};

// The dome's state as one read, from one moment of the cache: each item as
// its own member answers it at that moment, or nothing where that member
// fails (it tells why).
struct DomeState {
    std::optional<bool> atHome;
    std::optional<bool> atPark;
    std::optional<double> azimuth;  // rounded as azimuth() rounds it
    // Told only for a dome with shutter control.
    std::optional<ShutterState> shutter;
    std::optional<bool> slewing;
};

// The shutter as last read from the controller, and when: what the safety
// watch acts on, never what a command expects.
struct ShutterObservation {
    // Open or Closed as the end-position tests gave it; Opening or Closing
    // while a motion the controller confirmed is between its ends; Error
    // between its ends otherwise. A failure says why it is not known.
    Result<ShutterState> state;
    // The steady-clock time of that read (of the last good one when the
    // state is a failure); the clock's epoch when there was none.
    std::chrono::steady_clock::time_point readAt{};
};

class DomeService {
public:
    DomeService(DomeDriverInterface* driver, ServiceHooks hooks, ServiceConfig config = {});
    // Stops the poller and waits until no driver work of this service runs.
    ~DomeService();
    DomeService(const DomeService&) = delete;
    DomeService& operator=(const DomeService&) = delete;

    // Starts the background poller (nothing when the period is zero).
    void start();
    // Stops it; it no longer waits for driver work it queued.
    void stop();
    // One poller cycle: runs a pending asynchronous connect or disconnect,
    // or else, while connected and no settings dialog holds the driver, the
    // completion tests of the running motions and one status read. Waits
    // for the cycle's driver work.
    void pollOnce();

    // ---- identity (read from the driver once, at construction)
    std::string name() const { return name_; }
    std::string description() const { return description_; }
    std::string driverInfo() const;
    std::string driverVersion() const { return driverVersion_; }
    std::string uniqueId() const;

    // ---- connection
    // The link is shared by its holders (dome/link_holds.h): `holder` names
    // who connects or disconnects (a client, the safety watch). A connect
    // holds the link for its holder once it is up; a disconnect lets go of
    // that hold only, and the link ends when the last holder lets go. When
    // the holder that started following the telescope disconnects, or the
    // last one does, following ends first (without an error for slaved).
    //
    // Whether the link is up, whoever holds it.
    Result<bool> connected() const;
    // Whether the link is up for `holder`: it is up, and `holder` connected
    // and has not disconnected since.
    Result<bool> connectedFor(const std::string& holder) const;
    // Synchronous: returns when the link is up or has failed, or when the
    // budget ran out (NotConfirmed: connecting then tells how it ends).
    Outcome setConnected(bool wanted, const std::string& holder = kUnnamedHolder);
    // Asynchronous: the poller establishes or ends the link; connecting()
    // is true until it has. A failed asynchronous connect is reported once,
    // by the next connecting() read.
    Outcome connect(const std::string& holder = kUnnamedHolder);
    Outcome disconnect(const std::string& holder = kUnnamedHolder);
    Result<bool> connecting();

    // ---- capabilities (follow the stored options)
    bool canFindHome() const;
    // False while no park position is set.
    bool canPark() const;
    bool canSetAzimuth() const;
    bool canSetPark() const;
    bool canSetShutter() const;
    bool canSyncAzimuth() const;

    // ---- status, from the cache
    Result<double> azimuth() const;
    Result<bool> atHome() const;
    Result<bool> atPark() const;
    Result<bool> slewing() const;
    Result<ShutterState> shutterStatus() const;
    // Everything above at once, what can be read of it: it fails as a
    // whole only when the dome is not connected.
    Result<DomeState> state() const;
    // The rotation the poller follows, from the same cache.
    DomeMotion motion() const;
    // The shutter as last read, with the time of that read.
    ShutterObservation shutterObservation() const;

    // ---- commands; each returns as soon as its driver call has
    Outcome slewToAzimuth(double azimuth);
    Outcome syncToAzimuth(double azimuth);
    // Stops every motion; returns once a status poll after the stop has
    // been made, so that azimuth and slewing then come from it.
    Outcome abortSlew();
    Outcome openShutter();
    Outcome closeShutter();
    Outcome findHome();
    Outcome park();
    // Tells the driver that the dome has left its park position (it moves
    // nothing): atpark reads false from then on.
    Outcome unpark();
    Outcome setPark();

    // ---- slaving (see Slaving): set before start(), cleared before the
    // slaving goes away. Null: the dome cannot slave.
    void setSlaving(Slaving* slaving) { slaving_.store(slaving); }
    bool canSlave() const;
    Result<bool> slaved();
    // `holder` is who starts (or stops) following: its disconnect ends it.
    Outcome setSlaved(bool on, const std::string& holder = kUnnamedHolder);
    // Ends following, if it runs, with `why` for its log (the safety
    // monitor's park, which a slaved dome would refuse).
    void endSlaving(const std::string& why);
    // The follower's goto: slewtoazimuth that is allowed while slaved, and
    // dropped (not sent) when `stillWanted` says no once its turn at the
    // driver has come, so that no goto of an ended follow runs after an
    // abort.
    Outcome followToAzimuth(double azimuth, std::function<bool()> stillWanted);

    // How many poller cycles have reached the driver so far.
    std::uint64_t pollCycles() const { return pollCycles_.load(); }
    const std::shared_ptr<host::DriverGate>& gate() const { return gate_; }

private:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    // Stopping: an abort went out and the dome has not been seen at rest.
    // Watch: a given-up rotation is watched until the dome is seen at rest.
    // Seen: the dome was seen turning, and no command of this service
    // explains it (a hand paddle, another program, a motion that was under
    // way when the link came up).
    enum class Rotation { None, Goto, Park, FindHome, Stopping, Watch, Seen };
    enum class ShutterMotion { None, Opening, Closing };
    enum class LinkJob { None, Connect, Disconnect };
    // What the shutter's end-position tests tell.
    enum class ShutterEnd { Closed, Open, Between };

    // One part of the state as the reads of the poll cycles found it.
    struct Freshness {
        bool read = false;  // read since the link came up
        Clock::time_point at{};
        WallClock::time_point wall{};
        int failed = 0;  // failed reads in a row
        std::string failure;
        WallClock::time_point failingSince{};
    };

    // A command whose outcome is not known: once its member has answered
    // so while it is still with the controller (inFlight, announced), and
    // after its call failed in a way that may have left it carried out,
    // until a poll cycle that began after its end has read what the
    // controller does.
    struct Uncertain {
        bool active = false;
        bool inFlight = false;
        // Its member has answered that its outcome is not known yet (the
        // budget ran out while it was with the controller): from then on
        // the members that depend on it say so too.
        bool announced = false;
        std::string member;
        WallClock::time_point since{};
        Clock::time_point sinceSteady{};
        Clock::time_point ended{};
        std::string why;  // the failure of its call
        Rotation kind = Rotation::None;
        double target = 0.0;
        ShutterMotion motion = ShutterMotion::None;  // None: whatever the next read says
    };

    // Everything status reads answer from, guarded by stateMutex_.
    struct Cache {
        bool connected = false;
        bool connecting = false;
        double azimuth = 0.0;
        bool atHome = false;
        bool atPark = false;
        ShutterState shutter = ShutterState::Error;
        Rotation rotation = Rotation::None;
        // What a given-up rotation was, while it is watched.
        Rotation watchedKind = Rotation::None;
        double rotationTarget = 0.0;  // goto and park: where the dome should end
        ShutterMotion shutterMotion = ShutterMotion::None;
        ShutterMotion watchedShutter = ShutterMotion::None;  // a given-up one, until an end is seen
        // The completion tests of the rotation and of the shutter's motion.
        MotionWatch rotationWatch;
        MotionWatch shutterWatch;
        // The last motions that did not finish; slewing reports them.
        bool motionFailed = false;  // rotationGaveUp || shutterGaveUp
        bool rotationGaveUp = false;
        bool shutterGaveUp = false;
        std::string motionFailure;
        // The status polls (the azimuth read of each cycle): the last good
        // one, and the failures since. `polled`: one has been good since
        // the link came up.
        bool polled = false;
        Clock::time_point lastGoodPoll{};
        WallClock::time_point lastGoodPollWall{};
        int failedPolls = 0;
        std::string pollFailure;
        WallClock::time_point failingSinceWall{};
        // Whether the dome turns (the rotation's test), and the shutter's
        // end positions, as read.
        Freshness rest;
        Freshness shutterPart;
        // The shutter's last read: the state it gave, and when it was made.
        ShutterState shutterSeen = ShutterState::Error;
        Clock::time_point shutterReadAt{};
        // Commands whose outcome is not known yet.
        Uncertain rotationUnknown;
        Uncertain shutterUnknown;
        std::string firmware;
        Outcome pendingConnectFailure;
        // The link is being ended (its last holder let go): a connect then
        // waits for the driver rather than taking the link that is going.
        bool unlinking = false;
    };

    // What the rotation's test of a cycle found.
    struct RotationRead {
        Clock::time_point at{};  // when the reply came
        int result = 0;
        bool atRest = false;
        // For a park at rest: the park test's result and whether it found
        // the dome at the park position.
        bool parkTested = false;
        int parkResult = 0;
        bool parked = false;
        std::string failure;
    };
    // What the shutter's tests of a cycle found.
    struct ShutterRead {
        Clock::time_point at{};  // when the last reply came
        int result = 0;
        ShutterEnd end = ShutterEnd::Between;
        std::string failure;
    };

    // The result of a piece of driver work, shared by the member that
    // waits for it and the gate's thread that does it.
    struct Pending;

    DomeOptions currentOptions() const;
    bool dialogIsOpen() const;
    // The common checks of a member that needs the driver: connection, a
    // dialog that keeps every member out.
    Outcome refuseUnlessReady() const;
    // Runs `work` on the gate's thread within the request budget (see the
    // class comment); `member` names it in replies and the log.
    Outcome runMember(const std::string& member, std::function<Outcome()> work, bool urgent = false);
    // A driver call on the gate's thread, with the step told to the gate;
    // on failure `failure` gets its message, with what the line says.
    int driverCall(const char* step, const std::function<int()>& call, std::string* failure = nullptr);
    Outcome failedCall(int hostResult, const std::string& message) const;
    // The front end's name for a failure, at the head of its log line.
    std::string label(const Outcome& outcome) const;
    void log(const std::string& line) const;
    std::string busyText(const std::optional<host::DriverGate::Holder>& holder) const;
    // Why the status members cannot answer now, or ok.
    Outcome statusProblem(const Cache& c, const std::optional<host::DriverGate::Holder>& holder) const;
    // Why one part of the state is not known now (`what` names it), or ok.
    Outcome partProblem(const Freshness& f, const char* what) const;
    // Why a member that depends on a command cannot answer while that
    // command's outcome is not known, or ok.
    static Outcome uncertainty(const Uncertain& u);
    // The checks of the rotation's members (slewing, at home, at park) and
    // of the shutter's, after statusProblem.
    Outcome rotationProblem(const Cache& c) const;
    Outcome shutterProblem(const Cache& c) const;

    Outcome linkUp();    // on the gate's thread
    void linkDown();     // on the gate's thread
    // Ends following, if it runs, because `holder` disconnected: when it
    // started the follow, or when nobody is left holding the link.
    void endFollowingOnDisconnect(const std::string& holder, const std::string& starter, bool lastHolder);
    void readInitialState();  // on the gate's thread, after a link is up
    // The reads of a cycle (on the gate's thread): whether the dome turns
    // (by the test of the rotation `kind`, a park's only at rest), and the
    // shutter's end positions (the open test first when `openFirst`).
    RotationRead readRotation(Rotation kind);
    ShutterRead readShutter(bool openFirst);

    Outcome startRotation(const std::string& member, Rotation kind, double target, std::function<int()> start,
                          std::function<bool()> stillWanted = {});
    // InvalidWhileSlaved for `member` while following, else ok.
    Outcome refuseWhileSlaved(const char* member) const;
    Outcome startShutter(const std::string& member, ShutterMotion motion, int (DomeDriverInterface::*start)(),
                         bool urgent);
    // A command's call is with the controller, and how it ended: an ok call
    // clears the uncertainty, a failed one (but for "not linked") leaves it
    // to the next reads. Under stateMutex_.
    static void beginUncertain(Uncertain& u, const std::string& member, Rotation kind, double target,
                               ShutterMotion motion);
    static void endUncertain(Uncertain& u, int result, const std::string& why);
    void runLinkJob(LinkJob job);
    // The poller's cycle on the gate's thread.
    void pollWork();
    // Under stateMutex_, with the cycle's reads: the rotation's and the
    // shutter's state (including commands whose outcome was not known).
    void updateRotation(const Cache& snap, const RotationRead& rot, bool azimuthGood, double azimuth,
                        const DomeOptions& options, Clock::time_point began, Clock::time_point now,
                        bool& giveUpRotation, std::string& why);
    void updateShutter(const Cache& snap, const ShutterRead& sh, Clock::time_point began, Clock::time_point now,
                       bool& giveUpShutter, std::string& why);
    // Gives up the motions named, as the poller does: abort, a status poll
    // after it, the failure recorded. On the gate's thread.
    void giveUp(bool rotation, bool shutter, const std::string& why);
    // A stop and a look at what followed it, on the gate's thread: the
    // abort, then a goto test and an azimuth read whatever the abort said.
    StopSeen stopAndLook();
    void pollCycle();
    void pollerLoop();
    // Waits for a ticket of the poller, giving up when the service stops.
    host::DriverGate::Wait waitForPoller(const std::shared_ptr<host::DriverGate::Ticket>& ticket);
    void markGoodPoll(Cache& c, Clock::time_point now);   // under stateMutex_
    void markFailedPoll(Cache& c, const std::string& why);  // under stateMutex_
    static void markRead(Freshness& f, Clock::time_point at);
    static ShutterState shutterStateOf(ShutterEnd end, ShutterMotion motion);
    static void markUnread(Freshness& f, const std::string& why);
    std::string rotationName(Rotation kind, double target) const;

    static void clearFailures(Cache& c) {
        c.motionFailed = c.rotationGaveUp = c.shutterGaveUp = false;
        c.motionFailure.clear();
    }
    static bool slewingOf(const Cache& c) {
        return (c.rotation != Rotation::None && c.rotation != Rotation::Watch) ||
               c.shutterMotion != ShutterMotion::None;
    }

    DomeDriverInterface* driver_;
    ServiceHooks hooks_;
    ServiceConfig config_;
    std::shared_ptr<host::DriverGate> gate_;

    std::string name_;
    std::string description_;
    std::string driverDetail_;
    std::string driverVersion_;
    std::string fallbackUniqueId_;

    mutable std::mutex stateMutex_;
    Cache cache_;
    // Who holds the link; under stateMutex_.
    LinkHolds holds_;

    std::mutex jobMutex_;
    std::condition_variable jobSignal_;
    LinkJob pendingJob_ = LinkJob::None;
    bool stopping_ = false;
    std::atomic<bool> stopped_{false};
    std::thread poller_;
    std::atomic<std::uint64_t> pollCycles_{0};
    std::atomic<Slaving*> slaving_{nullptr};
};

}  // namespace rotunda::dome
