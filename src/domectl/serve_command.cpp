// serve_command.cpp - `domectl serve`: the driver behind an Alpaca server.
#include "domectl/serve_command.h"

#include "cli/rotunda_version.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "alpaca/alpaca_errors.h"
#include "alpaca/alpaca_server.h"
#include "alpaca/alpaca_sources.h"
#include "dome/clock_text.h"
#include "dome/event_log.h"
#include "dome/observatory.h"
#include "dome/uuid.h"
#include "domectl/commands.h"
#include "domectl/server_file.h"
#include "domectl/sim_embed.h"
#include "host/host_runtime.h"
#include "host/host_services.h"
#include "pages/serve_context.h"
#include "pages/setup_pages.h"

namespace rotunda::domectl {

using host::HostRuntime;
using host::IniSettingsStore;

namespace {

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

namespace {

// Whether standard error is the journal's stream: systemd names it in
// JOURNAL_STREAM ("device:inode") for a service whose output it records.
bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// Removes the server file at the end of serve, however it ends.
class ServerFileClaim {
public:
    explicit ServerFileClaim(std::string path) : path_(std::move(path)) {}
    ~ServerFileClaim() { releaseServerFile(path_); }
    ServerFileClaim(const ServerFileClaim&) = delete;
    ServerFileClaim& operator=(const ServerFileClaim&) = delete;

private:
    std::string path_;
};

std::string refusalForRunning(const ServerRecord& first, const std::string& settingsPath) {
    return "another domectl serve (pid " + std::to_string(first.pid) + ") serves the settings " + settingsPath +
           " at " + first.url + "; stop it first, or give this one other settings (--settings FILE)";
}

}  // namespace

dome::EventLevel plainLineLevel(const std::string& line) {
    // The dome's classes write plain lines for the operator; those that
    // tell of a fault are warnings, the rest news.
    static const char* const faults[] = {"fail",      "not done",    "did not",  "cannot",     "could not",
                                         "unsafe",    "unreadable",  "lost",     "gave up",    "given up",
                                         "not confirmed", "refused", "error",     "warning",
                                         "closing the shutter", "parking the dome", "no longer", "stale"};
    for (const char* f : faults) {
        if (line.find(f) != std::string::npos) return dome::EventLevel::Warning;
    }
    return dome::EventLevel::Info;
}

std::string servedPortLine(const std::string& port, bool simulator) {
    std::string line = "Serial port: " + (port.empty() ? std::string("(none stored)") : port);
    if (simulator) return line + " (the built-in simulator's, for this run)";
    if (port.empty()) return line + " (store one with --port DEVICE or domectl port DEVICE)";
    struct stat st {};
    if (::stat(port.c_str(), &st) != 0) return line + " (not there: " + std::strerror(errno) + ")";
    if (!S_ISCHR(st.st_mode)) return line + " (there, but no terminal device)";
    return line + " (there)";
}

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
    alpaca::ServerConfig config;
    std::string why;
    if (!options.listen.empty() && !alpaca::parseListenAddress(options.listen, config.address, config.port, &why))
        return reportUsageError(out, err, options.json, "serve", "--listen " + options.listen + ": " + why);
    config.discovery = options.discovery;
    // The management API and /setup name the program's own version.
    config.info.manufacturerVersion = rotunda::kVersion;
    if (options.discoveryPort) {
        if (*options.discoveryPort < 0 || *options.discoveryPort > 65535) {
            return reportUsageError(out, err, options.json, "serve",
                                    "--discovery-port must be a whole number from 0 to 65535, not '" +
                                        std::to_string(*options.discoveryPort) + "'");
        }
        config.discoveryPort = *options.discoveryPort;
    }
    // One server for one settings file: a second one would fight the first
    // for the port and the settings.
    const std::string settingsPath = runtime.settings().path();
    if (const auto first = runningServer(settingsPath)) return failed(refusalForRunning(*first, settingsPath));

    // Every line of serve from here on is an event: the sink writes those
    // of the level asked for, in the dated form or the journal's.
    dome::EventLog events;
    const dome::LineForm form = options.logForm ? *options.logForm
                                : stderrIsJournal() ? dome::LineForm::Journal
                                                    : dome::LineForm::Dated;
    dome::LineSink sink(events, err, options.logLevel, form, form == dome::LineForm::Journal ? "" : "serve: ");
    dome::EventLog* const eventLog = &events;
    auto lineLog = std::make_shared<std::function<void(const std::string&)>>([eventLog](const std::string& line) {
        const std::string text = dome::withoutLeadingTime(line);
        eventLog->record(plainLineLevel(text), dome::EventKind::Server, text);
    });
    // Said before the sink is done with what came before.
    auto say = [&](const std::string& line) {
        events.flush();
        out << line << std::endl;
    };
    config.log = [lineLog](const std::string& line) { (*lineLog)(line); };
    config.events = &events;
    config.recordReads = options.recordReads;

