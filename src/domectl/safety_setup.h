// safety_setup.h - domectl's [Safety] and [Park] settings put to work: the
// safety watch of `domectl serve`, the park policy of the `park` and
// `unpark` commands, and the safety line of `status`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dome/safety_watch.h"
#include "domectl/observatory_settings.h"

namespace rotunda::domectl {

// What serve watches, from the settings; `problems` gets why it cannot
// (an unreadable value is never replaced by its default). Empty when
// nothing of it is configured (no monitor, no watchdog, no close on park).
std::optional<dome::SafetyConfig> safetyConfigFor(const ObservatorySettings& s, const std::string& settingsPath,
                                                    std::vector<std::string>& problems);

// Whether the settings configure anything the status safety line tells of
// (a monitor or a client watchdog).
bool safetyConfigured(const ObservatorySettings& s);

// Asks the configured safety monitor once, directly (the command line runs
// where no serve does): empty when it says safe, otherwise why opening is
// refused ("the safety monitor says unsafe", "... cannot be read: why").
// Empty too when no monitor is configured.
std::string askMonitorBeforeOpening(const ObservatorySettings& s);

// The status line's text after "safety: " from the state file beside the
// settings file, at `now`.
std::string safetyStatusFromFile(const std::string& settingsPath, std::chrono::system_clock::time_point now);

}  // namespace rotunda::domectl
