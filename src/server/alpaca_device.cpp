// alpaca_device.cpp - the dome driver as an Alpaca dome device.
#include "alpaca_device.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <utility>

namespace rotunda::alpaca {

namespace {

// A text out-parameter for the driver's identity operations.
class TextOut final : public BasicStringInterface {
public:
    // A null text is stored as an empty string, and each call replaces the earlier value, so the
    // constructor can pass one object to several driver calls in turn.
    BasicStringInterface& assign(const char* text) override {
        value = text ? text : "";
        return *this;
    }
    std::string value;
};

const char* const kNotConnected = "the dome is not connected";
const char* const kDialogOpen =
    "the driver's settings dialog is open; try again when it has been closed";
const char* const kDriverBusy =
    "the driver is busy with another exchange and did not become free in time; try again";

// Sixteen random bytes with six bits fixed, which makes the text a version 4 UUID. Every call
// gives a new one.
std::string randomUuid() {
    std::random_device device;
    std::mt19937_64 generator(device());
    // The distribution draws unsigned values because the standard does not permit a character type
    // as its result type.
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(byte(generator));
    // The high half of byte 6 becomes the version digit 4: 0xAB turns into 0x4B. The top two bits
    // of byte 8 become 10, the standard variant: 0xFF turns into 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return text;
}

// The upper bound is exclusive: 359.9 passes, while 360 is refused rather than wrapped to 0. NaN
// and the infinities are refused as well.
bool validAzimuth(double azimuth) { return std::isfinite(azimuth) && azimuth >= 0.0 && azimuth < 360.0; }

Outcome outOfRange(double azimuth) {
    char text[128];
    std::snprintf(text, sizeof text, "azimuth %g is outside the range 0 <= azimuth < 360", azimuth);
    return Outcome::failure(error::InvalidValue, text);
}

Outcome hostFailure(int hostResult) {
    return Outcome::failure(errorNumberForHostResult(hostResult), hostResultMessage(hostResult));
}

}  // namespace

// Two results have a number of their own. Any other is offset from DriverBase, so 206 becomes
// DriverBase + 206, and one that lands outside DriverBase..DriverMax, a negative one for instance,
// becomes Unspecified.
int errorNumberForHostResult(int hostResult) {
    if (hostResult == 0) return error::Ok;
    if (hostResult == 215) return error::NotConnected;
    // The sum is formed in long long so that a huge host result cannot overflow int before the
    // range check.
    long long number = static_cast<long long>(error::DriverBase) + hostResult;
    if (number < error::DriverBase || number > error::DriverMax) return error::Unspecified;
    return static_cast<int>(number);
}

std::string hostResultMeaning(int hostResult) {
    switch (hostResult) {
        case 0: return "success";
        case 200: return "no serial service, or the serial port failed to open";
        case 203: return "the port opened but the controller did not complete the connect sequence";
        case 206: return "a controller command or status poll failed";
        case 211: return "the host's dialog object or its exchange interface is not available";
        case 215: return "the driver is not linked";
        case 3017:
            return "the controller's firmware does not support the debounce-time or parked-charging "
                   "command";
        default: return "an unknown failure";
    }
}

// The host's own number stays in the text, so a result that errorNumberForHostResult folds into
// Unspecified can still be told apart by its message.
std::string hostResultMessage(int hostResult) {
    return "driver error " + std::to_string(hostResult) + ": " + hostResultMeaning(hostResult);
}

// The fallback id is drawn once per object: it stays the same for this object's life and differs
// in the next one. A null driver is accepted here and skips the identity reads.
AlpacaDevice::AlpacaDevice(DomeDriverInterface* driver, DeviceHooks hooks, DeviceConfig config)
    : driver_(driver), hooks_(std::move(hooks)), config_(config), fallbackUniqueId_(randomUuid()) {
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
        // Two decimals, always: 1.2 becomes "1.20".
        std::snprintf(version, sizeof version, "%.2f", driver_->driverInfoVersion());
        driverVersion_ = version;
        // A driver the front end linked already: the first poll reads the
        // shutter state.
        cache_.connected = driver_->isLinked();
        // This path does not go through readInitialState, so no firmware text is fetched here; a
        // later linkUp does that.
        cache_.probeShutter = cache_.connected;
    }
    // The limit counts failures in a row. With 1, the first failed poll already ends the tracking
    // of a motion.
    if (config_.failedPollLimit < 1) config_.failedPollLimit = 1;
}

