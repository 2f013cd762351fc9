// observatory.cpp - the dome service and what works beside it, built,
// started and stopped in order.
#include "dome/observatory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>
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
    if (safety) {
        // An openshutter may ask the monitor afresh: that read and the open
        // itself fit the request's budget together.
        const auto part = std::max<std::chrono::milliseconds>(options.requestBudget / 6, std::chrono::milliseconds(100));
        safety->freshRead.connectTimeout = std::min(safety->client.connectTimeout, part);
        safety->freshRead.requestTimeout = std::min(safety->client.requestTimeout, part);
    }
    std::unique_ptr<Observatory> o(new Observatory(std::move(side), std::move(options)));
    o->safetyConfig_ = std::move(safety);
    Observatory* const self = o.get();
    if (o->safetyConfig_)
        o->safety_ = std::make_unique<SafetyWatch>(
            *o->service_, *o->options_.sources, *o->safetyConfig_,
            [self](const std::string& line) { self->record(recordOfLine(LineSource::Safety, line)); });
    StateWatchConfig watch;
    watch.period = o->options_.watchPeriod;
    watch.readTelescope = o->options_.readTelescope;
    watch.record = [self](EventRecord r) { self->record(std::move(r)); };
    o->watch_ = std::make_unique<StateWatch>(*o->service_, *o->gate_, *o->events_, &o->slaving_->follower(),
                                             o->safety_.get(), o->slavingSetup_, o->options_.sources, watch);
    return o;
}

Observatory::Observatory(DriverSide side, ObservatoryOptions options)
    : side_(std::move(side)),
      options_(std::move(options)),
      events_(options_.events ? options_.events : std::make_shared<EventLog>()),
      gate_(std::make_shared<host::DriverGate>()) {
    if (!options_.sources) options_.sources = std::make_shared<NoSources>();
    if (side_.settings) stored_.emplace(*side_.settings);

    ServiceHooks hooks;
    hooks.openGuard = [this] { return safety_ ? safety_->openRefusal() : Outcome{}; };
    hooks.parkStarted = [this] {
        if (safety_) safety_->parkStarted();
    };
    hooks.options = [this] { return stored_ ? stored_->get() : DomeOptions{}; };
    if (!options_.uniqueId.empty()) hooks.uniqueId = [id = options_.uniqueId] { return id; };
    hooks.log = [this](const std::string& line) { record(recordOfLine(LineSource::Service, line)); };
    hooks.failureLabel = options_.failureLabel;
    hooks.lineMark = side_.lineMark;
    hooks.lineReport = side_.lineReport;
    if (side_.dialogs) hooks.setParkAzimuth = [this](double azimuth) { return storeParkAzimuth(azimuth); };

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
    // The follower holds the dome no finer than its encoder can: it is
    // told the step of one tick, from the stored ticks per revolution.
    setup = [setup = std::move(setup), this] {
        SlavingSetup s = setup();
        if (s.settings && !(s.settings->encoderStep > 0.0)) {
            const int ticks = stored_ ? stored_->get().ticksPerRev : profile::DefaultTicksPerRev;
            s.settings->encoderStep = 360.0 / (ticks > 0 ? ticks : profile::DefaultTicksPerRev);
        }
        return s;
    };
    slavingSetup_ = setup;
    slaving_ = std::make_unique<FollowerSlaving>(
        *service_, options_.sources, std::move(setup),
        [this](const std::string& line) { record(recordOfLine(LineSource::Follower, line)); });
    service_->setSlaving(slaving_.get());
}

