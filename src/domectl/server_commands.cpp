// server_commands.cpp - domectl's commands through a running server.
#include "domectl/server_commands.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "alpaca/alpaca_client.h"
#include "alpaca/alpaca_errors.h"
#include "dome/clock_text.h"
#include "dome/device_address.h"
#include "dome/motion_watch.h"
#include "dome/observatory_settings.h"
#include "dome/observatory_setup.h"
#include "host/ini_settings_store.h"

namespace rotunda::domectl {

using alpaca::AlpacaClient;
using alpaca::ClientError;
using alpaca::ClientResult;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Locale-bound printf text with a fixed number of decimals, for messages and for the Azimuth field
// sent to the server alike. A text longer than 63 characters is cut by snprintf rather than
// overrunning the buffer.
std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The steady clock keeps the limits measured with this from jumping when the machine's wall clock
// is set.
double secondsSince(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The client's words for a failed call; it names the server, the member
// and the server's own reason.
template <class T>
std::string why(const ClientResult<T>& r) {
    // Meant for a result that is not ok(); the callers test that first.
    return r.error.message;
}

// True when the server itself answered with this Alpaca error number. The kind is tested along
// with the number, so that a failed connection or a bad HTTP reply does not pass for an answer of
// the device.
template <class T>
bool isAlpacaError(const ClientResult<T>& r, int number) {
    return !r.ok() && r.error.kind == ClientError::Kind::Alpaca && r.error.errorNumber == number;
}

// The commands that run on the settings file alone, or on this machine's
// ports, and so beside a server as without one.
bool runsBeside(const std::string& name) {
    return name == "settings" || name == "set" || name == "help" || name == "port" || name == "ports";
}

}  // namespace

// Empty means the command may go on; otherwise the text is the whole refusal. A pid above 0 stands
// for a serve running on this machine, anything else for a server named with --server, and both
// the reason and the advice differ between the two.
std::string besideServerRefusal(const CommandEntry& c, const ParsedCommand& parsed, const ServerTarget& target) {
    const std::string& n = c.name;
    const std::string who = target.pid > 0
                                ? "domectl serve (pid " + std::to_string(target.pid) + ") holds the controller's port"
                                : "the server at " + target.address + " is named with --server";
    // A clause without capital or full stop, because the refusals below set it in the middle or at
    // the end of their own sentences.
    const std::string stop = target.pid > 0 ? "stop the server first (sudo systemctl stop domectl-serve, or Ctrl-C "
                                              "where it runs)"
                                            : "run it without --server while no server holds the port";
    if (n == "configure" || n == "calibrate" || n == "debounce")
        return who + ": " + n + " needs the driver's settings dialog, which the server holds; " + stop +
               ", or use the server's setup page at " + target.url + "/setup";
    if (n == "status" || n == "goto" || n == "park" || n == "unpark" || n == "home" || n == "open" || n == "close" ||
        n == "abort" || n == "sync")
        return {};
    // The server can be told to follow or not to follow, but not what or how closely. So on, off
    // or no word pass, while another word, taken as a telescope, or a --tolerance is refused
    // rather than silently dropped.
    if (n == "follow") {
        const std::optional<std::string>& word = parsed.args.word;
        if (word && *word != "on" && *word != "off")
            return who + ": it follows the telescope stored in its settings (Slaving.Telescope), not " + *word +
                   "; use follow on or follow off, or " + stop;
        if (parsed.args.options.has("--tolerance"))
            return who + ": it follows with the tolerance stored in its settings (Slaving.Tolerance); " + stop +
                   " to follow with another one";
        return {};
    }
    // With a local serve (pid 4242, say) `settings` gets an empty text and runs as usual; with
    // --server the same command is refused, as it would act on this machine and not on the server
    // named.
    if (runsBeside(n)) return target.pid > 0 ? std::string() : n + " does not go through a server: run it without --server";
    return who + ": " + n + " needs a link of its own to the controller; " + stop;
}

// Reads the options from the member options_ from here on: the parameter has been moved from by
// the time output_ is built.
ServerSession::ServerSession(ServerTarget target, CommandOptions options, std::ostream& out, std::ostream& err)
    : target_(std::move(target)), options_(std::move(options)), out_(out), output_(out, err, options_) {
    output_.setServer(target_.address, target_.url);
    const dome::AddressParse parsed = dome::parseDeviceAddress(target_.address + "/0");
    alpaca::ClientOptions o;
    // A command may wait for the driver up to the server's request budget.
    o.requestTimeout = std::chrono::milliseconds(10000);
    // One ClientID for every domectl run: the link's hold that a command
    // takes is domectl's, the next run's too, not one per process that
    // nobody could give back.
    o.clientId = kDomectlClientId;
    client_ = std::make_unique<AlpacaClient>(parsed.address.value_or(dome::DeviceAddress{"127.0.0.1", 11111, 0}),
                                             "dome", o);
}

// Defaulted here rather than in the class, where AlpacaClient is a complete type, as the deleter
// of a unique_ptr needs.
ServerSession::~ServerSession() = default;

// The waiting loops of this class go through here, so a `wait` set by the caller replaces the real
// sleep in all of them. The loops' time limits still run on the steady clock, whatever `wait`
// does.
void ServerSession::pause(std::chrono::milliseconds period) {
    if (wait) {
        wait(period);
    } else {
        std::this_thread::sleep_for(period);
    }
}

// Returns the exit code. A parse error is answered before anything is looked at, and the azimuth
// of goto and sync is dereferenced without a test: the parser must have set it whenever p.error is
// empty. A word that is no command has no entry, keeps its own text as the name, and falls through
// to the usage exit at the end.
int ServerSession::execute(const ParsedCommand& p) {
    const std::string name = p.entry ? p.entry->name : p.word;
    if (!p.error.empty()) return output_.usageError(name, p.error);
    const CommandArgs& a = p.args;
    if (name == "status") return status(a.options.has("--watch"));
    if (name == "goto") return gotoAzimuth(*a.azimuth);
    if (name == "park") return park();
    if (name == "unpark") return unpark();
    if (name == "home") return home();
    if (name == "open") return open();
    if (name == "close") return close();
    if (name == "abort") return abort();
    if (name == "sync") return sync(*a.azimuth);
    if (name == "follow") return follow(a.word, a.options.has("--tolerance"));
    return output_.failText(name.c_str(), ExitUsage, name + " does not go through a server");
}

// Comes from the settings file and the state file beside it, not from the server, so it can be
// told even when the server does not answer. Empty when no settings path is set or when the
// settings configure no monitor and no watchdog. The settings are loaded anew on each call, so a
// running watch picks up a change.
std::optional<std::string> ServerSession::safetyWord() const {
    if (settingsPath.empty()) return std::nullopt;
    host::IniSettingsStore store(settingsPath);
    if (!dome::safetyConfigured(dome::readObservatorySettings(store.load()))) return std::nullopt;
    return dome::safetyStatusFromFile(settingsPath, std::chrono::system_clock::now());
}

// Reads the state one member at a time. False with `failure` set at the first needed read that
// fails; `s` may then be partly filled and must not be shown. What can be done without
// (cansetshutter, canpark, slaved, the safety text) does not fail the whole status.
bool ServerSession::readStatus(DomeStatus& s, std::string& failure) {
    // Whoever linked it: a dome whose link is down answers NotConnected.
    const ClientResult<double> azimuth = client_->getDouble("azimuth");
    // The azimuth is read first because it also shows whether the dome is linked: NotConnected
    // gets a text that says how to link it, other errors the client's own words.
    if (isAlpacaError(azimuth, alpaca::error::NotConnected)) {
        failure = "the server is not linked to the controller: the dome's state is not known (a motion command links it)";
        return false;
    }
    if (!azimuth) {
        failure = why(azimuth);
        return false;
    }
    s.azimuth = *azimuth.value;
    const ClientResult<bool> slewing = client_->getBool("slewing");
    if (!slewing) {
        failure = why(slewing);
        return false;
    }
    s.moving = *slewing.value;
    const ClientResult<bool> canShutter = client_->getBool("cansetshutter");
    // Just a clear "no" means there is no shutter. If this read fails, the shutter's state is
    // asked for all the same, and a failure there ends the status.
    if (canShutter && !*canShutter.value) {
        s.shutter = ShutterWord::None;
    } else {
        const ClientResult<int> shutter = client_->getInt("shutterstatus");
        if (!shutter) {
            failure = why(shutter);
            return false;
        }
        s.shutter = shutterFromAlpaca(*shutter.value);
        // A number without a word of its own is passed on as it came, so that the user sees what
        // the server said.
        if (s.shutter == ShutterWord::NotKnown) s.shutterWhy = "the server reports " + std::to_string(*shutter.value);
    }
    const ClientResult<bool> parked = client_->getBool("atpark");
    if (!parked) {
        failure = why(parked);
        return false;
    }
    s.parked = *parked.value;
    // When the read fails, the field keeps the value DomeStatus starts with.
    if (const ClientResult<bool> canPark = client_->getBool("canpark")) s.parkPositionSet = *canPark.value;
    const ClientResult<bool> home = client_->getBool("athome");
    if (!home) {
        failure = why(home);
        return false;
    }
    s.atHome = *home.value;
    const ClientResult<bool> slaved = client_->getBool("slaved");
    // A follow that ended on an error is told once, as an error: it does
    // not follow now.
    if (slaved) {
        s.following = *slaved.value;
    } else if (isAlpacaError(slaved, alpaca::error::SlavingEnded)) {
        s.following = false;
    }
    s.safety = safetyWord();
    return true;
}

// Once, the state or a failure with its exit code; with `watch`, a screen per period until a stop
// is requested, where a failed read is shown and the next round tries again.
int ServerSession::status(bool watch) {
    if (!watch) {
        DomeStatus s;
        std::string failure;
        if (!readStatus(s, failure)) {
            // The safety text does not depend on the server, so it is given although the state
            // could not be read. With --json it is left out, since a plain line would spoil the
            // JSON output.
            if (const auto safety = safetyWord(); safety && !options_.json) out_ << "safety: " << *safety << '\n';
            return output_.failText("status", ExitFailure, failure);
        }
        output_.emit("status", statusFields(s));
        return ExitOk;
    }
    // Kept across the rounds: if reads fail from 21:00:00 on, the screen at 21:00:30 still says
    // "since 21:00:00". The first good read clears it.
    std::optional<std::chrono::system_clock::time_point> failingSince;
    while (!stopRequested()) {
        DomeStatus s;
        std::string failure;
        const auto now = std::chrono::system_clock::now();
        std::vector<std::string> lines{"status at " + dome::clockTime(now) + " via the server at " + target_.address +
                                       " (Ctrl-C ends)"};
        Json j{{"command", "status"}};
        if (readStatus(s, failure)) {
            failingSince.reset();
            j["ok"] = true;
            for (const Field& f : statusFields(s)) {
                j[f.key] = f.value;
                // A field without a label goes into the JSON alone, not onto the screen.
                if (!f.label.empty()) lines.push_back(f.label + ": " + f.text);
            }
        } else {
            if (!failingSince) failingSince = now;
            const std::string text = "state not known since " + dome::clockTime(*failingSince) + ": " + failure;
            lines.push_back(text);
            j["ok"] = false;
            j["error"] = Json{{"code", static_cast<int>(ExitFailure)}, {"message", text}};
        }
        j["server"] = target_.url;
        output_.screen(lines, j.dump());
        // Waits in steps of 50 ms, so that Ctrl-C is noticed soon even with a long period. The
        // period counts from the end of a round, so the reads' own time comes on top of it.
        const auto end = SteadyClock::now() + options_.watchPeriod;
        while (!stopRequested() && SteadyClock::now() < end) pause(std::chrono::milliseconds(50));
    }
    // Ending a watch with Ctrl-C is its normal end, hence no failure.
    return ExitOk;
}

// Makes sure the server holds its link before a command that needs the dome. Returns ExitOk when
// linked, otherwise the exit code of an error already printed, which the callers return as it is;
// their `if (rc = ...)` relies on ExitOk being 0.
int ServerSession::ensureConnected(const char* command) {
    const ClientResult<bool> connected = client_->getBool("connected");
    if (!connected) return output_.failText(command, ExitFailure, why(connected));
    if (*connected.value) return ExitOk;
    if (!options_.json) out_ << command << ": the server links the controller\n" << std::flush;
    const ClientResult<bool> put = client_->put("connected", {{"Connected", "true"}});
    // NotConfirmed alone is not taken as a failure: the request was accepted but not finished in
    // the server's time, so the loop below watches how it ends.
    if (!put && !isAlpacaError(put, alpaca::error::NotConfirmed))
        return output_.failText(command, ExitFailure, "the server could not link the controller: " + why(put));
    // Not confirmed in its budget: the link goes on, and ends one way or
    // the other.
    const auto t0 = SteadyClock::now();
    // Allows the link 30 s. Each round asks first whether it stands and then whether it is still
    // being made; a server that is doing neither has given up, and the wait ends early.
    while (secondsSince(t0) < 30) {
        if (const ClientResult<bool> now = client_->getBool("connected"); now && *now.value) return ExitOk;
        const ClientResult<bool> connecting = client_->getBool("connecting");
        if (!connecting) return output_.failText(command, ExitFailure, "the server could not link the controller: " + why(connecting));
        if (!*connecting.value) break;
        if (stopRequested()) return output_.failText(command, ExitInterrupted, std::string(command) + " interrupted");
        pause(options_.pollPeriod);
    }
    return output_.failText(command, ExitFailure, "the server did not link the controller");
}

// Sends the abort and then finds out what became of it, for the error text of a command that ends
// before its motion does. The reads follow even when the abort failed, so that the report can
// still give the azimuth. `shutter` chooses which part the report speaks of.
StopReport ServerSession::stopMotion(bool shutter) {
    StopReport r;
    const ClientResult<bool> abort = client_->put("abortslew", {});
    // The server's abort returns once a status poll after it has been
    // made: what it says now comes from after the stop.
    const ClientResult<bool> slewing = client_->getBool("slewing");
    const ClientResult<double> azimuth = client_->getDouble("azimuth");
    if (azimuth) r.azimuth = *azimuth.value;
    // Both are needed: an abort that was accepted says nothing of the dome when the slewing read
    // after it fails, and a good read after a failed abort tells of a motion nobody stopped.
    r.confirmed = abort.ok() && slewing.ok();
    if (!r.confirmed) {
        r.text = std::string("abort sent, the server did not confirm it: the ") + (shutter ? "shutter" : "dome") +
                 " may still be moving (" + (abort.ok() ? why(slewing) : why(abort)) + ")";
        return r;
    }
    if (shutter) {
        const ClientResult<int> state = client_->getInt("shutterstatus");
        const ShutterWord w = state ? shutterFromAlpaca(*state.value) : ShutterWord::NotKnown;
        // Not moving is not enough for a shutter: just Open and Closed count as at rest. Halted
        // halfway, or with its state unread (NotKnown), it gets the text that says so.
        r.atRest = !*slewing.value && (w == ShutterWord::Open || w == ShutterWord::Closed);
        r.text = r.atRest ? std::string("abort sent, the shutter stopped ") + shutterWord(w)
                          : std::string("abort sent; the shutter is ") + shutterWord(w) +
                                ", and whether it stopped cannot be told";
        return r;
    }
    // The dome's own state decides, and the azimuth is added to the text when it could be read.
    // Without it the sentence simply leaves the position out.
    r.atRest = !*slewing.value;
    if (r.atRest) {
        r.text = "abort sent, the dome stopped" + (std::isnan(r.azimuth) ? "" : " at " + fixed(r.azimuth, 1));
    } else {
        r.text = "abort sent, but the dome was still moving" +
                 (std::isnan(r.azimuth) ? std::string() : " at " + fixed(r.azimuth, 1)) +
                 " when last seen: it may not have stopped";
    }
    return r;
}

// The common course of goto, park, home, open and close: link, send the command, poll until the
// dome is at rest, then check that it rests where it was sent. Leaving early through an error, a
// timeout or Ctrl-C aborts the motion, unless the command was refused or the server has stopped it
// already. `target` is text for the messages, but for goto it must also parse as a number.
int ServerSession::motion(const char* command, const std::string& member,
                          const std::vector<std::pair<std::string, std::string>>& fields, const std::string& target,
                          bool shutter) {
    if (const int rc = ensureConnected(command)) return rc;
    // Taken after the link is up, so that the time spent linking does not count against --timeout
    // or in the elapsed time.
    const auto t0 = SteadyClock::now();
    const std::string c = command;
    if (const ClientResult<bool> started = client_->put(member, fields); !started) {
        // A refusal started nothing; a command whose outcome is not known
        // (no answer in the server's budget, or none at all) may have
        // started the motion all the same: it is stopped.
        const bool refused = started.error.kind == ClientError::Kind::Alpaca &&
                             started.error.errorNumber != alpaca::error::NotConfirmed;
        // In these cases no abort is sent: the command moved nothing, and an abort would halt
        // whatever motion was already under way.
        if (refused || started.error.kind == ClientError::Kind::Refused ||
            started.error.kind == ClientError::Kind::HttpStatus)
            return output_.failText(command, ExitFailure, why(started));
        const StopReport stop = stopMotion(shutter);
        return output_.failText(command, ExitFailure, why(started), &stop);
    }
    // A string in the JSON for goto as well, such as "123.50".
    const Json targetJson = target;
    // Success here means that the server took the command; whether the dome arrives is not looked
    // at.
    if (options_.noWait) {
        output_.emit(command, {{"started", "started", true, "yes"}, {"target", "target", targetJson, target}},
                     c + ": started (target " + target + ")");
        return ExitOk;
    }
    // Reads that fail are passing faults, as the direct commands take
    // failed completion tests, until the give-up rule gives the motion up.
    dome::MotionWatch watch{dome::GiveUpRule{}};
    double azimuth = std::nan("");
    std::string lastFailure;
    ShutterWord shutterState = ShutterWord::NotKnown;
    for (;;) {
        // Taken before the reads, so that a failure is dated from when it was asked for and not
        // from when a slow request ran out.
        const auto readAt = SteadyClock::now();
        const ClientResult<bool> slewing = client_->getBool("slewing");
        // Tested before the general failure below, which would take this answer for a passing
        // fault and go on polling a motion that is over.
        if (isAlpacaError(slewing, alpaca::error::MotionFailed)) {
            // The server gave the motion up and stopped the dome itself.
            return output_.failText(command, ExitFailure, why(slewing));
        }
        // Read after slewing on purpose: once slewing says false, this azimuth, and the shutter
        // state after it, are those of a dome at rest, which the check after the loop relies on.
        const ClientResult<double> az = client_->getDouble("azimuth");
        ClientResult<int> sh;
        if (shutter) sh = client_->getInt("shutterstatus");
        // One failed read spoils the round, even if slewing already said false: the motion ends on
        // a round where everything was read.
        if (!slewing || !az || (shutter && !sh)) {
            lastFailure = !slewing ? why(slewing) : !az ? why(az) : why(sh);
            // Drops the azimuth of an earlier round, which would no longer be true.
            azimuth = std::nan("");
            if (watch.failed(readAt)) {
                const StopReport stop = stopMotion(shutter);
                return output_.failText(command, ExitFailure,
                                        c + ": the server's state could not be read: " + std::to_string(watch.failures()) +
                                            " failed reads over " +
                                            fixed(std::chrono::duration<double>(watch.failing()).count(), 1) +
                                            " s, the last: " + lastFailure,
                                        &stop);
            }
        } else {
            // A good round starts the count of failures afresh, so scattered faults do not add up
            // to giving up.
            watch.passed();
            azimuth = *az.value;
            if (shutter) shutterState = shutterFromAlpaca(*sh.value);
            if (!*slewing.value) break;
        }
        const double elapsed = secondsSince(t0);
        // Comes after the test for rest, so a motion that finished in this very round counts as
        // complete even if Ctrl-C or the time limit came at the same moment. A null reason means:
        // go on waiting.
        const WaitCut cut = waitCutOf(stopRequested(), elapsed, options_.timeoutSeconds);
        const char* stopReason = cut.reason;
        int exitCode = cut.exitCode;
        if (stopReason) {
            std::string text = c + " " + stopReason;
            if (exitCode == ExitTimedOut) text += " after " + fixed(*options_.timeoutSeconds, 1) + " s";
            const StopReport stop = stopMotion(shutter);
            return output_.failText(command, exitCode, text, &stop);
        }
        const std::string time = ", " + fixed(elapsed, 1) + " s";
        if (watch.failures() > 0) {
            output_.progressLine(c + ": no good status (" + std::to_string(watch.failures()) + " failed), target " +
                                 target + time);
        } else if (shutter) {
            output_.progressLine(c + ": " + shutterLiveText(shutterState) + time);
        } else {
            output_.progressLine(c + ": azimuth " + (std::isnan(azimuth) ? "?" : fixed(azimuth, 2)) + ", target " +
                                 target + time);
        }
        pause(options_.pollPeriod);
    }
    const double elapsed = secondsSince(t0);
    // At rest: whether it is where the command meant it to be.
    std::string missed;
    if (c == "goto" && !std::isnan(azimuth)) {
        // Another client's abort also ends a motion: at rest short of the
        // target is no goto done. Within a degree: the dome's resolution.
        const double off = std::fabs(std::remainder(azimuth - std::stod(target), 360.0));
        if (off > 1.0) missed = "the dome came to rest at " + fixed(azimuth, 2) + ", not at " + target;
    } else if (c == "park") {
        // The server knows its park position, this side does not, so it is asked. A failed read
        // counts as a miss too: arrival that cannot be shown is not reported as done.
        const ClientResult<bool> parked = client_->getBool("atpark");
        if (!parked) missed = why(parked);
        else if (!*parked.value) missed = "the dome came to rest at " + fixed(azimuth, 2) + ", not at its park position";
    } else if (c == "home") {
        const ClientResult<bool> home = client_->getBool("athome");
        if (!home) missed = why(home);
        else if (!*home.value) missed = "the dome came to rest at " + fixed(azimuth, 2) + ", not at home";
    } else if (shutter) {
        // The state comes from the last round of the loop. A shutter stopped halfway by another
        // client ends up here with a state other than the wanted one.
        const ShutterWord wanted = c == "open" ? ShutterWord::Open : ShutterWord::Closed;
        if (shutterState != wanted)
            missed = std::string("the shutter came to rest ") + shutterWord(shutterState) + ", not " + shutterWord(wanted);
    }
    // At rest in the wrong place is a failure for the exit code as well, so that a script does not
    // go on as if the command had worked.
    if (!missed.empty()) return output_.failText(command, ExitFailure, c + ": " + missed);
    std::vector<Field> result{{"complete", "complete", true, "yes"}, {"target", "target", targetJson, target}};
    if (!std::isnan(azimuth)) result.push_back({"azimuth", "azimuth", azimuth, fixed(azimuth, 2)});
    result.push_back({"elapsed", "elapsed", elapsed, fixed(elapsed, 1) + " s"});
    output_.emit(command, result,
                 c + ": complete" + (std::isnan(azimuth) ? "" : ", azimuth " + fixed(azimuth, 2)) + " after " +
                     fixed(elapsed, 1) + " s");
    return ExitOk;
}

// Six decimals go to the server, two into the messages. 123.456789 is sent whole and shown as
// 123.46, and the check at the end compares with 123.46, which its tolerance of one degree easily
// covers.
int ServerSession::gotoAzimuth(double azimuth) {
    return motion("goto", "slewtoazimuth", {{"Azimuth", fixed(azimuth, 6)}}, fixed(azimuth, 2), false);
}

int ServerSession::park() { return motion("park", "park", {}, "park", false); }

int ServerSession::home() { return motion("home", "findhome", {}, "home", false); }

// The command and the state it aims at are separate words: "close" is what was asked, "closed"
// what the messages name as the target.
int ServerSession::open() { return shutterCommand("open", "openshutter", "open"); }

int ServerSession::close() { return shutterCommand("close", "closeshutter", "closed"); }

// Asks for shutter control before anything is linked or sent. Only a clear "no" ends here, with
// success; if the question fails, motion() goes on and reports what is wrong.
int ServerSession::shutterCommand(const char* command, const std::string& member, const std::string& target) {
    // Without shutter control the server has nothing to move, as the
    // driver has nothing to do.
    if (const ClientResult<bool> can = client_->getBool("cansetshutter"); can && !*can.value) {
        const std::string text = "no shutter control is configured: nothing to do";
        output_.emit(command,
                     {{"target", "target", target, ""},
                      {"nothingToDo", "nothing to do", true, "yes"},
                      {"message", "message", text, text}},
                     std::string(command) + ": " + text);
        return ExitOk;
    }
    return motion(command, member, {}, target, true);
}

// Ends with a failure whether the dome is parked or not, since the command did nothing. The read
// serves the message alone, and the server is not asked to link for it.
int ServerSession::unpark() {
    const ClientResult<bool> parked = client_->getBool("atpark");
    if (!parked) return output_.failText("unpark", ExitFailure, why(parked));
    // The dome API has no unpark: a served dome leaves its park with its
    // next motion. Nothing is sent, and that is said.
    return output_.failText("unpark", ExitFailure,
                            std::string("the server's dome API has no unpark: the dome leaves its park position with "
                                        "its next goto or home; nothing was sent (parked: ") +
                                (*parked.value ? "yes" : "no") + ")");
}

// Goes out at once, without ensureConnected(): a stop should not first wait for a link to be made.
// "Done" is the server's answer to the abort; the dome's state is not read here as stopMotion()
// does.
int ServerSession::abort() {
    const ClientResult<bool> done = client_->put("abortslew", {});
    if (!done) return output_.failText("abort", ExitFailure, why(done));
    output_.emit("abort", {{"aborted", "aborted", true, "yes"}}, "abort: done");
    return ExitOk;
}

int ServerSession::sync(double azimuth) {
    if (const int rc = ensureConnected("sync")) return rc;
    const ClientResult<bool> done = client_->put("synctoazimuth", {{"Azimuth", fixed(azimuth, 6)}});
    if (!done) return output_.failText("sync", ExitFailure, why(done));
    // The azimuth read back is extra information. The sync has been accepted by then, so a failed
    // read leaves the field out and the command still succeeds.
    const ClientResult<double> now = client_->getDouble("azimuth");
    std::vector<Field> fields{{"synced", "synced", azimuth, fixed(azimuth, 2)}};
    if (now) fields.push_back({"azimuth", "azimuth", *now.value, fixed(*now.value, 2)});
    output_.emit("sync", fields,
                 "sync: dome synchronised to " + fixed(azimuth, 2) + (now ? ", azimuth now " + fixed(*now.value, 2) : ""));
    return ExitOk;
}

// Three uses: `on` and `off` switch the server's following and return at once; without a word the
// command stays in the foreground, shows the dome's progress, and undoes the following when it
// ends.
int ServerSession::follow(const std::optional<std::string>& word, bool toleranceGiven) {
    const char* const command = "follow";
    if (toleranceGiven || (word && *word != "on" && *word != "off"))
        return output_.usageError(command, "through a server, follow takes on or off (or nothing: until Ctrl-C)");
    if (word) {
        const bool on = *word == "on";
        // Only switching on needs the controller, so `off` does not make the server link it.
        if (on) {
            if (const int rc = ensureConnected(command)) return rc;
        }
        const ClientResult<bool> done = client_->put("slaved", {{"Slaved", on ? "true" : "false"}});
        if (!done) return output_.failText(command, ExitFailure, why(done));
        // Asked again after the change, because an accepted request alone does not show that the
        // server now follows, or has stopped.
        const ClientResult<bool> now = client_->getBool("slaved");
        if (!now) return output_.failText(command, ExitFailure, why(now));
        if (*now.value != on)
            return output_.failText(command, ExitFailure,
                                    std::string("the server took follow ") + *word + ", but says it " +
                                        (*now.value ? "follows" : "does not follow"));
        output_.emit(command, {{"following", "following", on, on ? "yes" : "no"}},
                     std::string("follow: ") + (on ? "on, the server follows its telescope" : "off"));
        return ExitOk;
    }
    // In the foreground: on until Ctrl-C, then off and the dome stopped.
    if (const int rc = ensureConnected(command)) return rc;
    if (const ClientResult<bool> done = client_->put("slaved", {{"Slaved", "true"}}); !done)
        return output_.failText(command, ExitFailure, "cannot follow: " + why(done));
    const auto t0 = SteadyClock::now();
    // Stays empty when Ctrl-C ends the loop. This is how the code after it tells an interruption
    // from a following that ended by itself.
    std::string ended;
    for (;;) {
        const ClientResult<bool> slaved = client_->getBool("slaved");
        if (!slaved) {
            ended = why(slaved);
            break;
        }
        if (!*slaved.value) {
            ended = "the server no longer follows (another client ended it)";
            break;
        }
        // Tested after the slaved read, so when following has already failed, its reason is
        // reported even if Ctrl-C came too.
        if (stopRequested()) break;
        // These two are for the progress line alone: a failed read shows "?" or leaves out
        // "(moving)" and does not end the following.
        const ClientResult<double> az = client_->getDouble("azimuth");
        const ClientResult<bool> slewing = client_->getBool("slewing");
        output_.progressLine("follow: dome " + (az ? fixed(*az.value, 2) : std::string("?")) +
                             (slewing && *slewing.value ? " (moving)" : "") + ", " + fixed(secondsSince(t0), 1) + " s");
        pause(options_.pollPeriod);
    }
    // Following goes off before the abort, as a server still following could send the dome on
    // again after it. The result is not looked at: the stop is sent in either case, also when the
    // following has ended already.
    client_->put("slaved", {{"Slaved", "false"}});
    const StopReport stop = stopMotion(false);
    const std::string stopText = stop.confirmed ? "the dome was stopped" : "the stop was not confirmed: " + stop.text;
    const std::string after = " after " + fixed(secondsSince(t0), 1) + " s";
    // Ctrl-C gives the exit code of an interruption, an end the user did not ask for that of a
    // failure; both say how the stop went.
    if (ended.empty()) return output_.failText(command, ExitInterrupted, "follow interrupted" + after + "; " + stopText);
    return output_.failText(command, ExitFailure, "follow ended" + after + ": " + ended + "; " + stopText);
}

}  // namespace rotunda::domectl
