// safety_setup.cpp - the [Safety] and [Park] settings put to work.
#include "domectl/safety_setup.h"

#include "alpaca/alpaca_client.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace rotunda::domectl {

namespace {

// Turns the safety and park settings into the configuration a server runs with, asks the monitor
// directly before an opening, and reads back the state a server wrote. Settings that cannot be
// used are reported as problems or refusals, not taken as switched off. The configuration and the
// status reader derive the state file from the settings path, so both need the same path to meet.
std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

}  // namespace

// An empty result has two meanings: with entries in problems the settings cannot be used, and with
// none there is nothing to guard. A caller has to look at problems to tell them apart.
std::optional<dome::SafetyConfig> safetyConfigFor(const ObservatorySettings& s, const std::string& settingsPath,
                                                    std::vector<std::string>& problems) {
    problems.clear();
    for (const auto& p : s.safety.monitorProblems()) problems.push_back(p);
    for (const auto& p : s.safety.watchdogProblems()) problems.push_back(p);
    for (const auto& p : s.park.problems()) problems.push_back(p);
    if (!problems.empty()) return std::nullopt;
    dome::SafetyConfig c;
    c.monitor = s.safety.monitor.value;
    c.pollInterval = millis(s.safety.pollInterval.value);
    c.unsafeAfterUnreadable = millis(s.safety.unsafeAfterUnreadable.value);
    c.parkWhenUnsafe = s.safety.parkWhenUnsafe.value;
    c.clientWatchdog = millis(s.safety.clientWatchdog.value);
    c.closeOnPark = s.park.closeOnPark.value;
    // A read of the monitor ends well within its poll interval, and soon
    // enough that stopping serve need not wait long for it.
    const auto deadline = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1500),
                                                              std::max<std::chrono::milliseconds>(
                                                                  c.pollInterval, std::chrono::milliseconds(500)));
    // A poll interval of 0.2 s gives 500 ms, 1 s gives 1000 ms and 10 s gives 1500 ms.
    c.client.connectTimeout = deadline;
    c.client.requestTimeout = deadline;
    if (!c.monitor && c.clientWatchdog.count() == 0 && !c.closeOnPark) return std::nullopt;
    c.stateFile = dome::safetyStatePath(settingsPath);
    return c;
}

// A setting that cannot be used counts as configured, so a mistyped monitor address is not
// mistaken for having no monitor.
bool safetyConfigured(const ObservatorySettings& s) {
    return !s.safety.monitor.usable() || s.safety.monitor.value.has_value() || !s.safety.clientWatchdog.usable() ||
           s.safety.clientWatchdog.value > 0;
}

// Empty text means that nothing speaks against opening, which includes having no monitor set. A
// monitor that cannot be read yields a reason just as an unsafe one does.
std::string askMonitorBeforeOpening(const ObservatorySettings& s) {
    if (!s.safety.monitor.usable()) return "the safety monitor's address cannot be used: " + s.safety.monitor.why;
    if (!s.safety.monitor.value) return {};
    alpaca::ClientOptions o;
    o.connectTimeout = std::chrono::milliseconds(3000);
    o.requestTimeout = std::chrono::milliseconds(3000);
    alpaca::AlpacaClient client(*s.safety.monitor.value, "safetymonitor", o);
    const alpaca::ClientResult<bool> r = client.getBool("issafe");
    if (!r.ok()) return "the safety monitor cannot be read: " + r.error.message;
    if (!*r.value) return "the safety monitor " + s.safety.monitor.value->text() + " says unsafe";
    return {};
}

std::string safetyStatusFromFile(const std::string& settingsPath, std::chrono::system_clock::time_point now) {
    const std::string path = dome::safetyStatePath(settingsPath);
    std::ifstream in(path);
    if (!in) return "unknown: no server has written its state (no " + path + "; is domectl serve running?)";
    std::ostringstream text;
    text << in.rdbuf();
    return dome::safetyStatusLine(text.str(), true, now);
}

}  // namespace rotunda::domectl
