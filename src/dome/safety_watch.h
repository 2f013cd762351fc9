// safety_watch.h - what closes the dome on its own while it is served: the
// safety monitor, the client watchdog and the close-on-park policy.
//
//  * Safety monitor: the monitor (a SafetySource, dome/sources.h) is read
//    every poll interval on a thread of its own (the read blocks it, never
//    the server's IO thread and never while holding the driver gate). When
//    it says unsafe, or cannot be read for its time (counted as unsafe),
//    the shutter (or roll-off roof) is closed at once through the service's
//    closeShutter, which is urgent at the gate as the emergency stop is,
//    and the dome is parked if so configured. Each step is logged with why
//    and when. While the monitor is not known to say safe (unsafe,
//    unreadable, or not read yet), opening is refused with that reason;
//    back to safe is logged, and nothing opens by itself.
//  * Client watchdog: with the shutter open and no request from any client
//    (clientRequest()) for its time, the shutter is closed and that is logged.
//  * Close on park: once a park a client asked for has brought the dome to
//    its park position, the shutter is closed and that is logged.
//  * Each close takes the watch's own hold on the dome's link
//    (dome/link_holds.h), linking the dome if no client has, and keeps it
//    for as long as the watch runs: no client's disconnect can end the
//    link under a close.
//  * A state file (JSON, written atomically beside the settings file every
//    second and at every change) tells other processes (`domectl status`)
//    what the monitor said and since when, with the time it was written,
//    so that a reader can tell a fresh word from a stale one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
};

class SafetyWatch {
public:
    using Log = std::function<void(const std::string&)>;

    // The monitor, when one is configured, is read through a source of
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
    // Ok when opening is allowed; otherwise InvalidOperation with why, e.g.
    // "unsafe since 2027-01-01T02:14:05.120Z: the safety monitor says unsafe".
    Outcome openRefusal() const;

    // The state as the state file has it, as JSON text.
    std::string stateJson() const;

private:
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;
    enum class Word { NotRead, Safe, Unsafe, Unreadable };

    void monitorLoop();
    void dutiesLoop();
    void readMonitorOnce();
    // Closes the shutter (and parks, once per unsafe spell, if configured)
    // while the monitor counts as unsafe. On the monitor's thread.
    void actWhileUnsafe();
    // Closes the shutter for `who` ("the safety monitor", "the client
    // watchdog", "close on park"); the outcome is logged. True when the
    // close went out (or the shutter is closed already).
    bool closeFor(const std::string& who, const std::string& why);
    void writeState();
    // One line for the operator, with the time in front.
    void log(const std::string& line) const;
    bool waitFor(std::chrono::milliseconds period);  // false when stopping

    DomeService& service_;
    SafetyConfig config_;
    Log log_;
    std::unique_ptr<SafetySource> monitor_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    // The monitor's word, guarded by mutex_.
    Word word_ = Word::NotRead;
    bool countsUnsafe_ = false;            // unsafe, or unreadable past its time
    WallClock::time_point unsafeSince_{};  // when it began to count as unsafe
    std::string unsafeWhy_;
    WallClock::time_point wordSince_{};    // when the current word began
    std::optional<Clock::time_point> unreadableSince_;
    WallClock::time_point unreadableSinceWall_{};
    std::string unreadableWhy_;
    std::string action_;                   // what the monitor did about it
    bool parkedForSpell_ = false;
    WallClock::time_point lastRead_{};
    // The watchdog's and close-on-park's state.
    std::atomic<Clock::rep> lastRequest_{0};
    WallClock::time_point lastRequestWall_{};
    std::string watchdogAction_;
    bool parkPending_ = false;
    std::map<std::string, std::string> lastCloseFailure_;  // by who closes: the last failure logged
    Clock::time_point parkPendingSince_{};

    std::mutex fileMutex_;
    bool stateWriteFailed_ = false;  // under fileMutex_: logged once until a write works again
    std::thread monitorThread_;
    std::thread dutiesThread_;
};

// The state file beside a settings file: "<settings>.safety.json".
std::string safetyStatePath(const std::string& settingsPath);

// The `safety:` line of domectl status from the state file's text, read at
// `now`: the server's word when it is fresh, else "unknown" with how old
// the word is (or that the server stopped).
std::string safetyStatusLine(const std::string& stateText, bool present, std::chrono::system_clock::time_point now);

}  // namespace rotunda::dome
