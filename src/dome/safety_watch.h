// safety_watch.h - what closes the dome on its own while it is served: the
// safety monitor, the client watchdog and the close-on-park policy.
//
//  * Safety monitor: the monitor (a SafetySource, dome/sources.h) is read
//    every poll interval on a thread of its own (the read blocks it, never
//    the server's IO thread and never while holding the driver gate). When
//    it says unsafe, or cannot be read for its time (counted as unsafe),
//    the shutter (or roll-off roof) is closed, and the dome is parked if so
//    configured. While the monitor is not known to say safe (unsafe,
//    unreadable, or not read yet), opening is refused with that reason; an
//    openshutter whose last word of the monitor is older than `freshFor`
//    asks the monitor afresh first. Back to safe is logged, and nothing
//    opens by itself.
//  * Client watchdog: with no request from any client (clientRequest())
//    for its time, the shutter is closed, unless it is known to be closed.
//  * Close on park: once a park a client asked for has brought the dome to
//    its park position, the shutter is closed.
//  * Each close takes the watch's own hold on the dome's link
//    (dome/link_holds.h), linking the dome if no client has, and keeps it
//    for as long as the watch runs: no client's disconnect can end the
//    link under a close.
//
// Each of the three is a reason to have the shutter closed, and each acts
// on the controller's word, never on what was sent (DomeService::
// shutterObservation): from the moment its reason arose, the close is sent
// unless a read of the controller made after that moment says closed, and
// sent again (after closeAwait once one went out, closeRetry after one
// failed) until a read does. A shutter that is not known to be closed (not
// read, not connected, a settings page holding the driver) counts as open:
// the close is urgent at the gate, as the emergency stop is, so a settings
// dialog that holds the driver is left with Cancel. The log has one line
// when a close was sent and another when the shutter was seen closed (with
// the time of that read); the state file and `domectl status` say
// "closed" only once it was seen. These duties run on a thread of their
// own.
//
// A state file (JSON, written atomically beside the settings file every
// second and at every change) tells other processes (`domectl status`)
// what the monitor said and since when, with the time it was written, so
// that a reader can tell a fresh word from a stale one.
//
// Nothing a peer sends stops the watch: every thread of it catches what is
// thrown inside it (a read that throws counts as a failed read), and every
// reason it writes is printable (dome/printable_text.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dome/device_address.h"
#include "dome/dome_service.h"
#include "dome/sources.h"

namespace rotunda::dome {

struct SafetyConfig {
    // The safety monitor; none: no monitor is watched (opening is allowed).
    std::optional<DeviceAddress> monitor;
    std::chrono::milliseconds pollInterval{5000};
    // A monitor that cannot be read for this long counts as unsafe.
    std::chrono::milliseconds unsafeAfterUnreadable{60000};
    bool parkWhenUnsafe = false;
    // Zero: the client watchdog is off.
    std::chrono::milliseconds clientWatchdog{0};
    bool closeOnPark = false;
    // Where the state is written for other processes; "" for nowhere.
    std::string stateFile;
    // Deadlines of one monitor read.
    ReadDeadlines client;
    // An openshutter asks the monitor afresh when its last word is older
    // than this, with these deadlines: short, so that the read and the open
    // fit the request's budget together.
    std::chrono::milliseconds freshFor{1000};
    ReadDeadlines freshRead{std::chrono::milliseconds(500), std::chrono::milliseconds(500)};
    // After a close went out (taken by the driver, or not confirmed yet),
    // how long the shutter has to be seen closed before the close is sent
    // again (a shutter's travel, with room); after a close that failed, how
    // soon it is tried again.
    std::chrono::milliseconds closeAwait{30000};
    std::chrono::milliseconds closeRetry{5000};
};

class SafetyWatch {
public:
    using Log = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    // The monitor, when one is configured, is read through sources of
    // `sources`.
    SafetyWatch(DomeService& service, const SourceMaker& sources, SafetyConfig config, Log log);
    // Stops the threads and writes the state file's last word.
    ~SafetyWatch();
    SafetyWatch(const SafetyWatch&) = delete;
    SafetyWatch& operator=(const SafetyWatch&) = delete;

    void start();
    void stop();

    // A device API request from a client arrived (for the watchdog).
    // Cheap and non-blocking: called on the server's IO thread.
    void clientRequest();
    // A park asked for by a client has begun (for close on park).
    void parkStarted();
    // Asked before each openshutter: ok when opening is allowed; otherwise
    // InvalidOperation with why, e.g. "unsafe since
    // 2027-01-01T02:14:05.120Z: the safety monitor says unsafe". A word of
    // the monitor older than freshFor is asked afresh first: this BLOCKS up
    // to the freshRead deadlines (call it on a request's thread, never on
    // an IO thread or with the gate held).
    Outcome openRefusal();

    // The state as the state file has it, as JSON text.
    std::string stateJson() const;

private:
    enum class Word { NotRead, Safe, Unsafe, Unreadable };
    enum class Sent { Taken, NotConfirmed, Failed };

