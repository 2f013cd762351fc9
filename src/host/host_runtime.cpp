// host_runtime.cpp - the host's services around one loaded driver.
#include "host/host_runtime.h"

#include <atomic>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "host/driver_settings.h"
#include "host/host_services.h"

namespace rotunda::host {

// The driver's port, with a count of its failures and the words of the
// last one: the port's own last error stays until its next open, so on its
// own it cannot tell an old failure from one of the call just made.
class HostRuntime::NotingPort final : public SerialPortInterface {
public:
    explicit NotingPort(std::unique_ptr<LineWatch> line) : line_(std::move(line)), port_(&line_->port()) {}

    PosixSerialPort& port() { return *port_; }
    LineWatch& line() { return *line_; }
    std::uint64_t failures() const { return failures_.load(); }
    // The first failure after the mark is the cause; what came after it
    // (a reconnection that could not open the port, say) is added.
    std::string reportSince(std::uint64_t mark) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t count = failures_.load();
        if (count > mark) {
            const std::uint64_t firstSeq = mark + 1;
            std::string first, last = last_;
            for (const auto& [seq, text] : recent_) {
                if (seq == firstSeq) first = text;
            }
            if (first.empty()) first = recent_.empty() ? last : recent_.front().second;
            if (last.empty() || last == first) return first;
            return first + "; then " + last;
        }
        const std::string& name = port_->portName();
        return name.empty() ? std::string() : "port " + name;
    }

    int open(const char* portName, const std::uint64_t& baudRate, const Parity& parity, void* reserved) override {
        return note(line_->open(portName, baudRate, parity, reserved));
    }
    int close() override { return note(line_->close()); }
    bool isOpen() const override { return line_->isOpen(); }
    int flush() override { return note(line_->flush()); }
    int purge() override { return note(line_->purge()); }
    int bytesWaitingToBeRead(std::uint64_t& count) override { return note(line_->bytesWaitingToBeRead(count)); }
    int read(void* destination, std::uint64_t count, std::uint64_t& bytesRead,
             const std::uint64_t& timeoutMs) override {
        return note(line_->read(destination, count, bytesRead, timeoutMs));
    }
    int write(const void* source, const std::uint64_t& count, std::uint64_t& bytesWritten) override {
        return note(line_->write(source, count, bytesWritten));
    }

private:
    int note(int result) {
        if (result != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = port_->lastError();
            if (last_.empty()) last_ = "port " + port_->portName() + ": result " + std::to_string(result);
            const std::uint64_t seq = failures_.fetch_add(1) + 1;
            recent_.emplace_back(seq, last_);
            if (recent_.size() > 16) recent_.pop_front();
        }
        return result;
    }

    // The line watch (frames, trace) sits between this and the port.
    std::unique_ptr<LineWatch> line_;
    PosixSerialPort* port_;
    std::atomic<std::uint64_t> failures_{0};
    mutable std::mutex mutex_;
    std::string last_;
    std::deque<std::pair<std::uint64_t, std::string>> recent_;
};

std::unique_ptr<HostRuntime> HostRuntime::create(const RuntimeOptions& options, std::string& error) {
    {
        const IniSettingsStore check(options.settingsPath);
        const IniSettingsStore::Snapshot stored = check.snapshot();
        if (!stored.problem.empty()) {
            error = settingsProblemMessage(check, stored.problem);
            return nullptr;
        }
    }
    std::unique_ptr<HostRuntime> rt(new HostRuntime);
    rt->dialogs_ = rotunda::host::driver::dialogEnvironment();
    rt->dialogs_->timerPeriod = options.timerPeriod;

    HostServices services;
    auto trace = options.trace ? std::make_shared<TraceSink>(std::cerr) : nullptr;
    auto serial = std::make_unique<NotingPort>(std::make_unique<LineWatch>(std::make_unique<PosixSerialPort>(), trace));
    auto settings = std::make_unique<IniSettingsStore>(options.settingsPath);
    rt->serial_ = &serial->port();
    rt->noting_ = serial.get();
    rt->line_ = &serial->line();
    rt->settings_ = settings.get();
    services.serial = std::move(serial);
    services.settings = std::move(settings);
    services.facade = std::make_unique<HostFacade>(
        rt->dialogs_, std::filesystem::path(options.settingsPath).parent_path().string(), rt->settings_);
    services.sleeper = std::make_unique<HostSleeper>();
    if (trace) {
        services.logger = std::make_unique<TraceLogger>(trace);
    } else {
        services.logger = std::make_unique<HostLogger>(options.verbose);
    }
    services.mutex = std::make_unique<HostMutex>();
    services.tickCount = std::make_unique<HostTickCount>();

    rt->plugin_ = LoadedPlugin::load(options.pluginPath, std::move(services), error);
    if (!rt->plugin_) return nullptr;
    // What the driver has just read (it reads its settings when it is made).
    rt->warnings_ = driver::settingWarnings(rt->settings_->load());
    rt->dialogs_->uiFolder = rt->plugin_->folder();
    return rt;
}

HostRuntime::~HostRuntime() {
    // The driver goes first; it deletes the services it owns.
    plugin_.reset();
}

DriverHandles HostRuntime::handles() const {
    DriverHandles h;
    h.dome = &plugin_->driver();
    h.port = plugin_->portParams();
    h.dialog = plugin_->settingsDialog();
    h.pluginName = plugin_->name();
    return h;
}

std::uint64_t HostRuntime::portFailures() const { return noting_ ? noting_->failures() : 0; }

std::string HostRuntime::portReportSince(std::uint64_t mark) const {
    return noting_ ? noting_->reportSince(mark) : std::string();
}

}  // namespace rotunda::host