Observatory::~Observatory() {
    // The watch reads everything below: it goes first.
    watch_.reset();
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

void Observatory::log(const std::string& line) { record(recordOfLine(LineSource::Service, line)); }

std::uint64_t Observatory::record(EventRecord r) {
    if (r.time == EventRecord::WallClock::time_point{}) r.time = EventRecord::WallClock::now();
    const EventRecord copy = options_.log ? r : EventRecord{};
    const std::uint64_t seq = events_->record(std::move(r));
    if (options_.log) options_.log(formatLine(copy, LineForm::Dated));
    return seq;
}

Result<std::string> Observatory::unpark() {
    const Outcome unparked = service_->unpark();
    if (!unparked.ok()) return unparked;
    const ParkSettings park = side_.settings ? readObservatorySettings(side_.settings->load()).park : ParkSettings{};
    if (!park.openOnUnpark.usable())
        return std::string("unparked; the shutter was not opened: ") + park.openOnUnpark.why;
    if (!park.openOnUnpark.value) return std::string("unparked");
    const Outcome opened = service_->openShutter();
    if (!opened.ok()) return "unparked; the shutter was NOT opened (Park.OpenOnUnpark): " + opened.message;
    return std::string("unparked; opening the shutter (Park.OpenOnUnpark)");
}

int Observatory::storeParkAzimuth(double azimuth) {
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
    if (watch_) watch_->start();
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
    if (watch_) watch_->stop();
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

namespace {

bool startsWith(const std::string& s, std::string_view head) { return s.rfind(head, 0) == 0; }
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The service's lines: a member's failure (or its late end), the status
// polls lost and found, the link gone, a motion given up or found done.
void classifyServiceLine(EventRecord& r) {
    const std::string& t = r.text;
    auto is = [&](EventLevel level, EventKind kind) {
        r.level = level;
        r.kind = kind;
    };
    if (startsWith(t, "status polls good again")) return is(EventLevel::Info, EventKind::Link);
    if (startsWith(t, "status polls failing") || startsWith(t, "the driver reports the link gone"))
        return is(EventLevel::Error, EventKind::Link);
    if (startsWith(t, "the poller gave up")) return is(EventLevel::Error, EventKind::Motion);
    if (has(t, "reached its end after all"))
        return is(EventLevel::Info, startsWith(t, "the shutter") ? EventKind::Shutter : EventKind::Motion);
    // "<member>: ..."
    const std::size_t colon = t.find(": ");
    const std::string member = colon == std::string::npos ? std::string() : t.substr(0, colon);
    const bool done = colon != std::string::npos && startsWith(t.substr(colon + 2), "done after");
    const bool link = startsWith(member, "connect") || startsWith(member, "disconnect");
    is(done ? EventLevel::Info : EventLevel::Warning, link ? EventKind::Link : EventKind::Command);
    if (!member.empty() && member.find(' ') == std::string::npos) r.member = member;
}

// The follower's lines: started, stopped, its gotos and reads; ended or
// failing reads are warnings.
void classifyFollowerLine(EventRecord& r) {
    r.kind = EventKind::Follow;
    const std::string& t = r.text;
    // A start names its give-up time too: it is no warning.
    if (has(t, ": started") || has(t, ": stopped (")) {
        r.level = EventLevel::Info;
        return;
    }
    r.level = has(t, ": ended at ") || has(t, "cannot be read") || has(t, "giving up") ? EventLevel::Warning
                                                                                      : EventLevel::Info;
}

// The safety watch's lines: the monitor's word, and what the monitor, the
// client watchdog and close on park did about it.
void classifySafetyLine(EventRecord& r) {
    r.kind = EventKind::Safety;
    const std::string& t = r.text;
    if (has(t, "could NOT") || has(t, "cannot be closed") || startsWith(t, "safety: the state file cannot be written")) {
        r.level = EventLevel::Error;
    } else if (startsWith(t, "safety: safe again") || startsWith(t, "safety: the safety monitor says safe") ||
               startsWith(t, "close on park: closing") || startsWith(t, "close on park: the shutter is closing") ||
               startsWith(t, "close on park: close sent") || has(t, ": closed the shutter: seen closed")) {
        // A close the operator's own park setting asks for, and a close seen
        // done, are news; the close itself without a client asking is not.
        r.level = EventLevel::Info;
    } else {
        // Unsafe, unreadable, and what was done about it without a client
        // asking: the operator should see it.
        r.level = EventLevel::Warning;
    }
}

}  // namespace

EventRecord recordOfLine(LineSource source, const std::string& line) {
    EventRecord r;
    r.time = EventRecord::WallClock::now();
    r.text = withoutLeadingTime(line);
    switch (source) {
        case LineSource::Service: classifyServiceLine(r); break;
        case LineSource::Follower: classifyFollowerLine(r); break;
        case LineSource::Safety: classifySafetyLine(r); break;
    }
    return r;
}

}  // namespace rotunda::dome
