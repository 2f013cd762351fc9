// observatory_setup.cpp - the [Slaving], [Safety] and [Park] settings put to
// work.
#include "dome/observatory_setup.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace rotunda::dome {

namespace {

// Rounds to the nearest millisecond, where the cast alone would cut: 1.0006 s becomes 1001 ms, not
// 1000.
std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

std::string fixed(double v, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

}  // namespace

// Ends in one of three ways: not configured; configured with a problem and no settings; or
// configured with the settings filled in.
SlavingSetup slavingSetup(const SlavingSettings& stored, const std::optional<DeviceAddress>& telescope,
                          std::optional<double> tolerance) {
    SlavingSetup setup;
    // A telescope that is stored but unreadable, or stored blank, still counts as configured, so
    // that the reason is reported instead of slaving seeming not to be set up.
    setup.configured = telescope.has_value() || stored.telescope.state != decltype(stored.telescope)::Default;
    if (!setup.configured) return setup;
    std::vector<std::string> problems;
    for (const std::string& p : stored.problems()) {
        // A telescope given on the command line stands instead of the
        // stored one, whatever that is.
        if (telescope && p.find("Slaving.Telescope") != std::string::npos) continue;
        problems.push_back(p);
    }
    const auto mount = stored.mount();
    // The reader already refuses a negative GemOffset by its range of 0 to 10; this holds the rule
    // for settings filled in another way.
    if (mount && mount->gemOffset < 0)
        problems.push_back("Slaving.GemOffset = " + fixed(mount->gemOffset, 3) +
                           ": the optical axis's distance from the polar axis is 0 or more");
    if (!problems.empty() || !mount) {
        for (const std::string& p : problems) setup.problem += (setup.problem.empty() ? "" : "; ") + p;
        if (setup.problem.empty()) setup.problem = "the mount's numbers cannot be read";
        return setup;
    }
    FollowSettings s;
    s.telescope = telescope ? *telescope : *stored.telescope.value;
    // With no radius given the offsets are all zero (else it is refused
    // above), and any radius aims at the telescope's own azimuth.
    s.geometry.domeRadius = mount->domeRadius > 0 ? mount->domeRadius : 1.0;
    s.geometry.north = mount->north;
    s.geometry.east = mount->east;
    s.geometry.up = mount->up;
    s.geometry.axisOffset = mount->gemOffset;
    s.latitude = stored.latitude.value;
    if (s.latitude) s.geometry.latitude = *s.latitude;
    // A tolerance given by the caller is taken as it is, without the table's range. It does not
    // excuse the stored one: an unreadable Slaving.Tolerance has already ended the setup above.
    s.tolerance = tolerance ? *tolerance : stored.tolerance.value;
    s.pollInterval = millis(stored.pollInterval.value);
    s.giveUpAfter = millis(stored.giveUpAfter.value);
    setup.settings = s;
    return setup;
}

// An empty result has two meanings, told apart by problems: with entries, something is unreadable;
// without, nothing is configured. One unreadable value from any of the three lists withholds the
// whole configuration.
std::optional<SafetyConfig> safetyConfigFor(const ObservatorySettings& s, const std::string& settingsPath,
                                            std::vector<std::string>& problems) {
    problems.clear();
    for (const auto& p : s.safety.monitorProblems()) problems.push_back(p);
    for (const auto& p : s.safety.watchdogProblems()) problems.push_back(p);
    for (const auto& p : s.park.problems()) problems.push_back(p);
    if (!problems.empty()) return std::nullopt;
    SafetyConfig c;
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
    // The deadline is the poll interval held between 500 and 1500 ms: 5 s gives 1500, 1 s gives
    // 1000 and 0.5 s gives 500.
    c.client.connectTimeout = deadline;
    c.client.requestTimeout = deadline;
    // ParkWhenUnsafe does not count here, as it acts only on what a monitor reports.
    if (!c.monitor && c.clientWatchdog.count() == 0 && !c.closeOnPark) return std::nullopt;
    c.stateFile = safetyStatePath(settingsPath);
    return c;
}

// Unreadable counts as configured, so a mistyped setting is not passed over in silence.
// CloseOnPark alone gives false here, although safetyConfigFor() returns a configuration for it.
bool safetyConfigured(const ObservatorySettings& s) {
    return !s.safety.monitor.usable() || s.safety.monitor.value.has_value() || !s.safety.clientWatchdog.usable() ||
           s.safety.clientWatchdog.value > 0;
}

std::string askMonitorBeforeOpening(const ObservatorySettings& s, const SourceMaker& sources) {
    if (!s.safety.monitor.usable()) return "the safety monitor's address cannot be used: " + s.safety.monitor.why;
    if (!s.safety.monitor.value) return {};
    ReadDeadlines deadlines;
    deadlines.connectTimeout = std::chrono::milliseconds(3000);
    deadlines.requestTimeout = std::chrono::milliseconds(3000);
    const std::unique_ptr<SafetySource> monitor = sources.safetyMonitor(*s.safety.monitor.value, deadlines);
    // A monitor that cannot be read refuses the opening just as one that says unsafe; the value is
    // looked at only once ok() holds.
    const Reading<bool> r = monitor->isSafe();
    if (!r.ok()) return "the safety monitor cannot be read: " + r.problem;
    if (!*r.value) return "the safety monitor " + s.safety.monitor.value->text() + " says unsafe";
    return {};
}

// Finds the file through safetyStatePath(), as safetyConfigFor() does for the safety watch, so
// both must be given the same settings path.
std::string safetyStatusFromFile(const std::string& settingsPath, std::chrono::system_clock::time_point now) {
    const std::string path = safetyStatePath(settingsPath);
    std::ifstream in(path);
    if (!in) return "unknown: no server has written its state (no " + path + "; is domectl serve running?)";
    std::ostringstream text;
    text << in.rdbuf();
    return safetyStatusLine(text.str(), true, now);
}

}  // namespace rotunda::dome
