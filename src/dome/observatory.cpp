// observatory.cpp - the dome service and what works beside it, built,
// started and stopped in order.
#include "dome/observatory.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "dome/clock_text.h"
#include "dome/observatory_settings.h"
#include "dome/observatory_setup.h"
#include "dome/settings_dialog.h"
#include "host/driver_settings.h"
#include "plugin/driver_profile.h"

namespace rotunda::dome {

namespace {

// Sets the park position to the given azimuth and presses OK, as a user
// would. Runs after the first timer event, once the driver has filled the
// dialog.
class SetParkRunner : public host::DialogRunner {
public:
    explicit SetParkRunner(double azimuth) : azimuth_(azimuth) {}

    void afterTimer(host::DialogSession& d) override {
        if (d.userSetValue(profile::CtlParkPosition, azimuth_) != 0) return fail(d);
        if (d.userClick(profile::CtlOK) != 0) return fail(d);
        accepted = true;
    }

    bool accepted = false;
    std::string failure;

private:
    void fail(host::DialogSession& d) {
        failure = d.lastError();
        d.finish(false);
    }

    double azimuth_;
};

// For a front end that reads no other device: every read says so.
class NoSources final : public SourceMaker {
    class Unread final : public TelescopeSource, public SafetySource {
    public:
        explicit Unread(const DeviceAddress& address) : name_(address.text()) {}
        std::string name() const override { return name_; }
        Reading<TelescopeReport> read() override { return {std::nullopt, why()}; }
        Reading<double> siteLatitude() override { return {std::nullopt, why()}; }
        Reading<bool> isSafe() override { return {std::nullopt, why()}; }
        void close() override {}