// The thread has to be joined before the members go: it uses them through this, and destroying a
// joinable std::thread terminates the process.
AlpacaDevice::~AlpacaDevice() { stop(); }

// With a period of zero or less no thread is started, and queued link jobs and polls then run only
// when someone calls pollOnce. A second call while the thread exists does nothing.
void AlpacaDevice::start() {
    if (config_.pollPeriod.count() <= 0 || poller_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        // Cleared before the thread is created, because pollerLoop returns at once when it finds
        // the flag still set by an earlier stop.
        stopping_ = false;
    }
    poller_ = std::thread([this] { pollerLoop(); });
}

// Blocks until the poll cycle or link job under way has finished. It must not be called from the
// poller thread, which cannot join itself. Calling it twice, or without a start, does no harm.
void AlpacaDevice::stop() {
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        // Set under the mutex the poller waits with; otherwise the change could fall between the
        // poller's check and its sleep, and the wake-up would be lost.
        stopping_ = true;
    }
    jobSignal_.notify_all();
    if (poller_.joinable()) poller_.join();
}

std::string AlpacaDevice::driverInfo() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (cache_.firmware.empty()) return driverDetail_;
    return driverDetail_ + ", controller firmware " + cache_.firmware;
}

// The hook is asked on every call, and an empty answer counts as having none.
std::string AlpacaDevice::uniqueId() const {
    if (hooks_.uniqueId) {
        std::string id = hooks_.uniqueId();
        if (!id.empty()) return id;
    }
    return fallbackUniqueId_;
}

// Read afresh each time, so the capabilities below follow a change of settings without a
// reconnect. Without a hook the default options apply.
DomeOptions AlpacaDevice::currentOptions() const { return hooks_.options ? hooks_.options() : DomeOptions{}; }

// Without a hook the dialog counts as closed.
bool AlpacaDevice::dialogIsOpen() const { return hooks_.dialogOpen && hooks_.dialogOpen(); }

bool AlpacaDevice::canFindHome() const { return !currentOptions().rollOffRoof; }
bool AlpacaDevice::canSetAzimuth() const { return !currentOptions().rollOffRoof; }
bool AlpacaDevice::canSyncAzimuth() const { return !currentOptions().rollOffRoof; }
bool AlpacaDevice::canSetShutter() const { return currentOptions().shutterControl; }
bool AlpacaDevice::canSetPark() const { return static_cast<bool>(hooks_.setParkAzimuth); }

// The common gate of the commands. It takes stateMutex_ itself, so the caller must not hold it,
// and gives it up before dialogIsOpen runs the hook.
Outcome AlpacaDevice::refuseUnlessReady() const {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
    }
    if (dialogIsOpen()) return Outcome::failure(error::InvalidOperation, kDialogOpen);
    return {};
}

// Runs the call with driverMutex_ held, or gives up after driverWait without running it. The mutex
// is not recursive, so the call must not reach withDriver again. Lock order is driverMutex_ first,
// then stateMutex_; taking them the other way round could deadlock.
template <typename F>
Outcome AlpacaDevice::withDriver(F&& call) {
    std::unique_lock<std::timed_mutex> lock(driverMutex_, std::defer_lock);
    if (!lock.try_lock_for(config_.driverWait)) return Outcome::failure(error::InvalidOperation, kDriverBusy);
    return call();
}

// ---------------------------------------------------------------------------
// Connection
// ---------------------------------------------------------------------------

