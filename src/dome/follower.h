// follower.h - the dome follows a telescope: once a poll interval the
// follower reads the telescope (a TelescopeSource, dome/sources.h), works
// out where the slit must stand (dome_geometry.h) and turns the dome when
// it must.
//
// When it turns the dome:
//  * only when the slit is off the target by more than the tolerance;
//  * not while the telescope slews: the target is still moving, so the
//    follower waits until the telescope has settled, then aims once;
//  * while a goto of its own is under way, a new goto only when the target
//    has moved by more than the tolerance since that goto.
// Every goto goes through the dome's own command path (the driver gate,
// like a client's request): the follower never holds the gate while it
// reads the telescope, and it reads the telescope on its own thread.
//
// When it gives up: when the telescope cannot be read (or gives a pose no
// target can be worked out for) for the give-up time, or the dome cannot be
// read or turned for that long. It then stops, says why once in the log,
// and keeps the reason for the front end (slaved, the follow command).
//
// Follower runs one follow at a time on a thread of its own; start()
// begins one, stop() ends it without waiting for the thread (which may be
// inside a telescope read), the destructor waits for every thread it made.
// FollowerSlaving is the service's Slaving made of a follower and the
// observatory's settings, as `domectl serve` uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dome/device_address.h"
#include "dome/dome_geometry.h"
#include "dome/dome_service.h"
#include "dome/sources.h"

namespace rotunda::dome {

struct FollowSettings {
    DeviceAddress telescope;
    // The dome and the mount; its latitude is used only when `latitude` is
    // set, else the telescope's sitelatitude is read.
    MountGeometry geometry;
    std::optional<double> latitude;
    double tolerance = 2.0;  // degrees; followed no finer than followTolerance() allows
    // The degrees one encoder tick turns the dome; 0: not known (the
    // driver's default ticks per revolution are taken).
    double encoderStep = 0.0;
    std::chrono::milliseconds pollInterval{1000};
    std::chrono::milliseconds giveUpAfter{10000};
    // The telescope's reads: each must end well within a poll or two.
    ReadDeadlines client{std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
};

// The tolerance a follow keeps: the one asked for, but no finer than the
// encoder lets a goto end. The controller stops on a tick: the target is
// rounded to the nearest one (up to half a step off) and the dome may come
// to rest one tick beside it (one step more), and the azimuth is served
// rounded to hundredths. A finer tolerance would send goto after goto to a
// still telescope; this one sends at most one. That bound is rounded up to
// hundredths of a degree. `encoderStep` 0 (or less): the driver's default
// ticks.
double followTolerance(double tolerance, double encoderStep);

// What the follower needs of the dome.
struct FollowedDome {
    std::function<Result<double>()> azimuth;
    std::function<Result<bool>()> slewing;
    // A goto that is dropped when `stillWanted` says no by the time it
    // reaches the driver.
    std::function<Outcome(double azimuth, std::function<bool()> stillWanted)> slewTo;
};

// The follower's state, for a live line or a status read.
struct FollowSnapshot {
    bool following = false;
    std::string telescope;  // its name, "telescope 0 at host:port"
    // The last good telescope read.
    std::optional<double> telescopeAzimuth, telescopeAltitude;
    bool telescopeSlewing = false;
    // Why the telescope (or the target) cannot be had now, with since when;
    // "" when the last read was good.
    std::string telescopeProblem;
    std::optional<double> target;  // where the slit should stand
    std::optional<double> dome;    // the dome's azimuth at the last poll
    std::string domeProblem;       // why the dome cannot be read or turned now
    std::string lastMove;          // "02:14:05 goto 121.3", "" before the first
    int gotos = 0;                 // gotos sent in this follow
    // Once ended: why, and whether it was an error (not a stop asked for).
    std::string endReason;
    bool endedOnError = false;
};

class Follower {
public:
    // The telescope of each follow is read through a source of `sources`;
    // `log` gets each line with the time in front, as the service's lines.
    Follower(FollowedDome dome, std::shared_ptr<const SourceMaker> sources,
             std::function<void(const std::string&)> log = {});
    // Ends the follow and waits for every thread of this follower.
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Starts following (a follow already running is ended first). Called
    // back once, from the follower's thread, when a follow ends by itself on
    // an error (not after stop()).
    void start(const FollowSettings& settings, std::function<void(const std::string& why)> ended = {});
    // Ends the follow, `why` for the log; does not wait for the thread.
    void stop(const std::string& why);
    bool following() const;
    FollowSnapshot snapshot() const;

private:
    struct Run;
    void loop(std::shared_ptr<Run> run);
    void cycle(Run& run);
    void finish(Run& run, const std::string& why, bool error);
    void log(const std::string& line) const;

    FollowedDome dome_;
    std::shared_ptr<const SourceMaker> sources_;
    std::function<void(const std::string&)> log_;
    mutable std::mutex mutex_;
    std::shared_ptr<Run> current_;
    struct Thread {
        std::shared_ptr<Run> run;
        std::thread thread;
    };
    std::vector<Thread> threads_;
};

// Where the slaving's settings come from, read again at each start.
struct SlavingSetup {
    bool configured = false;            // a telescope is configured
    std::optional<FollowSettings> settings;
    std::string problem;                // why following cannot start, when it cannot
};

// The service's Slaving: follows with the settings read at each start; a
// follow that ended on an error is answered once by slaved, as
// SlavingEnded naming the cause.
class FollowerSlaving : public Slaving {
public:
    FollowerSlaving(DomeService& service, std::shared_ptr<const SourceMaker> sources,
                    std::function<SlavingSetup()> setup, std::function<void(const std::string&)> log = {});
    ~FollowerSlaving() override;

    bool available() const override;
    Result<bool> slaved() override;
    Outcome setSlaved(bool on) override;
    bool engaged() const override;
    void end(const std::string& why) override;

    Follower& follower() { return *follower_; }

private:
    std::function<SlavingSetup()> setup_;
    std::unique_ptr<Follower> follower_;
    mutable std::mutex mutex_;
    std::string unreported_;  // the error a follow ended on, not yet read
};

}  // namespace rotunda::dome