    private:
        std::string why() const { return name_ + ": this front end cannot read other devices"; }
        std::string name_;
    };

public:
    std::unique_ptr<TelescopeSource> telescope(const DeviceAddress& a, const ReadDeadlines&) const override {
        return std::make_unique<Unread>(a);
    }
    std::unique_ptr<SafetySource> safetyMonitor(const DeviceAddress& a, const ReadDeadlines&) const override {
        return std::make_unique<Unread>(a);
    }
};

}  // namespace

double parkFieldValue(double azimuth) {
    const double rounded = std::round(azimuth * 100.0) / 100.0;
    return rounded >= 360.0 ? 0.0 : rounded;
}

DriverSide DriverSide::of(host::HostRuntime& runtime) {
    DriverSide side;
    side.driver = runtime.handles();
    side.settings = &runtime.settings();
    side.dialogs = runtime.dialogs();
    host::HostRuntime* const rt = &runtime;
    side.lineMark = [rt] { return rt->portFailures(); };
    side.lineReport = [rt](std::uint64_t mark) { return rt->portReportSince(mark); };
    return side;
}

std::unique_ptr<Observatory> Observatory::create(DriverSide side, ObservatoryOptions options, std::string& error) {
    error.clear();
    std::optional<SafetyConfig> safety;
    if (options.safety && side.settings) {
        // Settings the safety watch cannot use keep the observatory from
        // being built.
        std::vector<std::string> problems;
        safety = safetyConfigFor(readObservatorySettings(side.settings->load()), side.settings->path(), problems);
        if (!problems.empty()) {
            for (const auto& p : problems) error += (error.empty() ? "" : "; ") + p;
            error = "the safety settings cannot be used: " + error;
            return nullptr;
        }
    }
    std::unique_ptr<Observatory> o(new Observatory(std::move(side), std::move(options)));
    o->safetyConfig_ = std::move(safety);
    if (o->safetyConfig_)
        o->safety_ = std::make_unique<SafetyWatch>(*o->service_, *o->options_.sources, *o->safetyConfig_,
                                                   o->options_.log);
    return o;
}

Observatory::Observatory(DriverSide side, ObservatoryOptions options)
    : side_(std::move(side)), options_(std::move(options)), gate_(std::make_shared<host::DriverGate>()) {
    if (!options_.sources) options_.sources = std::make_shared<NoSources>();
    if (side_.settings) stored_.emplace(*side_.settings);

    ServiceHooks hooks;
    hooks.openGuard = [this] { return safety_ ? safety_->openRefusal() : Outcome{}; };
    hooks.parkStarted = [this] {
        if (safety_) safety_->parkStarted();
    };
    hooks.options = [this] { return stored_ ? stored_->get() : DomeOptions{}; };
    if (!options_.uniqueId.empty()) hooks.uniqueId = [id = options_.uniqueId] { return id; };
    hooks.log = options_.log;
    hooks.failureLabel = options_.failureLabel;
    hooks.lineMark = side_.lineMark;
    hooks.lineReport = side_.lineReport;
    if (side_.dialogs) hooks.setParkAzimuth = [this](double azimuth) { return setParkAzimuth(azimuth); };

    ServiceConfig config;
    config.pollPeriod = options_.pollPeriod;
    config.requestBudget = options_.requestBudget;
    config.gate = gate_;
    service_ = std::make_unique<DomeService>(side_.driver.dome, std::move(hooks), config);

    // Following the telescope (slaved): the settings are read again at each
    // start, so a changed [Slaving] section needs no restart.
    std::function<SlavingSetup()> setup = options_.slavingSetup;
    if (!setup) {
        host::IniSettingsStore* const settings = side_.settings;
        setup = [settings] {
            return slavingSetup(readObservatorySettings(settings ? settings->load() : host::IniDocument{}).slaving);
        };
    }
    slaving_ = std::make_unique<FollowerSlaving>(*service_, options_.sources, std::move(setup), options_.log);
    service_->setSlaving(slaving_.get());
}

Observatory::~Observatory() {
    if (!stopped_) {
        service_->setSlaving(nullptr);
        slaving_->end("the observatory is stopping");
        if (safety_) safety_->stop();
        service_->stop();
    }
    // The follower's threads may still call into the service: they go
    // first, then the watch, then the service.
    slaving_.reset();
    safety_.reset();
    service_.reset();
}

void Observatory::log(const std::string& line) const {
    if (options_.log) options_.log(logTime() + " " + line);
}

int Observatory::setParkAzimuth(double azimuth) {
    SetParkRunner runner(parkFieldValue(azimuth));
    const int rc = runSettingsDialog(side_.driver, *side_.dialogs, gate_.get(), runner);
    if (rc != 0) {
        std::string detail = side_.dialogs->lastError;
        if (detail.empty() && side_.settings && !side_.settings->lastError().empty())
            detail = "settings: " + side_.settings->lastError();
        log("setpark: the settings dialog failed with " + std::to_string(rc) + " (" + host::resultMeaning(rc) + ")" +
            (detail.empty() ? "" : ": " + detail));
        return rc;
    }
    if (!runner.accepted) {
        log("setpark: the park position could not be set in the settings dialog: " + runner.failure);
        return profile::ResultNoDialog;
    }
    return 0;
}

void Observatory::clientRequest() {
    if (safety_) safety_->clientRequest();
}

void Observatory::start() {
    service_->start();
    if (safety_) safety_->start();
}

void Observatory::beginStop(const std::string& why) {
    // Following ends first and at once: its thread may be inside a
    // telescope read, which it leaves within that read's deadline while the
    // rest of the stop goes on; it is joined when the observatory goes.
    service_->setSlaving(nullptr);
    slaving_->end(why);
    // Whatever waits for the driver is told at once; the call the driver is
    // in, if any, goes on.
    gate_->close(why);
}

Observatory::Stopped Observatory::finishStop(Clock::time_point unlinkBy, Clock::time_point endBy) {
    stopped_ = true;
    // The safety watch's last word in its state file: stopped.
    if (safety_) safety_->stop();
    service_->stop();

    // Leave the controller unlinked, as every command does, if the driver
    // becomes free in time for it.
    Stopped out;
    DomeDriverInterface* const dome = side_.driver.dome;
    auto unlinked = std::make_shared<std::atomic<bool>>(false);
    host::DriverGate::Job unlink;
    unlink.what = "ending the link";
    unlink.priority = host::DriverGate::Priority::Urgent;
    unlink.run = [dome, unlinked] {
        if (dome->isLinked()) dome->terminateLink();
        *unlinked = true;
    };
    const host::DriverGate::Wait w = gate_->callAfterClose(std::move(unlink), unlinkBy);
    if (w.status != host::DriverGate::Status::Done) {
        out.notUnlinked = w.holder ? "the driver is still busy with " + w.holder->what +
                                         (w.holder->step.empty() ? std::string() : " (" + w.holder->step + ")") +
                                         " since " + std::to_string(static_cast<int>(w.holder->seconds())) +
                                         " s, waiting for the controller"
                                   : "the driver did not become free";
    }
    out.driverFree = gate_->shutdown(endBy);
    out.unlinked = *unlinked;
    return out;
}

}  // namespace rotunda::dome