ShutterState AlpacaDevice::probeShutterState() {
    // The caller holds driverMutex_, since this makes up to two driver calls. A failed call counts
    // the same as "not in this position", and the closed answer wins because it is asked for
    // first.
    bool closed = false;
    if (driver_->dapiIsCloseComplete(&closed) == 0 && closed) return ShutterState::Closed;
    bool open = false;
    if (driver_->dapiIsOpenComplete(&open) == 0 && open) return ShutterState::Open;
    // Neither end position: moving, stopped half way or not readable.
    return ShutterState::Error;
}

// Runs under the driverMutex_ of linkUp's caller. The driver is questioned before stateMutex_ is
// taken, so clients reading the cache do not wait for the controller.
void AlpacaDevice::readInitialState() {
    TextOut firmware;
    driver_->deviceInfoFirmwareVersion(firmware);
    double azimuth = 0.0;
    double elevation = 0.0;
    // A failed position read does not fail the connect; the azimuth cached before is kept.
    bool haveAzimuth = driver_->dapiGetAzEl(&azimuth, &elevation) == 0;
    ShutterState shutter = canSetShutter() ? probeShutterState() : ShutterState::Error;

    std::lock_guard<std::mutex> lock(stateMutex_);
    // The epoch marks a change made outside the poller. A poll cycle that began earlier finds a
    // different number at its end and throws its readings away.
    ++cache_.epoch;
    cache_.connected = true;
    cache_.rotation = Rotation::None;
    cache_.shutterMotion = ShutterMotion::None;
    cache_.probeShutter = false;
    cache_.atHome = false;
    cache_.atPark = false;
    if (haveAzimuth) cache_.azimuth = azimuth;
    cache_.shutter = shutter;
    cache_.firmware = firmware.value;
}

// When the link fails the cache is left as it was, so the device still reads as not connected.
Outcome AlpacaDevice::linkUp() {
    int result = driver_->establishLink();
    if (result != 0) return hostFailure(result);
    readInitialState();
    return {};
}

// Needs driverMutex_ held by the caller. Azimuth, home and park values stay in the cache, but
// their getters refuse to answer once connected is false.
void AlpacaDevice::linkDown() {
    driver_->terminateLink();
    std::lock_guard<std::mutex> lock(stateMutex_);
    ++cache_.epoch;
    cache_.connected = false;
    cache_.rotation = Rotation::None;
    cache_.shutterMotion = ShutterMotion::None;
    cache_.probeShutter = false;
    cache_.firmware.clear();
}

Result<bool> AlpacaDevice::connected() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return cache_.connected;
}

// The blocking form: the link is made or dropped on the caller's thread before this returns.
Outcome AlpacaDevice::setConnected(bool wanted) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The shortcut holds only while no queued job is about to change the state; otherwise the
        // call goes on to wait for the driver.
        if (cache_.connected == wanted && !cache_.connecting) return {};
    }
    if (dialogIsOpen()) return Outcome::failure(error::InvalidOperation, kDialogOpen);
    return withDriver([&]() -> Outcome {
        // Looked up again now that driverMutex_ is held, because a link job or another client may
        // have finished the same change during the wait.
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            now = cache_.connected;
        }
        if (wanted) return now ? Outcome{} : linkUp();
        if (now) linkDown();
        return {};
    });
}

// The non-blocking form: it only queues the job. Success here means the request was accepted; the
// result shows later through connecting().
Outcome AlpacaDevice::connect() {
    if (dialogIsOpen()) return Outcome::failure(error::InvalidOperation, kDialogOpen);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (cache_.connected && !cache_.connecting) return {};
        // Set before the job is queued. The other way round, the poller could finish the job and
        // clear the flag first, and this line would then leave it set with no job to clear it.
        cache_.connecting = true;
        // A failure left from an earlier attempt must not be reported as the result of this one.
        cache_.pendingConnectFailure = {};
    }
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        // There is one slot, and the latest request wins: a disconnect that follows before the
        // poller has taken the connect replaces it.
        pendingJob_ = LinkJob::Connect;
    }
    jobSignal_.notify_all();
    return {};
}

