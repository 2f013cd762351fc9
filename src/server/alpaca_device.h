// alpaca_device.h - one dome driver seen as an Alpaca dome device.
//
// AlpacaDevice wraps a DomeDriverInterface (not owned) and gives it the
// behaviour network clients expect of a dome:
//
//  * Every driver call is made under one device mutex, because the driver
//    runs one call at a time. Commands take that mutex, start their motion
//    with one driver call and return; nothing waits for a motion to end.
//  * A poller (a background thread with a fixed period, or pollOnce() in
//    tests) follows the running motions with the driver's completion tests
//    and reads the azimuth, and keeps azimuth, slewing, athome, atpark and
//    the shutter state in a cache behind a second, short-held lock. Status
//    reads answer from that cache: they never take the device mutex and so
//    never wait for a serial exchange.
//  * Failures become Alpaca error numbers: the driver's "not linked" (215)
//    becomes NotConnected; any other non-zero host result r becomes
//    0x500 + r, or Unspecified when that would pass 0xFFF.
//
// Lock order: the device mutex may be held while taking the cache lock,
// never the other way round. The host callbacks are called without the
// cache lock; setParkAzimuth is called under the device mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_interfaces.h"

namespace rotunda::alpaca {

// Alpaca error numbers used by this device.
namespace error {
constexpr int Ok = 0;
constexpr int NotImplemented = 0x400;
constexpr int InvalidValue = 0x401;
constexpr int NotConnected = 0x407;
constexpr int InvalidOperation = 0x40B;
constexpr int ActionNotImplemented = 0x40C;
constexpr int Unspecified = 0x4FF;
constexpr int DriverBase = 0x500;
constexpr int DriverMax = 0xFFF;
}  // namespace error

// The host result code of a driver (or host) failure as an error number:
// 215 -> NotConnected, other r -> 0x500 + r while that stays within
// 0x500..0xFFF, else Unspecified.
int errorNumberForHostResult(int hostResult);
// What a host result code means, e.g. "a controller command or status poll
// failed" for 206.
std::string hostResultMeaning(int hostResult);
// The error message of a failed driver call: "driver error 206: a
// controller command or status poll failed".
std::string hostResultMessage(int hostResult);

// The outcome of one device member: an error number (0 on success) and its
// message ("" on success).
struct Outcome {
    int errorNumber = error::Ok;
    std::string message;

    bool ok() const { return errorNumber == error::Ok; }
    static Outcome failure(int number, std::string text) { return {number, std::move(text)}; }
};

// An outcome with a value, meaningful only when ok().
template <typename T>
struct Result : Outcome {
    T value{};

    Result() = default;
    Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
    Result(Outcome failed) : Outcome(std::move(failed)) {}  // NOLINT
};

// The Alpaca shutter states, numbered as on the wire.
enum class ShutterState : int { Open = 0, Closed = 1, Opening = 2, Closing = 3, Error = 4 };

// The stored enclosure options that decide the dome's capabilities.
struct DomeOptions {
    bool rollOffRoof = false;
    bool shutterControl = true;
};

// What the front end that owns the driver supplies.
struct DeviceHooks {
    // Stores this azimuth as the park azimuth through the driver's settings
    // dialog, as a user would; returns a host result code. Empty: the dome
    // cannot set its park position.
    std::function<int(double)> setParkAzimuth;
    // The stored options (RollOffRoof, ShutterCtrl). Called from request
    // threads and the poller; must not block on the driver. Empty: a dome
    // with shutter control.
    std::function<DomeOptions()> options;
    // The device's stable unique identifier (kept in the settings file).
    std::function<std::string()> uniqueId;
    // True while a settings page holds the driver's lock; members that need
    // the driver then refuse instead of blocking. Empty: never.
    std::function<bool()> dialogOpen;
};

struct DeviceConfig {
    // Period of the background poller. Zero: no background thread; the
    // owner calls pollOnce() itself (the tests do so to step the poller).
    std::chrono::milliseconds pollPeriod{250};
    // How long a command waits for the device mutex (another command or a
    // poll holding the driver) before it gives up with InvalidOperation.
    std::chrono::milliseconds driverWait{10000};
    // A motion whose completion test fails this many times in a row is no
    // longer followed: slewing ends, a moving shutter goes to Error.
    int failedPollLimit = 3;
};

// One entry of devicestate.
struct StateItem {
    std::string name;
    // Exactly one of these is meaningful, as `kind` says.
    enum class Kind { Bool, Number, Integer, Text } kind = Kind::Bool;
    bool boolean = false;
    double number = 0.0;
    int integer = 0;
    std::string text;
};

class AlpacaDevice {
public:
    AlpacaDevice(DomeDriverInterface* driver, DeviceHooks hooks, DeviceConfig config = {});
    ~AlpacaDevice();
    AlpacaDevice(const AlpacaDevice&) = delete;
    AlpacaDevice& operator=(const AlpacaDevice&) = delete;

