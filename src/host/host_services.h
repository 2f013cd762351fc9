// host_services.h - the small host services a driver is given: lock,
// string, sleeper, logger, tick count, and the facade through which a
// driver asks for its settings dialog.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "plugin/host_interfaces.h"

namespace rotunda::host {

struct DialogEnvironment;
class IniSettingsStore;

// The driver's one lock. A plain (non-recursive) mutex: the driver never
// takes it twice on one thread. A second lock by the thread that holds it,
// or an unlock by a thread that does not, is refused with a non-zero
// result instead of deadlocking or corrupting the mutex.
class HostMutex : public MutexInterface {
public:
    int lock() override;
    int unlock() override;
    // Whether some thread holds the lock (for tests and diagnostics).
    bool isLocked() const { return owner_.load() != std::thread::id{}; }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// A text out-parameter.
class HostString : public BasicStringInterface {
public:
    HostString& assign(const char* text) override {
        value_ = text ? text : "";
        return *this;
    }
    const std::string& str() const { return value_; }

private:
    std::string value_;
};

class HostSleeper : public SleeperInterface {
public:
    int sleep(const int& milliseconds) override;
};

// Writes to standard error when verbose, otherwise drops the text.
class HostLogger : public LoggerInterface {
public:
    explicit HostLogger(bool verbose = false) : verbose_(verbose) {}
    int out(const char* text) override;
    void packetsRetriesFailuresChanged(const int& packets, const int& retries, const int& failures) override;

private:
    bool verbose_;
};

// Milliseconds on the monotonic clock since the object was made.
class HostTickCount : public TickCountInterface {
public:
    int elapsed() override;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The facade. Command 101 makes a dialog object that sends its events to
// the HxGUIEventInterface given as input; command 102 releases the dialog
// object held at the output place and clears that place. Dialog objects
// the driver never released are deleted with the facade.
//
// With a settings store, every dialog object is one batch of settings
// writes (IniSettingsStore::beginBatch): made with the object, before the
// driver fills the dialog, and committed in one atomic replace when the
// object is released, after the driver's writes of OK. The store's lock is
// held all that time, so a kill leaves the old or the new settings and two
// programs cannot interleave their dialogs' writes. A store that cannot be
// used makes command 101 fail with its reason in the environment's
// lastError; a commit that fails leaves its reason in settingsError.
// Before the commit, a write that would replace a stored text the driver
// could not use (unreadable or refused) by the very default it used instead
// is dropped unless the user touched that setting's control: the stored
// text is kept (see driver_settings.h).
class HostFacade : public HostFacadeForDriversInterface {
public:
    HostFacade(std::shared_ptr<DialogEnvironment> dialogs, std::string configFolder,
               IniSettingsStore* settings = nullptr);
    ~HostFacade() override;

    int version() const override { return 1; }
    int hostName(BasicStringInterface& name) const override;
    int pathToWriteConfigFiles(BasicStringInterface& path) const override;
    int messageBox(const char* title, const char* message) override;
    int doCommand(const int& command, void* input, void** output) override;

    // Result of an unknown command or a misuse of a known one.
    static constexpr int UnknownCommand = 1;
    static constexpr int BadArgument = 2;
    static constexpr int SettingsUnavailable = 3;

    std::size_t liveDialogs() const { return live_.size(); }

private:
    std::shared_ptr<DialogEnvironment> dialogs_;
    void commitSettings(DialogUiInterface* dialog);

    std::string configFolder_;
    IniSettingsStore* settings_;
    std::set<DialogUiInterface*> live_;
    std::set<std::string> touched_;
};

}  // namespace rotunda::host