    if (options.port) {
        if (const std::string refused = applyPortChoice(*options.port, &runtime.settings(), runtime.handles().port);
            !refused.empty())
            return failed(refused);
    }

    std::string warning;
    dome::ObservatoryOptions o;
    o.pollPeriod = options.pollPeriod;
    o.requestBudget = options.requestBudget;
    o.uniqueId = ensureUniqueId(runtime.settings(), warning);
    if (!warning.empty()) events.record(dome::EventLevel::Warning, dome::EventKind::Server, warning);
    o.log = [lineLog](const std::string& line) { (*lineLog)(line); };
    o.failureLabel = alpaca::failureLabel;
    o.sources = std::make_shared<alpaca::AlpacaSources>();
    const std::unique_ptr<dome::Observatory> observatory =
        dome::Observatory::create(dome::DriverSide::of(runtime), std::move(o), why);
    if (!observatory) return failed(why);
    dome::Observatory* const obs = observatory.get();
    config.clientRequest = [obs] { obs->clientRequest(); };

    pages::ServeContext context;
    context.runtime = &runtime;
    context.settings = &runtime.settings();
    context.gate = observatory->gate();
    context.device = &observatory->service();

    // A server whose setup pages are in place before it starts.
    auto build = [&](const alpaca::ServerConfig& c) {
        auto s = std::make_unique<alpaca::AlpacaServer>(observatory->service(), c);
        context.http = &s->http();
        context.serverName = s->info().serverName;
        context.manufacturer = s->info().manufacturer;
        context.manufacturerVersion = s->info().manufacturerVersion;
        pages::installSetupPages(context);
        return s;
    };

    StopSignals signals;
    std::unique_ptr<alpaca::AlpacaServer> server = build(config);
    if (!server->start(&why)) {
        if (!config.discovery) return failed(why);
        // Perhaps only the discovery port is taken (another Alpaca server
        // on this machine): serve without discovery rather than not at all.
        const std::string discoveryWhy = why;
        alpaca::ServerConfig without = config;
        without.discovery = false;
        context.http = nullptr;
        server.reset();
        server = build(without);
        if (!server->start(&why)) return failed(why);
        events.record(dome::EventLevel::Warning, dome::EventKind::Server, "discovery is off: " + discoveryWhy);
    }
    // Where the other domectl commands find this server, from now until
    // it stops.
    const std::string serverFile = serverFilePath(settingsPath);
    ServerRecord record;
    record.pid = static_cast<int>(::getpid());
    // The address really bound, not the --listen text ("127.1", a name):
    // the other commands connect to it as written.
    record.url = localServerUrl(server->boundAddresses().empty() ? server->address() : server->boundAddresses().front(),
                                server->port());
    record.address = record.url.substr(std::strlen("http://"));
    if (SerialPortParams2Interface* port = runtime.handles().port) {
        host::HostString name;
        port->portName(name);
        record.serialPort = name.str();
    }
    record.started = dome::logTime();
    ServerRecord holder;
    std::string claimError;
    if (!claimServerFile(serverFile, record, holder, claimError)) {
        if (holder.pid != 0) {
            server->stop();
            return failed(refusalForRunning(holder, settingsPath));
        }
        events.record(dome::EventLevel::Warning, dome::EventKind::Server,
                      "other domectl commands will not find this server: " + claimError);
    }
    ServerFileClaim claim(serverFile);

    observatory->start();
    say(alpaca::listeningNotice(*server));
    say(servedPortLine(record.serialPort, options.port && !options.port->persist));
    events.record(dome::EventLevel::Info, dome::EventKind::Server,
                  "serving " + record.url + ", linking through " + record.serialPort);

    signals.wait();
    const auto stopAt = dome::Observatory::Clock::now();
    signals.releaseSignals();
    context.stopping = true;
    observatory->beginStop("the server is stopping");
    server->stop();
    // Its pages go with it: a settings page's dialog is left with Cancel.
    server.reset();
    context.http = nullptr;
    const dome::Observatory::Stopped stopped =
        observatory->finishStop(stopAt + kStopLimit - std::chrono::milliseconds(1000), stopAt + kStopLimit);
    if (!stopped.driverFree) {
        // A thread is still inside the driver: it must not be unloaded under
        // it. End the process here; the system closes the port.
        (*lineLog)(dome::logTime() + " unlinking: not done: " +
                   (stopped.notUnlinked.empty() ? std::string("the driver did not finish in time") : stopped.notUnlinked) +
                   "; ending without unlinking the controller (the port closes with the process)");
        say("Stopped serving without unlinking the controller.");
        out.flush();
        err.flush();
        removeEmbeddedSimulatorFiles();
        releaseServerFile(serverFile);
        std::_Exit(ExitFailure);
    }
    if (!stopped.unlinked) {
        (*lineLog)("unlinking: not done: " + stopped.notUnlinked);
        say("Stopped serving without unlinking the controller.");
        return ExitFailure;
    }
    say("Stopped serving.");
    return ExitOk;
}

}  // namespace rotunda::domectl