// The connecting flag covers both directions. The settings dialog is not checked here but in
// runLinkJob, so a refusal on that ground arrives through connecting().
Outcome AlpacaDevice::disconnect() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected && !cache_.connecting) return {};
        cache_.connecting = true;
        cache_.pendingConnectFailure = {};
    }
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        pendingJob_ = LinkJob::Disconnect;
    }
    jobSignal_.notify_all();
    return {};
}

// A failed job is reported once: the first call after it returns the failure and clears it, and
// the next returns plain false.
Result<bool> AlpacaDevice::connecting() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (cache_.connecting) return true;
    if (!cache_.pendingConnectFailure.ok()) {
        Outcome failed = std::move(cache_.pendingConnectFailure);
        cache_.pendingConnectFailure = {};
        return failed;
    }
    return false;
}

// Called without jobMutex_ held, so new requests can be queued while the driver works. The dialog
// is checked again because it may have opened since the job was queued.
void AlpacaDevice::runLinkJob(LinkJob job) {
    Outcome outcome;
    if (dialogIsOpen()) {
        outcome = Outcome::failure(error::InvalidOperation, kDialogOpen);
    } else {
        outcome = withDriver([&]() -> Outcome {
            bool now = false;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                now = cache_.connected;
            }
            if (job == LinkJob::Connect) return now ? Outcome{} : linkUp();
            if (now) linkDown();
            return {};
        });
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The flag and the failure change under one lock, so a client that sees connecting end also
    // finds the failure.
    cache_.connecting = false;
    if (!outcome.ok()) cache_.pendingConnectFailure = std::move(outcome);
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

Result<double> AlpacaDevice::azimuth() const {
    // Like the other status getters, this answers from the cache. stateMutex_ is never held across
    // a driver call, so a read does not wait for a serial exchange.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
    return cache_.azimuth;
}

Result<bool> AlpacaDevice::atHome() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
    return cache_.atHome;
}

Result<bool> AlpacaDevice::atPark() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
    return cache_.atPark;
}

Result<bool> AlpacaDevice::slewing() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
    return slewingOf(cache_);
}

Result<ShutterState> AlpacaDevice::shutterStatus() const {
    // Checked before the connection, so a dome without shutter control answers NotImplemented even
    // while disconnected.
    if (!canSetShutter())
        return Outcome::failure(error::NotImplemented, "this dome has no shutter control");
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
    return cache_.shutter;
}

Result<std::vector<StateItem>> AlpacaDevice::deviceState() const {
    bool shutterKnown = canSetShutter();
    Cache c;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected) return Outcome::failure(error::NotConnected, kNotConnected);
        // The whole cache is copied under one lock, so all items describe the same moment, and the
        // list is built after the lock is released.
        c = cache_;
    }
    std::vector<StateItem> items;
    auto flag = [&](const char* name, bool value) {
        StateItem item;
        item.name = name;
        item.kind = StateItem::Kind::Bool;
        item.boolean = value;
        items.push_back(std::move(item));
    };
    flag("AtHome", c.atHome);
    flag("AtPark", c.atPark);
    {
        StateItem item;
        item.name = "Azimuth";
        item.kind = StateItem::Kind::Number;
        item.number = c.azimuth;
        items.push_back(std::move(item));
    }
    // Without shutter control the item is left out rather than sent with a made-up value.
    if (shutterKnown) {
        StateItem item;
        item.name = "ShutterStatus";
        item.kind = StateItem::Kind::Integer;
        item.integer = static_cast<int>(c.shutter);
        items.push_back(std::move(item));
    }
    flag("Slewing", slewingOf(c));
    return items;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

