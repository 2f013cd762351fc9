// observatory.h - the dome and what works beside it, as a front end builds
// them: the driver's gate, the dome service over the loaded driver, the
// safety watch (the safety monitor, the client watchdog, close on park) and
// its state file, following the telescope (the service's slaving), and the
// ordered stop that ends with the driver unlinked. `domectl serve` and
// `domectl follow` each build one; a later front end builds one too.
//
// Built: the gate is the only way into the driver from then on. The
// service's hooks are the host's: its capabilities follow the stored
// options (dome/stored_options.h); setpark runs the driver's settings
// dialog with a runner that sets "parkPosition" to the present azimuth and
// presses OK, as a user would, as the service's own job on the gate's
// thread; a failed driver call is logged with what the serial line said of
// it; openshutter asks the safety watch first, and a park tells it.
//
// What happens is recorded in the observatory's event log
// (dome/event_log.h): the lines of the service, the follower and the safety
// watch, each told its level and kind from its words (recordOfLine), and
// the state changes its StateWatch sees (dome/state_watch.h). A front end
// records its own news through record(), so that it reaches the operator's
// log line too.
//
// Stopped in two halves, with the front end's servers stopped between
// them: beginStop() ends following at once and closes the gate (whatever
// waits for the driver is told why; the call the driver is in goes on);
// finishStop() has the safety watch write its last word, stops the poller,
// unlinks the driver if it becomes free in time, and waits for the gate's
// thread. A driver still inside a call to a silent controller after that
// is not waited for: finishStop() says so, and the front end must not
// unload it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dome/dome_service.h"
#include "dome/event_log.h"
#include "dome/follower.h"
#include "dome/safety_watch.h"
#include "dome/sources.h"
#include "dome/state_watch.h"
#include "dome/stored_options.h"
#include "host/dialog_object.h"
#include "host/driver_gate.h"
#include "host/host_runtime.h"
#include "host/ini_settings_store.h"
#include "host/plugin_loader.h"

namespace rotunda::dome {

// What the observatory is built over: the loaded driver and what the host
// gives beside it.
struct DriverSide {
    host::DriverHandles driver;
    // The settings file: the stored options, the observatory's settings,
    // where the safety watch's state file goes. Must outlive the
    // observatory.
    host::IniSettingsStore* settings = nullptr;
    // For setpark's dialog; null: the dome cannot set its park position.
    std::shared_ptr<host::DialogEnvironment> dialogs;
    // What the serial line can tell of a failed driver call (see
    // ServiceHooks); empty: nothing is added.
    std::function<std::uint64_t()> lineMark;
    std::function<std::string(std::uint64_t)> lineReport;

    // All of it from a host runtime.
    static DriverSide of(host::HostRuntime& runtime);
};

struct ObservatoryOptions {
    // The service's status poller and its request budget.
    std::chrono::milliseconds pollPeriod{250};
    std::chrono::milliseconds requestBudget{3000};
    // The safety watch from the [Safety] and [Park] settings, when they
    // configure one. Off: no safety watch.
    bool safety = true;
    // Where following takes its settings, read again at each start.
    // Empty: from the [Slaving] settings.
    std::function<SlavingSetup()> slavingSetup;
    // The dome's stable unique identifier; empty: one for this run.
    std::string uniqueId;
    // Every record the observatory makes, as one line in the log's dated
    // form, from the thread that made it; empty: none. A front end that
    // writes the event log's records itself (a LineSink) leaves it empty.
    std::function<void(const std::string&)> log;
    // The event log; null: the observatory makes one of its own.
    std::shared_ptr<EventLog> events;
    // The state watch's period, and whether it reads the telescope while
    // the dome does not follow it (for a front end that shows it).
    std::chrono::milliseconds watchPeriod{50};
    bool readTelescope = false;
    // How the front end names a failure at the head of its log line.
    std::function<std::string(const Outcome&)> failureLabel;
    // How the telescope and the safety monitor are read.
    std::shared_ptr<const SourceMaker> sources;
};

class Observatory {
public:
    using Clock = host::DriverGate::Clock;

    // Builds everything and starts nothing. Null, with `error` set, when the
    // safety settings cannot be used (an unreadable value is never replaced
    // by its default).
    static std::unique_ptr<Observatory> create(DriverSide side, ObservatoryOptions options, std::string& error);
    // Stops whatever still runs (after finishStop(): nothing).
    ~Observatory();
    Observatory(const Observatory&) = delete;
    Observatory& operator=(const Observatory&) = delete;

    DomeService& service() { return *service_; }
    const std::shared_ptr<host::DriverGate>& gate() const { return gate_; }
    // Null when no safety watch is configured.
    SafetyWatch* safety() { return safety_.get(); }
    FollowerSlaving& slaving() { return *slaving_; }
    EventLog& events() { return *events_; }
    const StateWatch& watch() const { return *watch_; }

    // Records in the event log and hands the line to the log option.
    // Returns the record's sequence number.
    std::uint64_t record(EventRecord record);

    // The service's unpark, then, when the [Park] settings say so, the
    // shutter opened (which the safety watch may refuse). Ok when the
    // unpark was done; the text says what followed it.
    Result<std::string> unpark();

    // A request from a client arrived (the client watchdog's). Cheap and
    // non-blocking.
    void clientRequest();

    // Starts the poller and the safety watch.
    void start();

    // The first half of the stop; `why` is told to whatever waits.
    void beginStop(const std::string& why);

    struct Stopped {
        // The gate's thread ended by `endBy`: no call is inside the driver.
        bool driverFree = true;
        // The link was ended (or was down already).
        bool unlinked = true;
        // Why the link could not be ended by `unlinkBy` ("the driver is
        // still busy with ..."); empty when it was.
        std::string notUnlinked;
    };
    // The second half of the stop.
    Stopped finishStop(Clock::time_point unlinkBy, Clock::time_point endBy);

private:
    Observatory(DriverSide side, ObservatoryOptions options);
    void log(const std::string& line);
    int storeParkAzimuth(double azimuth);

    DriverSide side_;
    ObservatoryOptions options_;
    std::shared_ptr<EventLog> events_;
    std::shared_ptr<host::DriverGate> gate_;
    std::optional<StoredOptions> stored_;
    std::optional<SafetyConfig> safetyConfig_;
    std::unique_ptr<DomeService> service_;
    std::unique_ptr<SafetyWatch> safety_;
    std::function<SlavingSetup()> slavingSetup_;
    std::unique_ptr<FollowerSlaving> slaving_;
    std::unique_ptr<StateWatch> watch_;
    bool stopped_ = false;
};

// Where a line of the observatory's classes comes from.
enum class LineSource { Service, Follower, Safety };
// The record of one such line: its level and kind told from its words, the
// time its writer put in front of it taken off (the record has its own).
EventRecord recordOfLine(LineSource source, const std::string& line);

// The azimuth as the park-position field takes it: rounded to its two
// decimals, and 0 where that rounding reaches 360.
double parkFieldValue(double azimuth);

}  // namespace rotunda::dome
