// serve_command.cpp - `domectl serve`: the driver behind an Alpaca server.
#include "domectl/serve_command.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "dome/dome_service.h"
#include "alpaca/alpaca_server.h"
#include "alpaca/alpaca_sources.h"
#include "dome/follower.h"
#include "dome/safety_watch.h"
#include "dome/uuid.h"
#include "pages/serve_context.h"
#include "pages/setup_pages.h"
#include "domectl/commands.h"
#include "dome/observatory_settings.h"
#include "dome/observatory_setup.h"
#include "domectl/sim_embed.h"
#include "host/host_runtime.h"
#include "plugin/driver_profile.h"

namespace rotunda::domectl {

using dome::readObservatorySettings;
using dome::safetyConfigFor;
using dome::slavingSetup;

using host::DialogRunner;
using host::DialogSession;
using host::DriverGate;
using host::HostRuntime;
using host::IniDocument;
using host::IniSettingsStore;
using host::parseIniDouble;
using host::parseIniInt;
using host::resultMeaning;

namespace A = rotunda::alpaca;
namespace D = rotunda::dome;

namespace {


// The dialog's controls that setpark works with, and the code returned
// when the dialog cannot be used as needed.
constexpr const char* kParkControl = profile::CtlParkPosition;
constexpr const char* kOkButton = profile::CtlOK;
constexpr int kDialogUnavailable = profile::ResultNoDialog;

// Sets the park position to the given azimuth and presses OK, as a user
// would. Runs after the first timer event, once the driver has filled the
// dialog.
class SetParkRunner : public DialogRunner {
public:
    explicit SetParkRunner(double azimuth) : azimuth_(azimuth) {}

    void afterTimer(DialogSession& d) override {
        if (d.userSetValue(kParkControl, azimuth_) != 0) return fail(d);
        if (d.userClick(kOkButton) != 0) return fail(d);
        accepted = true;
    }

    bool accepted = false;
    std::string failure;

private:
    void fail(DialogSession& d) {
        failure = d.lastError();
        d.finish(false);
    }