Outcome AlpacaDevice::startRotation(Rotation kind, const std::function<int()>& start) {
    // Shared by goto, find home and park: check, start the motion under driverMutex_, then record
    // in the cache what the poller has to watch. If the start fails the cache is untouched, and a
    // motion already tracked stays tracked.
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    bool closesRoof = false;
    if (kind == Rotation::Park) {
        // Parking a roll-off roof closes the roof.
        DomeOptions options = currentOptions();
        closesRoof = options.rollOffRoof && options.shutterControl;
    }
    return withDriver([&]() -> Outcome {
        int result = start();
        if (result != 0) return hostFailure(result);
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Example: a poll cycle noted epoch 7, then a goto is accepted and makes it 8. The cycle's
        // readings predate the goto, so pollCycle sees 8 instead of 7 and drops them.
        ++cache_.epoch;
        cache_.rotation = kind;
        cache_.rotationFailures = 0;
        // Cleared as the motion starts, so a client does not see the old home or park flag during
        // it.
        cache_.atHome = false;
        cache_.atPark = false;
        if (closesRoof) {
            // With a shutter motion set as well, pollCycle asks for both the end of the park and
            // the end of the closing, and each ends on its own.
            cache_.shutterMotion = ShutterMotion::Closing;
            cache_.shutter = ShutterState::Closing;
            cache_.shutterFailures = 0;
            cache_.probeShutter = false;
        }
        return {};
    });
}

// The member pointer picks dapiOpen or dapiClose; the checks and bookkeeping are the same for
// both. A failed start leaves the cached shutter state alone.
Outcome AlpacaDevice::startShutter(ShutterMotion motion, int (DomeDriverInterface::*start)()) {
    if (!canSetShutter()) return Outcome::failure(error::NotImplemented, "this dome has no shutter control");
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return withDriver([&]() -> Outcome {
        int result = (driver_->*start)();
        if (result != 0) return hostFailure(result);
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++cache_.epoch;
        cache_.shutterMotion = motion;
        cache_.shutter = motion == ShutterMotion::Opening ? ShutterState::Opening : ShutterState::Closing;
        cache_.shutterFailures = 0;
        // The end of this motion will settle the shutter state, so a probe still outstanding is no
        // longer needed.
        cache_.probeShutter = false;
        return {};
    });
}

// Capability and range are checked before the connection: 400 degrees gives InvalidValue even on a
// disconnected dome.
Outcome AlpacaDevice::slewToAzimuth(double azimuth) {
    if (!canSetAzimuth())
        return Outcome::failure(error::NotImplemented, "a roll-off roof does not turn to an azimuth");
    if (!validAzimuth(azimuth)) return outOfRange(azimuth);
    return startRotation(Rotation::Goto, [&] { return driver_->dapiGotoAzEl(azimuth, 0.0); });
}

Outcome AlpacaDevice::findHome() {
    if (!canFindHome()) return Outcome::failure(error::NotImplemented, "a roll-off roof has no home position");
    return startRotation(Rotation::FindHome, [&] { return driver_->dapiFindHome(); });
}

// There is no capability check here because a roll-off roof can park too.
Outcome AlpacaDevice::park() {
    return startRotation(Rotation::Park, [&] { return driver_->dapiPark(); });
}

Outcome AlpacaDevice::openShutter() { return startShutter(ShutterMotion::Opening, &DomeDriverInterface::dapiOpen); }

Outcome AlpacaDevice::closeShutter() {
    return startShutter(ShutterMotion::Closing, &DomeDriverInterface::dapiClose);
}

Outcome AlpacaDevice::syncToAzimuth(double azimuth) {
    if (!canSyncAzimuth())
        return Outcome::failure(error::NotImplemented, "a roll-off roof has no azimuth to synchronise");
    if (!validAzimuth(azimuth)) return outOfRange(azimuth);
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return withDriver([&]() -> Outcome {
        int result = driver_->dapiSync(azimuth, 0.0);
        if (result != 0) return hostFailure(result);
        // Read the azimuth back at once, so that a client reading it right
        // after the sync sees the new value.
        double now = azimuth;
        double elevation = 0.0;
        // When the read-back fails, the requested azimuth stands in, whatever the call left in the
        // variable.
        if (driver_->dapiGetAzEl(&now, &elevation) != 0) now = azimuth;
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Without this, a poll that read the position before the sync could write the old azimuth
        // back.
        ++cache_.epoch;
        cache_.azimuth = now;
        return {};
    });
}

