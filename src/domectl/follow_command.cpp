// follow_command.cpp - `domectl follow`: the dome follows a telescope in the
// foreground.
//
// follow links the dome and builds the observatory over it as serve does
// (dome/observatory.h: the same gate, status poller, commands and
// follower), without a safety watch and without setpark, and shows a live
// line until Ctrl-C, which ends following and stops the dome. A follow that
// ends on its own (the telescope could not be read for the give-up time)
// stops the dome too and says why.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "alpaca/alpaca_errors.h"
#include "alpaca/alpaca_sources.h"
#include "dome/observatory.h"
#include "dome/observatory_setup.h"
#include "domectl/commands.h"
#include "domectl/serve_command.h"
#include "host/ini_settings_store.h"

namespace rotunda::domectl {

using dome::ObservatorySettings;
using dome::readObservatorySettings;
using dome::slavingSetup;

using host::IniDocument;
using host::settingsProblemMessage;

using SteadyClock = std::chrono::steady_clock;

namespace {

// Formats with a fixed number of decimals, so 181.5 with 2 decimals gives "181.50". snprintf never
// writes past the 48 bytes; a longer text would be cut to 47 characters.
std::string fixedText(double v, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Lines of the device and the follower, from their threads, kept for the
// command's own thread to print between its live lines.
class LineQueue {
public:
    void push(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // Swaps the whole queue for an empty one under the lock and hands the old lines over in order.
    // The caller then prints with the lock released, so a thread that logs never waits for the
    // terminal.
    std::deque<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// A value not known yet shows as "?", so the live line keeps its shape from the first round on.
std::string orQuestion(const std::optional<double>& v, int decimals = 2) {
    return v ? fixedText(*v, decimals) : std::string("?");
}

}  // namespace

// Builds the observatory over a driver that is already connected. On failure the result is null
// and `error` holds the reason, which the caller puts into its own message.
std::unique_ptr<dome::Observatory> followObservatory(const host::DriverHandles& driver, host::IniSettingsStore* settings,
                                                     const CommandOptions& options, dome::SlavingSetup setup,
                                                     std::function<void(const std::string&)> log, std::string& error) {
    dome::DriverSide side;
    side.driver = driver;
    side.settings = settings;
    dome::ObservatoryOptions o;
    o.pollPeriod = options.pollPeriod;
    o.safety = false;
    // The observatory asks for its setup through a function. The setup of this run is moved into
    // the closure and each call returns a copy, so a telescope or tolerance from the command line
    // holds however often it is asked for.
    o.slavingSetup = [setup = std::move(setup)] { return setup; };
    o.log = std::move(log);
    o.failureLabel = alpaca::failureLabel;
    o.sources = std::make_shared<alpaca::AlpacaSources>();
    return dome::Observatory::create(std::move(side), std::move(o), error);
}

// Everything that can be refused without the dome is checked before connect(), so those returns
// have nothing to undo. After it, each way out must call disconnect(). No path gives ExitOk: a
// follow ends interrupted, by itself or with an error.
int CommandSession::follow(const std::optional<std::string>& telescopeText, std::optional<double> tolerance,
                           dome::EventLevel minimum) {
    const char* const command = "follow";
    std::optional<dome::DeviceAddress> telescope;
    if (telescopeText && (*telescopeText == "on" || *telescopeText == "off"))
        return output_.failText(command, ExitFailure,
                                "follow " + *telescopeText +
                                    " tells a running domectl serve to follow or not, and none serves these settings "
                                    "(give --server URL for one elsewhere); without a server, follow follows in the "
                                    "foreground until Ctrl-C");
    if (telescopeText) {
        const dome::AddressParse parsed = dome::parseDeviceAddress(*telescopeText);
        if (!parsed.address) return output_.usageError(command, "TELESCOPE: " + parsed.error);
        telescope = parsed.address;
    }
    // `settings` may be null. Then there is no stored problem to report, and an empty document is
    // read below, so the telescope has to come from the command line.
    if (settings) {
        if (const auto problem = settings->problem())
            return output_.failText(command, ExitFailure, settingsProblemMessage(*settings, *problem));
    }
    const ObservatorySettings stored = readObservatorySettings(settings ? settings->load() : IniDocument{});
    const dome::SlavingSetup setup = slavingSetup(stored.slaving, telescope, tolerance);
    // Two different refusals: no telescope at all is a usage error (exit code 2), while a setup
    // that is configured but has an unusable value is a failure (exit code 1) with the setup's own
    // reason.
    if (!setup.configured)
        return output_.usageError(command,
                          "no telescope to follow: give TELESCOPE (HOST:PORT/N), or store one with set "
                          "Slaving.Telescope=HOST:PORT/N");
    if (!setup.settings) return output_.failText(command, ExitFailure, "cannot follow: " + setup.problem);

    if (const int rc = connect(command)) return rc;

    // Shared, because the log function given to the observatory keeps its own reference: the queue
    // lives as long as the last holder of that function.
    auto lines = std::make_shared<LineQueue>();
    std::string why;
    const std::unique_ptr<dome::Observatory> observatory = followObservatory(
        driver_, settings, options_, setup, [lines](const std::string& line) { lines->push(line); }, why);
    if (!observatory) {
        disconnect();
        return output_.failText(command, ExitFailure, "cannot follow: " + why);
    }
    dome::DomeService& service = observatory->service();
    dome::Follower& follower = observatory->slaving().follower();
    observatory->start();
    // Following is switched on only once the observatory has been started. If it is refused, the
    // service is stopped before the driver is disconnected under it.
    if (const dome::Outcome started = service.setSlaved(true); !started.ok()) {
        service.stop();
        disconnect();
        return output_.failText(command, ExitFailure, "cannot follow: " + started.message);
    }

    // Runs on the command's own thread only. The level is judged on the text without its leading
    // time, but the line is printed whole. The live line is cleared first, so that a message does
    // not land in the middle of it.
    auto printLines = [&] {
        for (const std::string& line : lines->take()) {
            if (plainLineLevel(dome::withoutLeadingTime(line)) < minimum) continue;
            output_.clearProgress();
            err_ << "follow: " << line << '\n' << std::flush;
        }
    };
    // The steady clock keeps the elapsed time right when the system's clock is set during a long
    // follow.
    const auto t0 = SteadyClock::now();
    bool interruptedByUser = false;
    dome::FollowSnapshot snap;
    for (;;) {
        printLines();
        snap = follower.snapshot();
        // Looked at before the stop request: when the follow has ended by itself and Ctrl-C comes
        // in the same round, the end is reported with its own reason and not as an interruption.
        if (!snap.following) break;
        if (stopRequested()) {
            interruptedByUser = true;
            break;
        }
        // With nothing known yet this reads "follow: telescope az ? alt ?, target ?, dome ?, last
        // move none"; problems of the telescope and the dome are added behind it.
        std::string line = "follow: telescope az " + orQuestion(snap.telescopeAzimuth) + " alt " +
                           orQuestion(snap.telescopeAltitude) + (snap.telescopeSlewing ? " (slewing)" : "") +
                           ", target " + orQuestion(snap.target) + ", dome " + orQuestion(snap.dome) +
                           ", last move " + (snap.lastMove.empty() ? std::string("none") : snap.lastMove);
        if (!snap.telescopeProblem.empty()) line += "; telescope: " + snap.telescopeProblem;
        if (!snap.domeProblem.empty()) line += "; dome: " + snap.domeProblem;
        output_.progressLine(line);
        pause(options_.pollPeriod);
    }
    // The follower is stopped before the abort below, so that it does not order another move after
    // the dome has been told to stop.
    follower.stop(interruptedByUser ? "interrupted" : "the follow ended");
    // Whatever way it ends, the dome is left at rest.
    const dome::Outcome stopped = service.abortSlew();
    // Taken again after the stop, so that the count of gotos and the end reason in the summary are
    // the final ones and not those of the last round.
    snap = follower.snapshot();
    service.stop();
    // Printed after the service has stopped, so that lines logged while stopping are shown too,
    // ahead of the final message.
    printLines();
    disconnect();
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const std::string stopText = stopped.ok() ? std::string("the dome was stopped")
                                              : "the stop was not confirmed: " + stopped.message;
    // For example "1 goto in 12.3 s" or "0 gotos in 4.0 s".
    const std::string summary = std::to_string(snap.gotos) + (snap.gotos == 1 ? " goto" : " gotos") + " in " +
                                fixedText(elapsed, 1) + " s";
    if (interruptedByUser) return output_.failText(command, ExitInterrupted, "follow interrupted after " + summary + "; " + stopText);
    return output_.failText(command, ExitFailure, "follow ended after " + summary + ": " + snap.endReason + "; " + stopText);
}

}  // namespace rotunda::domectl