    // Starts the background poller (nothing when the period is zero).
    void start();
    // Stops and joins it. Also done by the destructor.
    void stop();
    // One poller cycle: runs a pending asynchronous connect or disconnect,
    // or else, while connected and no settings page is open, the completion
    // tests of the running motions and one azimuth read.
    void pollOnce();

    // ---- identity (read from the driver once, at construction)
    std::string name() const { return name_; }
    std::string description() const { return description_; }
    std::string driverInfo() const;
    std::string driverVersion() const { return driverVersion_; }
    int interfaceVersion() const { return 3; }
    std::string uniqueId() const;

    // ---- connection
    Result<bool> connected() const;
    // Synchronous: returns when the link is up or has failed.
    Outcome setConnected(bool wanted);
    // Asynchronous: the poller establishes or ends the link; connecting()
    // is true until it has. A failed asynchronous connect is reported once,
    // by the next connecting() read.
    Outcome connect();
    Outcome disconnect();
    Result<bool> connecting();

    // ---- capabilities (follow the stored options)
    bool canFindHome() const;
    bool canPark() const { return true; }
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
    Result<std::vector<StateItem>> deviceState() const;

    // ---- commands; each returns as soon as its driver call has
    Outcome slewToAzimuth(double azimuth);
    Outcome syncToAzimuth(double azimuth);
    Outcome abortSlew();
    Outcome openShutter();
    Outcome closeShutter();
    Outcome findHome();
    Outcome park();
    Outcome setPark();

    // How many poller cycles have reached the driver so far.
    std::uint64_t pollCycles() const { return pollCycles_.load(); }

private:
    enum class Rotation { None, Goto, Park, FindHome };
    enum class ShutterMotion { None, Opening, Closing };
    enum class LinkJob { None, Connect, Disconnect };

    // Everything status reads answer from, guarded by stateMutex_.
    struct Cache {
        bool connected = false;
        bool connecting = false;
        double azimuth = 0.0;
        bool atHome = false;
        bool atPark = false;
        ShutterState shutter = ShutterState::Error;
        Rotation rotation = Rotation::None;
        ShutterMotion shutterMotion = ShutterMotion::None;
        bool probeShutter = false;
        int rotationFailures = 0;
        int shutterFailures = 0;
        // Bumped by every command that changes what the poller follows, so
        // that a poll begun before the command cannot overwrite its effect.
        std::uint64_t epoch = 0;
        std::string firmware;
        Outcome pendingConnectFailure;
    };

    DomeOptions currentOptions() const;
    bool dialogIsOpen() const;
    // The common checks of a member that needs the driver: capability,
    // connection, open settings page.
    Outcome refuseUnlessReady() const;
    // Runs `call` under the device mutex; an error outcome when the mutex
    // could not be had in time.
    template <typename F>
    Outcome withDriver(F&& call);

    Outcome linkUp();    // under the device mutex
    void linkDown();     // under the device mutex
    void readInitialState();  // under the device mutex, after a link is up
    ShutterState probeShutterState();  // under the device mutex

    Outcome startRotation(Rotation kind, const std::function<int()>& start);
    Outcome startShutter(ShutterMotion motion, int (DomeDriverInterface::*start)());
    void runLinkJob(LinkJob job);
    void pollCycle();
    void pollerLoop();

    static bool slewingOf(const Cache& c) {
        return c.rotation != Rotation::None || c.shutterMotion != ShutterMotion::None;
    }

    DomeDriverInterface* driver_;
    DeviceHooks hooks_;
    DeviceConfig config_;

    std::string name_;
    std::string description_;
    std::string driverDetail_;
    std::string driverVersion_;
    std::string fallbackUniqueId_;

    std::timed_mutex driverMutex_;
    mutable std::mutex stateMutex_;
    Cache cache_;

    std::mutex jobMutex_;
    std::condition_variable jobSignal_;
    LinkJob pendingJob_ = LinkJob::None;
    bool stopping_ = false;
    std::thread poller_;
    std::atomic<std::uint64_t> pollCycles_{0};
};

}  // namespace rotunda::alpaca