Outcome AlpacaDevice::abortSlew() {
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return withDriver([&]() -> Outcome {
        int result = driver_->dapiAbort();
        std::lock_guard<std::mutex> lock(stateMutex_);
        // A poll cycle already under way must not record the end of a motion that has just been
        // aborted.
        ++cache_.epoch;
        cache_.rotation = Rotation::None;
        if (cache_.shutterMotion != ShutterMotion::None) {
            // A shutter stopped on its way is in neither end position until
            // the next poll has looked.
            cache_.shutterMotion = ShutterMotion::None;
            cache_.shutter = ShutterState::Error;
            cache_.probeShutter = true;
        }
        if (result != 0) return hostFailure(result);
        return {};
    });
}

Outcome AlpacaDevice::setPark() {
    if (!hooks_.setParkAzimuth)
        return Outcome::failure(error::NotImplemented, "this dome cannot store a park position");
    Outcome ready = refuseUnlessReady();
    if (!ready.ok()) return ready;
    return withDriver([&]() -> Outcome {
        double azimuth = 0.0;
        double elevation = 0.0;
        // The position comes from the driver rather than the cache, which can be up to a poll
        // behind, so the stored park position is where the dome stands now.
        int result = driver_->dapiGetAzEl(&azimuth, &elevation);
        if (result != 0) return hostFailure(result);
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            cache_.azimuth = azimuth;
        }
        // The hook runs with driverMutex_ held but stateMutex_ released, so it may read this
        // device's status but must not call its commands.
        result = hooks_.setParkAzimuth(azimuth);
        if (result != 0) return hostFailure(result);
        return {};
    });
}

// ---------------------------------------------------------------------------
// Poller
// ---------------------------------------------------------------------------