    // One reason to have the shutter closed, and how far it has got. The
    // duties thread's own; what it did is published under mutex_ for the
    // state file (monitorAction_, watchdogAction_).
    struct CloseDemand {
        const char* who = "";  // "safety monitor", "client watchdog", "close on park"
        bool wanted = false;
        std::string why;
        // A read of the controller after this moment that says closed
        // meets the demand.
        Clock::time_point since{};
        std::optional<Clock::time_point> sentAt;
        Sent lastSent = Sent::Failed;
        // When a read after `since` showed the shutter closed.
        std::optional<WallClock::time_point> seenClosed;
        Clock::time_point seenClosedRead{};
        std::string lastFailure;  // logged once until something else happens
        bool toldNoShutter = false;
        bool toldShared = false;
    };
    // The last close any of them sent, which stands for the others too.
    struct CloseSent {
        Clock::time_point at{};
        Sent result = Sent::Failed;
        const char* who = "";
    };

    void monitorLoop();
    void dutiesLoop();
    void dutiesRound();
    // One read of the monitor on its thread, and what it means.
    void readMonitorOnce();
    // Takes a reading begun at `began` into the monitor's word (a reading
    // older than one already taken is dropped); returns the line to log.
    std::string noteReading(const Reading<bool>& r, Clock::time_point began);
    // The refusal for opening from the present word; under mutex_.
    Outcome refusalLocked() const;
    // Acts on one wanted demand with what the controller last said.
    void enforce(CloseDemand& demand, const ShutterObservation& seen, Clock::time_point now);
    // Sends one close for `who`; logs what came of it.
    Sent sendClose(CloseDemand& demand);
    void startDemand(CloseDemand& demand, Clock::time_point since, const std::string& why);
    void endDemand(CloseDemand& demand, bool keepSeenClosed);
    // What the demand did, for the state file ("" for nothing).
    void publish(const CloseDemand& demand, const std::string& action);
    void closePendingPark(Clock::time_point now);
    void parkForSpell();
    void writeState();
    // Wakes the duties thread for a change (a new word of the monitor).
    void wakeDuties();
    // One line for the operator, with the time in front.
    void log(const std::string& line) const;

    DomeService& service_;
    SafetyConfig config_;
    Log log_;
    std::unique_ptr<SafetySource> monitor_;
    // The openshutter's fresh reads: a source of their own, so that a fresh
    // read never waits behind the poll's read.
    std::unique_ptr<SafetySource> freshMonitor_;
    std::mutex freshMutex_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool dutiesWanted_ = false;
    bool stateChanged_ = false;  // what a close did changed: the state file is written now
    // The monitor's word, guarded by mutex_.
    Word word_ = Word::NotRead;
    bool countsUnsafe_ = false;            // unsafe, or unreadable past its time
    WallClock::time_point unsafeSince_{};  // when it began to count as unsafe
    Clock::time_point unsafeSinceSteady_{};
    std::string unsafeWhy_;
    WallClock::time_point wordSince_{};    // when the current word began
    std::optional<Clock::time_point> unreadableSince_;
    WallClock::time_point unreadableSinceWall_{};
    std::string unreadableWhy_;
    bool parkedForSpell_ = false;
    bool parkForSpellDue_ = false;
    WallClock::time_point lastRead_{};
    std::optional<Clock::time_point> lastReadSteady_;  // when the last taken reading began
    // The watchdog's and close-on-park's state.
    std::atomic<Clock::rep> lastRequest_{0};
    Clock::rep seenRequest_ = 0;  // the duties thread's: the request its idle spell counts from
    WallClock::time_point lastRequestWall_{};
    bool parkPending_ = false;
    Clock::time_point parkPendingSince_{};
    // The duties thread's own.
    CloseDemand monitorClose_;
    CloseDemand watchdogClose_;
    CloseDemand parkClose_;
    std::optional<CloseSent> lastClose_;
    std::string dutiesFault_;  // the last internal fault logged by the duties thread
    // An openshutter was allowed: a close on park that is under way is done with.
    std::atomic<bool> openAllowed_{false};
    // What the monitor's and the watchdog's closes did, under mutex_.
    std::string monitorAction_;
    std::string watchdogAction_;

    std::mutex fileMutex_;
    bool stateWriteFailed_ = false;  // under fileMutex_: logged once until a write works again
    std::thread monitorThread_;
    std::thread dutiesThread_;
};

// The state file beside a settings file: "<settings>.safety.json".
std::string safetyStatePath(const std::string& settingsPath);

// The `safety:` line of domectl status from the state file's text, read at
// `now`: the server's word when it is fresh, else "unknown" with how old
// the word is (or that it is dated in the future, or that the server
// stopped).
std::string safetyStatusLine(const std::string& stateText, bool present, std::chrono::system_clock::time_point now);

}  // namespace rotunda::dome
