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

#include "host_interfaces.h"

namespace rotunda::host {

struct DialogEnvironment;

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
class HostFacade : public HostFacadeForDriversInterface {
public:
    HostFacade(std::shared_ptr<DialogEnvironment> dialogs, std::string configFolder);
    ~HostFacade() override;

    int version() const override { return 1; }
    int hostName(BasicStringInterface& name) const override;
    int pathToWriteConfigFiles(BasicStringInterface& path) const override;
    int messageBox(const char* title, const char* message) override;
    int doCommand(const int& command, void* input, void** output) override;

    // Result of an unknown command or a misuse of a known one.
    static constexpr int UnknownCommand = 1;
    static constexpr int BadArgument = 2;

    std::size_t liveDialogs() const { return live_.size(); }

private:
    std::shared_ptr<DialogEnvironment> dialogs_;
    std::string configFolder_;
    std::set<DialogUiInterface*> live_;
};

}  // namespace rotunda::host