void AlpacaDevice::pollCycle() {
    // A cycle has three steps: copy what to watch under stateMutex_, question the driver without
    // that lock, then publish everything under one lock if the epoch has not moved.
    Rotation rotation;
    ShutterMotion shutterMotion;
    bool probe;
    std::uint64_t epoch;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!cache_.connected || cache_.connecting) return;
        rotation = cache_.rotation;
        shutterMotion = cache_.shutterMotion;
        probe = cache_.probeShutter;
        epoch = cache_.epoch;
    }
    if (dialogIsOpen()) return;
    // Counted before the first exchange, so a cycle cut short by a busy driver counts too.
    pollCycles_.fetch_add(1);

    // Each driver call takes the device mutex on its own, so that a command
    // arriving during a cycle waits for one exchange, not for the cycle.
    auto locked = [&](auto&& call) {
        // False means the driver stayed busy for the whole wait. The cycle then ends with nothing
        // published, and the failure counters do not move.
        std::unique_lock<std::timed_mutex> lock(driverMutex_, std::defer_lock);
        if (!lock.try_lock_for(config_.driverWait)) return false;
        call();
        return true;
    };

    int rotationResult = 0;
    bool rotationComplete = false;
    if (rotation != Rotation::None) {
        if (!locked([&] {
                switch (rotation) {
                    case Rotation::Goto: rotationResult = driver_->dapiIsGotoComplete(&rotationComplete); break;
                    case Rotation::Park: rotationResult = driver_->dapiIsParkComplete(&rotationComplete); break;
                    case Rotation::FindHome:
                        rotationResult = driver_->dapiIsFindHomeComplete(&rotationComplete);
                        break;
                    case Rotation::None: break;
                }
            }))
            return;
    }

    int shutterResult = 0;
    bool shutterComplete = false;
    ShutterState probed = ShutterState::Error;
    if (shutterMotion != ShutterMotion::None) {
        if (!locked([&] {
                shutterResult = shutterMotion == ShutterMotion::Opening
                                    ? driver_->dapiIsOpenComplete(&shutterComplete)
                                    : driver_->dapiIsCloseComplete(&shutterComplete);
            }))
            return;
    } else if (probe) {
        if (!locked([&] { probed = probeShutterState(); })) return;
    }

    int azimuthResult = 0;
    double azimuth = 0.0;
    double elevation = 0.0;
    // Read last, so the azimuth published with a finished motion was taken after the driver
    // reported its end.
    if (!locked([&] { azimuthResult = driver_->dapiGetAzEl(&azimuth, &elevation); })) return;

    std::lock_guard<std::mutex> lock(stateMutex_);
    if (cache_.epoch != epoch) return;  // a command changed the picture meanwhile
    if (rotationResult == 215 || shutterResult == 215 || azimuthResult == 215) {
        // The driver itself says the link is gone.
        ++cache_.epoch;
        // One such answer is enough; the failure limit does not apply to a lost link.
        cache_.connected = false;
        cache_.rotation = Rotation::None;
        cache_.shutterMotion = ShutterMotion::None;
        return;
    }
    if (rotation != Rotation::None) {
        if (rotationResult != 0) {
            // With a limit of 3, two failures followed by a good answer start again at 0, while a
            // third in a row ends the tracking. Slewing then no longer waits on this motion, and
            // neither atPark nor atHome is set.
            if (++cache_.rotationFailures >= config_.failedPollLimit) cache_.rotation = Rotation::None;
        } else {
            cache_.rotationFailures = 0;
            if (rotationComplete) {
                // Published together with the end of the motion, so no
                // client sees slewing false before atpark or athome.
                if (rotation == Rotation::Park) cache_.atPark = true;
                if (rotation == Rotation::FindHome) cache_.atHome = true;
                cache_.rotation = Rotation::None;
            }
        }
    }
    if (shutterMotion != ShutterMotion::None) {
        if (shutterResult != 0) {
            // Counted apart from the rotation's failures. Giving up leaves the shutter state as
            // Error, since its position is unknown.
            if (++cache_.shutterFailures >= config_.failedPollLimit) {
                cache_.shutterMotion = ShutterMotion::None;
                cache_.shutter = ShutterState::Error;
            }
        } else {
            cache_.shutterFailures = 0;
            if (shutterComplete) {
                cache_.shutter =
                    shutterMotion == ShutterMotion::Opening ? ShutterState::Open : ShutterState::Closed;
                cache_.shutterMotion = ShutterMotion::None;
            }
        }
    } else if (probe) {
        cache_.shutter = probed;
        // A probe is made once. If it found neither end position, the state stays Error until a
        // shutter command or a new link changes it.
        cache_.probeShutter = false;
    }
    // A failed read keeps the last known azimuth and counts towards no limit.
    if (azimuthResult == 0) cache_.azimuth = azimuth;
}

// One step of the poller's work on the caller's thread. A waiting link job takes the place of the
// poll instead of preceding it.
void AlpacaDevice::pollOnce() {
    LinkJob job = LinkJob::None;
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        // Takes the job and leaves None in the slot in one step under the lock, so it cannot run
        // twice.
        std::swap(job, pendingJob_);
    }
    if (job != LinkJob::None) {
        runLinkJob(job);
        return;
    }
    pollCycle();
}

void AlpacaDevice::pollerLoop() {
    // The lock is held for each look at stopping_ and pendingJob_ and released around the slow
    // work, so connect, disconnect and stop do not block on the driver.
    std::unique_lock<std::mutex> lock(jobMutex_);
    while (!stopping_) {
        if (pendingJob_ != LinkJob::None) {
            LinkJob job = pendingJob_;
            pendingJob_ = LinkJob::None;
            lock.unlock();
            runLinkJob(job);
            lock.lock();
            // Back to the loop test first, so a stop or a newer job that came in meanwhile is seen
            // before the next poll.
            continue;
        }
        lock.unlock();
        pollCycle();
        lock.lock();
        // The predicate is tested before sleeping, so a job queued during the poll, whose
        // notification found nobody waiting, is still taken at once. The period runs from the end
        // of one cycle, so a slow cycle pushes the next one back.
        jobSignal_.wait_for(lock, config_.pollPeriod,
                            [this] { return stopping_ || pendingJob_ != LinkJob::None; });
    }
}

}  // namespace rotunda::alpaca