    double azimuth_;
};

// Ends serve on SIGINT or SIGTERM: the handler writes a byte to a pipe that
// the main thread waits on, whichever thread the signal lands on.
int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char byte = 1;
    const ssize_t n = ::write(gStopPipe[1], &byte, 1);
    (void)n;
}

class StopSignals {
public:
    StopSignals() {
        if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
        // A front end may have blocked them (for a sigwait of its own);
        // here they must reach the handler.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        ::pthread_sigmask(SIG_UNBLOCK, &stop, &oldMask_);
        // A client that goes away mid-reply must not end the server.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &oldPipe_);
    }
    ~StopSignals() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::sigaction(SIGPIPE, &oldPipe_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        for (int& fd : gStopPipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Blocks until a stop signal arrives; true when it did.
    bool wait() {
        if (gStopPipe[0] < 0) return false;
        pollfd p{gStopPipe[0], POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, -1);
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    // From here on a second Ctrl-C ends the program at once, should the
    // shutdown hang.
    void releaseSignals() {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
    }

private:
    struct sigaction oldInt_ {}, oldTerm_ {}, oldPipe_ {};
    sigset_t oldMask_{};
};


}  // namespace

std::string ensureUniqueId(IniSettingsStore& store, std::string& warning) {
    warning.clear();
    const auto stored = store.load().get(kServerSection, kUniqueIdKey);
    if (stored && isUuid(*stored)) return *stored;
    const std::string id = makeUuid();
    if (stored) {
        warning = "the stored " + std::string(kServerSection) + "/" + kUniqueIdKey + " \"" + *stored +
                  "\" is not a UUID; replaced by " + id;
    }
    if (store.store(kServerSection, kUniqueIdKey, id) != IniSettingsStore::Ok) {
        if (!warning.empty()) warning += "; ";
        warning += "the device's UniqueID could not be stored (" + store.lastError() +
                   "); clients will see another one next time";
    }
    return id;
}

double parkFieldValue(double azimuth) {
    const double rounded = std::round(azimuth * 100.0) / 100.0;
    return rounded >= 360.0 ? 0.0 : rounded;
}

namespace {

// Lines on serve's standard error from any thread, one whole line at a time.
class LineLog {
public:
    explicit LineLog(std::ostream& err) : err_(err) {}
    void operator()(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        err_ << "serve: " << line << std::endl;
    }

private:
    std::ostream& err_;
    std::mutex mutex_;
};

}  // namespace

int serve(HostRuntime& runtime, const ServeOptions& options, std::ostream& out, std::ostream& err) {
    // Serving did not begin: the error line, and with --json its object.
    auto failed = [&](const std::string& message) {
        err << "serve: " << message << '\n';
        if (options.json) {
            nlohmann::ordered_json j{{"command", "serve"}, {"ok", false}};
            j["error"] = {{"code", static_cast<int>(ExitFailure)}, {"message", message}};
            out << j.dump() << '\n' << std::flush;
        }
        return static_cast<int>(ExitFailure);
    };
    A::ServerConfig config;
    std::string why;
    if (!options.listen.empty() && !A::parseListenAddress(options.listen, config.address, config.port, &why))
        return reportUsageError(out, err, options.json, "serve", "--listen " + options.listen + ": " + why);
    config.discovery = options.discovery;
    if (options.discoveryPort) {
        if (*options.discoveryPort < 0 || *options.discoveryPort > 65535) {
            return reportUsageError(out, err, options.json, "serve",
                                    "--discovery-port must be a whole number from 0 to 65535, not '" +
                                        std::to_string(*options.discoveryPort) + "'");
        }
        config.discoveryPort = *options.discoveryPort;
    }
    auto lineLog = std::make_shared<LineLog>(err);
    config.log = [lineLog](const std::string& line) { (*lineLog)(line); };

    if (options.port) {
        if (const std::string refused = applyPortChoice(*options.port, &runtime.settings(), runtime.handles().port);
            !refused.empty())
            return failed(refused);
    }

    pages::ServeContext context;
    context.runtime = &runtime;
    context.settings = &runtime.settings();
    // Made first, gone last: every driver call goes through it.
    auto gate = std::make_shared<DriverGate>();
    context.gate = gate;

    std::string warning;
    const std::string uniqueId = ensureUniqueId(runtime.settings(), warning);
    if (!warning.empty()) err << "serve: warning: " << warning << '\n';

    // The safety monitor, the client watchdog and close on park, when
    // configured; settings it cannot use keep serve from starting.
    std::vector<std::string> safetyProblems;
    const std::optional<D::SafetyConfig> safetyConfig =
        safetyConfigFor(readObservatorySettings(runtime.settings().load()), runtime.settings().path(), safetyProblems);
    if (!safetyProblems.empty()) {
        std::string text;
        for (const auto& p : safetyProblems) text += (text.empty() ? "" : "; ") + p;
        return failed("the safety settings cannot be used: " + text);
    }
    std::unique_ptr<D::SafetyWatch> safety;
    config.clientRequest = [&safety] {
        if (safety) safety->clientRequest();
    };

    const auto sources = std::make_shared<A::AlpacaSources>();
    D::StoredOptions stored(runtime.settings());
    D::ServiceHooks hooks;
    hooks.openGuard = [&safety] { return safety ? safety->openRefusal() : D::Outcome{}; };
    hooks.parkStarted = [&safety] {
        if (safety) safety->parkStarted();
    };
    hooks.options = [&stored] { return stored.get(); };
    hooks.uniqueId = [uniqueId] { return uniqueId; };
    hooks.log = [lineLog](const std::string& line) { (*lineLog)(line); };
    hooks.failureLabel = A::failureLabel;
    hooks.lineMark = [&runtime] { return runtime.portFailures(); };
    hooks.lineReport = [&runtime](std::uint64_t mark) { return runtime.portReportSince(mark); };
    hooks.setParkAzimuth = [&context, &runtime, lineLog](double azimuth) -> int {
        SetParkRunner runner(parkFieldValue(azimuth));
        const int rc = context.runSettingsDialog(runner);
        if (rc != 0) {
            std::string detail = runtime.dialogs()->lastError;
            if (detail.empty() && !runtime.settings().lastError().empty())
                detail = "settings: " + runtime.settings().lastError();
            (*lineLog)("setpark: the settings dialog failed with " + std::to_string(rc) + " (" + resultMeaning(rc) +
                       ")" + (detail.empty() ? "" : ": " + detail));
            return rc;
        }
        if (!runner.accepted) {
            (*lineLog)("setpark: the park position could not be set in the settings dialog: " + runner.failure);
            return kDialogUnavailable;
        }
        return 0;
    };

    D::ServiceConfig deviceConfig;
    deviceConfig.pollPeriod = options.pollPeriod;
    deviceConfig.requestBudget = options.requestBudget;
    deviceConfig.gate = gate;
    DomeDriverInterface* const dome = runtime.handles().dome;
    D::DomeService device(dome, hooks, deviceConfig);
    context.device = &device;
    if (safetyConfig) safety = std::make_unique<D::SafetyWatch>(device, *sources, *safetyConfig, hooks.log);
    // Following the telescope (slaved): the settings are read again at each
    // start, so a changed [Slaving] section needs no restart.
    D::FollowerSlaving slaving(
        device, sources, [&runtime] { return slavingSetup(readObservatorySettings(runtime.settings().load()).slaving); },
        [lineLog](const std::string& line) { (*lineLog)(line); });
    device.setSlaving(&slaving);

    // A server whose setup pages are in place before it starts.
    auto build = [&](const A::ServerConfig& c) {
        auto s = std::make_unique<A::AlpacaServer>(device, c);
        context.http = &s->http();
        pages::installSetupPages(context);
        return s;
    };

    StopSignals signals;
    std::unique_ptr<A::AlpacaServer> server = build(config);
    if (!server->start(&why)) {
        if (!config.discovery) return failed(why);
        // Perhaps only the discovery port is taken (another Alpaca server
        // on this machine): serve without discovery rather than not at all.
        const std::string discoveryWhy = why;
        A::ServerConfig without = config;
        without.discovery = false;
        context.http = nullptr;
        server.reset();
        server = build(without);
        if (!server->start(&why)) return failed(why);
        err << "serve: warning: discovery is off: " << discoveryWhy << '\n';
    }
    device.start();
    if (safety) safety->start();
    out << A::listeningNotice(*server) << std::endl;

    signals.wait();
    const auto stopAt = DriverGate::Clock::now();
    signals.releaseSignals();
    context.stopping = true;
    // Following ends first and at once: its thread may be inside a
    // telescope read, which it leaves within that read's deadline while the
    // rest of the stop goes on; it is joined when `slaving` goes.
    device.setSlaving(nullptr);
    slaving.end("the server is stopping");
    // Whatever waits for the driver is told at once that the server stops;
    // the call the driver is in, if any, goes on.
    gate->close("the server is stopping");

    server->stop();
    // Its pages go with it: a settings page's dialog is left with Cancel.
    server.reset();
    context.http = nullptr;
    // Its last word in the state file: stopped.
    if (safety) safety->stop();
    device.stop();

    // Leave the controller unlinked, as every other command does, if the
    // driver becomes free in time for it.
    std::string notUnlinked;
    auto unlinked = std::make_shared<std::atomic<bool>>(false);
    DriverGate::Job unlink;
    unlink.what = "ending the link";
    unlink.priority = DriverGate::Priority::Urgent;
    unlink.run = [dome, unlinked] {
        if (dome->isLinked()) dome->terminateLink();
        *unlinked = true;
    };
    const DriverGate::Wait w = gate->callAfterClose(std::move(unlink), stopAt + kStopLimit - std::chrono::milliseconds(1000));
    if (w.status != DriverGate::Status::Done) {
        notUnlinked = w.holder ? "the driver is still busy with " + w.holder->what +
                                     (w.holder->step.empty() ? std::string() : " (" + w.holder->step + ")") +
                                     " since " + std::to_string(static_cast<int>(w.holder->seconds())) +
                                     " s, waiting for the controller"
                               : "the driver did not become free";
    }
    const bool ended = gate->shutdown(stopAt + kStopLimit);
    if (!ended) {
        // A thread is still inside the driver: it must not be unloaded under
        // it. End the process here; the system closes the port.
        (*lineLog)("unlinking: not done: " + (notUnlinked.empty() ? std::string("the driver did not finish in time")
                                                                  : notUnlinked) +
                   "; ending without unlinking the controller (the port closes with the process)");
        out << "Stopped serving without unlinking the controller." << std::endl;
        out.flush();
        err.flush();
        removeEmbeddedSimulatorFiles();
        std::_Exit(ExitFailure);
    }
    if (!notUnlinked.empty() && !*unlinked) {
        (*lineLog)("unlinking: not done: " + notUnlinked);
        out << "Stopped serving without unlinking the controller." << std::endl;
        return ExitFailure;
    }
    out << "Stopped serving." << std::endl;
    return ExitOk;
}

}  // namespace rotunda::domectl
